#pragma once

// The protocols through which a session reports to its owner (the session
// controller). Each method names the reporting session first.
//
// Threads: called on the thread that raised the core event, a core or
// engine worker thread; an implementation moves user-interface work to the
// main loop itself. The session holds these delegates weakly and locks them
// for each call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FOCTypes.h"
#include "TelcoInfo.h"

namespace FSpace {

class FOCSession;
class FOCClient;
class FOCReservation;
class FOCAccessRequest;
class FOCBinaryData;

using FOCDate = std::chrono::system_clock::time_point;

class FOCSessionDelegate {
public:
    virtual ~FOCSessionDelegate() = default;

    using Session = std::shared_ptr<FOCSession>;

    virtual void sessionObject_stateChanged(const Session& session, int32_t state) = 0;
    virtual void sessionObject_sessionClosure_reason_description(const Session& session, int32_t closure,
                                                                 int32_t reason, const std::string& description) = 0;
    virtual void sessionObject_errorReason_description(const Session& session, int32_t reason,
                                                       const std::string& description) = 0;
    virtual void sessionObject_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        const Session& session, int32_t reason, int32_t errorAction, bool showModal, const std::string& description,
        const std::string& hint, const std::string& lastErrors, bool showError) = 0;
    // error 100 or 101; the date is empty when the reservation gave none.
    virtual void sessionObject_joinReservationError_date(const Session& session, int32_t error,
                                                         std::optional<FOCDate> date) = 0;
    virtual void sessionObject_joinReservedSession(const Session& session, int32_t sessionNumber) = 0;
    virtual void permissionsChangedForSessionObject(const Session& session) = 0;
    virtual std::optional<FOCDictionary> sessionObject_getLoginAuthorizationForUserName(
        const Session& session, const FOCDictionary& request) = 0;
    virtual void sessionObject_loginSucceeded(const Session& session, const FOCDictionary& login) = 0;
    virtual void sessionObject_loginFailedWithErrorCode_reason_context(const Session& session, uint32_t code,
                                                                       uint32_t reason, const std::string& context) = 0;
    virtual std::optional<FOCDictionary> sessionObject_getUserCredentialsForProxy_userName(
        const Session& session, const std::string& proxy, const std::string& userName) = 0;
    virtual void sessionObject_reservationReceived(const Session& session,
                                                   const std::shared_ptr<FOCReservation>& reservation) = 0;
    virtual void sessionObject_tabWindow_visible(const Session& session, int32_t window, bool visible) = 0;
    virtual void sessionObject_control_enabled(const Session& session, int32_t control, bool enabled) = 0;
    virtual void sessionObject_agentUsersReceived(const Session& session, const std::vector<FOCDictionary>& users) = 0;
    virtual void restartDesktopSharing(const Session& session) = 0;
    virtual void sessionObject_changedServerRecordState(const Session& session, bool recording) = 0;
    virtual void sessionObject_opusCodecEnabled(const Session& session, bool enabled) = 0;
    // texts by language identifier; infoText empty when the session has none.
    virtual void sessionObject_telcoInfoUpdated_sessionInfoText_entries(const Session& session,
                                                                        const FOCLangTexts& texts,
                                                                        const std::string& infoText,
                                                                        const std::vector<TelcoInfo>& entries) = 0;
    virtual void sessionObject_videoQualitySelectionAllowed(const Session& session, bool allowed) = 0;
    virtual std::string localizedStringForKey(const std::string& key) = 0;
    virtual FOCLangTexts localizedStringsForKey(const std::string& key) = 0;
    virtual void sessionObject_receivedRebootRequestFromClient(const Session& session, uint32_t clientId) = 0;
    // Optional: false when not implemented.
    virtual bool sendNativeClientSuggestionToClient(int32_t) { return false; }
};

class FOCSessionClientDelegate {
public:
    virtual ~FOCSessionClientDelegate() = default;

    using Session = std::shared_ptr<FOCSession>;
    using Client = std::shared_ptr<FOCClient>;

    virtual void sessionObject_clientJoined(const Session& session, const Client& client) = 0;
    virtual void sessionObject_clientLeft(const Session& session, const Client& client) = 0;
    virtual void sessionObject_clientUpdated(const Session& session, const Client& client) = 0;
    virtual void sessionObject_RPCPresentatorReceived(const Session& session, const Client& client) = 0;
    virtual void sessionObject_RPCControllerReceived(const Session& session, const Client& client) = 0;
};

// Requests of other participants for rights on this computer.
class FOCSessionAccessDelegate {
public:
    virtual ~FOCSessionAccessDelegate() = default;

    using Session = std::shared_ptr<FOCSession>;
    using Request = std::shared_ptr<FOCAccessRequest>;

    // A request is pending, new or still.
    virtual void sessionObject_accessRequest(const Session& session, const Request& request) = 0;
    // The request went away.
    virtual void sessionObject_revokeRequest(const Session& session, const Request& request) = 0;
};

// The download of a client update.
class FOCSessionAutoUpdateDelegate {
public:
    virtual ~FOCSessionAutoUpdateDelegate() = default;

    using Session = std::shared_ptr<FOCSession>;

    virtual void sessionObject_beginAutoUpdateWithUrl(const Session& session, const std::string& url) = 0;
    virtual void sessionObject_progressAutoUpdateWithBytes_totalBytes(const Session& session, uint32_t bytes,
                                                                      uint32_t totalBytes) = 0;
    // The downloaded package, shared with the core without a copy.
    virtual void sessionObject_finishedAutoUpdateWithData(const Session& session,
                                                          const std::shared_ptr<FOCBinaryData>& data) = 0;
    virtual void sessionObject_failedAutoUpdate_description(const Session& session, int32_t code,
                                                            const std::string& description) = 0;
    virtual void sessionObject_rejectedAutoUpdateWithDescription(const Session& session,
                                                                 const std::string& description) = 0;
};

}  // namespace FSpace
