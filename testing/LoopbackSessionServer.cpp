/*
 * Plays the server side of a session protocol on a loopback TCP port inside the calling process,
 * and can break the protocol on purpose. An accept thread polls the listener and sends
 * keep-alives, and starts a reader thread per connection; the reader cuts the byte stream into
 * packages and hands them to handle or handleFast. Both work on a Link, which holds ids, keys and
 * queues and outlives its connections, so a client that returns with the link's GUID carries on
 * where it stood. Other threads read that state through the queries and inject data or faults
 * through the send and drop methods. m_mutex guards the shared state and is taken before a
 * connection's writeMutex, not after it. Nothing can connect until start has succeeded, and stop
 * joins the threads.
 */
#include "LoopbackSessionServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cryptopp/aes.h>
#include <cryptopp/crc.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "FComTransporterAggregator.h"
#include "FComTransporterTcp.h"

namespace FSpace::Testing {

namespace {

// Low byte first whatever the byte order of the host: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t get32(const uint8_t* in)
{
    // The bytes are widened to uint32_t before the shift; as plain int a high byte shifted by 24
    // could run into the sign bit.
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

uint32_t crc32Of(const uint8_t* data, size_t size)
{
    // The CRC-32 of no bytes is 0 as well, so the short way out agrees with the full calculation.
    if (size == 0) {
        return 0;
    }
    CryptoPP::CRC32 crc;
    crc.Update(data, size);
    uint8_t digest[4];
    crc.Final(digest);
    // Crypto++ gives the register's bytes low first.
    return get32(digest);
}

std::string idText(int32_t id) { return std::to_string(id); }

// Nanoseconds as a plain integer, the form in which Connection::lastWrite is stored and loaded by
// different threads. sendChannelKeepAlives compares it with a period in the same unit.
int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The session's TCP transporter, aimed at one port (a clone keeps it).
class PortedSocket : public FComTransporterSocket {
public:
    // FComTransporterBase is not a direct base, so naming it here means it is a virtual one, which
    // the most derived class has to construct itself.
    explicit PortedSocket(unsigned short port) : FComTransporterBase(), FComTransporterSocket(false, 30, 30)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_usPort = port;
    }
};

}  // namespace

// Puts two sockets for the same port under one aggregator. The aggregator comes back as a raw
// pointer made with new, so the caller has to take it over.
FComTransporter* sessionTransporter(unsigned short port)
{
    FComTransporterAggregator::Children children;
    children.add(FRef<FComTransporter>(new PortedSocket(port)));
    children.add(FRef<FComTransporter>(new PortedSocket(port)));
    return new FComTransporterAggregator(children);
}

// ---------------------------------------------------------------------------
// Wire form

Bytes WireHeader::encode() const
{
    // The fields are placed one by one, so neither struct padding nor host byte order reaches the
    // wire: magic at 0, length at 4, GUID from 8 to 23, then five words that end at byte 44.
    Bytes out(Size);
    put32(out.data(), magic);
    put32(out.data() + 4, length);
    std::memcpy(out.data() + 8, guid, 16);
    // Negative ids travel in two's complement: -7 goes out as F9 FF FF FF, and decode casts it
    // back.
    put32(out.data() + 24, static_cast<uint32_t>(id));
    put32(out.data() + 28, static_cast<uint32_t>(confirmId));
    put32(out.data() + 32, static_cast<uint32_t>(answerToId));
    put32(out.data() + 36, static_cast<uint32_t>(errorCode));
    put32(out.data() + 40, crc);
    return out;
}

// Checks that there are enough bytes and nothing more; readLoop judges magic and length
// afterwards. On false, out is left as it was.
bool WireHeader::decode(const uint8_t* data, size_t size, WireHeader& out)
{
    if (data == nullptr || size < Size) {
        return false;
    }
    out.magic = get32(data);
    out.length = get32(data + 4);
    std::memcpy(out.guid, data + 8, 16);
    out.id = static_cast<int32_t>(get32(data + 24));
    out.confirmId = static_cast<int32_t>(get32(data + 28));
    out.answerToId = static_cast<int32_t>(get32(data + 32));
    out.errorCode = static_cast<int32_t>(get32(data + 36));
    out.crc = get32(data + 40);
    return true;
}

// A GUID of zeroes stands for "no link yet". The handshake request has to carry it, and
// handleHandshake draws again should a random GUID come out that way.
bool WireHeader::guidIsZero() const
{
    return std::all_of(guid, guid + 16, [](uint8_t b) { return b == 0; });
}

Bytes wirePackage(WireHeader header, const Bytes& content)
{
    // The length counts header and content, and overwrites what the caller had set. sendBadLength
    // has to encode its header itself for this reason.
    header.length = static_cast<uint32_t>(WireHeader::Size + content.size());
    Bytes out = header.encode();
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Expects a body already in wire form, as fastPackage encrypts before it calls here. The type word
// has the channel in its low byte, followed by the total length at 4 and param at 8; the debug
// form adds two words at 12 and 16 before the body.
Bytes fastPackageWire(uint8_t channel, int32_t param, const Bytes& body, bool debug, uint32_t debug1, uint32_t debug2)
{
    const size_t headerSize = debug ? FastWire::DebugSize : FastWire::Size;
    Bytes out(headerSize + body.size());
    // The channel can be merged in with OR because the type values leave their low byte free;
    // readLoop masks that byte off before it compares.
    put32(out.data(), (debug ? FastWire::DebugType : FastWire::Type) | channel);
    put32(out.data() + 4, static_cast<uint32_t>(out.size()));
    put32(out.data() + 8, static_cast<uint32_t>(param));
    if (debug) {
        put32(out.data() + 12, debug1);
        put32(out.data() + 16, debug2);
    }
    // An empty vector may give a null data pointer, which memcpy must not be handed even for 0
    // bytes.
    if (!body.empty()) {
        std::memcpy(out.data() + headerSize, body.data(), body.size());
    }
    return out;
}

// The plain text is the four prefix bytes, the payload and zeroes up to a full block. A payload of
// 13 bytes makes 17 plain bytes, padded to 32, so the result has 36 bytes with 17 in its length
// word. The callers here pass a random prefix, which makes equal payloads differ although the iv
// stays the same.
Bytes serverEncrypt(const Bytes& key, const Bytes& iv, uint32_t prefix, const Bytes& payload)
{
    const size_t plainLength = payload.size() + 4;
    const size_t padded = (plainLength + 15) / 16 * 16;
    Bytes plain(padded, 0);
    std::memcpy(plain.data(), &prefix, 4);
    if (!payload.empty()) {
        std::memcpy(plain.data() + 4, payload.data(), payload.size());
    }
    Bytes out(4 + padded);
    // The length word stays outside the encryption and counts the prefix but not the padding, so
    // that the reader knows where the payload stops.
    put32(out.data(), static_cast<uint32_t>(plainLength));
    // AES takes keys of 16, 24 or 32 bytes. Another length makes Crypto++ throw, and the caller
    // gets empty bytes.
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), iv.data());
        cipher.ProcessData(out.data() + 4, plain.data(), padded);
    } catch (const CryptoPP::Exception&) {
        return Bytes();
    }
    return out;
}

// The strict counterpart of serverEncrypt: it refuses lengths and padding which that function
// could not have produced, and puts the reason into why. payload is written on success, without
// the four prefix bytes, which are not examined.
bool serverDecrypt(const Bytes& key, const Bytes& iv, const uint8_t* content, size_t size, Bytes& payload,
                   std::string& why)
{
    // The smallest valid form is the length word and one block, 20 bytes. The size is compared
    // first, since size - 4 would wrap round for smaller values.
    if (size < 4 + 16 || (size - 4) % 16 != 0) {
        why = "encrypted content of " + std::to_string(size) + " bytes is not a length and whole blocks";
        return false;
    }
    const size_t stated = get32(content);
    const size_t blocks = size - 4;
    // The last test refuses a whole block of needless padding: with 32 bytes of blocks the stated
    // length must lie between 17 and 32.
    if (stated < 4 || stated > blocks || stated + 16 <= blocks) {
        why = "stated plain length " + std::to_string(stated) + " does not fit " + std::to_string(blocks) + " bytes";
        return false;
    }
    Bytes plain(blocks);
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size(), iv.data());
        cipher.ProcessData(plain.data(), content + 4, blocks);
    } catch (const CryptoPP::Exception& e) {
        why = e.what();
        return false;
    }
    // This also catches a wrong key in many cases, since the tail then decrypts to noise. When the
    // plain text fills its last block there is no padding to look at.
    if (!std::all_of(plain.begin() + static_cast<long>(stated), plain.end(), [](uint8_t b) { return b == 0; })) {
        why = "padding is not zero";
        return false;
    }
    payload.assign(plain.begin() + 4, plain.begin() + static_cast<long>(stated));
    return true;
}

