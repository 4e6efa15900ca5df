// The link layer's queries, switches, actions and faults, its fast packages
// and channel connections.

#include "LoopbackSessionServerParts.h"
#include "WaitOutsideLock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace FSpace::Server {

using namespace ServerParts;

// ---------------------------------------------------------------------------
// Queries and switches

Bytes LoopbackSessionServer::signerPublicKey() const { return m_crypto->signerPublic(); }

void LoopbackSessionServer::useSignerOf(const LoopbackSessionServer& other)
{
    // signLike() copies the key out under the other server's lock and lets that go before it takes
    // its own. The two locks are not held together, so two servers may take each other's signer at
    // once without a deadlock.
    m_crypto->signLike(*other.m_crypto);
}

Bytes LoopbackSessionServer::iv() const { return m_iv; }

void LoopbackSessionServer::setEcho(bool on)
{
    FLockGuard<FMutex> guard(m_mutex);
    m_options.echo = on;
}

void LoopbackSessionServer::setConfirmEvery(int every)
{
    FLockGuard<FMutex> guard(m_mutex);
    m_options.confirmEvery = every;
}

void LoopbackSessionServer::setWithholdConfirmations(bool on)
{
    FLockGuard<FMutex> guard(m_mutex);
    m_options.withholdConfirmations = on;
}

void LoopbackSessionServer::setKeyReplyFault(KeyReplyFault fault)
{
    FLockGuard<FMutex> guard(m_mutex);
    m_options.keyReplyFault = fault;
}

void LoopbackSessionServer::setSessionKeyLength(int length)
{
    FLockGuard<FMutex> guard(m_mutex);
    m_options.sessionKeyLength = length;
}

// The fan-out and the fast sends copy this list under m_mutex and write by their copy after
// letting the lock go, so a change made meanwhile applies from the next send. An empty list means
// no cuts.
void LoopbackSessionServer::setSplitWrites(const std::vector<size_t>& cuts)
{
    FLockGuard<FMutex> guard(m_mutex);
    m_splitCuts = cuts;
}

void LoopbackSessionServer::setFastEcho(bool on)
{
    FLockGuard<FMutex> guard(m_mutex);
    m_options.fastEcho = on;
}

// The listener has a lock of its own, so replacing it does not wait for m_mutex.
void LoopbackSessionServer::setFastListener(FastListener listener)
{
    FLockGuard<FMutex> guard(m_fastListenerLock);
    m_fastListener = std::move(listener);
}

void LoopbackSessionServer::setRefusedChannels(const std::vector<int>& channels)
{
    FLockGuard<FMutex> guard(m_mutex);
    m_options.refusedChannels = channels;
}

void LoopbackSessionServer::setChannelKeepAliveMs(int ms)
{
    {
        FLockGuard<FMutex> guard(m_mutex);
        m_options.channelKeepAliveMs = ms;
    }
    // Its poll sets its slice from the keep-alives.
    wakeAcceptLoop();
}

// Counts by the next free index, so links let go still count, while linksHeld() counts those still
// in the map. After three links of which one was let go, this gives 3 and linksHeld() gives 2.
size_t LoopbackSessionServer::linkCount() const
{
    FLockGuard<FMutex> guard(m_mutex);
    return m_nextLink;
}

size_t LoopbackSessionServer::linksHeld() const
{
    FLockGuard<FMutex> guard(m_mutex);
    return m_links.size();
}

size_t LoopbackSessionServer::handshakeCount() const
{
    FLockGuard<FMutex> guard(m_mutex);
    return m_handshakes;
}

// The caller holds m_mutex. Each end goes into two bounded logs, the link's own and one for the
// whole server, and each drops its oldest entry when full.
void LoopbackSessionServer::noteEnd(Link& link, const std::string& what)
{
    if (link.ends.size() >= LinkEndsKept) {
        link.ends.pop_front();
    }
    link.ends.push_back(what);
    if (m_endLog.size() >= LinkEndsKept * 16) {
        m_endLog.pop_front();
        // The base counts the entries dropped from the front, so an entry's number, base plus
        // position, stays the same and a reader's cursor keeps its meaning.
        ++m_endLogBase;
    }
    m_endLog.emplace_back(link.index, what);
}

