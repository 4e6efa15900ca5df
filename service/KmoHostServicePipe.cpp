// The service's end of the local pipe: the listener, the dispatch of the
// elements each connection sends, and the check of the peer behind every
// request that acts for somebody. Every local account reaches this root
// listener, so nothing a request names is trusted without the peer's
// credentials as the system took them at accept.

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CNSLog.h"
#include "FSysInfoSession.h"
#include "KRSCtrl.h"
#include "KmoHostService.h"
#include "RemoteBytes.h"

namespace FSpace {

namespace {

// The connection whose bytes this reading thread delivers: the messenger
// reads each connection on a thread of its own and names none in ReadError.
thread_local int t_pipeConnection = -1;

// Element names logged at most this long.
constexpr size_t MaxLoggedName = 64;
// The attribute of RebootSystem that carries the client's command line.
constexpr const char* Attr_CommandLine = "CommandLine";
// The status code of a refused registration (EACCES).
constexpr unsigned int RefusedStatus = 13;

// Reads the leading decimal digits of the sender's name as the connection's number: "7" gives 7,
// and a null, empty or non-digit start gives -1. Msg_DataReceived uses the result as the key of
// the connection's cutter.
int connectionNumber(const FGStr<wchar_t>& sender)
{
    long long number = 0;
    bool digits = false;
    // The bound on number ends the loop soon after it reaches ten digits, so a long run of digits
    // cannot overflow the long long.
    for (const wchar_t* p = sender.c_str(); p != nullptr && *p >= L'0' && *p <= L'9' && number < 1000000000; ++p) {
        number = number * 10 + (*p - L'0');
        digits = true;
    }
    return digits ? static_cast<int>(number) : -1;
}

// The landed number rule, 64 bits wide: an optional '-', then the digits up
// to the first other character, with a wrap; the sign negates.
uint64_t readNumber64(const std::string& text)
{
    // Examples: "12x" gives 12, "" and "-" give 0, and "-1" gives 18446744073709551615, which is 0
    // minus 1 in 64 bits. The arithmetic is unsigned, so the wrap is defined behaviour.
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        ++at;
    }
    uint64_t sum = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        sum = sum * 10u + static_cast<uint64_t>(text[at] - '0');
    }
    return negative ? 0u - sum : sum;
}

// Only the leading digits, no sign.
unsigned int readDigits(const std::string& text)
{
    // A leading '-' has to be caught here, before KRSReadNumber sees the text: "-5" becomes 0 and
    // not a wrapped large number.
    if (!text.empty() && text[0] == '-') {
        return 0;
    }
    return KRSReadNumber(text.data(), static_cast<long>(text.size()));
}

// Exact and case-sensitive: "True", "1" and an empty text all count as false.
bool truthValue(const std::string& text)
{
    return text == "true";
}

// The uid of an account name from the wire; false for no such account and
// for names no account can have.
bool accountUid(const std::string& name, uid_t& uid)
{
    // A NUL inside the name must be refused, because c_str() would end there and the lookup would
    // find the account named by the front part alone.
    if (name.empty() || name.size() > 255 || name.find('\0') != std::string::npos) {
        return false;
    }
    passwd entry;
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwnam_r returns 0 with a null result when there is no such account, so both have to be
    // checked. An entry too large for the buffer comes back as an error and counts as no account.
    // In each of these cases uid is left untouched.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    uid = found->pw_uid;
    return true;
}

// The reverse of accountUid. A uid without an entry gives an empty string, so callers cannot tell
// a failed lookup from a missing account.
std::string accountName(uid_t uid)
{
    passwd entry;
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::string();
    }
    return found->pw_name;
}