// ---------------------------------------------------------------------------
// Keys

class LoopbackSessionServer::Crypto {
public:
    // Makes a fresh signing key per server, so two servers sign differently until useSignerOf
    // copies the key across.
    Crypto() { signer.GenerateRandomWithKeySize(rng, 1024); }

    Bytes random(size_t count)
    {
        std::lock_guard<std::mutex> guard(mutex);
        Bytes out(count);
        rng.GenerateBlock(out.data(), out.size());
        return out;
    }

    uint32_t random32()
    {
        Bytes bytes = random(4);
        return get32(bytes.data());
    }

    Bytes signerPublic()
    {
        std::lock_guard<std::mutex> guard(mutex);
        CryptoPP::RSA::PublicKey key(signer);
        // The key is encoded into a queue first because its DER length is not known beforehand.
        CryptoPP::ByteQueue queue;
        key.DEREncode(queue);
        Bytes out(static_cast<size_t>(queue.CurrentSize()));
        queue.Get(out.data(), out.size());
        return out;
    }

    // Takes the other's signing key.
    void signLike(Crypto& other)
    {
        // The key is fetched under the other's mutex and stored under our own, one after the
        // other. Holding both could deadlock when two servers copy from each other, and would lock
        // the same mutex twice if other were this object.
        CryptoPP::RSA::PrivateKey key;
        {
            std::lock_guard<std::mutex> guard(other.mutex);
            key = other.signer;
        }
        std::lock_guard<std::mutex> guard(mutex);
        signer = key;
    }

    Bytes sign(const Bytes& message, bool wrongKey)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The wrong key is made at first need and then kept. It has the same size as the right
        // one, so the signature is well formed and of the usual length but does not verify against
        // signerPublic.
        if (wrongKey && !hasOther) {
            other.GenerateRandomWithKeySize(rng, 1024);
            hasOther = true;
        }
        const CryptoPP::RSA::PrivateKey* key = &signer;
        if (wrongKey) {
            key = &other;
        }
        CryptoPP::RSASSA_PKCS1v15_SHA_Signer signing(*key);
        Bytes signature(signing.MaxSignatureLength());
        // SignMessage returns the length it really wrote; the buffer was sized for the maximum.
        signature.resize(signing.SignMessage(rng, message.data(), message.size(), signature.data()));
        return signature;
    }

    // OAEP-SHA1 under the client's key; empty when the key does not load.
    Bytes wrap(const Bytes& clientKey, const Bytes& sessionKey, std::string& why)
    {
        std::lock_guard<std::mutex> guard(mutex);
        try {
            CryptoPP::RSA::PublicKey key;
            CryptoPP::ArraySource source(clientKey.data(), clientKey.size(), true);
            key.BERDecode(source);
            // OAEP with SHA-1 takes 42 bytes of the modulus, so a 1024-bit key can wrap at most 86
            // bytes. A longer session key throws and also ends in the empty result.
            CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
            Bytes out(encryptor.CiphertextLength(sessionKey.size()));
            encryptor.Encrypt(rng, sessionKey.data(), sessionKey.size(), out.data());
            return out;
        } catch (const CryptoPP::Exception& e) {
            why = e.what();
            return Bytes();
        }
    }

    // Static and free of shared state, so it needs no mutex. bits is the size of the modulus and
    // is set on success; on failure why holds the reason.
    static bool readPublicKey(const uint8_t* data, size_t size, unsigned& bits, std::string& why)
    {
        try {
            CryptoPP::RSA::PublicKey key;
            CryptoPP::ArraySource source(data, size, true);
            key.BERDecode(source);
            bits = key.GetModulus().BitCount();
            return true;
        } catch (const CryptoPP::Exception& e) {
            why = e.what();
            return false;
        }
    }

private:
    // Guards the generator and both keys, because drawing random bytes changes the generator's
    // state and several reader threads may want some at once. random locks it too, so methods that
    // already hold it use rng directly.
    std::mutex mutex;
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey signer;
    CryptoPP::RSA::PrivateKey other;
    bool hasOther = false;
};

// ---------------------------------------------------------------------------
// Life

LoopbackSessionServer::LoopbackSessionServer() : LoopbackSessionServer(Options()) {}

// Makes the signing key but opens no socket, so the public key can be asked for before start.
LoopbackSessionServer::LoopbackSessionServer(const Options& options)
    : m_options(options), m_crypto(new Crypto())
{
}

LoopbackSessionServer::~LoopbackSessionServer() { stop(); }

// Sets m_listenFd and m_port after every step has succeeded, and closes the socket on the failure
// paths. start and resumeListening both come through here.
bool LoopbackSessionServer::openListener(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int on = 1;
    // Without this, resumeListening could fail to bind its old port while earlier connections are
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The top byte has to be 127, so a wrong address option cannot open the port on an outside
    // interface.
    if (::inet_pton(AF_INET, m_options.address.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        ::close(fd);
        return false;
    }
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    // With port 0 the kernel picks a free port during bind. getsockname reads the real number
    // back, which m_port needs so that resumeListening can bind the same one again.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return false;
    }
    m_listenFd = fd;
    m_port = ntohs(address.sin_port);
    return true;
}

bool LoopbackSessionServer::start()
{
    // The iv must be one AES block. The joinable test covers a paused server, whose descriptor is
    // -1 although its accept thread still runs.
    if (m_options.iv.size() != 16 || m_listenFd >= 0 || m_acceptThread.joinable()) {
        return false;
    }
    if (!openListener(m_options.port)) {
        return false;
    }
    // Cleared before the thread starts; after an earlier stop the loop would otherwise end at
    // once.
    m_stop.store(false);
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void LoopbackSessionServer::stop()
{
    // The order counts: set the flag, wake the waiters, join the accept thread, and then end the
    // readers.
    m_stop.store(true);
    {
        // Notifying under the lock closes a gap: a waiter has either seen m_stop or is already
        // asleep and gets the notify. It cannot test the flag, miss the wake-up and then sleep on.
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto& waiter : m_waiters) {
            waiter.second->changed.notify_all();
        }
        m_linksChanged.notify_all();
    }
    // Once this thread has ended nothing adds to m_connections, so the list copied below is
    // complete.
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    // A copy, because a reader takes m_mutex on its way out; joining it with that lock held would
    // deadlock.
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        connections = m_connections;
    }
    for (auto& connection : connections) {
        {
            std::lock_guard<std::mutex> guard(connection->writeMutex);
            // Later writes give up when they see closed. The shutdown makes the reader's blocked
            // recv return, and closing the descriptor is left to the reader.
            connection->closed = true;
            ::shutdown(connection->fd, SHUT_RDWR);
        }
        if (connection->reader.joinable()) {
            connection->reader.join();
        }
    }
}

