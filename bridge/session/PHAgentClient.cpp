/*
 * Installs a helper through an external command, connects to it, checks its version and passes its
 * events to a handler. Each constructor loads the carried helper's id and version; connect needs
 * the id, and the version decides whether installPrivilegedAgent and verifyAgentConnection
 * succeed. Events come from a PHEventThread through the main loop into dispatchAgentEvent, which
 * also ends the wait of an uninstall. The reader is stopped before the connection is closed or
 * replaced. Three mutexes guard the handler, the thread pointer and the plain fields, a fourth the
 * completion flag; none is recursive, so blocking calls and locking getters run outside them.
 */
#include "PHAgentClient.h"

#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "CNSLog.h"
#include "FSysRoot.h"
#include "PHEventThread.h"
#include "PlatMainLoop.h"

// posix_spawnp takes the environment as an argument; passing this one lets the install command
// inherit ours unchanged.
extern char** environ;

namespace FSpace {

namespace {

// An install command that exits with this code counts as a refused prompt, not as a failure, so it
// uses up none of the five tries in installPrivilegedAgent.
constexpr int PkexecNotAuthorized = 126;
// A label or path names files below our folders; it may not climb out.
bool safeRelativePath(const std::string& path)
{
    // An absolute path is refused too, and so is an empty one, which would name the folder itself.
    if (path.empty() || path[0] == '/') {
        return false;
    }
    std::istringstream parts(path);
    std::string part;
    // Whole components are compared, so "a/../b" is refused while "a..b" is an ordinary name and
    // passes.
    while (std::getline(parts, part, '/')) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// Reads the leading digits only: "12b3" gives 12, and "beta" or an empty part gives 0.
uint64_t versionPart(const std::string& part)
{
    uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') {
            break;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap to a small number and
        // make a huge version look old. With value 1844674407370955161, a digit 5 still fits
        // exactly, while a 6 gives the limit 1844674407370955160 and saturates.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return std::numeric_limits<uint64_t>::max();
        }
        value = value * 10 + digit;
    }
    return value;
}

// An empty part in the middle is kept, so "1..2" has three parts, whereas a trailing dot adds
// none: "1.2." has two.
std::vector<std::string> splitVersion(const std::string& version)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(version);
    while (std::getline(in, part, '.')) {
        parts.push_back(part);
    }
    return parts;
}

