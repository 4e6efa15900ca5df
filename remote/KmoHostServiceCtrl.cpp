/*
 * Sends requests to a background service as small elements over named pipes and raises the
 * elements that come back as events. A request finds or opens a messenger for its pipe, writes one
 * or two elements and, where an answer is awaited, makes sure the messenger's reader runs. The
 * reader's thread cuts the incoming bytes into whole elements and dispatches each by name. A
 * messenger that fails, or has delivered its single answer, moves from the open list to the
 * retired list and is dropped once none of its callbacks runs. One recursive mutex guards this
 * bookkeeping and is not held while events are raised.
 */
#include "KmoHostServiceCtrl.h"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "CNSLog.h"
#include "FSysInfoSession.h"
#include "KRSCtrl.h"

namespace FSpace {

namespace {

FGStr<wchar_t> ctrlText(const std::string& text)
{
    FGStr<wchar_t> out;
    out.appendValueOf(text.c_str());
    return out;
}

FGStr<char> narrow(const FGStr<wchar_t>& text)
{
    FGStr<char> out;
    out.appendValueOf(text.c_str());
    return out;
}

}  // namespace

// Connects nothing: the first request for a pipe opens it. The mode stays fixed for the object's
// life.
KmoHostServiceCtrl::KmoHostServiceCtrl(bool newMessengerPerRequest) : m_bNewMessengerPerRequest(newMessengerPerRequest) {}

// Must not run on a thread that is inside one of this object's callbacks: that thread's own entry
// in m_inCallback would keep the wait below from ending.
KmoHostServiceCtrl::~KmoHostServiceCtrl()
{
    FList<Messenger> open;
    FList<Messenger> retired;
    {
        // A callback in progress may hold the last reference but one to its
        // messenger; once none runs, the lists hold every reference, and
        // dropping them joins every reader.
        std::unique_lock<std::recursive_mutex> guard(m_lock);
        // The wait gives up m_lock while it sleeps, so that a finishing CallbackScope can take the
        // lock and count itself out.
        m_callbacksDone.wait(guard, [&] { return m_inCallback.empty(); });
        // Moved into locals so that the messengers are torn down with m_lock free. Joining a
        // reader under the lock would deadlock if that reader were just entering a callback, which
        // needs the lock.
        open = std::move(m_messengers);
        retired = std::move(m_retired);
        m_cutters.clear();
    }
    // Last entry first; each messenger ends and joins its reader when it
    // goes (a reader that enters a callback now finds nothing listed).
    while (open.getCount() > 0) {
        open.il_removeAt(open.getCount() - 1);
    }
    while (retired.getCount() > 0) {
        retired.il_removeAt(retired.getCount() - 1);
    }
}

// Retired messengers are not counted, even while they still exist.
long KmoHostServiceCtrl::messengerCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_messengers.getCount();
}

// ---------------------------------------------------------------------------
// Requests

uint32_t KmoHostServiceCtrl::requestServiceStatus(unsigned int requestId)
{
    // The return value tells only whether the query went out; the state itself arrives later
    // through an event.
    return sendRequest(KRSCtrl::Pipe_RemoteClient, nullptr, KRSCtrl::Tag_GetStatus, requestId);
}

uint32_t KmoHostServiceCtrl::requestProxyStatus(unsigned int requestId)
{
    // The one request that goes to Pipe_RemoteServer; the others use Pipe_RemoteClient.
    return sendRequest(KRSCtrl::Pipe_RemoteServer, nullptr, KRSCtrl::Tag_GetServerStatus, requestId);
}

uint32_t KmoHostServiceCtrl::sendServicePauseRequest(unsigned int requestId)
{
    // Two elements on one connection, the command first and the status query second, so the query
    // is written only after the pause was sent.
    return sendRequest(KRSCtrl::Pipe_RemoteClient, KRSCtrl::Tag_Pause, KRSCtrl::Tag_GetStatus, requestId);
}

uint32_t KmoHostServiceCtrl::sendServiceContinueRequest(unsigned int requestId)
{
    return sendRequest(KRSCtrl::Pipe_RemoteClient, KRSCtrl::Tag_Continue, KRSCtrl::Tag_GetStatus, requestId);
}

