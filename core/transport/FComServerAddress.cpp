// Reading a session server setting.

#include "FComServerAddress.h"

namespace FSpace {

namespace {

bool hostCharacter(char c)
{
    // Explicit ranges keep the answer independent of the locale, unlike isalnum.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

}  // namespace

// Finds the host first and the port after it, and writes address only when both are valid, so a
// failed parse leaves the caller's value as it was.
bool FComServerAddress::parse(const std::string& text, FComServerAddress& address, std::string& reason)
{
    size_t colon = 0;
    std::string host;
    if (!text.empty() && text[0] == '[') {
        // An IPv6 literal in brackets.
        const size_t close = text.find(']');
        // The first character outside the address set must be the closing bracket itself. This
        // checks characters, not IPv6 grammar. "[::1]:80" gives close 4, host "[::1]" with its
        // brackets, and colon 5.
        if (close == std::string::npos || close == 1 ||
            text.find_first_not_of("0123456789abcdefABCDEF:.", 1) != close) {
            reason = "the bracketed host is not an IPv6 address";
            return false;
        }
        host = text.substr(0, close + 1);
        colon = close + 1;
        if (colon < text.size() && text[colon] != ':') {
            reason = "the host is followed by something other than \":port\"";
            return false;
        }
        if (colon == text.size()) {
            colon = std::string::npos;
        }
    } else {
        colon = text.find(':');
        // Without a colon this takes the whole text. In "a:1:2" the second colon ends up among the
        // digits and is refused there.
        host = text.substr(0, colon);
        if (host.empty()) {
            reason = "no host";
            return false;
        }
        for (char c : host) {
            if (!hostCharacter(c)) {
                reason = "the host holds a character that is not a letter, digit, '.', '-' or '_'";
                return false;
            }
        }
    }
    unsigned long port = DefaultPort;
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        // At most five digits keeps stoul from overflowing and throwing; "99999" gets through here
        // and fails the range check below.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            reason = "the port is not a number from 1 to 65535";
            return false;
        }
        port = std::stoul(digits);
        if (port == 0 || port > 65535) {
            reason = "the port is not a number from 1 to 65535";
            return false;
        }
    }
    address.host = host;
    address.port = static_cast<unsigned short>(port);
    reason.clear();
    return true;
}

// The port is written even when it is the default: "alpha" parses and comes back as "alpha:5000".
std::string FComServerAddress::text() const { return host + ":" + std::to_string(port); }

}  // namespace FSpace
