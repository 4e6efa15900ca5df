#pragma once

// One participant as the user interface sees it, and the factory that makes
// every wrapper the bridge hands to the user interface from core objects.
//
// Threads: any. An FOCClient is a copy taken when it is made; it does not
// follow later changes of the participant. The factory keeps no state.

#include <cstdint>
#include <memory>
#include <string>

#include "FComSession.h"
#include "FOCMonitor.h"

namespace FSpace {

class FOCClient {
public:
    FOCClient() = default;
    FOCClient(int32_t clientId, bool master, std::string userName)
        : m_isMaster(master), m_clientId(clientId), m_userName(std::move(userName))
    {
    }

    // The snapshot of client in session; none when either is empty or the
    // session does not know its local participant yet.
    static std::shared_ptr<FOCClient> initWithClient_session(const FRef<FComSession::Client>& client,
                                                             const FReference<FComSession>& session);
    // The snapshot of client in session, whose local participant has localId.
    static std::shared_ptr<FOCClient> snapshotOf(const FComSession::Client& client, FComSession& session,
                                                 int localId);
    // The user interface's connection type 1..6 from the core's type of a
    // participant and the local session's connector text: 6 a web client,
    // 2 and 3 connections that carry no camera video.
    static int32_t mapConnectionType_ofConnector(int32_t coreType, const wchar_t* connector);

    bool isLocalClient() const { return m_isLocalClient; }
    bool isMaster() const { return m_isMaster; }
    bool isActive() const { return m_isActive; }
    bool isViewerOnly() const { return m_isViewerOnly; }
    bool canBeModerator() const { return m_canBeModerator; }
    bool canBeControlled() const { return m_canBeControlled; }
    bool hasAudioControls() const { return m_hasAudioControls; }
    bool isAlive() const { return m_isAlive; }
    int32_t clientId() const { return m_clientId; }
    int32_t connectionType() const { return m_connectionType; }
    const std::string& name() const { return m_name; }
    const std::string& userName() const { return m_userName; }
    const std::string& telephoneNumber() const { return m_telephoneNumber; }

    void setIsLocalClient(bool value) { m_isLocalClient = value; }
    void setIsMaster(bool value) { m_isMaster = value; }
    void setIsActive(bool value) { m_isActive = value; }
    void setIsViewerOnly(bool value) { m_isViewerOnly = value; }
    void setCanBeModerator(bool value) { m_canBeModerator = value; }
    void setCanBeControlled(bool value) { m_canBeControlled = value; }
    void setHasAudioControls(bool value) { m_hasAudioControls = value; }
    void setIsAlive(bool value) { m_isAlive = value; }
    void setClientId(int32_t value) { m_clientId = value; }
    void setConnectionType(int32_t value) { m_connectionType = value; }
    void setName(std::string value) { m_name = std::move(value); }
    void setUserName(std::string value) { m_userName = std::move(value); }
    void setTelephoneNumber(std::string value) { m_telephoneNumber = std::move(value); }

    // Neither active nor moderator.
    bool isPassive() const { return !m_isActive && !m_isMaster; }
    // The same participant: equal ids, whatever else differs.
    bool operator==(const FOCClient& other) const { return m_clientId == other.m_clientId; }
    size_t hash() const { return static_cast<size_t>(static_cast<uint32_t>(m_clientId)); }
    // "FOCClient(<user name>, id: <id>)"
    std::string description() const;

private:
    bool m_isLocalClient = false;
    bool m_isMaster = false;
    bool m_isActive = false;
    bool m_isViewerOnly = false;
    bool m_canBeModerator = false;
    bool m_canBeControlled = false;
    bool m_hasAudioControls = false;
    bool m_isAlive = false;
    int32_t m_clientId = 0;
    int32_t m_connectionType = 0;
    std::string m_name;
    std::string m_userName;
    std::string m_telephoneNumber;
};

class FOCEngineRemoteStream;
class FComSessionEngineRemoteStream;
class FOCAccessRequest;
class FOCAccessControlLink;
class FOCGUID;
class FOCReservation;
class FOCReservationLink;
class FOCAppData;
class FOCAppWindowData;
class FOCWindowElements;
class FGUID;

// Every core-to-interface conversion of the bridge. Each answers none where
// the wrapper cannot be made; callers test for it.
class FOCFactory {
public:
    // None when the session is empty or does not know the id.
    static std::shared_ptr<FOCClient> createFOCClientWithId_session(int32_t clientId,
                                                                    const FReference<FComSession>& session);
    // As above, and none for a participant that has left.
    static std::shared_ptr<FOCClient> createAliveFOCClientWithId_session(int32_t clientId,
                                                                         const FReference<FComSession>& session);
    // None without a link or once the link is cut.
    static std::shared_ptr<FOCAccessRequest> createFOCAccessRequestWithKey_name_accessControl(
        uint32_t key, const std::string& name, const std::shared_ptr<FOCAccessControlLink>& accessControl);
    static std::shared_ptr<FOCReservation> createFOCReservationWith_session(
        const FComSession::ReservationType* reservation, const std::shared_ptr<FOCReservationLink>& session);
    static FOCMonitor createFOCMonitorWith(const FEngineMonitor& monitor) { return FOCMonitor(monitor); }
    static FOCMonitor createFOCMonitorWithId_coordinates_isVirtualDesktop(int32_t id, const FWinRect& coordinates,
                                                                          bool isVirtualDesktop)
    {
        return FOCMonitor(id, coordinates, isVirtualDesktop);
    }
    static std::shared_ptr<FOCAppData> createFOCAppDataWithName_processId_windowElements(
        const std::string& name, int32_t processId, const std::shared_ptr<FOCWindowElements>& windowElements);
    static std::shared_ptr<FOCAppWindowData> createFOCAppWindowDataWithName_processName_windowId_processId_windowElements(
        const std::string& name, const std::string& processName, uint32_t windowId, int32_t processId,
        const std::shared_ptr<FOCWindowElements>& windowElements);
    // A new viewer-side wrapper of the engine stream (FOCEngineRemoteStream.cpp).
    static std::shared_ptr<FOCEngineRemoteStream> createRemoteStreamWith(
        const FRef<FComSessionEngineRemoteStream>* stream);
    // None for a null identifier.
    static std::shared_ptr<FOCGUID> createFOCGUIDWith(const FGUID* guid);
};

}  // namespace FSpace
