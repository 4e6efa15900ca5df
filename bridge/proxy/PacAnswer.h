#pragma once

// The answer of a proxy auto-configuration script ("PROXY host:port;
// DIRECT", ...) as the PAC helper prints it. Only the first entry decides:
// the core speaks HTTP proxies, so a direct connection or a SOCKS proxy
// first means no proxy even when later entries name one.

#include <string>
#include <string_view>

namespace Tal {

struct PacProxy {
    std::string host;  // as written; an IPv6 address keeps its brackets
    unsigned short port = 0;  // 0 when the entry writes none
};

// True when the first entry is "PROXY", "HTTP" or "HTTPS" (any letter case)
// followed by a non-empty host; the port is 0 when absent or not a number
// from 1 to 65535.
bool readPacAnswer(std::string_view answer, PacProxy& proxy);

}  // namespace Tal