// The owner of a running process; false for none, and for 0 or an id above
// the system's largest.
bool processOwner(uint64_t pid, uid_t& uid)
{
    // The upper bound also catches a wrapped negative: "-1" read by readNumber64 is far above any
    // process id and ends here, before a path is built.
    if (pid == 0 || pid > static_cast<uint64_t>(KmoMaxProcessId())) {
        return false;
    }
    struct stat status;
    const std::string path = "/proc/" + std::to_string(pid);
    // On Linux the directory /proc/<pid> belongs to the effective user of the process, or to root
    // when the process is not dumpable. A process that has ended has no directory, so stat fails
    // and the answer is false.
    if (::stat(path.c_str(), &status) != 0) {
        return false;
    }
    uid = status.st_uid;
    return true;
}

}  // namespace

// Hands out a counted reference taken under the service lock. A caller can go on using the pipe
// after the lock is released, even if stopMessenger swaps the member out meanwhile.
FRef<FComMessengerPipe> KmoHostService::messenger()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_messenger;
}

// Puts a new pipe in place of any earlier one, then opens it and starts reading. When opening or
// reading fails, the result is false but m_messenger still holds the new pipe; the next
// startMessenger or stopMessenger detaches and closes it.
bool KmoHostService::startMessenger()
{
    {
        // m_heldClosed has a lock of its own, which is released again before the service lock is
        // taken below, so the two are not nested here.
        std::lock_guard<std::mutex> guard(m_heldLock);
        m_heldClosed = false;
    }
    FRef<FComMessengerPipe> created(new FComMessengerPipe(true, false));
    FRef<FComMessengerPipe> previous;
    {
        // Only the exchange of the pointers happens under the service lock. Detaching and closing
        // the previous pipe come after it, because dispatchElement takes the same lock on the
        // reading threads.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        previous = m_messenger;
        m_messenger = created;
    }
    if (previous) {
        // No pointer to the delegate added earlier is kept, so a new one with the same object and
        // method stands for it in remove. Both handlers go before close, so closing the old pipe
        // does not call back into this service.
        previous->DataReceived.remove(
            new FComMessenger::DataReceivedDelegate<KmoHostService>(this, &KmoHostService::Msg_DataReceived));
        previous->ReadError.remove(
            new FComMessenger::ReadErrorDelegate<KmoHostService>(this, &KmoHostService::Msg_Error));
        previous->close();
    }
    // Every local user may connect: none may take the room of the console user and the agents.
    created->guardConnections(true);
    // The guard on connections is set before open, so it already holds for the first client that
    // connects.
    const int opened = created->open(KRSCtrl::Pipe_RemoteClient);
    if (opened != 0) {
        FLogRecord record;
        record << "RemoteService" << "Failed to created named-pipe" << opened;
        addLogRecord(record);
        return false;
    }
    // Both handlers have to be in place before beginReceive, or the first elements of a quick
    // client could arrive with nobody to take them.
    created->DataReceived.add(
        new FComMessenger::DataReceivedDelegate<KmoHostService>(this, &KmoHostService::Msg_DataReceived));
    created->ReadError.add(new FComMessenger::ReadErrorDelegate<KmoHostService>(this, &KmoHostService::Msg_Error));
    const int began = created->beginReceive();
    if (began != 0) {
        FLogRecord record;
        record << "RemoteService" << "Failed to initialize named-pipe server" << began;
        addLogRecord(record);
        return false;
    }
    return true;
}

// Takes the pipe down: held launches first, then the handlers, the pipe itself and last the
// cutters. Calling it twice does no harm to the pipe, since the second call finds m_messenger
// empty and returns.
void KmoHostService::stopMessenger()
{
    dropHeldLaunches();
    FRef<FComMessengerPipe> held;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        // The swap leaves the member null under the lock, so of two callers only one gets the pipe
        // to close. The close itself runs without the service lock, which a handler still at work
        // may need.
        held.swap(m_messenger);
    }
    if (!held) {
        return;
    }
    held->DataReceived.remove(
        new FComMessenger::DataReceivedDelegate<KmoHostService>(this, &KmoHostService::Msg_DataReceived));
    held->ReadError.remove(new FComMessenger::ReadErrorDelegate<KmoHostService>(this, &KmoHostService::Msg_Error));
    held->close();
    // The cutters are cleared after the pipe is closed, so that half-read elements of old
    // connections do not meet the bytes of a later pipe whose connections may have the same
    // numbers.
    std::lock_guard<std::mutex> guard(m_cutterLock);
    m_cutters.clear();
}

