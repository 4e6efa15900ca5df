#pragma once

// The server's half of the package link, on 127.0.0.1, for the tests of the
// client's packager. Written from the server's side of the wire rules and
// kept independent of the client: its own package reader, numbering,
// confirmation, resend and synchronisation, and its cryptography on Crypto++
// directly. Whatever it receives that breaks the rules is recorded as a
// violation, which the tests assert to be empty.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FThreadSafety.h"
#include "FTypeThread.h"
#include "FUniqueFd.h"

namespace FSpace::Server {

using Bytes = std::vector<uint8_t>;

// The 44-byte header as the server reads and writes it.
struct WireHeader {
    static constexpr uint32_t Magic = 0xFADEAF01u;
    static constexpr size_t Size = 44;

    uint32_t magic = Magic;
    uint32_t length = Size;
    uint8_t guid[16] = {};
    int32_t id = 0;
    int32_t confirmId = 0;
    int32_t answerToId = 0;
    int32_t errorCode = 0;
    uint32_t crc = 0;

    Bytes encode() const;
    void encodeInto(uint8_t* out) const;  // Size bytes
    // False with fewer than 44 bytes.
    static bool decode(const uint8_t* data, size_t size, WireHeader& out);
    bool guidIsZero() const;
};

// A whole package: header, then content (the length field is set to match).
Bytes wirePackage(WireHeader header, const Bytes& content);

// The header words of a fast package, for tests that build raw bytes.
struct FastWire {
    static constexpr uint32_t Type = 0xFFDEAF00u;
    static constexpr uint32_t DebugType = 0xFFDEBF00u;
    static constexpr size_t Size = 12;
    static constexpr size_t DebugSize = 20;
};

// One fast package in wire form: header (normal or debug form), then the body
// as given (nothing encrypted).
Bytes fastPackageWire(uint8_t channel, int32_t param, const Bytes& body, bool debug = false, uint32_t debug1 = 0,
                      uint32_t debug2 = 0);

// The block form of the link's AES: 4-byte little-endian plain length, then
// the zero-padded AES-CBC ciphertext of (prefix, payload).
Bytes serverEncrypt(const Bytes& key, const Bytes& iv, uint32_t prefix, const Bytes& payload);
// The payload behind the 4-byte prefix; false (with the reason) when the
// block breaks the form.
bool serverDecrypt(const Bytes& key, const Bytes& iv, const uint8_t* content, size_t size, Bytes& payload,
                   std::string& why);

class LoopbackSessionServer {
public:
    enum class KeyReplyFault {
        None,
        WrongSignature,    // signed with another key
        MissingSignature,  // the encrypted key alone
        EmptyReply,        // no content at all
        ShortContent,      // answer-to id above the content length
        UndecryptableKey,  // random bytes in place of the encrypted key, signed
    };

    struct Options {
        int sessionKeyLength = 32;                // 16, 24 or 32 (other lengths for fault tests)
        std::string iv = "kmo-test-iv-0001";      // the packager IV, 16 characters
        uint32_t maxPackageLength = 64u << 20;    // what the server reads
        int confirmEvery = 1;                     // empty confirmation after this many packages with content; 0 never
        bool withholdConfirmations = false;       // confirm ids sent stay where they were
        bool echo = false;                        // every content comes back as a new package
        int idleKeepAliveMs = 0;                  // -6 after this much silence; 0 never
        KeyReplyFault keyReplyFault = KeyReplyFault::None;
        // Every non-empty fast package goes back on the connection it came
        // on: same type word, param and debug words, the payload encrypted
        // anew with a fresh prefix (never the received bytes). Tests of the
        // link switch it on; a meeting relays them to the others instead.
        bool fastEcho = false;
        // An empty fast package on a bound channel connection after this much
        // silence from the server on it; 0 never.
        int channelKeepAliveMs = 0;
        // A channel handshake for one of these numbers is reset at once.
        std::vector<int> refusedChannels;
        // What fastReceived() keeps: the oldest go once the contents kept
        // exceed this many bytes (the counters count them all), so that a
        // long stream of media does not pile up.
        size_t fastKeepBytes = 64u << 20;
        // Where the link listens: a loopback address and a port (0: a free
        // one). A fixed port is shared machine-wide: hold its FPortLock.
        std::string address = "127.0.0.1";
        unsigned short port = 0;
        // Off: any IPv4 address of this machine, for a meeting with another one.
        bool loopbackOnly = true;
        // Every connection's writes wait in a queue of its own, written by
        // one of writerThreads threads, so that a peer slow to read holds up
        // nobody else. A queue past maxQueuedBytes, or one from which nothing
        // went out for stallMs, ends its connection, and its link is lost
        // (a queue always takes one package). A link whose unconfirmed
        // packages pass maxUnconfirmedBytes is given up at once: it leaves as
        // a lost link does and, coming back, is told its GUID is unknown.
        // 0 is no bound: the tests of the link alone wait for a client slow
        // to read, as a blocking write did; LoopbackSessionHost (what the
        // program runs) sets them.
        int stallMs = 0;
        size_t maxQueuedBytes = 0;
        size_t maxUnconfirmedBytes = 0;
        int writerThreads = 2;
        // The threads that read every connection, however many there are.
        int readerThreads = 2;
        // A connection that sends no key exchange (handshake, channel
        // handshake or a known GUID) within this time is closed; before it,
        // no package may be longer than maxPreKeyBytes.
        int keyExchangeMs = 5000;
        uint32_t maxPreKeyBytes = 64u << 10;
        // Connections open at once that have not yet sent their key
        // exchange; past it the one that waited longest and sent nothing is
        // closed, so that a new connection is always taken and a newcomer's
        // key exchange wins over a flood of silent ones. It never passes
        // half of what the descriptor limit leaves for connections. 0: no
        // bound but the descriptor limit's.
        size_t maxPreKeyConnections = 0;
        // What all connections may hold of unread input at once; the
        // connection that would pass it is closed.
        size_t maxInputBytes = 256u << 20;
        // The most empty packages one run command may declare; a longer run
        // ends its connection.
        int32_t maxRun = 65536;
        // A connection that opens with an HTTP request line (a server
        // search's challenge) gets this status with a short body and is
        // closed, so that the challenge and the link share host and port.
        int httpStatus = 200;
    };

