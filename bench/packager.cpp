// The packager as the session uses it (an aggregator over TCP transporters)
// sending data packages to a sink on 127.0.0.1, against the same payload
// bytes over a plain TCP socket pair, and against OpenSSL's EVP AES-CBC
// encrypting the same payloads (and Crypto++, the cipher the packager calls,
// on the same bytes); plus the time to connect (key pair, key
// exchange) against a plain TCP connect. The packager's figures include
// numbering, encryption, its queue and the transporter's threads; the sink
// only parses headers and confirms.
#include "FComPackager.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FComTransporterAggregator.h"
#include "FComTransporterTcp.h"
#include "FUniqueFd.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

using Bytes = std::vector<uint8_t>;

// Measures what sending through the packager costs by running it against a Sink in the same
// process. The Sink accepts connections on a thread of its own and reads each one on another,
// answering handshakes, parsing headers, confirming, and adding to totals under one mutex. A send
// benchmark pushes a batch and then blocks in waitFor until those totals catch up, so its time
// covers arrival and not just queueing. The send runs share one connected Link, built on first
// use. At the end printRatios finds the runs by name and sets them against plain TCP and the two
// bare ciphers.
const unsigned char kIv[16] = {'b', 'e', 'n', 'c', 'h', '-', 'i', 'v', '-', '0', '1', '2', '3', '4', '5', '6'};
// Used both to register the runs and to look them up for the table. Size 0 shows the cost of a
// package without payload.
const long kSizes[] = {0, 64, 1024, 16 * 1024, 64 * 1024, 256 * 1024, 1024 * 1024};

// Little-endian: the bytes 2C 00 00 00 read as 44. The top byte is widened to unsigned before its
// shift, since a value of 128 or more shifted by 24 doesn't fit a signed int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The inverse of get32, lowest byte first: 0xFADEAF01 is stored as 01 AF DE FA.
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        // send may take just part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the
        // process. The caller isn't told about such an error.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
}

// The server's side, reduced to what keeps a packager going: the key reply,
// header parsing and confirmations. In raw mode it only counts bytes.
class Sink {
public:
    explicit Sink(bool raw) : m_raw(raw)
    {
        CryptoPP::AutoSeededRandomPool rng;
        m_signer.GenerateRandomWithKeySize(rng, 1024);
        m_listen.reset(::socket(AF_INET, SOCK_STREAM, 0));
        const int on = 1;
        setsockopt(m_listen.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays 0, so the system picks a free one at bind, and getsockname reads it back
        // for port().
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen.get(), SOMAXCONN);
        ::getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, in the body, when the socket is listening and the members declared after
        // m_accept, such as the mutex, have been constructed.
        m_accept = std::thread([this] { acceptLoop(); });
    }

    // The order matters. Shutting down the listening socket wakes the blocked accept, and joining
    // that thread first means no further reader can be added. The open connections are then shut
    // down so that their recv calls return and the readers finish.
    ~Sink()
    {
        m_stop.store(true);
        ::shutdown(m_listen.get(), SHUT_RDWR);
        m_accept.join();
        m_listen.reset();
        // The threads are moved out under the lock but joined after it is released, because a
        // finishing reader takes the same mutex to remove its descriptor. Joining with the lock
        // held would deadlock.
        std::vector<std::thread> readers;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (int fd : m_fds) {
                ::shutdown(fd, SHUT_RDWR);
            }
            readers.swap(m_readers);
        }
        for (auto& thread : readers) {
            thread.join();
        }
    }

    unsigned short port() const { return m_port; }

    // DER encoding of the public half of the signing key. verifierFor decodes it on the packager's
    // side to check the signature made in answerHandshake.
    Bytes signerKey() const
    {
        CryptoPP::RSA::PublicKey key(m_signer);
        CryptoPP::ByteQueue queue;
        key.DEREncode(queue);
        Bytes out(static_cast<size_t>(queue.CurrentSize()));
        queue.Get(out.data(), out.size());
        return out;
    }

    // Both arguments are running totals since the Sink was built, not amounts for one batch, and
    // both must be reached. Passing 0 switches one of them off. There is no timeout.
    void waitFor(unsigned long long packages, unsigned long long bytes)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [&] { return m_packages >= packages && m_bytes >= bytes; });
    }

    unsigned long long packages() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_packages;
    }
    unsigned long long bytes() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_bytes;
    }