// The id is not used: without a status tag no reader is started, and 0 means only that the request
// was written.
uint32_t KmoHostServiceCtrl::sendSystemRebootRequest(unsigned int)
{
    return sendRequest(KRSCtrl::Pipe_RemoteClient, KRSCtrl::Tag_RebootSystem, nullptr, 0);
}

// The id is dropped here too. Passing 0 tells sendSimpleRequest not to start a reader.
uint32_t KmoHostServiceCtrl::sendSystemRebootRequest(unsigned int, const FGStr<char>& commandLine)
{
    KRSAttributes attributes;
    attributes.add(KRSCtrl::Attr_CommandLine, commandLine.c_str());
    return sendSimpleRequest(KRSCtrl::Pipe_RemoteClient, KRSCtrl::Tag_RebootSystem, attributes, 0);
}

uint32_t KmoHostServiceCtrl::registerServiceAgentRequest(unsigned int requestId)
{
    return agentRequest(KRSCtrl::Tag_RegisterAgent, "Sending RegisterAgent request for user: %s, session: %s, pid: %s",
                        requestId);
}

uint32_t KmoHostServiceCtrl::unregisterServiceAgentRequest(unsigned int requestId)
{
    return agentRequest(KRSCtrl::Tag_UnregisterAgent,
                        "Sending UnregisterAgent request for user: %s, session: %s, pid: %s", requestId);
}

// Identifies the calling process to the service by login session, user and process id, all looked
// up afresh on each call.
uint32_t KmoHostServiceCtrl::agentRequest(const char* tag, const char* logFormat, unsigned int requestId)
{
    const FSysInfoSession own = FOSXSysInfoSession::getOwnSession();
    const FGStr<char> session = narrow(own.Id());
    const FGStr<char> user = narrow(own.getProperty(L"WTSUserName"));
    FGStr<char> pid;
    pid.appendValueOf(static_cast<long long>(::getpid()));
    KRSAttributes attributes;
    attributes.add(KRSCtrl::Attr_SessionID, session.c_str());
    attributes.add(KRSCtrl::Attr_UserID, user.c_str());
    attributes.add(KRSCtrl::Attr_ProcessID, pid.c_str());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The compiler can't check a format that isn't a literal, so each caller's logFormat must take
    // exactly three strings, in the order user, session, process id.
    CNSLog(logFormat, user.c_str(), session.c_str(), pid.c_str());
#pragma GCC diagnostic pop
    return sendSimpleRequest(KRSCtrl::Pipe_RemoteClient, tag, attributes, requestId);
}

// Reports the process given by the caller, not the calling one as agentRequest does. Both strings
// are only read, and id 0 means no answer is awaited.
uint32_t KmoHostServiceCtrl::clientLaunchedNotification(unsigned long long processId, FGStr<char>& sessionId,
                                                         FGStr<char>& userName)
{
    FGStr<char> pid;
    pid.appendValueOf(processId);
    KRSAttributes attributes;
    attributes.add(KRSCtrl::Attr_ProcessID, pid.c_str());
    attributes.add(KRSCtrl::Attr_SessionID, sessionId.c_str());
    attributes.add(KRSCtrl::Attr_UserID, userName.c_str());
    return sendSimpleRequest(KRSCtrl::Pipe_RemoteClient, KRSCtrl::Tag_ClientLauched, attributes, 0);
}

int KmoHostServiceCtrl::sendTag(FComMessengerPipe& messenger, const char* tag, unsigned int requestId)
{
    FMStr<char> out;
    KRSWriteBodiless(out, tag, requestId);
    long written = 0;
    return messenger.send(nullptr, reinterpret_cast<const unsigned char*>(out.c_str()), out.length(), written);
}

