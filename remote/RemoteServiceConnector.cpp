/*
 * Sends requests to the service through a pipe client and matches answers to callers' blocks by
 * request id. A block enters the pending table before its request is written and is taken out
 * once, by the reply, a failed write or a lost connection, whichever comes first. Replies travel
 * from the pipe client's events through the delegate's slot to the main loop and processResponse.
 * Commands go through processCommand and a delay to launch, which starts the client and reports
 * its process id. Connector and delegate hold each other, so close must be called before the
 * connector can go away.
 */
#include "RemoteServiceConnector.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CNSLog.h"
#include "FSysInfoSession.h"
#include "FSysRoot.h"
#include "FXSysInfo.h"
#include "PlatMainLoop.h"
#include "RemoteBytes.h"
#include "RemoteAppSuitePrefs.h"
#include "RemoteLaunchArguments.h"

extern char** environ;

namespace FSpace {

namespace {

using Platform::PlatMainLoop;

// Guards g_userActivity, which all connectors share. It is held only to set or copy the handler,
// not while the handler runs.
std::mutex g_hookLock;
std::function<bool()> g_userActivity;

std::string listText(const std::vector<std::string>& arguments)
{
    std::string out = "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
        out += (i == 0 ? "" : ", ") + arguments[i];
    }
    return out + ")";
}

// The reply must hold a value with an id: std::get throws on an empty reply, which processResponse
// therefore filters out first.
uint32_t requestIdOf(const OKRReply& reply)
{
    if (const auto* info = std::get_if<OKRServiceInfo>(&reply)) {
        return info->requestID;
    }
    if (const auto* proxy = std::get_if<OKRProxyStatus>(&reply)) {
        return proxy->requestID;
    }
    return std::get<OKRRequestResult>(reply).requestID;
}

// Reaps a started client when it ends, so it never stays a zombie.
void reapLater(pid_t pid)
{
    // One detached thread per client, blocked until that process ends. It captures nothing but the
    // pid, so it may outlive the connector that started the client.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

// ---------------------------------------------------------------------------
// KmoHostServiceCtrlDelegate

KmoHostServiceCtrlDelegate::KmoHostServiceCtrlDelegate(std::shared_ptr<RemoteServiceConnector> connector,
                                                       KmoHostServiceCtrl& ctrl)
    : m_slot(std::make_shared<Slot>()), m_ctrl(ctrl)
{
    // Set before the first subscription, so that a handler called right away finds its target.
    // This strong reference closes the ring with the connector, which owns this delegate; only
    // close() breaks it.
    m_slot->connector = std::move(connector);
    using C = KmoHostServiceCtrl;
    using D = KmoHostServiceCtrlDelegate;
    ctrl.EventRequestResult.add(new C::EventRequestResultDelegate<D>(this, &D::RequestResultEvent));
    ctrl.EventServiceStatus.add(new C::EventServiceStatusDelegate<D>(this, &D::ServiceStatusEvent));
    ctrl.EventProxyStatus.add(new C::EventProxyStatusDelegate<D>(this, &D::ProxyStatusEvent));
    ctrl.ReadError.add(new C::ReadErrorDelegate<D>(this, &D::ErrorEvent));
    ctrl.EventServiceCommand.add(new C::EventServiceCommandDelegate<D>(this, &D::ExecuteCommandEvent));
    m_subscribed = true;
}

KmoHostServiceCtrlDelegate::~KmoHostServiceCtrlDelegate()
{
    // Does nothing more if close() was already called.
    close();
}

void KmoHostServiceCtrlDelegate::close()
{
    // Declared ahead of the guards so that it is destroyed after them. If it is the last
    // reference, the connector's destructor deletes this delegate, whose own destructor calls
    // close() again: with m_closeLock still held that would deadlock, and the guards would unlock
    // mutexes already gone.
    std::shared_ptr<RemoteServiceConnector> released;
    {
        std::lock_guard<std::mutex> guard(m_closeLock);
        if (!m_subscribed) {
            return;
        }
        m_subscribed = false;
        using C = KmoHostServiceCtrl;
        using D = KmoHostServiceCtrlDelegate;
        // Each remove waits for a raise in progress: once done, no handler
        // of ours runs or will run.
        m_ctrl.EventRequestResult.remove(new C::EventRequestResultDelegate<D>(this, &D::RequestResultEvent));
        // Removal names a subscription by a newly made delegate with the same object and method,
        // so these lines must mirror the constructor's. An event added there needs its removal
        // here.
        m_ctrl.EventServiceStatus.remove(new C::EventServiceStatusDelegate<D>(this, &D::ServiceStatusEvent));
        m_ctrl.EventProxyStatus.remove(new C::EventProxyStatusDelegate<D>(this, &D::ProxyStatusEvent));
        m_ctrl.ReadError.remove(new C::ReadErrorDelegate<D>(this, &D::ErrorEvent));
        m_ctrl.EventServiceCommand.remove(new C::EventServiceCommandDelegate<D>(this, &D::ExecuteCommandEvent));
        std::lock_guard<std::mutex> slotGuard(m_slot->lock);
        released = std::move(m_slot->connector);
    }
    // The connector may go with this reference; that happens here, outside
    // every lock.
}

// Null once closed. The returned reference keeps the connector alive for as long as the handler
// uses it.
std::shared_ptr<RemoteServiceConnector> KmoHostServiceCtrlDelegate::connector() const
{
    std::lock_guard<std::mutex> guard(m_slot->lock);
    return m_slot->connector;
}

void KmoHostServiceCtrlDelegate::postResponse(OKRReply reply)
{
    // The posted task holds the slot and not this object, so it may run after the delegate is
    // gone; it then finds no connector and drops the reply.
    std::shared_ptr<Slot> slot = m_slot;
    PlatMainLoop::post([slot, reply = std::move(reply)] {
        std::shared_ptr<RemoteServiceConnector> target;
        {
            std::lock_guard<std::mutex> guard(slot->lock);
            // Copied out so that processResponse runs without the slot's lock.
            target = slot->connector;
        }
        if (target) {
            target->processResponse(reply);
        }
    });
}

void KmoHostServiceCtrlDelegate::RequestResultEvent(KmoHostServiceCtrl*, _KRRequestResult& record)
{
    // The record is converted here, before the hop to the main loop, because it is only a
    // reference lent for the duration of the event.
    postResponse(ObjcDTOFactory::convertRequestResult(record));
}

void KmoHostServiceCtrlDelegate::ServiceStatusEvent(KmoHostServiceCtrl*, _KRServiceInfo& record)
{
    postResponse(ObjcDTOFactory::convertKRServiceInfo(record));
}

void KmoHostServiceCtrlDelegate::ProxyStatusEvent(KmoHostServiceCtrl*, _KRProxyStatus& record)
{
    postResponse(ObjcDTOFactory::convertProxyStatus(record));
}

// The record's own code and text go to the log only; waiting blocks get ErrorFailed.
void KmoHostServiceCtrlDelegate::ErrorEvent(KmoHostServiceCtrl*, _KRConnectionError& record)
{
    const std::string text = narrowBytes(record.text);
    if (!text.empty()) {
        CNSLog("RemoteServiceConnector: Connection failed: %s(%d)", text.c_str(), record.code);
    } else {
        CNSLog("RemoteServiceConnector: Connection failed: %d", record.code);
    }
    // The replies of this connection will not come: every waiting block
    // hears so once, instead of the table growing with each poll.
    if (std::shared_ptr<RemoteServiceConnector> target = connector()) {
        target->failPendingRequests(RemoteServiceConnector::ErrorFailed);
        target->registrationConnectionLost();
    }
}

void KmoHostServiceCtrlDelegate::ExecuteCommandEvent(KmoHostServiceCtrl*, _KRServiceCommand& record)
{
    // Unlike replies, a command is handled directly on the thread that raised the event; only the
    // launch itself moves to the main loop.
    if (std::shared_ptr<RemoteServiceConnector> target = connector()) {
        target->processCommand(ObjcDTOFactory::convertKRServiceCommand(record));
    }
}

// ---------------------------------------------------------------------------
// RemoteServiceConnector

RemoteServiceConnector::RemoteServiceConnector() : m_svcCtrl(new KmoHostServiceCtrl(false)) {}

// Two steps, because the delegate needs a shared_ptr to the connector, which does not exist yet
// inside the constructor. The result keeps itself alive through the delegate until close() is
// called.
std::shared_ptr<RemoteServiceConnector> RemoteServiceConnector::create()
{
    std::shared_ptr<RemoteServiceConnector> connector(new RemoteServiceConnector());
    connector->m_svcCtrlDelegate.reset(new KmoHostServiceCtrlDelegate(connector, *connector->m_svcCtrl));
    return connector;
}

RemoteServiceConnector::~RemoteServiceConnector()
{
    // The forwarding delegate goes first: it unsubscribes from the pipe
    // client, which is freed last.
    m_svcCtrlDelegate.reset();
    m_svcCtrl.reset();
}

void RemoteServiceConnector::close()
{
    m_svcCtrlDelegate->close();
}

// Callers get a counted copy and use it after the lock is released, so a delegate may call
// setDelegate from its own callback without deadlock.
std::shared_ptr<RemoteServiceConnectorDelegate> RemoteServiceConnector::delegate() const
{
    std::lock_guard<std::mutex> guard(m_delegateLock);
    return m_delegate;
}

void RemoteServiceConnector::setDelegate(std::shared_ptr<RemoteServiceConnectorDelegate> delegate)
{
    std::lock_guard<std::mutex> guard(m_delegateLock);
    m_delegate = std::move(delegate);
}

void RemoteServiceConnector::setUserActivityHandler(std::function<bool()> handler)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_userActivity = std::move(handler);
}

uint32_t RemoteServiceConnector::prepareRequest(CompletionBlock block, Pipe pipe)
{
    // The lock covers counter and table together, so two threads never draw the same count.
    std::lock_guard<std::mutex> guard(m_pendingLock);
    ++m_lastRequestId;
    const uint32_t id = static_cast<uint32_t>(m_lastRequestId);
    // Without a block the id is still used up, but nothing is stored and a reply to it is dropped.
    if (block) {
        m_pendingRequests[id] = Pending{std::move(block), pipe};
    }
    return id;
}

// Takes the block out under the lock and leaves running it to the caller. When a reply and a
// failure race for one id, the second gets an empty block, which is what keeps a block from
// running twice.
RemoteServiceConnector::CompletionBlock RemoteServiceConnector::requestCompleted(uint32_t requestId)
{
    std::lock_guard<std::mutex> guard(m_pendingLock);
    auto found = m_pendingRequests.find(requestId);
    if (found == m_pendingRequests.end()) {
        return CompletionBlock();
    }
    CompletionBlock block = std::move(found->second.block);
    m_pendingRequests.erase(found);
    return block;
}

// A non-zero result means the send failed, so every block still waiting on that pipe is failed
// too. The result is passed through unchanged, which lets callers wrap a send in this call.
uint32_t RemoteServiceConnector::sendResult(uint32_t result, Pipe pipe)
{
    if (result != 0) {
        failPending(ErrorFailed, &pipe);
    }
    return result;
}

void RemoteServiceConnector::startRequest(Request request, CompletionBlock block)
{
    // The member pointer itself selects the pipe: proxy status goes to the server pipe, the other
    // requests to the client pipe. A failure on one pipe then leaves the blocks of the other
    // waiting.
    const Pipe pipe = request == &KmoHostServiceCtrl::requestProxyStatus ? Pipe::Server : Pipe::Client;
    // Registered before the send, as the reply may arrive on another thread before the send
    // returns.
    const uint32_t id = prepareRequest(std::move(block), pipe);
    const int result = static_cast<int>((m_svcCtrl.get()->*request)(id));
    if (result != 0) {
        // Our own block first, so that it runs here and at once.
        if (CompletionBlock failed = requestCompleted(id)) {
            // This block gets the actual result code, while others on the same pipe get
            // ErrorFailed from sendResult. It has left the table by now and is not failed a second
            // time.
            failed(OKRReply(), result);
        }
        sendResult(static_cast<uint32_t>(result), pipe);
    }
}

void RemoteServiceConnector::requestServiceStatus(CompletionBlock block)
{
    startRequest(&KmoHostServiceCtrl::requestServiceStatus, std::move(block));
}

void RemoteServiceConnector::sendServicePauseRequest(CompletionBlock block)
{
    startRequest(&KmoHostServiceCtrl::sendServicePauseRequest, std::move(block));
}

void RemoteServiceConnector::sendServiceContinueRequest(CompletionBlock block)
{
    startRequest(&KmoHostServiceCtrl::sendServiceContinueRequest, std::move(block));
}

void RemoteServiceConnector::requestProxyStatus(CompletionBlock block)
{
    startRequest(&KmoHostServiceCtrl::requestProxyStatus, std::move(block));
}

uint32_t RemoteServiceConnector::sendSystemRebootRequest(const std::string& commandLine)
{
    // No block waits for this request, the id only labels it.
    const uint32_t id = prepareRequest(CompletionBlock());
    const uint32_t result = sendResult(commandLine.empty() ? m_svcCtrl->sendSystemRebootRequest(id)
                                                           : m_svcCtrl->sendSystemRebootRequest(
                                                                 id, FGStr<char>(commandLine.c_str())),
                                       Pipe::Client);
    if (static_cast<int>(result) < 0) {
        CNSLog("Failed to send reboot request: %d", static_cast<int>(result));
        requestCompleted(id);
        if (std::shared_ptr<RemoteServiceConnectorDelegate> target = delegate()) {
            target->failedWithError(*this, static_cast<int>(result), "sendSystemRebootRequest request failed.");
        }
    } else {
        CNSLog("reboot request succesfully sent");
    }
    return result;
}

uint32_t RemoteServiceConnector::registerServiceAgent()
{
    // Weak, because the block is stored in the connector's own table and a strong reference there
    // would keep the connector alive.
    std::weak_ptr<RemoteServiceConnector> weak = weak_from_this();
    const uint32_t id = prepareRequest([weak](const OKRReply& reply, int error) {
        std::shared_ptr<RemoteServiceConnector> self = weak.lock();
        if (!self) {
            return;
        }
        std::shared_ptr<RemoteServiceConnectorDelegate> target = self->delegate();
        if (!target) {
            return;
        }
        if (const auto* result = std::get_if<OKRRequestResult>(&reply)) {
            target->receivedAgentRegistrationResult(*self, *result);
        } else {
            // Reached for a failure and also for a reply of another kind; the latter arrives with
            // error 0, so ErrorFailed stands in.
            target->failedWithError(*self, error != 0 ? error : ErrorFailed, "registerServiceAgent failed.");
        }
    });
    const uint32_t result = m_svcCtrl->registerServiceAgentRequest(id);
    // A request that was sent counts as registered before its reply comes, so a connection lost
    // from here on is reported to the delegate.
    m_agentRegistered = result == 0;
    // A failed write comes back as its (positive) system error.
    if (result != 0) {
        if (CompletionBlock failed = requestCompleted(id)) {
            // Delegates see negative codes as they are, while a positive system error such as 32
            // becomes ErrorFailed.
            const int code = static_cast<int>(result) < 0 ? static_cast<int>(result) : ErrorFailed;
            // Posted rather than run here, so the delegate hears of the failure only through the
            // main loop and not from inside this call.
            PlatMainLoop::post([failed = std::move(failed), code] { failed(OKRReply(), code); });
        }
        sendResult(result, Pipe::Client);
    }
    return result;
}

uint32_t RemoteServiceConnector::unregisterServiceAgent()
{
    CNSLog("Unregistering agent.");
    // Cleared before the send, so that the connection ending afterwards is not reported as a loss.
    m_agentRegistered = false;
    return sendResult(m_svcCtrl->unregisterServiceAgentRequest(0), Pipe::Client);
}

void RemoteServiceConnector::failPendingRequests(int error)
{
    // The broken connection's record does not say whose it was.
    failPending(error, nullptr);
}

void RemoteServiceConnector::registrationConnectionLost()
{
    // Test and clear are one atomic step: several errors in a row give one report per
    // registration.
    if (!m_agentRegistered.exchange(false)) {
        return;
    }
    std::weak_ptr<RemoteServiceConnector> weak = weak_from_this();
    PlatMainLoop::post([weak] {
        std::shared_ptr<RemoteServiceConnector> self = weak.lock();
        if (!self) {
            return;
        }
        if (std::shared_ptr<RemoteServiceConnectorDelegate> target = self->delegate()) {
            target->failedWithError(*self, ErrorFailed, "Connection to the service lost.");
        }
    });
}

// A null pipe selects every waiting block. Blocks are first moved out under the lock and then
// posted, so a block that starts a new request can take m_pendingLock and its new entry is not
// swept up in this round.
void RemoteServiceConnector::failPending(int error, const Pipe* pipe)
{
    std::vector<CompletionBlock> failed;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        for (auto entry = m_pendingRequests.begin(); entry != m_pendingRequests.end();) {
            if (pipe == nullptr || entry->second.pipe == *pipe) {
                failed.push_back(std::move(entry->second.block));
                // erase returns the following entry, which keeps the loop valid while it removes.
                entry = m_pendingRequests.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (CompletionBlock& block : failed) {
        PlatMainLoop::post([block = std::move(block), error] { block(OKRReply(), error); });
    }
}

void RemoteServiceConnector::processResponse(const OKRReply& reply)
{
    if (std::holds_alternative<std::monostate>(reply)) {
        return;
    }
    // A reply that comes after its request was already failed finds no block here and is dropped.
    CompletionBlock block = requestCompleted(requestIdOf(reply));
    if (block) {
        PlatMainLoop::post([block = std::move(block), reply] { block(reply, 0); });
    }
}

void RemoteServiceConnector::notifyClientLauchedWithProcessId(pid_t processId)
{
    const FSysInfoSession own = FOSXSysInfoSession::getOwnSession();
    FGStr<char> session;
    session.appendValueOf(own.Id().c_str());
    FGStr<char> user;
    user.appendValueOf(own.getProperty(L"WTSUserName").c_str());
    // The three parts are joined by bars: process 4711 in session 2 of user guest gives
    // "4711|2|guest".
    const std::string info =
        std::to_string(static_cast<long>(processId)) + "|" + session.c_str() + "|" + user.c_str();
    // Through a store of its own: a rare write, and always to the file under
    // the present root prefix.
    RemoteAppSuitePrefs("com.kalmo.remote").setString(info, "LastClientProcessInfo");
    sendResult(m_svcCtrl->clientLaunchedNotification(static_cast<unsigned long long>(processId), session, user),
               Pipe::Client);
}

// A non-empty environment variable wins over the installed path. isClientProgram measures launches
// against this result, so changing it changes what may be started.
std::string RemoteServiceConnector::clientProgram()
{
    const char* configured = std::getenv(ClientProgramVariable);
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return FSysRoot::path("/usr/bin/KalmoDesk").c_str();
}

std::string RemoteServiceConnector::launchPath(const std::string& executable)
{
    const std::string suffix = ".app";
    // The length test keeps the subtraction below from wrapping around for names shorter than the
    // suffix. A path like /opt/Desk.app becomes /opt/Desk.app/bin/KalmoDesk, others stay as they
    // are.
    if (executable.size() >= suffix.size() &&
        executable.compare(executable.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return executable + "/bin/KalmoDesk";
    }
    return executable;
}

bool RemoteServiceConnector::isClientProgram(const std::string& path)
{
    struct stat wanted {};
    struct stat given {};
    if (::stat(clientProgram().c_str(), &wanted) != 0 || ::stat(path.c_str(), &given) != 0) {
        return false;
    }
    // Compares device and inode instead of the text, so another spelling of the path or a symbolic
    // link to the client also matches. If either file cannot be examined, the answer is already
    // no.
    return S_ISREG(given.st_mode) && given.st_dev == wanted.st_dev && given.st_ino == wanted.st_ino;
}

void RemoteServiceConnector::processCommand(const OKRServiceCommand& command)
{
    OCNSLog("RemoteServiceConnector: Processing command: %s", command.command.c_str());
    if (command.command != "ExecuteProcess") {
        OCNSLog("Received unknown service command: %s", command.command.c_str());
        return;
    }
    std::string path = RemoteLaunchArguments::executablePath(command.executable);
    const std::vector<std::string> arguments =
        RemoteLaunchArguments::rewrite(RemoteLaunchArguments::split(command.parameters));
    std::function<bool()> activity;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        // Copied so that the handler runs without the lock and may itself call
        // setUserActivityHandler.
        activity = g_userActivity;
    }
    if (activity) {
        activity();
    }
    std::shared_ptr<RemoteServiceConnectorDelegate> target = delegate();
    // The launch goes on only if a delegate is set and returns true; false means that it dealt
    // with the request or declined it.
    if (!target || !target->shouldHandleLaunchRequest(*this, path, arguments)) {
        OCNSLog("Delegate handled launch request: %s args: %s", path.c_str(), listText(arguments).c_str());
        return;
    }
    // Done after the delegate was asked, so it sees the path as the service named it, less the
    // quotes.
    path = launchPath(path);
    const std::chrono::milliseconds delay = RemoteLaunchArguments::launchDelay(FXSysInfo::getSystemUpTime());
    OCNSLog("Launching client in %.1f seconds", static_cast<double>(delay.count()) / 1000.0);
    // A strong reference on purpose, unlike the weak ones above: the connector has to exist when
    // the delay of 1 or 12 seconds is over.
    std::shared_ptr<RemoteServiceConnector> self = shared_from_this();
    PlatMainLoop::postAfter(delay, [self, path, arguments] { self->launch(path, arguments); });
}

void RemoteServiceConnector::launch(const std::string& path, const std::vector<std::string>& arguments)
{
    // Whatever the service names, only the client program is started: a
    // pipe peer must not pick what runs in the user's session.
    if (!isClientProgram(path)) {
        OCNSLog("Refused launch of %s: not the client program", path.c_str());
        return;
    }
    // The pointers lead into path and arguments, which stay unchanged until the spawn has
    // returned. The order is program path, the service's arguments, our own option, then the null
    // pointer that posix_spawn needs to find the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // The client started here is the remote-access one, which shares with
    // nobody at the desk; a client a user starts asks.
    static char remoteAccess[] = "-remoteaccess";
    argv.push_back(remoteAccess);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of ours but the standard streams reaches the client.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Nor our blocked or ignored signals: the client starts as from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default set take effect only with these flags; without them the client
    // would inherit our signal state.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The path is used as it is, without a search in PATH. posix_spawn returns its error instead
    // of setting errno, which is why the log below uses the returned number.
    const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    // Released before the result is looked at, so the failure path frees them as well.
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        OCNSLog("Failed to launch: %s args: %s\nException: %s", path.c_str(), listText(arguments).c_str(),
                std::strerror(error));
        return;
    }
    // Only after a successful spawn, when pid names a real child. The thread waits on its own, so
    // the notification below is not held up.
    reapLater(pid);
    notifyClientLauchedWithProcessId(pid);
    OCNSLog("Started: %s procId: %d, args: %s", path.c_str(), static_cast<int>(pid), listText(arguments).c_str());
    if (std::shared_ptr<RemoteServiceConnectorDelegate> target = delegate()) {
        // Lets the delegate refresh its view now that a client is running.
        target->updateStatus();
    }
}

}  // namespace FSpace