// Takes in connections and, between polls, looks after both kinds of keep-alive. The poll of 20 ms
// limits how long a quiet turn lasts, and so how late m_stop or a due keep-alive is noticed.
void LoopbackSessionServer::acceptLoop()
{
    while (!m_stop.load()) {
        int fd = -1;
        {
            // While paused the descriptor is -1, which poll passes over.
            std::lock_guard<std::mutex> listen(m_listenMutex);
            pollfd poller{m_listenFd, POLLIN, 0};
            // The lock is held during the wait, so pauseListening may be held up for 20 ms but
            // cannot close the descriptor between poll and accept4.
            const int ready = ::poll(&poller, 1, 20);
            if (ready > 0 && (poller.revents & POLLIN) != 0) {
                fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            }
        }
        if (fd >= 0) {
            const int on = 1;
            // Small writes must leave at once; otherwise the kernel may join them, and the pieces
            // cut by setSplitWrites would reach the client together.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            auto connection = std::make_shared<Connection>();
            connection->fd = fd;
            connection->lastWrite.store(steadyNow());
            std::lock_guard<std::mutex> guard(m_mutex);
            m_connections.push_back(connection);
            // The thread has its own shared pointer, so the Connection outlives its reader.
            // m_connections keeps one as well, which lets stop join the thread.
            connection->reader = std::thread([this, connection] { readLoop(connection); });
        }
        // Called without m_mutex, as it takes the lock itself and writes after letting it go.
        sendChannelKeepAlives();
        if (m_options.idleKeepAliveMs > 0) {
            std::lock_guard<std::mutex> guard(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            // write sets lastWrite, so a keep-alive restarts the idle time and a link with enough
            // traffic of its own gets none.
            for (auto& link : m_links) {
                if (link->connection &&
                    now - link->lastWrite >= std::chrono::milliseconds(m_options.idleKeepAliveMs)) {
                    write(*link, commandPackage(*link, -6));
                }
            }
        }
    }
}

// Reads one connection to its end. buffer holds bytes not yet consumed and start marks the next
// package in it. A recv may bring half a package or several, so the inner loop takes out whole
// ones and leaves the rest for later. After a framing error the next package start cannot be
// found, so the connection is given up.
void LoopbackSessionServer::readLoop(std::shared_ptr<Connection> connection)
{
    Bytes buffer;
    size_t start = 0;
    Bytes chunk(256 * 1024);
    for (;;) {
        const ssize_t got = ::recv(connection->fd, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0 means the client has closed or our side has called shutdown. Either way the reader
        // leaves the loop and cleans up below.
        if (got <= 0) {
            break;
        }
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
        bool broken = false;
        while (buffer.size() - start >= 4) {
            // Fast packages are told from packages by their first word alone.
            const uint8_t* at = buffer.data() + start;
            const size_t waiting = buffer.size() - start;
            const uint32_t type = get32(at) & 0xFFFFFF00u;
            if (type == FastWire::Type || type == FastWire::DebugType) {
                const size_t headerSize = type == FastWire::Type ? FastWire::Size : FastWire::DebugSize;
                // Type and total length lie in the first 8 bytes, so a bad length is refused
                // before the rest has arrived.
                if (waiting < 8) {
                    break;
                }
                const uint32_t total = get32(at + 4);
                // A total below the header size would wrap the body size in handleFast, and a
                // total of 0 would keep start in place and loop for ever. The upper limit stops a
                // false length from making the buffer grow.
                if (total < headerSize || total > m_options.maxPackageLength) {
                    violation("fast package with total length " + std::to_string(total) + ", header " +
                              std::to_string(headerSize));
                    broken = true;
                    break;
                }
                if (waiting < total) {
                    break;
                }
                handleFast(connection, at, total, headerSize);
                start += total;
                continue;
            }
            if (waiting < WireHeader::Size) {
                break;
            }
            WireHeader header;
            WireHeader::decode(buffer.data() + start, buffer.size() - start, header);
            if (header.magic != WireHeader::Magic) {
                violation("client package with magic " + std::to_string(header.magic));
                broken = true;
                break;
            }
            // length includes the header, so a package without content has exactly Size. The lower
            // bound keeps the subtraction in the call below from wrapping.
            if (header.length < WireHeader::Size || header.length > m_options.maxPackageLength) {
                violation("client package with length " + std::to_string(header.length));
                broken = true;
                break;
            }
            if (buffer.size() - start < header.length) {
                break;
            }
            // The content pointer leads into buffer, whose bytes move at a later insert or erase.
            // What handle wants to keep it has to copy.
            handle(connection, header, buffer.data() + start + WireHeader::Size, header.length - WireHeader::Size);
            start += header.length;
        }
        if (broken) {
            break;
        }
        // The used front is removed once it is more than half the buffer, so fewer bytes are moved
        // than were consumed. With 100 bytes and start at 60 the last 40 move to the front; with
        // start at 40 nothing moves yet.
        if (start == buffer.size()) {
            buffer.clear();
            start = 0;
        } else if (start > buffer.size() / 2) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(start));
            start = 0;
        }
    }
    {
        // Unbind before closing: as long as the link points here another thread may pick this
        // connection for a write. closed is then set under writeMutex, so a write in progress
        // finishes before the descriptor goes and its number can be used again.
        std::lock_guard<std::mutex> guard(m_mutex);
        unbind(*connection);
    }
    {
        std::lock_guard<std::mutex> guard(connection->writeMutex);
        connection->closed = true;
        ::close(connection->fd);
    }
    m_changed.notify_all();
}

// ---------------------------------------------------------------------------
// Reading

void LoopbackSessionServer::violation(const std::string& text)
{
    {
        // The form for callers that do not hold m_mutex, such as readLoop. Code under the lock
        // calls keepViolation directly, since locking again would deadlock.
        std::lock_guard<std::mutex> guard(m_mutex);
        keepViolation(text);
    }
    m_changed.notify_all();
}

// Handles one whole package under m_mutex: handshakes first (-7 for a channel, 0 for a link), then
// the search for the link, then data with ids from 1 up or a command with a negative id. A broken
// rule is recorded, and handling goes on where the package can still be used, so one fault does
// not hide the next.
void LoopbackSessionServer::handle(std::shared_ptr<Connection> connection, const WireHeader& header,
                                   const uint8_t* content, size_t size)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Its destructor notifies m_changed whichever return is taken. Declared after the lock, it is
    // destroyed first, so the notify goes out with the mutex still held.
    struct Notify {
        std::condition_variable& changed;
        ~Notify() { changed.notify_all(); }
    } notify{m_changed};
    auto broken = [this](const std::string& text) { keepViolation(text); };
    // The reader may have more packages in its buffer when a connection is dropped, and these must
    // not touch the link any more. m_silent leaves the connection open but ignores its packages;
    // handleFast does not look at that flag.
    if (connection->dropped || m_silent) {
        return;
    }
    // Once bound to a channel, a connection carries fast packages and nothing else.
    if (connection->channel > 0) {
        broken("package " + idText(header.id) + " on the connection of channel " +
               std::to_string(connection->channel));
        return;
    }
    if (header.id == -7) {
        handleChannelHandshake(connection, header, size);
        return;
    }

    if (header.id == 0) {
        handleHandshake(connection, header, content, size);
        return;
    }
    // No link on this connection and no handshake means the client is resuming an old link, which
    // its GUID has to name.
    Link* link = connection->link;
    if (link == nullptr) {
        if (header.guidIsZero()) {
            broken("package " + idText(header.id) + " before any handshake");
            return;
        }
        for (auto& candidate : m_links) {
            if (std::memcmp(candidate->guid, header.guid, 16) == 0) {
                link = candidate.get();
            }
        }
        if (link == nullptr) {
            // A link the server does not know: tell the client so.
            WireHeader reply;
            std::memcpy(reply.guid, header.guid, 16);
            reply.id = -5;
            // writeTo is used as there is no Link to write through. The connection stays open and
            // unbound, so a handshake can still follow on it.
            writeTo(*connection, reply.encode());
            ++m_invalidGuidReplies;
            return;
        }
        // The client may be back before the loss of its old connection was noticed. The old one
        // must go first: unbind clears link->connection and sets lostAt, and the lines below then
        // overwrite both.
        if (link->connection && link->connection != connection) {
            closeConnection(*link->connection, false);
        }
        link->connection = connection;
        link->stats.connected = true;
        link->lostAt.reset();
        link->stats.resumes++;
        connection->link = link;
        connection->resumed = true;
        connection->gapAllowed = true;
    }
    if (std::memcmp(header.guid, link->guid, 16) != 0) {
        broken("package " + idText(header.id) + " with another GUID than its link's");
    }
    if (header.id >= 1) {
        if (header.errorCode != 0) {
            broken("data package " + idText(header.id) + " with error code " + std::to_string(header.errorCode));
        }
        // On a link with a session key the CRC field has to be 0. The CRC of the content counts on
        // links without a key.
        const uint32_t expectedCrc = link->sessionKey.empty() ? crc32Of(content, size) : 0;
        if (header.crc != expectedCrc) {
            broken("data package " + idText(header.id) + " with CRC " + std::to_string(header.crc) + ", expected " +
                   std::to_string(expectedCrc));
        }
        // Applied even if handleData then discards the package as a duplicate or gap, because the
        // confirmation is about our packages and not about this one.
        applyConfirm(*link, header.confirmId, "data package");
        handleData(*link, *connection, header.id, header.answerToId, content, size);
        answer(*link);
        return;
    }
    // What the commands share: no content and CRC 0. The remaining fields mean different things
    // per command and are checked in the cases.
    const bool commandShape = size == 0 && header.crc == 0;
    switch (header.id) {
    case -1:
        if (!commandShape || header.errorCode != 0) {
            broken("resend request not empty or with error code or CRC");
        }
        handleResend(*link, *connection, header);
        break;
    case -3:
        if (!commandShape || header.errorCode != 0 || header.answerToId != 0) {
            broken("close command with content or fields set");
        }
        // A close command is only noted. The link stays in the list, and the connection stays open
        // until one side ends it.
        applyConfirm(*link, header.confirmId, "close");
        link->stats.closes++;
        noteEnd(*link, "disconnect");
        break;
    // A run stands for a row of empty data packages, with the first id in answerToId and the count
    // in errorCode. First id 5 and count 3 mean packages 5, 6 and 7.
    case -4: {
        link->stats.runs++;
        if (!commandShape || header.errorCode < 2 || header.answerToId < 1) {
            broken("run package with first id " + idText(header.answerToId) + " and count " +
                   std::to_string(header.errorCode));
        }
        applyConfirm(*link, header.confirmId, "run package");
        // The count comes from the wire and the loop runs under m_mutex; without a limit one
        // package could hold the server for some two thousand million rounds.
        if (header.errorCode > 10000000) {
            broken("run of " + std::to_string(header.errorCode) + " packages");
            break;
        }
        // Computed in 64 bits, since first id plus count may pass the int32_t range.
        const int64_t first = header.answerToId;
        const int64_t end = first + header.errorCode;
        for (int64_t id = std::max<int64_t>(first, 1); id < end; ++id) {
            handleData(*link, *connection, static_cast<int32_t>(id), 0, nullptr, 0);
        }
        // One answer for the whole run: pendingReply is a flag, not a count.
        answer(*link);
        break;
    }
    case -6:
        if (!commandShape || header.errorCode != 0 || header.answerToId != 0) {
            broken("keep-alive with content or fields set");
        }
        applyConfirm(*link, header.confirmId, "keep-alive");
        link->stats.keepAlives++;
        break;
    default:
        broken("client command " + idText(header.id));
        break;
    }
}