    struct Received {
        int32_t id = 0;
        int32_t answerToId = 0;
        Bytes content;  // decrypted; empty for an empty package
    };

    // One fast package the server accepted.
    struct FastReceived {
        int connection = 0;  // 0: the link's main connection; else the channel its connection is bound to
        int channel = 0;     // low byte of the type word
        bool debug = false;
        int32_t param = 0;
        uint32_t debug1 = 0, debug2 = 0;
        Bytes content;       // decrypted, prefix removed
    };

    struct LinkStats {
        size_t accepted = 0;     // data packages accepted, empty ones included
        size_t duplicates = 0;
        size_t gaps = 0;
        size_t runs = 0;         // -4 packages
        size_t keepAlives = 0;
        size_t closes = 0;
        size_t resendRequests = 0;
        size_t syncsSent = 0;
        size_t resumes = 0;      // later connections that continued the link
        int32_t lastReceived = 0;
        int32_t lastSent = 0;
        int32_t lastConfirmedByClient = 0;
        size_t outQueue = 0;     // sent, not yet confirmed
        int32_t lastResendConfirmId = 0;
        int32_t lastResendAnswerToId = 0;
        bool connected = false;
        size_t fastReceived = 0;       // non-empty fast packages accepted
        size_t fastEmptyMain = 0;      // empty fast packages on the main connection
        size_t fastEmptyChannel = 0;   // empty fast packages (channel keep-alives) on channel connections
        size_t fastSent = 0;           // fast packages written: echoes, sendFast, keep-alives
        size_t channelHandshakes = 0;  // -7 accepted, rebinds included
        size_t channelsRefused = 0;
        std::vector<int> channels;     // bound channel connections still open, ascending
    };

    LoopbackSessionServer();
    explicit LoopbackSessionServer(const Options& options);
    ~LoopbackSessionServer();
    LoopbackSessionServer(const LoopbackSessionServer&) = delete;
    LoopbackSessionServer& operator=(const LoopbackSessionServer&) = delete;

    bool start();
    // Why the last start failed ("" when it did not).
    const std::string& startError() const { return m_startError; }
    void stop() EXCLUDES(m_mutex);
    unsigned short port() const { return m_port; }
    const std::string& address() const { return m_options.address; }

    // DER SubjectPublicKeyInfo of the key the server signs its key replies
    // with; the client's verifier is built from it.
    Bytes signerPublicKey() const;
    // Signs with the other server's key from now on, as the servers of one
    // service do (a client redirected between them checks one key).
    void useSignerOf(const LoopbackSessionServer& other);
    // Content and answer-to id of a key reply for a client's public key (DER),
    // as the server would send it, fault included.
    Bytes keyReplyContent(const Bytes& clientPublicKey, const Bytes& sessionKey, KeyReplyFault fault,
                          int32_t& answerToId) const;
    Bytes iv() const;

