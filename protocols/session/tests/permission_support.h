/*
 * Turns callbacks into text lines that a test can compare. Both logs work alike: the constructor
 * subscribes the object's own handlers, a handler formats its arguments into one line, stores it
 * in a LineLog and then runs the optional hook, and the destructor unsubscribes. A test reads the
 * lines back through take. Each log keeps an FRef to the object it watches, because its destructor
 * still calls into that object. onlineSession stands apart: it builds a scripted session and
 * brings it online.
 */
#pragma once

// Records the seven permission events of one manager as text lines, in
// order ("Requested <key text> <accessor> <target> s<state>=<value> [own]"),
// and the requests of an access control ("a<action> <id> <key text> <first>
// <second>"), with waits for changes that arrive on another thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FComAccessControl.h"
#include "FComRecordingPermissionManager.h"
#include "FComSessionPermissionManager.h"
#include "LineLog.h"
#include "session_participant_support.h"
#include "session_support.h"

namespace FSpace::Testing {

// Casts each wide character to char, so only text in the plain ASCII range comes through
// unchanged. With 8-bit chars, U+0141 keeps just its low byte 0x41 and reads as "A". The loop runs
// to length(), so empty text gives an empty string.
inline std::string narrowText(const FMStr<wchar_t>& text)
{
    std::string out;
    for (long i = 0; i < text.length(); ++i) {
        out.push_back(static_cast<char>(text.c_str()[i]));
    }
    return out;
}

// A session driven by the test, online as that client with a bound clone of
// the recording manager, as the online notification leaves it.
inline ScriptedSession onlineSession(int clientId)
{
    ScriptedSession s = makeScriptedSession(shortTiming(600000), TFBinary<unsigned char>(), FSessionSettings(), nullptr,
                                            FRef<FComSessionPermissionManager>(new FComRecordingPermissionManager()));
    // The notification comes last, so it is handled with the identity and the joining state
    // already set. 11 and 22 are the same for every session built here; only clientId differs.
    s.session->setIdentity(11, 22, clientId);
    s.session->updateState(FComSession::StateJoining);
    receive(s, "<SessionNotification><code>4</code></SessionNotification>");
    return s;
}

class PermissionEventLog {
public:
    using Manager = FComSessionPermissionManager;
    using Args = Manager::PermissionArgs;

    explicit PermissionEventLog(FRef<Manager> manager) : m_manager(std::move(manager))
    {
        // The constructor parameter was moved from in the initialiser list, so the manager is
        // reached through the member from here on.
        Manager& m = *m_manager;
        m.Requested.add(new Manager::RequestedDelegate<PermissionEventLog>(this, &PermissionEventLog::requested));
        m.ClientRequestedChanged.add(new Manager::ClientRequestedChangedDelegate<PermissionEventLog>(
            this, &PermissionEventLog::clientRequested));
        m.Accepted.add(new Manager::AcceptedDelegate<PermissionEventLog>(this, &PermissionEventLog::accepted));
        m.ClientRejected.add(
            new Manager::ClientRejectedDelegate<PermissionEventLog>(this, &PermissionEventLog::clientRejected));
        m.ClientAccepted.add(
            new Manager::ClientAcceptedDelegate<PermissionEventLog>(this, &PermissionEventLog::clientAccepted));
        m.ActiveChanged.add(
            new Manager::ActiveChangedDelegate<PermissionEventLog>(this, &PermissionEventLog::activeChanged));
        m.ClientActiveChanged.add(
            new Manager::ClientActiveChangedDelegate<PermissionEventLog>(this, &PermissionEventLog::clientActive));
    }
    ~PermissionEventLog()
    {
        // The delegates passed to add are not kept, so each handler is named again by a new
        // delegate with the same object and method. A handler added in the constructor needs its
        // matching remove here, or the manager would keep a pointer to a destroyed log.
        Manager& m = *m_manager;
        m.Requested.remove(new Manager::RequestedDelegate<PermissionEventLog>(this, &PermissionEventLog::requested));
        m.ClientRequestedChanged.remove(new Manager::ClientRequestedChangedDelegate<PermissionEventLog>(
            this, &PermissionEventLog::clientRequested));
        m.Accepted.remove(new Manager::AcceptedDelegate<PermissionEventLog>(this, &PermissionEventLog::accepted));
        m.ClientRejected.remove(
            new Manager::ClientRejectedDelegate<PermissionEventLog>(this, &PermissionEventLog::clientRejected));
        m.ClientAccepted.remove(
            new Manager::ClientAcceptedDelegate<PermissionEventLog>(this, &PermissionEventLog::clientAccepted));
        m.ActiveChanged.remove(
            new Manager::ActiveChangedDelegate<PermissionEventLog>(this, &PermissionEventLog::activeChanged));
        m.ClientActiveChanged.remove(
            new Manager::ClientActiveChangedDelegate<PermissionEventLog>(this, &PermissionEventLog::clientActive));
    }
    // The delegates hold this object's address, so a copy would not be subscribed itself, yet its
    // destructor would still run the removals. Deleting the copies also rules out moves.
    PermissionEventLog(const PermissionEventLog&) = delete;
    PermissionEventLog& operator=(const PermissionEventLog&) = delete;

