// The link layer reading what clients send and writing its own packages.

#include "LoopbackSessionServerParts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace FSpace::Server {

using namespace ServerParts;

// ---------------------------------------------------------------------------
// Reading

void LoopbackSessionServer::violation(const std::string& text)
{
    {
        // Takes m_mutex itself, so it is for callers that do not hold it; the handlers below run
        // under the lock and call keepViolation directly.
        FLockGuard<FMutex> guard(m_mutex);
        keepViolation(text);
    }
    m_changed.notify_all();
}

// Takes one package through fixed stages: closed or silenced connections, channel connections, the
// two handshakes, then binding the connection to a link, and only then data (id 1 and up) or
// commands (negative ids). All of it runs under m_mutex, which the handlers called from here rely
// on. Most protocol errors are only recorded, and processing goes on.
void LoopbackSessionServer::handle(std::shared_ptr<Connection> connection, const WireHeader& header,
                                   const uint8_t* content, size_t size)
{
    FUniqueLock lock(m_mutex);
    // Declared after the lock, so it is destroyed first: whichever return is taken, waiters are
    // notified while m_mutex is still held.
    struct Notify {
        std::condition_variable_any& changed;
        ~Notify() { changed.notify_all(); }
    } notify{m_changed};
    // closeConnection sets dropped before the socket is done, so packages already read from it can
    // still arrive here and must not touch a link again.
    if (connection->dropped || m_silent) {
        return;
    }
    // A connection that made a channel handshake carries fast packages only, which handleFast
    // takes. Anything else is recorded and ignored, and the connection stays open.
    if (connection->channel > 0) {
        keepViolation("package " + idText(header.id) + " on the connection of channel " +
                      std::to_string(connection->channel));
        return;
    }
    // Must come before the GUID lookup below: this package carries the GUID of an existing link on
    // a connection that has none, and would otherwise be taken for a resume and replace the link's
    // main connection.
    if (header.id == -7) {
        handleChannelHandshake(connection, header, size);
        return;
    }

    // Accepted on a connection that already has a link too; handleHandshake then lets the old link
    // go and makes a new one.
    if (header.id == 0) {
        handleHandshake(connection, header, content, size);
        return;
    }
    Link* link = connection->link;
    // The first package on a fresh connection decides its link. A known GUID resumes that link,
    // with its counters and its queue of unconfirmed packages intact.
    if (link == nullptr) {
        if (header.guidIsZero()) {
            keepViolation("package " + idText(header.id) + " before any handshake");
            return;
        }
        link = linkOfGuid(header.guid);
        if (link == nullptr) {
            // A link the server does not know (never, or no longer): tell the
            // client so.
            WireHeader reply;
            // The unknown GUID is sent back so that the client can tell which link is meant. The
            // connection stays open and unbound, so a new handshake can follow on it.
            std::memcpy(reply.guid, header.guid, 16);
            reply.id = -5;
            writeTo(*connection, reply.encode());
            ++m_invalidGuidReplies;
            return;
        }
        // The old connection goes before the new one is stored, because closing it runs unbind,
        // which marks the link as lost; the lines after this set it back to connected.
        if (link->connection && link->connection != connection) {
            closeConnection(*link->connection, false);
        }
        link->connection = connection;
        link->stats.connected = true;
        link->lostAt.reset();
        link->stats.resumes++;
        connection->link = link;
        connection->resumed = true;
        // After a resume the client may still send packages ahead of the ones that were lost.
        // handleData drops those without recording a violation until a synchronisation has been
        // sent and the next id in order arrives.
        connection->gapAllowed = true;
    }
    // Only recorded: the package still counts for the link the connection is bound to, not for the
    // one its GUID names.
    if (std::memcmp(header.guid, link->guid, 16) != 0) {
        keepViolation("package " + idText(header.id) + " with another GUID than its link's");
    }
    if (header.id >= 1) {
        if (header.errorCode != 0) {
            keepViolation("data package " + idText(header.id) + " with error code " + std::to_string(header.errorCode));
        }
        // Only links without a session key carry a checksum. On an encrypted link the field has to
        // be 0.
        const uint32_t expectedCrc = link->sessionKey.empty() ? crc32Of(content, size) : 0;
        if (header.crc != expectedCrc) {
            keepViolation("data package " + idText(header.id) + " with CRC " + std::to_string(header.crc) +
                          ", expected " + std::to_string(expectedCrc));
        }
        // Confirmations are applied before the data, so that payloads the client already has are
        // off outBytes before answer may queue an echo that counts against the limit.
        applyConfirm(*link, header.confirmId, "data package");
        handleData(*link, *connection, header.id, header.answerToId, content, size);
        // Does nothing when handleData rejected the package as a duplicate or a gap, since
        // pendingReply is then not set.
        answer(*link);
        return;
    }
    // Commands consist of the header alone, with a zero checksum field.
    const bool commandShape = size == 0 && header.crc == 0;
    switch (header.id) {
    case -1:
        if (!commandShape || header.errorCode != 0) {
            keepViolation("resend request not empty or with error code or CRC");
        }
        // answerToId is not checked here as it is for the close and keep-alive commands;
        // handleResend keeps it in the statistics and applies the confirmation itself.
        handleResend(*link, *connection, header);
        break;
    case -3:
        if (!commandShape || header.errorCode != 0 || header.answerToId != 0) {
            keepViolation("close command with content or fields set");
        }
        applyConfirm(*link, header.confirmId, "close");
        // The close is only counted and noted here; the connection and the link stay as they are.
        link->stats.closes++;
        noteEnd(*link, "disconnect");
        break;
    // A run stands for several consecutive empty packages. Two header fields get another meaning:
    // answerToId is the first id and errorCode the count, so first 5 and count 3 stand for ids 5,
    // 6 and 7.
    case -4: {
        link->stats.runs++;
        if (!commandShape || header.errorCode < 2 || header.answerToId < 1) {
            keepViolation("run package with first id " + idText(header.answerToId) + " and count " +
                          std::to_string(header.errorCode));
        }
        applyConfirm(*link, header.confirmId, "run package");
        // Each id of a run is recorded: its length is bounded before the
        // loop, so that one command cannot make millions of them.
        if (header.errorCode > m_options.maxRun) {
            keepViolation("run of " + std::to_string(header.errorCode) + " packages");
            closeConnection(*connection, true);
            break;
        }
        // Computed in 64 bits, because a first id near the top of int32_t plus the count would
        // overflow in 32.
        const int64_t first = header.answerToId;
        const int64_t end = first + header.errorCode;
        // Ids below 1 are skipped: first -2 with count 5 ends before 3, so only 1 and 2 are
        // handled. A count of zero or less leaves the loop empty.
        for (int64_t id = std::max<int64_t>(first, 1); id < end; ++id) {
            handleData(*link, *connection, static_cast<int32_t>(id), 0, nullptr, 0);
        }
        // Called once after the loop: pendingReply is a flag, not a count, so a whole run owes a
        // single confirmation.
        answer(*link);
        break;
    }
    case -6:
        if (!commandShape || header.errorCode != 0 || header.answerToId != 0) {
            keepViolation("keep-alive with content or fields set");
        }
        applyConfirm(*link, header.confirmId, "keep-alive");
        link->stats.keepAlives++;
        break;
    default:
        keepViolation("client command " + idText(header.id));
        break;
    }
}

