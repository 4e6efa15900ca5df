/*
 * Runs the service's life cycle: start, the main loop that finds a server and holds a connection
 * to it, pause, continue, stop and going offline. onServiceStart waits for the network and starts
 * the main thread, whose loop ends once m_bRunning is false or m_condMainWake is set during a
 * wait. initShutdown asks the loop to end without waiting, and joinMainThread waits until it has.
 * A pause does both on its own thread, which then ticks until m_condPause is set. The service lock
 * guards short reads and writes of shared members, while m_pauseTransition keeps pause, continue
 * and stopServiceThreads from overlapping.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "CNSLog.h"
#include "FAppSuiteConfig.h"
#include "FComSessionFinder.h"
#include "FSysInfoSystem.h"
#include "FXmlConfigFile.h"
#include "KmoHostService.h"
#include "RemoteBytes.h"

namespace FSpace {

namespace {

// A negative wait waits not at all.
unsigned int waitLength(int milliseconds)
{
    // Cast directly, -1 would become 4294967295 milliseconds, a wait of about seven weeks.
    return milliseconds < 0 ? 0u : static_cast<unsigned int>(milliseconds);
}

// The host of "scheme://host:port/path", "host:port" or "[v6]:port".
std::string hostOf(const std::string& text)
{
    std::string rest = text;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
    }
    // The path goes before '@' is looked for, since a path may hold one too: "host/a@b" must give
    // "host", not "b".
    const size_t at = rest.find_first_of("/?#");
    if (at != std::string::npos) {
        rest = rest.substr(0, at);
    }
    // The last '@' counts, so a password that holds one is still cut off whole: "u:p@q@host:80"
    // leaves "host:80".
    const size_t credentials = rest.rfind('@');
    if (credentials != std::string::npos) {
        rest = rest.substr(credentials + 1);
    }
    // Brackets are handled before the port, because the address itself holds colons: "[::1]:443"
    // gives "::1". Without the closing bracket the result is empty, which networkProbeHost takes
    // as no host.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    const size_t colon = rest.find(':');
    return colon == std::string::npos ? rest : rest.substr(0, colon);
}

}  // namespace

bool KmoHostService::onInit()
{
    return true;
}

int KmoHostService::onServicePause()
{
    return static_cast<int>(0x80000000u);
}

int KmoHostService::onServiceContinue()
{
    return static_cast<int>(0x80000000u);
}

bool KmoHostService::checkDoPause()
{
    return false;
}

bool KmoHostService::checkInPauseInterval()
{
    return false;
}

// Also called between the slow steps of pausing, closing and going offline, so that the watchdog
// is updated while they run.
void KmoHostService::notifyActivity()
{
    m_watchdog.update();
}

void KmoHostService::onActivityTicker() {}

void KmoHostService::onIdle()
{
    notifyActivity();
}

void KmoHostService::onServerConnected(const wchar_t*) {}
void KmoHostService::onServerConnectFailed(const wchar_t*, int, const wchar_t*) {}
void KmoHostService::onServerDisconnected(const wchar_t*, int, const wchar_t*) {}

bool KmoHostService::isPaused()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_bPaused;
}

void KmoHostService::setCurrentPackager(const FRef<IFComPackager>& packager)
{
    // disconnectPackager, initShutdown and sendMessage copy the reference under this same lock and
    // call through their copy after releasing it.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_packager = packager;
}

// Takes the first source that yields a host: the first direct server, then the first entry of the
// server list, then the update host template. A source whose text gives no host falls through to
// the next.
FGStr<wchar_t> KmoHostService::networkProbeHost()
{
    std::string host;
    if (!m_listDirectServers.isEmpty()) {
        host = hostOf(narrowBytes(m_listDirectServers[0]));
    }
    if (host.empty() && !m_strServerListSources.isEmpty()) {
        const std::string sources = narrowBytes(m_strServerListSources);
        // Without a ';' the find gives npos and the whole text is taken; "a:1;b:2" gives "a".
        host = hostOf(sources.substr(0, sources.find(';')));
    }
    if (host.empty()) {
        std::string update = narrowBytes(FComSessionFinder::updateHostTemplate());
        // The marker is five characters long and becomes the digit 1: "srv%num%:80" turns into
        // "srv1:80", so the host is "srv1".
        const size_t number = update.find("%num%");
        if (number != std::string::npos) {
            // Appended piece by piece: g++ 12 takes a replace here for overlapping copies.
            std::string first(update, 0, number);
            first.push_back('1');
            first.append(update, number + 5, std::string::npos);
            update.swap(first);
        }
        host = hostOf(update);
    }
    return widenBytes(host);
}

int KmoHostService::onServiceStart()
{
    m_platform.readProxySettings();
    // Cleared before the arguments are read, so a later start without the argument does not keep
    // the mode of an earlier one.
    m_bUnregisterMode = false;
    const FAppContext& context = m_container.Context();
    for (long i = 0; i < context.ArgCount(); ++i) {
        if (context.Arg(i) == L"unregistermode") {
            m_bUnregisterMode = true;
        }
    }
    waitForNetworkAvailable();
    if (!startMessenger()) {
        return 0;
    }
    // Must be true before the thread starts, as runRemoteService enters its loop only then.
    m_bRunning = true;
    startMainThread();
    return 0;
}

void KmoHostService::startMainThread()
{
    {
        // Set before the thread exists, so a joinMainThread that comes at once waits for it rather
        // than finding the flag still false.
        std::lock_guard<std::mutex> guard(m_mainLock);
        m_mainActive = true;
    }
    m_threadMain.setRunning(true);
    if (!m_threadMain.execute(
            new FExecutor0V<void>(new FDelegator0V<KmoHostService>(this, &KmoHostService::mainThread)))) {
        // The thread never ran, so mainThread will not clear the flag; left set, it would hold
        // joinMainThread for ever.
        std::lock_guard<std::mutex> guard(m_mainLock);
        m_mainActive = false;
        m_mainEnded.notify_all();
    }
}

void KmoHostService::mainThread()
{
    runRemoteService();
    std::lock_guard<std::mutex> guard(m_mainLock);
    m_mainActive = false;
    m_mainEnded.notify_all();
}

void KmoHostService::joinMainThread()
{
    // EDEADLK is the error for a thread that joins itself. The main thread must not wait below,
    // because it is the one that has to clear the flag.
    if (m_threadMain.waitForThread() == EDEADLK) {
        return;
    }
    // The flag decides, not the result of the join, so a caller whose join came back early still
    // waits for the end of the loop.
    std::unique_lock<std::mutex> guard(m_mainLock);
    m_mainEnded.wait(guard, [this] { return !m_mainActive; });
}

void KmoHostService::waitForNetworkAvailable()
{
    const std::string host = narrowBytes(networkProbeHost());
    KmoServiceClock& clock = m_platform.clock();
    // At least 1, since with a spacing of 0 the budget would never shrink and the loop would not
    // end while the probe fails.
    const unsigned int spacing = std::max(1u, m_timing.networkSpacing);
    for (unsigned int budget = m_timing.networkBudget;;) {
        int error = 0;
        const int result = m_platform.probeHost(host, error);
        if (result == 0) {
            return;
        }
        FLogRecord record;
        record << "Network not yet available: " << result << "errno: " << error;
        addUserLogRecord(record);
        clock.sleep(spacing);
        // Compared before the subtraction, so the unsigned budget cannot wrap. With a budget of 10
        // and a spacing of 4 the probe runs at 10, 6 and 2, with a sleep after each; a budget of 0
        // still gives one probe. Running out is no failure: the start goes on regardless.
        if (budget <= spacing) {
            return;
        }
        budget -= spacing;
    }
}

void KmoHostService::runRemoteService()
{
    if (m_bTransferLogOn) {
        createTransferLogBook();
    }
    const FGStr<wchar_t> system = FSysInfoSystem::getOSFullName();
    {
        FLogRecord version;
        version << "RemoteService Version" << Version;
        addLogRecord(version);
        FLogRecord os;
        os << "Operating system" << system;
        addLogRecord(os);
        FLogRecord entering;
        entering << "Entering RemoteService Procedure";
        addLogRecord(entering);
    }
    if (checkDoPause()) {
        FLogRecord record;
        record << "Init pause service set";
        addLogRecord(record);
        pauseService();
        return;
    }
    m_httpVersion = 0;
    // Read again here because continueService starts this thread without going through
    // onServiceStart.
    m_platform.readProxySettings();
    checkForActiveSession();

    if (m_bRunning) {
        if (checkDoPause()) {
            pauseService();
        }
        KmoServiceClock& clock = m_platform.clock();
        int wait = m_iNoConnectionWait;
        // Clears a wake-up left by an earlier shutdown, which would end the first wait. A shutdown
        // that comes just before this reset is not lost: initShutdown clears m_bRunning before it
        // sets the event, and the loop reads the flag after the reset.
        m_condMainWake.reset();
        while (m_bRunning) {
            if (checkDoPause()) {
                pauseService();
            }
            onActivityTicker();
            const FGStr<wchar_t> server = findKmoServer();
            if (!server.isEmpty()) {
                FLogRecord found;
                found << "RemoteService" << "Found server" << server;
                addLogRecord(found);
                FList<FGStr<wchar_t>> servers;
                servers.add(server);
                if (runConnection(servers, true)) {
                    // After a good connection the search starts again without a pause, and the
                    // next failure waits the shortest time again.
                    wait = m_iNoConnectionWait;
                    continue;
                }
                // Zero means that the time ran out; anything else means a wake-up, which here is a
                // request to end.
                if (clock.timedWait(m_condMainWake, waitLength(wait)) != 0) {
                    break;
                }
                // Grown and capped as a double, so the product cannot overflow an int before the
                // cap applies. From 1000 with a growth of 1.5 and a maximum of 2000 the waits are
                // 1000, 1500, 2000, 2000.
                const double grown = static_cast<double>(std::max(0, wait)) * m_dWaitGrowth;
                wait = static_cast<int>(std::min(static_cast<double>(m_iNoConnectionMaxWait), grown));
            } else {
                FLogRecord none;
                none << "RemoteService" << "No server found, searching again...";
                addLogRecord(none);
                // Finding no server leaves the wait as it is; it grows only after a failed
                // connection.
                if (clock.timedWait(m_condMainWake, waitLength(wait)) != 0) {
                    break;
                }
            }
        }
        // A break leaves the loop with the flag possibly still true.
        m_bRunning = false;
    }

    // From here on sendMessage finds no packager and returns false.
    setCurrentPackager(FRef<IFComPackager>());
    FLogRecord leaving;
    leaving << "RemoteService" << "Leaving RemoteService Procedure";
    addLogRecord(leaving);
    detachLogBook();
}

// Takes up a client recorded as "pid|session|user", provided that its process still exists.
// "4321|2|user1" gives pid 4321, session 2 and user "user1".
void KmoHostService::checkForActiveSession()
{
    FGStr<wchar_t> info;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_platform.preferences().getData(L"LastClientProcessInfo", info);
    }
    if (info.isEmpty()) {
        return;
    }
    const std::string text = narrowBytes(info);
    const size_t first = text.find('|');
    const size_t second = first == std::string::npos ? first : text.find('|', first + 1);
    // Exactly two bars are required; a text with fewer or more is ignored as a whole.
    if (first == std::string::npos || second == std::string::npos || text.find('|', second + 1) != std::string::npos) {
        return;
    }
    unsigned long long pid = 0;
    // Stops at the first character that is no digit; a field that starts with one gives 0, which
    // is refused below.
    for (size_t i = 0; i < first && text[i] >= '0' && text[i] <= '9'; ++i) {
        pid = pid * 10 + static_cast<unsigned long long>(text[i] - '0');
        // Tested at every digit, so a long run of digits is refused before the product can
        // overflow.
        if (pid > static_cast<unsigned long long>(KmoMaxProcessId())) {
            return;
        }
    }
    // 0 would ask about this process itself.
    if (pid == 0 || ::getsid(static_cast<pid_t>(pid)) < 0) {
        // getsid also fails for a pid that no process has, so the record of a client that has
        // ended is dropped.
        return;
    }
    const FGStr<wchar_t> sessionText = widenBytes(text.substr(first + 1, second - first - 1));
    const int session = static_cast<int>(FXmlConfigFile::readNumber(sessionText.c_str()));
    const FGStr<wchar_t> user = widenBytes(text.substr(second + 1));
    _KmoProcessInfo process;
    process.m_value = pid;
    addSubProcess(process, SubProcess::ClientInSession, session, user.c_str(), L"");
}

void KmoHostService::pauseService()
{
    std::lock_guard<std::mutex> transition(m_pauseTransition);
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        if (m_bPaused) {
            return;
        }
        m_bPaused = true;
    }
    // Outside the service lock, which is never held while an event's mutex
    // is taken; the transition lock keeps a continue out meanwhile.
    m_condPause.reset();
    // The work needs its own thread: the main loop calls pauseService too, and pauseThread waits
    // for that loop to end.
    m_threadPause.setRunning(true);
    m_threadPause.execute(new FExecutor0V<void>(new FDelegator0V<KmoHostService>(this, &KmoHostService::pauseThread)));
}

void KmoHostService::pauseThread()
{
    // Comes first, so that the close package goes out before initShutdown cuts the connection.
    disconnectPackager();
    // Ends the loop only: a paused service has not terminated.
    initShutdown();
    joinMainThread();
    KmoServiceClock& clock = m_platform.clock();
    // Each tick that runs out counts as activity; a continue or a stop sets the event and ends the
    // thread.
    while (clock.timedWait(m_condPause, m_timing.pauseTick) == 0) {
        notifyActivity();
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    }
}

void KmoHostService::continueService(bool waitForPauseThread)
{
    std::lock_guard<std::mutex> transition(m_pauseTransition);
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        if (!m_bPaused) {
            return;
        }
        m_bPaused = false;
    }
    m_condPause.set();
    if (waitForPauseThread) {
        // The pause thread's shutdown must be over before the new loop
        // starts, or it would end the loop that this continue starts.
        joinThread(m_threadPause);
    }
    {
        std::lock_guard<std::mutex> guard(m_inactivityLock);
        // Moved to now, so that time measured from it leaves out the pause.
        m_inactivityReference = m_platform.clock().utcSeconds();
    }
    // The pause's initShutdown set these three events, and a stale one could end a wait of the new
    // loop at once.
    m_condMainWake.reset();
    m_condConnected.reset();
    m_condDisconnected.reset();
    m_bRunning = true;
    startMainThread();
}

void KmoHostService::disconnectPackager()
{
    FRef<IFComPackager> packager;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        packager = m_packager;
        // Cleared before the close package is sent, so the loop does not go for a new connection
        // once this one ends.
        m_bRunning = false;
    }
    if (packager) {
        if (auto* link = dynamic_cast<FComPackager*>(packager.get())) {
            link->sendClosePackage();
        }
        // Leaves the close package three pauses to go out, with activity reported before each
        // rather than once for the whole time.
        for (int i = 0; i < 3; ++i) {
            notifyActivity();
            m_platform.clock().sleep(m_timing.closePause);
        }
    }
}

void KmoHostService::initShutdown()
{
    // The flag goes first, so that a thread woken by the events below already finds it false.
    m_bRunning = false;
    FRef<IFComPackager> packager;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        packager = m_packager;
    }
    if (packager) {
        packager->disconnect();
    }
    m_condMainWake.set();
    m_condConnected.set();
    m_condDisconnected.set();
}

void KmoHostService::stopServiceThreads()
{
    // Held to the end, so no pause or continue can start a thread behind the joins.
    std::lock_guard<std::mutex> transition(m_pauseTransition);
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_bPaused = false;
    }
    m_condPause.set();
    joinThread(m_threadPause);
    initShutdown();
    joinMainThread();
    // An execution or update thread calls the service's virtual members to its end.
    joinThread(m_threadExecute);
    joinThread(m_threadAutoupdate);
}

void KmoHostService::endDetachedThreads()
{
    // Ends the registration waits early; a detached thread cannot be joined, so the count tells
    // when the last is done.
    signalRegistrationWait();
    std::unique_lock<std::mutex> guard(m_detachedLock);
    m_detachedDone.wait(guard, [this] { return m_detachedCount == 0; });
}

void KmoHostService::shutdown()
{
    initShutdown();
    joinMainThread();
    // A paused service is not reported as ended, so that it can still be continued.
    if (!isPaused()) {
        m_container.serviceTerminated(*this, 0);
    }
}

void KmoHostService::delayedShutdown(int milliseconds)
{
    if (milliseconds > 0) {
        m_platform.clock().sleep(static_cast<unsigned int>(milliseconds));
    }
    shutdown();
}

void KmoHostService::delayedShutdownThread()
{
    delayedShutdown(static_cast<int>(m_timing.delayedShutdown));
}

void KmoHostService::startDetached(void (KmoHostService::*body)())
{
    startDetached(std::function<void()>([this, body] { (this->*body)(); }));
}

bool KmoHostService::startDetached(std::function<void()> body)
{
    {
        std::lock_guard<std::mutex> guard(m_detachedLock);
        // Counted before the thread exists, so endDetachedThreads cannot see zero between the
        // launch and the first step of the body.
        ++m_detachedCount;
    }
    try {
        std::thread([this, body] {
            body();
            // The destructor may go on once the count drops, so nothing of
            // the object is touched after the notify.
            std::lock_guard<std::mutex> guard(m_detachedLock);
            --m_detachedCount;
            m_detachedDone.notify_all();
        }).detach();
        return true;
    } catch (...) {
        // The std::thread constructor throws when no thread can be started. The count is taken
        // back, or endDetachedThreads would wait for ever.
        std::lock_guard<std::mutex> guard(m_detachedLock);
        --m_detachedCount;
        m_detachedDone.notify_all();
        return false;
    }
}

// shutdown waits for the main thread, so it runs detached and the caller, such as onOnline, can
// return at once.
void KmoHostService::initThreadedShutdown()
{
    startDetached(&KmoHostService::delayedShutdownThread);
}

int KmoHostService::onServiceStop()
{
    FLogRecord record;
    record << "RemoteService" << "Stopping service...";
    // Also in the user log: a stop during the start's network wait comes
    // before the loop attaches its log book, so the line had nowhere to go.
    addUserLogRecord(record);
    FGUID guid;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        guid = m_guidService;
    }
    // Reported before shutdown, which disconnects the packager.
    updateServiceState(guid, false, nullptr, nullptr);
    shutdown();
    stopMessenger();
    return 0;
}

void KmoHostService::onOffline()
{
    notifyActivity();
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_bStateReportActive = false;
    }
    // Also raises the generation, so a registration wait that has not begun to wait yet ends as
    // well.
    signalRegistrationWait();
    m_condUpdateWait.set();
    m_condStateReader.set();
    joinThread(m_threadRegistrationWait);
    notifyActivity();
    joinThread(m_threadUpdateWait);
    notifyActivity();
    // Not joined: a good reply handled meanwhile may start the next reader
    // after the wake-up above (its reset after that set), and a join would
    // then wait on it for ever. Woken until the last one started has ended;
    // the next start or the destructor releases its handle.
    while (m_threadStateReader.isAlive()) {
        m_condStateReader.set();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    notifyActivity();
}

}  // namespace FSpace