    // See LineLog::take.
    std::vector<std::string> take(size_t count = 0, unsigned int timeoutMs = 30000)
    {
        return m_lines.take(count, timeoutMs);
    }

    Manager& manager() { return *m_manager; }

    // Runs inside every handler, after its line was added; set it before
    // changes can arrive.
    std::function<void(const std::string& event, Args&)> hook;

private:
    // Key text "cam", accessor 2, target 3, state 1, a true value and an own request give
    // "Requested cam 2 3 s1=1 own"; without an own request the line ends at "=1".
    void add(const char* name, Args& a)
    {
        m_lines.add(std::string(name) + " " + narrowText(a.Key.Text()) + " " + std::to_string(a.Key.m_iAccessor) +
                    " " + std::to_string(a.Key.m_iTarget) + " s" + std::to_string(a.iState) + "=" +
                    (a.bValue ? "1" : "0") + (a.bOwnRequest ? " own" : ""));
        // The hook runs inside the event call and gets the arguments by non-const reference. The
        // line is already stored, so changes the hook makes do not show in it, and seeing the line
        // does not prove that the hook has finished.
        if (hook) {
            hook(name, a);
        }
    }
    void requested(Manager*, Args& a) { add("Requested", a); }
    void clientRequested(Manager*, Args& a) { add("ClientRequestedChanged", a); }
    void accepted(Manager*, Args& a) { add("Accepted", a); }
    void clientRejected(Manager*, Args& a) { add("ClientRejected", a); }
    void clientAccepted(Manager*, Args& a) { add("ClientAccepted", a); }
    void activeChanged(Manager*, Args& a) { add("ActiveChanged", a); }
    // The logged word is the event's name, not the handler's: this one writes
    // "ClientActiveChanged".
    void clientActive(Manager*, Args& a) { add("ClientActiveChanged", a); }

    FRef<Manager> m_manager;
    LineLog m_lines;
};

// The lines of one access control's AccessChanged, in order.
class AccessEventLog {
public:
    using Arg = FComAccessControl::AccessChangedArg;

    explicit AccessEventLog(FRef<FComAccessControl> control) : m_control(std::move(control))
    {
        m_control->AccessChanged.add(
            new FComAccessControl::AccessChangedDelegate<AccessEventLog>(this, &AccessEventLog::changed));
    }
    ~AccessEventLog()
    {
        // Matches the add in the constructor by object and method, as in PermissionEventLog.
        m_control->AccessChanged.remove(
            new FComAccessControl::AccessChangedDelegate<AccessEventLog>(this, &AccessEventLog::changed));
    }
    AccessEventLog(const AccessEventLog&) = delete;
    AccessEventLog& operator=(const AccessEventLog&) = delete;

    // See LineLog::take.
    std::vector<std::string> take(size_t count = 0, unsigned int timeoutMs = 30000)
    {
        return m_lines.take(count, timeoutMs);
    }

    FComAccessControl& control() { return *m_control; }

    // Runs inside the handler, after its line was added; set it before
    // changes can arrive.
    std::function<void(Arg&)> hook;

    // Public and static, so a test can build an expected line with the same code that records it:
    // line(1, 5, "cam", 2, 3) gives "a1 5 cam 2 3".
    static std::string line(int action, uint32_t id, const std::string& text, int first, int second)
    {
        return "a" + std::to_string(action) + " " + std::to_string(id) + " " + text + " " + std::to_string(first) +
               " " + std::to_string(second);
    }

private:
    void changed(FComAccessControl*, Arg& a)
    {
        // The text comes from Key.Name() here, while the permission lines use Key.Text().
        m_lines.add(line(a.iAction, a.uId, narrowText(a.Key.Name()), a.Key.First(), a.Key.Second()));
        if (hook) {
            hook(a);
        }
    }

    FRef<FComAccessControl> m_control;
    LineLog m_lines;
};

}  // namespace FSpace::Testing