void LoopbackSessionServer::handleHandshake(std::shared_ptr<Connection> connection, const WireHeader& header,
                                            const uint8_t* content, size_t size)
{
    // While this setting is on, the connection is closed or reset before the key is even read, so
    // no link is made and no reply written.
    if (m_keyReplyDrop != KeyReplyDrop::None) {
        ++m_droppedHandshakes;
        closeConnection(*connection, m_keyReplyDrop == KeyReplyDrop::Reset);
        return;
    }
    // Wrong fields are recorded, but the handshake goes on as long as the key loads.
    if (!header.guidIsZero() || header.confirmId != 0 || header.answerToId != 1 || header.errorCode != 1 ||
        header.crc != 0 || size == 0) {
        keepViolation("handshake request fields: confirm " + std::to_string(header.confirmId) +
                      " answer-to " + std::to_string(header.answerToId) + " error " +
                      std::to_string(header.errorCode) + " crc " + std::to_string(header.crc) +
                      " key bytes " + std::to_string(size));
    }
    unsigned bits = 0;
    std::string why;
    // Without a usable key there is nothing to wrap the session key with. The handshake ends
    // without a reply, and whatever link the connection held stays bound.
    if (!Crypto::readPublicKey(content, size, bits, why)) {
        keepViolation("handshake key does not load: " + why);
        return;
    }
    if (bits != 1024) {
        keepViolation("handshake key of " + std::to_string(bits) + " bits");
    }
    ++m_handshakes;
    auto link = std::make_unique<Link>();
    Bytes guid;
    // Drawn again while it is all zero or in use: handle reads a zero GUID as "no link yet", and
    // linkOfGuid needs each GUID to name one link.
    do {
        guid = m_crypto->random(16);
    } while (std::all_of(guid.begin(), guid.end(), [](uint8_t b) { return b == 0; }) || linkOfGuid(guid.data()));
    setGuid(*link, guid.data());
    link->clientKey.assign(content, content + size);
    // At least one byte even if the option is 0 or negative, because an empty session key means an
    // unencrypted link everywhere else.
    link->sessionKey = m_crypto->random(static_cast<size_t>(std::max(m_options.sessionKeyLength, 1)));
    link->connection = connection;
    link->stats.connected = true;
    link->lastWrite = std::chrono::steady_clock::now();
    // The link it held loses its connection as if it had closed, and is let
    // go after the linger time: before, it was left without one and never
    // counted lost, for good.
    unbind(*connection);
    // Set only after unbind, which finds the old link through this pointer and then clears it.
    connection->link = link.get();
    connection->resumed = false;
    // A new link has no lost packages to catch up on, so a gap is a violation from the first
    // package.
    connection->gapAllowed = false;
    connection->syncSent = false;

    WireHeader reply;
    std::memcpy(reply.guid, link->guid, 16);
    int32_t answerTo = 0;
    const Bytes replyContent = keyReplyContent(link->clientKey, link->sessionKey, m_options.keyReplyFault, answerTo);
    // The client gets no key in this case, so the link works in plain: dropping the key makes both
    // directions use unencrypted content with a CRC.
    if (m_options.keyReplyFault == KeyReplyFault::EmptyReply) {
        link->sessionKey.clear();
    }
    reply.answerToId = answerTo;
    // Taken before the move below, which leaves the local pointer null. The Link itself stays
    // where it is in memory, so connection->link remains valid.
    Link& added = *link;
    // The index names the link to code that lets go of m_mutex in between, such as handleFast,
    // which looks it up again instead of keeping a pointer.
    added.index = m_nextLink++;
    m_links.emplace(added.index, std::move(link));
    m_linksChanged.notify_all();
    // Written straight out, not through outQueue, so a resend request does not repeat it.
    write(added, wirePackage(reply, replyContent));
}

