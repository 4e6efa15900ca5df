/*
 * Gives service tests a controlled world: a clock that moves only when told or when a wait or
 * sleep passes, a temporary root folder, recorders for log entries and system operations, scripted
 * adapters, probes and store failures, and a supervisor for the real daemon process. The
 * in-process doubles keep their state under a mutex, since service threads write it while the test
 * reads it. Where a test must wait for progress, the writer signals a condition variable and a
 * waitFor call checks the recorded state, so an event that came earlier still counts.
 * DaemonSupervisor forks the daemon, and its watcher thread reaps each run and starts the next.
 */
#include "ServiceTestKit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>

#include "FSysInfoPaths.h"
#include "KmoServiceNames.h"
#include "PeerProcess.h"
#include "RemoteAppSuitePrefs.h"
#include "RemoteBytes.h"

namespace FSpace::Testing {

// --- ServiceTestClock -------------------------------------------------------

int64_t ServiceTestClock::utcSeconds()
{
    // Both clocks read the one counter, so setUtcSeconds() moves the steady time as well.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_milliseconds / 1000;
}

int64_t ServiceTestClock::steadyMilliseconds()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_milliseconds;
}

// The result is that of fCondTimedWait: 0 for a time-out, anything else for a set event. Only a
// time-out moves the clock, by the full length asked for, so a wait of an hour passes at once
// while the budget lasts.
int ServiceTestClock::timedWait(KmoServiceEvent& event, unsigned int milliseconds)
{
    // A set event answers at once; otherwise the wait times out at once
    // while the budget of time-outs lasts, and waits for the event or a
    // larger budget when it is used up.
    int result = fCondTimedWait(event, 0);
    bool blocked = false;
    for (;;) {
        if (result != 0) {
            break;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_timeouts < m_blockAfter) {
                break;
            }
            if (!blocked) {
                blocked = true;
                // Announced once per wait, so that waitForBlockedWait() can find it by its length.
                m_blockedWaits.push_back(milliseconds);
                m_changed.notify_all();
            }
        }
        // Done without m_lock, so other threads can use the clock meanwhile. The short slices let
        // a budget raised by allowTimeouts() be noticed within about 20 ms, although nothing
        // signals the event.
        result = fCondTimedWait(event, 20);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (blocked) {
        // Removes one entry only: two threads may be blocked in waits of the same length, and the
        // other must stay listed.
        m_blockedWaits.erase(std::find(m_blockedWaits.begin(), m_blockedWaits.end(), milliseconds));
    }
    if (result == 0) {
        ++m_timeouts;
        m_milliseconds += milliseconds;
    }
    m_steps.push_back(Step{false, milliseconds, result});
    m_changed.notify_all();
    return result;
}

void ServiceTestClock::sleep(unsigned int milliseconds)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // The step is recorded before any hold, so waitForSteps() counts a sleep that is still held.
    m_steps.push_back(Step{true, milliseconds, 0});
    m_changed.notify_all();
    // Only sleeps of exactly the held length stop here; others return at once. The time moves
    // after the release, so a held sleeper has not yet advanced the clock.
    if (m_holding && milliseconds == m_heldLength) {
        ++m_heldSleepers;
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return !m_holding; });
        --m_heldSleepers;
    }
    m_milliseconds += milliseconds;
}

void ServiceTestClock::setUtcSeconds(int64_t seconds)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_milliseconds = seconds * 1000;
}

void ServiceTestClock::advance(int64_t milliseconds)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_milliseconds += milliseconds;
}

void ServiceTestClock::blockAfterTimeouts(size_t count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Counts from now on: after 3 time-outs, a count of 2 sets the limit to 5, so two more waits
    // time out and the next one blocks.
    m_blockAfter = m_timeouts + count;
}

void ServiceTestClock::allowTimeouts(size_t count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // SIZE_MAX stands for no limit; adding to it would wrap round to a small budget and block the
    // waits.
    m_blockAfter = m_blockAfter == SIZE_MAX ? SIZE_MAX : m_blockAfter + count;
}