    // Switches, effective from the next package.
    void setEcho(bool on) EXCLUDES(m_mutex);
    void setConfirmEvery(int every) EXCLUDES(m_mutex);
    void setWithholdConfirmations(bool on) EXCLUDES(m_mutex);
    void setKeyReplyFault(KeyReplyFault fault) EXCLUDES(m_mutex);
    void setSessionKeyLength(int length) EXCLUDES(m_mutex);
    // Every later write, on main and channel connections alike, is cut at
    // these offsets (ascending) into pieces sent one by one; empty writes
    // whole.
    void setSplitWrites(const std::vector<size_t>& cuts) EXCLUDES(m_mutex);
    void setFastEcho(bool on) EXCLUDES(m_mutex);
    // Called with the link's number for every non-empty fast package
    // accepted, after the server's lock is released; calls are serialised,
    // and setting another (or none) waits for the one under way.
    using FastListener = std::function<void(size_t link, const FastReceived& package)>;
    void setFastListener(FastListener listener) EXCLUDES(m_fastListenerLock);
    // Called with a link's number whenever its waiters are woken (packages
    // for its session layer, wakeLink), under the server's lock: it may only
    // note the link for later (a pool of layers queues it) and must take no
    // lock held while calling this server. Set before start.
    using LinkWake = std::function<void(size_t link)>;
    void setLinkWake(LinkWake wake) { m_linkWake = std::move(wake); }
    void setRefusedChannels(const std::vector<int>& channels) EXCLUDES(m_mutex);
    void setChannelKeepAliveMs(int ms) EXCLUDES(m_mutex);

    // Links are numbered from 0 in the order of their handshakes: how many
    // there have been. A link let go (forgetLink) keeps its number, which no
    // later link gets, and is known no more: its queries answer as for a
    // number never given.
    size_t linkCount() const EXCLUDES(m_mutex);
    // Links still held: not let go.
    size_t linksHeld() const EXCLUDES(m_mutex);
    size_t handshakeCount() const EXCLUDES(m_mutex);
    LinkStats stats(size_t link = 0) const EXCLUDES(m_mutex);
    // The packages still kept (see discardReceived).
    std::vector<Received> received(size_t link = 0) const EXCLUDES(m_mutex);
    // The packages from index from on, and how many there are (discarded
    // ones counted: indexes never shift).
    std::vector<Received> receivedFrom(size_t link, size_t from) const EXCLUDES(m_mutex);
    // The same, and in from the index of the first returned: past what was
    // let go meanwhile, or with none returned, the count. Read under one
    // taking of the lock, so that packages that come meanwhile are in
    // neither the answer nor the count.
    std::vector<Received> receivedSince(size_t link, size_t& from) const EXCLUDES(m_mutex);
    size_t receivedCount(size_t link = 0) const EXCLUDES(m_mutex);
    // Lets the packages below index upTo go (long runs whose readers are done
    // with them).
    void discardReceived(size_t link, size_t upTo) EXCLUDES(m_mutex);
    std::vector<FastReceived> fastReceived(size_t link = 0) const EXCLUDES(m_mutex);
    // The first ViolationsKept violations; later ones are counted only.
    static constexpr size_t ViolationsKept = 1000;
    // Connections open at once (main and channel connections alike): each
    // is a descriptor and a little state, no thread. Fewer where the
    // descriptor limit (its soft limit at start) leaves less room: the
    // server keeps ReservedDescriptors for its own.
    static constexpr size_t MaxConnections = 16384;
    static constexpr size_t ReservedDescriptors = 32;
    // At the bound on connections without a key exchange, each of them is
    // given this long before it may be closed for a newer one, which waits
    // in the listen backlog meanwhile.
    static constexpr int PreKeyGraceMs = 20;
    // What start made of them: the connections open at once, and of them
    // those without a key exchange (0: no bound).
    size_t connectionRoom() const { return m_connectionRoom; }
    size_t preKeyRoom() const { return m_preKeyRoom; }
    std::vector<std::string> violations() const EXCLUDES(m_mutex);
    // Waits until pred holds; pred is checked after every change, without the lock.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 20000) const EXCLUDES(m_mutex);
    // Waits for the link's own work: until its receivedCount passes seen,
    // wakeLink is called for it, or timeoutMs passes. Only packages of that
    // link wake it, so that a large meeting does not wake every link for
    // every package; packages without content wake it only every
    // EmptyWakeRun (they are counted at once). Returns the count.
    static constexpr size_t EmptyWakeRun = 32;
    size_t waitReceived(size_t link, size_t seen, int timeoutMs) const EXCLUDES(m_mutex);
    void wakeLink(size_t link) const EXCLUDES(m_mutex);
    // Waits until there are more than count links, wakeLinks is called or
    // timeoutMs passes; returns the count.
    size_t waitLinks(size_t count, int timeoutMs) const EXCLUDES(m_mutex);
    void wakeLinks() const EXCLUDES(m_mutex);
    // Links whose main connection has been gone for longer than linger and
    // that have not come back; each loss is reported once.
    std::vector<size_t> lostLinks(std::chrono::steady_clock::duration linger) EXCLUDES(m_mutex);