private:
    void acceptLoop()
    {
        while (!m_stop.load()) {
            // accept blocks here until a client comes or the destructor shuts the socket down. The
            // failed call then gives an empty descriptor, which ends the loop.
            FUniqueFd fd(::accept(m_listen.get(), nullptr, nullptr));
            if (!fd) {
                return;
            }
            const int on = 1;
            setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard<std::mutex> guard(m_mutex);
            // The number is recorded before ownership moves into the thread and under the lock
            // that Close also takes, so a reader that ends at once still finds its entry to erase.
            m_fds.push_back(fd.get());
            m_readers.emplace_back([this, fd = std::move(fd)]() mutable { read(std::move(fd)); });
        }
    }

    // Closes its socket when the peer has gone.
    void read(FUniqueFd owned)
    {
        // Closed under the lock, so ~Sink never shuts down a reused number.
        struct Close {
            Sink& sink;
            FUniqueFd fd;
            ~Close()
            {
                std::lock_guard<std::mutex> guard(sink.m_mutex);
                sink.m_fds.erase(std::find(sink.m_fds.begin(), sink.m_fds.end(), fd.get()));
                fd.reset();
            }
        } close{*this, std::move(owned)};
        const int fd = close.fd.get();
        Bytes buffer;
        // Offset of the first unparsed byte in buffer. Parsing moves it forward, and the bytes
        // before it are dropped later.
        size_t start = 0;
        Bytes chunk(1 << 20);
        int32_t nextOut = 1;
        int since = 0;
        for (;;) {
            const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (got <= 0) {
                return;
            }
            // Raw connections carry no headers, so whatever arrives is counted as it is and the
            // package total stays 0.
            if (m_raw) {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_bytes += static_cast<unsigned long long>(got);
                m_changed.notify_all();
                continue;
            }
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
            unsigned long long packages = 0;
            unsigned long long bytes = 0;
            int32_t lastId = 0;
            // Takes whole packages only. The length at offset 4 includes the 44-byte header: with
            // 100 bytes waiting and a length of 60, one package is taken and the remaining 40 wait
            // for the next recv. Lengths below 44 stop the loop, since a length of 0 would never
            // move it forward and answerHandshake subtracts 44.
            while (buffer.size() - start >= 44) {
                const uint8_t* h = buffer.data() + start;
                const uint32_t length = get32(h + 4);
                if (length < 44 || buffer.size() - start < length) {
                    break;
                }
                // The id decides the case: 0 is a handshake, which isn't counted, and a positive
                // id is one data package. Other ids, apart from the one handled last, are stepped
                // over by their length.
                const int32_t id = static_cast<int32_t>(get32(h + 24));
                if (id == 0) {
                    answerHandshake(fd, h, length);
                } else if (id > 0) {
                    ++packages;
                    bytes += length;
                    lastId = id;
                } else if (id == -4) {
                    // Counted as several packages at once, from a first id at offset 32 and a
                    // count at offset 36. A first id of 10 and a count of 5 make 14 the last id.
                    packages += static_cast<unsigned long long>(get32(h + 36));
                    bytes += length;
                    lastId = static_cast<int32_t>(get32(h + 32) + get32(h + 36) - 1);
                }
                start += length;
            }
            // Compacting only once more than half is consumed keeps copying cheap, as each erase
            // moves fewer bytes than it drops. With 100 bytes and start at 60, 40 are moved.
            if (start == buffer.size()) {
                buffer.clear();
                start = 0;
            } else if (start > buffer.size() / 2) {
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(start));
                start = 0;
            }
            // The sum grows only in rounds that brought a data package, as lastId starts at 0
            // after each recv. Five packages and then four give 9, which sends one confirmation
            // and restarts the count. Seven alone send none yet.
            if (lastId > 0 && (since += static_cast<int>(packages)) >= 8) {
                // An empty package confirms everything so far.
                since = 0;
                uint8_t confirm[44] = {};
                put32(confirm, 0xFADEAF01u);
                put32(confirm + 4, 44);
                std::memcpy(confirm + 8, m_guid, 16);
                // The Sink numbers its own packages for each connection, starting at 1 because id
                // 0 marks the handshake.
                put32(confirm + 24, static_cast<uint32_t>(nextOut++));
                put32(confirm + 28, static_cast<uint32_t>(lastId));
                writeAll(fd, confirm, sizeof confirm);
            }
            if (packages > 0) {
                // The totals are raised once per recv, both under one lock, so a waiter that sees
                // the package total also sees the matching bytes.
                std::lock_guard<std::mutex> guard(m_mutex);
                m_packages += packages;
                m_bytes += bytes;
                m_changed.notify_all();
            }
        }
    }

    // The request carries the client's public key in DER after its header. The reply is a header,
    // the session key encrypted with that key, and a signature over the encrypted key. With
    // 1024-bit keys on both sides that makes 44 + 128 + 128 = 300 bytes. The id at offset 24 stays
    // 0.
    void answerHandshake(int fd, const uint8_t* request, uint32_t length)
    {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSA::PublicKey client;
        CryptoPP::ArraySource source(request + 44, length - 44, true);
        client.BERDecode(source);
        CryptoPP::RSAES_OAEP_SHA_Encryptor wrap(client);
        const Bytes key(32, 0x42);
        Bytes wrapped(wrap.CiphertextLength(key.size()));
        wrap.Encrypt(rng, key.data(), key.size(), wrapped.data());
        CryptoPP::RSASSA_PKCS1v15_SHA_Signer signing(m_signer);
        Bytes signature(signing.MaxSignatureLength());
        // The buffer is made for the longest possible signature and then cut to the length
        // actually written, so the total length below is exact.
        signature.resize(signing.SignMessage(rng, wrapped.data(), wrapped.size(), signature.data()));
        Bytes reply(44);
        put32(reply.data(), 0xFADEAF01u);
        put32(reply.data() + 4, static_cast<uint32_t>(44 + wrapped.size() + signature.size()));
        std::memcpy(reply.data() + 8, m_guid, 16);
        // The receiver needs this length to tell where the encrypted key ends and the signature
        // begins.
        put32(reply.data() + 32, static_cast<uint32_t>(wrapped.size()));
        reply.insert(reply.end(), wrapped.begin(), wrapped.end());
        reply.insert(reply.end(), signature.begin(), signature.end());
        writeAll(fd, reply.data(), reply.size());
    }

    const bool m_raw;
    const uint8_t m_guid[16] = {0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    CryptoPP::RSA::PrivateKey m_signer;
    FUniqueFd m_listen;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    // Guards the descriptors, the reader threads and both totals. It is mutable so that the const
    // getters can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_fds;
    std::vector<std::thread> m_readers;
    unsigned long long m_packages = 0;
    // Whole packages with their headers when parsing, or every byte received in raw mode.
    unsigned long long m_bytes = 0;
};