// The cursor is the number of the next entry to read and is moved past all that is returned. With
// a base of 40, ten entries and a cursor of 47, entries 47 to 49 come back and the cursor becomes
// 50. A cursor below the base starts at the oldest entry kept, and what was dropped before it is
// skipped.
std::vector<std::pair<size_t, std::string>> LoopbackSessionServer::linkEndsFrom(size_t& cursor) const
{
    FLockGuard<FMutex> guard(m_mutex);
    const size_t start = cursor > m_endLogBase ? cursor - m_endLogBase : 0;
    std::vector<std::pair<size_t, std::string>> out;
    for (size_t i = start; i < m_endLog.size(); ++i) {
        out.push_back(m_endLog[i]);
    }
    cursor = m_endLogBase + m_endLog.size();
    return out;
}

std::vector<std::string> LoopbackSessionServer::linkEnds(size_t index) const
{
    FLockGuard<FMutex> guard(m_mutex);
    const Link* link = linkAt(index);
    return link ? std::vector<std::string>(link->ends.begin(), link->ends.end()) : std::vector<std::string>();
}

void LoopbackSessionServer::noteLinkEnd(size_t index, const std::string& what)
{
    {
        FLockGuard<FMutex> guard(m_mutex);
        if (Link* link = linkAt(index)) {
            noteEnd(*link, what);
        }
    }
    m_changed.notify_all();
}

LoopbackSessionServer::LinkStats LoopbackSessionServer::stats(size_t index) const
{
    FLockGuard<FMutex> guard(m_mutex);
    const Link* link = linkAt(index);
    return link ? link->stats : LinkStats();
}

// Gives what is still held. After discardReceived() the first element is the link's package number
// receivedBase, not its first one; receivedSince() tells that number.
std::vector<LoopbackSessionServer::Received> LoopbackSessionServer::received(size_t index) const
{
    FLockGuard<FMutex> guard(m_mutex);
    const Link* link = linkAt(index);
    return link ? link->received : std::vector<Received>();
}

// Here from is a copy, so the caller does not learn when the start had to move up past discarded
// packages. Who needs to know calls receivedSince().
std::vector<LoopbackSessionServer::Received> LoopbackSessionServer::receivedFrom(size_t index, size_t from) const
{
    return receivedSince(index, from);
}

// Sets from to the number of the first package returned, not past the last: the caller adds the
// size of the result to go on. With a base of 100 and 20 held, 90 becomes 100 and all 20 come
// back, while 115 stays and the last five come back.
std::vector<LoopbackSessionServer::Received> LoopbackSessionServer::receivedSince(size_t index, size_t& from) const
{
    FLockGuard<FMutex> guard(m_mutex);
    const Link* link = linkAt(index);
    if (!link) {
        return std::vector<Received>();
    }
    const size_t start = from > link->receivedBase ? from - link->receivedBase : 0;
    if (start >= link->received.size()) {
        // Nothing new to return. A position below what was discarded still moves up to the end,
        // and one already beyond the end stays where it is.
        from = std::max(from, link->receivedBase + link->received.size());
        return std::vector<Received>();
    }
    from = link->receivedBase + start;
    return std::vector<Received>(link->received.begin() + static_cast<std::ptrdiff_t>(start), link->received.end());
}

// Discarded packages count too, so the number does not fall when the list is trimmed, and
// waitReceived() can compare it with an earlier one.
size_t LoopbackSessionServer::receivedCount(size_t index) const
{
    FLockGuard<FMutex> guard(m_mutex);
    const Link* link = linkAt(index);
    return link ? link->receivedBase + link->received.size() : 0;
}

