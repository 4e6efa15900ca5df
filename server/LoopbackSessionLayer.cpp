/*
 * Plays the server's end of a session on one link: it takes the link's data packages from the
 * LoopbackSessionServer, unpacks and checks each one, and sends back replies. Packages come in
 * through run on the layer's own thread or through pump on the owner's, and both lead to
 * handleFrom and then handle. There a package becomes a Message, is compared with its rewritten
 * form, is passed to the plugged-in handlers and ends in the log. m_seen marks how far the link
 * has been read, and m_lock guards it together with the log and the handler pointers. m_handling
 * spans one whole package and must be taken before m_lock. Handlers are meant to be set before the
 * peer sends.
 */
#include "LoopbackSessionLayer.h"

#include <algorithm>

#include <chrono>

#include "FComHeaderCompression.h"
#include "FComMessage.h"
#include "FComStructs.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "KmoServiceStructs.h"
#include "LoopbackServiceAdmin.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionSlots.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServices.h"

namespace FSpace::Server {

namespace {

// Written straight from the texts: a participant list of a large meeting is
// long, and each copy of it costs. Empty for a header too long to frame.
Bytes frameOf(const std::string& header, const std::string& content, uint16_t encoding)
{
    // The vector starts at the size of the prefix, so that framePrefix can fill it in place;
    // header and content are then appended behind it.
    Bytes frame(FComMessage::FrameHeaderSize);
    if (!FComMessage::framePrefix(static_cast<FComMessage::EncodingType>(encoding), static_cast<long>(header.size()),
                                  static_cast<long>(content.size()), frame.data())) {
        return Bytes();
    }
    frame.reserve(frame.size() + header.size() + content.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), content.begin(), content.end());
    return frame;
}

// Reads the XML into a Record and writes it out again, which puts the members in declared order
// whatever order they came in. When reading fails, out is left as it was.
template <class Record>
bool rewriteAs(const FEncXmlNode<char>& root, std::string& out)
{
    Record record;
    if (!FEncXmlTools<char>::deserializeStructure(record, root)) {
        return false;
    }
    out = headerOf(record);
    return true;
}

// Makes one wide character of each byte. The step through unsigned char keeps bytes above 0x7F
// positive: 0xE9 becomes 0x00E9, where a signed char would be extended to a negative value. The
// text ends at the first zero byte, because only a pointer is handed on.
FGStr<wchar_t> widened(const std::string& text)
{
    std::wstring wide;
    for (char c : text) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return FGStr<wchar_t>(wide.c_str());
}

// Keeps the low eight bits of each character, so it undoes widened for 0x01 to 0xFF; anything
// higher loses its upper part, as 0x20AC becomes 0xAC.
std::string narrowed(const FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* p = text.c_str(); *p != 0; ++p) {
        out.push_back(static_cast<char>(*p & 0xFF));
    }
    return out;
}

// A header that does not parse gives a Handshake with four empty strings rather than an error, so
// the caller still has an entry to record.
LoopbackSessionLayer::Handshake handshakeOf(const std::string& header)
{
    LoopbackSessionLayer::Handshake out;
    FEncXmlDocument<char> document;
    if (document.loadXml(header.c_str()) && document.m_root) {
        Structs::CapabilityHandshake record;
        FEncXmlTools<char>::deserializeStructure(record, *document.m_root);
        out.capabilities = narrowed(record.strCapabilities.Value());
        out.platform = narrowed(record.strPlatform.Value());
        out.osDescription = narrowed(record.strOSDescription.Value());
        out.redirector = narrowed(record.strRedirector.Value());
    }
    return out;
}

}  // namespace