// The session's TCP transporter aimed at one port (a clone keeps it).
class PortedSocket : public FComTransporterSocket {
public:
    // FComTransporterBase is a virtual base, so the most derived class has to construct it. The
    // object's own lock is held while the port is set.
    explicit PortedSocket(unsigned short port) : FComTransporterBase(), FComTransporterSocket(false, 30, 30)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        m_usPort = port;
    }
};

// Both children aim at the same port, and the Sink reads each connection it accepts on a separate
// thread.
FComTransporter* sessionTransporter(unsigned short port)
{
    FComTransporterAggregator::Children children;
    children.add(FRef<FComTransporter>(new PortedSocket(port)));
    children.add(FRef<FComTransporter>(new PortedSocket(port)));
    return new FComTransporterAggregator(children);
}

FRef<FEncProvider> verifierFor(const Bytes& der)
{
    FEncCryptRsa::PublicKeyType key;
    key.deserialize(der.data(), static_cast<long>(der.size()));
    return FRef<FEncProvider>(new FEncCryptRsaSigner(key));
}

// Waits for the packager's connected event.
class Opened : public FComPackagerEventHandler {
public:
    // Called in this destructor's body, while the mutex and condition variable used by the
    // callbacks still exist.
    ~Opened() override { stopEventHandler(); }
    // The flag stays set, so a wait that begins after the event returns at once. Only the
    // connected event sets it; the failure events below do nothing.
    void wait()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [&] { return m_connected; });
    }
    void onPackagerConnected(IFComPackager*) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_connected = true;
        m_changed.notify_all();
    }
    void onPackagerConnecting(IFComPackager*) override {}
    void onPackagerConnectionOpen(IFComPackager*) override {}
    void onPackagerConnectFailed(IFComPackager*, unsigned int) override {}
    void onPackagerConnectionFailure(IFComPackager*, unsigned int) override {}
    void onPackagerDisconnecting(IFComPackager*) override {}
    void onPackagerDisconnected(IFComPackager*, bool) override {}
    void onPackagerReconnecting(IFComPackager*) override {}
    void onPackagerReconnected(IFComPackager*) override {}
    void onPackagerRequiresInfo(IFComPackager*, FComTransporterProperty, bool&) override {}
    void onPackageReceived(IFComPackager*, int) override {}
    void onPackageSent(IFComPackager*, int) override {}
    void onTransporterSent(IFComPackager*) override {}
    void onFastPackageReceived(IFComPackager*, FComFastPackage*) override {}
    void onFastPackageSent(IFComPackager*, FComFastPackage*) override {}

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
};

