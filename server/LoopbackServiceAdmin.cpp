/*
 * Plays the server's half of the remote-access service: each request is answered as its script
 * says, and notifications go out on demand. A received record enters at answer(), which picks the
 * request kind by root name, lets reply() settle the outcome and update registrations and state
 * tables, then keeps the request, wakes waiters, calls the listener and hands the reply headers
 * back to the caller. Pushes go the other way, from a notification to a header to the layer
 * attached for that link. The shared state is under m_lock, which is released before a layer is
 * called; where both locks are needed, m_listenerLock is taken first.
 */
#include "LoopbackServiceAdmin.h"

#include <chrono>

#include "FEncStruct.h"
#include "FEncXml.h"
#include "FComMessage.h"
#include "KmoServiceStructs.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionServer.h"

namespace FSpace::Server {

namespace {

// Indexed by the Request value, so the order must be that of the enum: nameOf() and requestOf()
// cast between the two without a further check.
const char* const RequestNames[LoopbackServiceAdmin::RequestKinds] = {
    "RegisterService", "UnregisterService", "UpdateServiceRegistration", "UpdateServiceState"};

// Members by name in declared order, each as its text form; false when the
// header does not read as the record.
template <class Record>
bool membersOf(const std::string& header, std::vector<std::pair<std::string, std::wstring>>& out, Record& record)
{
    // On failure nothing is added to out. answer() goes on regardless, so an unreadable request is
    // still kept, with its header but without members.
    if (!FEncXmlTools<char>::deserializeStructure(record, header.c_str())) {
        return false;
    }
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        const auto& member = record.Member(i);
        const FGStr<wchar_t> text = member.toWString();
        out.emplace_back(std::string(member.Name().c_str()), wideOf(text));
    }
    return true;
}

// The script's code and text go into failures only; on success both error fields keep their
// defaults.
void fillBase(Structs::ReplyBase& base, bool success, const LoopbackServiceAdmin::Script& script)
{
    base.bSuccess = success;
    if (!success) {
        base.iErrorCode = script.code;
        base.strError = textOf(script.text);
    }
}

// One complete plain-encoded message frame carrying just a header. The copy goes by the frame's
// size, not up to a terminator, so zero bytes inside the frame survive.
std::string frameBytes(const std::string& header)
{
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(header.c_str());
    const FRef<TFBinary<unsigned char>> frame = message.serialize();
    return std::string(reinterpret_cast<const char*>(frame->Data()), static_cast<size_t>(frame->Size()));
}

}  // namespace

const char* LoopbackServiceAdmin::nameOf(Request request)
{
    return RequestNames[static_cast<size_t>(request)];
}

// Matches the whole name, case included. Without a match request is left unset, so the caller must
// look at the result first.
bool LoopbackServiceAdmin::requestOf(const std::string& root, Request& request)
{
    for (size_t i = 0; i < RequestKinds; ++i) {
        if (root == RequestNames[i]) {
            request = static_cast<Request>(i);
            return true;
        }
    }
    return false;
}

// The first member of that name wins. A member with empty text and a missing member look the same
// to the caller.
std::wstring LoopbackServiceAdmin::Received::member(const std::string& name) const
{
    for (const auto& [key, value] : members) {
        if (key == name) {
            return value;
        }
    }
    return std::wstring();
}

LoopbackServiceAdmin::LoopbackServiceAdmin(LoopbackSessionServer& server) : m_server(server) {}

// The layer is not owned, and pushes use the pointer after m_lock is released, so it must stay
// alive for as long as a push may be under way. A second attach for the same link replaces the
// first.
void LoopbackServiceAdmin::attach(LoopbackSessionLayer* layer, size_t link)
{
    FLockGuard<FMutex> guard(m_lock);
    m_layers[link] = layer;
}

// Leaves the link's command script mark in place: a layer attached again under the same number
// does not get the script a second time. forgetLink() clears that mark.
void LoopbackServiceAdmin::detach(size_t link)
{
    FLockGuard<FMutex> guard(m_lock);
    m_layers.erase(link);
}

void LoopbackServiceAdmin::forgetLink(size_t link)
{
    FLockGuard<FMutex> guard(m_lock);
    m_commandScriptSent.erase(link);
}

// Counts entries, not links: a link with a layer that has also had the command script adds two.
size_t LoopbackServiceAdmin::linkEntries() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_layers.size() + m_commandScriptSent.size();
}

