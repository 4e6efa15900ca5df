/*
 * Collects what a session reports through its delegate interfaces, so a test can compare plain
 * text and values afterwards. An incoming call is turned into a short line or a small struct and
 * appended under the recorder's own mutex; accessors return copies taken under that mutex, so they
 * can be used while the session is still calling from other threads. Where an object comes with
 * the call, it is stored no later than its line, so whoever sees the line also finds the object.
 * The dictionary formatter here is public and static so that other recorders can print the same
 * form.
 */
#pragma once

// A session delegate that records the settings-slot calls it receives and
// answers the text queries from tables; every other call is counted only.
// Header only: the session bridge sits above the testing library.

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "FOCAccessRequest.h"
#include "FOCBinaryData.h"
#include "FOCClient.h"
#include "FOCReservation.h"
#include "FOCSessionDelegate.h"

namespace FSpace::Testing {

// Calls are spread over separate lists for telephone info, flags, states and events. Order is kept
// within a list but not between them: whether a state came before or after an event can't be told
// from the results.
class RecordingSessionDelegate : public FOCSessionDelegate {
public:
    struct TelcoCall {
        Session session;
        FOCLangTexts texts;
        std::string infoText;
        std::vector<TelcoInfo> entries;
    };
    struct FlagCall {
        std::string method;
        Session session;
        bool value;
    };

    // These two are returned by localizedStringsForKey without taking m_lock, so fill them before
    // the session can ask.
    FOCLangTexts telcoTexts;
    FOCLangTexts conferenceTexts;

    std::vector<TelcoCall> telcoCalls() const { return locked(m_telco); }
    std::vector<FlagCall> flagCalls() const { return locked(m_flags); }
    // Closures, error dialogs, tabs, controls, recording and permission
    // notices as text, in order.
    std::vector<std::string> events() const { return locked(m_events); }
    // The states reported, in order.
    std::vector<int32_t> states() const { return locked(m_states); }
    // Counts the text and credential queries and the plain error reason; calls that go into a list
    // don't raise it.
    int otherCalls() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_other;
    }

