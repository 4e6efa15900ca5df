#pragma once

// Whether a session closes once a participant has left: only when the
// local participant, the moderator, is the one left, and the module
// configuration closes sessions of that type after the last participant
// (support and conference sessions only).
//
// Threads: any; reads the session's queries and the settings.

#include "FOCSession.h"
#include "FOCSettings.h"

namespace FSpace {

bool closesAfterClientLeft(const FOCSession& session, const FOCSettings& settings, unsigned leavingClientId);

}  // namespace FSpace