// Applies to later registrations; those already granted keep their GUIDs. With a fixed GUID, a
// second registration replaces the first one's name, as both share one key.
void LoopbackServiceAdmin::setServiceGuid(const FGUID& guid)
{
    FLockGuard<FMutex> guard(m_lock);
    m_guid = guid;
}

void LoopbackServiceAdmin::script(Request request, const Script& script)
{
    FLockGuard<FMutex> guard(m_lock);
    m_scripts[static_cast<size_t>(request)] = script;
    m_failed[static_cast<size_t>(request)] = 0;
}

// A copy taken under the lock, so the caller can walk it while reader threads go on answering.
std::map<std::wstring, std::wstring> LoopbackServiceAdmin::registrations() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_registrations;
}

std::map<std::wstring, LoopbackStateTable> LoopbackServiceAdmin::stateTables() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_states;
}

// Holds at most RequestsKept entries, so its size can fall behind requestCount().
std::vector<LoopbackServiceAdmin::Received> LoopbackServiceAdmin::requests() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_requests;
}

size_t LoopbackServiceAdmin::requestCount() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_requestCount;
}

// Waits on the running count rather than on the kept list, so it still works past RequestsKept.
// Returns at once when the count is already reached, and false on a timeout.
bool LoopbackServiceAdmin::waitForRequests(size_t count, int timeoutMs) const
{
    FUniqueLock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&]() REQUIRES(m_lock) { return m_requestCount >= count; });
}

// pred runs with m_lock held, once at the start and again after wake-ups. It should work from the
// list it is given and not call members that take m_lock.
bool LoopbackServiceAdmin::waitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                                   int timeoutMs) const
{
    FUniqueLock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&]() REQUIRES(m_lock) { return pred(m_requests); });
}

void LoopbackServiceAdmin::setListener(std::function<void(const Received&)> listener)
{
    FLockGuard<FMutex> guard(m_listenerLock);
    m_listener = std::move(listener);
}

std::vector<std::string> LoopbackServiceAdmin::answer(size_t link, const std::string& root, const std::string& header)
{
    Request request;
    if (!requestOf(root, request)) {
        return {};
    }
    Received received;
    received.link = link;
    received.root = root;
    received.header = header;
    bool silent = false;
    bool succeeded = false;
    // The reply is worked out before the request is counted below, so whoever wakes from
    // waitForRequests() already finds the registration or state table that this request changed.
    const std::string text = reply(link, request, header, silent, succeeded);
    // Each kind needs its own record type to list the members by name; the records serve only for
    // that and are then dropped.
    switch (request) {
    case Request::RegisterService: {
        ServiceStructs::RegisterService record;
        membersOf(header, received.members, record);
        break;
    }
    case Request::UnregisterService: {
        ServiceStructs::UnregisterService record;
        membersOf(header, received.members, record);
        break;
    }
    case Request::UpdateServiceRegistration: {
        ServiceStructs::UpdateServiceRegistration record;
        membersOf(header, received.members, record);
        break;
    }
    case Request::UpdateServiceState: {
        ServiceStructs::UpdateServiceState record;
        membersOf(header, received.members, record);
        break;
    }
    }
    {
        // Held from the keeping of the request to the end of the listener call, so the listener
        // sees requests in the order they were kept, and setListener() cannot swap the function
        // during a call. m_lock is released by then, so the listener may read requests().
        FLockGuard<FMutex> listening(m_listenerLock);
        {
            FLockGuard<FMutex> guard(m_lock);
            ++m_requestCount;
            if (m_requests.size() < RequestsKept) {
                m_requests.push_back(received);
            }
        }
        m_changed.notify_all();
        if (m_listener) {
            m_listener(received);
        }
    }
    // An unanswered request has still been counted, kept and shown to the listener; only the reply
    // is left out.
    if (silent) {
        return {};
    }
    std::vector<std::string> out{text};
    if (request == Request::UpdateServiceState && succeeded) {
        FLockGuard<FMutex> guard(m_lock);
        // The insert succeeds once per link, which is what makes the script go out once. An empty
        // script is tested first and so does not mark the link: a script set later still follows
        // the next successful state report.
        if (!m_commandScript.empty() && m_commandScriptSent.insert(link).second) {
            for (const Notification& notification : m_commandScript) {
                out.push_back(headerOf(notification));
            }
        }
    }
    return out;
}