void LoopbackSessionServer::discardReceived(size_t index, size_t upTo)
{
    FLockGuard<FMutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (!link || upTo <= link->receivedBase) {
        return;
    }
    // Takes no more than is held: with a base of 100 and 20 held, an upTo of 105 removes five, and
    // an upTo of 500 removes 20 and leaves the base at 120, not 500.
    const size_t count = std::min(upTo - link->receivedBase, link->received.size());
    link->received.erase(link->received.begin(), link->received.begin() + static_cast<std::ptrdiff_t>(count));
    link->receivedBase += count;
}

std::vector<LoopbackSessionServer::FastReceived> LoopbackSessionServer::fastReceived(size_t index) const
{
    FLockGuard<FMutex> guard(m_mutex);
    const Link* link = linkAt(index);
    return link ? std::vector<FastReceived>(link->fast.begin(), link->fast.end()) : std::vector<FastReceived>();
}

std::vector<std::string> LoopbackSessionServer::violations() const
{
    FLockGuard<FMutex> guard(m_mutex);
    return m_violations;
}

bool LoopbackSessionServer::waitFor(const std::function<bool()>& pred, int timeoutMs) const
{
    return waitOutsideLock(m_mutex, m_changed, pred, timeoutMs, 10);
}

void LoopbackSessionServer::keepViolation(std::string text)
{
    // A peer that breaks every rule must not grow the list without end.
    if (m_violations.size() < ViolationsKept) {
        m_violations.push_back(std::move(text));
    } else {
        // The earliest violations are kept and later ones only counted, unlike the end logs, which
        // keep the latest.
        ++m_violationsDropped;
    }
}

// The caller holds m_mutex. The waiter is made on first use and lives behind a pointer, so the
// reference holds until its entry is erased.
LoopbackSessionServer::Waiter& LoopbackSessionServer::waiterOf(size_t link) const
{
    std::unique_ptr<Waiter>& waiter = m_waiters[link];
    if (!waiter) {
        waiter = std::make_unique<Waiter>();
    }
    return *waiter;
}

// Waits until more than seen packages have come, wakeLink() is called or the time is up. The count
// returned does not tell which: after a wake or a timeout it may still equal seen.
size_t LoopbackSessionServer::waitReceived(size_t index, size_t seen, int timeoutMs) const
{
    FUniqueLock lock(m_mutex);
    Waiter& waiter = waiterOf(index);
    // While this count is above zero the waiter must stay in the map, since a thread sleeps on its
    // condition variable.
    ++waiter.waiting;
    // Compared with later values, so a wake is noticed even if the thread gets the lock back only
    // after several. Wakes from before this call do not count.
    const uint64_t wakes = waiter.wakes;
    auto count = [&]() REQUIRES(m_mutex) {
        const Link* link = linkAt(index);
        return link ? link->receivedBase + link->received.size() : 0;
    };
    // A stopped server leaves its layers waiting, not returning at once: they
    // go when their owner wakes them, and a restart finds them still there.
    waiter.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() REQUIRES(m_mutex) {
        return waiter.wakes != wakes || (!m_stop.load() && count() > seen);
    });
    // The last to leave the waiter of a link let go takes it along.
    if (--waiter.waiting == 0 && linkAt(index) == nullptr && index < m_nextLink) {
        m_waiters.erase(index);
    }
    return count();
}

void LoopbackSessionServer::wakeLink(size_t index) const
{
    FLockGuard<FMutex> guard(m_mutex);
    // Only those waiting need a waiter: a layer that its owner pumps has none.
    if (const auto found = m_waiters.find(index); found != m_waiters.end()) {
        ++found->second->wakes;
        found->second->changed.notify_all();
    }
    // The hook runs with m_mutex held, so it must not call back into methods here that take that
    // lock.
    if (m_linkWake) {
        m_linkWake(index);
    }
}

// Returns once more than count links were ever opened, after wakeLinks(), on a stop or at the
// timeout. A stopped server makes it return at once, unlike waitReceived().
size_t LoopbackSessionServer::waitLinks(size_t count, int timeoutMs) const
{
    FUniqueLock lock(m_mutex);
    const uint64_t wakes = m_linkWakes;
    m_linksChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() REQUIRES(m_mutex) {
        return m_stop.load() || m_linkWakes != wakes || m_nextLink > count;
    });
    return m_nextLink;
}

