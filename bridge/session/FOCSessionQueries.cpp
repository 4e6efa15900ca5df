// FOCSession's queries of its core session and the sharing log: each copies
// the counted reference to the core session and asks it outside the
// facade's lock, so a closed facade answers "none" at once.

#include "BridgeSession.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FOCTypes.h"
#include "FOCWindowElement.h"
#include "SessionPermissionKeys.h"
#include "SessionQueries.h"

namespace FSpace {

namespace {

// A flag of the session's product policy; false without one.
template <class Flag>
bool corePolicyFlag(const FReference<FComExtendedSession>& core, Flag flag)
{
    // The core reference is empty when the facade is closed, so callers can pass getFComSession()
    // straight in without a check of their own.
    if (!core) {
        return false;
    }
    // Keeping the policy in a local reference holds it alive while the member function below is
    // called through its raw pointer.
    const FRef<FComSessionPermissionManagerKmo> policy = productPolicy(*core);
    if (!policy) {
        return false;
    }
    // flag is a pointer to a member function of the policy, and what it returns may be null. A
    // missing value reads as false, so callers cannot tell "not set" from "switched off".
    const auto value = (policy.get()->*flag)();
    return value && value->Value();
}

FReference<FComSession> asSession(const FReference<FComExtendedSession>& core)
{
    // Goes through the raw pointer to reach the base type; an empty reference stays empty.
    return FReference<FComSession>(core.get());
}

}  // namespace

bool FOCSession::isMasterSession() const
{
    const auto held = bridge();
    return held && held->is_master_session();
}

std::shared_ptr<FOCClient> FOCSession::getLocalClient() const
{
    // Looks up the local id first and then takes the same route as any other participant. The
    // result can be null, which canRenameClient allows for.
    return getClient(static_cast<int32_t>(getLocalClientId()));
}

std::shared_ptr<FOCClient> FOCSession::getClient(int32_t clientId) const
{
    return FOCFactory::createAliveFOCClientWithId_session(clientId, asSession(getFComSession()));
}

std::vector<std::shared_ptr<FOCClient>> FOCSession::getClients() const
{
    std::vector<std::shared_ptr<FOCClient>> clients;
    const FReference<FComExtendedSession> core = getFComSession();
    if (!core) {
        return clients;
    }
    // The local participant is looked up once, and each snapshot is made
    // from the entry at hand: a meeting's list costs one pass, not a search
    // of the session per participant.
    const FRef<FComSession::Client> local = core->LocalClient();
    // Each snapshot needs the local id, so without a local participant the list is returned empty
    // even if others are present.
    if (!local) {
        return clients;
    }
    const int localId = local->ClientId();
    const FComSession::ClientList live = core->Clients();
    // The live count is an upper bound, since null and dead entries are skipped below.
    clients.reserve(static_cast<size_t>(live.getCount()));
    for (const FRef<FComSession::Client>& client : live) {
        if (!client) {
            continue;
        }
        std::shared_ptr<FOCClient> snapshot = FOCClient::snapshotOf(*client, *core, localId);
        // Aliveness is read from the snapshot rather than from the live entry, so the test and the
        // returned data describe the same moment. snapshotOf must not return null, as its result
        // is used directly.
        if (snapshot->isAlive()) {
            clients.push_back(std::move(snapshot));
        }
    }
    return clients;
}

bool FOCSession::isClientActive(int32_t clientId) const
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core && FUserListHelper::isClientPermissionStateActive(core.get(), clientId);
}

bool FOCSession::isClientPassive(int32_t clientId) const
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core && FUserListHelper::isClientPermissionStatePassive(core.get(), clientId);
}

bool FOCSession::isClientDead(int32_t clientId) const
{
    const FReference<FComExtendedSession> core = getFComSession();
    const FRef<FComSession::Client> client = core ? core->getClient(clientId) : FRef<FComSession::Client>();
    // A participant the session does not know counts as dead, and so does everyone once the facade
    // is closed. In that state isClientActive and isClientPassive both answer false, so neither is
    // the opposite of this method.
    return !client || client->isDead();
}

bool FOCSession::changeName_forClient(const std::string& name, int32_t clientId)
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core && core->setUsername(coreText(name).c_str(), clientId);
}

bool FOCSession::canRenameClient(int32_t clientId) const
{
    // The session permission comes first: without it even a master may not rename anyone,
    // including itself.
    if (!getPermissionForKey("RenameClientsAllowed")) {
        return false;
    }
    const std::shared_ptr<FOCClient> local = getLocalClient();
    if (local && local->isMaster()) {
        return true;
    }
    // A participant who is not master may rename only itself: with local id 5, the answer is true
    // for 5 and false for 7. When there is no local client, the id is compared with 0.
    return clientId == (local ? local->clientId() : 0);
}

bool FOCSession::disconnectClient(int32_t clientId)
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core && core->disconnectClient(clientId);
}

bool FOCSession::makeClientMaster(int32_t clientId)
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core && core->setMaster(clientId, false);
}

bool FOCSession::makeClientActive(int32_t clientId)
{
    const FReference<FComExtendedSession> core = getFComSession();
    // Shares its helper with makeClientPassive; the last argument alone decides the direction.
    return core && makeClientUser(*core, clientId, true);
}

bool FOCSession::makeClientPassive(int32_t clientId)
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core && makeClientUser(*core, clientId, false);
}

void FOCSession::setDefaultPermissionsForClient(int32_t clientId)
{
    if (const FReference<FComExtendedSession> core = getFComSession()) {
        setClientDefaultPermissions(*core, clientId);
    }
}

