// The user's locale as a language code and a country code, read from the
// environment the way the C library picks the messages locale: LC_ALL, else
// LC_MESSAGES, else LANG (the first one set and not empty). "de_AT.UTF-8@euro"
// gives "de" and "AT"; "C" and "POSIX" give empty codes.
#pragma once

#include <functional>
#include <string>

namespace FSpace::Client {

struct LocaleCodes {
    std::string language;
    std::string country;
    bool operator==(const LocaleCodes&) const = default;
};

// Reads one environment variable; null when it is not set.
using LocaleEnvironment = std::function<const char*(const char*)>;

// Every reader of the user's locale goes through here; tests hand in an
// environment of their own.
LocaleCodes localeCodes(const LocaleEnvironment& environment = {});

}  // namespace FSpace::Client