// The words are split at white space with no quoting, so one argument cannot contain a blank. A
// variable holding only blanks yields an empty list, which runInstallCommand reports as a failure;
// an unset or empty one selects the pkexec default.
std::vector<std::string> installCommand()
{
    const char* configured = std::getenv("KMO_HELPER_INSTALL_COMMAND");
    std::string text = configured != nullptr && *configured != '\0'
                           ? std::string(configured)
                           : "pkexec " + std::string(FSysRoot::path("/usr/libexec/kalmo/kmo-helper-install").c_str());
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

void PHWipe(std::string* text)
{
    if (text != nullptr && !text->empty()) {
        // The bytes are overwritten before clear, since clear sets the size to 0 and there would
        // be no length left to wipe.
        explicit_bzero(text->data(), text->size());
        text->clear();
    }
}

// Takes over a given descriptor and sets no event handler, so dispatchAgentEvent returns false for
// this client's events.
PHAgentClient::PHAgentClient(int32_t fd, const std::string& agentPath, bool trace) : m_protocolHandler(fd, trace)
{
    loadCarriedHelper(agentPath, FSysRoot::path("/usr/libexec/kalmo").c_str());
}

// Starts without a descriptor; the connection is made later by connect, from verifyAgentConnection
// or installPrivilegedAgent.
PHAgentClient::PHAgentClient(std::unique_ptr<PHAgentEventHandler> handler, const std::string& agentPath, bool trace)
    : m_protocolHandler(-1, trace), m_eventHandler(std::move(handler))
{
    loadCarriedHelper(agentPath, FSysRoot::path("/usr/libexec/kalmo").c_str());
}

PHAgentClient::PHAgentClient(std::unique_ptr<PHAgentEventHandler> handler, const std::string& agentPath, bool trace,
                             const std::string& carriedFolder, std::vector<std::string> installWords)
    : m_protocolHandler(-1, trace), m_eventHandler(std::move(handler)), m_installWords(std::move(installWords))
{
    loadCarriedHelper(agentPath, carriedFolder);
}

// The reader has to be gone before the connection is closed, because it uses m_protocolHandler by
// reference.
PHAgentClient::~PHAgentClient()
{
    stopEventThread();
    m_protocolHandler.closeConnection();
}

// The key file is read before the lock is taken, so getters do not wait for the disk. A refused
// path or a missing key leaves the id or version empty instead of failing the constructor.
void PHAgentClient::loadCarriedHelper(const std::string& agentPath, const std::string& carriedFolder)
{
    std::string bundleId;
    std::string version;
    if (safeRelativePath(agentPath)) {
        const std::string keyFile = carriedFolder + "/" + agentPath + ".bundle";
        bundleId = PHReadBundleKey(keyFile, "CFBundleIdentifier").value_or("");
        version = PHReadBundleKey(keyFile, "CFBundleVersion").value_or("");
        if (bundleId.empty()) {
            CNSLog("PHAgentClient: no helper information in %s", keyFile.c_str());
        }
    }
    std::lock_guard<std::mutex> guard(m_fieldLock);
    m_agentName = agentPath;
    m_agentBundleId = bundleId;
    m_embeddedToolVersion = version;
    m_tryToConnect = true;
}

// The getters return copies made under the lock, as another thread may be connecting or installing
// and changing the fields.
std::string PHAgentClient::agentBundleId() const
{
    std::lock_guard<std::mutex> guard(m_fieldLock);
    return m_agentBundleId;
}

std::string PHAgentClient::embeddedToolVersion() const
{
    std::lock_guard<std::mutex> guard(m_fieldLock);
    return m_embeddedToolVersion;
}

std::string PHAgentClient::getAgentVersion() const
{
    std::lock_guard<std::mutex> guard(m_fieldLock);
    return m_installedToolVersion;
}

int32_t PHAgentClient::installErrorCount() const
{
    std::lock_guard<std::mutex> guard(m_fieldLock);
    return m_installErrorCount;
}

bool PHAgentClient::tryToConnect() const
{
    std::lock_guard<std::mutex> guard(m_fieldLock);
    return m_tryToConnect;
}

// Compares numbers, not text: "1.10" against "1.9" is equal in the first part, then 10 is greater
// than 9 and the result is 1. "2" and "2.0" are equal because the missing part counts as 0.
int PHAgentClient::compareVersions(const std::string& a, const std::string& b)
{
    const std::vector<std::string> left = splitVersion(a);
    const std::vector<std::string> right = splitVersion(b);
    const size_t count = std::max(left.size(), right.size());
    for (size_t i = 0; i < count; ++i) {
        const uint64_t l = i < left.size() ? versionPart(left[i]) : 0;
        const uint64_t r = i < right.size() ? versionPart(right[i]) : 0;
        if (l != r) {
            return l < r ? -1 : 1;
        }
    }
    return 0;
}

// Returns the version the running helper reports, or nothing when no connection came about. Call
// it without m_threadLock or m_fieldLock held, since it takes both.
std::optional<std::string> PHAgentClient::connect()
{
    // A reader still on the old connection would read a descriptor that the
    // new connection may reuse.
    stopEventThread();
    return m_protocolHandler.connectPrivilegedAgent(agentBundleId());
}

bool PHAgentClient::createAuthorizationForUser(std::string* user, std::string* password, const std::string*)
{
    // The install command asks the local user through polkit; credentials
    // given here are never passed on.
    PHWipe(user);
    PHWipe(password);
    return true;
}

bool PHAgentClient::downgradeRequiredForAgent(const std::string& label)
{
    // Stricter than for the carried path: the label must be a single file name, because it is
    // appended directly to the helpers folder.
    if (!safeRelativePath(label) || label.find('/') != std::string::npos) {
        return false;
    }
    const std::string keyFile = std::string(FSysRoot::path("/usr/lib/kalmo/helpers/").c_str()) + label + ".bundle";
    const std::optional<std::string> installed = PHReadBundleKey(keyFile, "CFBundleVersion");
    if (!installed) {
        CNSDbgLog("Helper tool not yet installed: %s", label.c_str());
        return false;
    }
    const std::string carried = embeddedToolVersion();
    CNSDbgLog("%s, installed version: %s, new version: %s", keyFile.c_str(), installed->c_str(), carried.c_str());
    // With 2.1 installed and 2.0.9 carried, the second part decides: 0 is less than 1, the result
    // is -1 and a downgrade is needed. Equal versions need none.
    if (compareVersions(carried, *installed) < 0) {
        CNSLog("Must downgrade %s from version: %s to version:%s", label.c_str(), installed->c_str(), carried.c_str());
        return true;
    }
    return false;
}

// On return, failure holds a text for the log even after exit code 0; installPrivilegedAgent
// replaces it in that case before using it.
int PHAgentClient::runInstallCommand(const std::string& label, std::string& failure)
{
    std::vector<std::string> words = m_installWords.empty() ? installCommand() : m_installWords;
    if (words.empty()) {
        failure = "no install command";
        return -1;
    }
    words.push_back(label);
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must not grow or change from here
    // until the command has been spawned.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. The program is searched for in PATH
    // when its name has no slash.
    const int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        failure = "cannot start " + words[0] + ": " + std::to_string(error);
        return -1;
    }
    int status = 0;
    // A signal may interrupt the wait while the prompt is open; giving up then would leave the
    // child unreaped and its result unknown.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            failure = "cannot wait for " + words[0] + ": " + std::to_string(errno);
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        failure = words[0] + " ended by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    failure = words[0] + " exit " + std::to_string(WEXITSTATUS(status));
    return WEXITSTATUS(status);
}