// Builds the wrapped session key followed by its signature, and sets answerToId to the wrapped
// key's length so the reader knows where the signature starts: with 128 wrapped bytes it is 128.
// Each fault changes one part of that.
Bytes LoopbackSessionServer::keyReplyContent(const Bytes& clientPublicKey, const Bytes& sessionKey,
                                             KeyReplyFault fault, int32_t& answerToId) const
{
    answerToId = 0;
    if (fault == KeyReplyFault::EmptyReply) {
        return Bytes();
    }
    std::string why;
    Bytes wrapped = m_crypto->wrap(clientPublicKey, sessionKey, why);
    if (fault == KeyReplyFault::UndecryptableKey) {
        // Random bytes of the real length, so that the size gives nothing away and only decrypting
        // fails; 128 stands in when wrapping gave nothing.
        wrapped = m_crypto->random(wrapped.empty() ? 128 : wrapped.size());
    }
    Bytes content = wrapped;
    if (fault != KeyReplyFault::MissingSignature) {
        // Signs what is really sent, so with UndecryptableKey the signature still matches the
        // random bytes and that fault shows on its own.
        const Bytes signature = m_crypto->sign(wrapped, fault == KeyReplyFault::WrongSignature);
        content.insert(content.end(), signature.begin(), signature.end());
    }
    answerToId = static_cast<int32_t>(wrapped.size());
    if (fault == KeyReplyFault::ShortContent) {
        // Claims a wrapped key one byte longer than everything sent: 256 content bytes give 257.
        answerToId = static_cast<int32_t>(content.size()) + 1;
    }
    return content;
}

