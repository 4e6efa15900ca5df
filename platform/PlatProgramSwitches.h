// The command line of a program whose one option of its own is --help: what
// the daemons, helpers and small tools do before anything else.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace FSpace::Platform {

// The status of a command line the program does not take.
constexpr int UsageStatus = 2;

// "--help" or "-h" anywhere prints `usage` to standard output and answers
// 0; otherwise the first argument that starts with "-" (not "-" alone) and
// is not in `accepted` prints "<program>: unknown switch <argument>" and
// `usage` to standard error and answers UsageStatus. Other words are the
// program's own. Empty: the program runs.
std::optional<int> answerProgramSwitches(int argc, const char* const* argv, const char* program,
                                         const std::string& usage,
                                         std::initializer_list<std::string_view> accepted = {});

}  // namespace FSpace::Platform