void ServiceTestClock::holdSleeps(unsigned int milliseconds)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holding = true;
    m_heldLength = milliseconds;
}

void ServiceTestClock::releaseSleeps()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holding = false;
    m_changed.notify_all();
}

std::vector<ServiceTestClock::Step> ServiceTestClock::steps() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_steps;
}

std::vector<unsigned int> ServiceTestClock::waits() const
{
    std::vector<unsigned int> lengths;
    // steps() takes the lock itself and hands out a copy; holding m_lock around this call would
    // deadlock.
    for (const Step& step : steps()) {
        if (!step.sleep) {
            lengths.push_back(step.milliseconds);
        }
    }
    return lengths;
}

std::vector<unsigned int> ServiceTestClock::sleeps() const
{
    std::vector<unsigned int> lengths;
    for (const Step& step : steps()) {
        if (step.sleep) {
            lengths.push_back(step.milliseconds);
        }
    }
    return lengths;
}

// Counts waits and sleeps together, from the start of the record and not from this call.
bool ServiceTestClock::waitForSteps(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return m_steps.size() >= count; });
}

bool ServiceTestClock::waitForBlockedWait(unsigned int milliseconds, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Returns at once if such a wait is already blocked; the entry is gone again once that wait
    // ends.
    return m_changed.wait_for(guard, timeout, [&] {
        return std::find(m_blockedWaits.begin(), m_blockedWaits.end(), milliseconds) != m_blockedWaits.end();
    });
}

bool ServiceTestClock::waitForHeldSleep(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return m_heldSleepers > 0; });
}

// --- RecordingSysLog --------------------------------------------------------

unsigned int RecordingSysLog::write(LogType type, unsigned int eventId, const FList<FGStr<wchar_t>>& lines)
{
    // The text is converted before the lock is taken, so the lock covers only the append.
    Entry entry{type, eventId, {}};
    for (const FGStr<wchar_t>& line : lines) {
        entry.lines.push_back(narrowBytes(line));
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.push_back(entry);
    return 0;
}

std::vector<RecordingSysLog::Entry> RecordingSysLog::entries() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries;
}

// --- ServiceRoot ------------------------------------------------------------

namespace {

// The chmod is needed because mkdir() applies the umask, which could take away the access of other
// users. A folder that exists already just gets the mode.
void makeFolder(const std::string& path)
{
    ::mkdir(path.c_str(), 0755);
    ::chmod(path.c_str(), 0755);
}

}  // namespace

ServiceRoot::ServiceRoot() : m_dir("kmosvc")
{
    ::chmod(m_dir.path().c_str(), 0755);
    // The prefix stays in the environment as long as this object lives.
    m_root = std::make_unique<ScopedEnv>("KMO_ROOT_PREFIX", m_dir.path().c_str());
    // Parents stand before their children, as mkdir() makes one level at a time. The service's own
    // folder comes after the loop because it lies in /etc/kalmo.
    for (const char* folder : {"/etc", "/etc/kalmo", "/var", "/var/log", "/var/log/com.kalmo.remote", "/var/lib",
                               "/var/lib/com.kalmo.remote", "/var/lib/com.kalmo.remote/registry"}) {
        makeFolder(m_dir.path() + folder);
    }
    makeFolder(configFolder());
    FSysInfoPaths::setUserLogDirW(widenBytes(logFolder()).c_str());
}

ServiceRoot::~ServiceRoot()
{
    // Takes back the log folder set by the constructor, so later code is not pointed at this
    // temporary root.
    FSysInfoPaths::setUserLogDirW(nullptr);
}

std::string ServiceRoot::configFolder() const
{
    return m_dir.path() + "/etc/kalmo/" + narrowBytes(KmoServiceFolderName);
}

std::string ServiceRoot::settingsPath() const
{
    return configFolder() + "/settings.xml";
}

std::string ServiceRoot::logFolder() const
{
    return m_dir.path() + "/var/log/com.kalmo.remote/";
}