void LoopbackSessionServer::handleChannelHandshake(const std::shared_ptr<Connection>& connection,
                                                   const WireHeader& header, size_t size)
{
    // Channel connections were turned away in handle, so a link here means a main connection,
    // which cannot become a channel as well.
    if (connection->link != nullptr) {
        keepViolation("channel handshake on the main connection of a link");
        return;
    }
    Link* link = linkOfGuid(header.guid);
    if (link == nullptr) {
        keepViolation("channel handshake with a GUID no link knows");
        closeConnection(*connection, false);
        return;
    }
    // This handshake carries the channel number, 1 to 255, in the checksum field. Other wrong
    // fields are only recorded, but a number outside that range closes the connection, as there is
    // no channel to bind it to.
    const uint32_t channel = header.crc;
    const bool numbered = channel >= 1 && channel <= 255;
    if (size != 0 || header.confirmId != 0 || header.answerToId != 0 || header.errorCode != 0 || !numbered) {
        keepViolation("channel handshake fields: confirm " + std::to_string(header.confirmId) +
                      " answer-to " + std::to_string(header.answerToId) + " error " +
                      std::to_string(header.errorCode) + " channel " + std::to_string(channel) +
                      " content bytes " + std::to_string(size));
    }
    if (!numbered) {
        closeConnection(*connection, false);
        return;
    }
    const int number = static_cast<int>(channel);
    const auto& refused = m_options.refusedChannels;
    if (std::find(refused.begin(), refused.end(), number) != refused.end()) {
        link->stats.channelsRefused++;
        closeConnection(*connection, true);
        return;
    }
    // The client reconnected that channel: the old connection goes.
    const auto found = link->channels.find(number);
    if (found != link->channels.end() && found->second != connection) {
        // Held by a copy of the pointer, because closing runs unbind, which erases this map entry
        // while the connection is still in use.
        const std::shared_ptr<Connection> old = found->second;
        closeConnection(*old, false);
    }
    link->channels[number] = connection;
    connection->link = link;
    connection->channel = number;
    // Starts the quiet time at the handshake, so sendChannelKeepAlives waits a full period before
    // its first package here.
    connection->lastWrite.store(steadyNow());
    link->stats.channelHandshakes++;
    // Rebuilt from the map rather than appended to, so a channel that reconnects is not listed
    // twice.
    link->stats.channels.clear();
    for (const auto& bound : link->channels) {
        link->stats.channels.push_back(bound.first);
    }
}