void LoopbackSessionServer::wakeLinks() const
{
    FLockGuard<FMutex> guard(m_mutex);
    ++m_linkWakes;
    m_linksChanged.notify_all();
}

// Tells of a loss once. A link is reported when its connection has been gone for linger or when it
// was given up; one still within linger stays in m_lossesOpen for the next call.
std::vector<size_t> LoopbackSessionServer::lostLinks(std::chrono::steady_clock::duration linger)
{
    FLockGuard<FMutex> guard(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    std::vector<size_t> lost;
    // Only the links that lost their connection are looked at: the host asks
    // at every new link, and a large meeting's others are all there.
    for (auto it = m_lossesOpen.begin(); it != m_lossesOpen.end();) {
        Link* held = linkAt(*it);
        if (held == nullptr) {
            it = m_lossesOpen.erase(it);  // let go meanwhile
            continue;
        }
        Link& link = *held;
        if (!link.lostAt || link.lossReported) {
            it = m_lossesOpen.erase(it);  // back, or reported already
        } else if (link.givenUp || now - *link.lostAt >= linger) {
            // A link given up is lost at once: its packages are gone already.
            link.lossReported = true;
            lost.push_back(link.index);
            it = m_lossesOpen.erase(it);
        } else {
            ++it;
        }
    }
    return lost;
}

// ---------------------------------------------------------------------------
// Actions and faults

int32_t LoopbackSessionServer::sendData(Bytes payload, int32_t answerToId, size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link == nullptr) {
        return 0;
    }
    sendNew(*link, std::move(payload), answerToId);
    m_changed.notify_all();
    return link->nextOut - 1;
}

// Works in two steps for the same link: first the link's own lines, then, with inner set, what its
// members point to. The second step reads those members, so without the first it would itself wait
// for memory.
void LoopbackSessionServer::prefetchLink(const Link* link, bool inner)
{
    if (link == nullptr) {
        return;
    }
    if (!inner) {
        // Each line of the link that a package touches: the link is larger
        // than the lines one prefetch brings.
        __builtin_prefetch(&link->sessionKey);
        __builtin_prefetch(&link->nextOut, 1);
        // The queue object may lie across two cache lines, so its last byte is fetched as well.
        __builtin_prefetch(reinterpret_cast<const char*>(&link->outQueue) + sizeof(link->outQueue) - 1, 1);
        __builtin_prefetch(&link->connection);
        __builtin_prefetch(&link->stats.lastSent, 1);
        __builtin_prefetch(&link->stats.outQueue, 1);
        __builtin_prefetch(&link->lastWrite, 1);
        __builtin_prefetch(&link->cipher);
        return;
    }
    // What the link points to, its own lines being here by now.
    if (!link->outQueue.empty()) {
        __builtin_prefetch(&link->outQueue.back(), 1);
    }
    __builtin_prefetch(link->sessionKey.data());
    __builtin_prefetch(link->cipher.get());
    __builtin_prefetch(link->connection.get(), 1);
}

