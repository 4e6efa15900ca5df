// The processes the service knows of in login sessions, and the client
// start it asks a session's agent for.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "FSysInfoSession.h"
#include "FSysRoot.h"
#include "KRSCtrl.h"
#include "KmoHostService.h"
#include "KmoProcessController.h"
#include "RemoteBytes.h"

namespace FSpace {

// Also prunes: processes that have ended leave m_listSubProcesses, and the caller gets the same
// shortened list.
FList<FRef<SubProcess>> KmoHostService::getRunningSubprocesses()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    FList<FRef<SubProcess>> running;
    for (const FRef<SubProcess>& process : m_listSubProcesses) {
        const uint32_t pid = process->m_info.processId();
        // 0 would ask about the service itself.
        if (pid != 0 && pid <= static_cast<uint64_t>(KmoMaxProcessId()) && ::getsid(static_cast<pid_t>(pid)) != -1) {
            running.add(process);
        }
    }
    m_listSubProcesses = running;
    return running;
}

// An address may outlive the agent that registered it. The process now at the other end must have
// the process id stored for that address, or it gets nothing.
bool KmoHostService::agentStillAt(FComMessenger& pipe, const FGStr<wchar_t>& address)
{
    unsigned long long agentPid = 0;
    bool found = false;
    {
        // The lock covers the map search only; the peer is asked after it is released.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        for (const auto& entry : m_mapAgents) {
            if (entry.value->m_address == address) {
                agentPid = entry.value->m_processId;
                found = true;
                break;
            }
        }
    }
    uid_t uid = 0;
    pid_t pid = 0;
    // An address without a registered agent fails before the peer is asked. The uid is fetched but
    // not compared.
    return found && m_platform.peerCredentials(pipe, address.c_str(), uid, pid) &&
           static_cast<unsigned long long>(pid) == agentPid;
}

// Returns 0 once sent, LaunchHeld when the request waits for an agent, otherwise the send error.
// The user name is not used: launchAddress works out the user itself.
int KmoHostService::launchKalmoClient(const wchar_t* parameters, unsigned int sessionId, const wchar_t*)
{
    // An absolute client lies under the root prefix, where the agent looks
    // for it too.
    FGStr<wchar_t> program = m_strClientPath;
    if (program.c_str() != nullptr && program.c_str()[0] == L'/') {
        program = widenBytes(FSysRoot::path(narrowBytes(program).c_str()).c_str());
    }
    const std::string executable = narrowBytes(KmoProcessController::GetExecutablePath(program.c_str()));
    std::wstring arguments = parameters != nullptr ? parameters : L"";
    // The log folder is appended as a quoted argument; an unset folder gives empty quotes.
    if (m_bClientTransferLogOn) {
        arguments.append(L" /transferlog:\"");
        arguments.append(m_strLogFolder.c_str() != nullptr ? m_strLogFolder.c_str() : L"");
        arguments.push_back(L'"');
    }
    const std::string argumentBytes = narrowBytes(arguments.c_str());
    KRSAttributes attributes;
    attributes.add(KRSCtrl::Attr_Command, KRSCtrl::Cmd_ExecuteProcess);
    attributes.add(KRSCtrl::Attr_Executable, executable.c_str());
    attributes.add(KRSCtrl::Attr_Parameters, argumentBytes.c_str());
    FMStr<char> text;
    KRSWriteOpenClose(text, KRSCtrl::Tag_ServiceCommand, attributes);
    const std::string element(text.c_str(), static_cast<size_t>(text.length()));

    const FRef<FComMessengerPipe> pipe = messenger();
    // Without a messenger the address stays empty and the result stays ErrorNoConnection. Such a
    // request is not held but logged as failed.
    const FGStr<wchar_t> address = pipe ? launchAddress(*pipe, sessionId) : FGStr<wchar_t>();
    // Without an agent nothing is sent: writing to every connection would
    // have each agent of each user start the client.
    int result = FComMessenger::ErrorNoConnection;
    if (!address.isEmpty()) {
        long written = 0;
        result = pipe->send(address.c_str(), reinterpret_cast<const unsigned char*>(element.data()),
                            static_cast<long>(element.size()), written);
    }
    // A service that has just started has no agent until the agents' next
    // polls, and an agent whose connection closed registers again.
    const bool connectionGone = result == FComMessenger::ErrorNoConnection || result == EPIPE ||
                                result == ECONNRESET || result == ENOTCONN;
    // Only a missing or broken connection is worth waiting for; other errors are final. holdLaunch
    // writes its own record, so logLaunch runs here just for requests that are not held.
    if (pipe && connectionGone && holdLaunch(sessionId, element)) {
        return LaunchHeld;
    }
    logLaunch(address, result, element);
    return result;
}