// Drops the cutter of the connection that ended. The event names no connection, so the number
// comes from t_pipeConnection, which Msg_DataReceived set on this same thread.
void KmoHostService::Msg_Error(FComMessenger*, int&)
{
    // Raised on the reading thread of the connection that ended.
    if (t_pipeConnection < 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_cutterLock);
    m_cutters.erase(t_pipeConnection);
    // Reset so that a second error on this thread cannot erase the cutter of a newer connection
    // that was given the same number.
    t_pipeConnection = -1;
}

// Turns the bytes of one connection into whole elements and dispatches them in the order they
// came. Bytes may end in the middle of an element, so each connection keeps its own cutter from
// one message to the next.
void KmoHostService::Msg_DataReceived(FComMessenger* messenger, FComMessenger::DataReceivedArg& message)
{
    if (messenger == nullptr) {
        return;
    }
    const int connection = connectionNumber(message.sender);
    t_pipeConnection = connection;
    // The elements are copied out under m_cutterLock and dispatched after it is released.
    // Dispatching can take the service lock or wait for the pause thread, and neither should
    // happen while the table of cutters is locked.
    std::vector<std::string> elements;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> guard(m_cutterLock);
        auto found = m_cutters.find(connection);
        if (found == m_cutters.end()) {
            // Each connection's cutter goes at its read error; one whose
            // error never came is let go before the table outgrows the
            // connections the pipe admits.
            if (static_cast<long>(m_cutters.size()) > FComGetPipeMaxClients()) {
                m_cutters.erase(m_cutters.begin());
            }
            found = m_cutters.emplace(connection, KRSElementCutter()).first;
        }
        KRSElementCutter& cutter = found->second;
        const long before = cutter.drops();
        cutter.append(message.data.Data(), message.data.Size(),
                      [&](const char* element, long length) { elements.emplace_back(element, static_cast<size_t>(length)); });
        // True only for the message in which the count first leaves 0. A connection that goes from
        // 0 to 3 drops and later to 5 is logged once, so a client sending rubbish cannot fill the
        // log.
        dropped = before == 0 && cutter.drops() > 0;
    }
    if (dropped) {
        FLogRecord record;
        record << "KmoHostService" << "Dropped bytes without a complete element" << message.sender;
        addLogRecord(record);
    }
    for (const std::string& element : elements) {
        dispatchElement(*messenger, message.sender, element.data(), static_cast<long>(element.size()));
    }
}

// Asks the platform for the uid and process id behind a connection. When known is false the other
// two fields mean nothing, so callers have to test it before they compare anything.
KmoHostService::PipePeerIdentity KmoHostService::pipePeer(FComMessenger& messenger, const FGStr<wchar_t>& sender)
{
    PipePeerIdentity peer;
    peer.known = m_platform.peerCredentials(messenger, sender.c_str(), peer.uid, peer.pid);
    return peer;
}

// Records which element was refused and for whom. An unknown peer is written as -1 for both uid
// and pid, so the record has the same fields either way.
void KmoHostService::logRefused(const std::string& element, const PipePeerIdentity& peer)
{
    FGStr<char> what("Refused ");
    what.append(FStrToken<char>(element.c_str()));
    FLogRecord record;
    record << "KmoHostService" << what << "uid";
    if (peer.known) {
        record << static_cast<unsigned int>(peer.uid) << "pid" << static_cast<int>(peer.pid);
    } else {
        record << -1 << "pid" << -1;
    }
    addLogRecord(record);
}