// Queues one package per link under a single taking of m_mutex, then writes after letting it go.
// In a large fan-out the links go to the lazy writer, except the one whose index is prompt, which
// is written before this returns. The result counts the links found, not the writes that
// succeeded.
size_t LoopbackSessionServer::sendDataEach(std::vector<std::pair<size_t, SharedBytes>> payloads, size_t prompt)
{
    Connections later;
    Connections lazy;
    std::vector<size_t> cuts;
    size_t sent = 0;
    {
        FLockGuard<FMutex> guard(m_mutex);
        later.reserve(payloads.size());
        const bool large = payloads.size() >= LazyFanOut;
        for (size_t at = 0; at < payloads.size(); ++at) {
            auto& entry = payloads[at];
            // A large meeting's links are cold by the next notice: what the
            // next ones need is fetched while this one is sent.
            if (at + Ahead < payloads.size()) {
                // With Ahead at 8, say, entry 0 would fetch the lines of entry 8 and the inner
                // data of entry 4, whose own lines were asked for four entries earlier.
                prefetchLink(linkAt(payloads[at + Ahead].first), false);
            }
            if (at + Ahead / 2 < payloads.size()) {
                prefetchLink(linkAt(payloads[at + Ahead / 2].first), true);
            }
            Link* link = linkAt(entry.first);
            if (link != nullptr) {
                sendNew(*link, std::move(entry.second), 0, large && entry.first != prompt ? &lazy : &later);
                ++sent;
            }
        }
        cuts = m_splitCuts;
        // Cut writes are a test's fault and are written as they come.
        if (!cuts.empty()) {
            // The lazy loop flushes with no cuts, so these connections have to be written here for
            // the cuts to apply.
            later.insert(later.end(), lazy.begin(), lazy.end());
            lazy.clear();
        }
    }
    if (!lazy.empty()) {
        const auto due = std::chrono::steady_clock::now() + lazyWait(payloads.size());
        // All the connections are queued under one lock and with one due time, so a single pass of
        // the lazy loop can take the whole fan-out.
        FLockGuard<FMutex> guard(m_lazyMutex);
        for (std::shared_ptr<Connection>& connection : lazy) {
            queueLazy(std::move(connection), due);
        }
    }
    // In the order queued; a connection that comes again finds its queue
    // written already.
    for (const std::shared_ptr<Connection>& connection : later) {
        flush(*connection, cuts);
    }
    m_changed.notify_all();
    return sent;
}

// Runs until the server stops: sleeps while nothing is queued, then until the batch is due, and
// writes the batch without holding m_lazyMutex.
void LoopbackSessionServer::lazyLoop()
{
    FUniqueLock guard(m_lazyMutex);
    while (!m_stop.load()) {
        if (m_lazy.empty()) {
            m_lazyChanged.wait(guard, [&]() REQUIRES(m_lazyMutex) { return m_stop.load() || !m_lazy.empty(); });
            continue;
        }
        // The due time is copied because queueLazy() may change it while the wait has let the lock
        // go. The wait gives false only when the time came with no stop and no change, and then
        // the batch is written.
        const auto dueAt = m_lazyDue;
        const auto movedOrStopped = [&]() REQUIRES(m_lazyMutex) { return m_stop.load() || m_lazyDue != dueAt; };
        if (m_lazyChanged.wait_until(guard, dueAt, movedOrStopped)) {
            continue;  // stopped, or a fan-out moved the write
        }
        Connections due;
        // The swap leaves m_lazy empty, so the next connection queued opens a new batch with its
        // own due time.
        due.swap(m_lazy);
        guard.unlock();
        // Cleared first: what a fan-out queues meanwhile is either written
        // now or queued again.
        for (const std::shared_ptr<Connection>& connection : due) {
            connection->lazyQueued.store(false);
        }
        // Confirmations are queued before the flush, so they leave in the same write as the data.
        sendOwedConfirmations(due);
        for (const std::shared_ptr<Connection>& connection : due) {
            flush(*connection, {});
        }
        // Dropped before the lock is taken again: if these were the last references, the
        // connections are destroyed without holding up a fan-out.
        due.clear();
        guard.lock();
    }
}

// Grows with the number of members between two bounds. std::clamp needs LazyMs to be no greater
// than LazyMsMost.
std::chrono::milliseconds LoopbackSessionServer::lazyWait(size_t fanOut)
{
    const size_t wait =
        std::clamp(fanOut * LazyMsPerMember, static_cast<size_t>(LazyMs), static_cast<size_t>(LazyMsMost));
    return std::chrono::milliseconds(wait);
}