// 0xFFFFFFFF is resolved to the console's session on each call, so a held request goes to whoever
// is at the console when it is delivered. For a numbered session the user stays empty.
FGStr<wchar_t> KmoHostService::launchAddress(FComMessenger& pipe, unsigned int sessionId)
{
    unsigned int session = sessionId;
    FGStr<wchar_t> user;
    if (sessionId == 0xFFFFFFFFu) {
        const FRef<FSysInfoSession> console = m_platform.consoleLoginSession();
        if (console) {
            const std::string id = narrowBytes(console->Id());
            session = KRSReadNumber(id.data(), static_cast<long>(id.size()));
            user = console->getProperty(L"WTSUserName");
        }
    }
    const FGStr<wchar_t> address = findAgentMessageAddress(session, user.c_str());
    // Empty means no usable agent: none was found, or its address now belongs to another process.
    return !address.isEmpty() && agentStillAt(pipe, address) ? address : FGStr<wchar_t>();
}

void KmoHostService::logLaunch(const FGStr<wchar_t>& address, int result, const std::string& element)
{
    const FGStr<char> text(element.c_str());
    FLogRecord record;
    record << "forwarding launchKalmoClient request " << address << (result == 0 ? "succeded" : "failed") << text;
    addUserLogRecord(record);
}

// A copy in the order of holding; a request for the console shows as 0xFFFFFFFF.
std::vector<unsigned int> KmoHostService::heldLaunches()
{
    std::lock_guard<std::mutex> guard(m_heldLock);
    std::vector<unsigned int> sessions;
    for (const HeldLaunch& held : m_heldLaunches) {
        sessions.push_back(held.session);
    }
    return sessions;
}

bool KmoHostService::holdLaunch(unsigned int sessionId, const std::string& element)
{
    // Both are moved out under the lock and logged after it is released.
    std::optional<HeldLaunch> replaced;
    std::optional<HeldLaunch> dropped;
    uint64_t id = 0;
    bool startWaiter = false;
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        // Once dropHeldLaunches has closed the list nothing may enter it, as no waiter would time
        // it out.
        if (m_heldClosed) {
            return false;
        }
        // A newer start for the session is what the server asks for now; two
        // would start two clients for one supporter.
        for (auto held = m_heldLaunches.begin(); held != m_heldLaunches.end(); ++held) {
            // Compares the id as requested: a console request and one naming that same session by
            // number do not replace each other.
            if (held->session == sessionId) {
                replaced = std::move(*held);
                m_heldLaunches.erase(held);
                break;
            }
        }
        // A replaced entry has already made room. Otherwise a full list gives up its oldest entry,
        // which is logged as failed.
        if (!replaced && m_heldLaunches.size() >= MaxHeldLaunches) {
            dropped = std::move(m_heldLaunches.front());
            m_heldLaunches.pop_front();
        }
        // The id finds this entry again after the lock was released, when its position may have
        // changed.
        id = ++m_heldCount;
        // New entries go to the back with the same wait added, so the front is the next to expire
        // and the waiter need look no further.
        m_heldLaunches.push_back(HeldLaunch{id, sessionId, element,
                                            m_platform.clock().steadyMilliseconds() + m_timing.agentWait});
        // Tested and set under one lock, so two requests at once cannot start two waiters.
        startWaiter = !m_heldWaiterActive;
        m_heldWaiterActive = true;
        m_heldWake.set();
    }
    // If no thread starts, the flag is taken back and m_heldDone notified, or dropHeldLaunches
    // would wait for a waiter that never ran. This entry is removed, and false makes the caller
    // log the failure.
    if (startWaiter && !startDetached([this] { heldLaunchWaiter(); })) {
        std::lock_guard<std::mutex> guard(m_heldLock);
        m_heldWaiterActive = false;
        m_heldDone.notify_all();
        for (auto held = m_heldLaunches.begin(); held != m_heldLaunches.end(); ++held) {
            if (held->id == id) {
                m_heldLaunches.erase(held);
                break;
            }
        }
        return false;
    }
    {
        FLogRecord record;
        record << "KmoHostService" << "Holding launchKalmoClient request until an agent registers" << "session"
               << static_cast<int>(sessionId) << "ms" << m_timing.agentWait;
        addUserLogRecord(record);
    }
    if (replaced) {
        FLogRecord record;
        record << "KmoHostService" << "Held launchKalmoClient request replaced by a newer one" << "session"
               << static_cast<int>(sessionId) << FGStr<char>(replaced->element.c_str());
        addUserLogRecord(record);
    }
    if (dropped) {
        logLaunch(FGStr<wchar_t>(), FComMessenger::ErrorNoConnection, dropped->element);
    }
    return true;
}

