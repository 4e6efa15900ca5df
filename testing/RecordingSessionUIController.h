/*
 * Plays the user interface behind a session controller and keeps one ordered log of what it is
 * told. Required methods are logged directly; optional ones first pass a check against the set of
 * switched-off names, and a declined call returns without leaving a trace. The two dictionary
 * queries then take their answer from a scripted queue. A new log entry wakes waiting threads, so
 * a test can block until the calls it expects have arrived. One mutex guards the log, the
 * switches, the scripts and the stored controller, and it is released before the close hook runs.
 */
#pragma once

// A user-interface controller for session-controller tests: records every
// call as text with its thread, takes each optional method or not by a
// switch, and answers the two dictionary queries from a script. Header
// only: the session bridge sits above the testing library.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AbstractSessionController.h"
#include "FOCClient.h"
#include "FOCSessionUIController.h"
#include "RecordingSessionDelegate.h"

namespace FSpace::Testing {

// Set up the switches, the scripts and the close hook before the session starts, since a call that
// arrives earlier is answered with the defaults: methods taken, no dictionaries and no hook.
class RecordingSessionUIController : public FOCSessionUIController {
public:
    struct Call {
        std::string text;
        std::thread::id thread;
    };

    // The optional methods by name (as in the protocol, without arguments);
    // all are taken unless switched off here.
    void implement(const std::string& method, bool taken)
    {
        // Names are compared exactly with the one each override passes to optional(), not with the
        // shorter label some of them log. To decline telephone info, give
        // "session_telcoInfoUpdated_sessionInfoText_entries"; "session_telcoInfoUpdated" is stored
        // but matches nothing.
        std::lock_guard<std::mutex> guard(m_lock);
        if (taken) {
            m_declined.erase(method);
        } else {
            m_declined.insert(method);
        }
    }
    // The answers of the dictionary queries, in order; none once used up.
    void scriptLoginAuthorization(std::vector<std::optional<FOCDictionary>> answers)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Replaces whatever was left of an earlier script. An entry may itself be empty, which
        // answers one query with nothing and still uses up its place.
        m_loginAnswers = std::move(answers);
    }
    void scriptProxyCredentials(std::vector<std::optional<FOCDictionary>> answers)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_proxyAnswers = std::move(answers);
    }
    // Runs inside closeSession, after the call is recorded (a user interface
    // would shut the session down there).
    std::function<void(const Session&)> onCloseSession;

    // A copy of the log so far; calls recorded later don't appear in it.
    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const Call& call : calls()) {
            out.push_back(call.text);
        }
        return out;
    }
    // The texts that begin with prefix, in order.
    std::vector<std::string> texts(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const Call& call : calls()) {
            // Searching back from position 0 can match only at the start, so this is a prefix
            // test. "client_joinedSession 1" also picks up participant 12; add the space after the
            // id to avoid that.
            if (call.text.rfind(prefix, 0) == 0) {
                out.push_back(call.text);
            }
        }
        return out;
    }
    // Waits until done() holds over the calls recorded; false after timeout.
    bool waitFor(const std::function<bool(const std::vector<Call>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        // done runs with this lock held, so it must look only at the list it is given: calling
        // calls() or texts() from it would deadlock.
        std::unique_lock<std::mutex> guard(m_lock);
        // done is tested before the first wait and again after each wake-up, always over the whole
        // log. Calls recorded before waitFor() therefore count, and a condition that already holds
        // returns at once. On timeout the result is one last test of done.
        return m_changed.wait_for(guard, timeout, [&] { return done(m_calls); });
    }
    Controller controller() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_controller;
    }
    // Drops the session controller it keeps (ends the cycle a test made).
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_controller.reset();
    }

    // Required.
    void setSessionInfoUID(int32_t uid) override { record("setSessionInfoUID " + std::to_string(uid)); }
    int32_t getSessionInfoUID() override
    {
        // Answers 0 whatever setSessionInfoUID was given; that value exists only in the log.
        record("getSessionInfoUID");
        return 0;
    }
    void setSessionController(const Controller& controller) override
    {
        {
            // Stored before the call is logged, so a test that waits for the
            // "setSessionController" line can then use controller(). The scope ends first because
            // record() takes the same lock.
            std::lock_guard<std::mutex> guard(m_lock);
            m_controller = controller;
        }
        record(controller ? "setSessionController" : "setSessionController none");
    }
    Controller getSessionController() override
    {
        // The two steps lock one after the other; neither may run with m_lock already held.
        record("getSessionController");
        return controller();
    }
    void windowManager_stateChanged(const Manager&, const FOCDictionary& state) override
    {
        // With an empty dictionary the line keeps its trailing space, unlike the optional methods,
        // which log the bare name when there are no arguments.
        record("windowManager_stateChanged " + text(state));
    }
    void windowManager_sessionDestroyed(const Manager&, int32_t sessionId) override
    {
        record("windowManager_sessionDestroyed " + std::to_string(sessionId));
    }
    void windowManager_error(const Manager&, const FOCDictionary& error) override
    {
        record("windowManager_error " + text(error));
    }
    void client_joinedSession(const Client& client, const Session&) override
    {
        record("client_joinedSession " + text(client));
    }
    void client_updatedInSession(const Client& client, const Session&) override
    {
        record("client_updatedInSession " + text(client));
    }
    void client_leftSession_sessionWillClose(const Client& client, const Session&, bool willClose) override
    {
        // Participant 4 named "u1" gives "client_leftSession 4 u1 willClose" when the session is
        // closing and "client_leftSession 4 u1 stays" otherwise.
        record("client_leftSession " + text(client) + (willClose ? " willClose" : " stays"));
    }
    void session_stateChanged(const Session&, int32_t state) override
    {
        record("session_stateChanged " + std::to_string(state));
    }
    void session_sessionClosure_reason_description(const Session&, int32_t closure, int32_t reason,
                                                   const std::string& description) override
    {
        record("session_sessionClosure " + std::to_string(closure) + " " + std::to_string(reason) + " '" +
               description + "'");
    }
    void session_errorReason_description(const Session&, int32_t reason, const std::string& description) override
    {
        record("session_errorReason " + std::to_string(reason) + " '" + description + "'");
    }
    void permissionsChangedForSession(const Session&) override { record("permissionsChangedForSession"); }
    void session_tabWindow_visible(const Session&, int32_t window, bool visible) override
    {
        record("session_tabWindow " + std::to_string(window) + (visible ? " visible" : " hidden"));
    }

    // Optional.
    bool sessionController_willStartSession(const Controller&, const Session&) override
    {
        // The result says whether the method is taken. There is no way to take this call and
        // answer false.
        return optional("sessionController_willStartSession", "");
    }
    bool promptToCloseSession() override { return optional("promptToCloseSession", ""); }
    bool session_joinReservationError_date(const Session&, int32_t error, std::optional<FOCDate> date) override
    {
        // Error 3 without a date gives "session_joinReservationError_date 3 nodate"; a date is
        // written as its time_t number.
        return optional("session_joinReservationError_date",
                        std::to_string(error) +
                            (date ? " " + std::to_string(std::chrono::system_clock::to_time_t(*date)) : " nodate"));
    }
    bool session_joinReservedSession(const Session&, int32_t number) override
    {
        return optional("session_joinReservedSession", std::to_string(number));
    }
    std::optional<FOCDictionary> session_getLoginAuthorizationForUserName(const Session&,
                                                                          const FOCDictionary& request) override
    {
        // A declined query returns before next(), so it uses up no scripted answer and the script
        // stays in step with the queries in the log.
        if (!optional("session_getLoginAuthorizationForUserName", text(request))) {
            return std::nullopt;
        }
        return next(m_loginAnswers);
    }
    bool session_loginSucceeded(const Session&, const FOCDictionary& login) override
    {
        return optional("session_loginSucceeded", text(login));
    }
    bool session_loginFailedWithErrorCode_reason_context(const Session&, uint32_t code, uint32_t reason,
                                                         const std::string& context) override
    {
        return optional("session_loginFailedWithErrorCode_reason_context",
                        std::to_string(code) + " " + std::to_string(reason) + " '" + context + "'");
    }
    std::optional<FOCDictionary> session_getUserCredentialsForProxy_userName(const Session&, const std::string& proxy,
                                                                             const std::string& user) override
    {
        // The space between proxy and user is always there, so the line has an argument part even
        // when both are empty.
        if (!optional("session_getUserCredentialsForProxy_userName", proxy + " " + user)) {
            return std::nullopt;
        }
        return next(m_proxyAnswers);
    }
    bool session_reservationReceived(const Session&, const std::shared_ptr<FOCReservation>& reservation) override
    {
        // Only the presence of the reservation is logged; the object is not kept here.
        return optional("session_reservationReceived", reservation ? "reservation" : "none");
    }
    bool session_control_enabled(const Session&, int32_t control, bool enabled) override
    {
        return optional("session_control_enabled", std::to_string(control) + (enabled ? " enabled" : " disabled"));
    }
    bool session_agentUsersReceived(const Session&, const std::vector<FOCDictionary>& users) override
    {
        // Logs the number of users, not their contents.
        return optional("session_agentUsersReceived", std::to_string(users.size()));
    }
    bool session_changedServerRecordState(const Session&, bool recording) override
    {
        return optional("session_changedServerRecordState", recording ? "on" : "off");
    }
    bool closeSession(const Session& session) override
    {
        // When declined, the hook does not run either, and false is returned.
        if (!optional("closeSession", "")) {
            return false;
        }
        // m_lock is free at this point, so the hook may shut the session down and cause further
        // calls on this object, from this thread or another. They are logged after "closeSession".
        if (onCloseSession) {
            onCloseSession(session);
        }
        return true;
    }
    bool session_receivedRebootRequestFromClient(const Session&, uint32_t clientId) override
    {
        return optional("session_receivedRebootRequestFromClient", std::to_string(clientId));
    }
    bool session_RPCPresentatorReceived(const Session&, const Client& client) override
    {
        return optional("session_RPCPresentatorReceived", text(client));
    }
    bool session_RPCControllerReceived(const Session&, const Client& client) override
    {
        return optional("session_RPCControllerReceived", text(client));
    }
    bool session_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        const Session&, int32_t reason, int32_t action, bool modal, const std::string& description,
        const std::string& hint, const std::string& lastErrors, bool show) override
    {
        // The full name is what implement() switches; the log uses the short label given as the
        // last argument, so search texts() for "session_sessionErrorDialog".
        return optional("session_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror",
                        std::to_string(reason) + " " + std::to_string(action) + (modal ? " modal" : " modeless") +
                            " '" + description + "' '" + hint + "' '" + lastErrors + "'" + (show ? " show" : " hide"),
                        "session_sessionErrorDialog");
    }
    bool session_videoQualitySelectionAllowed(const Session&, bool allowed) override
    {
        return optional("session_videoQualitySelectionAllowed", allowed ? "YES" : "NO");
    }
    bool session_telcoInfoUpdated_sessionInfoText_entries(const Session&, const FOCLangTexts& texts,
                                                          const std::string& infoText,
                                                          const std::vector<TelcoInfo>& entries) override
    {
        std::string all;
        // One text "Call" for language "en", info text "x" and two entries give
        // "session_telcoInfoUpdated [en=Call] 'x' 2 entries". Without texts, two spaces follow the
        // label. Of the entries only the number is logged.
        for (const auto& [language, value] : texts) {
            all += "[" + language + "=" + value + "]";
        }
        return optional("session_telcoInfoUpdated_sessionInfoText_entries",
                        all + " '" + infoText + "' " + std::to_string(entries.size()) + " entries",
                        "session_telcoInfoUpdated");
    }

    // Shares the session delegate's formatter, so a dictionary reads the same in both logs.
    static std::string text(const FOCDictionary& values) { return RecordingSessionDelegate::text(values); }
    // A null participant reads "none", so callers can pass on the pointer unchecked.
    static std::string text(const Client& client)
    {
        return client ? std::to_string(client->clientId()) + " " + client->userName() : std::string("none");
    }