// Writes requestTag, if given, with id 0 and then statusTag, if given, with the caller's id. A
// pause with id 7 thus sends Tag_Pause with 0 and Tag_GetStatus with 7, so only the query carries
// the caller's id. A failed write gives ErrorFailed here, whereas sendSimpleRequest passes on the
// messenger's own code.
uint32_t KmoHostServiceCtrl::sendRequest(const wchar_t* pipeId, const char* requestTag, const char* statusTag,
                                         unsigned int requestId)
{
    if (requestTag == nullptr && statusTag == nullptr) {
        CNSLog("KmoHostServiceCtrl::sendRequest: invalid arguments, neither request tag nor status tag spefified");
        return ErrorFailed;
    }
    // This reference keeps the messenger alive through the call, even if its reader reports an
    // error and releases it meanwhile.
    const Messenger messenger = messengerForId(pipeId);
    if (!messenger) {
        CNSLog("KmoHostServiceCtrl::sendRequest: no messenger for given pipe ID");
        return ErrorFailed;
    }
    if (requestTag != nullptr && sendTag(*messenger, requestTag, 0) != 0) {
        CNSLog("KmoHostServiceCtrl::sendRequest: failed to send request tag: %s", requestTag);
        // A messenger that failed to write is taken off the list, so the next request for this
        // pipe opens a new connection instead of meeting the broken one again.
        releaseSender(messenger.get());
        return ErrorFailed;
    }
    if (statusTag == nullptr) {
        return 0;
    }
    if (sendTag(*messenger, statusTag, requestId) != 0) {
        releaseSender(messenger.get());
        return ErrorFailed;
    }
    return startReceiving(messenger);
}

// Adds the request id to the caller's attributes, so the list passed in is changed and should be
// built anew for each call.
uint32_t KmoHostServiceCtrl::sendSimpleRequest(const wchar_t* pipeId, const char* tag, KRSAttributes& attributes,
                                               unsigned int requestId)
{
    if (tag == nullptr) {
        CNSLog("KmoHostServiceCtrl::sendSimpleRequest: invalid arguments, no request tag");
        return ErrorFailed;
    }
    const Messenger messenger = messengerForId(pipeId);
    if (!messenger) {
        CNSLog("KmoHostServiceCtrl::sendSimpleRequest: no messenger for given pipe ID");
        return ErrorFailed;
    }
    FGStr<char> id;
    id.appendValueOf(requestId);
    attributes.add(KRSCtrl::Attr_RequestData, id.c_str());
    FMStr<char> out;
    KRSWriteOpenClose(out, tag, attributes);
    long written = 0;
    const int sent = messenger->send(nullptr, reinterpret_cast<const unsigned char*>(out.c_str()), out.length(), written);
    if (sent != 0) {
        releaseSender(messenger.get());
        return static_cast<uint32_t>(sent);
    }
    // The id doubles as a switch: 0 means that nobody waits for an answer, so the reader isn't
    // started, though the attribute was still sent.
    return requestId != 0 ? startReceiving(messenger) : 0;
}

