/*
 * Builds and tears down the daemon's service object, and holds its log books and locked accessors.
 * The constructor runs construct(), which reads settings.xml, lets readSettings() and
 * verifyLogSettings() fill members and pick the log folder, then opens the user log book, and only
 * after that rejects a bad configuration, so that the reason is recorded. Lists and maps shared
 * between threads are handed out as copies taken under the service lock; the inactivity time and
 * the detached-thread count have mutexes of their own. The destructor wakes the waiting threads,
 * then joins them before the members go.
 */
#include "KmoHostService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "CNSLog.h"
#include "FAppSuiteConfig.h"
#include "FLogFile.h"
#include "FSysInfoPaths.h"
#include "FSysInfoSystem.h"
#include "FSysRoot.h"
#include "FSysTools.h"
#include "FTransferLog.h"
#include "FXmlConfigFile.h"
#include "KmoServiceNames.h"
#include "PlatFiles.h"
#include "RemoteBytes.h"
#include "RemoteServiceSettings.h"

namespace FSpace {

namespace {

// Seconds to milliseconds, held to the 32-bit range.
int secondsToMilliseconds(unsigned int seconds)
{
    // The value is read as signed and widened before the product, so it cannot overflow:
    // 4294967295 is -1 and gives -1000, while 3000000 gives 3000000000 and is held to 2147483647.
    const long long ms = static_cast<long long>(static_cast<int>(seconds)) * 1000;
    if (ms > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    if (ms < std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(ms);
}

void readMilliseconds(const FXmlConfigFile& settings, const wchar_t* key, int& member)
{
    // KeepDefault is passed as the fallback, so a missing key is told apart from a real 0 and
    // leaves the built-in value in member.
    const unsigned int value = settings.getInteger(key, KmoHostService::KeepDefault);
    if (value != KmoHostService::KeepDefault) {
        member = secondsToMilliseconds(value);
    }
}

bool endsWithSlash(const FGStr<wchar_t>& text)
{
    // The length is tested first, so an empty text is not indexed at -1.
    const long length = text.length();
    return length > 0 && text.c_str()[length - 1] == L'/';
}

FGStr<char> processSuffix()
{
    // Process 4321 gives "_4321.txt", which keeps the log files of two running daemons apart.
    FGStr<char> suffix("_");
    suffix.appendValueOf(static_cast<long long>(::getpid()));
    suffix.append(".txt");
    return suffix;
}

}  // namespace

KmoHostService::KmoHostService(FServiceContainer& host) : KmoHostService(host, KmoServicePlatform::linuxPlatform()) {}

KmoHostService::KmoHostService(FServiceContainer& host, KmoServicePlatform& platform, const KmoServiceTiming& timing)
    : FService(host), m_platform(platform), m_timing(timing), m_strServiceName(KmoServiceName),
      m_watchdog(platform.watchdogClock())
{
    // Inactivity counts from construction until something moves the reference.
    m_inactivityReference = m_platform.clock().utcSeconds();
    try {
        construct();
    } catch (...) {
        // Nothing but the watchdog runs yet.
        m_watchdog.stop();
        // The destructor does not run for an object whose constructor throws, so the watchdog has
        // to be stopped here before the exception goes on to the host.
        throw;
    }
}

void KmoHostService::construct()
{
    // Starts as the host's folder; readSettings() replaces it when LogPath names a usable one.
    FGStr<wchar_t> workingLogFolder = m_container.getServiceLogFilePath(*this);
    const FGStr<wchar_t> settingsPath = m_container.getServiceConfigFilePath(*this, KmoServiceSettingsFile);

    // Root acts on these settings (what it deletes, starts and contacts), so
    // the file counts only when nobody but root or this user can have written it.
    // The checked read has one outcome for every failure, a read error
    // included: the service then ends with "Configuration invalid", not with
    // the file reader's "Reading settings.xml failed".
    FXmlConfigFile settings;
    const std::string path = narrowBytes(settingsPath);
    // The path is split into folder and file name for the checked read. For "/settings.xml" the
    // slash is at 0 and the folder part would be empty, hence "/" is passed instead. A path
    // without a slash counts as not loaded.
    const size_t slash = path.rfind('/');
    std::string contents;
    const bool loaded = slash != std::string::npos &&
                        Platform::readTrustedFile(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1),
                                                  RemoteServiceSettings::MaxSettingsFileSize, contents) &&
                        settings.loadFromBytes(contents.data(), contents.size()) == 0;
    // A failed load does not throw yet. The client path stays empty, so the last check of this
    // method ends construction once the user log book can take the record.
    if (!loaded) {
        CNSLog("KmoHostService: Failed to load settings from file: %s", path.c_str());
    } else {
        bool forceTransferLog = false;
        bool enableTransferLog = false;
        bool enableClientTransferLog = false;
        readSettings(settings, workingLogFolder, forceTransferLog, enableTransferLog, enableClientTransferLog);
        // Either reason, a fresh installation or the setting, turns the transfer log on; the
        // stored preference is asked only when both are false.
        verifyLogSettings(forceTransferLog || enableTransferLog, enableClientTransferLog, workingLogFolder);
        m_strClientPath = FGStr<wchar_t>();
        settings.getString(L"KalmoClient", m_strClientPath);
        // The member is its own fallback here, so a missing key keeps the built-in value.
        m_uRegistrationTimeout = settings.getInteger(L"TimeoutUpdateServiceStateFailed", m_uRegistrationTimeout);
        m_uRetryLimit = settings.getInteger(L"UpdateServiceStateFailureRetries", m_uRetryLimit);
        readMilliseconds(settings, L"PackagerConnectTimeout", m_iConnectTimeout);
        readMilliseconds(settings, L"PackagerIdleInterval", m_iIdleInterval);
        // Seconds times 1000 as unsigned numbers: a negative value waits
        // some 49 days, in effect until the search ends.
        m_uUpdateSearchWait = settings.getInteger(L"QuickestUpdateServerTimeout", 10) * 1000u;
        m_uSessionSearchWait = settings.getInteger(L"QuickestSessionServerTimeout", 10) * 1000u;
        m_searchUpdate.setWaitTime(m_uUpdateSearchWait);
        m_searchSession.setWaitTime(m_uSessionSearchWait);
        m_searchSession.Failed.add(
            new FComSearch::SearchFailedDelegate<KmoHostService>(this, &KmoHostService::ServerSearch_Failed));
        m_searchSession.Warning.add(
            new FComSearch::SearchWarningDelegate<KmoHostService>(this, &KmoHostService::ServerSearch_Warning));
        m_uPortmapperCommandPort = settings.getInteger(L"PortmapperCommandPort", m_uPortmapperCommandPort);
        readMilliseconds(settings, L"NoConnectionWaitTime", m_iNoConnectionWait);
        readMilliseconds(settings, L"NoConnectionMaxWaitTime", m_iNoConnectionMaxWait);
        // Milliseconds become whole seconds, at least 1: 2500 gives 2, and 500 would give 0 but is
        // raised to 1.
        m_watchdog.start(std::max(1u, m_timing.watchdog / 1000u));
    }
    m_strLogFolder = FMStr<wchar_t>();
    m_strLogFolder.append(workingLogFolder.c_str(), workingLogFolder.length());

    // Comes after readSettings(), which may have set the user log folder. A failure here costs
    // only the user log book: the service goes on with the service log alone.
    try {
        const FGStr<wchar_t> name = FSysInfoPaths::getNewLogFileNameW("KmoRSUserLog_", processSuffix().c_str());
        m_userLogBook = FRef<FLogBook>(new FLogBookFile(name.c_str()));
        // With the transfer log off, its lines go to the user log book; with it on,
        // createTransferLogBook() supplies a separate one.
        if (!m_bTransferLogOn) {
            FTransferLog::useLogBook(m_userLogBook);
        }
        const FGStr<wchar_t> system = FSysInfoSystem::getOSFullName();
        FLogRecord version;
        version << "RemoteService Version" << Version;
        addUserLogRecord(version);
        FLogRecord os;
        os << "Operating system" << system;
        addUserLogRecord(os);
    } catch (...) {
        CNSLog("KmoHostService: Failed to create User LogBook.");
        m_userLogBook = nullptr;
    }

    if (!m_strSettingsError.empty()) {
        CNSLog("KmoHostService: Invalid configuration file settings.xml: %s", m_strSettingsError.c_str());
        FLogRecord invalid;
        invalid << "Invalid configuration file" << "settings.xml" << m_strSettingsError.c_str();
        addUserLogRecord(invalid);
        throw FException("Configuration invalid", "KmoHostService()");
    }
    // Catches both a settings file that did not load and one that names no KalmoClient.
    if (m_strClientPath.isEmpty()) {
        FLogRecord invalid;
        invalid << "Invalid configuration file" << "settings.xml";
        addUserLogRecord(invalid);
        throw FException("Configuration invalid", "KmoHostService()");
    }
}

void KmoHostService::readSettings(FXmlConfigFile& settings, FGStr<wchar_t>& workingLogFolder, bool& forceTransferLog,
                                  bool& enableTransferLog, bool& enableClientTransferLog)
{
    settings.getStringList(L"DirectConnectionServer", m_listDirectServers);
    // Stops at the first entry that cannot be read, so the error names that one. Empty entries are
    // passed over. The error is only stored here; construct() throws for it later.
    for (long i = 0; i < m_listDirectServers.getCount() && m_strSettingsError.empty(); ++i) {
        std::string reason;
        if (!m_listDirectServers[i].isEmpty() && directServerCandidate(m_listDirectServers[i], reason).isEmpty()) {
            m_strSettingsError = "DirectConnectionServer \"" + narrowBytes(m_listDirectServers[i]) + "\": " + reason;
        }
    }

    FMap<FGStr<wchar_t>, unsigned int> states;
    settings.getIntegerMap(L"State", L"key", L"interval", states);
    for (const auto& state : states) {
        // An interval of 0 leaves the state out of the map; others are raised to at least 30, so
        // 10 becomes 30 and 45 stays 45.
        if (state.value == 0) {
            continue;
        }
        // Compared unsigned, so a negative interval is kept as it is.
        const unsigned int interval = state.value < 30 ? 30u : state.value;
        m_mapStateIntervals.add(state.key, static_cast<int>(interval));
    }

    FList<FGStr<wchar_t>> sources;
    settings.getStringList(L"DirectConnectionServerList", sources);
    for (const FGStr<wchar_t>& source : sources) {
        // Each source gets a ";" after it, the last one too: two sources a and b give "a;b;".
        m_strServerListSources.append(FStrToken<wchar_t>(source.c_str()));
        m_strServerListSources.append(L";");
    }

    // Only an absolute folder, and only under the root prefix: root deletes
    // old files there.
    FGStr<wchar_t> logPath;
    if (settings.getString(L"LogPath", logPath) && logPath.c_str() != nullptr && logPath.c_str()[0] == L'/') {
        FGStr<wchar_t> folder = widenBytes(FSysRoot::path(narrowBytes(logPath).c_str()).c_str());
        // An existing folder keeps its mode; only one made here is set to 0755. If it can neither
        // be found nor made, the host's folder stays in use.
        bool usable = TFSysFile<wchar_t>::isDirectory(folder.c_str());
        if (!usable && TFSysFile<wchar_t>::makeDirectory(folder.c_str()) == 0) {
            ::chmod(narrowBytes(folder).c_str(), 0755);
            usable = true;
        }
        if (usable) {
            // The stored folder ends in one slash, so that file names can be appended directly.
            if (!endsWithSlash(folder)) {
                folder.append(L"/");
            }
            FSysInfoPaths::setUserLogDirW(folder.c_str());
            workingLogFolder = folder;
        }
    }
    // Runs after LogPath is settled, so the clean-up works on the folder this run will use.
    FSysTools::deleteOldLogAndDumps(workingLogFolder.c_str(), m_platform.clock().utcSeconds());

    enableTransferLog = settings.getBool(L"EnableTransferLog", false);
    enableClientTransferLog = settings.getBool(L"EnableClientTransferLog", false);
    FAppSuiteConfig& preferences = m_platform.preferences();
    unsigned long long stamp = 0;
    preferences.getData(L"InstallationTimestamp", stamp);
    if (stamp != 0 && !enableTransferLog) {
        // The subtraction is unsigned: a stamp ahead of the clock wraps to a huge age and is
        // treated as expired.
        const unsigned long long age = static_cast<unsigned long long>(m_platform.clock().utcSeconds()) - stamp;
        // An age of exactly 28800 seconds, 8 hours, still forces the log on; from 28801 the stamp
        // is cleared and later starts find none.
        if (age < InstallationTransferLogSeconds + 1) {
            forceTransferLog = true;
        } else {
            preferences.clearData(L"InstallationTimestamp");
        }
    }
}

void KmoHostService::verifyLogSettings(bool forceTransferLog, bool clientTransferLog, FGStr<wchar_t>& logFolder)
{
    bool on = forceTransferLog;
    if (!on) {
        FGStr<wchar_t> value;
        m_platform.preferences().getData(L"TransferLogEnabled", value);
        // Lower-cases the value in place, ASCII letters only, so that "TRUE" and "True" match the
        // comparison below. The pointer test covers a value without a buffer.
        for (wchar_t* p = value.str(); p != nullptr && *p != 0; ++p) {
            if (*p >= L'A' && *p <= L'Z') {
                *p = static_cast<wchar_t>(*p - L'A' + L'a');
            }
        }
        // Any non-zero number or "true" turns the log on; "0", an empty value or a missing
        // preference leaves it off. The emptiness test keeps readNumber() from being given an
        // empty text.
        on = (!value.isEmpty() && FXmlConfigFile::readNumber(value.c_str()) != 0) || value == L"true";
    }
    m_bTransferLogOn = on;
    m_bClientTransferLogOn = clientTransferLog;
    if (clientTransferLog) {
        // Written only when the client log is on; otherwise an earlier value stays in the
        // preferences.
        m_platform.preferences().setData(L"AdminSessionLogPath", logFolder);
    }
}

void KmoHostService::createTransferLogBook()
{
    try {
        FGStr<wchar_t> name = FSysInfoPaths::getNewLogFileNameW("KmoRSTransferLog_", processSuffix().c_str());
        // A continue within the same millisecond would write into the file
        // of the book before.
        while (name == m_strTransferLogName) {
            name = FSysInfoPaths::getNewLogFileNameW("KmoRSTransferLog_", processSuffix().c_str());
        }
        FRef<FLogBook> book(new FLogBookFile(name.c_str()));
        // Remembered only once the book exists, so a failed attempt leaves the earlier name in
        // place for the comparison above.
        m_strTransferLogName = name;
        attachLogBook(book);
        FTransferLog::useLogBook(book);
        // The lock covers just the change of the pointer, which transferLogBook() reads under the
        // same lock; creating the file and attaching the book happen outside it. Should anything
        // throw, the guard is released before the handler takes the lock again.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_transferLogBook = book;
    } catch (...) {
        CNSLog("KmoHostService: Failed to create FLogBookFile");
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_transferLogBook = nullptr;
    }
}

void KmoHostService::addUserLogRecord(const FLogRecord& record)
{
    addLogRecord(record);
    if (m_userLogBook) {
        m_userLogBook->add(record);
    }
}

void KmoHostService::addSysLog(FSysLogBase::LogType type, const FLogRecord& record)
{
    addUserLogRecord(record);
    FSysLogEntry entry(m_platform.sysLog(), type, 0);
    bool first = true;
    for (const FLogRecord::Item& item : record.Items()) {
        if (!first) {
            entry << L" ";
        }
        first = false;
        FGStr<wchar_t> text;
        // An empty item adds no text but still gets its separating space, so the places of the
        // items are kept.
        if (item) {
            text = item->toWString();
        }
        entry << text.c_str();
    }
}

FGStr<wchar_t> KmoHostService::ServiceName() const
{
    return m_strServiceName;
}

FMap<FGStr<wchar_t>, int> KmoHostService::stateIntervals()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_mapStateIntervals;
}

FMap<FGStr<wchar_t>, bool> KmoHostService::stateSuppressed()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_mapStateSuppressed;
}