// Picks the record type by the root name the caller passes, not by the name in the document. The
// type is a template argument and so must be fixed at compile time, which is why each record needs
// a line of its own; one without a line here is reported by handle as unknown. False stands for
// three cases alike: XML that does not parse, a name not listed, and a record that cannot be read.
bool LoopbackSessionLayer::rewrite(const std::string& root, const std::string& header, std::string& out)
{
    FEncXmlDocument<char> document;
    if (!document.loadXml(header.c_str()) || !document.m_root) {
        return false;
    }
    const FEncXmlNode<char>& node = *document.m_root;
    // The comparison is exact, including case: "echo" does not match "Echo".
    if (root == "Noop") return rewriteAs<Structs::Noop>(node, out);
    if (root == "SessionNoop") return rewriteAs<Structs::SessionNoop>(node, out);
    if (root == "Echo") return rewriteAs<Structs::Echo>(node, out);
    if (root == "SessionOpenDelay") return rewriteAs<Structs::SessionOpenDelay>(node, out);
    if (root == "SessionData") return rewriteAs<Structs::SessionData>(node, out);
    if (root == "SessionSendData") return rewriteAs<Structs::SessionSendData>(node, out);
    if (root == "SessionUpdateSlot") return rewriteAs<Structs::SessionUpdateSlot>(node, out);
    if (root == "SessionClearSlot") return rewriteAs<Structs::SessionClearSlot>(node, out);
    if (root == "SessionRequestManualSlot") return rewriteAs<Structs::SessionRequestManualSlot>(node, out);
    if (root == "SessionBeginUpdateSlots") return rewriteAs<Structs::SessionBeginUpdateSlots>(node, out);
    if (root == "SessionEndUpdateSlots") return rewriteAs<Structs::SessionEndUpdateSlots>(node, out);
    if (root == "GetReservations") return rewriteAs<Structs::GetReservations>(node, out);
    if (root == "UpdateReservation") return rewriteAs<Structs::UpdateReservation>(node, out);
    if (root == "UseReservation") return rewriteAs<Structs::UseReservation>(node, out);
    if (root == "JoinReservation") return rewriteAs<Structs::JoinReservation>(node, out);
    if (root == "SessionLoadSetting") return rewriteAs<Structs::SessionLoadSetting>(node, out);
    if (root == "LoadSetting") return rewriteAs<Structs::LoadSetting>(node, out);
    if (root == "SessionSaveSetting") return rewriteAs<Structs::SessionSaveSetting>(node, out);
    if (root == "SaveSetting") return rewriteAs<Structs::SaveSetting>(node, out);
    if (root == "SaveLogInformation") return rewriteAs<Structs::SaveLogInformation>(node, out);
    if (root == "SessionSendMessage") return rewriteAs<Structs::SessionSendMessage>(node, out);
    if (root == "SessionConnectGUIDToID") return rewriteAs<Structs::SessionConnectGUIDToID>(node, out);
    if (root == "GetMyAgentUsers") return rewriteAs<Structs::GetMyAgentUsers>(node, out);
    if (root == "LoginUser") return rewriteAs<Structs::LoginUser>(node, out);
    if (root == "CapabilityHandshake") return rewriteAs<Structs::CapabilityHandshake>(node, out);
    if (root == "SessionOpen") return rewriteAs<Structs::SessionOpen>(node, out);
    if (root == "SessionConnect") return rewriteAs<Structs::SessionConnect>(node, out);
    if (root == "ClientPermitJoin") return rewriteAs<Structs::ClientPermitJoin>(node, out);
    if (root == "SessionDisconnect") return rewriteAs<Structs::SessionDisconnect>(node, out);
    if (root == "SessionClose") return rewriteAs<Structs::SessionClose>(node, out);
    if (root == "SessionTunnelConnected") return rewriteAs<Structs::SessionTunnelConnected>(node, out);
    if (root == "SessionSetPassword") return rewriteAs<Structs::SessionSetPassword>(node, out);
    if (root == "SessionSetUsername") return rewriteAs<Structs::SessionSetUsername>(node, out);
    if (root == "SessionSetMaster") return rewriteAs<Structs::SessionSetMaster>(node, out);
    if (root == "SessionDisconnectClient") return rewriteAs<Structs::SessionDisconnectClient>(node, out);
    if (root == "SessionLock") return rewriteAs<Structs::SessionLock>(node, out);
    if (root == "SendSessionLogEntry") return rewriteAs<Structs::SendSessionLogEntry>(node, out);
    if (root == "SessionSetRecording") return rewriteAs<Structs::SessionSetRecording>(node, out);
    if (root == "RegisterService") return rewriteAs<ServiceStructs::RegisterService>(node, out);
    if (root == "UnregisterService") return rewriteAs<ServiceStructs::UnregisterService>(node, out);
    if (root == "UpdateServiceRegistration") return rewriteAs<ServiceStructs::UpdateServiceRegistration>(node, out);
    if (root == "UpdateServiceState") return rewriteAs<ServiceStructs::UpdateServiceState>(node, out);
    return false;
}