bool ServiceRoot::writeSettings(const std::string& text, mode_t mode, uid_t owner) const
{
    // The old file is unlinked first, so the text goes into a new file and the mode or owner left
    // by an earlier call cannot get in the way. Giving the file to another owner needs root;
    // without it the result is false.
    const std::string path = settingsPath();
    ::unlink(path.c_str());
    return writeFile(path, text) && ::chmod(path.c_str(), mode) == 0 && ::chown(path.c_str(), owner, 0) == 0;
}

std::string ServiceRoot::settingsText(const std::string& children)
{
    return "<Settings>\n" + children + "\n</Settings>\n";
}

// A folder that cannot be opened gives an empty list. The names are sorted because readdir()
// promises no order. An empty prefix matches everything, "." and ".." included.
std::vector<std::string> ServiceRoot::filesStartingWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0) {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// --- ServiceTestContainer ---------------------------------------------------

namespace {

// The program name goes first, as in a real argv, so the given arguments start at index 1. The
// pointers borrow the strings of arguments.
FAppContext contextOf(const std::vector<std::string>& arguments)
{
    std::vector<const char*> argv{"KmoHostService"};
    for (const std::string& word : arguments) {
        argv.push_back(word.c_str());
    }
    return FAppContext(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

ServiceTestContainer::ServiceTestContainer(const ServiceRoot& root, std::vector<std::string> arguments)
    : m_root(root), m_context(contextOf(arguments))
{
}

FGStr<wchar_t> ServiceTestContainer::getServiceLogFilePath(FService&) const
{
    return widenBytes(m_root.logFolder());
}

FGStr<wchar_t> ServiceTestContainer::getServiceConfigFilePath(FService&, const wchar_t* file) const
{
    return widenBytes(m_root.configFolder() + "/" + narrowBytes(file));
}

void ServiceTestContainer::serviceTerminated(FService&, int)
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_terminations;
    m_changed.notify_all();
}

// Nothing is rebooted: like the three operations after it, this one notes a line for operations()
// and returns the answer last set by scriptAnswer().
unsigned int ServiceTestContainer::performSystemReboot(FService&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_operations.push_back("reboot");
    return m_answer;
}

unsigned int ServiceTestContainer::performSystemShutdown(FService&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_operations.push_back("shutdown");
    return m_answer;
}

unsigned int ServiceTestContainer::performSessionLogout(FService&, unsigned long long session)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_operations.push_back("logout " + std::to_string(session));
    return m_answer;
}

unsigned int ServiceTestContainer::startProcessForService(FService&, const wchar_t* program,
                                                          const FList<FGStr<wchar_t>>& arguments, const wchar_t*,
                                                          bool wait)
{
    // Everything is joined by blanks: program "/bin/x" with arguments "a" and "b" and wait set
    // gives "start /bin/x a b wait". An argument that contains a blank therefore looks like two.
    std::string line = "start " + narrowBytes(program);
    for (const FGStr<wchar_t>& argument : arguments) {
        line += " " + narrowBytes(argument);
    }
    if (wait) {
        line += " wait";
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_operations.push_back(line);
    return m_answer;
}

void ServiceTestContainer::scriptAnswer(unsigned int answer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // One answer serves all the recorded operations, from now until the next call.
    m_answer = answer;
}

int ServiceTestContainer::terminations() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_terminations;
}

bool ServiceTestContainer::waitForTermination(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // True at once if the service has already terminated, so the call may come after the event.
    return m_changed.wait_for(guard, timeout, [this] { return m_terminations > 0; });
}

std::vector<std::string> ServiceTestContainer::operations() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_operations;
}

// --- ServiceTestPlatform ----------------------------------------------------

ServiceTestPlatform::ServiceTestPlatform()
    : m_store(std::make_unique<RemoteAppSuitePrefs>("com.kalmo.remote")),
      m_preferences(std::make_unique<FOSXAppSuiteConfig>(*m_store))
{
}

ServiceTestPlatform::~ServiceTestPlatform() = default;

unsigned int ServiceTestPlatform::networkAdapters(FSysInfoNetAdapters::EntryList& list)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Until scriptAdapters() is called, the machine's real adapters are listed. After it, an empty
    // script means success with no adapter, which differs from the scripted failure.
    if (!m_adaptersScripted) {
        return FSysInfoNetAdapters::getNetworkIPAdapters(list);
    }
    if (m_adaptersFail) {
        return FSysInfoNetAdapters::ErrorNoList;
    }
    for (const Adapter& adapter : m_adapters) {
        // Address, name and MAC come from the script; the mask is the same for every entry.
        list.add(FRef<FSysInfoNetAdapters::IPAdapterEntry>(new FSysInfoNetAdapters::IPAdapterEntry(
            widenBytes(adapter.ip).c_str(), L"255.0.0.0", L"", widenBytes(adapter.name).c_str(),
            widenBytes(adapter.mac).c_str())));
    }
    return 0;
}