void LoopbackServiceAdmin::setCommandScript(std::vector<Notification> script)
{
    FLockGuard<FMutex> guard(m_lock);
    m_commandScript = std::move(script);
}

// Turns a notification into its record's header text. The parameters are used by Connect alone.
// The free function of the same name is called as Server::headerOf because this member hides it.
std::string LoopbackServiceAdmin::headerOf(const Notification& notification)
{
    switch (notification.kind) {
    case Notification::Kind::Connect: {
        ServiceStructs::ServiceConnectNotification record;
        record.strCommand = textOf(notification.text);
        record.strParameters = textOf(notification.parameters);
        return Server::headerOf(record);
    }
    case Notification::Kind::Wol: {
        ServiceStructs::ServiceWOLNotification record;
        record.strMACAddress = textOf(notification.text);
        return Server::headerOf(record);
    }
    case Notification::Kind::AutoUpdate: {
        ServiceStructs::ServiceAutoUpdateNotification record;
        record.strUpdateURL = textOf(notification.text);
        return Server::headerOf(record);
    }
    }
    return std::string();
}

// Decides the outcome first, then builds the matching reply and updates the stored state, all
// under one hold of m_lock so that parallel requests cannot share a failure count.
std::string LoopbackServiceAdmin::reply(size_t, Request request, const std::string& header, bool& silent,
                                        bool& succeeded)
{
    FLockGuard<FMutex> guard(m_lock);
    const size_t index = static_cast<size_t>(request);
    const Script& script = m_scripts[index];
    bool success = script.kind == Script::Kind::Success;
    // With failuresFirst 2 and kind Success, the first two requests fail while m_failed goes from
    // 0 to 2, and the third succeeds. With kind Silent the first two are answered as failures and
    // silence starts at the third.
    if (m_failed[index] < script.failuresFirst) {
        ++m_failed[index];
        success = false;
    } else if (script.kind == Script::Kind::Silent) {
        // Leaves before the switch, so a silent request changes neither registrations nor state
        // tables.
        silent = true;
        return std::string();
    }
    succeeded = success;
    switch (request) {
    case Request::RegisterService: {
        ServiceStructs::RegisterService asked;
        FEncXmlTools<char>::deserializeStructure(asked, header.c_str());
        ServiceStructs::RegisterServiceReply out;
        fillBase(out.base.Value(), success, script);
        if (success) {
            // Works on a copy: a generated GUID is not stored in m_guid, so the next registration
            // gets a new one again.
            FGUID guid = m_guid;
            if (guid.isCleared()) {
                guid.generate();
            }
            out.guidService = guid;
            // The GUID's text form is the key; withdrawal and state reports must convert the same
            // way to find the entry.
            m_registrations[wideOf(guid.toWString())] = wideOf(asked.strName.Value());
        }
        return Server::headerOf(out);
    }
    case Request::UnregisterService: {
        ServiceStructs::UnregisterService asked;
        FEncXmlTools<char>::deserializeStructure(asked, header.c_str());
        ServiceStructs::UnregisterServiceReply out;
        fillBase(out.base.Value(), success, script);
        if (success) {
            // Withdrawing an unknown GUID erases nothing and is still answered with success.
            m_registrations.erase(wideOf(asked.guidService.Value().toWString()));
        }
        return Server::headerOf(out);
    }
    // Answers only with the base; the request is not read here and the registered name stays as it
    // was.
    case Request::UpdateServiceRegistration: {
        ServiceStructs::UpdateServiceRegistrationReply out;
        fillBase(out.base.Value(), success, script);
        return Server::headerOf(out);
    }
    case Request::UpdateServiceState: {
        ServiceStructs::UpdateServiceState asked;
        FEncXmlTools<char>::deserializeStructure(asked, header.c_str());
        ServiceStructs::UpdateServiceStateReply out;
        fillBase(out.base.Value(), success, script);
        // The service part echoes the report and is filled for failures too; only the state table
        // below depends on success.
        ServiceStructs::ServiceAdminService& service = out.service.Value();
        const FGUID guid = asked.guidService.Value();
        service.guidService = guid;
        // The scripted name goes first, then the registered one; for a GUID never registered the
        // name stays empty.
        std::wstring name = script.name;
        if (name.empty()) {
            const auto found = m_registrations.find(wideOf(guid.toWString()));
            if (found != m_registrations.end()) {
                name = found->second;
            }
        }
        service.strName = textOf(name);
        service.bOnline = asked.bOnline.Value();
        service.strStateData = asked.strStateData.Value();
        service.strClientVersion = asked.strClientVersion.Value();
        service.strProtocolVersion = asked.strProtocolVersion.Value();
        service.strUpdateError = asked.strUpdateError.Value();
        if (success) {
            // The first successful report of a GUID creates its table, whether or not that GUID
            // was registered.
            LoopbackStateTable& table = m_states[wideOf(guid.toWString())];
            table.apply(wideOf(asked.strStateData.Value()));
            table.setUpdateError(wideOf(asked.strUpdateError.Value()));
        }
        return Server::headerOf(out);
    }
    }
    return std::string();
}