// Whether the peer is the account logged in at the console. Every doubt counts as no: an unknown
// peer, no console session, or a name without an account.
bool KmoHostService::isConsoleUser(const PipePeerIdentity& peer)
{
    if (!peer.known) {
        return false;
    }
    const FRef<FSysInfoSession> console = m_platform.consoleLoginSession();
    if (!console) {
        return false;
    }
    const std::string name = narrowBytes(console->getProperty(L"WTSUserName"));
    uid_t uid = 0;
    // The name "loginwindow" is ruled out before the lookup, so an account that happened to have
    // this name would not match either. The uids are compared, because the peer's uid is what the
    // system vouches for.
    return name != "loginwindow" && accountUid(name, uid) && uid == peer.uid;
}

// Whether the session number is among the login sessions the platform lists for this account. The
// caller must already have matched the account with the peer, since this check looks only at the
// name.
bool KmoHostService::isSessionOfAccount(const std::string& user, unsigned int session)
{
    // 0xFFFFFFFF passes for every account without a lookup, so here it is no proof that a session
    // exists.
    if (session == 0xFFFFFFFFu) {
        return true;
    }
    for (const FGStr<wchar_t>& id : m_platform.loginSessionIds(user.c_str())) {
        const std::string text = narrowBytes(id);
        // An id of "-1" is skipped. For session 3 and the ids "-1" and "3", the second one
        // matches.
        if (text != "-1" && KRSReadNumber(text.data(), static_cast<long>(text.size())) == session) {
            return true;
        }
    }
    return false;
}

