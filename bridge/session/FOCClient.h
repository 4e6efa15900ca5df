#pragma once

// One participant as the user interface sees it, and the factory that makes
// such wrappers from core objects.
//
// Threads: any; an FOCClient is an immutable copy.

#include <cstdint>
#include <memory>
#include <string>

#include "FComSession.h"
#include "FOCMonitor.h"

namespace FSpace {

class FOCClient {
public:
    FOCClient(int32_t clientId, bool master, std::string userName)
        : m_clientId(clientId), m_master(master), m_userName(std::move(userName))
    {
    }
    int32_t clientId() const { return m_clientId; }
    bool isMaster() const { return m_master; }
    const std::string& userName() const { return m_userName; }

private:
    int32_t m_clientId;
    bool m_master;
    std::string m_userName;
};

class FOCEngineRemoteStream;
class FComSessionEngineRemoteStream;
class FOCAccessRequest;
class FComAccessControl;

class FOCFactory {
public:
    // None when the session does not know the id.
    static std::shared_ptr<FOCClient> createFOCClientWithId_session(int32_t clientId,
                                                                    const FReference<FComSession>& session);
    static FOCMonitor createFOCMonitorWith(const FEngineMonitor& monitor) { return FOCMonitor(monitor); }
    // A new viewer-side wrapper of the engine stream (FOCEngineRemoteStream.cpp).
    static std::shared_ptr<FOCEngineRemoteStream> createRemoteStreamWith(
        const FRef<FComSessionEngineRemoteStream>* stream);
    static std::shared_ptr<FOCAccessRequest> createFOCAccessRequestWithKey_name_accessControl(
        uint32_t key, const std::string& name, const FReference<FComAccessControl>& accessControl);
};

}  // namespace FSpace
