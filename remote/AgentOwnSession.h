#pragma once

// The logind session the service knows the agent by (the one whose leader
// getOwnSession names): the process's own, or for a user unit's process,
// which is in none, its user's. Its type and display decide what the
// agent can reach of the desktop.

#include "FSysInfoSession.h"

namespace FSpace {

// False when no logind answers or it lists no such session.
bool agentLogindSession(FLogindSession& session);

// The session id the service would know another process of this user by:
// the leader of the process's own logind session, else the user's login
// session, as getOwnSession gives it for this process.
FGStr<wchar_t> agentSessionIdOf(uint32_t pid);

}  // namespace FSpace