// Handles one complete element: it is parsed, matched by name, and each branch returns when done.
// Branches that act for somebody fetch the peer's credentials and refuse before changing anything;
// a name that no branch knows reaches the log line at the end. Runs on the reading thread of the
// connection.
void KmoHostService::dispatchElement(FComMessenger& messenger, const FGStr<wchar_t>& sender, const char* text,
                                     long length)
{
    KRSElement element;
    // Text that does not parse as an element is dropped without an answer or a log entry.
    if (!element.load(text, length, KRSElement::Repeated::Last)) {
        return;
    }
    const std::string& name = element.name;

    if (name == KRSCtrl::Tag_GetStatus) {
        const std::string& request = element.attribute(KRSCtrl::Attr_RequestData);
        const FGStr<wchar_t> requestData = widenBytes(request);
        // Another account learns only of its own clients.
        std::optional<FGStr<wchar_t>> onlyUser;
        const PipePeerIdentity peer = pipePeer(messenger, sender);
        if (!peer.known) {
            onlyUser = FGStr<wchar_t>();
        } else if (peer.uid != 0) {
            onlyUser = widenBytes(accountName(peer.uid));
        }
        // An empty request is passed as a null pointer, so sendStatusFor can tell it from a text.
        sendStatusFor(messenger, sender.c_str(), request.empty() ? nullptr : requestData.c_str(), onlyUser);
        return;
    }
    if (name == KRSCtrl::Tag_Pause) {
        const PipePeerIdentity peer = pipePeer(messenger, sender);
        // Root may pause at any time; the console user only while the platform allows pausing.
        if (!peer.known || (peer.uid != 0 && !(isConsoleUser(peer) && m_platform.pauseAllowed()))) {
            logRefused(name, peer);
            return;
        }
        pauseService();
        return;
    }
    if (name == KRSCtrl::Tag_Continue) {
        const PipePeerIdentity peer = pipePeer(messenger, sender);
        // Unlike Pause, this does not ask pauseAllowed: the console user may end a pause even
        // where starting one is not permitted.
        if (!peer.known || (peer.uid != 0 && !isConsoleUser(peer))) {
            logRefused(name, peer);
            return;
        }
        // Joins the pause thread here, on the reading thread: the requests of
        // every connection wait until a pause in progress has ended.
        continueService(true);
        return;
    }
    if (name == KRSCtrl::Tag_LockedStatus) {
        if (!element.has(KRSCtrl::Attr_Locked) || !element.has(KRSCtrl::Attr_SessionID)) {
            return;
        }
        lockedStatusReceived(readDigits(element.attribute(KRSCtrl::Attr_SessionID)),
                             truthValue(element.attribute(KRSCtrl::Attr_Locked)));
        return;
    }
    if (name == KRSCtrl::Tag_RemoteAccess) {
        // All three attributes are required, so a partial request cannot overwrite the stored
        // interval with defaults. It is dropped before the peer is looked up and leaves no log
        // entry.
        if (!element.has(KRSCtrl::Attr_RemoteAccessIntervalEnabled) || !element.has(KRSCtrl::Attr_RemoteAccessFrom) ||
            !element.has(KRSCtrl::Attr_RemoteAccessUntil)) {
            return;
        }
        const PipePeerIdentity peer = pipePeer(messenger, sender);
        // Only root may set the interval; the console user has no exception here, unlike in Pause
        // and Continue.
        if (!peer.known || peer.uid != 0) {
            logRefused(name, peer);
            return;
        }
        const FTime from(element.attribute(KRSCtrl::Attr_RemoteAccessFrom).c_str());
        const FTime until(element.attribute(KRSCtrl::Attr_RemoteAccessUntil).c_str());
        // Continue joins the pause thread on this reading thread, as above.
        remoteAccessInfoReceived(truthValue(element.attribute(KRSCtrl::Attr_RemoteAccessIntervalEnabled)), from, until);
        return;
    }
    if (name == KRSCtrl::Tag_RegisterAgent || name == KRSCtrl::Tag_UnregisterAgent) {
        const bool registering = name == KRSCtrl::Tag_RegisterAgent;
        const std::string& sessionText = element.attribute(KRSCtrl::Attr_SessionID);
        const unsigned int session = element.number(KRSCtrl::Attr_SessionID);
        const std::string& user = element.attribute(KRSCtrl::Attr_UserID);
        const uint64_t processId = readNumber64(element.attribute(KRSCtrl::Attr_ProcessID));
        const PipePeerIdentity peer = pipePeer(messenger, sender);
        uid_t uid = 0;
        // Four things must agree: the sending process is the one it names, the account exists, its
        // uid is the peer's, and the session is the account's. A peer with pid 4711 and uid 501 is
        // refused if it names process 4712 or an account with uid 502. Root has no exemption. The
        // order matters too, as uid is valid only once accountUid has succeeded.
        const bool allowed = peer.known && static_cast<uint64_t>(peer.pid) == processId && accountUid(user, uid) &&
                             uid == peer.uid && isSessionOfAccount(user, session);
        const FGStr<wchar_t> wideUser = widenBytes(user);
        const FGStr<wchar_t> requestData = widenBytes(element.attribute(KRSCtrl::Attr_RequestData));
        if (!allowed) {
            logRefused(name, peer);
            // Only a registration is answered. A refused withdrawal leaves a log entry and no
            // reply.
            if (registering) {
                sendResult(messenger, sender.c_str(), requestData.c_str(), RefusedStatus);
            }
            return;
        }
        if (!registering) {
            agentUnregistered(sender.c_str(), session, wideUser.c_str(), processId);
            return;
        }
        // The agent is entered before the answer goes out, so a client that reads status 0 is
        // already known to the service. If the answer cannot be sent, that is logged and the
        // registration stays.
        agentRegistered(sender.c_str(), session, wideUser.c_str(), processId);
        const int result = sendResult(messenger, sender.c_str(), requestData.c_str(), 0);
        if (result != 0) {
            const FGStr<char> sessionCopy(sessionText.c_str());
            FLogRecord record;
            record << "KmoHostService" << "Failed to send agent registered response" << wideUser << "session"
                   << sessionCopy << "result" << result;
            addLogRecord(record);
        }
        return;
    }
    if (name == KRSCtrl::Tag_ClientLauched) {
        const uint64_t processId = readNumber64(element.attribute(KRSCtrl::Attr_ProcessID));
        const unsigned int session = element.number(KRSCtrl::Attr_SessionID);
        const std::string& user = element.attribute(KRSCtrl::Attr_UserID);
        const PipePeerIdentity peer = pipePeer(messenger, sender);
        uid_t uid = 0;
        uid_t owner = 0;
        // The process named here need not be the sender itself, so it is not compared with the
        // peer's pid. Instead its owner must be the same account as the peer, which keeps one user
        // from listing another user's process.
        if (!peer.known || !accountUid(user, uid) || uid != peer.uid || !processOwner(processId, owner) ||
            owner != uid || !isSessionOfAccount(user, session)) {
            logRefused(name, peer);
            return;
        }
        const FGStr<wchar_t> wideUser = widenBytes(user);
        // Held from the count to the insertion. Without it, two connections could both see one
        // free place and take the list past its limit.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        if (m_listSubProcesses.getCount() >= MaxSubProcesses) {
            // The flag keeps a client that repeats the request from writing a log entry for each
            // dropped process.
            if (!m_bSubProcessLimitLogged) {
                m_bSubProcessLimitLogged = true;
                FLogRecord record;
                record << "KmoHostService" << "Too many client processes, ClientLauched dropped" << wideUser;
                addLogRecord(record);
            }
            return;
        }
        _KmoProcessInfo info;
        info.m_value = processId;
        addSubProcess(info, SubProcess::ClientInSession, static_cast<int>(session), wideUser.c_str(), L"");
        return;
    }
    if (name == KRSCtrl::Tag_RebootSystem) {
        const PipePeerIdentity peer = pipePeer(messenger, sender);
        if (!peer.known || (peer.uid != 0 && !isConsoleUser(peer))) {
            logRefused(name, peer);
            return;
        }
        // Without CommandLine the client had none: the pipe's writer leaves an
        // empty attribute out, so the start afterwards has no parameters.
        const std::string& commandLine = element.attribute(Attr_CommandLine);
        // The uid is the one the system reported, not one the element names. The record must be
        // written before the restart is asked for; if writing fails, that is logged and the reboot
        // goes ahead.
        if (!writeRelaunchRecord(peer.uid, commandLine)) {
            FLogRecord record;
            record << "KmoHostService" << "Failed to keep the client's command line over the reboot";
            addLogRecord(record);
        }
        m_container.performSystemReboot(*this);
        return;
    }
    // The name comes from the client and can be of any length, so it is cut to MaxLoggedName
    // characters before it is logged.
    const FGStr<char> shown(name.substr(0, MaxLoggedName).c_str());
    FLogRecord record;
    record << "Unknown XML Message received" << shown;
    addLogRecord(record);
}