// Turns a handshake request into a new link with its own GUID and session key, and sends the key
// reply. Runs under m_mutex. Wrong fields are recorded and the handshake goes on, but a key that
// does not load ends it without a reply, as there is nothing to wrap the session key with.
void LoopbackSessionServer::handleHandshake(std::shared_ptr<Connection> connection, const WireHeader& header,
                                            const uint8_t* content, size_t size)
{
    // Comes before the request is examined, so these are counted as dropped and not in
    // m_handshakes.
    if (m_keyReplyDrop != KeyReplyDrop::None) {
        ++m_droppedHandshakes;
        closeConnection(*connection, m_keyReplyDrop == KeyReplyDrop::Reset);
        return;
    }
    if (!header.guidIsZero() || header.confirmId != 0 || header.answerToId != 1 || header.errorCode != 1 ||
        header.crc != 0 || size == 0) {
        keepViolation("handshake request fields: confirm " + std::to_string(header.confirmId) +
                               " answer-to " + std::to_string(header.answerToId) + " error " +
                               std::to_string(header.errorCode) + " crc " + std::to_string(header.crc) +
                               " key bytes " + std::to_string(size));
    }
    unsigned bits = 0;
    std::string why;
    if (!Crypto::readPublicKey(content, size, bits, why)) {
        keepViolation("handshake key does not load: " + why);
        return;
    }
    if (bits != 1024) {
        keepViolation("handshake key of " + std::to_string(bits) + " bits");
    }
    ++m_handshakes;
    auto link = std::make_unique<Link>();
    do {
        Bytes guid = m_crypto->random(16);
        std::memcpy(link->guid, guid.data(), 16);
    } while (std::all_of(link->guid, link->guid + 16, [](uint8_t b) { return b == 0; }));
    link->clientKey.assign(content, content + size);
    // At least one byte, because an empty session key means an unencrypted link everywhere else in
    // this code.
    link->sessionKey = m_crypto->random(static_cast<size_t>(std::max(m_options.sessionKeyLength, 1)));
    link->connection = connection;
    link->stats.connected = true;
    link->lastWrite = std::chrono::steady_clock::now();
    // A second handshake on the same connection. The earlier link has to let go, or two links
    // would point to one connection and unbind would clear just the newer. The earlier link stays
    // listed as not connected.
    if (connection->link != nullptr && connection->link->connection == connection) {
        connection->link->connection = nullptr;
        connection->link->stats.connected = false;
    }
    connection->link = link.get();
    connection->resumed = false;
    connection->gapAllowed = false;
    connection->syncSent = false;

    WireHeader reply;
    std::memcpy(reply.guid, link->guid, 16);
    int32_t answerTo = 0;
    const Bytes replyContent = keyReplyContent(link->clientKey, link->sessionKey, m_options.keyReplyFault, answerTo);
    // Cleared after the reply is built. From here on the empty key makes the link carry plain
    // content with a CRC.
    if (m_options.keyReplyFault == KeyReplyFault::EmptyReply) {
        link->sessionKey.clear();
    }
    reply.answerToId = answerTo;
    // The reference stays good after the move, which passes on the unique_ptr and not the Link.
    // The index is read before the push_back, so the first link gets 0.
    Link& added = *link;
    added.index = m_links.size();
    m_links.push_back(std::move(link));
    m_linksChanged.notify_all();
    write(added, wirePackage(reply, replyContent));
}

// The content is the wrapped session key followed by its signature, and answerToId tells where the
// key ends: two 1024-bit RSA keys give 128 + 128 bytes and answerToId 128. The faults change one
// of these parts and leave the others right.
Bytes LoopbackSessionServer::keyReplyContent(const Bytes& clientPublicKey, const Bytes& sessionKey,
                                             KeyReplyFault fault, int32_t& answerToId) const
{
    answerToId = 0;
    if (fault == KeyReplyFault::EmptyReply) {
        return Bytes();
    }
    std::string why;
    Bytes wrapped = m_crypto->wrap(clientPublicKey, sessionKey, why);
    // The replacement happens before signing, so the signature is correct and the fault shows when
    // the key is unwrapped. 128 stands in when wrapping has failed and there is no length to copy.
    if (fault == KeyReplyFault::UndecryptableKey) {
        wrapped = m_crypto->random(wrapped.empty() ? 128 : wrapped.size());
    }
    Bytes content = wrapped;
    if (fault != KeyReplyFault::MissingSignature) {
        const Bytes signature = m_crypto->sign(wrapped, fault == KeyReplyFault::WrongSignature);
        content.insert(content.end(), signature.begin(), signature.end());
    }
    answerToId = static_cast<int32_t>(wrapped.size());
    // Claims that the key runs one byte past the content: 257 for a content of 256 bytes.
    if (fault == KeyReplyFault::ShortContent) {
        answerToId = static_cast<int32_t>(content.size()) + 1;
    }
    return content;
}

// Binds a further connection to an existing link as one of its channels. The GUID names the link,
// and the crc field carries the channel number, from 1 to 255. Runs under m_mutex. Success sends
// no reply; the connection simply stays open.
void LoopbackSessionServer::handleChannelHandshake(const std::shared_ptr<Connection>& connection,
                                                   const WireHeader& header, size_t size)
{
    // handle has already turned away connections bound to a channel, so a link found here means
    // the main connection.
    if (connection->link != nullptr) {
        keepViolation("channel handshake on the main connection of a link");
        return;
    }
    Link* link = nullptr;
    if (!header.guidIsZero()) {
        for (auto& candidate : m_links) {
            if (std::memcmp(candidate->guid, header.guid, 16) == 0) {
                link = candidate.get();
            }
        }
    }
    if (link == nullptr) {
        keepViolation("channel handshake with a GUID no link knows");
        closeConnection(*connection, false);
        return;
    }
    const uint32_t channel = header.crc;
    const bool numbered = channel >= 1 && channel <= 255;
    if (size != 0 || header.confirmId != 0 || header.answerToId != 0 || header.errorCode != 0 || !numbered) {
        keepViolation("channel handshake fields: confirm " + std::to_string(header.confirmId) +
                               " answer-to " + std::to_string(header.answerToId) + " error " +
                               std::to_string(header.errorCode) + " channel " + std::to_string(channel) +
                               " content bytes " + std::to_string(size));
    }
    // Other wrong fields are recorded and the channel is bound all the same, but without a usable
    // number there is nothing to bind it to.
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
        // closeConnection calls unbind, which erases the map entry, so found is not used
        // afterwards. The copied pointer keeps the old connection alive during the call.
        const std::shared_ptr<Connection> old = found->second;
        closeConnection(*old, false);
    }
    link->channels[number] = connection;
    connection->link = link;
    connection->channel = number;
    // The keep-alive period counts from the binding and not from the accept.
    connection->lastWrite.store(steadyNow());
    link->stats.channelHandshakes++;
    // Rebuilt from the map, which holds a number once, so a reconnected channel is not listed
    // twice.
    link->stats.channels.clear();
    for (const auto& bound : link->channels) {
        link->stats.channels.push_back(bound.first);
    }
}

