// The session password an updating client hands to its restarted self: a
// libsecret item in the desktop's memory-only session collection, never a
// file. Without a secret service nothing is handed over (the caller logs it).
//
// Threads: any; each call blocks on the session bus.
#pragma once
#include <optional>
#include <string>

namespace FSpace::Client {

namespace UpdateRestartSecret {

// Stores the password for the client of processId; false when no secret
// service took it.
bool store(long long processId, const std::string& password);
// Takes the password stored for processId and clears the item; none when
// there is none.
std::optional<std::string> take(long long processId);

}  // namespace UpdateRestartSecret

}  // namespace FSpace::Client
