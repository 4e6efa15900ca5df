// The login sessions' state values: nine per graphical session, with the
// kind of connection it is used through, and the test whether an address
// is this machine's.

#include "KmoHostService.h"
#include "KmoStateReport.h"

#include <cwchar>

#include "FLibrary.h"
#include "FParameterParser.h"
#include "FSysInfoSession.h"
#include "FTypeDelegate.h"

namespace FSpace {

namespace {

// The console session's id where the system has such a function; -1 here,
// where the loader yields none.
int reportConsoleSessionId()
{
    // The function is looked up once, on the first call, and the delegator is kept for all later
    // ones. The loader fills an int-returning pointer, which is cast here to the unsigned
    // signature the delegator calls through.
    static const FDelegatorCdecl0<unsigned int> sDelWTSGetActiveConsoleSessionId = [] {
        int (*entry)() = nullptr;
        FLibrary::load(L"Kernel32", L"WTSGetActiveConsoleSessionId", entry);
        return FDelegatorCdecl0<unsigned int>(reinterpret_cast<unsigned int (*)()>(entry), true);
    }();
    return !sDelWTSGetActiveConsoleSessionId ? -1 : static_cast<int>(sDelWTSGetActiveConsoleSessionId());
}

}  // namespace

// Builds one map for all sessions, with keys such as "Session[3].Username". A value that is empty
// is still added, so the key stays known. A session that has ended adds nothing here, and
// takeStateReport, called with the prefix "session", then reports its old keys as removed.
FMap<FGStr<wchar_t>, FGStr<wchar_t>> KmoHostService::sessionStateValues()
{
    KmoStateValues values;
    // Read once before the loop, so that all sessions of a pass are compared with the same console
    // id.
    const int console = reportConsoleSessionId();
    for (const FSysInfoSession& session : m_platform.loginSessions()) {
        const FGStr<wchar_t> id = session.Id();
        const int number = FParameterParser::readInt32(id.c_str(), id.length());
        const FGStr<wchar_t> prefix = FGStr<wchar_t>(L"Session[").concat(FStrToken<wchar_t>(id)).concat(L"].");
        const auto add = [&values, &prefix](const wchar_t* name, const FGStr<wchar_t>& value) {
            FGStr<wchar_t> key(prefix);
            key.append(name);
            values.add(key, value);
        };
        add(L"ID", id);

        FGStr<wchar_t> type = session.getProperty(L"WTSClientProtocolType");
        FGStr<wchar_t> clientName;
        FGStr<wchar_t> computerName;
        if (type == L"RDP") {
            computerName = session.getProperty(L"WTSClientName");
            const FGStr<wchar_t> address = session.getProperty(L"WTSClientAddress");
            if (std::wcsncmp(address.c_str(), L"TCP: ", 5) == 0 &&
                isLocalIP(FGStr<wchar_t>(FStrToken<wchar_t>(address.c_str() + 5, address.length() - 5)))) {
                type = L"RDP-Kalmo";
            }
        } else {
            // The list of clients is shared with other threads, so it is scanned under the lock,
            // which is released before the remaining session properties are read.
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
            for (const FRef<SubProcess>& process : m_listSubProcesses) {
                // A client recorded with session -1 belongs to the console: with a console id of 1
                // it matches session 1. A client with a session of its own is compared directly.
                // The scan does not stop at a match, so the last matching client gives the names.
                const bool sameSession = process->m_session == -1 ? number == console : process->m_session == number;
                if (process->m_type == SubProcess::ClientInSession && sameSession) {
                    type = L"Kalmo";
                    clientName = process->m_name;
                    computerName = process->m_name2;
                }
            }
        }
        add(L"Username", session.getProperty(L"WTSUserName"));
        add(L"Userdomain", session.getProperty(L"WTSDomainName"));
        add(L"Type", type);
        add(L"ClientName", clientName);
        add(L"ComputerName", computerName);
        add(L"InitialProgram", session.getProperty(L"WTSInitialProgram"));
        add(L"InitialProgramDescription", session.getProperty(L"InitialProgramDescription"));
        add(L"UserDisplayName", session.getProperty(L"UserDisplayName"));
    }
    return values;
}

// The adapter list and its time are cached in members that are used here without the lock. The
// path to this method runs from the state reader's tick through sessionStateValues; a call from
// another thread would need locking added.
bool KmoHostService::isLocalIP(const FGStr<wchar_t>& address)
{
    static const wchar_t* const sc_strLocalHost = L"127.0.0.1";
    // Seconds on the reader's clock.
    static constexpr int64_t sTimeSpanAdapterQueryInterval = 10 * 60;
    // The loopback address is answered before the clock or the adapter list is touched.
    if (address == sc_strLocalHost) {
        return true;
    }
    // A list read at 1000 serves until 1599 and is read again from 1600 on, or at once if the
    // clock now shows less than 1000.
    const int64_t now = m_platform.stateReaderClock().utcSeconds();
    // A clock set back reads the list again as well.
    if (!m_bIPAdaptersRead || now - m_timeIPAdaptersRead >= sTimeSpanAdapterQueryInterval ||
        now < m_timeIPAdaptersRead) {
        m_listIPAdapters.removeAll();
        m_platform.networkAdapters(m_listIPAdapters);
        m_bIPAdaptersRead = true;
        m_timeIPAdaptersRead = now;
    }
    for (const FRef<FSysInfoNetAdapters::IPAdapterEntry>& entry : m_listIPAdapters) {
        if (entry && entry->IP() == address) {
            return true;
        }
    }
    return false;
}

}  // namespace FSpace