// Checks and records a fast package under m_mutex, then sends the echo and calls the listener
// without it. Fast packages have no ids, so nothing here confirms, orders or resends them.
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
    Link* link = nullptr;
    std::optional<std::pair<size_t, FastReceived>> heard;  // for the fast listener
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        struct Notify {
            std::condition_variable& changed;
            ~Notify() { changed.notify_all(); }
        } notify{m_changed};
        if (connection->dropped) {
            return;
        }
        link = connection->link;
        if (link == nullptr) {
            keepViolation("fast package on channel " + std::to_string(got.channel) +
                                   " before any handshake on its connection");
            return;
        }
        // On the main connection, numbered 0, a package may name any channel. A channel's own
        // connection must carry its own number.
        got.connection = connection->channel;
        if (got.connection > 0 && got.channel != got.connection) {
            keepViolation("fast package of channel " + std::to_string(got.channel) +
                                   " on the connection of channel " + std::to_string(got.connection));
            return;
        }
        // A fast package without a body is a keep-alive: it is counted, but neither kept nor
        // echoed.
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
            if (!serverDecrypt(link->sessionKey, iv(), body, bodySize, got.content, why)) {
                keepViolation("fast package of channel " + std::to_string(got.channel) +
                                       " does not decrypt: " + why);
                return;
            }
        }
        link->stats.fastReceived++;
        // The listener's copy is made before got is moved into the list below. It goes with the
        // link's index, which is how callers name a link.
        heard.emplace(link->index, got);
        if (m_options.fastEcho) {
            // Built here because it needs the session key. The cuts are copied as well, since
            // setSplitWrites may change them once the lock is gone.
            echo = fastPackage(*link, static_cast<uint8_t>(got.channel), got.param, got.content, got.debug,
                               got.debug1, got.debug2);
            cuts = m_splitCuts;
        }
        link->fastBytes += got.content.size();
        link->fast.push_back(std::move(got));
        // The oldest go first, but the newest stays even if it alone is over the limit. With a
        // limit of 100 and bodies of 60, 30 and 150 bytes, the first two go and the 150 remain.
        while (link->fastBytes > m_options.fastKeepBytes && link->fast.size() > 1) {
            link->fastBytes -= link->fast.front().content.size();
            link->fast.pop_front();
        }
    }
    // Written without the server's lock: a client slow to read holds up only
    // this connection.
    if (!echo.empty() && writeCut(*connection, echo, cuts)) {
        {
            // link may still be used after the lock was released: nothing here removes links, and
            // the unique_ptr keeps the address when the list grows.
            std::lock_guard<std::mutex> guard(m_mutex);
            link->stats.fastSent++;
        }
        m_changed.notify_all();
    }
    if (heard) {
        // The listener may use the queries and send methods, because m_mutex is free at this
        // point. It runs on the reader thread, so a slow one delays the next package of this
        // connection.
        std::lock_guard<std::mutex> guard(m_fastListenerLock);
        if (m_fastListener) {
            m_fastListener(heard->first, heard->second);
        }
    }
}

// Gathers the due channels under m_mutex and writes after releasing it. A client slow to read can
// then hold up the accept thread, but not those waiting for the lock.
void LoopbackSessionServer::sendChannelKeepAlives()
{
    struct Due {
        Link* link;
        std::shared_ptr<Connection> connection;
        Bytes bytes;
    };
    std::vector<Due> due;
    std::vector<size_t> cuts;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Milliseconds to nanoseconds in 64 bits: 30000 ms become 30,000,000,000, which 32 bits
        // cannot hold. A period of 0 or less turns these keep-alives off.
        const int64_t period = static_cast<int64_t>(m_options.channelKeepAliveMs) * 1000000;
        if (period <= 0) {
            return;
        }
        const int64_t now = steadyNow();
        for (auto& link : m_links) {
            for (const auto& [number, connection] : link->channels) {
                if (now - connection->lastWrite.load() >= period) {
                    // The shared pointer keeps the connection alive after the lock is released. If
                    // it is closed in the meantime, writeCut returns false and nothing is counted.
                    due.push_back({link.get(), connection, fastPackageWire(static_cast<uint8_t>(number), 0, Bytes())});
                }
            }
        }
        cuts = m_splitCuts;
    }
    bool wrote = false;
    for (Due& item : due) {
        if (writeCut(*item.connection, item.bytes, cuts)) {
            std::lock_guard<std::mutex> guard(m_mutex);
            item.link->stats.fastSent++;
            wrote = true;
        }
    }
    if (wrote) {
        m_changed.notify_all();
    }
}

// Confirmations are cumulative: with 3, 4 and 5 queued, a confirmation of 4 leaves 5, as
// upper_bound finds the first id past it. A value that is older or equal changes nothing, so late
// packages do no harm. m_mutex must be held.
void LoopbackSessionServer::applyConfirm(Link& link, int32_t confirmId, const char* what)
{
    if (confirmId > link.nextOut - 1) {
        keepViolation(std::string(what) + " confirms " + idText(confirmId) + ", last id sent " +
                               idText(link.nextOut - 1));
    }
    if (confirmId > link.lastConfirmedByClient) {
        link.outQueue.erase(link.outQueue.begin(), link.outQueue.upper_bound(confirmId));
        link.lastConfirmedByClient = confirmId;
    }
    link.stats.lastConfirmedByClient = link.lastConfirmedByClient;
    link.stats.outQueue = link.outQueue.size();
}

// Accepts a package if its id follows directly on lastReceived. Repeats and jumps are counted and
// discarded, so the client has to send the missing ones again before later ones can be accepted.
void LoopbackSessionServer::handleData(Link& link, Connection& connection, int32_t id, int32_t answerToId,
                                       const uint8_t* content, size_t size)
{
    if (id <= link.lastReceived) {
        link.stats.duplicates++;
        return;
    }
    if (id != link.lastReceived + 1) {
        link.stats.gaps++;
        // After a drop the client may send ahead until the synchronisation
        // has moved it back; anywhere else a gap is the client's fault.
        if (!connection.gapAllowed) {
            keepViolation("gap: package " + idText(id) + " after " + idText(link.lastReceived));
        }
        return;
    }
    // The id counts as received before the content is looked at. A package that does not decrypt
    // is therefore confirmed later and recorded as a violation, but does not get into the received
    // list.
    link.lastReceived = id;
    link.stats.lastReceived = id;
    link.stats.accepted++;
    // Our -1 has gone out and a package has come in sequence, so both sides are in step again.
    // From now on a gap is a violation.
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
            if (!serverDecrypt(link.sessionKey, iv(), content, size, received.content, why)) {
                keepViolation("package " + idText(id) + " does not decrypt: " + why);
                return;
            }
        }
    }
    link.received.push_back(std::move(received));
    link.pendingReply = true;
    // Each link has its own condition, so a thread in waitReceived is not woken by packages of
    // other links.
    waiterOf(link.index).changed.notify_all();
}

// Once per package from the client: an echo for content, else a
// confirmation at the cadence; an echo confirms too.
void LoopbackSessionServer::answer(Link& link)
{
    // Only an accepted package sets the flag, so duplicates and gaps get no answer.
    if (!link.pendingReply) {
        return;
    }
    link.pendingReply = false;
    // The list cannot be empty: handleData sets the flag right after its push_back, and the lock
    // has been held since.
    const Received& last = link.received.back();
    // sendNew sets sinceConfirm to 0, so an echo starts the count afresh. With confirmEvery 3 the
    // third answer without an echo sends an empty data package. A run counts once.
    if (m_options.echo && !last.content.empty()) {
        sendNew(link, last.content, last.id);
    } else if (m_options.confirmEvery > 0 && ++link.sinceConfirm >= m_options.confirmEvery) {
        sendNew(link, Bytes(), 0);
    }
}

