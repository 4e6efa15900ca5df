#pragma once

// One event, PermissionChanged, for every request, grant or activation of
// the meeting, whichever permission manager the session holds at the time:
// on each entry of the session into the in-session state the helper asks the
// session for its current manager and moves its subscriptions there.
//
// Threads: Session() on any thread, but not from a PermissionChanged
// handler (it waits for the manager's events, one of which is raising); the
// session's StateChange may come on any thread. PermissionChanged is raised,
// without the helper's lock, on the thread on which the manager raised its
// event.
//
// Locks: the helper's recursive lock serialises every change of the two
// references and of the six manager subscriptions; a small mutex beside it
// guards the references for readers, so that a PermissionChanged handler may
// read them while a subscription change waits for the manager's event. The
// session's StateChange subscription is added and removed outside the
// helper's lock (a raise of StateChange holds that event's lock while its
// handler waits for the helper's), serialised by a third mutex that no
// handler takes. Removing it waits for a raise in progress, so once the
// helper let go of a session no handler of it runs for that session.

#include <mutex>

#include "FComSession.h"
#include "FComSessionPermissionManager.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeThread.h"

namespace FSpace {

class FComPermissionHelper : public TFReferenceable<TFRefCounter<int>> {
public:
    struct PermissionChangedArg {};
    template <class T>
    using PermissionChangedDelegate = FEventDelegate<T, FComPermissionHelper, PermissionChangedArg>;

    explicit FComPermissionHelper(FReference<FComSession> session);
    ~FComPermissionHelper() override;
    FComPermissionHelper(const FComPermissionHelper&) = delete;
    FComPermissionHelper& operator=(const FComPermissionHelper&) = delete;

    // Follows that session (empty: none). Every subscription is dropped and
    // made again, also for the session already held.
    void Session(FReference<FComSession> session);

    FReference<FComSession> HeldSession() const;
    FRef<FComSessionPermissionManager> HeldManager() const;

    FEvent<FComPermissionHelper, PermissionChangedArg> PermissionChanged{true};

protected:
    void attachEvents(const FRef<FComSessionPermissionManager>& manager);
    void detachEvents(const FRef<FComSessionPermissionManager>& manager);
    void Session_StateChange(FComSession* session, FComSession::StateType& state);
    void PermissionManager_Handler(FComSessionPermissionManager* manager,
                                   FComSessionPermissionManager::PermissionArgs& args);

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    // Moves the manager subscriptions to the held session's current manager
    // (none without a session). Lock held; returns the manager let go of, for
    // the caller to release once it has unlocked.
    FRef<FComSessionPermissionManager> followManager();
    // Drops the manager subscriptions and the reference. Lock held.
    FRef<FComSessionPermissionManager> dropManager();

    mutable FThreadLock_T<pthread_mutex_t> m_lock;
    std::mutex m_subscribing;     // serialises Session(); no handler takes it
    mutable std::mutex m_refs;    // the two references, for readers
    FReference<FComSession> m_refSession;
    FRef<FComSessionPermissionManager> m_refManager;
};

}  // namespace FSpace
