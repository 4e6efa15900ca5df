#pragma once

// The protocol of the user interface's controller: the receiver of every
// callback the session controller hands on. Optional methods return false
// when the implementation does not take them; the session controller tests
// that and falls back where it has to. The two dictionary queries answer
// none when not implemented.
//
// Threads: most callbacks arrive on the core or engine thread that raised
// the event; the participant callbacks (joined, updated, left) and the
// close request after the last participant arrive on the main loop. An
// implementation moves its own work to the main loop itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FOCSessionDelegate.h"
#include "FOCTypes.h"
#include "TelcoInfo.h"

namespace FSpace {

class AbstractSessionController;
class FOCClient;
class FOCReservation;
class FOCSession;
class FOCWindowManager;

class FOCSessionUIController {
public:
    virtual ~FOCSessionUIController() = default;

    using Session = std::shared_ptr<FOCSession>;
    using Client = std::shared_ptr<FOCClient>;
    using Manager = std::shared_ptr<FOCWindowManager>;
    using Controller = std::shared_ptr<AbstractSessionController>;

    // Required.
    virtual void setSessionInfoUID(int32_t uid) = 0;
    virtual int32_t getSessionInfoUID() = 0;
    // The user interface keeps the session controller alive.
    virtual void setSessionController(const Controller& controller) = 0;
    virtual Controller getSessionController() = 0;
    virtual void windowManager_stateChanged(const Manager& manager, const FOCDictionary& state) = 0;
    virtual void windowManager_sessionDestroyed(const Manager& manager, int32_t sessionId) = 0;
    virtual void windowManager_error(const Manager& manager, const FOCDictionary& error) = 0;
    virtual void client_joinedSession(const Client& client, const Session& session) = 0;
    virtual void client_updatedInSession(const Client& client, const Session& session) = 0;
    virtual void client_leftSession_sessionWillClose(const Client& client, const Session& session,
                                                     bool sessionWillClose) = 0;
    virtual void session_stateChanged(const Session& session, int32_t state) = 0;
    virtual void session_sessionClosure_reason_description(const Session& session, int32_t closure, int32_t reason,
                                                           const std::string& description) = 0;
    virtual void session_errorReason_description(const Session& session, int32_t reason,
                                                 const std::string& description) = 0;
    virtual void permissionsChangedForSession(const Session& session) = 0;
    virtual void session_tabWindow_visible(const Session& session, int32_t window, bool visible) = 0;

    // Optional: false when not implemented.
    virtual bool sessionController_willStartSession(const Controller&, const Session&) { return false; }
    virtual bool promptToCloseSession() { return false; }
    virtual bool session_joinReservationError_date(const Session&, int32_t, std::optional<FOCDate>) { return false; }
    virtual bool session_joinReservedSession(const Session&, int32_t) { return false; }
    virtual std::optional<FOCDictionary> session_getLoginAuthorizationForUserName(const Session&,
                                                                                  const FOCDictionary&)
    {
        return std::nullopt;
    }
    virtual bool session_loginSucceeded(const Session&, const FOCDictionary&) { return false; }
    virtual bool session_loginFailedWithErrorCode_reason_context(const Session&, uint32_t, uint32_t,
                                                                 const std::string&)
    {
        return false;
    }
    virtual std::optional<FOCDictionary> session_getUserCredentialsForProxy_userName(const Session&,
                                                                                     const std::string&,
                                                                                     const std::string&)
    {
        return std::nullopt;
    }
    virtual bool session_reservationReceived(const Session&, const std::shared_ptr<FOCReservation>&) { return false; }
    virtual bool session_control_enabled(const Session&, int32_t, bool) { return false; }
    virtual bool session_agentUsersReceived(const Session&, const std::vector<FOCDictionary>&) { return false; }
    virtual bool session_changedServerRecordState(const Session&, bool) { return false; }
    virtual bool closeSession(const Session&) { return false; }
    virtual bool session_receivedRebootRequestFromClient(const Session&, uint32_t) { return false; }
    virtual bool session_RPCPresentatorReceived(const Session&, const Client&) { return false; }
    virtual bool session_RPCControllerReceived(const Session&, const Client&) { return false; }
    virtual bool session_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        const Session&, int32_t, int32_t, bool, const std::string&, const std::string&, const std::string&, bool)
    {
        return false;
    }
    virtual bool session_videoQualitySelectionAllowed(const Session&, bool) { return false; }
    virtual bool session_telcoInfoUpdated_sessionInfoText_entries(const Session&, const FOCLangTexts&,
                                                                  const std::string&, const std::vector<TelcoInfo>&)
    {
        return false;
    }
};

}  // namespace FSpace