// Works in three steps: the header is read without a lock, the link is checked and updated under
// m_mutex, and then the echo is written and the listener called with that mutex released. The
// total must be at least headerSize, or the unsigned body size would wrap.
void LoopbackSessionServer::handleFast(const std::shared_ptr<Connection>& connection, const uint8_t* data,
                                       size_t total, size_t headerSize)
{
    FastReceived got;
    const uint32_t type = get32(data);
    got.channel = static_cast<int>(type & 0xFFu);
    got.debug = headerSize == FastWire::DebugSize;
    got.param = static_cast<int32_t>(get32(data + 8));
    if (got.debug) {
        got.debug1 = get32(data + 12);
        got.debug2 = get32(data + 16);
    }
    const uint8_t* body = data + headerSize;
    const size_t bodySize = total - headerSize;

    Bytes echo;
    std::vector<size_t> cuts;
    size_t index = 0;
    std::optional<std::pair<size_t, FastReceived>> heard;  // for the fast listener
    {
        FLockGuard<FMutex> guard(m_mutex);
        struct Notify {
            std::condition_variable_any& changed;
            ~Notify() { changed.notify_all(); }
        } notify{m_changed};
        if (connection->dropped) {
            return;
        }
        Link* link = connection->link;
        if (link == nullptr) {
            keepViolation("fast package on channel " + std::to_string(got.channel) +
                          " before any handshake on its connection");
            return;
        }
        got.connection = connection->channel;
        // Channel 0 is the main connection, where packages of any channel may come; a channel's
        // own connection takes only packages of that channel.
        if (got.connection > 0 && got.channel != got.connection) {
            keepViolation("fast package of channel " + std::to_string(got.channel) +
                          " on the connection of channel " + std::to_string(got.connection));
            return;
        }
        // Empty packages are counted by the kind of connection and go no further: they are not
        // decrypted, kept, echoed or passed to the listener.
        if (bodySize == 0) {
            if (got.connection > 0) {
                link->stats.fastEmptyChannel++;
            } else {
                link->stats.fastEmptyMain++;
            }
            return;
        }
        if (link->sessionKey.empty()) {
            got.content.assign(body, body + bodySize);
        } else {
            std::string why;
            if (!serverDecrypt(link->sessionKey, m_iv, body, bodySize, got.content, why)) {
                keepViolation("fast package of channel " + std::to_string(got.channel) +
                              " does not decrypt: " + why);
                return;
            }
        }
        link->stats.fastReceived++;
        index = link->index;
        // This copy and the echo both have to be made before the package is moved into link->fast
        // below.
        heard.emplace(link->index, got);
        if (m_options.fastEcho) {
            echo = fastPackage(*link, static_cast<uint8_t>(got.channel), got.param, got.content, got.debug,
                               got.debug1, got.debug2);
            cuts = m_splitCuts;
        }
        link->fastBytes += got.content.size();
        link->fast.push_back(std::move(got));
        // Drops the oldest packages until the rest fit, but keeps the newest even if it is too
        // large alone. With a limit of 100 and sizes 60, 30 and then 40, the sum of 130 drops the
        // 60 and leaves 70.
        while (link->fastBytes > m_options.fastKeepBytes && link->fast.size() > 1) {
            link->fastBytes -= link->fast.front().content.size();
            link->fast.pop_front();
        }
    }
    // Written without the server's lock: a client slow to read holds up only
    // this connection.
    if (!echo.empty() && writeCut(*connection, echo, cuts)) {
        {
            // It may have been let go meanwhile.
            FLockGuard<FMutex> guard(m_mutex);
            if (Link* still = linkAt(index)) {
                still->stats.fastSent++;
            }
        }
        m_changed.notify_all();
    }
    if (heard) {
        FLockGuard<FMutex> guard(m_fastListenerLock);
        // The listener runs without m_mutex but under its own lock, so whoever takes that lock
        // waits until a running call has returned.
        if (m_fastListener) {
            m_fastListener(heard->first, heard->second);
        }
    }
}

void LoopbackSessionServer::sendChannelKeepAlives()
{
    // Due packages are collected under the lock and written after it is released, so a slow client
    // does not hold up the server. The shared pointer keeps the connection alive until then.
    struct Due {
        size_t link;  // it may be let go while its keep-alive is written
        std::shared_ptr<Connection> connection;
        Bytes bytes;
    };
    std::vector<Due> due;
    std::vector<size_t> cuts;
    {
        FLockGuard<FMutex> guard(m_mutex);
        // Milliseconds to nanoseconds, widened before multiplying: 5000 ms becomes 5,000,000,000,
        // which does not fit in 32 bits. Zero or less turns keep-alives off.
        const int64_t period = static_cast<int64_t>(m_options.channelKeepAliveMs) * 1000000;
        if (period <= 0) {
            return;
        }
        const int64_t now = steadyNow();
        for (auto& [index, link] : m_links) {
            for (const auto& [number, connection] : link->channels) {
                if (now - connection->lastWrite.load() >= period) {
                    // The empty body needs no encryption, so the wire form is built directly and
                    // the link's cipher is not touched.
                    due.push_back({index, connection, fastPackageWire(static_cast<uint8_t>(number), 0, Bytes())});
                }
            }
        }
        cuts = m_splitCuts;
    }
    bool wrote = false;
    for (Due& item : due) {
        if (writeCut(*item.connection, item.bytes, cuts)) {
            FLockGuard<FMutex> guard(m_mutex);
            if (Link* link = linkAt(item.link)) {
                link->stats.fastSent++;
            }
            wrote = true;
        }
    }
    if (wrote) {
        m_changed.notify_all();
    }
}

void LoopbackSessionServer::applyConfirm(Link& link, int32_t confirmId, const char* what)
{
    // nextOut is the id the next package will get, so the last one the client can have seen is one
    // less.
    if (confirmId > link.nextOut - 1) {
        keepViolation(std::string(what) + " confirms " + idText(confirmId) + ", last id sent " +
                      idText(link.nextOut - 1));
    }
    if (confirmId > link.lastConfirmedByClient) {
        // A confirmation covers every id up to it: with 4, 5 and 6 queued, confirming 5 drops 4
        // and 5. This relies on the queue being in id order. Older or repeated confirmations
        // change nothing.
        while (!link.outQueue.empty() && link.outQueue.front().first <= confirmId) {
            const SharedBytes& payload = link.outQueue.front().second.payload;
            // Read before the entry is popped. The subtraction is capped so that the unsigned
            // total cannot wrap below zero.
            link.outBytes -= payload ? std::min(link.outBytes, payload->size()) : 0;
            link.outQueue.pop_front();
        }
        link.lastConfirmedByClient = confirmId;
    }
    link.stats.lastConfirmedByClient = link.lastConfirmedByClient;
    link.stats.outQueue = link.outQueue.size();
}