// Queued packages are built anew under their old ids, so they carry the current confirmation and a
// fresh encryption. They stay in the queue until the client confirms them.
void LoopbackSessionServer::handleResend(Link& link, Connection& connection, const WireHeader& header)
{
    link.stats.resendRequests++;
    link.stats.lastResendConfirmId = header.confirmId;
    link.stats.lastResendAnswerToId = header.answerToId;
    applyConfirm(link, header.confirmId, "resend request");
    // What the client lacks of ours, then where we stand with its packages.
    for (const auto& [id, out] : link.outQueue) {
        if (id > header.confirmId) {
            write(link, dataPackage(link, id, out));
        }
    }
    write(link, commandPackage(link, -1));
    link.stats.syncsSent++;
    // Tells handleData that the next package in sequence ends the time in which gaps are allowed.
    connection.syncSent = true;
}

// ---------------------------------------------------------------------------
// Writing

LoopbackSessionServer::Link* LoopbackSessionServer::linkAt(size_t index) const
{
    // An index is the link's place in the order of handshakes and stays valid, as links are not
    // removed. The callers hold m_mutex and test for null.
    return index < m_links.size() ? m_links[index].get() : nullptr;
}

// Gives the confirmation for an outgoing package. While confirmations are withheld the last
// announced id is repeated: with 7 announced and 12 received, the client goes on reading 7.
int32_t LoopbackSessionServer::confirmFor(Link& link)
{
    if (!m_options.withholdConfirmations) {
        link.confirmAnnounced = link.lastReceived;
    }
    return link.confirmAnnounced;
}

// The magic is a parameter for sendBadMagic. An empty payload goes out without encryption or CRC,
// even on a link with a session key.
Bytes LoopbackSessionServer::dataPackage(Link& link, int32_t id, const Out& out, uint32_t magic)
{
    WireHeader header;
    header.magic = magic;
    std::memcpy(header.guid, link.guid, 16);
    header.id = id;
    header.confirmId = confirmFor(link);
    header.answerToId = out.answerToId;
    Bytes content;
    if (!out.payload.empty()) {
        if (link.sessionKey.empty()) {
            content = out.payload;
            header.crc = crc32Of(content.data(), content.size());
        } else {
            content = serverEncrypt(link.sessionKey, iv(), m_crypto->random32(), out.payload);
        }
    }
    return wirePackage(header, content);
}

Bytes LoopbackSessionServer::commandPackage(Link& link, int32_t id)
{
    WireHeader header;
    std::memcpy(header.guid, link.guid, 16);
    header.id = id;
    header.confirmId = confirmFor(link);
    // No wirePackage here: a command is the bare header, so its length is the one a new WireHeader
    // starts with.
    return header.encode();
}

// Without a connection the bytes are dropped. Data packages are not lost by this, since sendNew
// has queued them and handleResend sends them when the client asks.
void LoopbackSessionServer::write(Link& link, const Bytes& bytes)
{
    link.lastWrite = std::chrono::steady_clock::now();
    if (link.connection) {
        writeTo(*link.connection, bytes);
    }
}

// For callers that hold m_mutex, which guards m_splitCuts. Those that write without it copy the
// cuts first and call writeCut.
bool LoopbackSessionServer::writeTo(Connection& connection, const Bytes& bytes)
{
    return writeCut(connection, bytes, m_splitCuts);
}

// Sends the bytes in one or more pieces; false means the connection was closed or the send failed.
// writeMutex is held throughout, pauses included, so packages from different threads do not mix on
// the wire.
bool LoopbackSessionServer::writeCut(Connection& connection, const Bytes& bytes, const std::vector<size_t>& splitCuts)
{
    std::lock_guard<std::mutex> guard(connection.writeMutex);
    if (connection.closed) {
        return false;
    }
    // Stamped before sending, so a write that blocks is not taken for idle time.
    connection.lastWrite.store(steadyNow());
    std::vector<size_t> cuts;
    // Cuts outside the package or not in rising order are passed over. For 44 bytes the cuts 0,
    // 10, 5, 30 and 50 leave 10 and 30, which gives pieces of 10, 20 and 14 bytes.
    for (size_t cut : splitCuts) {
        if (cut > 0 && cut < bytes.size() && (cuts.empty() || cut > cuts.back())) {
            cuts.push_back(cut);
        }
    }
    cuts.push_back(bytes.size());
    size_t from = 0;
    for (size_t to : cuts) {
        if (from > 0) {
            // Apart in time, so that the client reads the pieces one by one.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        while (from < to) {
            // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
            // SIGPIPE and could end the process. send may take fewer bytes than offered, hence the
            // loop.
            const ssize_t sent = ::send(connection.fd, bytes.data() + from, to - from, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            from += static_cast<size_t>(sent);
        }
    }
    return true;
}

// 0 names the main connection and other numbers a channel. Null means that it is not connected at
// the moment.
std::shared_ptr<LoopbackSessionServer::Connection> LoopbackSessionServer::connectionOf(Link& link,
                                                                                       int connection) const
{
    if (connection == 0) {
        return link.connection;
    }
    const auto found = link.channels.find(connection);
    return found == link.channels.end() ? nullptr : found->second;
}

Bytes LoopbackSessionServer::fastPackage(Link& link, uint8_t channel, int32_t param, const Bytes& payload, bool debug,
                                         uint32_t debug1, uint32_t debug2)
{
    // An empty body stays empty even on a link with a key, since handleFast and the wire form know
    // a keep-alive by its missing body.
    if (payload.empty() || link.sessionKey.empty()) {
        return fastPackageWire(channel, param, payload, debug, debug1, debug2);
    }
    return fastPackageWire(channel, param, serverEncrypt(link.sessionKey, iv(), m_crypto->random32(), payload), debug,
                           debug1, debug2);
}

// Undoes the tie between connection and link on both sides and leaves the link in place. A
// connection closed by us comes here twice, from closeConnection and from the end of readLoop; the
// second time its link is null and nothing happens. m_mutex must be held.
void LoopbackSessionServer::unbind(Connection& connection)
{
    Link* link = connection.link;
    if (link != nullptr) {
        if (connection.channel > 0) {
            const auto found = link->channels.find(connection.channel);
            // The entry goes only if it is still this connection, not another that has taken over
            // the number.
            if (found != link->channels.end() && found->second.get() == &connection) {
                link->channels.erase(found);
                const auto at = std::find(link->stats.channels.begin(), link->stats.channels.end(), connection.channel);
                if (at != link->stats.channels.end()) {
                    link->stats.channels.erase(at);
                }
            }
        } else if (link->connection.get() == &connection) {
            link->connection = nullptr;
            link->stats.connected = false;
            // Starts the time that lostLinks measures, and lets this new loss be reported even if
            // an earlier one was.
            link->lostAt = std::chrono::steady_clock::now();
            link->lossReported = false;
            noteEnd(*link, "closed");
        }
    }
    connection.link = nullptr;
    connection.channel = 0;
}

// Numbers and queues the package before writing it, so it is there for a resend whether or not the
// write reaches the client.
void LoopbackSessionServer::sendNew(Link& link, const Bytes& payload, int32_t answerToId)
{
    const int32_t id = link.nextOut++;
    Out& out = link.outQueue[id];
    out.payload = payload;
    out.answerToId = answerToId;
    // A data package carries a confirmation, so the count towards the next separate one starts
    // again.
    link.sinceConfirm = 0;
    link.stats.lastSent = id;
    link.stats.outQueue = link.outQueue.size();
    // The id is used and the package queued, but nothing is written. The client finds the gap at
    // the next id and can get this one through a resend request.
    if (link.skipNext) {
        link.skipNext = false;
        return;
    }
    link.lastWritten = id;
    write(link, dataPackage(link, id, out));
}

// Ends a connection but leaves closing the descriptor to its reader. Closing it here could give
// the number to a new socket while the reader is still using it. m_mutex must be held.
void LoopbackSessionServer::closeConnection(Connection& connection, bool reset)
{
    // dropped is read under m_mutex by handle and handleFast, closed under writeMutex by the
    // writers; hence two flags.
    connection.dropped = true;
    {
        std::lock_guard<std::mutex> guard(connection.writeMutex);
        if (connection.closed) {
            return;
        }
        connection.closed = true;
        if (reset) {
            // The reader closes the socket when it leaves: with no linger, a reset.
            linger noLinger{1, 0};
            // For a reset just the reading side is shut down, which wakes the reader without
            // sending anything. Shutting down both sides would send a FIN, and the client would
            // see an orderly end.
            setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
            ::shutdown(connection.fd, SHUT_RD);
        } else {
            ::shutdown(connection.fd, SHUT_RDWR);
        }
    }
    unbind(connection);
}

// ---------------------------------------------------------------------------
// Queries and switches

Bytes LoopbackSessionServer::signerPublicKey() const { return m_crypto->signerPublic(); }

// After this the key replies of both servers verify against the same public key, so one can take
// the other's place for a client.
void LoopbackSessionServer::useSignerOf(const LoopbackSessionServer& other)
{
    m_crypto->signLike(*other.m_crypto);
}

Bytes LoopbackSessionServer::iv() const { return Bytes(m_options.iv.begin(), m_options.iv.end()); }

// The switches may be used while the server runs. handle keeps the same lock for a whole package,
// so a change falls between two packages and not inside one.
void LoopbackSessionServer::setEcho(bool on)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_options.echo = on;
}

