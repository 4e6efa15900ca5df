#include "FComSessionPermissionManager.h"

#include "FComSession.h"

namespace FSpace {

FComSessionPermissionManager::FComSessionPermissionManager(const FComSessionPermissionManager&)
    : TFReferenceable<TFRefCounter<int>>()
{
}

FComSessionPermissionManager::~FComSessionPermissionManager() = default;

FComSessionPermissionManager* FComSessionPermissionManager::clone() const
{
    return new FComSessionPermissionManager(*this);
}

void FComSessionPermissionManager::setParentSession(FReference<FComSession> session)
{
    FReference<FComSession> old;
    {
        Guard guard(m_lock);
        old = m_refParent;
        m_refParent = session;
    }
    // The old parent's last reference may go here, outside our lock.
}

FReference<FComSession> FComSessionPermissionManager::ParentSession() const
{
    Guard guard(m_lock);
    return m_refParent;
}

}  // namespace FSpace