// One packager connected to one sink, kept for all the send benchmarks.
struct Link {
    Link() : sink(false), packager(sessionTransporter(sink.port()), verifierFor(sink.signerKey()))
    {
        packager.setInitVector(kIv, 16);
        // The handler is registered before connect, so the connected event can't be missed.
        packager.registerEventHandler(&opened);
        packager.connect(L"127.0.0.1");
        opened.wait();
    }
    // The declaration order is needed: the packager's initialiser uses the sink's port and key,
    // and destruction runs backwards, so the packager goes before the handler and the sink it
    // uses.
    Sink sink;
    Opened opened;
    FComPackager packager;
};

Link& link()
{
    // Built on the first call, which the send benchmark makes before its timed loop, so connecting
    // isn't part of the figures.
    static Link instance;
    return instance;
}

// Aims at 4 MiB per batch, kept between 1 and 256 packages: 1 MiB gives 4, 64 KiB gives 64, and 1
// KiB would give 4096 but is held at 256. Size 0 is treated as 1 to avoid dividing by zero.
int batchFor(long size) { return static_cast<int>(std::max(1L, std::min(256L, (4L << 20) / std::max(size, 1L)))); }

void BM_Packager_Send(benchmark::State& state)
{
    const long size = state.range(0);
    const int batch = batchFor(size);
    const Bytes payload(static_cast<size_t>(size), 0x61);
    Link& l = link();
    // The sink outlives a single run, so the targets start from its present totals and not from 0.
    unsigned long long packages = l.sink.packages();
    unsigned long long bytes = l.sink.bytes();
    const unsigned long long startBytes = bytes;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            l.packager.sendPackage(payload.data(), size, 0);
        }
        packages += static_cast<unsigned long long>(batch);
        l.sink.waitFor(packages, 0);
    }
    const unsigned long long wire = l.sink.bytes() - startBytes;
    const double count = static_cast<double>(state.iterations()) * batch;
    state.SetItemsProcessed(static_cast<int64_t>(count));
    state.SetBytesProcessed(static_cast<int64_t>(count) * size);
    // Bytes on the wire per package beyond its payload: 100 packages of 64 bytes that took 12400
    // bytes give 124 - 64 = 60.
    state.counters["wire_overhead"] = count > 0 ? static_cast<double>(wire) / count - static_cast<double>(size) : 0;
    (void)bytes;
}