    // A new data package of the server with its next id; queued for resend
    // until confirmed, written when the link has a connection. Returns its id.
    int32_t sendData(Bytes payload, int32_t answerToId = 0, size_t link = 0) EXCLUDES(m_mutex);
    // Data packages numbered one after the other and written in one write,
    // so that the client reads them at once. Returns the last id; 0 without
    // the link or payloads.
    int32_t sendDataTogether(const std::vector<Bytes>& payloads, size_t link = 0) EXCLUDES(m_mutex);
    // One data package to each of several links (a link may come twice), in
    // order, numbered under one taking of the lock and written after it, so
    // that a notice to every member of a large meeting does not hold up the
    // other links for each of its writes. A payload may be shared by several
    // links: one notice to every member is held once until every member
    // confirmed it. Returns how many were sent.
    // A fan-out to at least LazyFanOut links writes only prompt's packages
    // now; the others wait about LazyMs, so that the notices of a burst of
    // joins to a large meeting go to each member in one write. Each such
    // write wakes every member's client, so a fan-out to more members than
    // LazyMs / LazyMsPerMember waits LazyMsPerMember a member, up to
    // LazyMsMost. Whatever else is written to a link later writes them
    // first, so order holds.
    using SharedBytes = std::shared_ptr<const Bytes>;
    static constexpr size_t NoLink = static_cast<size_t>(-1);
    static constexpr size_t LazyFanOut = 16;
    static constexpr int LazyMs = 250;
    static constexpr int LazyMsPerMember = 2;
    static constexpr int LazyMsMost = 1000;
    static std::chrono::milliseconds lazyWait(size_t fanOut);
    static constexpr size_t Ahead = 8;  // members fetched ahead of a fan-out's sends
    size_t sendDataEach(std::vector<std::pair<size_t, SharedBytes>> payloads, size_t prompt = NoLink)
        EXCLUDES(m_mutex);

    // Faults, each on the link's current connection.
    void sendBadMagic(size_t link = 0) EXCLUDES(m_mutex);  // low byte of the magic changed, id not used up
    void sendUnknownFirstWord(size_t link = 0) EXCLUDES(m_mutex);
    void sendBadLength(uint32_t length, size_t link = 0) EXCLUDES(m_mutex);
    void sendCommand(int32_t id, size_t link = 0) EXCLUDES(m_mutex);
    void sendSecondKeyReply(size_t link = 0) EXCLUDES(m_mutex);  // new GUID and key
    void sendCorruptCiphertext(size_t link = 0) EXCLUDES(m_mutex);
    void skipNextPackage(size_t link = 0) EXCLUDES(m_mutex);  // the next sendData is numbered but not written
    void resendLastPackage(size_t link = 0) EXCLUDES(m_mutex);  // a duplicate
    void sendConfirmBeyond(int32_t confirmId, size_t link = 0) EXCLUDES(m_mutex);
    void sendRaw(const Bytes& bytes, size_t link = 0) EXCLUDES(m_mutex);
    // Ends the link's connection: orderly (FIN) or by a reset (RST).
    void drop(bool reset, size_t link = 0) EXCLUDES(m_mutex);
    // Whether a handshake request ends its connection instead of being
    // answered with a key reply.
    enum class KeyReplyDrop { None, Close, Reset };
    void setDropBeforeKeyReply(KeyReplyDrop drop) EXCLUDES(m_mutex);
    // A silent server reads on and answers nothing: no key reply, no
    // confirmation, no command; what it reads is not kept.
    void setSilent(bool silent) EXCLUDES(m_mutex);
    // The status later HTTP requests get (100 to 599).
    void setHttpStatus(int status) EXCLUDES(m_mutex);
    // The request lines of the HTTP requests answered, the newest
    // HttpRequestsKept, and how many there were.
    static constexpr size_t HttpRequestsKept = 64;
    std::vector<std::string> httpRequests() const EXCLUDES(m_mutex);
    size_t httpRequestCount() const EXCLUDES(m_mutex);
    // Forgets every link, as a restarted server would, and drops their
    // connections, channel connections included: a client that comes back
    // is told its GUID is unknown.
    void forgetLinks() EXCLUDES(m_mutex);