void LoopbackSessionServer::setConfirmEvery(int every)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_options.confirmEvery = every;
}

void LoopbackSessionServer::setWithholdConfirmations(bool on)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_options.withholdConfirmations = on;
}

// Takes effect at the next handshake. sendSecondKeyReply ignores it.
void LoopbackSessionServer::setKeyReplyFault(KeyReplyFault fault)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_options.keyReplyFault = fault;
}

void LoopbackSessionServer::setSessionKeyLength(int length)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_options.sessionKeyLength = length;
}

// The offsets count from the start of each written package, not of the stream. An empty list sends
// packages uncut.
void LoopbackSessionServer::setSplitWrites(const std::vector<size_t>& cuts)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_splitCuts = cuts;
}

void LoopbackSessionServer::setFastEcho(bool on)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_options.fastEcho = on;
}

// Waits while the old listener is running, as handleFast calls it under this lock; once this
// returns the old one is no longer called. A listener must not call this method, which would
// deadlock, nor stop, which would join the thread it runs on.
void LoopbackSessionServer::setFastListener(FastListener listener)
{
    std::lock_guard<std::mutex> guard(m_fastListenerLock);
    m_fastListener = std::move(listener);
}

void LoopbackSessionServer::setRefusedChannels(const std::vector<int>& channels)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_options.refusedChannels = channels;
}

void LoopbackSessionServer::setChannelKeepAliveMs(int ms)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_options.channelKeepAliveMs = ms;
}

// Counts lost and closed links too, since they stay in the list.
size_t LoopbackSessionServer::linkCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_links.size();
}

size_t LoopbackSessionServer::handshakeCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_handshakes;
}

// Keeps the latest LinkEndsKept entries by removing the oldest first. This code adds "disconnect"
// for a close command and "closed" for a lost connection; noteLinkEnd lets callers add their own.
void LoopbackSessionServer::noteEnd(Link& link, const std::string& what)
{
    if (link.ends.size() >= LinkEndsKept) {
        link.ends.pop_front();
    }
    link.ends.push_back(what);
}

std::vector<std::string> LoopbackSessionServer::linkEnds(size_t index) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const Link* link = linkAt(index);
    return link ? std::vector<std::string>(link->ends.begin(), link->ends.end()) : std::vector<std::string>();
}

void LoopbackSessionServer::noteLinkEnd(size_t index, const std::string& what)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (Link* link = linkAt(index)) {
            noteEnd(*link, what);
        }
    }
    m_changed.notify_all();
}

LoopbackSessionServer::LinkStats LoopbackSessionServer::stats(size_t index) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const Link* link = linkAt(index);
    return link ? link->stats : LinkStats();
}

std::vector<LoopbackSessionServer::Received> LoopbackSessionServer::received(size_t index) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const Link* link = linkAt(index);
    return link ? link->received : std::vector<Received>();
}

// from counts from the link's first package, including those already discarded, whose number is
// receivedBase. With 10 discarded and 5 held, from 12 gives the last three, from 3 gives the five
// held, and from 15 gives none.
std::vector<LoopbackSessionServer::Received> LoopbackSessionServer::receivedFrom(size_t index, size_t from) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const Link* link = linkAt(index);
    if (!link) {
        return std::vector<Received>();
    }
    const size_t start = from > link->receivedBase ? from - link->receivedBase : 0;
    if (start >= link->received.size()) {
        return std::vector<Received>();
    }
    return std::vector<Received>(link->received.begin() + static_cast<std::ptrdiff_t>(start), link->received.end());
}

// The total so far, which discardReceived does not lower. It can be passed to receivedFrom later
// to fetch what is new.
size_t LoopbackSessionServer::receivedCount(size_t index) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const Link* link = linkAt(index);
    return link ? link->receivedBase + link->received.size() : 0;
}

// upTo is a total as in receivedCount, not a number of entries. With 10 discarded and 5 held, 12
// removes two; 100 removes the five that are there and moves receivedBase to 15.
void LoopbackSessionServer::discardReceived(size_t index, size_t upTo)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (!link || upTo <= link->receivedBase) {
        return;
    }
    const size_t count = std::min(upTo - link->receivedBase, link->received.size());
    link->received.erase(link->received.begin(), link->received.begin() + static_cast<std::ptrdiff_t>(count));
    link->receivedBase += count;
}

std::vector<LoopbackSessionServer::FastReceived> LoopbackSessionServer::fastReceived(size_t index) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const Link* link = linkAt(index);
    return link ? std::vector<FastReceived>(link->fast.begin(), link->fast.end()) : std::vector<FastReceived>();
}

std::vector<std::string> LoopbackSessionServer::violations() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_violations;
}

bool LoopbackSessionServer::waitFor(const std::function<bool()>& pred, int timeoutMs) const
{
    // pred runs without the lock, so it may use the queries; a change that
    // comes between pred and the wait is seen at the next slice at the latest.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) {
            return true;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (std::chrono::steady_clock::now() >= end) {
            // The lock has to go first, as pred may call queries that take it. This last look
            // catches a change made in the final slice.
            lock.unlock();
            return pred();
        }
        m_changed.wait_for(lock, std::chrono::milliseconds(10));
    }
}

// Keeps the first ViolationsKept texts and merely counts those after them. m_mutex must be held.
void LoopbackSessionServer::keepViolation(std::string text)
{
    // A peer that breaks every rule must not grow the list without end.
    if (m_violations.size() < ViolationsKept) {
        m_violations.push_back(std::move(text));
    } else {
        ++m_violationsDropped;
    }
}

// Made at first use, so a thread can wait for a link whose handshake has not come yet. The pointer
// keeps the Waiter at one address while others are added. m_mutex must be held.
LoopbackSessionServer::Waiter& LoopbackSessionServer::waiterOf(size_t link) const
{
    std::unique_ptr<Waiter>& waiter = m_waiters[link];
    if (!waiter) {
        waiter = std::make_unique<Waiter>();
    }
    return *waiter;
}

// Waits until the link has more than seen packages, counted as in receivedCount. It also returns
// on a timeout, a stop or wakeLink, so the caller has to compare the result with seen.
size_t LoopbackSessionServer::waitReceived(size_t index, size_t seen, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Waiter& waiter = waiterOf(index);
    // Compared with the number at entry: a wakeLink during the wait ends it, one from before the
    // call does not.
    const uint64_t wakes = waiter.wakes;
    auto count = [&] {
        const Link* link = linkAt(index);
        return link ? link->receivedBase + link->received.size() : 0;
    };
    waiter.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_stop.load() || waiter.wakes != wakes || count() > seen; });
    return count();
}

void LoopbackSessionServer::wakeLink(size_t index) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Waiter& waiter = waiterOf(index);
    // A counter and not a flag, so several waiting threads all see the change and none has to
    // reset it.
    ++waiter.wakes;
    waiter.changed.notify_all();
}

// The same scheme for the number of links. After a timeout, a stop or wakeLinks the result may be
// no more than count.
size_t LoopbackSessionServer::waitLinks(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t wakes = m_linkWakes;
    m_linksChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_stop.load() || m_linkWakes != wakes || m_links.size() > count; });
    return m_links.size();
}

void LoopbackSessionServer::wakeLinks() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_linkWakes;
    m_linksChanged.notify_all();
}

// Reports links that have been without a main connection for at least linger, once per loss.
// Resuming clears lostAt, so with a linger of 5 s a link that is back after 3 s is not reported.
std::vector<size_t> LoopbackSessionServer::lostLinks(std::chrono::steady_clock::duration linger)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    std::vector<size_t> lost;
    for (auto& link : m_links) {
        if (link->lostAt && !link->lossReported && now - *link->lostAt >= linger) {
            link->lossReported = true;
            lost.push_back(link->index);
        }
    }
    return lost;
}