private:
    // Records "label arguments" (the label is the method's name unless
    // given) when the method is taken.
    bool optional(const std::string& method, const std::string& arguments, const std::string& label = {})
    {
        {
            // The lock covers only the lookup and is released before record() takes it again.
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_declined.count(method) != 0) {
                return false;
            }
        }
        // Both sides are const std::string parameters, so the reference stays valid to the end of
        // the method without a copy.
        const std::string& name = label.empty() ? method : label;
        record(arguments.empty() ? name : name + " " + arguments);
        return true;
    }
    // The caller passes m_loginAnswers or m_proxyAnswers by reference without the lock; the list
    // is touched only once the guard is held.
    std::optional<FOCDictionary> next(std::vector<std::optional<FOCDictionary>>& answers)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (answers.empty()) {
            return std::nullopt;
        }
        // Moved out before erase() destroys the front entry. A script of A, nothing, B answers
        // four queries with A, nothing, B and nothing.
        std::optional<FOCDictionary> answer = std::move(answers.front());
        answers.erase(answers.begin());
        return answer;
    }
    // Takes the thread id here, so it must run on the thread that made the call.
    void record(std::string text)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_calls.push_back({std::move(text), std::this_thread::get_id()});
        }
        // Notifies after the lock is released, so a woken waiter need not block on it at once.
        // Without this call waitFor() might notice a new entry only at its timeout.
        m_changed.notify_all();
    }

    // This and the condition variable are mutable because the const methods lock and wait on them.
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::set<std::string> m_declined;
    std::vector<std::optional<FOCDictionary>> m_loginAnswers;
    std::vector<std::optional<FOCDictionary>> m_proxyAnswers;
    // Keeps the controller alive until release() is called or another one is set.
    Controller m_controller;
};

}  // namespace FSpace::Testing