int32_t PHAgentClient::installPrivilegedAgent(const std::string& label, std::string* user, std::string* password,
                                              const std::string* prompt)
{
    {
        // The lock covers only this check. The steps below take m_fieldLock again through the
        // getters and would deadlock if it were still held.
        std::lock_guard<std::mutex> guard(m_fieldLock);
        m_agentName = label;
        // The count is raised only at the end of a failed installation and nothing lowers it, so
        // after the fifth failure this client skips every later call. The credentials are wiped
        // here because createAuthorizationForUser is not reached.
        if (m_installErrorCount >= 5) {
            if (m_installErrorCount == 5) {
                CNSLog("Too many install errors of privileged agent: %s, skipping installation in this session",
                       label.c_str());
            }
            PHWipe(user);
            PHWipe(password);
            return PHInstallSkipped;
        }
    }
    if (m_protocolHandler.isConnected()) {
        terminatePrivilegedAgent();
    }
    if (!createAuthorizationForUser(user, password, prompt)) {
        return PHInstallNotAuthorized;
    }
    // Asked before the install command runs, because the answer rests on the installed key file,
    // which that command may change.
    const bool downgrade = downgradeRequiredForAgent(label);

    // polkit asks during the install command, so the command comes first:
    // a cancelled prompt leaves the installed helper as it was.
    std::string failure;
    const int exitCode = runInstallCommand(label, failure);
    if (exitCode == PkexecNotAuthorized) {
        CNSLog("PHProtocolHandler AuthorizationCopyRights request canceled by user");
        return PHInstallNotAuthorized;
    }
    if (exitCode == 0) {
        // The helper that answers now may still be the newer one, so it is told to uninstall
        // itself. Its connection is closed and the wait gives it time to go before the connect
        // below asks for the version again.
        if (downgrade) {
            const std::optional<std::string> running = connect();
            const std::optional<PHMessage> status = running ? m_protocolHandler.uninstallAgent() : std::nullopt;
            stopEventThread();
            m_protocolHandler.closeConnection();
            std::this_thread::sleep_for(PHGetTiming().downgradeWait);
            CNSLog("Privileged helper tool version: %s, uninstalled: %s", running.value_or("(none)").c_str(),
                   status ? status->dump().c_str() : "(none)");
        }
        {
            // An earlier failure may have cleared the flag; with the command done,
            // verifyAgentConnection may try again.
            std::lock_guard<std::mutex> guard(m_fieldLock);
            m_tryToConnect = true;
        }
        if (const std::optional<std::string> version = connect()) {
            const std::string carried = embeddedToolVersion();
            {
                std::lock_guard<std::mutex> guard(m_fieldLock);
                m_installedToolVersion = *version;
            }
            // The texts must match exactly, unlike in compareVersions: "1.0" running does not
            // satisfy "1.0.0" carried.
            if (*version == carried) {
                CNSLog("Privileged helper %s is up-to-date, version: %s", label.c_str(), version->c_str());
                return PHInstallSucceeded;
            }
            CNSLog("Failed to update privileged helper tool: %s", label.c_str());
            failure = "version " + *version + " running, " + carried + " carried";
        } else {
            CNSLog("Failed to get version of privileged helper tool: %s", label.c_str());
            failure = "no version";
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_fieldLock);
        m_tryToConnect = false;
        ++m_installErrorCount;
    }
    CNSLog("Failed to install privileged helper tool: %s: error:%s", label.c_str(), failure.c_str());
    return PHInstallFailed;
}