// ---------------------------------------------------------------------------
// Actions and faults

int32_t LoopbackSessionServer::sendData(const Bytes& payload, int32_t answerToId, size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link == nullptr) {
        return 0;
    }
    sendNew(*link, payload, answerToId);
    m_changed.notify_all();
    // Still under the lock, so this is the id sendNew has just given out.
    return link->nextOut - 1;
}

void LoopbackSessionServer::sendBadMagic(size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        Out out;
        out.payload = Bytes{'b', 'a', 'd'};
        // nextOut is read but not advanced, and nothing is queued. The next real package therefore
        // has this same id and the sequence stays whole.
        write(*link, dataPackage(*link, link->nextOut, out, WireHeader::Magic ^ 0x03u));
    }
}

void LoopbackSessionServer::sendUnknownFirstWord(size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        // The header fields end at byte 44, so 48 bytes give the client a complete header to
        // judge.
        Bytes bytes(48, 0);
        put32(bytes.data(), 0x12345678u);
        write(*link, bytes);
    }
}

void LoopbackSessionServer::sendBadLength(uint32_t length, size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        WireHeader header;
        std::memcpy(header.guid, link->guid, 16);
        header.id = link->nextOut;
        header.confirmId = confirmFor(*link);
        header.length = length;
        // Encoded directly, because wirePackage would put the true length back. 16 zero bytes
        // follow whatever the header claims.
        Bytes bytes = header.encode();
        bytes.resize(bytes.size() + 16, 0);
        write(*link, bytes);
    }
}

void LoopbackSessionServer::sendCommand(int32_t id, size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        write(*link, commandPackage(*link, id));
    }
}

// Sends a second, correct key reply with a new GUID and session key on a link that already has
// both. The link takes them over after the write, so later packages are built with the new pair,
// and handle expects the new GUID from the client.
void LoopbackSessionServer::sendSecondKeyReply(size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link == nullptr) {
        return;
    }
    const Bytes key = m_crypto->random(static_cast<size_t>(std::max(m_options.sessionKeyLength, 1)));
    Bytes guid = m_crypto->random(16);
    WireHeader reply;
    std::memcpy(reply.guid, guid.data(), 16);
    int32_t answerTo = 0;
    const Bytes content = keyReplyContent(link->clientKey, key, KeyReplyFault::None, answerTo);
    reply.answerToId = answerTo;
    reply.confirmId = confirmFor(*link);
    write(*link, wirePackage(reply, content));
    std::memcpy(link->guid, guid.data(), 16);
    link->sessionKey = key;
}

void LoopbackSessionServer::sendCorruptCiphertext(size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        WireHeader header;
        std::memcpy(header.guid, link->guid, 16);
        // The id is used up but the package is not queued, so a resend request cannot bring it.
        header.id = link->nextOut++;
        header.confirmId = confirmFor(*link);
        // The length word states 20 plain bytes, which need 32 bytes of blocks, yet 17 follow.
        // That is no whole number of AES blocks, so it cannot be decrypted.
        Bytes content(4 + 17, 0xA5);
        put32(content.data(), 20);
        write(*link, wirePackage(header, content));
    }
}

void LoopbackSessionServer::skipNextPackage(size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        link->skipNext = true;
    }
}

// Sends the id written last once more, as a duplicate. If the client has confirmed it, the payload
// has left the queue and an empty package goes out under that id.
void LoopbackSessionServer::resendLastPackage(size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link == nullptr || link->lastWritten == 0) {
        return;
    }
    const auto found = link->outQueue.find(link->lastWritten);
    Out out;
    if (found != link->outQueue.end()) {
        out = found->second;
    }
    write(*link, dataPackage(*link, link->lastWritten, out));
}

void LoopbackSessionServer::sendConfirmBeyond(int32_t confirmId, size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link == nullptr) {
        return;
    }
    const int32_t id = link->nextOut++;
    Out& out = link->outQueue[id];
    out.payload = Bytes{'c', 'o', 'n', 'f', 'i', 'r', 'm'};
    link->stats.lastSent = id;
    link->lastWritten = id;
    Bytes bytes = dataPackage(*link, id, out);
    // Byte 28 is the place of confirmId in encode. It is patched afterwards because dataPackage
    // fills in the true value; the CRC covers only the content, so the package is otherwise valid.
    put32(bytes.data() + 28, static_cast<uint32_t>(confirmId));
    write(*link, bytes);
}

void LoopbackSessionServer::sendRaw(const Bytes& bytes, size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Link* link = linkAt(index)) {
        write(*link, bytes);
    }
}

void LoopbackSessionServer::drop(bool reset, size_t index)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Link* link = linkAt(index);
    if (link != nullptr && link->connection) {
        // The copy is needed because unbind sets link->connection to null while closeConnection is
        // still working on the object.
        std::shared_ptr<Connection> connection = link->connection;
        closeConnection(*connection, reset);
    }
    m_changed.notify_all();
}

// Makes the server act as if it had lost its links. With the GUIDs zeroed no returning client is
// matched, as a zero GUID is turned away before the search, and an old GUID gets the -5 reply. The
// links stay listed, so indexes and statistics hold.
void LoopbackSessionServer::forgetLinks()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    for (auto& link : m_links) {
        std::memset(link->guid, 0, sizeof(link->guid));
        if (link->connection) {
            std::shared_ptr<Connection> connection = link->connection;
            closeConnection(*connection, true);
        }
        // A copy, since closeConnection erases entries from link->channels through unbind and
        // would upset the loop.
        const auto channels = link->channels;
        for (const auto& bound : channels) {
            closeConnection(*bound.second, true);
        }
    }
    m_changed.notify_all();
}

// Stays in force until set back to None, so repeated attempts by the client are dropped too.
void LoopbackSessionServer::setDropBeforeKeyReply(KeyReplyDrop drop)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_keyReplyDrop = drop;
}

void LoopbackSessionServer::setSilent(bool silent)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_silent = silent;
}

size_t LoopbackSessionServer::droppedHandshakes() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_droppedHandshakes;
}

size_t LoopbackSessionServer::invalidGuidReplies() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_invalidGuidReplies;
}

}  // namespace FSpace::Testing

// ---------------------------------------------------------------------------
// Fast packages, channels, listening

namespace FSpace::Testing {

// connection chooses the socket, 0 for the main one, while channel is the number written into the
// package; the two may differ. False means there is no such link or connection, or the write
// failed.
bool LoopbackSessionServer::sendFast(int connection, int channel, const Bytes& payload, int32_t param, bool debug,
                                     uint32_t debug1, uint32_t debug2, size_t index)
{
    std::shared_ptr<Connection> target;
    Bytes bytes;
    std::vector<size_t> cuts;
    Link* link = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        link = linkAt(index);
        if (link == nullptr || !(target = connectionOf(*link, connection))) {
            return false;
        }
        bytes = fastPackage(*link, static_cast<uint8_t>(channel), param, payload, debug, debug1, debug2);
        cuts = m_splitCuts;
    }
    // Written without m_mutex, so a client slow to read does not block the rest. target keeps the
    // connection alive meanwhile.
    if (!writeCut(*target, bytes, cuts)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        link->stats.fastSent++;
    }
    m_changed.notify_all();
    return true;
}

// Unlike sendRaw this reaches channels as well and reports whether the write succeeded. The bytes
// are not counted as a fast package.
bool LoopbackSessionServer::sendRawOn(int connection, const Bytes& bytes, size_t index)
{
    std::shared_ptr<Connection> target;
    std::vector<size_t> cuts;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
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
        std::lock_guard<std::mutex> guard(m_mutex);
        Link* link = linkAt(index);
        // 0 would mean the main connection in connectionOf; drop is there for that one.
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

// Closes the listener, so new connections are refused while existing ones go on. m_port keeps its
// value for resumeListening, and the accept thread runs on for the keep-alives.
void LoopbackSessionServer::pauseListening()
{
    std::lock_guard<std::mutex> listen(m_listenMutex);
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

bool LoopbackSessionServer::resumeListening()
{
    std::lock_guard<std::mutex> listen(m_listenMutex);
    if (m_listenFd >= 0) {
        return true;
    }
    // Without an earlier start there is no port to return to, and after stop no thread would
    // accept the clients.
    if (m_port == 0 || !m_acceptThread.joinable()) {
        return false;
    }
    // Binds the same port as before, so clients can come back without being told a new one. It
    // fails if another socket has taken the port in the meantime.
    return openListener(m_port);
}

}  // namespace FSpace::Testing
