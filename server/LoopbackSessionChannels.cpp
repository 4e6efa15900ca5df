/*
 * Relays the data one session member sends to the other members and keeps a credit account for
 * each sending link. handle() reads a SessionSendData, finds its targets through the meetings,
 * books the size against the sender's credit, pushes SessionData to the targets and records the
 * stream. The credit goes back at once, in batches, on releaseCredit(), or after a delay from the
 * thread in runLate(). Breaches of the credit rules are noted as violations but do not stop the
 * relay. m_lock guards the accounts and is released before calls into the meetings.
 */
#include "LoopbackSessionChannels.h"

#include <climits>
#include <optional>

#include "FComStructs.h"
#include "FEncStruct.h"
#include "LoopbackSessionMeetings.h"
#include "WaitOutsideLock.h"

namespace FSpace::Server {

namespace {

// CreditMinimum is what a sender needs to begin a pass, and FrameOverrun is how far each piece of
// the pass may exceed the credit. Content of FullPiece bytes or more marks the next message as
// part of the same pass.
constexpr long long CreditMinimum = 16;
constexpr long long FrameOverrun = 16;
constexpr size_t FullPiece = 1000000;

}  // namespace

// The thread starts while the object is being built, so the members runLate() uses must be
// initialised before m_thread.
LoopbackSessionChannels::LoopbackSessionChannels(LoopbackSessionMeetings& meetings)
    : m_meetings(meetings), m_thread([this] { runLate(); })
{
}

// The flag is set under the lock so that runLate() cannot miss it between its test and its wait.
// Late credit still queued is not sent; a reply already under way is finished before the join
// returns.
LoopbackSessionChannels::~LoopbackSessionChannels()
{
    {
        FLockGuard<FMutex> guard(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

// A link takes the grant as its credit with its first message and is not adjusted later, while
// outstanding() measures against the current grant. Set it before the links send.
void LoopbackSessionChannels::setGrant(int bytes)
{
    FLockGuard<FMutex> guard(m_lock);
    m_grant = bytes;
}

// Applies to messages handled from now on. Credit already held back stays so until releaseCredit()
// or until a later Batched message fills the batch; late credit already queued keeps its due time.
void LoopbackSessionChannels::setCredit(Credit mode, int lateMs, long batchBytes)
{
    FLockGuard<FMutex> guard(m_lock);
    m_mode = mode;
    m_lateMs = lateMs;
    m_batchBytes = batchBytes;
}

void LoopbackSessionChannels::setReplyFault(ReplyFault fault)
{
    FLockGuard<FMutex> guard(m_lock);
    m_fault = fault;
}

void LoopbackSessionChannels::setBufferInfo(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_bufferInfo = on;
}

int LoopbackSessionChannels::grant() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_grant;
}

// With a grant of 1000 and a credit of 400 this gives 600. A link that has not sent yet has
// nothing outstanding.
long long LoopbackSessionChannels::outstanding(size_t link) const
{
    FLockGuard<FMutex> guard(m_lock);
    auto found = m_senders.find(link);
    return found == m_senders.end() ? 0 : m_grant - found->second.credit;
}

// Must be called without m_lock, as outstanding() and grant() take it for each member. Returned
// bytes are written as a negative iMyBufSize, 500 as -500; with 0 it is a mere status. Outside a
// session the client list is empty.
std::string LoopbackSessionChannels::bufferInfo(size_t link, long long bytes) const
{
    std::string clients;
    int sessionId = 0, clientId = 0;
    if (m_meetings.membership(link, sessionId, clientId)) {
        if (std::optional<LoopbackSessionMeetings::Session> session = m_meetings.session(sessionId)) {
            for (const auto& member : session->members) {
                clients += "<ClientBufferInfo><iClientId>" + std::to_string(member.clientId) +
                           "</iClientId><iOutstandingSize>" + std::to_string(outstanding(member.link)) +
                           "</iOutstandingSize><iSendBufferSize>" + std::to_string(grant()) +
                           "</iSendBufferSize><bOverflow>false</bOverflow></ClientBufferInfo>";
            }
        }
    }
    return "<SessionBufferInfo><iMyBufSize>" + std::to_string(-bytes) + "</iMyBufSize><ClientBuffers>" + clients +
           "</ClientBuffers></SessionBufferInfo>";
}

void LoopbackSessionChannels::sendBufferInfo(size_t link)
{
    m_meetings.pushHeader(link, bufferInfo(link, 0));
}

// Sends the same content on consecutive channels: first channel 5 and count 3 give 5, 6 and 7. It
// goes straight to the link, past the credit accounts and the stream records.
void LoopbackSessionChannels::spreadChannels(size_t link, int sourceClientId, int firstChannel, int count,
                                             const std::string& content)
{
    for (int i = 0; i < count; ++i) {
        m_meetings.pushHeader(link,
                              "<SessionData><iSourceClientId>" + std::to_string(sourceClientId) +
                                  "</iSourceClientId><iChannelId>" + std::to_string(firstChannel + i) +
                                  "</iChannelId><iDataLen>" + std::to_string(content.size()) +
                                  "</iDataLen></SessionData>",
                              content);
    }
}

// Gathers the amounts under the lock and replies after it, since reply() takes m_lock itself. The
// credit is booked before the reply leaves, so a sender that reacts at once is measured against
// its new credit.
void LoopbackSessionChannels::releaseCredit()
{
    std::vector<std::pair<size_t, long long>> due;
    {
        FLockGuard<FMutex> guard(m_lock);
        for (auto& [link, sender] : m_senders) {
            if (sender.unreturned > 0) {
                due.emplace_back(link, sender.unreturned);
                sender.credit += sender.unreturned;
                sender.unreturned = 0;
            }
        }
    }
    for (const auto& [link, bytes] : due) {
        reply(link, bytes);
    }
}

// Content relayed while this is off is left out of the hash, so it has to be on before a stream
// begins.
void LoopbackSessionChannels::setStreamHashes(bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    m_hashes = on;
}

// Continues from the hash passed in, so hashing "ab" and then "c" gives the same as "abc" in one
// go. A stream's hash thus does not depend on how its data was cut into messages.
uint64_t LoopbackSessionChannels::fnv(uint64_t hash, const std::string& bytes)
{
    // Over a plain pointer: the string's iterators are calls of their own in
    // an unoptimised build, and every byte of every stream comes here twice.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0, n = bytes.size(); i < n; ++i) {
        hash ^= p[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

void LoopbackSessionChannels::handle(size_t link, const std::string& root, const std::string& header,
                                     const std::string& content)
{
    if (root != "SessionSendData") {
        return;
    }
    Structs::SessionSendData record;
    FEncXmlDocument<char> document;
    // An unreadable record is noted and dropped, without any booking of credit.
    if (!document.loadXml(header.c_str()) || !document.m_root) {
        FLockGuard<FMutex> guard(m_lock);
        violation("link " + std::to_string(link) + ": unreadable SessionSendData");
        return;
    }
    FEncXmlTools<char>::deserializeStructure(record, *document.m_root);
    const int target = record.iTargetClientId.Value();
    const int channel = record.iChannelId.Value();
    const int declared = record.iDataLen.Value();

    int sessionId = 0, senderId = 0;
    if (!m_meetings.membership(link, sessionId, senderId)) {
        FLockGuard<FMutex> guard(m_lock);
        violation("link " + std::to_string(link) + ": SessionSendData outside a session");
        return;
    }
    std::vector<std::pair<size_t, int>> targets;
    if (std::optional<LoopbackSessionMeetings::Session> session = m_meetings.session(sessionId)) {
        for (const auto& member : session->members) {
            // Target 0 means everyone but the sender. With members 1, 2 and 3 and sender 2, target
            // 0 reaches 1 and 3, target 3 reaches 3, and target 2 reaches nobody, which is noted
            // below.
            if (member.clientId != senderId && (target == 0 || member.clientId == target)) {
                targets.emplace_back(member.link, member.clientId);
            }
        }
    }

    long long returnNow = 0;
    std::optional<Late> late;
    {
        FLockGuard<FMutex> guard(m_lock);
        const std::string who = "client " + std::to_string(senderId) + ": ";
        // A wrong length is only noted: the booking and the relayed iDataLen both use the real
        // content size.
        if (declared < 0 || static_cast<size_t>(declared) != content.size()) {
            violation(who + "iDataLen " + std::to_string(declared) + " for " +
                                   std::to_string(content.size()) + " bytes");
        }
        if (targets.empty()) {
            violation(who + "no member " + std::to_string(target) + " to send to");
        }
        auto [it, fresh] = m_senders.try_emplace(link);
        Sender& sender = it->second;
        if (fresh) {
            sender.credit = m_grant;
        }
        const long long before = sender.credit;
        const long long size = static_cast<long long>(content.size());
        // A message that follows a full piece continues its pass and is spared the minimum check,
        // because the credit may rightly be almost used up by then.
        const bool continuation = sender.lastWasFullPiece;
        if (!continuation) {
            if (before < CreditMinimum) {
                violation(who + "data with a credit of " + std::to_string(before));
            }
            sender.passPieces = 0;
        }
        ++sender.passPieces;
        // Example with credit held back: from 1500000, a piece of 1000000 leaves 500000. The next
        // is the second piece of the pass, so up to 500032 bytes are accepted, 16 for each piece.
        if (before - size < -FrameOverrun * static_cast<long long>(sender.passPieces)) {
            violation(who + "overran its credit of " + std::to_string(before) + " with " +
                                   std::to_string(size));
        }
        // Set after the checks, as it describes this message for the judgement of the next one.
        sender.lastWasFullPiece = content.size() >= FullPiece;
        sender.credit -= size;

        // The modes differ in when the credit is booked back and the reply sent. AtOnce books it
        // here already, before the relay, so the sender's next message meets the full credit.
        switch (m_mode) {
        case Credit::AtOnce:
            returnNow = size;
            sender.credit += size;
            break;
        case Credit::Late:
            late = Late{std::chrono::steady_clock::now() + std::chrono::milliseconds(m_lateMs), link, size};
            break;
        case Credit::Batched:
            sender.unreturned += size;
            // With a batch of 1000, messages of 400, 400 and 300 give one reply for 1100 at the
            // third.
            if (sender.unreturned >= m_batchBytes) {
                returnNow = sender.unreturned;
                sender.credit += sender.unreturned;
                sender.unreturned = 0;
            }
            break;
        // Held back until releaseCredit() is called.
        case Credit::Withheld:
            sender.unreturned += size;
            break;
        }
        if (late) {
            m_late.push_back(*late);
        }
    }
    // Wakes runLate(), which may be waiting without a deadline on an empty queue.
    m_changed.notify_all();

    const std::string relayed = "<SessionData><iSourceClientId>" + std::to_string(senderId) +
                                "</iSourceClientId><iChannelId>" + std::to_string(channel) + "</iChannelId><iDataLen>" +
                                std::to_string(content.size()) + "</iDataLen></SessionData>";
    for (const auto& [targetLink, targetId] : targets) {
        m_meetings.pushHeader(targetLink, relayed, content);
    }
    {
        // Counted once pushed: what streams() shows has left for the targets.
        FLockGuard<FMutex> guard(m_lock);
        // The key holds the target as asked for, so data sent to everyone is one stream under
        // target 0, not one for each receiver.
        const StreamKey key(senderId, target, channel);
        // Channel and target numbers come from the peer: the streams kept are bounded.
        if (m_streams.size() < StreamsKept || m_streams.count(key) != 0) {
            Stream& stream = m_streams[key];
            stream.bytes += static_cast<uint64_t>(content.size());
            if (m_hashes) {
                stream.hash = fnv(stream.hash, content);
            }
            // Only the start of the stream is kept, filled up across messages until HeadBytes is
            // reached.
            if (stream.head.size() < HeadBytes) {
                stream.head += content.substr(0, HeadBytes - stream.head.size());
            }
        }
        // Counts each message once however many targets it had, also when its stream is no longer
        // kept.
        ++m_relayed;
    }
    m_changed.notify_all();
    // Last, so the sender hears of its credit only after the data was pushed and counted. An empty
    // message returned at once gets no reply.
    if (returnNow > 0) {
        reply(link, returnNow);
    }
}

// The caller holds m_lock. The earliest ViolationsKept texts stay; later ones are dropped.
void LoopbackSessionChannels::violation(std::string text)
{
    if (m_violations.size() < ViolationsKept) {
        m_violations.push_back(std::move(text));
    }
}

// Must be called without m_lock: it takes the lock to copy the settings and pushes after releasing
// it.
void LoopbackSessionChannels::reply(size_t link, long long bytes)
{
    ReplyFault fault;
    bool asBufferInfo = false;
    {
        FLockGuard<FMutex> guard(m_lock);
        fault = m_fault;
        asBufferInfo = m_bufferInfo;
    }
    // A fault takes precedence over the buffer info form, since the faults are defined on
    // SessionSendDataReply.
    if (asBufferInfo && fault == ReplyFault::None) {
        m_meetings.pushHeader(link, bufferInfo(link, bytes));
        return;
    }
    std::string success = "true";
    std::string size = std::to_string(-bytes);
    switch (fault) {
    case ReplyFault::None:
        break;
    case ReplyFault::Failing:
        success = "false";
        break;
    case ReplyFault::MostNegative:
        // INT_MIN has no positive counterpart in an int, so a receiver that simply negates the
        // size meets an overflow.
        size = std::to_string(INT_MIN);
        break;
    case ReplyFault::Positive:
        size = std::to_string(bytes);
        break;
    }
    m_meetings.pushHeader(link, "<SessionSendDataReply><base><bSuccess>" + success +
                                    "</bSuccess></base><iMyBufSize>" + size + "</iMyBufSize></SessionSendDataReply>");
}

// Holds m_lock throughout, except while it waits or replies. Each wake-up goes back to the top to
// test the stop flag and the queue afresh.
void LoopbackSessionChannels::runLate()
{
    FUniqueLock guard(m_lock);
    while (!m_stop) {
        if (m_late.empty()) {
            m_changed.wait(guard);
            continue;
        }
        // Only the front is looked at, so entries leave in the order they came: after the delay is
        // shortened, a newer entry still waits behind an older one.
        const Late next = m_late.front();
        if (std::chrono::steady_clock::now() < next.due) {
            m_changed.wait_until(guard, next.due);
            continue;
        }
        m_late.pop_front();
        const auto sender = m_senders.find(next.link);
        if (sender == m_senders.end()) {
            continue;  // let go meanwhile
        }
        // Booked before the unlock, so the account is right by the time the sender can act on the
        // reply.
        sender->second.credit += next.bytes;
        guard.unlock();
        reply(next.link, next.bytes);
        guard.lock();
    }
}

std::map<LoopbackSessionChannels::StreamKey, LoopbackSessionChannels::Stream> LoopbackSessionChannels::streams() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_streams;
}

std::vector<std::string> LoopbackSessionChannels::violations() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_violations;
}

// A link without an account yet has the whole grant, which is what its first message will start
// with.
long long LoopbackSessionChannels::credit(size_t link) const
{
    FLockGuard<FMutex> guard(m_lock);
    auto found = m_senders.find(link);
    return found == m_senders.end() ? m_grant : found->second.credit;
}

// Late credit queued for the link stays in the queue; runLate() skips it when due if the link has
// no account then.
void LoopbackSessionChannels::forgetLink(size_t link)
{
    FLockGuard<FMutex> guard(m_lock);
    m_senders.erase(link);
}

size_t LoopbackSessionChannels::linkEntries() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_senders.size();
}

size_t LoopbackSessionChannels::relayedMessages() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_relayed;
}

// pred is handed no state and so reads it through members such as streams() or credit(), which
// take m_lock themselves; hence the wait goes through waitOutsideLock.
bool LoopbackSessionChannels::waitFor(const std::function<bool()>& pred, int timeoutMs) const
{
    return waitOutsideLock(m_lock, m_changed, pred, timeoutMs, 20);
}

}  // namespace FSpace::Server