// With a linkCount() of 2, links 0 and 1 are looked up and link 2 gives null even if a layer is
// attached for it.
LoopbackSessionLayer* LoopbackServiceAdmin::layerOf(size_t link) const
{
    // A host keeps a layer ready for the next link, which is none yet.
    if (link >= m_server.linkCount()) {
        return nullptr;
    }
    FLockGuard<FMutex> guard(m_lock);
    const auto found = m_layers.find(link);
    return found == m_layers.end() ? nullptr : found->second;
}

// True only when the layer reports something sent; false also covers a link without a layer.
bool LoopbackServiceAdmin::pushHeader(size_t link, const std::string& header)
{
    LoopbackSessionLayer* layer = layerOf(link);
    if (layer == nullptr) {
        return false;
    }
    return layer->pushRecord(header) > 0;
}

bool LoopbackServiceAdmin::push(size_t link, const Notification& notification)
{
    return pushHeader(link, headerOf(notification));
}

bool LoopbackServiceAdmin::pushConnect(size_t link, const std::wstring& command, const std::wstring& parameters)
{
    return push(link, {Notification::Kind::Connect, command, parameters});
}

bool LoopbackServiceAdmin::pushWol(size_t link, const std::wstring& mac)
{
    return push(link, {Notification::Kind::Wol, mac, {}});
}

bool LoopbackServiceAdmin::pushAutoUpdate(size_t link, const std::wstring& url)
{
    return push(link, {Notification::Kind::AutoUpdate, url, {}});
}

// For the first four faults true means just that the link has a layer. ThreeInOneWrite alone
// reports whether the server sent anything.
bool LoopbackServiceAdmin::pushFault(size_t link, Fault fault)
{
    LoopbackSessionLayer* layer = layerOf(link);
    if (layer == nullptr) {
        return false;
    }
    switch (fault) {
    case Fault::NoFrame:
        layer->pushFault(LoopbackSessionLayer::Fault::NoFrame);
        break;
    case Fault::NotXml:
        layer->pushFault(LoopbackSessionLayer::Fault::NotXml);
        break;
    case Fault::UnknownRoot:
        layer->pushFault(LoopbackSessionLayer::Fault::UnknownName);
        break;
    case Fault::DuplicateChildren:
        // Well-formed XML, so it travels as an ordinary record; the two values differ so that it
        // shows which one the reader took.
        layer->pushRecord("<ServiceConnectNotification><strCommand>a</strCommand><strCommand>b</strCommand>"
                          "<strParameters>p</strParameters></ServiceConnectNotification>");
        break;
    // Each notification gets a frame of its own, and the three are then handed over in one call,
    // in the order connect, WOL, update.
    case Fault::ThreeInOneWrite: {
        ServiceStructs::ServiceConnectNotification connect;
        connect.strCommand = FGStr<wchar_t>(L"first");
        ServiceStructs::ServiceWOLNotification wol;
        wol.strMACAddress = FGStr<wchar_t>(L"00:11:22:33:44:55");
        ServiceStructs::ServiceAutoUpdateNotification update;
        update.strUpdateURL = FGStr<wchar_t>(L"https://update.invalid/third");
        std::vector<Bytes> payloads;
        for (const std::string& header :
             {Server::headerOf(connect), Server::headerOf(wol), Server::headerOf(update)}) {
            const std::string frame = frameBytes(header);
            payloads.emplace_back(frame.begin(), frame.end());
        }
        return m_server.sendDataTogether(payloads, link) > 0;
    }
    }
    return true;
}

}  // namespace FSpace::Server
