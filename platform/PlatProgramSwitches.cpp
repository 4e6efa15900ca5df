/*
 * Scans the whole command line before it answers, so a help switch wins even after an unknown one:
 * "-x --help" prints the usage and gives 0.
 */
#include "PlatProgramSwitches.h"

#include <algorithm>
#include <cstdio>

namespace FSpace::Platform {

std::optional<int> answerProgramSwitches(int argc, const char* const* argv, const char* program,
                                         const std::string& usage, std::initializer_list<std::string_view> accepted)
{
    std::optional<std::string_view> unknown;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage.c_str(), stdout);
            std::fflush(stdout);
            return 0;
        }
        // Only the first unknown switch is kept, and accepted ones must match exactly: with
        // "--port" accepted, "--port=5" is still unknown.
        if (!unknown && argument.size() > 1 && argument[0] == '-' &&
            std::find(accepted.begin(), accepted.end(), argument) == accepted.end()) {
            unknown = argument;
        }
    }
    if (!unknown) {
        return std::nullopt;
    }
    std::fprintf(stderr, "%s: unknown switch %.*s\n%s", program, static_cast<int>(unknown->size()), unknown->data(),
                 usage.c_str());
    return UsageStatus;
}

}  // namespace FSpace::Platform