// The thread may enter run before this constructor returns. That works because m_thread is
// declared last in the class, so the locks, counters and flags are already initialised; a member
// declared after it could be read too early.
LoopbackSessionLayer::LoopbackSessionLayer(LoopbackSessionServer& server, size_t link)
    : m_server(server), m_link(link), m_thread([this] { run(); })
{
}

// m_thread stays without a thread here, and the destructor tells the two kinds of layer apart by
// asking whether it is joinable.
LoopbackSessionLayer::LoopbackSessionLayer(LoopbackSessionServer& server, size_t link, Pumped)
    : m_server(server), m_link(link)
{
}

// Copies the position and lets go of m_lock before handling, since handleFrom takes that lock
// itself. Once m_stop is set it does nothing.
void LoopbackSessionLayer::pump()
{
    size_t seen = 0;
    {
        FLockGuard<FMutex> guard(m_lock);
        if (m_stop) {
            return;
        }
        seen = m_seen;
    }
    handleFrom(seen);
}

// Reads everything after position seen and moves m_seen along, package by package. Say seen is 5
// and the server has already dropped packages up to 8: first comes back as 8, m_seen becomes 8,
// and three packages bring it to 11. If messages are not kept, the server is then told to discard
// up to 11.
void LoopbackSessionLayer::handleFrom(size_t seen)
{
    // What the link let go unread is gone: the first package returned may
    // lie past seen. Read with the count in one turn, so that packages that
    // come meanwhile wait for the next pump rather than being passed over.
    size_t first = seen;
    const std::vector<LoopbackSessionServer::Received> fresh = m_server.receivedSince(m_link, first);
    {
        FLockGuard<FMutex> guard(m_lock);
        // The maximum keeps the position from ever moving backwards.
        m_seen = std::max(m_seen, first);
    }
    if (fresh.empty()) {
        return;
    }
    bool keep = true;
    for (const LoopbackSessionServer::Received& package : fresh) {
        // Called without m_lock, which handle takes itself. The position goes up only afterwards,
        // so a clearMessages from another thread in the meantime does not discard the package
        // still being handled.
        handle(package);
        FLockGuard<FMutex> guard(m_lock);
        ++m_seen;
        keep = m_keepMessages;
        seen = m_seen;
    }
    // The setting read after the last package decides for the whole batch.
    if (!keep) {
        m_server.discardReceived(m_link, seen);
    }
}

// The services, the admin and the meetings were given a pointer to this layer by attach, so they
// are detached before it goes. m_stop is set before the link is woken, so that the reader finds it
// set when it looks again.
LoopbackSessionLayer::~LoopbackSessionLayer()
{
    useServices(nullptr);
    useServiceAdmin(nullptr);
    useMeetings(nullptr);
    {
        FLockGuard<FMutex> guard(m_lock);
        m_stop = true;
    }
    if (m_thread.joinable()) {
        // Without this the join could last as long as the reader's wait, up to 60 seconds.
        m_server.wakeLink(m_link);
        m_thread.join();
    }
}

// m_stop is looked at once a round, so a batch already begun is handled to its end before the
// thread leaves.
void LoopbackSessionLayer::run()
{
    for (;;) {
        size_t seen = 0;
        {
            FLockGuard<FMutex> guard(m_lock);
            if (m_stop) {
                return;
            }
            seen = m_seen;
        }
        // Woken by this link's packages alone (and by the destructor), which
        // the server tells it of under the lock it waits with: a link at rest
        // costs nothing.
        if (m_server.waitReceived(m_link, seen, 60000) > seen) {
            handleFrom(seen);
        }
    }
}

