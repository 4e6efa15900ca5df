// The session server's text commands. Every text is outside input to a root
// process: the words match exactly, numbers read bounded and wrap unsigned,
// and what reaches a log is masked.

#include <cwchar>

#include "CNSLog.h"
#include "FComUri.h"
#include "FLibrary.h"
#include "FParameterParser.h"
#include "FSysInfoSession.h"
#include "FTypeDelegate.h"
#include "FTypeThread.h"
#include "KmoHostService.h"

namespace FSpace {

namespace {

// Compares no more than the word's own length, so text equal to the word matches too, and text
// shorter than it fails at its terminator.
bool startsWith(const FGStr<wchar_t>& text, const wchar_t* word)
{
    return std::wcsncmp(text.c_str(), word, std::wcslen(word)) == 0;
}

// The text from index on; empty past the end.
FGStr<wchar_t> restFrom(const FGStr<wchar_t>& text, long index)
{
    // An index equal to the length also gives the empty text, so "logout:" with nothing behind it
    // yields "". A negative index is not caught; callers pass a prefix length or a found position
    // plus one.
    const long n = text.length();
    return index >= n ? FGStr<wchar_t>() : FGStr<wchar_t>(FStrToken<wchar_t>(text.c_str() + index, n - index));
}

// Digits only, wrapping in 32 bits.
unsigned int readUnsigned(const FGStr<wchar_t>& text)
{
    uint32_t value = 0;
    // Reading stops at the first character that is no digit: "12x" gives 12, and text without a
    // leading digit gives 0.
    for (const wchar_t* p = text.c_str(); *p >= L'0' && *p <= L'9'; ++p) {
        // The unsigned type makes overflow defined: 4294967297 comes out as 1.
        value = value * 10u + static_cast<uint32_t>(*p - L'0');
    }
    return value;
}

int readSigned(const FGStr<wchar_t>& text)
{
    return FParameterParser::readInt32(text.c_str(), text.length());
}

// The console session of the system this was written for; empty here.
const FDelegatorCdecl0<unsigned int>& consoleSessionDelegate()
{
    // The lookup runs once, on the first call. If it sets nothing, entry stays null and
    // startExecute falls back to session 0.
    static const FDelegatorCdecl0<unsigned int> sDelWTSGetActiveConsoleSessionId = [] {
        int (*entry)() = nullptr;
        FLibrary::load(L"Kernel32", L"WTSGetActiveConsoleSessionId", entry);
        return FDelegatorCdecl0<unsigned int>(reinterpret_cast<unsigned int (*)()>(entry), true);
    }();
    return sDelWTSGetActiveConsoleSessionId;
}

}  // namespace

// At most one branch below runs. A command that fits none has no effect beyond the new inactivity
// reference and the log record.
void KmoHostService::onServiceConnect(const wchar_t* commandText, const wchar_t* parametersText)
{
    {
        std::lock_guard<std::mutex> guard(m_inactivityLock);
        m_inactivityReference = m_platform.clock().utcSeconds();
    }
    const FGStr<wchar_t> command(commandText);
    const FGStr<wchar_t> parameters(parametersText);
    // Matching uses this lowered copy; command keeps its case for the parts where case matters.
    FGStr<wchar_t> lower(command);
    for (wchar_t* p = lower.str(); p && *p; ++p) {
        // ASCII letters only, so the result does not depend on the locale.
        if (*p >= L'A' && *p <= L'Z') {
            *p = static_cast<wchar_t>(*p - L'A' + L'a');
        }
    }
    {
        FLogRecord record;
        record << "RemoteService" << "Received <ServiceConnect> request, Cmd=" << FComMaskSecrets(command.c_str())
               << "Params=" << FComMaskSecrets(parameters.c_str());
        addLogRecord(record);
    }
    if (lower.isEmpty()) {
        return;
    }
    if (lower == L"connect") {
        connectConsoleUser(parameters);
    } else if (startsWith(lower, L"connect:")) {
        // Cut from command, not lower, so the user name keeps its case. 8 is the length of
        // "connect:".
        connectNamedSession(restFrom(command, 8), parameters);
    } else if (lower == L"shutdown") {
        m_container.performSystemShutdown(*this);
    } else if (lower == L"reboot") {
        m_container.performSystemReboot(*this);
    } else if (lower == L"logout") {
        m_container.performSessionLogout(*this, 0);
    } else if (startsWith(lower, L"logout:")) {
        // "logout:7" passes 7. The number is already wrapped to 32 bits before it is widened.
        m_container.performSessionLogout(*this, static_cast<unsigned long long>(readUnsigned(restFrom(lower, 7))));
    } else if (startsWith(lower, L"exec:")) {
        // Whatever follows "exec:" in the command is not read; session, program and the rest come
        // from parameters.
        startExecute(parameters);
    } else if (startsWith(lower, L"statereport")) {
        setStateSuppression(parameters);
    } else if (startsWith(lower, L"enable")) {
        enableStateReport(lower);
    } else if (startsWith(lower, L"disable:")) {
        // The key comes from the lowered text, as in enableStateReport, so both commands reach the
        // same entry however the key was typed.
        const FGStr<wchar_t> key = restFrom(lower, 8);
        {
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
            // Disabling stores interval 0 under the key instead of removing the entry. The inner
            // block ends the lock before the record is logged.
            m_mapStateIntervals.add(key, 0);
        }
        FLogRecord record;
        record << "State report disabled" << key;
        addUserLogRecord(record);
    }
}

void KmoHostService::connectConsoleUser(const FGStr<wchar_t>& parameters)
{
    FGStr<wchar_t> name;
    int uid = -1;
    if (!FOSXSysInfoSession::getConsoleUser(name, uid)) {
        CNSLog("onServiceConnect: SCDynamicStoreCreate failed");
        return;
    }
    // The query can succeed and still name no user; uid -1 marks that case.
    if (uid == -1) {
        CNSLog("onServiceConnect: Can't get current console user");
        return;
    }
    // A user id is no session of the core's: the console's session is asked for.
    launchKalmoClient(parameters.c_str(), 0xFFFFFFFFu, name.c_str());
}

void KmoHostService::connectNamedSession(const FGStr<wchar_t>& fieldsText, const FGStr<wchar_t>& parameters)
{
    // The first field is not used. "a" asks for the console's session, "a,3" for session 3 without
    // a user, and "a,3,Bob" for session 3 with user Bob.
    const FGStr<wchar_t>::Parts fields = fieldsText.split(FStrToken<wchar_t>(L","), 0);
    if (fields.getCount() < 2) {
        launchKalmoClient(parameters.c_str(), 0xFFFFFFFFu, nullptr);
        return;
    }
    // A field read as -1 becomes 0xFFFFFFFF, which launchAddress resolves to the console's
    // session.
    const unsigned int session = static_cast<unsigned int>(readSigned(fields[1]));
    if (fields.getCount() < 3) {
        launchKalmoClient(parameters.c_str(), session, nullptr);
        return;
    }
    FGStr<wchar_t> user;
    // The comma separates fields, so a name carries '#' in its place: "Doe#Jane" becomes
    // "Doe,Jane".
    user.attach(FGStr<wchar_t>::replace(fields[2].c_str(), fields[2].length(), L"#", 1, L",", 1, 0));
    launchKalmoClient(parameters.c_str(), session, user.c_str());
}

void KmoHostService::startExecute(const FGStr<wchar_t>& parameters)
{
    const FParameterParser parser(parameters);
    const long count = parser.getNumberOfParameters();
    // Four parameters are required, in this order: session, impersonate flag, program, arguments.
    if (count <= 3) {
        FLogRecord record;
        record << "RemoteService" << "exec: not enough parameter";
        addLogRecord(record);
        return;
    }
    int session = parser.getInt32(0);
    const bool impersonate = parser.getInt32(1) == 1;
    const FGStr<wchar_t> program = parser.getString(2);
    const FGStr<wchar_t> arguments = parser.getString(3);
    // The URL is read with exactly five parameters; with six or more it stays empty and nothing is
    // downloaded.
    const FGStr<wchar_t> url = count == 5 ? parser.getString(4) : FGStr<wchar_t>();
    // -1 asks for the console session, resolved here, before the thread starts.
    if (session == -1) {
        const FDelegatorCdecl0<unsigned int>& console = consoleSessionDelegate();
        session = !console ? 0 : static_cast<int>(console());
    }
    // One execution at a time: the next waits for the one before.
    m_threadExecute.waitForThread();
    m_threadExecute.setRunning(true);
    using Delegate = FDelegator5V<KmoHostService, unsigned int, bool, FGStr<wchar_t>, FGStr<wchar_t>, FGStr<wchar_t>>;
    using Executor = FExecutor5V<unsigned int, bool, FGStr<wchar_t>, FGStr<wchar_t>, FGStr<wchar_t>>;
    // The strings go over as values, as threaded_performExecute takes them, because the locals
    // here are gone once this method returns.
    m_threadExecute.execute(new Executor(new Delegate(this, &KmoHostService::threaded_performExecute),
                                         static_cast<unsigned int>(session), impersonate, program, arguments, url));
}

void KmoHostService::setStateSuppression(const FGStr<wchar_t>& parameters)
{
    const FParameterParser parser(parameters);
    if (parser.getNumberOfParameters() <= 1) {
        FLogRecord record;
        record << "RemoteService" << "statereport: not enough parameter";
        addLogRecord(record);
        return;
    }
    const FGStr<wchar_t> key = parser.getString(0);
    // The second parameter says whether to report: 0 suppresses the key, any other number lifts
    // the suppression.
    const bool suppressed = parser.getInt32(1) == 0;
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_mapStateSuppressed.add(key, suppressed);
}

void KmoHostService::enableStateReport(const FGStr<wchar_t>& lower)
{
    // Used for the form "enable:key", which names no interval.
    int interval = 10;
    FGStr<wchar_t> key;
    const long n = lower.length();
    // Index 6 is the character right after "enable"; the length test gives bare "enable" no form,
    // so it is ignored.
    const wchar_t form = n > 6 ? lower.c_str()[6] : L'\0';
    if (form == L'(') {
        const wchar_t* colon = std::wcschr(lower.c_str() + 7, L':');
        if (!colon) {
            return;
        }
        const long at = static_cast<long>(colon - lower.c_str());
        // For "enable(30):cpu" the colon is at 10, so three characters from index 7, "30)", go to
        // the number reader, and the key from index 11 is "cpu".
        interval = FParameterParser::readInt32(lower.c_str() + 7, at - 7);
        key = restFrom(lower, at + 1);
    } else if (form == L':') {
        key = restFrom(lower, 7);
    } else {
        return;
    }
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_mapStateIntervals.add(key, interval);
    }
    FLogRecord record;
    record << "State report enabled" << key << interval;
    addUserLogRecord(record);
}

}  // namespace FSpace
