#include "FComSessionPermissionKmo.h"

namespace FSpace {

FComSessionPermissionManagerKmo::FComSessionPermissionManagerKmo(bool remoteClient) : m_bRemoteClient(remoteClient) {}

FComSessionPermissionManagerKmo::FComSessionPermissionManagerKmo(const FComSessionPermissionManagerKmo& other)
    : FComSessionPermissionManager(other), m_bRemoteClient(other.m_bRemoteClient)
{
}

FComSessionPermissionManagerKmo::~FComSessionPermissionManagerKmo() = default;

FComSessionPermissionManager* FComSessionPermissionManagerKmo::clone() const
{
    return new FComSessionPermissionManagerKmo(*this);
}

}  // namespace FSpace