void LoopbackSessionServer::handleData(Link& link, Connection& connection, int32_t id, int32_t answerToId,
                                       const uint8_t* content, size_t size)
{
    // Packages sent again after a reconnect end up here. They are not stored a second time and
    // cause no answer.
    if (id <= link.lastReceived) {
        link.stats.duplicates++;
        return;
    }
    // Nothing is buffered out of order: a package past the next id is dropped, and the client has
    // to send it again.
    if (id != link.lastReceived + 1) {
        link.stats.gaps++;
        // After a drop the client may send ahead until the synchronisation
        // has moved it back; anywhere else a gap is the client's fault.
        if (!connection.gapAllowed) {
            keepViolation("gap: package " + idText(id) + " after " + idText(link.lastReceived));
        }
        return;
    }
    // Moved on before decrypting, so a package whose content does not decrypt still counts as
    // received in later confirmations, though it is neither stored nor answered.
    link.lastReceived = id;
    link.stats.lastReceived = id;
    link.stats.accepted++;
    if (connection.syncSent) {
        connection.gapAllowed = false;
    }
    Received received;
    received.id = id;
    received.answerToId = answerToId;
    if (size > 0) {
        if (link.sessionKey.empty()) {
            received.content.assign(content, content + size);
        } else {
            std::string why;
            if (!serverDecrypt(link.sessionKey, m_iv, content, size, received.content, why)) {
                keepViolation("package " + idText(id) + " does not decrypt: " + why);
                return;
            }
        }
    }
    const bool empty = received.content.empty();
    link.received.push_back(std::move(received));
    // Set only for a stored package; answer clears it.
    link.pendingReply = true;
    // A client confirms what it reads with empty packages, which its session
    // layer only lets go: they wake it in runs, so that a notice to every
    // member of a large meeting does not wake a thread for each.
    if (!empty || ++link.emptySinceWake >= EmptyWakeRun) {
        // A package with content restarts the count as well, because its wake-up covers the empty
        // ones before it.
        link.emptySinceWake = 0;
        // A layer that its owner pumps waits on nothing.
        if (const auto waiter = m_waiters.find(link.index); waiter != m_waiters.end()) {
            waiter->second->changed.notify_all();
        }
        if (m_linkWake) {
            m_linkWake(link.index);
        }
    }
}

// Once per package from the client: an echo for content, else a
// confirmation at the cadence; an echo confirms too. An empty package is
// the client's confirmation: the next package confirms it, or the writer
// thread's empty one.
void LoopbackSessionServer::answer(Link& link)
{
    if (!link.pendingReply) {
        return;
    }
    link.pendingReply = false;
    // There is a last package: pendingReply is set right after one is stored, and handle calls
    // answer under the same lock.
    const Received& last = link.received.back();
    if (last.content.empty()) {
        if (m_options.confirmEvery > 0 && link.connection) {
            link.confirmOwed = true;
            // Taken while m_mutex is held, so code that needs both locks must take m_mutex first.
            FLockGuard<FMutex> guard(m_lazyMutex);
            queueLazy(link.connection);
        }
        return;
    }
    // An echo carries the client's id in answerToId and goes out for each answered package with
    // content, so the cadence below matters only with echo off.
    if (m_options.echo) {
        sendNew(link, last.content, last.id);
    } else if (m_options.confirmEvery > 0 && ++link.sinceConfirm >= m_options.confirmEvery) {
        // Only packages with content count here, and anything sent restarts the count. With
        // confirmEvery 3 and nothing else sent, the third one triggers an empty package, which
        // takes an id of its own.
        sendNew(link, Bytes(), 0);
    }
}

