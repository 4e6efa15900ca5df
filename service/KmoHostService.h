#pragma once

// The one service object of the root daemon: its settings, log books and
// system-log entries, the search-and-connect loop with its back-off, pause
// and continue, and every way it ends. The stages the loop calls (search,
// connection, state reports, the pipe) are virtual, so that tests can script
// them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ActivityWatchdog.h"
#include "AgentProcess.h"
#include "FComHttpSearch.h"
#include "FComHeaderCompression.h"
#include "FComPackager.h"
#include "FComPipeMessenger.h"
#include "FComSearchBlocker.h"
#include "FComSessionFinder.h"
#include "FService.h"
#include "FSysLog.h"
#include "FTypeContainer.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeThread.h"
#include "FTypeTime.h"
#include "KRSMessage.h"
#include "KmoRemotePortmapper.h"
#include "KmoServicePlatform.h"
#include "SubProcess.h"

namespace FSpace {

class FLogBook;

class KmoHostService : public FService,
                       public FEventInterfaceHandler<IFComPackagerEventInterface>,
                       public FThreadLock_T<pthread_mutex_t> {
public:
    static constexpr const wchar_t* Version = L"3.20.62.2913";
    // The marker default of the seconds settings: the built-in value stays.
    static constexpr unsigned int KeepDefault = static_cast<unsigned int>(-2222);
    // A stamp younger than this forces the transfer log on.
    static constexpr uint64_t InstallationTransferLogSeconds = 28800;

    // On the Linux platform.
    explicit KmoHostService(FServiceContainer& host);
    // The timing is copied; the platform must outlive the service.
    KmoHostService(FServiceContainer& host, KmoServicePlatform& platform,
                   const KmoServiceTiming& timing = KmoServiceTiming::fromEnvironment());
    ~KmoHostService() override;

    FGStr<wchar_t> ServiceName() const override;
    int onServiceStart() override;
    int onServiceStop() override;

    virtual bool onInit();
    virtual int onServicePause();
    virtual int onServiceContinue();
    virtual void notifyActivity();
    virtual void pauseService();
    virtual void continueService(bool waitForPauseThread);
    virtual bool checkDoPause();
    virtual bool checkInPauseInterval();
    virtual void pauseThread();
    virtual void disconnectPackager();
    virtual void lockedStatusReceived(unsigned int sessionId, bool locked);
    virtual void addStatusValues(FMap<FGStr<wchar_t>, FGStr<wchar_t>>& values);
    virtual void remoteAccessInfoReceived(bool enabled, const FTime& begin, const FTime& end);

    // The packager's events (the connection's).
    void onPackagerConnecting(IFComPackager* packager) override;
    void onPackagerConnectionOpen(IFComPackager* packager) override;
    void onPackagerConnected(IFComPackager* packager) override;
    void onPackagerConnectFailed(IFComPackager* packager, unsigned int error) override;
    void onPackagerConnectionFailure(IFComPackager* packager, unsigned int error) override;
    void onPackagerDisconnecting(IFComPackager* packager) override;
    void onPackagerDisconnected(IFComPackager* packager, bool failure) override;
    void onPackagerReconnecting(IFComPackager* packager) override;
    void onPackagerReconnected(IFComPackager* packager) override;
    void onPackagerRequiresInfo(IFComPackager* packager, FComTransporterProperty key, bool& cancel) override;
    void onPackageReceived(IFComPackager* packager, int id) override;
    void onPackageSent(IFComPackager* packager, int id) override;
    void onPackagerProtocolError(IFComPackager* packager, unsigned int code) override;
    virtual void onFastPackageReceived(IFComPackager* packager, FComFastPackage* package) override;
    virtual void onProcessQueuedPackages(IFComPackager* packager);
    void onFastPackageSent(IFComPackager* packager, FComFastPackage* package) override;
    void onTransporterSent(IFComPackager* packager) override;

    // Replies and commands of the server.
    virtual void onRegisterService(bool success, int code, const wchar_t* text, FGUID guid);
    virtual void onUnregisterService(bool success, int code, const wchar_t* text);
    virtual void onUpdateServiceState(bool success, int code, const wchar_t* text, const wchar_t* state);
    virtual void onUpdateServiceRegistration(bool success, int code);
    virtual void onServiceConnect(const wchar_t* command, const wchar_t* parameters);
    virtual void onServiceAutoUpdateNotification(const wchar_t* url);
    virtual void onServiceWOLNotification(const wchar_t* mac);
    virtual void onActivityTicker();
    virtual void onOnline();
    virtual void onOffline();
    virtual void onIdle();
    virtual void onServerConnected(const wchar_t* server);
    virtual void onServerConnectFailed(const wchar_t* server, int code, const wchar_t* text);
    virtual void onServerDisconnected(const wchar_t* server, int code, const wchar_t* text);
    // The session-server search's failures and warnings, logged; they run
    // on the search's request threads.
    void ServerSearch_Failed(FComSearch* search, FComSearch::SearchWarningArg& arg);
    void ServerSearch_Warning(FComSearch* search, FComSearch::SearchWarningArg& arg);

    // The stages of the loop, built by their own parts.
    virtual FGStr<wchar_t> findKmoServer();
    // True when a connection stood during the call.
    virtual bool runConnection(const FList<FGStr<wchar_t>>& servers, bool allTransports);
    virtual bool updateServiceState(FGUID guid, bool online, const wchar_t* state, const wchar_t* updateError);
    virtual bool startMessenger();
    virtual void stopMessenger();

    // The connection: the packager over the transports (TCP, then HTTP and
    // HTTPS when all), not yet connected; a test gives its own.
    virtual FRef<IFComPackager> createPackager(unsigned short port, bool allTransports);
    // "host" or "host:port": the host before the first colon; the port of
    // the digits right after it (low 16 bits), 0 when none, 5000 without a colon.
    static void splitServer(const FGStr<wchar_t>& server, FGStr<wchar_t>& host, unsigned short& port);
    // One record's text to the server; true when the packager took it.
    bool sendMessage(const char* xml);
    // Requests of the registration; true when written and sent.
    bool registerService(int servicetype, const wchar_t* name, const wchar_t* parentFolder,
                         const FArray<FGStr<wchar_t>>& infoLines, FGUID oldService, FGStr<wchar_t> pcKey,
                         bool replaceExisting, FGStr<wchar_t> macAddress);
    bool unregisterService(FGUID service);
    bool updateServiceRegistration(FGUID service);
    void sendCapabilityHandshake();
    // Waits timeout times the registration unit for a reply; generation is
    // the wait event's count when the wait was started.
    void threaded_waitreg(int timeout, FGStr<wchar_t> name, bool shutdownOnTimeout, uint64_t generation);
    // threaded_waitreg on a detached thread that the destructor waits for.
    void startRegistrationWait(int timeout, FGStr<wchar_t> name, bool shutdownOnTimeout);
    void threaded_updatewait();
    void threaded_statereader();
    // The MAC text of the adapters: each entry's MAC and ";". A member, not
    // a free function: the adapters come from the service's platform, which
    // tests script.
    FGStr<wchar_t> getMACAddressString();
    // The registration-wait event set, its count moved first.
    void signalRegistrationWait();
    uint64_t registrationWaitGeneration() const noexcept { return m_registrationGeneration.load(); }
    FGUID serviceGuid();
    FGStr<wchar_t> registrationName();
    FGStr<wchar_t> currentServer();
    FGStr<wchar_t> registeredMac();
    int failureCount();
    bool stateReaderRunning();
    size_t reportedStateCount();
    // The state reader's cache, for its own thread and the tests.
    void setReportedState(const FGStr<wchar_t>& key, const FGStr<wchar_t>& value);
    // The state reports. partialUpdateServiceStates takes one group's
    // values (its keys under prefix) into the reported-values memory and
    // sends what changed; sendCurrentState sends a state text while
    // reporting is active. The state reader's thread alone calls them.
    void partialUpdateServiceStates(const wchar_t* prefix, const FMap<FGStr<wchar_t>, FGStr<wchar_t>>& values);
    void sendCurrentState(const wchar_t* stateData);
    // The nine values of each graphical login session.
    FMap<FGStr<wchar_t>, FGStr<wchar_t>> sessionStateValues();
    // "127.0.0.1" or the address of one of the machine's adapters, whose
    // list is read again when 10 minutes have passed; the reader's thread.
    bool isLocalIP(const FGStr<wchar_t>& address);

    bool isUnregisterMode() const noexcept { return m_bUnregisterMode; }
    bool isPaused();
    void setTiming(const KmoServiceTiming& timing) { m_timing = timing; }
    const KmoServiceTiming& timing() const noexcept { return m_timing; }

    void verifyLogSettings(bool forceTransferLog, bool clientTransferLog, FGStr<wchar_t>& logFolder);
    void createTransferLogBook();
    // The record to the service log and the user log book, and its items,
    // joined by single spaces, as one system-log entry of that type.
    void addSysLog(FSysLogBase::LogType type, const FLogRecord& record);

    void waitForNetworkAvailable();
    void runRemoteService();
    void checkForActiveSession();
    void addSubProcess(_KmoProcessInfo& info, SubProcess::SubProcessType type, int session, const wchar_t* name,
                       const wchar_t* name2);

    // The pipe: its handlers run on the reading thread of the connection,
    // one after the other under the event's lock.
    void Msg_DataReceived(FComMessenger* messenger, FComMessenger::DataReceivedArg& message);
    void Msg_Error(FComMessenger* messenger, int& code);
    int sendResult(FComMessenger& messenger, const wchar_t* target, const wchar_t* requestData, unsigned int statusCode);
    int sendStatus(FComMessenger& messenger, const wchar_t* target, const wchar_t* requestData);
    // The agents of the login sessions.
    void agentRegistered(const wchar_t* messageAddress, unsigned int sessionId, const wchar_t* user,
                         unsigned long long processId);
    void agentUnregistered(const wchar_t* messageAddress, unsigned int sessionId, const wchar_t* user,
                           unsigned long long processId);
    FGStr<wchar_t> agentMessageAddress(unsigned int sessionId);
    FGStr<wchar_t> findAgentMessageAddress(unsigned int sessionId, const wchar_t* user);
    void executeKalmoRebootCommand();
    // The client launches and the processes recorded.
    FList<FRef<SubProcess>> getRunningSubprocesses();
    // Virtual so that a test can stand in for the agent's side. Without an
    // agent of the session the start is held for it (LaunchHeld); one
    // that no agent takes in time is logged as failed.
    virtual int launchKalmoClient(const wchar_t* parameters, unsigned int sessionId, const wchar_t* text);
    // The answer for a held start, in the place of a send result: nothing
    // has gone out yet, so not 0, and it may still go out, so no messenger
    // error. No caller acts on it.
    static constexpr int LaunchHeld = static_cast<int>(0x80000100u);
    // One held start per session, a newer one in the place of the older;
    // beyond this many sessions the oldest goes.
    static constexpr size_t MaxHeldLaunches = 8;
    // The sessions of the held starts, oldest first.
    std::vector<unsigned int> heldLaunches();
    // The body of an "exec:" command's thread, one at a time on m_threadExecute.
    virtual void threaded_performExecute(unsigned int session, bool impersonate, FGStr<wchar_t> program,
                                         FGStr<wchar_t> arguments, FGStr<wchar_t> url);
    // Downloads url over HTTPS into a file of the service's private folder
    // named after program's last component (a default name when program is
    // empty); program then names that file. True when the whole body was written.
    bool downloadExe(FGStr<wchar_t> url, FGStr<wchar_t>& program);
    // A URL for a log line: tokens and the password of its user information masked.
    static FGStr<wchar_t> maskedUrl(const FGStr<wchar_t>& url);
    // The folder the downloads go to, made once per process (0700); empty
    // when it cannot be made.
    static FGStr<wchar_t> executeFolder();
    // The automatic update's thread, one at a time on m_threadAutoupdate:
    // the archive over HTTPS, its signature checked before it is saved into
    // executeFolder(), unpacked, and the installer in it started and waited for.
    virtual void threaded_performAutoupdate(FGStr<wchar_t> url);
    // The HTTP client of the update's download; a test gives a scripted one.
    virtual FRef<FComHttpBase> createUpdateClient();
    bool autoupdateRunning();
    // KmoProcessController::CreateSessionProcess; a test looks at the file there.
    virtual unsigned int createSessionProcess(const FGStr<wchar_t>& commandLine, _KmoProcessInfo& info,
                                              unsigned int session, bool impersonate);
    // Most sub-process records kept.
    static constexpr long MaxSubProcesses = 1024;
    // The client start pending over a reboot: "<root>/var/lib/com.kalmo.remote/relaunch".
    static std::string relaunchRecordPath();
    struct RelaunchRecord {
        uid_t uid = 0;
        std::string commandLine;
    };
    // The record's text: the requester's uid in decimal, a line feed, the
    // command line (empty for a client that had none). None for any other text.
    static std::optional<RelaunchRecord> parseRelaunchRecord(const std::string& text);
    static constexpr size_t MaxRelaunchRecord = 4096;
    FMap<unsigned int, FRef<AgentProcess>> agents();
    // The last RemoteAccess values.
    bool remoteAccessIntervalEnabled();

    void initShutdown();
    void shutdown();
    void delayedShutdown(int milliseconds);
    void initThreadedShutdown();

    // The host a lookup of which shows that the network works: the first
    // direct server's host, else the first server-list source's, else the
    // first built-in update host.
    FGStr<wchar_t> networkProbeHost();

    // Read by the tests and the later parts.
    const FList<FGStr<wchar_t>>& directServers() const noexcept { return m_listDirectServers; }
    const FGStr<wchar_t>& serverListSources() const noexcept { return m_strServerListSources; }
    int connectTimeout() const noexcept { return m_iConnectTimeout; }
    int idleInterval() const noexcept { return m_iIdleInterval; }
    int noConnectionWait() const noexcept { return m_iNoConnectionWait; }
    int noConnectionMaxWait() const noexcept { return m_iNoConnectionMaxWait; }
    unsigned int updateSearchWait() const noexcept { return m_uUpdateSearchWait; }
    unsigned int sessionSearchWait() const noexcept { return m_uSessionSearchWait; }
    unsigned int registrationTimeout() const noexcept { return m_uRegistrationTimeout; }
    unsigned int retryLimit() const noexcept { return m_uRetryLimit; }
    unsigned int portmapperCommandPort() const noexcept { return m_uPortmapperCommandPort; }
    bool transferLogOn() const noexcept { return m_bTransferLogOn; }
    bool clientTransferLogOn() const noexcept { return m_bClientTransferLogOn; }
    const FGStr<wchar_t>& clientProgramPath() const noexcept { return m_strClientPath; }
    FGStr<wchar_t> logFolder() const { return FGStr<wchar_t>(FStrToken<wchar_t>(m_strLogFolder)); }
    FMap<FGStr<wchar_t>, int> stateIntervals();
    FMap<FGStr<wchar_t>, bool> stateSuppressed();
    FList<FRef<SubProcess>> subProcesses();
    FRef<FLogBook> userLogBook() const { return m_userLogBook; }
    FRef<FLogBook> transferLogBook();
    int64_t inactivityReference();
    using ServerSearch = FComSearchBlocker<FComSearchQuickestHttp>;
    // A server text as a search candidate: "http://" unless it names a
    // scheme, "/" at its end, then ";".
    static FGStr<wchar_t> serverCandidate(const FGStr<wchar_t>& server);
    // A "DirectConnectionServer" as a candidate: a URL as serverCandidate
    // makes it, "host" or "host:port" read as the client reads it (the
    // default port when none is given). Empty, with why in reason, when it
    // is neither.
    static FGStr<wchar_t> directServerCandidate(const FGStr<wchar_t>& server, std::string& reason);
    // Every host of every range, in order, as candidates.
    static FGStr<wchar_t> serverCandidates(const FList<FComSessionFinder::ServerRange>& ranges);
    // The "host" or "host:port" of a URL: scheme and path off.
    static FGStr<wchar_t> serverOfUrl(const FGStr<wchar_t>& url);
    FGStr<wchar_t> lastError();
    ServerSearch& updateServerSearch() noexcept { return m_searchUpdate; }
    ServerSearch& sessionServerSearch() noexcept { return m_searchSession; }
    // Threads started detached that have not yet ended.
    int detachedThreads();

protected:
    // The user log book's record, when there is one, beside the service log.
    void addUserLogRecord(const FLogRecord& record);
    // The loop's current packager, for the connection.
    void setCurrentPackager(const FRef<IFComPackager>& packager);
    // A record by its root name to its handler; other roots to the port
    // mapper when one is set.
    void dispatchRecord(const std::string& root, const char* header, FComMessage& message);
    // Runs body on a detached thread that the destructor waits for; false
    // when no thread could start, and body does not run.
    bool startDetached(std::function<void()> body);
    // What the Status reply reports of the server link.
    void setStatusFacts(const FGStr<wchar_t>& server, const FGStr<wchar_t>& lastError,
                        const FGStr<wchar_t>& registrationName);
    // Ends the loop and the pause without telling the host, and waits for
    // both threads and an execution thread: a subclass whose stages the
    // threads call does so in its own destructor.
    void stopServiceThreads();
    // Wakes the registration waits and waits for every detached thread,
    // which call virtual members too (a time-out logs): for a subclass's
    // destructor, after stopServiceThreads.
    void endDetachedThreads();

    KmoServicePlatform& m_platform;
    KmoServiceTiming m_timing;

private:
    // The peer of a pipe connection.
    struct PipePeerIdentity {
        bool known = false;
        uid_t uid = 0;
        pid_t pid = 0;
    };
    PipePeerIdentity pipePeer(FComMessenger& messenger, const FGStr<wchar_t>& sender);
    void dispatchElement(FComMessenger& messenger, const FGStr<wchar_t>& sender, const char* text, long length);
    void logRefused(const std::string& element, const PipePeerIdentity& peer);
    bool isConsoleUser(const PipePeerIdentity& peer);
    // Whether session is -1 or one of the account's login sessions.
    bool isSessionOfAccount(const std::string& user, unsigned int session);
    void addStatusValuesFor(FMap<FGStr<wchar_t>, FGStr<wchar_t>>& values, const std::optional<FGStr<wchar_t>>& onlyUser);
    int sendStatusFor(FComMessenger& messenger, const wchar_t* target, const wchar_t* requestData,
                      const std::optional<FGStr<wchar_t>>& onlyUser);
    bool writeRelaunchRecord(uid_t uid, const std::string& commandLine);
    // An agent's address is a descriptor number, which a later connection
    // of any account may get once the agent's has closed: the connection
    // must still be the agent process's.
    bool agentStillAt(FComMessenger& pipe, const FGStr<wchar_t>& address);
    std::optional<RelaunchRecord> takeRelaunchRecord();
    FRef<FComMessengerPipe> messenger();
    // The address of the live agent that a start for the session goes to
    // (0xFFFFFFFF: the console's), empty when none is connected.
    FGStr<wchar_t> launchAddress(FComMessenger& pipe, unsigned int sessionId);
    void logLaunch(const FGStr<wchar_t>& address, int result, const std::string& element);
    // A start that found no agent, kept for the next registrations; false
    // when the pipe is closing.
    bool holdLaunch(unsigned int sessionId, const std::string& element);
    // After a registration: the held starts whose agent is there now go out.
    void deliverHeldLaunches();
    // The held starts fail, and none is held until the pipe starts again.
    void dropHeldLaunches();
    // Fails each held start whose time is up, until none is held.
    void heldLaunchWaiter();

    void construct();
    // One tick of the state reader.
    void stateReaderTick();
    // The steps of the server's commands.
    void connectConsoleUser(const FGStr<wchar_t>& parameters);
    void connectNamedSession(const FGStr<wchar_t>& fieldsText, const FGStr<wchar_t>& parameters);
    void startExecute(const FGStr<wchar_t>& parameters);
    void setStateSuppression(const FGStr<wchar_t>& parameters);
    void enableStateReport(const FGStr<wchar_t>& lower);
    void readSettings(class FXmlConfigFile& settings, FGStr<wchar_t>& workingLogFolder, bool& forceTransferLog,
                      bool& enableTransferLog, bool& enableClientTransferLog);
    void startMainThread();
    void mainThread();
    // Several threads join the main thread (the pause thread, a shutdown,
    // the destructor); only one of them gets its handle, so each also waits
    // until the loop has returned.
    void joinMainThread();
    void joinThread(FThread_T<pthread_t>& thread);
    // Runs body on a detached thread that the destructor waits for.
    void startDetached(void (KmoHostService::*body)());
    void delayedShutdownThread();
    void configureSearch(ServerSearch& search);
    void setLastError(const FGStr<wchar_t>& text);

    FGStr<wchar_t> m_strServiceName;
    // Read by the loop, cleared by every thread that ends it.
    std::atomic<bool> m_bRunning{false};
    FThread_T<pthread_t> m_threadMain;
    KmoServiceEvent m_condMainWake;
    FGStr<wchar_t> m_strHttpConfig;
    FGStr<wchar_t> m_strProxyUser;
    FGStr<wchar_t> m_strProxyPassword;
    int m_httpVersion = 0;
    KmoServiceEvent m_condConnected;
    KmoServiceEvent m_condDisconnected;
    FRef<IFComPackager> m_packager;
    FRef<KmoRemotePortmapper> m_portmapper;
    // Turns compressed headers back into text; the receive thread alone.
    FComMessageEncoder m_messageEncoder{true};
    FRef<FLogBook> m_transferLogBook;
    FGStr<wchar_t> m_strTransferLogName;
    FGStr<wchar_t> m_strCurrentServer;
    FGStr<wchar_t> m_strLastError;
    FList<FGStr<wchar_t>> m_listDirectServers;
    FGStr<wchar_t> m_strServerListSources;
    int m_iConnectTimeout = 5000;
    int m_iIdleInterval = 5000;
    int m_iNoConnectionWait = 10000;
    int m_iNoConnectionMaxWait = 600000;
    double m_dWaitGrowth = 2.0;
    unsigned int m_uUpdateSearchWait = 10000;
    unsigned int m_uSessionSearchWait = 10000;
    // The service's lock may be held while a search's result lock is
    // taken, never the other way round. Each destructor waits for its
    // request threads.
    ServerSearch m_searchUpdate{10000};
    ServerSearch m_searchSession{10000};
    bool m_bTransferLogOn = true;
    bool m_bClientTransferLogOn = false;
    FMStr<wchar_t> m_strLogFolder;
    bool m_bPaused = false;
    bool m_bRemoteAccessInterval = false;
    FTime m_timeRemoteAccessBegin;
    FTime m_timeRemoteAccessEnd;
    FThreadLock_T<pthread_mutex_t> m_secondLock;
    FThread_T<pthread_t> m_threadPause;
    KmoServiceEvent m_condPause;
    // Held by a pause or a continue from start to end: a pause that began
    // while a continue waits for the pause thread would start the next
    // pause thread in its place, and the continue would wait for that one.
    std::mutex m_pauseTransition;
    FGStr<wchar_t> m_strRegisteredMac;
    FRef<FLogBook> m_userLogBook;
    FThread_T<pthread_t> m_threadRegistrationWait;
    KmoServiceEvent m_condRegistrationWait;
    // Moved by every set of the event before it is set.
    std::atomic<uint64_t> m_registrationGeneration{0};
    KmoServiceEvent m_condUpdateWait;
    FThread_T<pthread_t> m_threadUpdateWait;
    FThread_T<pthread_t> m_threadExecute;
    bool m_bUnregisterMode = false;
    bool m_bStateReportActive = false;
    FGUID m_guidService;
    FGStr<wchar_t> m_strRegistrationName;
    bool m_bRegistrationChecked = false;
    FThread_T<pthread_t> m_threadStateReader;
    KmoServiceEvent m_condStateReader;
    int m_iFailureCount = 0;
    // A retry of a failed online report waits (service lock): failures
    // meanwhile are covered by it.
    bool m_bUpdateRetryPending = false;
    unsigned int m_uRetryLimit = 10;
    FGStr<wchar_t> m_strClientPath;
    // Why a setting could not be read; the service does not start with one.
    std::string m_strSettingsError;
    unsigned int m_uRegistrationTimeout = 30;
    unsigned int m_uPortmapperCommandPort = 5011;
    // Under the service lock; set while an update thread runs its path.
    bool m_bAutoupdateRunning = false;
    FThread_T<pthread_t> m_threadAutoupdate;
    // The state reader's thread alone: the adapter cache with the reader
    // clock's seconds of its filling, and each key's last probe.
    FSysInfoNetAdapters::EntryList m_listIPAdapters;
    bool m_bIPAdaptersRead = false;
    int64_t m_timeIPAdaptersRead = 0;
    FMap<FGStr<wchar_t>, int64_t> m_mapStateLastRead;
    FMap<FGStr<wchar_t>, FGStr<wchar_t>> m_mapReportedStates;
    FMap<FGStr<wchar_t>, int> m_mapStateIntervals;
    FMap<FGStr<wchar_t>, bool> m_mapStateSuppressed;
    FGStr<wchar_t> m_strLastAutoupdateError;
    FList<FRef<SubProcess>> m_listSubProcesses;
    bool m_bSubProcessLimitLogged = false;
    // The pipe's listener, under the service lock.
    FRef<FComMessengerPipe> m_messenger;
    FMap<unsigned int, FRef<AgentProcess>> m_mapAgents;
    // The held starts, in the order of their deadlines; never taken
    // together with the service lock.
    struct HeldLaunch {
        uint64_t id = 0;
        unsigned int session = 0;
        std::string element;
        int64_t deadline = 0;  // on the clock's steady milliseconds
    };
    std::mutex m_heldLock;
    std::condition_variable m_heldDone;
    std::deque<HeldLaunch> m_heldLaunches;
    uint64_t m_heldCount = 0;
    bool m_heldClosed = false;
    bool m_heldWaiterActive = false;
    KmoServiceEvent m_heldWake;
    // Each connection's bytes cut into elements, by descriptor, dropped at
    // its read error.
    std::mutex m_cutterLock;
    std::map<int, KRSElementCutter> m_cutters;
    ActivityWatchdog m_watchdog;
    std::mutex m_inactivityLock;
    int64_t m_inactivityReference = 0;
    std::mutex m_mainLock;
    std::condition_variable m_mainEnded;
    bool m_mainActive = false;
    // The detached threads still running, which the destructor waits for.
    std::mutex m_detachedLock;
    std::condition_variable m_detachedDone;
    int m_detachedCount = 0;
};

}  // namespace FSpace