// The caller holds m_lazyMutex. One due time serves the whole batch: the first entry sets it, and
// a later fan-out may move it. Without a due time the entry is a confirmation, which does not move
// a batch already waiting.
void LoopbackSessionServer::queueLazy(std::shared_ptr<Connection> connection,
                                      std::optional<std::chrono::steady_clock::time_point> due)
{
    if (m_lazy.empty()) {
        m_lazyDue = due ? *due : std::chrono::steady_clock::now() + std::chrono::milliseconds(LazyMs);
        m_lazyForFanOut = due.has_value();
        // Notified before the push below, but the loop cannot look at the queue until the caller
        // lets the lock go.
        m_lazyChanged.notify_all();
    } else if (due && (!m_lazyForFanOut || *due < m_lazyDue)) {
        // Confirmations alone wait for the fan-out that comes after them.
        m_lazyDue = *due;
        m_lazyForFanOut = true;
        m_lazyChanged.notify_all();
    }
    // The flag keeps a connection in the batch once, however many packages are queued for it
    // meanwhile.
    if (!connection->lazyQueued.exchange(true)) {
        m_lazy.push_back(std::move(connection));
    }
}

// Under one taking of the lock for all of them: a large meeting's flush
// comes by every member.
void LoopbackSessionServer::sendOwedConfirmations(const Connections& connections)
{
    FLockGuard<FMutex> guard(m_mutex);
    Connections queued;  // flushed by the caller
    for (const std::shared_ptr<Connection>& connection : connections) {
        Link* link = connection->link;
        // The link may have moved to another connection since this one was queued; then its
        // confirmation is not this connection's to carry.
        if (link != nullptr && link->confirmOwed && link->connection == connection) {
            sendNew(*link, nullptr, 0, &queued);
        }
    }
}

// Puts all the packages into one buffer and one write, so the peer can find several in a single
// read. Each is still queued under its own id, and the last id is returned, or 0 if there was
// nothing to send.
int32_t LoopbackSessionServer::sendDataTogether(const std::vector<Bytes>& payloads, size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link == nullptr || payloads.empty()) {
        return 0;
    }
    Bytes together;
    for (const Bytes& payload : payloads) {
        auto& [id, out] = queueOut(*link);
        out.payload = std::make_shared<const Bytes>(payload);
        link->outBytes += payload.size();
        link->lastWritten = id;
        const Bytes package = dataPackage(*link, id, out);
        together.insert(together.end(), package.begin(), package.end());
    }
    write(*link, together);
    m_changed.notify_all();
    return link->nextOut - 1;
}

void LoopbackSessionServer::sendBadMagic(size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        Out out;
        out.payload = std::make_shared<const Bytes>(Bytes{'b', 'a', 'd'});
        // The id is used but nextOut is not advanced, so the next proper package carries the same
        // id. The flipped bits make the first word differ from Magic.
        write(*link, dataPackage(*link, link->nextOut, out, WireHeader::Magic ^ 0x03u));
    }
}

void LoopbackSessionServer::sendUnknownFirstWord(size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        Bytes bytes(48, 0);
        // Goes out low byte first, as 78 56 34 12, followed by 44 zero bytes.
        put32(bytes.data(), 0x12345678u);
        write(*link, bytes);
    }
}

void LoopbackSessionServer::sendBadLength(uint32_t length, size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        WireHeader header;
        std::memcpy(header.guid, link->guid, 16);
        header.id = link->nextOut;
        header.confirmId = confirmFor(*link);
        header.length = length;
        Bytes bytes = header.encode();
        // Sixteen bytes follow the header whatever length it claims, so the two agree only if
        // length is 16.
        bytes.resize(bytes.size() + 16, 0);
        write(*link, bytes);
    }
}

void LoopbackSessionServer::sendCommand(int32_t id, size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        write(*link, commandPackage(*link, id));
    }
}

void LoopbackSessionServer::sendSecondKeyReply(size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link == nullptr) {
        return;
    }
    // At least one byte is drawn, even if the session key length was set to zero or less.
    const Bytes key = m_crypto->random(static_cast<size_t>(std::max(m_options.sessionKeyLength, 1)));
    Bytes guid = m_crypto->random(16);
    WireHeader reply;
    std::memcpy(reply.guid, guid.data(), 16);
    int32_t answerTo = 0;
    const Bytes content = keyReplyContent(link->clientKey, key, KeyReplyFault::None, answerTo);
    reply.answerToId = answerTo;
    reply.confirmId = confirmFor(*link);
    write(*link, wirePackage(reply, content));
    // The new GUID and key are taken over after the reply is written. m_mutex is held throughout,
    // so no package that needs the lock can come between the reply and the change.
    setGuid(*link, guid.data());
    link->sessionKey = key;
}

