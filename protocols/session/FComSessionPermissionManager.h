#pragma once

// Base of the session's permission managers. The session keeps the manager
// given to its constructor as a prototype and works with a clone of it while
// it is in a session. Access control completes it.
//
// Threads: any; the parent link is guarded by the manager's own lock. The
// session never calls a manager while it holds the session lock.

#include "FTypeRef.h"
#include "FTypeThread.h"

namespace FSpace {

class FComSession;

class FComSessionPermissionManager : public TFReferenceable<TFRefCounter<int>> {
public:
    FComSessionPermissionManager() = default;
    FComSessionPermissionManager(const FComSessionPermissionManager& other);
    FComSessionPermissionManager& operator=(const FComSessionPermissionManager&) = delete;
    virtual ~FComSessionPermissionManager();

    // A new manager of the same kind and settings, with no parent session.
    virtual FComSessionPermissionManager* clone() const;
    // Binds the manager to its session; an empty reference unbinds it.
    virtual void setParentSession(FReference<FComSession> session);
    FReference<FComSession> ParentSession() const;

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    mutable FThreadLock_T<pthread_mutex_t> m_lock;
    FReference<FComSession> m_refParent;
};

}  // namespace FSpace