uint32_t KmoHostServiceCtrl::startReceiving(const Messenger& messenger)
{
    int started = 0;
    {
        // A released messenger's reader has ended (or ends now) on a
        // connection that is gone; starting another would leave a thread
        // that nobody joins. The lock keeps the release from slipping in
        // between the check and the start.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        bool listed = false;
        for (const Messenger& entry : m_messengers) {
            listed = listed || entry.get() == messenger.get();
        }
        if (!listed) {
            return ErrorFailed;
        }
        // Requests that share a kept messenger also share its reader, so one that already runs is
        // left alone and counts as success.
        if (!messenger->isReceiving()) {
            started = messenger->beginReceive();
        }
    }
    // Handled after the block because releaseSender must unsubscribe with m_lock free. The mutex
    // is recursive, so a call from inside the block would still hold it there.
    if (started != 0) {
        releaseSender(messenger.get());
        return static_cast<uint32_t>(started);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Messengers

KmoHostServiceCtrl::Messenger KmoHostServiceCtrl::messengerForId(const wchar_t* pipeId)
{
    // Every request passes through here, which makes it the regular point for freeing retired
    // messengers. The caller must not hold m_lock, as freeing may join a reader that is waiting
    // for it.
    dropRetired();
    if (!m_bNewMessengerPerRequest) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        for (const Messenger& entry : m_messengers) {
            if (entry->hasName(pipeId)) {
                return entry;
            }
        }
    }
    // Subscribed before m_lock is taken: a reader raises with the event's
    // lock held and then takes m_lock, so m_lock is never held while an
    // event's lock is taken.
    Messenger messenger(new FComMessengerPipe(false, false));
    messenger->DataReceived.add(
        new FComMessenger::DataReceivedDelegate<KmoHostServiceCtrl>(this, &KmoHostServiceCtrl::Messenger_DataReceived));
    messenger->ReadError.add(
        new FComMessenger::ReadErrorDelegate<KmoHostServiceCtrl>(this, &KmoHostServiceCtrl::Messenger_Error));
    // Held from the second look through open and add, so that two threads can't both list a
    // messenger for the same pipe. Other users of the lock wait while the pipe opens.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_bNewMessengerPerRequest) {
        // Another thread may have connected meanwhile; ours, never
        // opened, goes unused.
        for (const Messenger& entry : m_messengers) {
            if (entry->hasName(pipeId)) {
                return entry;
            }
        }
    }
    // On failure nothing has been listed yet, so the empty reference is all the caller has to
    // handle and no release is needed.
    if (messenger->open(pipeId) != 0) {
        return Messenger();
    }
    m_messengers.add(messenger);
    // Each connection has its own cutter, because the tail of an element from one stream must not
    // be joined to bytes from another.
    m_cutters[messenger.get()] = std::make_shared<KRSElementCutter>();
    return messenger;
}

// Works once per messenger: a sender and the reader may both report the same broken connection,
// and the second call finds nothing listed and returns. The messenger is parked rather than freed,
// since the caller may be its own read thread, which can't join itself.
void KmoHostServiceCtrl::releaseSender(FComMessenger* messenger)
{
    // Keeps the messenger alive for the unsubscribing below, when another thread's dropRetired may
    // already have taken it off the retired list.
    Messenger released;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        for (long i = 0; i < m_messengers.getCount(); ++i) {
            if (m_messengers[i].get() == messenger) {
                released = m_messengers[i];
                m_messengers.il_removeAt(i);
                // From here on a new data callback of this messenger finds no cutter and drops its
                // bytes.
                m_cutters.erase(messenger);
                // Added under the same lock as the removal above, so the destructor finds the
                // messenger in one list or the other.
                m_retired.add(released);
                break;
            }
        }
    }
    if (!released) {
        return;
    }
    // Outside m_lock: removing waits for a raise in progress on the
    // messenger's thread, whose handler may be waiting for m_lock.
    released->DataReceived.remove(
        new FComMessenger::DataReceivedDelegate<KmoHostServiceCtrl>(this, &KmoHostServiceCtrl::Messenger_DataReceived));
    // The delegate is built only to name the subscription to remove, with the same object and
    // method as in messengerForId.
    released->ReadError.remove(
        new FComMessenger::ReadErrorDelegate<KmoHostServiceCtrl>(this, &KmoHostServiceCtrl::Messenger_Error));
}

void KmoHostServiceCtrl::dropRetired()
{
    // Declared outside the locked block so that its references go after m_lock is released; a
    // reader being joined may still need that lock.
    FList<Messenger> dropping;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Runs backwards because a removal shifts only later entries, which have been looked at.
        // With A, B, C retired and B in a callback, C and A are taken and B stays for a later
        // call.
        for (long i = m_retired.getCount() - 1; i >= 0; --i) {
            if (m_inCallback.count(m_retired[i].get()) == 0) {
                dropping.add(m_retired[i]);
                m_retired.il_removeAt(i);
            }
        }
    }
    // Each last reference joins its ended reader here.
}

// ---------------------------------------------------------------------------
// Reading

KmoHostServiceCtrl::CallbackScope::CallbackScope(KmoHostServiceCtrl& owner, FComMessenger* messenger)
    : owner(owner), messenger(messenger)
{
    std::lock_guard<std::recursive_mutex> guard(owner.m_lock);
    // A count rather than a flag, as scopes for one messenger may overlap: two entries make 2, and
    // the first exit leaves 1, still busy.
    ++owner.m_inCallback[messenger];
}