// Works in stages: unpack and check the package, collect the replies, send them, call the handlers
// that push for themselves, and write the log last. m_handling is held throughout, which lets
// useMeetings, useChannels and useSlots wait for a package in progress. m_lock is held only
// briefly, so handlers run without it and may call members such as handledCount.
void LoopbackSessionLayer::handle(const LoopbackSessionServer::Received& package)
{
    FLockGuard<FMutex> handling(m_handling);
    // Packages without content belong to the link (confirmations), not to
    // the session.
    if (package.content.empty()) {
        // Such a package counts in m_seen but not in m_handled, and is no violation.
        return;
    }
    Message message;
    message.packageId = package.id;
    std::vector<std::string> problems;
    if (package.answerToId != 0) {
        problems.push_back("package " + std::to_string(package.id) + ": answer-to id " +
                           std::to_string(package.answerToId));
    }
    TFBinary<unsigned char> buffer(package.content.data(), static_cast<long>(package.content.size()));
    FComMessage frame(FComMessage::EncodingPlain);
    // Content without a frame is still logged and counted, with an empty root that keeps it from
    // the handlers. If no handshake has come yet it yields two violations: this one and the one
    // about the missing handshake.
    if (!frame.deserializeBin(buffer)) {
        problems.push_back("package " + std::to_string(package.id) + ": no message frame");
    } else {
        // Taken before decode runs, so the log shows the encoding as it arrived.
        message.encoding = frame.Encoding();
        if (frame.Encoding() != FComMessage::EncodingPlain) {
            problems.push_back("package " + std::to_string(package.id) + ": encoding " +
                               std::to_string(message.encoding));
            if (frame.Encoding() == FComMessage::EncodingCompressed) {
                FComMessageEncoder(true).decode(frame);
            }
        }
        const TFBinary<unsigned char> header = frame.Header();
        message.header.assign(reinterpret_cast<const char*>(header.Data()), static_cast<size_t>(header.Size()));
        const long contentLength = frame.ContentLength();
        // The frame converts to a const void* at its content, and the second cast only gives that
        // pointer a character type.
        const char* content = static_cast<const char*>(static_cast<const void*>(frame));
        if (contentLength > 0 && content != nullptr) {
            message.content.assign(content, static_cast<size_t>(contentLength));
        }
        // If there is no root element, message.root stays empty; rewrite then fails and the
        // package is reported as an unknown record.
        FEncXmlDocument<char> document;
        if (document.loadXml(message.header.c_str()) && document.m_root) {
            const FMStr<char> tag = document.m_root->TagName();
            message.root.assign(tag.c_str(), static_cast<size_t>(tag.length()));
        }
        std::string rewritten;
        // Compares byte for byte. A record with two members swapped can be read, but comes back in
        // declared order and so differs from what was sent.
        if (!rewrite(message.root, message.header, rewritten)) {
            problems.push_back("package " + std::to_string(package.id) + ": unknown record \"" + message.root + "\"");
        } else if (rewritten != message.header) {
            problems.push_back("package " + std::to_string(package.id) + ": record not in declared form: " +
                               message.header);
        }
    }

    // Replies are gathered first and sent together further down, in this order: handshake reply,
    // scripted answers, services, admin, echo. What the meetings, channels and slots push while
    // handling the same record comes after them.
    std::vector<std::string> replies;
    LoopbackSessionServices* services = nullptr;
    LoopbackServiceAdmin* admin = nullptr;
    LoopbackSessionMeetings* meetings = nullptr;
    LoopbackSessionChannels* channels = nullptr;
    LoopbackSessionSlots* slots = nullptr;
    {
        FLockGuard<FMutex> guard(m_lock);
        // A second handshake is noted as a violation but is still recorded and answered like the
        // first.
        if (message.root == "CapabilityHandshake") {
            if (!m_handshakes.empty()) {
                problems.push_back("package " + std::to_string(package.id) + ": a second capability handshake");
            }
            m_handshakes.push_back(handshakeOf(message.header));
            if (m_answerHandshake) {
                Structs::CapabilityHandshakeReply reply;
                reply.strVersion = widened(m_handshakeVersion);
                reply.strCapabilities = widened(m_handshakeCapabilities);
                replies.push_back(headerOf(reply));
            }
        } else if (m_handshakes.empty() && message.root != "Noop" && message.root != "UnregisterService") {
            problems.push_back("package " + std::to_string(package.id) + ": \"" + message.root +
                               "\" before the capability handshake");
        }
        // Every matching entry adds its reply, in the order the answers were registered: two
        // entries for "LoginUser" mean two pushes for each such record.
        for (const auto& [root, reply] : m_answers) {
            if (root == message.root) {
                replies.push_back(reply);
            }
        }
        // The pointers are copied under the lock and used after it is released.
        services = m_services;
        admin = m_serviceAdmin;
        meetings = m_meetings;
        channels = m_channels;
        slots = m_slots;
    }
    if (services != nullptr && !message.root.empty()) {
        for (std::string& reply : services->answer(m_link, message.root, message.header)) {
            replies.push_back(std::move(reply));
        }
    }
    if (admin != nullptr && !message.root.empty()) {
        for (std::string& reply : admin->answer(m_link, message.root, message.header)) {
            replies.push_back(std::move(reply));
        }
    }
    if (message.root == "SessionDisconnect") {
        m_server.noteLinkEnd(m_link, "leave");
    }
    // Returns the number it was sent: an iEchoId of 7 in the "Echo" gives an "EchoReply" with
    // iEchoId 7.
    if (message.root == "Echo") {
        std::string id = "0";
        FEncXmlDocument<char> document;
        if (document.loadXml(message.header.c_str()) && document.m_root) {
            Structs::Echo echo;
            FEncXmlTools<char>::deserializeStructure(echo, *document.m_root);
            id = std::to_string(echo.iEchoId.Value());
        }
        replies.push_back("<EchoReply><iEchoId>" + id + "</iEchoId></EchoReply>");
    }
    for (const std::string& reply : replies) {
        pushRecord(reply);
    }
    if (meetings != nullptr && !message.root.empty()) {
        meetings->answer(m_link, message.root, message.header);
    }
    if (channels != nullptr && !message.root.empty()) {
        channels->handle(m_link, message.root, message.header, message.content);
    }
    if (slots != nullptr && !message.root.empty()) {
        slots->handle(m_link, message.root, message.header, message.content);
    }
    {
        // Logging comes last, so whoever waitForMessages wakes knows that the replies to that
        // record have already been passed to the server. The message may be moved from here
        // because nothing below reads it.
        FLockGuard<FMutex> guard(m_lock);
        if (m_keepMessages) {
            m_messages.push_back(std::move(message));
        }
        ++m_handled;
        for (std::string& problem : problems) {
            // A peer that breaks every rule must not grow the list without end.
            if (m_violations.size() < ViolationsKept) {
                m_violations.push_back(std::move(problem));
            }
        }
    }
    m_changed.notify_all();
}