    void sessionObject_telcoInfoUpdated_sessionInfoText_entries(const Session& session, const FOCLangTexts& texts,
                                                                const std::string& infoText,
                                                                const std::vector<TelcoInfo>& entries) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_telco.push_back({session, texts, infoText, entries});
    }
    void sessionObject_opusCodecEnabled(const Session& session, bool enabled) override
    {
        flag("opusCodecEnabled", session, enabled);
    }
    void sessionObject_videoQualitySelectionAllowed(const Session& session, bool allowed) override
    {
        flag("videoQualitySelectionAllowed", session, allowed);
    }
    FOCLangTexts localizedStringsForKey(const std::string& key) override
    {
        // Counted before the key is looked at, so the two keys answered from the tables raise
        // otherCalls() as well.
        other();
        if (key == "BAR_TAB_TELCO_INFO") {
            return telcoTexts;
        }
        if (key == "BAR_CONFERENCE_LBL_INFO") {
            return conferenceTexts;
        }
        return {};
    }

    void sessionObject_stateChanged(const Session&, int32_t state) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_states.push_back(state);
    }
    void sessionObject_sessionClosure_reason_description(const Session&, int32_t closure, int32_t reason,
                                                         const std::string& description) override
    {
        // Closure 1 with reason 0 and description "bye" gives "closure 1 0 'bye'". The quotes keep
        // an empty description visible.
        event("closure " + std::to_string(closure) + " " + std::to_string(reason) + " '" + description + "'");
    }
    // Neither the reason nor the description is kept, so a test can see only that the count went
    // up.
    void sessionObject_errorReason_description(const Session&, int32_t, const std::string&) override { other(); }
    void sessionObject_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        const Session&, int32_t reason, int32_t action, bool modal, const std::string& description,
        const std::string& hint, const std::string& lastErrors, bool show) override
    {
        // Reason 2, action 1, modal, description "d", hint "h", no last errors and show set give
        // "errorDialog 2 1 modal 'd' 'h' '' show".
        event("errorDialog " + std::to_string(reason) + " " + std::to_string(action) + (modal ? " modal" : " modeless") +
              " '" + description + "' '" + hint + "' '" + lastErrors + "'" + (show ? " show" : " hide"));
    }
    void sessionObject_joinReservationError_date(const Session&, int32_t error, std::optional<FOCDate> date) override
    {
        // The date is written as its time_t number, which does not depend on time zone or locale.
        // Error 3 without a date gives "joinReservationError 3 nodate".
        event("joinReservationError " + std::to_string(error) +
              (date ? " " + std::to_string(std::chrono::system_clock::to_time_t(*date)) : std::string(" nodate")));
    }
    void sessionObject_joinReservedSession(const Session&, int32_t number) override
    {
        event("joinReservedSession " + std::to_string(number));
    }
    void permissionsChangedForSessionObject(const Session&) override { event("permissionsChanged"); }
    std::optional<FOCDictionary> sessionObject_getLoginAuthorizationForUserName(const Session&,
                                                                                const FOCDictionary&) override
    {
        // Answers with no dictionary, so a login through this delegate gets no credentials from
        // it; the query shows up only in otherCalls().
        other();
        return std::nullopt;
    }
    void sessionObject_loginSucceeded(const Session&, const FOCDictionary& login) override
    {
        // An empty dictionary leaves the line as "loginSucceeded " with its trailing space, which
        // an exact comparison has to include.
        event("loginSucceeded " + text(login));
    }
    void sessionObject_loginFailedWithErrorCode_reason_context(const Session&, uint32_t code, uint32_t reason,
                                                               const std::string& context) override
    {
        event("loginFailed " + std::to_string(code) + " " + std::to_string(reason) + " " + context);
    }
    std::optional<FOCDictionary> sessionObject_getUserCredentialsForProxy_userName(const Session&, const std::string&,
                                                                                   const std::string&) override
    {
        other();
        return std::nullopt;
    }
    void sessionObject_reservationReceived(const Session&, const std::shared_ptr<FOCReservation>& reservation) override
    {
        {
            // The inner scope releases m_lock before event() takes it again; holding it across the
            // call would deadlock. Storing first means that a reader who sees
            // "reservationReceived" also finds the pointer, which may be null.
            std::lock_guard<std::mutex> guard(m_lock);
            m_reservations.push_back(reservation);
        }
        event("reservationReceived");
    }
    std::vector<std::shared_ptr<FOCReservation>> reservations() const { return locked(m_reservations); }
    void sessionObject_tabWindow_visible(const Session&, int32_t tab, bool visible) override
    {
        event("tab " + std::to_string(tab) + (visible ? " visible" : " hidden"));
    }
    void sessionObject_control_enabled(const Session&, int32_t control, bool enabled) override
    {
        event("control " + std::to_string(control) + (enabled ? " enabled" : " disabled"));
    }
    void sessionObject_agentUsersReceived(const Session&, const std::vector<FOCDictionary>& users) override
    {
        // Two users with the single pair name=a and name=b give "agentUsers [name=a] [name=b]"; an
        // empty list gives just "agentUsers".
        std::string all = "agentUsers";
        for (const FOCDictionary& user : users) {
            all += " [" + text(user) + "]";
        }
        event(all);
    }
    void restartDesktopSharing(const Session&) override { event("restartDesktopSharing"); }
    void sessionObject_changedServerRecordState(const Session&, bool recording) override
    {
        event(recording ? "recording on" : "recording off");
    }
    std::string localizedStringForKey(const std::string&) override
    {
        other();
        return {};
    }
    void sessionObject_receivedRebootRequestFromClient(const Session&, uint32_t clientId) override
    {
        event("rebootRequest " + std::to_string(clientId));
    }

    // "key=value" pairs in key order; flags as YES or NO.
    static std::string text(const FOCDictionary& values)
    {
        // A string "x" under a, the number 5 under b and true under c give "a=x b=5 c=YES". Values
        // are not quoted or escaped, so a string that contains spaces can look like further pairs.
        std::string out;
        for (const auto& [key, value] : values) {
            // An empty out marks the first pair, which gets no space before it. The test holds
            // even for an empty key, since the first pair adds at least "=".
            out += (out.empty() ? "" : " ") + key + "=";
            if (const auto* t = std::get_if<std::string>(&value)) {
                out += *t;
            } else if (const auto* n = std::get_if<int64_t>(&value)) {
                out += std::to_string(*n);
            } else {
                // Reached when the value is neither a string nor an int64_t. std::get throws
                // std::bad_variant_access if it is not a bool either, so a new kind of value in
                // the dictionary needs its own branch above.
                out += std::get<bool>(value) ? "YES" : "NO";
            }
        }
        return out;
    }

private:
    // Takes the list by reference and copies it only once the lock is held. The returned copy is
    // complete before the guard is destroyed, so callers must pass the member itself and must not
    // hold m_lock.
    template <class T>
    std::vector<T> locked(const std::vector<T>& list) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return list;
    }
    void flag(const char* method, const Session& session, bool value)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_flags.push_back({method, session, value});
    }
    // Takes m_lock, so it must not be called with the lock held. The text is built by the caller
    // beforehand, which keeps the formatting outside the lock.
    void event(std::string text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(std::move(text));
    }
    void other()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_other;
    }

    // Mutable so that the const accessors can lock it.
    mutable std::mutex m_lock;
    std::vector<TelcoCall> m_telco;
    std::vector<FlagCall> m_flags;
    std::vector<int32_t> m_states;
    std::vector<std::string> m_events;
    std::vector<std::shared_ptr<FOCReservation>> m_reservations;
    int m_other = 0;
};