void LoopbackSessionServer::handleResend(Link& link, Connection& connection, const WireHeader& header)
{
    link.stats.resendRequests++;
    link.stats.lastResendConfirmId = header.confirmId;
    link.stats.lastResendAnswerToId = header.answerToId;
    applyConfirm(link, header.confirmId, "resend request");
    // What the client lacks of ours, then where we stand with its packages.
    for (const auto& [id, out] : link.outQueue) {
        if (id > header.confirmId) {
            // Packages are built anew rather than stored as bytes, so they carry the current
            // confirmation. This is also how a package held back by skipNext reaches the client.
            write(link, dataPackage(link, id, out));
        }
    }
    // Its confirm id tells the client from where to send again. handleData stops tolerating gaps
    // at the first package in order after it.
    write(link, commandPackage(link, -1));
    link.stats.syncsSent++;
    connection.syncSent = true;
}

// ---------------------------------------------------------------------------
// Writing

LoopbackSessionServer::Link* LoopbackSessionServer::linkAt(size_t index) const
{
    const auto found = m_links.find(index);
    return found == m_links.end() ? nullptr : found->second.get();
}

int32_t LoopbackSessionServer::confirmFor(Link& link)
{
    if (!m_options.withholdConfirmations) {
        // While confirmations are withheld the last announced id is repeated: with 9 received and
        // 4 announced, packages keep saying 4.
        link.confirmAnnounced = link.lastReceived;
    }
    return link.confirmAnnounced;
}

Bytes LoopbackSessionServer::dataPackage(Link& link, int32_t id, const Out& out, uint32_t magic)
{
    WireHeader header;
    header.magic = magic;
    std::memcpy(header.guid, link.guid, 16);
    header.id = id;
    header.confirmId = confirmFor(link);
    header.answerToId = out.answerToId;
    // Static so that the reference below stays valid; a null payload is treated just like an empty
    // one.
    static const Bytes none;
    const Bytes& payload = out.payload ? *out.payload : none;
    // Header and content in one buffer, encrypted in place: a notice to
    // every member of a large meeting makes one of these per member.
    size_t contentSize = 0;
    if (!payload.empty()) {
        contentSize = link.sessionKey.empty() ? payload.size() : encryptedSize(payload.size());
    }
    Bytes package(WireHeader::Size + contentSize);
    uint8_t* content = package.data() + WireHeader::Size;
    if (!payload.empty()) {
        if (link.sessionKey.empty()) {
            std::memcpy(content, payload.data(), payload.size());
            // Set only for plain content, matching what handle expects from the client.
            header.crc = crc32Of(content, contentSize);
        } else {
            if (!link.cipher) {
                link.cipher = std::make_shared<LinkCipher>();
            }
            // If encryption fails the package shrinks to its header and goes out empty under the
            // same id, so the numbering has no hole.
            if (!link.cipher->encryptInto(link.sessionKey, m_iv, m_crypto->random32(), payload, content)) {
                package.resize(WireHeader::Size);
            }
        }
    }
    // Set after a possible shrink, because the length covers header and content; the header is
    // therefore encoded last.
    header.length = static_cast<uint32_t>(package.size());
    header.encodeInto(package.data());
    return package;
}

Bytes LoopbackSessionServer::commandPackage(Link& link, int32_t id)
{
    WireHeader header;
    std::memcpy(header.guid, link.guid, 16);
    header.id = id;
    header.confirmId = confirmFor(link);
    return header.encode();
}

void LoopbackSessionServer::write(Link& link, Bytes bytes, Connections* later)
{
    link.lastWrite = std::chrono::steady_clock::now();
    // Without a connection the bytes are dropped. Numbered packages are still in outQueue and go
    // out when the client resumes and asks for a resend.
    if (!link.connection) {
        return;
    }
    if (later == nullptr) {
        writeTo(*link.connection, std::move(bytes));
        return;
    }
    // Connections for which enqueue returns true are collected in later and left to the caller.
    if (enqueue(*link.connection, std::move(bytes), {}, false)) {
        later->push_back(link.connection);
    }
}

bool LoopbackSessionServer::writeTo(Connection& connection, Bytes bytes)
{
    return enqueue(connection, std::move(bytes), m_splitCuts);
}

std::shared_ptr<LoopbackSessionServer::Connection> LoopbackSessionServer::connectionOf(Link& link,
                                                                                       int connection) const
{
    if (connection == 0) {
        return link.connection;
    }
    const auto found = link.channels.find(connection);
    return found == link.channels.end() ? nullptr : found->second;
}