KmoHostServiceCtrl::CallbackScope::~CallbackScope()
{
    std::lock_guard<std::recursive_mutex> guard(owner.m_lock);
    const auto found = owner.m_inCallback.find(messenger);
    // The entry goes with its last scope, so an empty map means that no callback runs, which is
    // what the destructor waits for.
    if (--found->second == 0) {
        owner.m_inCallback.erase(found);
        // Notified with m_lock held: the waiting destructor can't get past its wait, and so can't
        // destroy the condition variable, before this call returns.
        owner.m_callbacksDone.notify_all();
    }
}

// A block of bytes may hold part of an element or several. The lock is held only to fetch the
// cutter, because handling an element raises events, and an event's lock must not be taken under
// m_lock.
void KmoHostServiceCtrl::Messenger_DataReceived(FComMessenger* messenger, FComMessenger::DataReceivedArg& arg)
{
    const CallbackScope scope(*this, messenger);
    std::shared_ptr<KRSElementCutter> cutter;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        const auto found = m_cutters.find(messenger);
        if (found == m_cutters.end()) {
            return;
        }
        // The copied pointer keeps the cutter alive if another thread releases the messenger and
        // erases the map entry during append.
        cutter = found->second;
    }
    // True once an element has been handled. If one block brings three elements, a connection per
    // request handles the first and ignores two; a kept connection handles all three.
    bool first = false;
    cutter->append(arg.data.Data(), arg.data.Size(), [&](const char* element, long length) {
        if (m_bNewMessengerPerRequest && first) {
            return;
        }
        first = true;
        handleElement(element, length);
    });
    // Waits until append has returned, as the cutter is in use until then. If the block completed
    // no element, the connection stays open for more bytes.
    if (m_bNewMessengerPerRequest && first) {
        messenger->endReceive();
        releaseSender(messenger);
    }
}

void KmoHostServiceCtrl::Messenger_Error(FComMessenger* messenger, int& code)
{
    const CallbackScope scope(*this, messenger);
    // Released before the event is raised, so that a request made in response opens a new
    // connection instead of finding the failed one.
    releaseSender(messenger);
    _KRConnectionError error;
    // Only the code is passed on; the record's text stays empty.
    error.code = code;
    ReadError.raise(this, error);
}