// Returns a copy, which the caller can walk through while further packages are being logged.
std::vector<LoopbackSessionLayer::Message> LoopbackSessionLayer::messages() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_messages;
}

// m_seen is read but not reset, because it is a position in the link's packages and not the length
// of the list. handledCount is not affected either.
void LoopbackSessionLayer::clearMessages()
{
    size_t seen = 0;
    {
        FLockGuard<FMutex> guard(m_lock);
        m_messages.clear();
        seen = m_seen;
    }
    m_server.discardReceived(m_link, seen);
}

size_t LoopbackSessionLayer::messageCount() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_messages.size();
}

size_t LoopbackSessionLayer::handledCount() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_handled;
}

// Turning it off empties the list at once. The packages held by the server go with the next batch
// that handleFrom works through.
void LoopbackSessionLayer::keepMessages(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_keepMessages = on;
    if (!on) {
        m_messages.clear();
    }
}

// Counts the messages kept at the moment, so after clearMessages the count begins at zero again.
// With keeping turned off the list stays empty, and any count above 0 runs into the timeout and
// gives false.
bool LoopbackSessionLayer::waitForMessages(size_t count, int timeoutMs) const
{
    FUniqueLock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&]() REQUIRES(m_lock) { return m_messages.size() >= count; });
}

std::vector<std::string> LoopbackSessionLayer::violations() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_violations;
}