void ServiceTestPlatform::scriptAdapters(std::vector<Adapter> adapters, bool fail)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_adaptersScripted = true;
    m_adaptersFail = fail;
    m_adapters = std::move(adapters);
}

// One entry per key at most: an earlier code for the key is removed first, so code 0 simply makes
// its writes work again.
void FailingStore::failWrites(const std::string& key, unsigned int code)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        // erase() returns the element after the removed one, so the iterator must not be advanced
        // in that case.
        it = it->first == key ? m_failures.erase(it) : it + 1;
    }
    if (code != 0) {
        m_failures.emplace_back(key, code);
    }
}

// The scripted code for the key, 0 when its writes are to go through. A null key is looked up as
// the empty name.
unsigned int FailingStore::failure(const wchar_t* key) const
{
    const std::string name = narrowBytes(key != nullptr ? key : L"");
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& entry : m_failures) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return 0;
}

// A scripted failure returns before the inner store is reached, so the stored value stays as it
// was. The overloads below do the same, one per type, so that the inner store receives the value
// in its own type.
unsigned int FailingStore::setData(const wchar_t* key, const bool& value)
{
    const unsigned int code = failure(key);
    return code != 0 ? code : m_inner.setData(key, value);
}

unsigned int FailingStore::setData(const wchar_t* key, const unsigned int& value)
{
    const unsigned int code = failure(key);
    return code != 0 ? code : m_inner.setData(key, value);
}

unsigned int FailingStore::setData(const wchar_t* key, const unsigned long long& value)
{
    const unsigned int code = failure(key);
    return code != 0 ? code : m_inner.setData(key, value);
}

unsigned int FailingStore::setData(const wchar_t* key, const wchar_t* value)
{
    const unsigned int code = failure(key);
    return code != 0 ? code : m_inner.setData(key, value);
}

unsigned int FailingStore::setData(const wchar_t* key, const FGStr<wchar_t>& value)
{
    const unsigned int code = failure(key);
    return code != 0 ? code : m_inner.setData(key, value);
}

// Clearing counts as a write: a code set for the key fails it too.
unsigned int FailingStore::clearData(const wchar_t* key)
{
    const unsigned int code = failure(key);
    return code != 0 ? code : m_inner.clearData(key);
}

// A failing probe looks like a resolver that is unreachable for the moment. failProbes(2) fails
// the next two probes and lets the third succeed; a negative count is never used up, so each probe
// fails until it is changed. The host is recorded in either case.
int ServiceTestPlatform::probeHost(const std::string& host, int& error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_probes;
    m_hosts.push_back(host);
    if (m_failures != 0) {
        if (m_failures > 0) {
            --m_failures;
        }
        error = EAGAIN;
        return EAI_AGAIN;
    }
    error = 0;
    return 0;
}

void ServiceTestPlatform::readProxySettings()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_proxyReads;
}

void ServiceTestPlatform::failProbes(int count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_failures = count;
}

int ServiceTestPlatform::probes() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_probes;
}

std::vector<std::string> ServiceTestPlatform::probedHosts() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_hosts;
}

int ServiceTestPlatform::proxyReads() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_proxyReads;
}

// --- DaemonSupervisor -------------------------------------------------------