Bytes LoopbackSessionServer::encrypted(Link& link, const Bytes& payload)
{
    if (!link.cipher) {
        link.cipher = std::make_shared<LinkCipher>();
    }
    return link.cipher->encrypt(link.sessionKey, m_iv, m_crypto->random32(), payload);
}

Bytes LoopbackSessionServer::fastPackage(Link& link, uint8_t channel, int32_t param, const Bytes& payload, bool debug,
                                         uint32_t debug1, uint32_t debug2)
{
    // Empty bodies stay empty even on an encrypted link, as handleFast checks for an empty body
    // before it decrypts.
    if (payload.empty() || link.sessionKey.empty()) {
        return fastPackageWire(channel, param, payload, debug, debug1, debug2);
    }
    return fastPackageWire(channel, param, encrypted(link, payload), debug,
                           debug1, debug2);
}

void LoopbackSessionServer::unbind(Connection& connection)
{
    Link* link = connection.link;
    if (link != nullptr) {
        if (connection.channel > 0) {
            const auto found = link->channels.find(connection.channel);
            // A newer connection may have taken over the channel, and its entry must stay.
            if (found != link->channels.end() && found->second.get() == &connection) {
                link->channels.erase(found);
                const auto at = std::find(link->stats.channels.begin(), link->stats.channels.end(), connection.channel);
                if (at != link->stats.channels.end()) {
                    link->stats.channels.erase(at);
                }
            }
        } else if (link->connection.get() == &connection) {
            // Only the connection goes: the link keeps its GUID, key and queues so that handle can
            // resume it, and lostAt records since when it has been without one.
            link->connection = nullptr;
            link->stats.connected = false;
            link->lostAt = std::chrono::steady_clock::now();
            link->lossReported = false;
            m_lossesOpen.insert(link->index);
            noteEnd(*link, "closed");
        }
    }
    connection.link = nullptr;
    connection.channel = 0;
}

void LoopbackSessionServer::sendNew(Link& link, Bytes payload, int32_t answerToId, Connections* later)
{
    // Empty content becomes a null pointer, which adds nothing to outBytes.
    sendNew(link, payload.empty() ? nullptr : std::make_shared<const Bytes>(std::move(payload)), answerToId, later);
}

std::pair<int32_t, LoopbackSessionServer::Out>& LoopbackSessionServer::queueOut(Link& link)
{
    // Every package confirms what the client sent: nothing is owed after it.
    link.sinceConfirm = 0;
    link.confirmOwed = false;
    // Ids go up by one per entry, which keeps the queue in the order applyConfirm needs.
    auto& queued = link.outQueue.emplace_back(link.nextOut++, Out());
    link.stats.lastSent = queued.first;
    link.stats.outQueue = link.outQueue.size();
    return queued;
}

void LoopbackSessionServer::sendNew(Link& link, SharedBytes payload, int32_t answerToId, Connections* later)
{
    if (link.givenUp) {
        return;
    }
    auto& [id, out] = queueOut(link);
    out.payload = std::move(payload);
    out.answerToId = answerToId;
    // The size is added in the first half of the condition, so it is counted even when the limit
    // is 0, which means none. With a limit of 1000 and 900 unconfirmed, a payload of 150 makes
    // 1050 and the link is given up.
    if (out.payload && (link.outBytes += out.payload->size()) > m_options.maxUnconfirmedBytes &&
        m_options.maxUnconfirmedBytes > 0) {
        giveUp(link);
        return;
    }
    // The package has its id and stays queued but is not written, so the client sees a gap and has
    // to ask for it.
    if (link.skipNext) {
        link.skipNext = false;
        return;
    }
    link.lastWritten = id;
    write(link, dataPackage(link, id, out), later);
}

void LoopbackSessionServer::closeConnection(Connection& connection, bool reset)
{
    // Set first, so handle and handleFast ignore whatever is still read from this connection.
    connection.dropped = true;
    // What was queued before still goes out first, as it did when the
    // server wrote at once.
    closeAfterWrites(connection, reset ? CloseAfter::Reset : CloseAfter::Close);
    // The link is released at once rather than when the socket closes, so another connection can
    // take its place straight away.
    unbind(connection);
}

}  // namespace FSpace::Server