int32_t LoopbackSessionLayer::pushRecord(const std::string& header, const std::string& content)
{
    return m_server.sendData(frameOf(header, content, FComMessage::EncodingPlain), 0, m_link);
}

int32_t LoopbackSessionLayer::pushRaw(const std::string& content)
{
    return m_server.sendData(Bytes(content.begin(), content.end()), 0, m_link);
}

// Collects neighbouring pushes for the same server into a run and sends it when the server
// changes. With links A1 and A2 of one server, B1 of another and then A3, there are three sends:
// A1 with A2, B1, and A3. Grouping them further would change the order.
void LoopbackSessionLayer::pushRecords(const std::vector<Addressed>& pushes, const LoopbackSessionLayer* prompt)
{
    std::vector<std::pair<size_t, LoopbackSessionServer::SharedBytes>> run;
    run.reserve(pushes.size());
    LoopbackSessionServer* server = nullptr;
    const Addressed* framed = nullptr;  // the push whose frame was made last
    LoopbackSessionServer::SharedBytes frame;
    // A link number means something only within its own server, so the other servers get NoLink;
    // otherwise a link that happens to have the same number there would be preferred.
    auto promptOf = [prompt](const LoopbackSessionServer& of) {
        return prompt != nullptr && &prompt->m_server == &of ? prompt->m_link : LoopbackSessionServer::NoLink;
    };
    for (const Addressed& push : pushes) {
        if (&push.layer->m_server != server) {
            if (server != nullptr) {
                server->sendDataEach(std::move(run), promptOf(*server));
                // A vector that has been moved from has no specified contents, so it is emptied
                // before being filled again.
                run.clear();
            }
            server = &push.layer->m_server;
        }
        // A notice to every member is one record: framed once.
        const bool same = framed != nullptr && (framed->header == push.header || *framed->header == *push.header) &&
                          (framed->content == push.content || *framed->content == *push.content);
        if (!same) {
            // The links share these constant bytes: one notice to 300 members is framed once and
            // referred to 300 times.
            frame = std::make_shared<const Bytes>(frameOf(*push.header, *push.content, FComMessage::EncodingPlain));
            framed = &push;
        }
        run.emplace_back(push.layer->m_link, frame);
    }
    // Sends the last run, which no change of server has flushed. An empty list leaves server null
    // and sends nothing.
    if (server != nullptr) {
        server->sendDataEach(std::move(run), promptOf(*server));
    }
}

void LoopbackSessionLayer::pushFault(Fault fault)
{
    switch (fault) {
    case Fault::NoFrame:
        // The length is given because the text contains zero bytes; without it the string would
        // end after the first byte.
        pushRaw(std::string("\x07\x00\x00", 3));
        break;
    case Fault::Encoding3:
        // Built with frameOf directly, since pushRecord always uses the plain encoding.
        m_server.sendData(frameOf("<EchoReply><iEchoId>3</iEchoId></EchoReply>", "", 3), 0, m_link);
        break;
    case Fault::EmptyContent:
        pushRaw(std::string());
        break;
    case Fault::NotXml:
        pushRecord("this is not xml");
        break;
    case Fault::NoRoot:
        // Still sends a frame, one whose header has length zero, unlike EmptyContent, which sends
        // no frame at all.
        pushRecord("");
        break;
    case Fault::UnknownName:
        pushRecord("<NoSuchRecord><x>1</x></NoSuchRecord>");
        break;
    case Fault::CaseVariant:
        pushRecord("<echoreply><iEchoId>5</iEchoId></echoreply>");
        break;
    case Fault::SecretElements:
        pushRecord("<XMLRPCGrantAccessPending><pwd>a</pwd><strPassword>b</strPassword><strNewPassword>c"
                   "</strNewPassword><strSessionPassword>d</strSessionPassword><strLogonPassword>e"
                   "</strLogonPassword><strAuthorizationPIN>f</strAuthorizationPIN></XMLRPCGrantAccessPending>");
        break;
    case Fault::NoopFlood:
        for (int i = 0; i < NoopFloodCount; ++i) {
            pushRecord("<SessionNoop><base><iSession>1</iSession></base></SessionNoop>");
        }
        break;
    }
}

