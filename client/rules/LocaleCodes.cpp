/*
 * Picks the first usable locale variable and splits it into language and country. The encoding and
 * modifier are cut off before anything is compared.
 */
#include "LocaleCodes.h"

#include <cstdlib>
#include <string_view>

namespace FSpace::Client {

LocaleCodes localeCodes(const LocaleEnvironment& environment)
{
    const auto read = [&environment](const char* name) -> const char* {
        // An empty std::function means the process environment.
        return environment ? environment(name) : std::getenv(name);
    };
    std::string_view value;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* found = read(name);
        if (found && *found) {
            value = found;
            break;
        }
    }
    value = value.substr(0, value.find_first_of(".@"));
    // Compared after the cut, so "C.UTF-8" gives empty codes too.
    if (value == "C" || value == "POSIX")
        return {};
    const size_t cut = value.find('_');
    // "de" alone is a language without a country.
    if (cut == std::string_view::npos)
        return {std::string(value), {}};
    return {std::string(value.substr(0, cut)), std::string(value.substr(cut + 1))};
}

}  // namespace FSpace::Client