void BM_Tcp_Send(benchmark::State& state)
{
    static Sink sink(true);
    // Initialised after the sink, whose port it needs. The connection is kept for the later sizes.
    static const int fd = [] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(sink.port());
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return s;
    }();
    const long size = state.range(0);
    const int batch = batchFor(size);
    const Bytes payload(static_cast<size_t>(size), 0x61);
    unsigned long long total = sink.bytes();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            writeAll(fd, payload.data(), payload.size());
        }
        total += static_cast<unsigned long long>(batch) * static_cast<unsigned long long>(size);
        // With size 0 nothing is written and the target doesn't move, so this returns at once.
        sink.waitFor(0, total);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * size);
}

// What encryption alone costs: the same 4 + payload bytes, zero-padded,
// through OpenSSL's AES-256-CBC, one package at a time.
void BM_Evp_AesCbc(benchmark::State& state)
{
    const long size = state.range(0);
    const int batch = batchFor(size);
    // Rounds payload plus 4 up to whole 16-byte blocks: size 0 gives 16, 64 gives 80 and 1024
    // gives 1040.
    const long padded = (size + 4 + 15) / 16 * 16;
    Bytes plain(static_cast<size_t>(padded), 0x61);
    Bytes out(static_cast<size_t>(padded) + 16);
    const Bytes key(32, 0x42);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            int n = 0;
            int tail = 0;
            // Initialising again for each package restarts the CBC chain from the same vector and
            // also sets the key anew.
            EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), kIv);
            // The input is already whole blocks. With padding left on, the final call would append
            // another 16 bytes.
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(padded));
            EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
            benchmark::DoNotOptimize(out.data());
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations() * batch);
    // Counts the payload and not the padded length, so the rate compares directly with the
    // packager's.
    state.SetBytesProcessed(state.iterations() * batch * size);
}

// The cipher the packager calls, Crypto++'s AES-256-CBC, on the same bytes:
// kept keyed and resynchronised per package as the packager does. What it
// takes over EVP bounds the packager's ratio from above.
void BM_CryptoPP_AesCbc(benchmark::State& state)
{
    const long size = state.range(0);
    const int batch = batchFor(size);
    const long padded = (size + 4 + 15) / 16 * 16;
    Bytes plain(static_cast<size_t>(padded), 0x61);
    Bytes out(static_cast<size_t>(padded));
    const Bytes key(32, 0x42);
    // Keyed once outside the loop, so the timed part holds only the restart of the chain and the
    // encryption.
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), kIv);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            cipher.Resynchronize(kIv, 16);
            cipher.ProcessData(out.data(), plain.data(), static_cast<size_t>(padded));
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * size);
}

// A new packager from connect to its connected event: key pair, TCP connect,
// key exchange.
void BM_Packager_Connect(benchmark::State& state)
{
    static Sink sink(false);
    const Bytes signer = sink.signerKey();
    for (auto _ : state) {
        // Declared before the packager so that it is destroyed after it.
        Opened opened;
        FComPackager packager(sessionTransporter(sink.port()), verifierFor(signer));
        packager.setInitVector(kIv, 16);
        packager.registerEventHandler(&opened);
        // The clock covers connect up to the event. Building the packager and tearing it down stay
        // outside the reported time.
        const auto start = std::chrono::steady_clock::now();
        packager.connect(L"127.0.0.1");
        opened.wait();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        packager.unregisterEventHandler(&opened);
    }
}

void BM_Tcp_Connect(benchmark::State& state)
{
    static Sink sink(true);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(sink.port());
    for (auto _ : state) {
        // Includes creating the socket but not closing it. connect returns once the kernel has
        // finished the TCP handshake, without waiting for the Sink to call accept.
        const auto start = std::chrono::steady_clock::now();
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ::close(s);
    }
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (long size : kSizes) {
        b->Arg(size);
    }
}