FList<FRef<SubProcess>> KmoHostService::subProcesses()
{
    // The list is a copy, so a caller can walk it without the lock, but its references point to
    // the same SubProcess objects as the service's own list.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_listSubProcesses;
}

FRef<FLogBook> KmoHostService::transferLogBook()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_transferLogBook;
}

int64_t KmoHostService::inactivityReference()
{
    std::lock_guard<std::mutex> guard(m_inactivityLock);
    return m_inactivityReference;
}

int KmoHostService::detachedThreads()
{
    std::lock_guard<std::mutex> guard(m_detachedLock);
    return m_detachedCount;
}

void KmoHostService::addSubProcess(_KmoProcessInfo& info, SubProcess::SubProcessType type, int session,
                                   const wchar_t* name, const wchar_t* name2)
{
    // Created before the lock is taken, which then covers only the addition to the list.
    FRef<SubProcess> process(new SubProcess(info, session, name, name2, type));
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_listSubProcesses.add(process);
}

void KmoHostService::joinThread(FThread_T<pthread_t>& thread)
{
    thread.waitForThread();
}

KmoHostService::~KmoHostService()
{
    // Logged first, while the log books are still attached.
    FLogRecord record;
    record << "Service shutdown";
    addUserLogRecord(record);
    m_watchdog.stop();
    // No pipe handler may run on a service that is going.
    KmoHostService::stopMessenger();
    // The timed waits are woken before shutdown(), so that their threads need not run out their
    // time first.
    m_condUpdateWait.set();
    signalRegistrationWait();
    shutdown();
    // Every thread that uses the object ends before its members go; a
    // reply handled before the loop ended may have armed a wait again.
    signalRegistrationWait();
    m_condUpdateWait.set();
    m_condMainWake.set();
    m_condPause.set();
    m_condStateReader.set();
    {
        // Detached threads cannot be joined, so the count stands in for a join: it must reach 0
        // before the members they use are destroyed.
        std::unique_lock<std::mutex> guard(m_detachedLock);
        m_detachedDone.wait(guard, [this] { return m_detachedCount == 0; });
    }
    joinThread(m_threadUpdateWait);
    // Not joinThread(): another thread may already have taken the main thread's handle, so this
    // one also waits until the loop has returned.
    joinMainThread();
    joinThread(m_threadExecute);
    joinThread(m_threadPause);
    joinThread(m_threadRegistrationWait);
    joinThread(m_threadStateReader);
    joinThread(m_threadAutoupdate);
    // Events and the log book are let go only after the joins, since threads that are still ending
    // may use either.
    stopEventHandler();
    detachLogBook();
}

}  // namespace FSpace