// Text that doesn't load as an element is dropped without an event. Otherwise the name picks the
// record to fill and the event to raise.
void KmoHostServiceCtrl::handleElement(const char* text, long length)
{
    KRSElement element;
    if (!element.load(text, length)) {
        return;
    }
    const std::string& name = element.name;
    if (name == KRSCtrl::Tag_Status) {
        _KRServiceInfo info;
        const std::string& value = element.attribute(KRSCtrl::Attr_Value);
        // The comparison is exact, so "Online" or a missing value that reads as other text gives
        // 1.
        info.status = value == "online" ? 0 : value == "paused" ? 2 : 1;
        info.requestID = element.number(KRSCtrl::Attr_RequestData);
        info.server = ctrlText(element.attribute(KRSCtrl::Attr_Server));
        info.registration = ctrlText(element.attribute(KRSCtrl::Attr_RemoteRegistrationName));
        info.lastError = ctrlText(element.attribute(KRSCtrl::Attr_LastError));
        info.version = ctrlText(element.attribute(KRSCtrl::Attr_Version));
        parseSubProcessSessions(info, ctrlText(element.attribute(KRSCtrl::Attr_SubProcessSessions)));
        for (const KRSElement& child : element.children) {
            if (child.name != KRSCtrl::Tag_Proxy) {
                continue;
            }
            _KRProxyInfo proxy;
            proxy.name = ctrlText(child.attribute(KRSCtrl::Attr_Name));
            proxy.server = ctrlText(child.attribute(KRSCtrl::Attr_Server));
            proxy.time = ctrlText(child.attribute(KRSCtrl::Attr_Time));
            proxy.priority = ctrlText(child.attribute(KRSCtrl::Attr_Priority));
            // Any value other than exactly "active" leaves the proxy inactive.
            proxy.active = child.attribute(KRSCtrl::Attr_Value) == "active";
            info.proxyInfos.add(std::move(proxy));
        }
        EventServiceStatus.raise(this, info);
    } else if (name == KRSCtrl::Tag_RequestResult) {
        _KRRequestResult result;
        result.requestID = element.number(KRSCtrl::Attr_RequestData);
        result.statusCode = element.number(KRSCtrl::Attr_StatusCode);
        EventRequestResult.raise(this, result);
    } else if (name == KRSCtrl::Tag_ServerStatus) {
        _KRProxyStatus status;
        status.requestID = element.number(KRSCtrl::Attr_RequestData);
        // Kept as the received text, unlike the service status above, which is mapped to a number.
        status.status = ctrlText(element.attribute(KRSCtrl::Attr_Value));
        status.lastError = ctrlText(element.attribute(KRSCtrl::Attr_LastError));
        EventProxyStatus.raise(this, status);
    } else if (name == KRSCtrl::Tag_ServiceCommand) {
        _KRServiceCommand command;
        command.requestID = element.number(KRSCtrl::Attr_RequestData);
        command.command = ctrlText(element.attribute(KRSCtrl::Attr_Command));
        command.executable = ctrlText(element.attribute(KRSCtrl::Attr_Executable));
        command.parameters = ctrlText(element.attribute(KRSCtrl::Attr_Parameters));
        // The command is only handed to subscribers; nothing here starts the executable.
        EventServiceCommand.raise(this, command);
    }
}

void KmoHostServiceCtrl::parseSubProcessSessions(_KRServiceInfo& info, const FGStr<wchar_t>& text)
{
    if (text.length() == 0) {
        // No session runs one: the own session, looked up in the login
        // records, would not change the answer.
        parseSubProcessSessions(info, text, -1);
        return;
    }
    const FGStr<char> own = narrow(FOSXSysInfoSession::getOwnSession().Id());
    // KRSReadNumber also reads the ids in the list, so both sides of the later comparison are
    // converted alike.
    parseSubProcessSessions(info, text, static_cast<int32_t>(KRSReadNumber(own.c_str(), own.length())));
}

// Reads comma-separated entries of the form session:user and stops at the first match. For
// "3:a,5:b" and own session 5, the entry for 3 is passed over and the user becomes "b".
void KmoHostServiceCtrl::parseSubProcessSessions(_KRServiceInfo& info, const FGStr<wchar_t>& text, int32_t ownSession)
{
    // Reset first, so that a record used before doesn't keep an old answer when nothing matches.
    info.subProcessRunning = false;
    info.subProcessUser = FGStr<wchar_t>();
    const FGStr<char> bytes = narrow(text);
    const std::string all(bytes.c_str(), static_cast<size_t>(bytes.length()));
    size_t begin = 0;
    // begin ends one past the size, which stops the loop: "3:a,5:b" has 7 characters, and begin
    // goes 0, 4, 8. Empty text gives one empty part, which is skipped.
    while (begin <= all.size()) {
        size_t end = all.find(',', begin);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string part = all.substr(begin, end - begin);
        begin = end + 1;
        if (part.empty()) {
            continue;
        }
        // Only the first colon splits, so "5:x:y" gives session 5 and user "x:y". Without a colon
        // the whole part is the session and the user is empty.
        const size_t colon = part.find(':');
        const std::string session = colon == std::string::npos ? part : part.substr(0, colon);
        const std::string user = colon == std::string::npos ? std::string() : part.substr(colon + 1);
        const int32_t number = static_cast<int32_t>(KRSReadNumber(session.data(), static_cast<long>(session.size())));
        // An entry of -1 matches whatever the own session is.
        if (number == ownSession || number == -1) {
            info.subProcessRunning = true;
            info.subProcessUser = ctrlText(user);
            return;
        }
    }
}

}  // namespace FSpace
