/*
 * Joins six events of a permission manager into one and keeps the subscriptions on the manager the
 * session currently has. Session() swaps the session and its StateChange subscription; after that,
 * a change to the online state runs followManager, which lets go of the old manager and takes on
 * the current one. What is let go of passes outward in local references, so that it is released
 * after the helper's recursive lock.
 */
#include "FComPermissionHelper.h"

namespace FSpace {

namespace {

using Manager = FComSessionPermissionManager;

}  // namespace

FComPermissionHelper::FComPermissionHelper(FReference<FComSession> session)
{
    if (session) {
        Session(session);
    }
}

FComPermissionHelper::~FComPermissionHelper()
{
    // The subscriptions carry a plain pointer to this helper, so they must be gone before its
    // members are.
    Session(FReference<FComSession>());
}

FReference<FComSession> FComPermissionHelper::HeldSession() const
{
    std::lock_guard<std::mutex> guard(m_refs);
    return m_refSession;
}

FRef<FComSessionPermissionManager> FComPermissionHelper::HeldManager() const
{
    std::lock_guard<std::mutex> guard(m_refs);
    return m_refManager;
}

void FComPermissionHelper::attachEvents(const FRef<FComSessionPermissionManager>& manager)
{
    using Self = FComPermissionHelper;
    manager->Accepted.add(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
    manager->ClientRequestedChanged.add(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
    manager->ClientAccepted.add(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
    manager->Requested.add(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
    manager->ClientActiveChanged.add(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
    manager->ActiveChanged.add(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
}

void FComPermissionHelper::detachEvents(const FRef<FComSessionPermissionManager>& manager)
{
    using Self = FComPermissionHelper;
    // The new delegate only names the object and method to remove, so this list must match the one
    // in attachEvents.
    manager->Accepted.remove(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
    manager->ClientRequestedChanged.remove(
        new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
    manager->ClientAccepted.remove(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
    manager->Requested.remove(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
    manager->ClientActiveChanged.remove(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
    manager->ActiveChanged.remove(new Manager::AcceptedDelegate<Self>(this, &Self::PermissionManager_Handler));
}

FRef<FComSessionPermissionManager> FComPermissionHelper::dropManager()
{
    FRef<FComSessionPermissionManager> held;
    {
        // Only the reference is cleared under this lock. Detaching comes after it, as removal can
        // wait for a raise whose handler calls HeldManager and needs the same lock.
        std::lock_guard<std::mutex> guard(m_refs);
        held = m_refManager;
        m_refManager = nullptr;
    }
    if (held) {
        detachEvents(held);
    }
    return held;
}

FRef<FComSessionPermissionManager> FComPermissionHelper::followManager()
{
    // Dropping first, even when the manager is still the same, keeps one subscription per event,
    // so one change does not raise PermissionChanged twice.
    FRef<FComSessionPermissionManager> dropped = dropManager();
    const FReference<FComSession> session = HeldSession();
    const FRef<FComSessionPermissionManager> current = session ? session->PermissionManager() : nullptr;
    if (current) {
        attachEvents(current);
    }
    // Set after the events are attached, so a handler that runs in between may find HeldManager
    // empty.
    std::lock_guard<std::mutex> guard(m_refs);
    m_refManager = current;
    return dropped;
}

void FComPermissionHelper::Session(FReference<FComSession> session)
{
    using Self = FComPermissionHelper;
    std::lock_guard<std::mutex> subscribing(m_subscribing);
    // Released last, with no lock of ours held but this serialising one.
    FReference<FComSession> old;
    FRef<FComSessionPermissionManager> dropped;
    FRef<FComSessionPermissionManager> replaced;
    {
        Guard guard(m_lock);
        dropped = dropManager();
        std::lock_guard<std::mutex> refs(m_refs);
        old = m_refSession;
        m_refSession = session;
    }
    // Until this removal is done, the old session's state change may still call the handler, which
    // then asks the new session, already held.
    if (old) {
        old->StateChange.remove(new FComSession::StateChangeDelegate<Self>(this, &Self::Session_StateChange));
    }
    if (session) {
        session->StateChange.add(new FComSession::StateChangeDelegate<Self>(this, &Self::Session_StateChange));
        // Asked only now that the subscription stands, so that a manager
        // installed meanwhile is not missed.
        Guard guard(m_lock);
        // A state change since the subscription may already have attached a manager; it is dropped
        // here first.
        replaced = followManager();
    }
}

void FComPermissionHelper::Session_StateChange(FComSession*, FComSession::StateType& state)
{
    if (state != FComSession::StateOnline) {
        return;
    }
    // The held session is asked, not the sender.
    FRef<FComSessionPermissionManager> dropped;
    // Locked after the local reference is declared, so the old manager is released only once the
    // lock is open.
    Guard guard(m_lock);
    dropped = followManager();
}

void FComPermissionHelper::PermissionManager_Handler(FComSessionPermissionManager*,
                                                     FComSessionPermissionManager::PermissionArgs&)
{
    PermissionChangedArg arg;
    // The manager's arguments are not passed on; a subscriber that needs details can ask
    // HeldManager.
    PermissionChanged.raise(this, arg);
}

}  // namespace FSpace