    // Connection numbers below: 0 is the link's main connection, N the
    // channel connection bound under channel number N.
    // A fast package of the server's own, encrypted when the link has a key;
    // an empty payload writes an empty fast package. False when there is no
    // such open connection.
    bool sendFast(int connection, int channel, const Bytes& payload, int32_t param, bool debug = false,
                  uint32_t debug1 = 0, uint32_t debug2 = 0, size_t link = 0) EXCLUDES(m_mutex);
    // Raw bytes on that connection; false when there is none.
    bool sendRawOn(int connection, const Bytes& bytes, size_t link = 0) EXCLUDES(m_mutex);
    // Ends the channel connection bound under that number: FIN or RST. False
    // when there is none.
    bool dropChannel(int channel, bool reset, size_t link = 0) EXCLUDES(m_mutex);
    // Closes the listening socket, so that new connects are refused, and
    // opens it again on the same port.
    void pauseListening() EXCLUDES(m_listenMutex);
    bool resumeListening() EXCLUDES(m_listenMutex);
    // How a link ended, in the order the server saw it: "leave" (its
    // session layer read a "SessionDisconnect", noted by the layer),
    // "disconnect" (a close command) and "closed" (its main connection
    // ended). The newest LinkEndsKept.
    static constexpr size_t LinkEndsKept = 64;
    std::vector<std::string> linkEnds(size_t link) const EXCLUDES(m_mutex);
    void noteLinkEnd(size_t link, const std::string& what) EXCLUDES(m_mutex);
    // Every link's ends in the order the server saw them, from cursor on
    // (the newest LinkEndsKept * 16); cursor moves past what was returned.
    std::vector<std::pair<size_t, std::string>> linkEndsFrom(size_t& cursor) const EXCLUDES(m_mutex);
    // -5 answers given to unknown GUIDs.
    size_t invalidGuidReplies() const EXCLUDES(m_mutex);
    // Handshake requests whose connection was ended unanswered.
    size_t droppedHandshakes() const EXCLUDES(m_mutex);
    // What the server's bounds have done so far.
    struct Limits {
        size_t queueOverflows = 0;   // connections ended: write queue past its bound
        size_t stalls = 0;           // connections ended: nothing written for stallMs
        size_t givenUp = 0;          // links given up: unconfirmed packages past the bound
        size_t keyExchangeLate = 0;  // connections ended without a key exchange in time
        size_t inputRefused = 0;     // connections ended: the server's input bound
        size_t acceptBackoffs = 0;   // accepts put off: no descriptor or memory
        size_t preKeyClosed = 0;     // connections without a key exchange closed for a newer one
        size_t openWithoutKey = 0;   // connections open now that sent no key exchange yet
        size_t refused = 0;          // connections that could not be served (no thread, no room)
        size_t openConnections = 0;
        size_t queuedBytes = 0;      // in every write queue now
        size_t inputBytes = 0;       // unread input held now
    };
    Limits limits() const EXCLUDES(m_mutex);
    // Lets a link that left for good go: its connections are closed and
    // nothing of it is kept, so that a server that runs for months holds
    // only its links of now. A client that comes back with its GUID is told
    // it is unknown, as after a restart: the answer to any GUID no link holds.
    void forgetLink(size_t link) EXCLUDES(m_mutex);

private:
    struct Out {
        SharedBytes payload;  // null: none
        int32_t answerToId = 0;
    };
    // Ids only grow and go from the front once confirmed: a sorted deque
    // takes each package without a node of its own.
    using OutQueue = std::deque<std::pair<int32_t, Out>>;
    struct Connection;
    class LinkCipher;
    struct Link {
        uint8_t guid[16] = {};
        size_t outBytes = 0;   // payload bytes in outQueue
        bool givenUp = false;  // past the bound, or forgotten: no longer served
        Bytes clientKey;
        Bytes sessionKey;
        int32_t lastReceived = 0;
        int32_t nextOut = 1;
        int32_t lastConfirmedByClient = 0;
        int32_t confirmAnnounced = 0;
        int sinceConfirm = 0;
        bool skipNext = false;
        bool pendingReply = false;  // a package accepted since the last answer
        int32_t lastWritten = 0;
        OutQueue outQueue;  // by id, ascending
        std::vector<Received> received;
        size_t receivedBase = 0;  // index of received.front()
        std::deque<FastReceived> fast;
        size_t fastBytes = 0;  // content bytes in fast
        std::shared_ptr<Connection> connection;
        std::map<int, std::shared_ptr<Connection>> channels;  // by channel number
        LinkStats stats;
        std::chrono::steady_clock::time_point lastWrite;
        std::deque<std::string> ends;
        size_t index = 0;  // its number, its key in m_links
        std::optional<std::chrono::steady_clock::time_point> lostAt;  // main connection gone, not come back
        bool lossReported = false;
        std::shared_ptr<LinkCipher> cipher;  // made at its first encryption
        size_t emptySinceWake = 0;           // packages without content since its waiter was woken
        bool confirmOwed = false;            // an empty package came after the last package sent
    };
    // What one link's session layer waits on (under m_mutex: Link's fields too,
    // which the analysis cannot name from inside the struct).
    struct Waiter {
        std::condition_variable_any changed;
        uint64_t wakes = 0;
        size_t waiting = 0;  // threads in waitReceived: it goes with its link only once they left
    };
    Waiter& waiterOf(size_t link) const REQUIRES(m_mutex);
    void keepViolation(std::string text) REQUIRES(m_mutex);
    // What a connection's writer does once its queue is written.
    enum class CloseAfter { None, ShutWrite, Close, Reset };
    struct OutBytes {
        Bytes bytes;
        std::vector<size_t> cuts;  // a test's split writes; empty: whole
    };
    struct Writer;
    struct Connection : std::enable_shared_from_this<Connection> {
        FUniqueFd fd;  // closed by its writer once its reader is done with it
        // Its reader's: what came and is not yet a whole package.
        Bytes input;
        size_t inputStart = 0;
        size_t inputHeld = 0;   // counted in the server's input
        int64_t openedAt = 0;   // steady ns
        FMutex writeMutex;  // its writer's sends; after the server's lock, before pendingMutex
        bool closed GUARDED_BY(writeMutex) = false;  // nothing more goes out
        std::atomic<bool> keyed{false};  // its reader: a key exchange came
        std::atomic<bool> heard{false};  // its reader: some bytes came
        // Server lock: its place among the connections without a key
        // exchange, oldest first; unkeyedAt is valid while waitsForKey.
        bool waitsForKey = false;
        std::list<Connection*>::iterator unkeyedAt;
        Link* link = nullptr;   // server lock
        bool resumed = false;   // continues a link after a drop
        bool gapAllowed = false;
        bool syncSent = false;
        bool dropped = false;   // server lock: what is still read is ignored
        int channel = 0;        // server lock: the channel number it is bound under; 0 main or unbound
        std::atomic<int64_t> lastWrite{0};  // steady clock, nanoseconds: when the server last wrote on it
        std::atomic<bool> finished{false};  // its reader has ended
        // Bytes waiting for its writer, in order (pendingMutex): queued under
        // the server's lock, written without it.
        FMutex pendingMutex;
        std::deque<OutBytes> pending GUARDED_BY(pendingMutex);
        size_t pendingBytes GUARDED_BY(pendingMutex) = 0;  // queued and not yet written, writing included
        bool scheduled GUARDED_BY(pendingMutex) = false;  // its writer holds it until the queue is empty
        bool refused GUARDED_BY(pendingMutex) = false;  // takes no more bytes: closing or over its bound
        bool readerGone GUARDED_BY(pendingMutex) = false;  // its writer closes the descriptor when done
        CloseAfter closeAfter GUARDED_BY(pendingMutex) = CloseAfter::None;
        bool abort GUARDED_BY(pendingMutex) = false;  // shut at once, the queue let go
        int64_t stalledSince GUARDED_BY(pendingMutex) = 0;  // steady ns: waiting for room since; 0 not waiting
        Writer* writer = nullptr;      // fixed at accept
        // Its writer's (writeMutex): what it took from pending.
        std::vector<OutBytes> writing GUARDED_BY(writeMutex);
        size_t writingPiece GUARDED_BY(writeMutex) = 0;
        size_t writingOffset GUARDED_BY(writeMutex) = 0;
        bool armed = false;            // waits in its writer's epoll for room
        bool sawPackage = false;            // its reader: the first bytes were no HTTP request
        std::atomic<bool> lazyQueued{false};  // in m_lazy: held there once however many fan-outs wait
        size_t slot = 0;                      // server lock: its index in m_connections
    };
    class Crypto;