DaemonSupervisor::DaemonSupervisor(std::string program, std::string root, std::string timing,
                                   std::vector<std::string> arguments)
    : m_program(std::move(program)), m_root(std::move(root)), m_timing(std::move(timing)),
      m_arguments(std::move(arguments))
{
}

DaemonSupervisor::~DaemonSupervisor()
{
    stop();
}

// Runs are numbered from 1, so the first run writes run-1.txt.
std::string DaemonSupervisor::outputOf(size_t run) const
{
    return m_outputFolder + "/run-" + std::to_string(run) + ".txt";
}

// Builds an environment entry that keeps AddressSanitizer from handling crash signals. The
// caller's own options stay in front: "detect_leaks=0" gives
// "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:" and so on, and for a repeated option the later
// value counts.
std::string DaemonSupervisor::crashSignalsToDaemon()
{
    const char* old = std::getenv("ASAN_OPTIONS");
    std::string entry = "ASAN_OPTIONS=";
    if (old != nullptr && *old != 0) {
        entry += old;
        entry += ":";
    }
    return entry + "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
}

// Forks one run and returns its pid, or a negative number if the fork failed. It may take m_lock
// for the output name, so callers must not hold it.
pid_t DaemonSupervisor::spawn()
{
    std::vector<std::string> words{m_argv0.empty() ? m_program : m_argv0};
    words.insert(words.end(), m_arguments.begin(), m_arguments.end());
    words.push_back("--foreground");
    std::vector<char*> argv;
    for (std::string& word : words) {
        // argv points into the strings of words, so words must not change from here until the
        // exec.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // The whole environment is made before the fork: the child of a
    // threaded program may not allocate.
    std::vector<std::string> entries;
    std::vector<std::string> overrides{"KMO_ROOT_PREFIX=" + m_root, "KMO_SERVICE_TIMING=" + m_timing};
    overrides.insert(overrides.end(), m_environment.begin(), m_environment.end());
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& over : overrides) {
            // Comparing with the "=" included keeps a variable whose name only begins like an
            // override: KMO_ROOT is not replaced by KMO_ROOT_PREFIX.
            replaced = replaced || over.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), overrides.begin(), overrides.end());
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string output;
    if (!m_outputFolder.empty()) {
        std::lock_guard<std::mutex> guard(m_lock);
        // The run is not in m_runs yet, hence the 1 added. The name is made here because the child
        // may neither lock nor allocate.
        output = outputOf(m_runs.size() + 1);
    }
    const bool ownNetwork = m_netNamespace;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (!output.empty()) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
        }
        // The child's own failures show as exit statuses: 126 when it gets no network namespace,
        // 127 when the program cannot be executed. Both are non-zero, so watch() does not restart
        // it.
        if (ownNetwork && ::unshare(CLONE_NEWNET) != 0) {
            ::_exit(126);
        }
        ::execve(m_program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // Set by parent and child alike: whichever runs first, the process group exists before anyone
    // relies on it.
    if (pid > 0) {
        ::setpgid(pid, pid);
    }
    return pid;
}

bool DaemonSupervisor::start()
{
    const pid_t pid = spawn();
    if (pid <= 0) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A status of -1 marks a run as still going. The entry must be there before the watcher
        // starts, as watch() begins with m_runs.back().
        m_runs.push_back(Run{pid, -1, std::chrono::steady_clock::now(), {}});
    }
    m_watcher = std::make_unique<std::thread>([this] { watch(); });
    return true;
}