// Swaps the pointer under m_lock but calls detach and attach after releasing it, so that they may
// use this layer. Detaching comes first, so passing the same object again leaves it attached.
void LoopbackSessionLayer::useServices(LoopbackSessionServices* services)
{
    LoopbackSessionServices* previous = nullptr;
    {
        FLockGuard<FMutex> guard(m_lock);
        previous = m_services;
        m_services = services;
    }
    if (previous != nullptr) {
        previous->detach(m_link);
    }
    if (services != nullptr) {
        services->attach(this, m_link);
    }
}

// Follows the same order as useServices: swap, release the lock, detach the old, attach the new.
void LoopbackSessionLayer::useServiceAdmin(LoopbackServiceAdmin* admin)
{
    LoopbackServiceAdmin* previous = nullptr;
    {
        FLockGuard<FMutex> guard(m_lock);
        previous = m_serviceAdmin;
        m_serviceAdmin = admin;
    }
    if (previous != nullptr) {
        previous->detach(m_link);
    }
    if (admin != nullptr) {
        admin->attach(this, m_link);
    }
}

// Taking m_handling first waits for a package in progress; both locks are released again before
// detach and attach.
void LoopbackSessionLayer::useMeetings(LoopbackSessionMeetings* meetings)
{
    LoopbackSessionMeetings* previous = nullptr;
    {
        FLockGuard<FMutex> handling(m_handling);
        FLockGuard<FMutex> guard(m_lock);
        previous = m_meetings;
        m_meetings = meetings;
        // The meetings' own channels are used only as long as useChannels has not been called.
        // After useChannels(nullptr), plugging in meetings leaves m_channels null.
        if (!m_channelsPlugged) {
            m_channels = meetings != nullptr ? &meetings->channels() : nullptr;
        }
    }
    if (previous != nullptr) {
        previous->detach(m_link);
    }
    if (meetings != nullptr) {
        meetings->attach(this, m_link);
    }
}

// Both return once no package is in the handler given before, so that the
// caller may destroy it.
void LoopbackSessionLayer::useChannels(LoopbackSessionChannels* channels)
{
    // Same lock order as in handle; taking them the other way round could deadlock with a package
    // being handled.
    FLockGuard<FMutex> handling(m_handling);
    FLockGuard<FMutex> guard(m_lock);
    m_channels = channels;
    // Stays set even when channels is null, so the choice of no relay outlasts later calls of
    // useMeetings.
    m_channelsPlugged = true;
}

void LoopbackSessionLayer::useSlots(LoopbackSessionSlots* slots)
{
    FLockGuard<FMutex> handling(m_handling);
    FLockGuard<FMutex> guard(m_lock);
    m_slots = slots;
}

// Applies to handshakes handled from now on; one that came earlier gets no reply afterwards.
void LoopbackSessionLayer::answerHandshake(const std::string& version, const std::string& capabilities)
{
    FLockGuard<FMutex> guard(m_lock);
    m_answerHandshake = true;
    m_handshakeVersion = version;
    m_handshakeCapabilities = capabilities;
}

// Handshakes are still recorded and checked; only the reply is left out.
void LoopbackSessionLayer::withholdHandshakeReply()
{
    FLockGuard<FMutex> guard(m_lock);
    m_answerHandshake = false;
}

std::vector<LoopbackSessionLayer::Handshake> LoopbackSessionLayer::handshakes() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_handshakes;
}

// When there is no handshake yet, out is not touched.
bool LoopbackSessionLayer::firstHandshake(Handshake& out) const
{
    FLockGuard<FMutex> guard(m_lock);
    if (m_handshakes.empty()) {
        return false;
    }
    out = m_handshakes.front();
    return true;
}

// Adds an entry and replaces none, so a second call for the same root makes both headers go out.
// The root must match the element name exactly.
void LoopbackSessionLayer::answer(const std::string& root, const std::string& header)
{
    FLockGuard<FMutex> guard(m_lock);
    m_answers.emplace_back(root, header);
}

}  // namespace FSpace::Server