// Tries to connect only while m_tryToConnect is set. A failed try clears it, so repeated calls
// return false at once instead of blocking each time.
bool PHAgentClient::verifyAgentConnection()
{
    if (m_protocolHandler.isConnected()) {
        return true;
    }
    if (tryToConnect()) {
        if (const std::optional<std::string> version = connect()) {
            // Fetched before the guard, since embeddedToolVersion locks the same mutex.
            const std::string carried = embeddedToolVersion();
            std::lock_guard<std::mutex> guard(m_fieldLock);
            m_installedToolVersion = *version;
            if (*version == carried) {
                return true;
            }
            CNSLog("Privileged helper:%s must be updated, installed version: %s, current: %s\n", m_agentName.c_str(),
                   version->c_str(), carried.c_str());
            m_tryToConnect = false;
            return false;
        }
    }
    std::lock_guard<std::mutex> guard(m_fieldLock);
    m_tryToConnect = false;
    return false;
}

bool PHAgentClient::sendMessage(const PHMessage& message)
{
    return m_protocolHandler.sendMessage(message);
}

// Two readers on one stream would take messages from each other, so direct reading is refused
// while the event thread exists.
std::optional<PHMessage> PHAgentClient::readMessage()
{
    if (eventThreadRunning()) {
        throw PHException{"PHAgentClientInvalidState", "Cannot invoke readMessage while eventThread is running"};
    }
    return m_protocolHandler.readMessage();
}

bool PHAgentClient::eventThreadRunning() const
{
    std::lock_guard<std::mutex> guard(m_threadLock);
    return m_eventThread != nullptr;
}

// The lock spans the test and the creation, so two callers cannot start two readers. A client not
// held in a shared_ptr hands over an empty weak reference, and the reader then leaves at its first
// message.
void PHAgentClient::startEventThread()
{
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (m_eventThread == nullptr) {
        m_eventThread = std::make_unique<PHEventThread>(m_protocolHandler, weak_from_this());
        m_eventThread->start();
    }
}

// The pointer is moved out under the lock but stopped outside it: stop joins the reader, which may
// itself be waiting for m_threadLock in eventThreadTerminated. A second caller finds null and does
// nothing.
void PHAgentClient::stopEventThread()
{
    std::unique_ptr<PHEventThread> thread;
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        thread = std::move(m_eventThread);
    }
    if (thread) {
        thread->stop();
    }
}

void PHAgentClient::verifyEventThreadRunning()
{
    startEventThread();
}

