// FOCSession's queries of its core session and the sharing log: each copies
// the counted reference to the core session and asks it outside the
// facade's lock, so a closed facade answers "none" at once.

#include "BridgeSession.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FOCTypes.h"
#include "FOCWindowElement.h"
#include "SessionQueries.h"

namespace FSpace {

namespace {

// A flag of the session's product policy; false without one.
template <class Flag>
bool policyFlag(const FReference<FComExtendedSession>& core, Flag flag)
{
    if (!core) {
        return false;
    }
    const FRef<FComSessionPermissionManagerKmo> policy = productPolicy(*core);
    if (!policy) {
        return false;
    }
    const auto value = (policy.get()->*flag)();
    return value && value->Value();
}

FReference<FComSession> asSession(const FReference<FComExtendedSession>& core)
{
    return FReference<FComSession>(core.get());
}

}  // namespace

bool FOCSession::isMasterSession() const
{
    return isClientMaster(getLocalClientId());
}

std::shared_ptr<FOCClient> FOCSession::getLocalClient() const
{
    return getClient(static_cast<int32_t>(getLocalClientId()));
}

std::shared_ptr<FOCClient> FOCSession::getClient(int32_t clientId) const
{
    return FOCFactory::createFOCClientWithId_session(clientId, asSession(getFComSession()));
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
        bool requested = false;
        if (client && policy->isSharing(client->ClientId(), requested)) {
            return FOCFactory::createFOCClientWithId_session(client->ClientId(), asSession(core));
        }
    }
    return nullptr;
}

int32_t FOCSession::sessionId() const
{
    const auto held = bridge();
    if (!held) {
        return 0;
    }
    int32_t number = held->sessionId();
    if (number <= 0) {
        const FReference<FComExtendedSession> core = held->sessionRef();
        number = core ? core->SessionId().iSessionId : 0;
    }
    return number;
}

int32_t FOCSession::lastSessionId() const
{
    const int32_t current = sessionId();
    if (current > 0) {
        m_lastSessionId.store(current);
        return current;
    }
    return m_lastSessionId.load();
}

std::string FOCSession::sessionIdAsString() const
{
    return bridge() ? std::to_string(sessionId()) : std::string("Invalid");
}

std::optional<std::string> FOCSession::getDisplayNameOfClient(int32_t clientId) const
{
    const FReference<FComExtendedSession> core = getFComSession();
    const FRef<FComSession::Client> client = core ? core->getClient(clientId) : FRef<FComSession::Client>();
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
    return policyFlag(getFComSession(), &FComSessionPermissionManagerKmo::bindableDesktopSharing_ResetClipboard);
}

bool FOCSession::sharedWindowFramesEnabled() const
{
    return policyFlag(getFComSession(), &FComSessionPermissionManagerKmo::bindableDesktopSharing_WindowFramesEnabled);
}

bool FOCSession::sharedWindowLogEnabled() const
{
    return policyFlag(getFComSession(), &FComSessionPermissionManagerKmo::bindableDesktopSharing_WindowLogEnabled);
}

void FOCSession::logWindow_isShared(const FOCWindowElement& window, bool shared)
{
    const std::optional<std::string> title = window.name();
    const std::string owner = window.windowOwner();
    logScreen_isShared(title && !title->empty() ? owner + "(" + *title + ")" : owner, shared);
}

void FOCSession::logScreen_isShared(const std::string& screen, bool shared)
{
    const FReference<FComExtendedSession> core = getFComSession();
    if (!core || !sharedWindowLogEnabled()) {
        return;
    }
    logWindowSharingState(*core, coreText(screen), shared);
}

}  // namespace FSpace
