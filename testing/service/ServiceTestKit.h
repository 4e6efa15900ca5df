#pragma once

// The service's test kit: a recording clock that answers at once, a host on
// a temporary root, the scripted platform, the temporary root itself and a
// supervisor that runs the daemon as a child the way systemd does.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FAppSuiteConfig.h"
#include "KmoServiceGuidFile.h"
#include "FServiceContainer.h"
#include "FSysLog.h"
#include "KmoServicePlatform.h"
#include "PeerProcess.h"

namespace FSpace {
class RemoteAppSuitePrefs;
}

namespace FSpace::Testing {

// Every timed wait and sleep is recorded with its length and answered at
// once: a set event gives 1, else the wait times out and the virtual time
// moves on by its length. blockAfterTimeouts(n) makes waits after the n-th
// further time-out block until their event is set or allowTimeouts lets
// them time out, for threads that would spin or must go in step;
// holdSleeps(ms) holds the sleeps of that length until releaseSleeps().
class ServiceTestClock : public KmoServiceClock {
public:
    struct Step {
        bool sleep;
        unsigned int milliseconds;
        int result;  // of a wait
    };

    explicit ServiceTestClock(int64_t start = 1700000000) : m_milliseconds(start * 1000) {}

    int64_t utcSeconds() override;
    // The virtual time, which waits that time out and sleeps move on.
    int64_t steadyMilliseconds() override;
    int timedWait(KmoServiceEvent& event, unsigned int milliseconds) override;
    void sleep(unsigned int milliseconds) override;

    void setUtcSeconds(int64_t seconds);
    void advance(int64_t milliseconds);
    void blockAfterTimeouts(size_t count);
    // Lets that many more waits time out.
    void allowTimeouts(size_t count);
    void holdSleeps(unsigned int milliseconds);
    void releaseSleeps();