void LoopbackSessionServer::sendCorruptCiphertext(size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        WireHeader header;
        std::memcpy(header.guid, link->guid, 16);
        header.id = link->nextOut++;
        header.confirmId = confirmFor(*link);
        // The length word says 20, which the block form would pad to 32 bytes, but 17 follow,
        // which is no whole number of 16-byte blocks. The id is used up here, unlike in
        // sendBadMagic().
        Bytes content(4 + 17, 0xA5);
        put32(content.data(), 20);
        write(*link, wirePackage(header, content));
    }
}

void LoopbackSessionServer::skipNextPackage(size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        link->skipNext = true;
    }
}

void LoopbackSessionServer::resendLastPackage(size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link == nullptr || link->lastWritten == 0) {
        return;
    }
    // The binary search relies on outQueue being in ascending order of id.
    const auto found = std::lower_bound(link->outQueue.begin(), link->outQueue.end(), link->lastWritten,
                                        [](const auto& entry, int32_t id) { return entry.first < id; });
    Out out;
    if (found != link->outQueue.end() && found->first == link->lastWritten) {
        out = found->second;
    }
    // If the package has left the queue, its id goes out again with a default Out, without the
    // first payload.
    write(*link, dataPackage(*link, link->lastWritten, out));
}

void LoopbackSessionServer::sendConfirmBeyond(int32_t confirmId, size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link == nullptr) {
        return;
    }
    auto& [id, out] = queueOut(*link);
    out.payload = std::make_shared<const Bytes>(Bytes{'c', 'o', 'n', 'f', 'i', 'r', 'm'});
    link->lastWritten = id;
    Bytes bytes = dataPackage(*link, id, out);
    // Overwrites the four bytes at offset 28 in the finished package. The entry in outQueue does
    // not hold the forced number, so a resend from there is built with the usual one.
    put32(bytes.data() + 28, static_cast<uint32_t>(confirmId));
    write(*link, bytes);
}

void LoopbackSessionServer::sendRaw(const Bytes& bytes, size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        write(*link, bytes);
    }
}

void LoopbackSessionServer::drop(bool reset, size_t index)
{
    FLockGuard<FMutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link != nullptr && link->connection) {
        // This copy keeps the connection alive while closeConnection() works on it, even if the
        // link's own pointer is cleared on the way.
        std::shared_ptr<Connection> connection = link->connection;
        closeConnection(*connection, reset);
    }
    m_changed.notify_all();
}

// Clears each link's GUID to zeros and closes its connections, but erases no link here.
void LoopbackSessionServer::forgetLinks()
{
    FLockGuard<FMutex> guard(m_mutex);
    static const uint8_t none[16] = {};
    for (auto& [number, link] : m_links) {
        setGuid(*link, none);
        if (link->connection) {
            std::shared_ptr<Connection> connection = link->connection;
            closeConnection(*connection, true);
        }
        // The loop goes over a copy, so it stays valid if closing a channel changes the link's own
        // map.
        const auto channels = link->channels;
        for (const auto& bound : channels) {
            closeConnection(*bound.second, true);
        }
    }
    m_changed.notify_all();
}

void LoopbackSessionServer::setDropBeforeKeyReply(KeyReplyDrop drop)
{
    FLockGuard<FMutex> guard(m_mutex);
    m_keyReplyDrop = drop;
}

void LoopbackSessionServer::setSilent(bool silent)
{
    FLockGuard<FMutex> guard(m_mutex);
    m_silent = silent;
}

size_t LoopbackSessionServer::droppedHandshakes() const
{
    FLockGuard<FMutex> guard(m_mutex);
    return m_droppedHandshakes;
}

