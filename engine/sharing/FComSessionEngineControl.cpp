// The engine's answers about who shares and who may control, read from the
// session's permission states on the engine's object.

#include "FComSessionEngine.h"

namespace FSpace {

namespace {

using Manager = FComSessionPermissionManager;

// Without a permission manager the answer is false, so a session that has none reads as nothing
// granted.
bool granted(FComSession& session, const Manager::PermissionKey& key)
{
    FRef<Manager> manager = session.PermissionManager();
    return manager && manager->getAcceptedOrActive(key);
}

}  // namespace

// The answer is built from refusals: for the local desktop the handlers, the consent mark and the
// accepted controllers are asked first, and only then are the session's grants read. For another
// client's desktop the grants alone decide.
bool FComSessionEngine::getClientControlAllowed(int controller, int target)
{
    FReference<FComSession> session = Session();
    if (!session) {
        return false;
    }
    const int own = session->ClientId();
    // Must come before the comparison below: a target left at 0 would not match the local id and
    // would skip the local checks.
    if (target == 0) {
        target = own;
    }
    if (target == own) {
        BeforeShareControlArg ask;
        BeforeShareControl.raise(this, ask);
        if (ask.bRefuseControl) {
            return false;
        }
        // A grant on this machine that neither the local user made nor a
        // handler judged counts as refused.
        if (!m_controlConsent.load() && !BeforeShareControl.hasHandlers()) {
            return false;
        }
        // A CONTROL grant in the session is not enough here, since a participant can write its
        // own; the controller must also be known to this process.
        if (!isAcceptedController(controller)) {
            return false;
        }
    }
    // Two grants are needed together: CONTROL held by the controller and ACCESS opened on the
    // target. With CONTROL accepted but ACCESS not, the answer is still false.
    const Manager::PermissionKey control = Manager::Key_ClientAccessToSession(*this, L"CONTROL", controller);
    const Manager::PermissionKey access = Manager::Key_EveryoneAccessToClient(*this, L"ACCESS", target);
    FRef<Manager> manager = session->PermissionManager();
    if (!manager) {
        return false;
    }
    return manager->getAcceptedOrActive(control) && manager->getAcceptedOrActive(access);
}

void FComSessionEngine::ControlConsent(bool given)
{
    m_controlConsent.store(given);
    // Giving consent leaves the set as it is; withdrawing it empties the set, so a later consent
    // does not revive earlier controllers.
    if (!given) {
        std::lock_guard<std::mutex> guard(m_controllersLock);
        m_acceptedControllers.clear();
    }
}

// Replaces the whole set: after {3, 5}, a call with {7} leaves only 7 accepted. Use
// addAcceptedController to extend it.
void FComSessionEngine::AcceptedControllers(const FList<int>& clientIds)
{
    std::lock_guard<std::mutex> guard(m_controllersLock);
    m_acceptedControllers.clear();
    for (long i = 0; i < clientIds.getCount(); ++i) {
        m_acceptedControllers.insert(clientIds[i]);
    }
}

void FComSessionEngine::addAcceptedController(int clientId)
{
    std::lock_guard<std::mutex> guard(m_controllersLock);
    m_acceptedControllers.insert(clientId);
}

bool FComSessionEngine::isAcceptedController(int clientId)
{
    {
        // The inner scope releases this leaf lock before the session is asked below.
        std::lock_guard<std::mutex> guard(m_controllersLock);
        if (m_acceptedControllers.count(clientId) != 0) {
            return true;
        }
    }
    FReference<FComSession> session = Session();
    if (!session || clientId == 0) {
        return false;
    }
    if (clientId == session->ClientId()) {
        return true;
    }
    // Mastership is looked up at each call and not stored, so a client that loses it stops
    // counting unless it is also in the set.
    FRef<FComSession::Client> client = session->getClient(clientId);
    return client && client->hasPermission(FComSession::PermissionMaster);
}

// Reads the CONTROL grant only, without handlers, consent, accepted controllers or ACCESS, so it
// can be true where getClientControlAllowed is false.
bool FComSessionEngine::isClientControlAllowed(int client)
{
    FReference<FComSession> session = Session();
    return session && granted(*session, Manager::Key_ClientAccessToSession(*this, L"CONTROL", client));
}

bool FComSessionEngine::isAnyClientCotrolAllowed()
{
    FReference<FComSession> session = Session();
    if (!session) {
        return false;
    }
    const FComSession::ClientList clients = session->Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        // Target 0 selects the local desktop, so BeforeShareControl is raised once per client
        // tried, until one is allowed.
        if (clients[i] && getClientControlAllowed(clients[i]->ClientId(), 0)) {
            return true;
        }
    }
    return false;
}

bool FComSessionEngine::isSharingDesktop(int client)
{
    FReference<FComSession> session = Session();
    return session && granted(*session, Manager::Key_EveryoneAccessToClient(*this, L"SHAREDESKTOP", client));
}

bool FComSessionEngine::isAnyClientSharingDesktop()
{
    FReference<FComSession> session = Session();
    if (!session) {
        return false;
    }
    const FComSession::ClientList clients = session->Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        if (clients[i] && isSharingDesktop(clients[i]->ClientId())) {
            return true;
        }
    }
    return false;
}

}  // namespace FSpace