    std::vector<Step> steps() const;
    std::vector<unsigned int> waits() const;   // the lengths of the waits
    std::vector<unsigned int> sleeps() const;  // the lengths of the sleeps
    // Waits (real time, at most the timeout) until a step matches.
    bool waitForSteps(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool waitForHeldSleep(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits (real time) until a wait of that length blocks past its
    // time-out budget, so an event set afterwards is known to end it.
    bool waitForBlockedWait(unsigned int milliseconds,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    int64_t m_milliseconds;
    std::vector<Step> m_steps;
    size_t m_timeouts = 0;
    size_t m_blockAfter = SIZE_MAX;
    unsigned int m_heldLength = 0;
    bool m_holding = false;
    size_t m_heldSleepers = 0;
    std::vector<unsigned int> m_blockedWaits;  // lengths of the waits blocked now
};

// A system-log writer that keeps every entry.
class RecordingSysLog : public FSysLogBase {
public:
    struct Entry {
        LogType type;
        unsigned int eventId;
        std::vector<std::string> lines;
    };
    RecordingSysLog() : FSysLogBase(L"KalmoHostSvc") {}
    unsigned int write(LogType type, unsigned int eventId, const FList<FGStr<wchar_t>>& lines) override;
    std::vector<Entry> entries() const;

private:
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
};

// A short temporary root with the service's folders: etc/kalmo/<folder>,
// var/log/com.kalmo.remote and the store's registry folder, all 0755. It
// sets KMO_ROOT_PREFIX and the user log folder for its lifetime.
class ServiceRoot {
public:
    ServiceRoot();
    ~ServiceRoot();
    ServiceRoot(const ServiceRoot&) = delete;
    ServiceRoot& operator=(const ServiceRoot&) = delete;

    const std::string& path() const { return m_dir.path(); }
    std::string configFolder() const;
    std::string settingsPath() const;
    std::string logFolder() const;
    // Writes "settings.xml" with that mode and owner (root when 0).
    bool writeSettings(const std::string& text, mode_t mode = 0644, uid_t owner = 0) const;
    // The settings file of the given children of the root element.
    static std::string settingsText(const std::string& children);
    // The files of a folder whose names begin with prefix, sorted.
    static std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix);

private:
    TempDir m_dir;
    std::unique_ptr<ScopedEnv> m_root;
};

// The host of a service under test on a ServiceRoot.
class ServiceTestContainer : public FServiceContainer {
public:
    explicit ServiceTestContainer(const ServiceRoot& root, std::vector<std::string> arguments = {});

    const FAppContext& Context() const override { return m_context; }
    FGStr<wchar_t> getServiceLogFilePath(FService& service) const override;
    FGStr<wchar_t> getServiceConfigFilePath(FService& service, const wchar_t* file) const override;
    void serviceTerminated(FService& service, int code) override;
    unsigned int performSystemReboot(FService& service) override;
    unsigned int performSystemShutdown(FService& service) override;
    unsigned int performSessionLogout(FService& service, unsigned long long session) override;
    unsigned int startProcessForService(FService& service, const wchar_t* program,
                                        const FList<FGStr<wchar_t>>& arguments, const wchar_t* logText,
                                        bool wait) override;

    // The answer of the four system operations.
    void scriptAnswer(unsigned int answer);
    int terminations() const;
    bool waitForTermination(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // "reboot", "shutdown", "logout <session>", "start <program> <arguments...>" (blank-separated;
    // " wait" after them when asked to wait).
    std::vector<std::string> operations() const;

private:
    const ServiceRoot& m_root;
    FAppContext m_context;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    int m_terminations = 0;
    unsigned int m_answer = 0;
    std::vector<std::string> m_operations;
};

// A store over another that fails on demand: a set or clear of a key given
// to failWrites answers that code and changes nothing.
class FailingStore : public FAppSuiteConfig {
public:
    explicit FailingStore(FAppSuiteConfig& inner) : FAppSuiteConfig(L"com.kalmo.remote"), m_inner(inner) {}
    // 0 lets the key's writes through again.
    void failWrites(const std::string& key, unsigned int code);

    unsigned int getData(const wchar_t* key, bool& value) override { return m_inner.getData(key, value); }
    unsigned int getData(const wchar_t* key, unsigned int& value) override { return m_inner.getData(key, value); }
    unsigned int getData(const wchar_t* key, unsigned long long& value) override
    {
        return m_inner.getData(key, value);
    }
    unsigned int getData(const wchar_t* key, FGStr<wchar_t>& value) override { return m_inner.getData(key, value); }
    unsigned int setData(const wchar_t* key, const bool& value) override;
    unsigned int setData(const wchar_t* key, const unsigned int& value) override;
    unsigned int setData(const wchar_t* key, const unsigned long long& value) override;
    unsigned int setData(const wchar_t* key, const wchar_t* value) override;
    unsigned int setData(const wchar_t* key, const FGStr<wchar_t>& value) override;
    unsigned int clearData(const wchar_t* key) override;

private:
    unsigned int failure(const wchar_t* key) const;
    FAppSuiteConfig& m_inner;
    mutable std::mutex m_lock;
    std::vector<std::pair<std::string, unsigned int>> m_failures;
};

// The scripted platform: a test clock, a network probe that fails as often
// as scripted, a counting proxy source, a recording system log and the
// preference store on the root (made once KMO_ROOT_PREFIX is set).
class ServiceTestPlatform : public KmoServicePlatform {
public:
    ServiceTestPlatform();
    ~ServiceTestPlatform() override;

    KmoServiceClock& clock() override { return m_clock; }
    // The system's: a watchdog on the clock that answers at once would end
    // the test program.
    KmoServiceClock& watchdogClock() override { return KmoServiceClock::system(); }
    int probeHost(const std::string& host, int& error) override;
    void readProxySettings() override;
    FAppSuiteConfig& preferences() override { return m_failingPreferences; }
    FSysLogBase& sysLog() override { return m_sysLog; }
    // The scripted adapters once scriptAdapters was called, else the machine's.
    unsigned int networkAdapters(FSysInfoNetAdapters::EntryList& list) override;
    // The root's "RemoteGuid" file, through a store that fails on demand.
    FAppSuiteConfig& guidStore() override { return m_guidStore; }
    FailingStore& failingPreferences() { return m_failingPreferences; }
    FailingStore& failingGuidStore() { return m_guidStore; }

    struct Adapter {
        std::string ip;
        std::string name;
        std::string mac;  // empty: the interface has none
    };
    // What networkAdapters answers from now on; fail: 0x80000000 and nothing.
    void scriptAdapters(std::vector<Adapter> adapters, bool fail = false);

    // The probe fails (EAI_AGAIN) this many times, then answers 0; a
    // negative count fails for ever.
    void failProbes(int count);
    int probes() const;
    std::vector<std::string> probedHosts() const;
    int proxyReads() const;

    ServiceTestClock& testClock() { return m_clock; }
    RecordingSysLog& recordingSysLog() { return m_sysLog; }

    // The state reader's clock: the system's unless set (before the reader
    // starts), since a reader on a clock that answers at once would spin.
    KmoServiceClock& stateReaderClock() override
    {
        KmoServiceClock* clock = m_stateReaderClock.load();
        return clock != nullptr ? *clock : KmoServiceClock::system();
    }
    void setStateReaderClock(KmoServiceClock* clock) { m_stateReaderClock.store(clock); }

private:
    ServiceTestClock m_clock;
    std::atomic<KmoServiceClock*> m_stateReaderClock{nullptr};
    RecordingSysLog m_sysLog;
    std::unique_ptr<RemoteAppSuitePrefs> m_store;
    std::unique_ptr<FAppSuiteConfig> m_preferences;
    FailingStore m_failingPreferences{*m_preferences};
    KmoServiceGuidFile m_guidFile;
    FailingStore m_guidStore{m_guidFile};
    mutable std::mutex m_lock;
    bool m_adaptersScripted = false;
    bool m_adaptersFail = false;
    std::vector<Adapter> m_adapters;
    int m_failures = 0;
    int m_probes = 0;
    int m_proxyReads = 0;
    std::vector<std::string> m_hosts;
};

// Runs a daemon as a child in its own process group (its arguments then
// "--foreground", with KMO_ROOT_PREFIX and KMO_SERVICE_TIMING), starting it
// again after each exit with status 0, as systemd's Restart=always does for
// a self-end. Ends the child by its pid.
class DaemonSupervisor {
public:
    struct Run {
        pid_t pid;
        int status;  // the exit status, or 128 + signal; -1 while running
        std::chrono::steady_clock::time_point started;
        std::chrono::steady_clock::time_point ended;
    };

    DaemonSupervisor(std::string program, std::string root, std::string timing = "",
                     std::vector<std::string> arguments = {});
    ~DaemonSupervisor();
    DaemonSupervisor(const DaemonSupervisor&) = delete;
    DaemonSupervisor& operator=(const DaemonSupervisor&) = delete;

    // Before start: argv[0] of the child (the unit's label; the program
    // path when unset), extra "NAME=value" environment entries, a network
    // namespace of its own for each run (unshare -n), a folder that takes
    // each run's standard output and error as run-<n>.txt (1-based), and
    // the number of runs after which no restart follows (0: no limit).
    void setArgv0(std::string argv0) { m_argv0 = std::move(argv0); }
    void setEnvironment(std::vector<std::string> entries) { m_environment = std::move(entries); }
    void setNetNamespace(bool own) { m_netNamespace = own; }
    void setOutputFolder(std::string folder) { m_outputFolder = std::move(folder); }
    void setMaxRuns(size_t runs) { m_maxRuns = runs; }
    // The output file of a run (1-based), under the output folder.
    std::string outputOf(size_t run) const;
    // The "ASAN_OPTIONS=..." entry that leaves the crash signals to the
    // daemon's own handlers.
    static std::string crashSignalsToDaemon();

    bool start();
    // Sends the signal to the running child.
    bool signal(int number);
    // While held, a child that ended is started again only once released.
    void holdRestarts(bool hold);
    // Stops restarting, ends the running child (SIGKILL) and waits for it.
    void stop();
    std::vector<Run> runs() const;
    pid_t currentPid() const;
    // Waits until that many runs have ended.
    bool waitForEnded(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    bool waitForStarted(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Each thread of the running child as "tid name state wchan", one a line:
    // where a child that outlives its end wait is held.
    std::string threads() const;

private:
    pid_t spawn();
    void watch();

    const std::string m_program;
    const std::string m_root;
    const std::string m_timing;
    const std::vector<std::string> m_arguments;
    std::string m_argv0;
    std::vector<std::string> m_environment;
    bool m_netNamespace = false;
    std::string m_outputFolder;
    size_t m_maxRuns = 0;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Run> m_runs;
    bool m_stopping = false;
    bool m_holdRestarts = false;
    std::unique_ptr<std::thread> m_watcher;
};

// Polls a condition (real time) until it holds or the timeout passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace FSpace::Testing