size_t LoopbackSessionServer::invalidGuidReplies() const
{
    FLockGuard<FMutex> guard(m_mutex);
    return m_invalidGuidReplies;
}

// ---------------------------------------------------------------------------
// Fast packages, channels, listening

bool LoopbackSessionServer::sendFast(int connection, int channel, const Bytes& payload, int32_t param, bool debug,
                                     uint32_t debug1, uint32_t debug2, size_t index)
{
    // Holds the connection across the write, which runs without m_mutex so that a slow socket does
    // not stop the whole server.
    std::shared_ptr<Connection> target;
    Bytes bytes;
    std::vector<size_t> cuts;
    {
        FLockGuard<FMutex> guard(m_mutex);
        Link* link = linkAt(index);
        if (link == nullptr || !(target = connectionOf(*link, connection))) {
            return false;
        }
        bytes = fastPackage(*link, static_cast<uint8_t>(channel), param, payload, debug, debug1, debug2);
        cuts = m_splitCuts;
    }
    if (!writeCut(*target, bytes, cuts)) {
        return false;
    }
    {
        // It may have been let go meanwhile.
        FLockGuard<FMutex> guard(m_mutex);
        // The pointer from the first lock may no longer be good, so the link is looked up again.
        // Only a package that was written is counted.
        if (Link* still = linkAt(index)) {
            still->stats.fastSent++;
        }
    }
    m_changed.notify_all();
    return true;
}

bool LoopbackSessionServer::sendRawOn(int connection, const Bytes& bytes, size_t index)
{
    std::shared_ptr<Connection> target;
    std::vector<size_t> cuts;
    {
        FLockGuard<FMutex> guard(m_mutex);
        Link* link = linkAt(index);
        if (link == nullptr || !(target = connectionOf(*link, connection))) {
            return false;
        }
        cuts = m_splitCuts;
    }
    return writeCut(*target, bytes, cuts);
}

bool LoopbackSessionServer::dropChannel(int channel, bool reset, size_t index)
{
    {
        FLockGuard<FMutex> guard(m_mutex);
        Link* link = linkAt(index);
        // Channel 0 and below are refused; the link's own connection is closed by drop().
        if (link == nullptr || channel <= 0) {
            return false;
        }
        const std::shared_ptr<Connection> connection = connectionOf(*link, channel);
        if (!connection) {
            return false;
        }
        closeConnection(*connection, reset);
    }
    m_changed.notify_all();
    return true;
}

// Only the listening socket is closed; links already connected are not touched here.
void LoopbackSessionServer::pauseListening() { closeListener(); }

void LoopbackSessionServer::wakeAcceptLoop()
{
    const uint64_t one = 1;
    // The result is not acted on, so a caller does not learn if the wake failed.
    [[maybe_unused]] const ssize_t written = ::write(m_acceptWakeFd.get(), &one, sizeof one);
}

// Returns with m_listenMutex held, so each call needs a giveListener() after it. The count goes up
// and the accept loop is woken before the lock is tried, so the loop can see that someone is
// waiting for it.
void LoopbackSessionServer::takeListener()
{
    ++m_listenCallers;
    wakeAcceptLoop();
    m_listenMutex.lock();
}

void LoopbackSessionServer::giveListener()
{
    // Lowered before the unlock and the notify, so a thread woken on m_listenTurn finds this
    // caller already gone from the count.
    --m_listenCallers;
    m_listenMutex.unlock();
    m_listenTurn.notify_all();
}

void LoopbackSessionServer::closeListener()
{
    takeListener();
    m_listenFd.reset();
    giveListener();
}

// True if the server is listening afterwards, also when it was already. It opens the same port
// again, and only if a port is known and the accept thread exists; otherwise it gives false and
// opens nothing.
bool LoopbackSessionServer::resumeListening()
{
    takeListener();
    bool listening = true;
    if (!m_listenFd) {
        listening = m_port != 0 && m_acceptThread.joinable() && openListener(m_port);
    }
    giveListener();
    return listening;
}

}  // namespace FSpace::Server