    void acceptLoop() EXCLUDES(m_mutex);
    // The reader threads: each watches its connections in an epoll of its
    // own and reads what is there without waiting.
    struct Reader;
    void readerLoop(Reader& reader);
    // False when the connection is done (closed, broken, answered).
    bool readAvailable(const std::shared_ptr<Connection>& connection);
    void finishReading(Reader& reader, const std::shared_ptr<Connection>& connection) EXCLUDES(m_mutex);
    void stopReaders();
    void handle(std::shared_ptr<Connection> connection, const WireHeader& header, const uint8_t* content,
                size_t size) EXCLUDES(m_mutex);
    // A connection whose first bytes are an HTTP request: false while its
    // head is incomplete; true once it was answered (or refused as too long).
    bool answerHttp(Connection& connection, const Bytes& buffer) EXCLUDES(m_mutex);
    void handleHandshake(std::shared_ptr<Connection> connection, const WireHeader& header, const uint8_t* content,
                         size_t size) REQUIRES(m_mutex);
    void handleChannelHandshake(const std::shared_ptr<Connection>& connection, const WireHeader& header,
                                size_t size) REQUIRES(m_mutex);
    // One whole fast package as read: header of headerSize bytes, then body.
    void handleFast(const std::shared_ptr<Connection>& connection, const uint8_t* data, size_t total,
                    size_t headerSize) EXCLUDES(m_mutex, m_fastListenerLock);
    void sendChannelKeepAlives() EXCLUDES(m_mutex);
    void handleData(Link& link, Connection& connection, int32_t id, int32_t answerToId, const uint8_t* content,
                    size_t size) REQUIRES(m_mutex);
    void answer(Link& link) REQUIRES(m_mutex);
    void handleResend(Link& link, Connection& connection, const WireHeader& header) REQUIRES(m_mutex);
    void applyConfirm(Link& link, int32_t confirmId, const char* what) REQUIRES(m_mutex);
    void violation(const std::string& text) EXCLUDES(m_mutex);

