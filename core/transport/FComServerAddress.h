#pragma once

#include <string>

namespace FSpace {

// A session server as a setting names it: "host" or "host:port". The service
// and the client read it alike; without a port it is the TCP transport's
// default port, on which the session server answers HTTP too.
struct FComServerAddress {
    static constexpr unsigned short DefaultPort = 5000;

    std::string host;
    unsigned short port = DefaultPort;

    // False, with why in reason, unless text is a host name or IPv4 address
    // (letters, digits, '.', '-', '_') or a bracketed IPv6 address, with at
    // most one ":port" (1 to 65535).
    static bool parse(const std::string& text, FComServerAddress& address, std::string& reason);
    // "host:port".
    std::string text() const;
};

}  // namespace FSpace