void KmoHostService::deliverHeldLaunches()
{
    std::vector<HeldLaunch> held;
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        // Works on a copy so that the lock is not held while agents are looked up and written to.
        held.assign(m_heldLaunches.begin(), m_heldLaunches.end());
    }
    const FRef<FComMessengerPipe> pipe = held.empty() ? FRef<FComMessengerPipe>() : messenger();
    if (!pipe) {
        return;
    }
    for (const HeldLaunch& launch : held) {
        const FGStr<wchar_t> address = launchAddress(*pipe, launch.session);
        // No agent for this session yet: the entry stays held until a later call or its deadline.
        if (address.isEmpty()) {
            continue;
        }
        // Taken before it is sent: a time-out or another registration
        // meanwhile must not send or fail it a second time.
        bool taken = false;
        {
            std::lock_guard<std::mutex> guard(m_heldLock);
            for (auto entry = m_heldLaunches.begin(); entry != m_heldLaunches.end(); ++entry) {
                if (entry->id == launch.id) {
                    m_heldLaunches.erase(entry);
                    taken = true;
                    break;
                }
            }
            // Lets the waiter work out its time anew, or end if the list is now empty.
            m_heldWake.set();
        }
        // Another thread sent, replaced, dropped or timed it out after the copy was made.
        if (!taken) {
            continue;
        }
        long written = 0;
        const int result = pipe->send(address.c_str(), reinterpret_cast<const unsigned char*>(launch.element.data()),
                                      static_cast<long>(launch.element.size()), written);
        // A failed send is logged but not held again, so each entry is tried at most once.
        logLaunch(address, result, launch.element);
    }
}

void KmoHostService::dropHeldLaunches()
{
    std::deque<HeldLaunch> dropped;
    {
        std::unique_lock<std::mutex> guard(m_heldLock);
        // Closing and emptying happen under one lock, so no request can slip in between.
        m_heldClosed = true;
        dropped.swap(m_heldLaunches);
        // Wakes a sleeping waiter so that it sees the closed flag now, not at the next deadline.
        // The wait below gives up the lock, which the waiter needs to finish.
        m_heldWake.set();
        // The waiter logs through virtual members: it is done before a
        // subclass's destructor goes on.
        m_heldDone.wait(guard, [this] { return !m_heldWaiterActive; });
    }
    for (const HeldLaunch& launch : dropped) {
        logLaunch(FGStr<wchar_t>(), FComMessenger::ErrorNoConnection, launch.element);
    }
}

// Fails held requests whose time is over and ends when the list is empty or closed; holdLaunch
// starts a new waiter when one is needed again.
void KmoHostService::heldLaunchWaiter()
{
    std::unique_lock<std::mutex> guard(m_heldLock);
    while (!m_heldClosed && !m_heldLaunches.empty()) {
        KmoServiceClock& clock = m_platform.clock();
        const int64_t left = m_heldLaunches.front().deadline - clock.steadyMilliseconds();
        if (left <= 0) {
            const HeldLaunch expired = std::move(m_heldLaunches.front());
            // Removed before the lock is released, so deliverHeldLaunches cannot send a request
            // that is about to be logged as failed.
            m_heldLaunches.pop_front();
            guard.unlock();
            logLaunch(FGStr<wchar_t>(), FComMessenger::ErrorNoConnection, expired.element);
            guard.lock();
            continue;
        }
        // Reset under the lock that the setters hold too: an earlier wake-up concerns changes
        // already seen above, and a later one stays set and ends the wait at once.
        m_heldWake.reset();
        guard.unlock();
        // The cap keeps the wait within agentWait, so the narrowing cast loses nothing.
        clock.timedWait(m_heldWake, static_cast<unsigned int>(std::min<int64_t>(left, m_timing.agentWait)));
        guard.lock();
    }
    // Cleared under the same lock as the last look at the list. A request added before that look
    // is still served here, and one added afterwards finds the flag down and starts a waiter.
    m_heldWaiterActive = false;
    m_heldDone.notify_all();
}

}  // namespace FSpace