    // Under the server's lock.
    Link* linkAt(size_t index) const REQUIRES(m_mutex);
    int32_t confirmFor(Link& link) REQUIRES(m_mutex);
    Bytes dataPackage(Link& link, int32_t id, const Out& out, uint32_t magic = WireHeader::Magic)
        REQUIRES(m_mutex);
    Bytes commandPackage(Link& link, int32_t id) REQUIRES(m_mutex);
    // Queues the bytes behind what the connection still has to write and
    // hands the connection to its writer, or, with later, leaves that to the
    // caller, which calls flush for each connection in later.
    using Connections = std::vector<std::shared_ptr<Connection>>;
    void write(Link& link, Bytes bytes, Connections* later = nullptr) REQUIRES(m_mutex);
    bool writeTo(Connection& connection, Bytes bytes) REQUIRES(m_mutex);
    // Gives the link up: unconfirmed packages past the bound.
    void giveUp(Link& link) REQUIRES(m_mutex);
    // The main or channel connection by number; null when none is open.
    std::shared_ptr<Connection> connectionOf(Link& link, int connection) const REQUIRES(m_mutex);
    // The payload in the link's block form under its session key.
    Bytes encrypted(Link& link, const Bytes& payload) REQUIRES(m_mutex);
    // Encrypted under the link's key when it has one.
    Bytes fastPackage(Link& link, uint8_t channel, int32_t param, const Bytes& payload, bool debug, uint32_t debug1,
                      uint32_t debug2) REQUIRES(m_mutex);
    void unbind(Connection& connection) REQUIRES(m_mutex);
    void sendNew(Link& link, Bytes payload, int32_t answerToId, Connections* later = nullptr) REQUIRES(m_mutex);
    void sendNew(Link& link, SharedBytes payload, int32_t answerToId, Connections* later = nullptr)
        REQUIRES(m_mutex);
    void closeConnection(Connection& connection, bool reset) REQUIRES(m_mutex);
    void noteEnd(Link& link, const std::string& what) REQUIRES(m_mutex);

    // Any lock or none: the bytes join the connection's queue; false when it
    // takes no more (closing, or past its bound, which ends it). With now,
    // its writer is told.
    bool enqueue(Connection& connection, Bytes bytes, std::vector<size_t> cuts, bool now = true)
        EXCLUDES(connection.pendingMutex);
    bool writeCut(Connection& connection, const Bytes& bytes, const std::vector<size_t>& cuts)
    {
        return enqueue(connection, bytes, cuts);
    }
    // Hands what is queued on the connection to its writer.
    void flush(Connection& connection, const std::vector<size_t>& cuts = {});
    // Its writer closes it (how) once the queue is written; nothing more is
    // taken. abort lets the queue go and shuts it at once.
    void closeAfterWrites(Connection& connection, CloseAfter how, bool abort = false);
    void post(Connection& connection) REQUIRES(connection.pendingMutex);
    void writerLoop(Writer& writer);
    // Writes what it can without waiting; true once nothing is left.
    bool drain(Writer& writer, Connection& connection);
    // A test's cut write, piece by piece.
    bool sendCutLocked(Connection& connection, const OutBytes& out) REQUIRES(connection.writeMutex);
    bool openListener(unsigned short port) REQUIRES(m_listenMutex);
    void closeListener() EXCLUDES(m_listenMutex);
    void closeWriter(Writer& writer);
    void stopWriters();
    void markKeyed(Connection& connection) EXCLUDES(m_mutex);
    void leaveUnkeyed(Connection& connection) REQUIRES(m_mutex);
    // Closes the connection without a key exchange that waited longest and
    // sent nothing (else the oldest of the first few): false when there is
    // none.
    bool closeOldestUnkeyed() REQUIRES(m_mutex);
    // Whether bytes of the connection came or wait to be read.
    static bool sentSomething(Connection& connection);
    bool knownGuid(const uint8_t* guid) const EXCLUDES(m_mutex);
    // The link that holds this GUID; null for none (a zero GUID included).
    Link* linkOfGuid(const uint8_t* guid) const REQUIRES(m_mutex);
    // Gives the link another GUID (zero: none a client can present).
    void setGuid(Link& link, const uint8_t* guid) REQUIRES(m_mutex);
    uint32_t longestBeforeKey() const;

    Options m_options;
    const Bytes m_iv;  // m_options.iv
    std::unique_ptr<Crypto> m_crypto;
    // The accept loop polls holding m_listenMutex until a connection, a wake
    // or a keep-alive is due: whoever else wants the listener counts itself
    // in m_listenCallers and wakes it, and the loop lets them go first.
    FMutex m_listenMutex;
    FUniqueFd m_listenFd GUARDED_BY(m_listenMutex);
    std::atomic<int> m_listenCallers{0};
    std::condition_variable_any m_listenTurn;
    FUniqueFd m_acceptWakeFd;  // from start to stop
    void wakeAcceptLoop();
    // m_listenMutex, taken from an accept loop that may be blocked in its poll.
    void takeListener() ACQUIRE(m_listenMutex);
    void giveListener() RELEASE(m_listenMutex);
    std::string m_startError;
    unsigned short m_port = 0;
    size_t m_connectionRoom = MaxConnections;  // fixed at start
    size_t m_preKeyRoom = 0;                    // fixed at start
    // Held for the moment the descriptor limit is reached: closed, it makes
    // room to take the next connection, so that the listener never spins
    // on a connection it cannot take. The accept loop's.
    FUniqueFd m_reserveFd;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptThread;