// Wall-clock time, since much of the work happens on other threads and the benchmark thread's CPU
// time would miss it. The two ciphers run wholly on the calling thread and keep the default.
BENCHMARK(BM_Packager_Send)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_Tcp_Send)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_Evp_AesCbc)->Apply(sizes);
BENCHMARK(BM_CryptoPP_AesCbc)->Apply(sizes);
// The iteration counts are fixed for the connect runs, so the library doesn't search for one
// itself.
BENCHMARK(BM_Packager_Connect)->UseManualTime()->Iterations(20);
BENCHMARK(BM_Tcp_Connect)->UseManualTime()->Iterations(200);

void printRatios(const FBench::RatioReporter& runs)
{
    std::printf("\n%9s %12s %10s %10s %10s %12s %14s %14s %12s %12s\n", "payload", "packages/s", "MB/s", "TCP MB/s",
                "EVP MB/s", "overhead B", "time/TCP", "time/EVP", "CPU/EVP", "Crypto++/EVP");
    for (long size : kSizes) {
        const std::string ours = FBench::runName("BM_Packager_Send", size);
        const std::string plain = FBench::runName("BM_Tcp_Send", size);
        const std::string evpName = FBench::runName("BM_Evp_AesCbc", size);
        const std::string libraryName = FBench::runName("BM_CryptoPP_AesCbc", size);
        const auto packages = runs.counter(ours, "items_per_second");
        const auto bytes = runs.counter(ours, "bytes_per_second");
        const auto overhead = runs.counter(ours, "wire_overhead");
        const auto tcp = runs.counter(plain, "bytes_per_second");
        const auto evp = runs.counter(evpName, "bytes_per_second");
        // Without the packager's own figures the row is dropped. A missing figure for one of the
        // others only prints as zero.
        if (!packages || !bytes || !overhead) {
            continue;
        }
        // Each iteration sends the same batch in all three, so the time
        // ratio is that of the time per package: above 1, the packager is slower.
        const auto tcpTime = runs.ratio(ours, plain);
        const auto evpTime = runs.ratio(ours, evpName);
        // Without payload there are no bytes for plain TCP to carry.
        char tcpRatio[32] = "n/a";
        if (size > 0) {
            std::snprintf(tcpRatio, sizeof tcpRatio, "%.2f", tcpTime.value_or(0.0));
        }
        // The sending thread's own CPU time over EVP's: what the packager
        // costs its caller, without the waits for the socket and the sink.
        const FBench::RatioReporter::Run* sender = runs.find(ours);
        const auto evpRealTime = runs.time(evpName);
        // Both times are per iteration and batchFor gives both runs the same batch, so the
        // quotient also holds per package.
        const double cpuTime = sender != nullptr && evpRealTime && *evpRealTime > 0
                                   ? sender->GetAdjustedCPUTime() / *evpRealTime
                                   : 0.0;
        const auto libraryTime = runs.ratio(libraryName, evpName);
        std::printf("%9ld %12.0f %10.1f %10.1f %10.1f %12.1f %14s %14.2f %12.2f %12.2f\n", size, *packages,
                    *bytes / 1e6, tcp ? *tcp / 1e6 : 0.0, evp ? *evp / 1e6 : 0.0, *overhead, tcpRatio,
                    evpTime.value_or(0.0), cpuTime, libraryTime.value_or(0.0));
    }
    const auto connect = runs.ratio("BM_Packager_Connect", "BM_Tcp_Connect");
    const auto connectTime = runs.time("BM_Packager_Connect");
    if (connect && connectTime) {
        // The time is in nanoseconds, so 3500000 prints as 3.50 ms.
        std::printf("\nconnect: packager %.2f ms (key pair and exchange), ratio packager/TCP connect time = %.1f\n",
                    *connectTime / 1e6, *connect);
    }
    std::printf("time/TCP and time/EVP: time per package of the packager over that of the other (above 1: slower)\n");
    std::printf("CPU/EVP: the sending thread's CPU time per package over EVP's; Crypto++/EVP: the cipher the\n"
                "packager calls, alone on the same bytes, over EVP (its inverse bounds the packager's ratio)\n");
}

}  // namespace

// The BENCHMARK lines register the runs before main starts, so no setup function is passed.
int main(int argc, char** argv) { return FBench::runBenchmarks(argc, argv, printRatios); }
