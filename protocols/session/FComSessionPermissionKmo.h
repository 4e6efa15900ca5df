#pragma once

// The product's permission policy of a session. For now it only keeps the
// policy flag of the session settings and hands it on to its clones; the
// access-control code gives the flag its meaning.
//
// Threads: any; the flag never changes after construction.

#include "FComSessionPermissionManager.h"

namespace FSpace {

class FComSessionPermissionManagerKmo : public FComSessionPermissionManager {
public:
    explicit FComSessionPermissionManagerKmo(bool remoteClient);
    FComSessionPermissionManagerKmo(const FComSessionPermissionManagerKmo& other);
    ~FComSessionPermissionManagerKmo() override;

    // Same kind and flag, no parent session.
    FComSessionPermissionManager* clone() const override;
    bool RemoteClient() const { return m_bRemoteClient; }

private:
    const bool m_bRemoteClient;
};

}  // namespace FSpace
