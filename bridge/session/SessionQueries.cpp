/*
 * Tells what part a client takes in a session, and changes it, by combining the session's
 * moderator permission with the active flag of the product policy. The role predicates all go
 * through one classifier, so they agree with the state number. Role changes and the separate
 * default step share one helper for the join defaults. The password test and the log entry pass
 * their work on to the user manager and the session log.
 */
#include "SessionQueries.h"

namespace FSpace {

namespace {

using Policy = FComSessionPermissionManagerKmo;

bool isModerator(const FRef<FComSession::Client>& client)
{
    return client->hasPermission(FComSession::PermissionMaster);
}

// Mutes or parks as the role's join defaults say; never the other way.
void applyJoinDefaults(Policy& policy, int clientId, Policy::Role role)
{
    // The two defaults are independent: a client may end up muted, parked, both or neither.
    if (policy.DefaultMuted(role)) {
        policy.Muted(clientId, true);
    }
    if (policy.DefaultParked(role)) {
        policy.Parked(clientId, true);
    }
}

}  // namespace

FRef<FComSessionPermissionManagerKmo> productPolicy(const FComSession& session)
{
    const FRef<FComSessionPermissionManager> manager = session.PermissionManager();
    // The session hands out the base type; the run-time cast yields null for a manager of another
    // kind, so each caller here tests the result before use.
    return FRef<Policy>::dynamicFrom(manager);
}

int FUserListHelper::getClientPermissionState(const FComSession* session, int clientId)
{
    if (session == nullptr) {
        return NoClient;
    }
    const FRef<FComSession::Client> client = session->getClient(clientId);
    if (!client) {
        return NoClient;
    }
    return permissionStateOfFound(*session, clientId, isModerator(client));
}

int FUserListHelper::permissionStateOfFound(const FComSession& session, int clientId, bool moderator)
{
    // Tested before the policy is fetched, so a moderator is reported as such even without a
    // product policy or when the policy counts it active.
    if (moderator) {
        return Moderator;
    }
    const FRef<Policy> policy = productPolicy(session);
    if (!policy) {
        return PassiveUser;
    }
    return policy->Active(clientId) ? ActiveUser : PassiveUser;
}

bool FUserListHelper::isClientPermissionStateModerator(const FComSession* session, int clientId)
{
    return getClientPermissionState(session, clientId) == Moderator;
}

bool FUserListHelper::isClientPermissionStateActive(const FComSession* session, int clientId)
{
    return getClientPermissionState(session, clientId) == ActiveUser;
}

bool FUserListHelper::isClientPermissionStatePassive(const FComSession* session, int clientId)
{
    return getClientPermissionState(session, clientId) == PassiveUser;
}

bool makeClientUser(FComSession& session, int clientId, bool active)
{
    const FRef<Policy> policy = productPolicy(session);
    const FRef<FComSession::Client> client = session.getClient(clientId);
    // Both lookups are checked before the first change, so a failed call leaves the role and the
    // policy as they were.
    if (!policy || !client) {
        return false;
    }
    if (isModerator(client)) {
        session.setMaster(clientId, true);
    }
    // Uses the role the client is getting, not the one it has: a passive client made active takes
    // the active group's defaults.
    applyJoinDefaults(*policy, clientId, active ? Policy::RoleActive : Policy::RolePassive);
    policy->Active(clientId, active);
    return true;
}

void setClientDefaultPermissions(FComSession& session, int clientId)
{
    const FRef<Policy> policy = productPolicy(session);
    const FRef<FComSession::Client> client = session.getClient(clientId);
    // Without the moderator test a moderator would count as not active below and take the passive
    // group's defaults.
    if (!policy || !client || isModerator(client)) {
        return;
    }
    const Policy::Role role = FUserListHelper::isClientPermissionStateActive(&session, clientId)
                                  ? Policy::RoleActive
                                  : Policy::RolePassive;
    applyJoinDefaults(*policy, clientId, role);
}

FGUID agentUserGUIDFromDisplayName(const FList<FComSession::ShortUserInfo>& users, const wchar_t* name)
{
    const FGStr<wchar_t> wanted(name);
    for (const auto& user : users) {
        if (user.strRealname == wanted) {
            return user.guidUser;
        }
    }
    return FGUID();
}

bool testPasswordStrength(FUserManager& users, const FGStr<wchar_t>& password, FGStr<wchar_t>& messageKey,
                          FGStr<wchar_t>& parameter)
{
    FUserInfoMsg message;
    if (users.TestPWStrength(FGStr<wchar_t>(), password, message)) {
        return true;
    }
    messageKey = message.strMessage;
    parameter = message.strValue;
    return false;
}

void logWindowSharingState(FComSession& session, const FGStr<wchar_t>& name, bool shared)
{
    FList<FGStr<wchar_t>> parameters;
    parameters.add(name);
    // The qualified name starts the lookup in the log manager base and bypasses any override in
    // the session.
    session.FComSessionLogManager::log(FComSessionLogManager::ServiceDesktopSharing, session.ClientId(),
                FGStr<wchar_t>(shared ? L"LOG_DESKTOP_SHARING_WINDOW_STARTED" : L"LOG_DESKTOP_SHARING_WINDOW_STOPPED"),
                FComSessionLogManager::FlagWindowSharing, parameters);
}

}  // namespace FSpace