// Restarts the daemon only after a clean exit with status 0; a failure, a stop or the last allowed
// run ends the thread. After the start, only this thread adds runs, so m_runs.back() is still the
// run it waited for when the lock is taken again.
void DaemonSupervisor::watch()
{
    for (;;) {
        pid_t pid = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            pid = m_runs.back().pid;
        }
        int status = 0;
        // Waited for without the lock, so that signal(), stop() and the readers work while the
        // daemon runs.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::unique_lock<std::mutex> guard(m_lock);
        m_runs.back().status = code;
        m_runs.back().ended = std::chrono::steady_clock::now();
        // The end is published before a held restart waits, so a test can see the run over and
        // look at its files before the next one starts.
        m_changed.notify_all();
        // A held restart waits, as systemd's RestartSec= does.
        m_changed.wait(guard, [this] { return !m_holdRestarts || m_stopping; });
        // With m_maxRuns at 3 the third clean exit is the last; 0 sets no limit.
        if (code != 0 || m_stopping || (m_maxRuns != 0 && m_runs.size() >= m_maxRuns)) {
            return;
        }
        // spawn() may take this lock itself, so it has to be free here.
        guard.unlock();
        const pid_t next = spawn();
        guard.lock();
        if (next <= 0) {
            return;
        }
        m_runs.push_back(Run{next, -1, std::chrono::steady_clock::now(), {}});
        m_changed.notify_all();
        // stop() may have come while the lock was free. It then found the previous run ended and
        // killed nothing, so the new run is killed here; otherwise the join in stop() would wait
        // for a daemon nobody ends. The next turn of the loop reaps it.
        if (m_stopping) {
            ::kill(next, SIGKILL);
        }
    }
}

// Takes effect when a run ends: set it before causing the exit, or the restart may already be
// under way. Releasing wakes the waiting watcher.
void DaemonSupervisor::holdRestarts(bool hold)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holdRestarts = hold;
    m_changed.notify_all();
}

bool DaemonSupervisor::signal(int number)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // An ended run is refused, because its pid has been reaped and may belong to another process
    // by now.
    if (m_runs.empty() || m_runs.back().status != -1) {
        return false;
    }
    return ::kill(m_runs.back().pid, number) == 0;
}

void DaemonSupervisor::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set under the lock together with the kill, so the watcher either sees it before a
        // restart or is caught by its own check after spawn(). It also frees a held restart.
        m_stopping = true;
        m_changed.notify_all();
        if (!m_runs.empty() && m_runs.back().status == -1) {
            ::kill(m_runs.back().pid, SIGKILL);
        }
    }
    if (m_watcher && m_watcher->joinable()) {
        // Joined outside the lock, which the watcher needs to finish. After this no run is left,
        // and a second stop() finds nothing to do.
        m_watcher->join();
    }
    m_watcher.reset();
}

std::vector<DaemonSupervisor::Run> DaemonSupervisor::runs() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_runs;
}

pid_t DaemonSupervisor::currentPid() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The pid of the latest run even if that run has ended; 0 before the first start.
    return m_runs.empty() ? 0 : m_runs.back().pid;
}

bool DaemonSupervisor::waitForEnded(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] {
        // Counts all ended runs since the start, crashed ones included, not just those that end
        // during the wait.
        return static_cast<size_t>(std::count_if(m_runs.begin(), m_runs.end(),
                                                  [](const Run& run) { return run.status != -1; })) >= count;
    });
}

// A snapshot for a test's failure message when the daemon hangs: one line per thread with its id,
// name, state letter and the kernel function it sleeps in, as /proc gives them. A state that
// cannot be read shows as "?".
std::string DaemonSupervisor::threads() const
{
    const pid_t pid = currentPid();
    if (pid <= 0) {
        return "no child\n";
    }
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task.c_str());
    if (!dir) {
        return "child " + std::to_string(pid) + " gone\n";
    }
    auto firstLine = [](const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    };
    std::string text;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string base = task + "/" + entry->d_name;
        const char state = procStatState(base + "/stat");
        text += std::string(entry->d_name) + " " + firstLine(base + "/comm") + " " + (state ? state : '?') + " " +
                firstLine(base + "/wchan") + "\n";
    }
    ::closedir(dir);
    return text;
}

bool DaemonSupervisor::waitForStarted(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Runs that have already ended count too: after one restart the count is 2, whether or not the
    // second run is still alive.
    return m_changed.wait_for(guard, timeout, [&] { return m_runs.size() >= count; });
}

// The condition is tested before the clock, so it is tried at least once even with a zero
// time-out, and once more after the last sleep. It runs on the caller's thread, and a slow
// condition can overrun the time-out.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace FSpace::Testing