bool PHAgentClient::dispatchAgentEvent(const PHMessage& event)
{
    const auto name = event.find("Event");
    // The type is tested first because get would throw on a value that is not a string. The
    // completion event still goes on to the handler like the others.
    if (name != event.end() && name->is_string() && name->get<std::string>() == "CommandCompleted") {
        std::lock_guard<std::mutex> guard(m_completionLock);
        if (m_waitingForCommandCompletion) {
            m_waitingForCommandCompletion = false;
            m_commandCompleted.notify_all();
        }
    }
    // The handler runs with m_handlerLock held, so it must not call dispatchAgentEvent itself.
    std::lock_guard<std::mutex> guard(m_handlerLock);
    return m_eventHandler ? m_eventHandler->processAgentEvent(event) : false;
}

void PHAgentClient::eventThreadTerminated(uint64_t threadNumber, const std::optional<PHError>& error)
{
    std::unique_ptr<PHEventThread> thread;
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        // The number tells a late notice from the current thread; without it, the end of an old
        // reader would drop its replacement.
        if (m_eventThread && m_eventThread->number() == threadNumber) {
            thread = std::move(m_eventThread);
        }
    }
    if (!thread) {
        return;  // a thread already stopped on purpose
    }
    // On the event thread itself this only lets the thread run out.
    thread->stop();
    thread.reset();
    // The handler hears of the end on the main loop, after the events
    // posted before it.
    auto report = [self = weak_from_this(), error] {
        const auto client = self.lock();
        if (!client) {
            return;
        }
        std::unique_ptr<PHAgentEventHandler> handler;
        {
            std::lock_guard<std::mutex> guard(client->m_handlerLock);
            // Moving the handler out means it hears of an end at most once, and that it is called
            // without the lock.
            handler = std::move(client->m_eventHandler);
        }
        if (handler) {
            handler->processErrorEvent(error);
        }
    };
    // With no main loop to take the job, the report runs right here on the calling thread.
    if (!Platform::PlatMainLoop::post(report)) {
        report();
    }
}

bool PHAgentClient::terminatePrivilegedAgentAndUninstall(bool uninstall)
{
    if (uninstall) {
        // The completion arrives through the main loop: waiting there would
        // block the very job that ends the wait.
        assert(!Platform::PlatMainLoop::isMainThread());
        {
            // Set before the command is sent, so that a completion arriving at once is not missed.
            std::lock_guard<std::mutex> guard(m_completionLock);
            m_waitingForCommandCompletion = true;
        }
        sendMessage(PHMessage{{"Cmd", "UninstallInstallerAgent"}});
        bool completed = false;
        {
            std::unique_lock<std::mutex> lock(m_completionLock);
            // The predicate tests the flag, not the wakeup, so a spurious wakeup keeps waiting. On
            // timeout the flag is cleared below and a late completion is then ignored.
            completed = m_commandCompleted.wait_for(lock, PHGetTiming().commandCompletionWait,
                                                    [this] { return !m_waitingForCommandCompletion; });
            m_waitingForCommandCompletion = false;
        }
        stopEventThread();
        m_protocolHandler.closeConnection();
        return completed;
    }
    sendMessage(PHMessage{{"Ctrl", "bye"}});
    // Only the connection that heard the goodbye is closed: a new one made
    // within the delay stays.
    const uint64_t connection = m_protocolHandler.connectionNumber();
    const std::weak_ptr<PHAgentClient> self = weak_from_this();
    // Holds only a weak reference, so the pending job does not keep the client alive.
    auto closeLater = [self, connection] {
        if (auto client = self.lock()) {
            if (client->m_protocolHandler.connectionNumber() == connection) {
                client->stopEventThread();
                client->m_protocolHandler.closeConnection();
            }
        }
    };
    // Without a shared owner or a main loop the delayed job could not do its work, so the
    // connection is closed at once.
    if (self.expired() || !Platform::PlatMainLoop::postAfter(PHGetTiming().goodbyeCloseDelay, closeLater)) {
        stopEventThread();
        m_protocolHandler.closeConnection();
    }
    return true;
}

}  // namespace FSpace
