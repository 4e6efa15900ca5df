#pragma once

// Queries and commands of a session that need no more than the core
// session, its policy and the module configuration: participants' roles and
// role changes, the agent-user lookup, the upload limit and the password
// test.
//
// Threads: the caller's; the core session and its policy lock themselves.

#include "FComSession.h"
#include "FComSessionPermissionKmo.h"
#include "FComUserManager.h"
#include "FTypeContainer.h"
#include "FTypeGuid.h"
#include "FTypeString.h"
#include "KmoCustomization.h"

namespace FSpace {

// How a participant takes part, as the participant list shows it.
class FUserListHelper {
public:
    enum State : int { NoClient = 0, Moderator = 1, ActiveUser = 2, PassiveUser = 3 };

    // No client 0; the moderator permission 1; without a product policy 3;
    // else 2 when the policy counts the client active, 3 when not.
    static int getClientPermissionState(const FComSession* session, int clientId);
    // The same for a participant the caller has found, with its moderator
    // permission already read.
    static int permissionStateOfFound(const FComSession& session, int clientId, bool moderator);
    static bool isClientPermissionStateModerator(const FComSession* session, int clientId);
    static bool isClientPermissionStateActive(const FComSession* session, int clientId);
    static bool isClientPermissionStatePassive(const FComSession* session, int clientId);
};

// The session's product policy; null when it has none of that kind.
FRef<FComSessionPermissionManagerKmo> productPolicy(const FComSession& session);

// Makes a participant active (or passive): a moderator loses that role
// first; the group's join defaults mute or park it. False, changing
// nothing, without a policy or for an unknown client.
bool makeClientUser(FComSession& session, int clientId, bool active);
// Mutes or parks a participant that is no moderator when its group's join
// defaults say so; never unmutes or unparks.
void setClientDefaultPermissions(FComSession& session, int clientId);

// The GUID of the first agent user whose display name equals name exactly
// (a null name matches an empty display name); the zero GUID for none.
FGUID agentUserGUIDFromDisplayName(const FList<FComSession::ShortUserInfo>& users, const wchar_t* name);

// True when the user manager accepts the password, leaving both outputs
// alone. Otherwise both are replaced by the message key and its parameter
// ("%1" of the text) and the result is false. The password is not logged.
bool testPasswordStrength(FUserManager& users, const FGStr<wchar_t>& password, FGStr<wchar_t>& messageKey,
                          FGStr<wchar_t>& parameter);

// One session-log entry for a window or screen whose sharing started
// (shared) or stopped: desktop-sharing service, the local client, the
// window-sharing option and the name as its one parameter.
void logWindowSharingState(FComSession& session, const FGStr<wchar_t>& name, bool shared);

}  // namespace FSpace