// Records access requests as "request <key> <name>" and "revoke <key>
// <name>", with the request objects, in order.
class RecordingAccessDelegate : public FOCSessionAccessDelegate {
public:
    void sessionObject_accessRequest(const Session&, const Request& request) override { record("request", request); }
    void sessionObject_revokeRequest(const Session&, const Request& request) override { record("revoke", request); }

    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_texts;
    }
    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }
    // The newest request for this kind of access ("SHAREDESKTOP", ...); null
    // when none came.
    Request newestFor(const std::string& kind) const
    {
        // The leading "#" makes the whole last part of the name match: "DESKTOP" does not find a
        // name ending in "#SHAREDESKTOP".
        const std::string suffix = "#" + kind;
        std::lock_guard<std::mutex> guard(m_lock);
        // Searches from the back, so the first hit is the latest one recorded. Revocations are
        // stored in the same list, so the hit may be the object that came with a revoke call.
        for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it) {
            if ((*it)->name().ends_with(suffix))
                return *it;
        }
        return nullptr;
    }

private:
    void record(const char* what, const Request& request)
    {
        // Both lists grow under one lock, so entry i of texts() belongs to entry i of requests().
        // The request must not be null, as its key and name are read here. Key 7 and name
        // "x#SHAREDESKTOP" give "request 7 x#SHAREDESKTOP".
        std::lock_guard<std::mutex> guard(m_lock);
        m_texts.push_back(std::string(what) + " " + std::to_string(request->uniqueKey()) + " " + request->name());
        m_requests.push_back(request);
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_texts;
    std::vector<Request> m_requests;
};

// Records update calls as text ("begin <url>", "progress" once for all,
// "finished <length>", "failed <code> <text>", "rejected <text>") and keeps
// the finished data.
class RecordingAutoUpdateDelegate : public FOCSessionAutoUpdateDelegate {
public:
    void sessionObject_beginAutoUpdateWithUrl(const Session&, const std::string& url) override
    {
        record("begin " + url);
    }
    void sessionObject_progressAutoUpdateWithBytes_totalBytes(const Session&, uint32_t bytes,
                                                              uint32_t total) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Progress steps vary with the network: one line for all.
        if (m_progress.empty()) {
            m_texts.push_back("progress");
        }
        m_progress.emplace_back(bytes, total);
    }
    void sessionObject_finishedAutoUpdateWithData(const Session&, const std::shared_ptr<FOCBinaryData>& data) override
    {
        {
            // Stored before the line is recorded, in a scope of its own because record() locks
            // again. Whoever sees "finished" in texts() can therefore fetch the data.
            std::lock_guard<std::mutex> guard(m_lock);
            m_data = data;
        }
        // Null data and data of length zero both read "finished 0"; data() tells them apart.
        record("finished " + std::to_string(data ? data->length() : 0));
    }
    void sessionObject_failedAutoUpdate_description(const Session&, int32_t code,
                                                    const std::string& description) override
    {
        record("failed " + std::to_string(code) + " " + description);
    }
    void sessionObject_rejectedAutoUpdateWithDescription(const Session&, const std::string& description) override
    {
        record("rejected " + description);
    }

    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_texts;
    }
    std::vector<std::pair<uint32_t, uint32_t>> progress() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_progress;
    }
    // Null until an update has finished; a later finish replaces the earlier data.
    std::shared_ptr<FOCBinaryData> data() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_data;
    }

private:
    void record(std::string text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_texts.push_back(std::move(text));
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_texts;
    std::vector<std::pair<uint32_t, uint32_t>> m_progress;
    std::shared_ptr<FOCBinaryData> m_data;
};

// Records each participant call as "<method> <id> <name>", "<method> none"
// when the session no longer knew the participant, and its thread.
class RecordingClientDelegate : public FOCSessionClientDelegate {
public:
    struct Call {
        std::string text;
        std::thread::id thread;
    };
    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        // Iterates over a copy, so participant calls can go on being recorded meanwhile.
        for (const Call& c : calls()) {
            out.push_back(c.text);
        }
        return out;
    }

    void sessionObject_clientJoined(const Session&, const Client& client) override { record("joined", client); }
    void sessionObject_clientLeft(const Session&, const Client& client) override { record("left", client); }
    void sessionObject_clientUpdated(const Session&, const Client& client) override { record("updated", client); }
    void sessionObject_RPCPresentatorReceived(const Session&, const Client& client) override
    {
        record("presenter", client);
    }
    void sessionObject_RPCControllerReceived(const Session&, const Client& client) override
    {
        record("controller", client);
    }

private:
    void record(const char* method, const Client& client)
    {
        // The id and name are read at the time of the call, so later changes to the participant
        // don't alter the line. Participant 4 named "u1" joining gives "joined 4 u1"; a null
        // pointer gives "joined none".
        std::string text = method;
        text += client ? " " + std::to_string(client->clientId()) + " " + client->userName() : std::string(" none");
        // Taken only after the client has been asked for its id and name, so no call into it runs
        // under m_lock.
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back({text, std::this_thread::get_id()});
    }

    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
};

}  // namespace FSpace::Testing