    mutable FMutex m_mutex;
    mutable std::condition_variable_any m_changed;
    // By number: a link let go leaves, and nothing of it stays.
    std::unordered_map<size_t, std::unique_ptr<Link>> m_links GUARDED_BY(m_mutex);
    size_t m_nextLink GUARDED_BY(m_mutex) = 0;  // the number the next link gets
    using Guid = std::array<uint8_t, 16>;
    std::map<Guid, Link*> m_byGuid GUARDED_BY(m_mutex);  // every non-zero GUID of a link
    std::set<size_t> m_lossesOpen GUARDED_BY(m_mutex);  // links that lost their connection, loss not yet reported
    mutable std::map<size_t, std::unique_ptr<Waiter>> m_waiters GUARDED_BY(m_mutex);  // by link index
    mutable std::condition_variable_any m_linksChanged;  // a link was added, or wakeLinks
    mutable uint64_t m_linkWakes GUARDED_BY(m_mutex) = 0;
    std::vector<std::shared_ptr<Connection>> m_connections GUARDED_BY(m_mutex);
    std::list<Connection*> m_unkeyed GUARDED_BY(m_mutex);  // open, no key exchange yet, oldest first
    std::vector<std::string> m_violations GUARDED_BY(m_mutex);
    size_t m_violationsDropped GUARDED_BY(m_mutex) = 0;
    std::deque<std::pair<size_t, std::string>> m_endLog GUARDED_BY(m_mutex);
    size_t m_endLogBase GUARDED_BY(m_mutex) = 0;  // index of m_endLog.front()
    std::vector<size_t> m_splitCuts GUARDED_BY(m_mutex);
    FMutex m_fastListenerLock;  // before m_mutex
    FastListener m_fastListener GUARDED_BY(m_fastListenerLock);
    size_t m_handshakes GUARDED_BY(m_mutex) = 0;
    size_t m_invalidGuidReplies GUARDED_BY(m_mutex) = 0;
    KeyReplyDrop m_keyReplyDrop GUARDED_BY(m_mutex) = KeyReplyDrop::None;
    bool m_silent GUARDED_BY(m_mutex) = false;
    size_t m_droppedHandshakes GUARDED_BY(m_mutex) = 0;
    // The writes a large fan-out left for later, written by a thread of
    // their own: a member that reads nothing holds up no other work.
    // A client's empty packages are its confirmations of ours: the next
    // package to it confirms them, or an empty one when that thread comes
    // by and none went, so that a large meeting's members are not each
    // answered for every confirmation they send.
    FMutex m_lazyMutex;  // alone or under m_mutex, never the other way round
    std::condition_variable_any m_lazyChanged;
    Connections m_lazy GUARDED_BY(m_lazyMutex);
    std::chrono::steady_clock::time_point m_lazyDue GUARDED_BY(m_lazyMutex);  // when m_lazy is written
    bool m_lazyForFanOut GUARDED_BY(m_lazyMutex) = false;  // m_lazyDue is a fan-out's
    std::thread m_lazyThread;
    void lazyLoop() EXCLUDES(m_mutex);
    // A fan-out's due brings the write of every waiting
    // link forward, never back; an owed confirmation (no due) goes with the
    // next fan-out's write, or after LazyMs when none comes.
    void queueLazy(std::shared_ptr<Connection> connection,
                   std::optional<std::chrono::steady_clock::time_point> due = std::nullopt) REQUIRES(m_lazyMutex);
    void sendOwedConfirmations(const Connections& connections) EXCLUDES(m_mutex);
    std::pair<int32_t, Out>& queueOut(Link& link) REQUIRES(m_mutex);  // the link's next id, in its queue
    static void prefetchLink(const Link* link, bool inner);
    LinkWake m_linkWake;  // set before start
    std::vector<std::unique_ptr<Writer>> m_writers;
    std::vector<std::unique_ptr<Reader>> m_readers;
    std::vector<std::unique_ptr<Writer>> m_stoppedWriters;  // connections may still point at them
    size_t m_nextWriter GUARDED_BY(m_mutex) = 0;
    std::atomic<size_t> m_inputBytes{0};
    std::atomic<size_t> m_queuedBytes{0};
    mutable std::atomic<size_t> m_queueOverflows{0}, m_stalls{0}, m_givenUp{0}, m_keyExchangeLate{0},
        m_inputRefused{0}, m_acceptBackoffs{0}, m_refused{0}, m_preKeyClosed{0};
    std::deque<std::string> m_httpRequests GUARDED_BY(m_mutex);
    size_t m_httpRequestCount GUARDED_BY(m_mutex) = 0;
};

}  // namespace FSpace::Server
