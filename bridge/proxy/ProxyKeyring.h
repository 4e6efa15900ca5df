#pragma once

// The desktop keyring's HTTP proxy passwords, read through libsecret: items
// of the network-password schema with the proxy's host as server, the user
// as user and "htpx" as protocol, on any port.

#include <string>

namespace Tal {

// True with the password when an item with a non-empty password exists;
// an empty server or user matches any. A keyring error is logged (never the
// password) and gives false.
bool findProxyPassword(const std::string& server, const std::string& user, std::string& password);

}  // namespace Tal