void FOCSession::sendNativeClientSuggestionToClient(int32_t clientId)
{
    // The core is not asked here, because the suggestion goes to the session's owner. The bridge
    // is tested just to keep a closed facade silent.
    if (!bridge()) {
        return;
    }
    // The delegate is held weakly by the session and may be gone. The local reference keeps it
    // alive for the call, whose bool result is dropped.
    if (const auto listener = delegate()) {
        listener->sendNativeClientSuggestionToClient(clientId);
    }
}

bool FOCSession::getPermissionWithKey_forClient(const std::string& key, int32_t clientId) const
{
    const FReference<FComExtendedSession> core = getFComSession();
    // The temporary policy reference lives until the end of the full expression, so the raw
    // pointer stays valid throughout the helper call. Storing that pointer for later use would
    // lose this protection. The other permission getters and setters below rely on the same rule.
    return core && getClientPermission(productPolicy(*core).get(), key, clientId);
}

void FOCSession::setPermission_withKey_forClient(bool value, const std::string& key, int32_t clientId)
{
    if (const FReference<FComExtendedSession> core = getFComSession()) {
        // On a closed facade the change is dropped without notice, since the method returns
        // nothing.
        setClientPermission(productPolicy(*core).get(), key, clientId, value);
    }
}

bool FOCSession::getPermissionForKey_forGroup(const std::string& key, const std::string& group) const
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core && getGroupPermission(productPolicy(*core).get(), key, group);
}

void FOCSession::setPermission_forKey_forGroup(bool value, const std::string& key, const std::string& group)
{
    if (const FReference<FComExtendedSession> core = getFComSession()) {
        setGroupPermission(productPolicy(*core).get(), key, group, value);
    }
}

bool FOCSession::getPermissionForKey(const std::string& key) const
{
    const FReference<FComExtendedSession> core = getFComSession();
    // Session-wide counterpart of the client and group getters. It also answers false when the
    // facade is closed, so canRenameClient then refuses.
    return core && getSessionPermission(productPolicy(*core).get(), key);
}

std::shared_ptr<FOCClient> FOCSession::getSharingClient() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    if (!core) {
        return nullptr;
    }
    const FRef<FComSessionPermissionManagerKmo> policy = productPolicy(*core);
    if (!policy) {
        return nullptr;
    }
    for (const FRef<FComSession::Client>& client : core->Clients()) {
        // isSharing requires this output argument, but its value is not used here; the return
        // value alone decides.
        bool requested = false;
        if (client && policy->isSharing(client->ClientId(), requested)) {
            // The first sharing participant in list order wins and the search stops there, so at
            // most one is reported.
            return FOCFactory::createFOCClientWithId_session(client->ClientId(), asSession(core));
        }
    }
    return nullptr;
}

int32_t FOCSession::sessionId() const
{
    const auto held = bridge();
    // 0 stands for a closed facade, which is why lastSessionId accepts only positive values as a
    // current id.
    return held ? held->resolvedSessionId() : 0;
}

int32_t FOCSession::lastSessionId() const
{
    const int32_t current = sessionId();
    if (current > 0) {
        // Remembers the id so that it outlives the session: after a call that saw 123, a later
        // call on a closed facade still gives 123. sessionId() itself stores nothing, so an id is
        // recorded here only if this method runs while it is current.
        m_lastSessionId.store(current);
        return current;
    }
    return m_lastSessionId.load();
}

std::string FOCSession::sessionIdAsString() const
{
    // An open session whose id is 0 reads "0"; "Invalid" is kept for a closed facade.
    return bridge() ? std::to_string(sessionId()) : std::string("Invalid");
}

std::optional<std::string> FOCSession::getDisplayNameOfClient(int32_t clientId) const
{
    const FReference<FComExtendedSession> core = getFComSession();
    const FRef<FComSession::Client> client = core ? core->getClient(clientId) : FRef<FComSession::Client>();
    // Unknown and dead participants give no value, as does a closed facade. An empty name on a
    // living participant is still returned as a value, so the two cases stay distinct.
    if (!client || client->isDead()) {
        return std::nullopt;
    }
    return focText(client->Displayname().c_str());
}

bool FOCSession::getServerSideRecordState() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core && core->getServerSideRecordState();
}

void FOCSession::setServerSideRecordState(bool record)
{
    if (const FReference<FComExtendedSession> core = getFComSession()) {
        core->setServerSideRecordState(record);
    }
}

bool FOCSession::mustResetClipboardWhenControlled() const
{
    return corePolicyFlag(getFComSession(), &FComSessionPermissionManagerKmo::bindableDesktopSharing_ResetClipboard);
}

bool FOCSession::sharedWindowFramesEnabled() const
{
    return corePolicyFlag(getFComSession(), &FComSessionPermissionManagerKmo::bindableDesktopSharing_WindowFramesEnabled);
}

bool FOCSession::sharedWindowLogEnabled() const
{
    return corePolicyFlag(getFComSession(), &FComSessionPermissionManagerKmo::bindableDesktopSharing_WindowLogEnabled);
}

void FOCSession::logWindow_isShared(const FOCWindowElement& window, bool shared)
{
    const std::optional<std::string> title = window.name();
    const std::string owner = window.windowOwner();
    // The title is added in brackets only when there is one: owner "Editor" with title "notes.txt"
    // is logged as "Editor(notes.txt)", without a title as "Editor". The entry then passes through
    // logScreen_isShared, so windows and screens obey the same policy check.
    logScreen_isShared(title && !title->empty() ? owner + "(" + *title + ")" : owner, shared);
}

void FOCSession::logScreen_isShared(const std::string& screen, bool shared)
{
    const FReference<FComExtendedSession> core = getFComSession();
    // Logging has to be switched on by the policy. A missing policy or value reads as false, so
    // nothing is written then.
    if (!core || !sharedWindowLogEnabled()) {
        return;
    }
    logWindowSharingState(*core, coreText(screen), shared);
}

}  // namespace FSpace