// Answers a request with a status code and repeats its request data, by which the client can match
// the two. Returns what send returned; dispatchElement treats anything but 0 as a failure.
int KmoHostService::sendResult(FComMessenger& messenger, const wchar_t* target, const wchar_t* requestData,
                               unsigned int statusCode)
{
    const std::string request = narrowBytes(requestData);
    const std::string code = std::to_string(statusCode);
    KRSAttributes attributes;
    attributes.add(KRSCtrl::Attr_RequestData, request.c_str());
    attributes.add(KRSCtrl::Attr_StatusCode, code.c_str());
    FMStr<char> out;
    KRSWriteOpenClose(out, KRSCtrl::Tag_RequestResult, attributes);
    long written = 0;
    return messenger.send(target, reinterpret_cast<const unsigned char*>(out.c_str()), out.length(), written);
}

void KmoHostService::lockedStatusReceived(unsigned int, bool) {}

bool KmoHostService::remoteAccessIntervalEnabled()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_bRemoteAccessInterval;
}

// Stores a new interval and applies it at once: the service pauses if the present falls in a
// pause, and otherwise continues.
void KmoHostService::remoteAccessInfoReceived(bool enabled, const FTime& begin, const FTime& end)
{
    {
        // The three values change together under the lock, so a reader holding it never sees a new
        // beginning with an old end. The lock is released before the call below that joins the
        // pause thread, which would hang if that thread needed it.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_bRemoteAccessInterval = enabled;
        m_timeRemoteAccessBegin = begin;
        m_timeRemoteAccessEnd = end;
    }
    if (checkInPauseInterval()) {
        pauseService();
    } else {
        continueService(true);
    }
}

}  // namespace FSpace
