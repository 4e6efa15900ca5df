// The loopback server's channel connections and fast packages, driven with
// raw client sockets, so that the packager suites can rely on what the server
// reports about them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "FUniqueFd.h"
#include "LoopbackSessionServer.h"

using namespace FSpace::Server;

namespace {

// Reads four bytes as a little-endian number, starting with the highest at at+3, so 14 10 00 00
// gives 0x1014 = 4116. The caller must make sure that at + 4 does not exceed the size, as nothing
// is checked here.
uint32_t word(const Bytes& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | bytes[at + static_cast<size_t>(i)];
    }
    return value;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One TCP connection of the client side, blocking, with time-outs on reads.
class RawSocket {
public:
    // Connects to the loopback address at once. A failure does not throw: the error number is
    // saved before the descriptor is given up, because closing could overwrite errno, and
    // connected() then returns false.
    explicit RawSocket(unsigned short port)
    {
        m_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            m_error = errno;
            m_fd.reset();
        }
    }
    ~RawSocket() { close(); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool connected() const { return static_cast<bool>(m_fd); }
    int connectError() const { return m_error; }

    void close()
    {
        m_fd.reset();
    }

    // Loops because the kernel may take only part of the bytes in one call. MSG_NOSIGNAL turns a
    // write to a connection closed by the server into a plain failure, where SIGPIPE would end the
    // whole test program.
    bool send(const Bytes& bytes)
    {
        size_t from = 0;
        while (from < bytes.size()) {
            const ssize_t sent = ::send(m_fd.get(), bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            from += static_cast<size_t>(sent);
        }
        return true;
    }

    // Exactly count bytes; false at the end of the stream, an error or the time-out.
    bool read(size_t count, Bytes& out, int timeoutMs = 10000)
    {
        // The time-out applies to each wait and starts anew after every piece received, so the
        // whole call may take longer. After a failure out already has its full size but holds only
        // the bytes that came. A count of 0 succeeds at once, which is how an empty body is read.
        out.resize(count);
        size_t got = 0;
        while (got < count) {
            pollfd poller{m_fd.get(), POLLIN, 0};
            if (::poll(&poller, 1, timeoutMs) <= 0) {
                return false;
            }
            const ssize_t n = ::recv(m_fd.get(), out.data() + got, count - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    // One fast package in either form: the header words and the body.
    bool readFast(Bytes& header, Bytes& body)
    {
        // The first 8 bytes, type word and total length, are common to both forms and decide how
        // much header is still to come. The low byte of the type word is the channel number and is
        // masked off before the comparison.
        if (!read(8, header)) {
            return false;
        }
        const bool debug = (word(header, 0) & 0xFFFFFF00u) == FastWire::DebugType;
        const size_t headerSize = debug ? FastWire::DebugSize : FastWire::Size;
        const size_t total = word(header, 4);
        Bytes rest;
        // The total includes the header. One smaller than the header is turned away here, since
        // the unsigned subtraction below would otherwise ask for a huge body.
        if (total < headerSize || !read(headerSize - 8, rest)) {
            return false;
        }
        header.insert(header.end(), rest.begin(), rest.end());
        return read(total - headerSize, body);
    }

    // How the server ended the connection: 0 for FIN, ECONNRESET for a
    // reset, -1 when it is still open after the time-out. Data is skipped.
    int waitEnd(int timeoutMs = 10000)
    {
        // Reading goes on until the stream ends, as an echo or keep-alive may still lie in front
        // of the end. Each piece of data starts the time-out anew.
        for (;;) {
            pollfd poller{m_fd.get(), POLLIN, 0};
            if (::poll(&poller, 1, timeoutMs) <= 0) {
                return -1;
            }
            uint8_t scratch[256];
            const ssize_t n = ::recv(m_fd.get(), scratch, sizeof(scratch), 0);
            if (n == 0) {
                return 0;
            }
            if (n < 0) {
                return errno;
            }
        }
    }

private:
    FSpace::FUniqueFd m_fd;
    // The errno of a failed connect, 0 when the connection was made.
    int m_error = 0;
};

// The client's key pair, made once: 1024-bit generation is slow under the sanitizers.
struct ClientKeys {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey key;
    Bytes publicDer;

    // Encodes the public half as DER into a queue first, because its length is known only
    // afterwards; the vector is then sized to fit and filled.
    ClientKeys()
    {
        key.GenerateRandomWithKeySize(rng, 1024);
        CryptoPP::RSA::PublicKey pub(key);
        CryptoPP::ByteQueue queue;
        pub.DEREncode(queue);
        publicDer.resize(static_cast<size_t>(queue.CurrentSize()));
        queue.Get(publicDer.data(), publicDer.size());
    }

    // The pair is made at the first call and shared by all tests of the run. Its random generator
    // is used again when the session key is decrypted.
    static ClientKeys& get()
    {
        static ClientKeys keys;
        return keys;
    }
};

// A header without content whose id -7 marks the channel handshake. The GUID names the link to
// join, and the crc field carries the channel number instead of a checksum.
Bytes channelHandshake(const uint8_t* guid, uint32_t channel)
{
    WireHeader header;
    std::memcpy(header.guid, guid, 16);
    header.id = -7;
    header.crc = channel;
    return header.encode();
}

// A server and a client that has done the key exchange on its main connection.
LoopbackSessionServer::Options echoing()
{
    LoopbackSessionServer::Options options;
    options.fastEcho = true;
    return options;
}

// The server is declared before the main connection and so is destroyed after it. Tests call
// open() first, which fills in the GUID and the key that bind(), body() and plain() depend on.
struct Client {
    LoopbackSessionServer server;
    std::unique_ptr<RawSocket> main;
    uint8_t guid[16] = {};
    Bytes key;  // empty when the server gave none

    // The server echoes fast packages unless the options say otherwise.
    explicit Client(const LoopbackSessionServer::Options& options = echoing()) : server(options)
    {
    }

    // Sends the public key, reads the header of the reply and then its content, and decrypts the
    // session key found there. The ASSERT macros only leave this function, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE to stop their own test as well.
    void open()
    {
        ASSERT_TRUE(server.start());
        main = std::make_unique<RawSocket>(server.port());
        ASSERT_TRUE(main->connected());
        WireHeader request;
        request.id = 0;
        request.answerToId = 1;
        request.errorCode = 1;
        ASSERT_TRUE(main->send(wirePackage(request, ClientKeys::get().publicDer)));
        Bytes head;
        ASSERT_TRUE(main->read(WireHeader::Size, head));
        WireHeader reply;
        ASSERT_TRUE(WireHeader::decode(head.data(), head.size(), reply));
        ASSERT_EQ(reply.id, 0);
        ASSERT_GE(reply.length, WireHeader::Size);
        Bytes content;
        ASSERT_TRUE(main->read(reply.length - WireHeader::Size, content));
        // Copied before the check for empty content, because a link without a key needs the GUID
        // for its channel handshakes too.
        std::memcpy(guid, reply.guid, 16);
        if (content.empty()) {
            return;
        }
        // In this reply answerToId is the length of the encrypted key at the start of the content,
        // so it must lie between 1 and the content's size.
        ASSERT_GT(reply.answerToId, 0);
        ASSERT_LE(static_cast<size_t>(reply.answerToId), content.size());
        ClientKeys& keys = ClientKeys::get();
        CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(keys.key);
        // Decryption writes into a buffer that must already have the greatest possible size; the
        // vector is cut to the real key length afterwards.
        key.resize(decryptor.MaxPlaintextLength(static_cast<size_t>(reply.answerToId)));
        const auto result =
            decryptor.Decrypt(keys.rng, content.data(), static_cast<size_t>(reply.answerToId), key.data());
        ASSERT_TRUE(result.isValidCoding);
        key.resize(result.messageLength);
    }

    // A new connection bound as that channel.
    std::unique_ptr<RawSocket> bind(uint32_t channel)
    {
        auto socket = std::make_unique<RawSocket>(server.port());
        EXPECT_TRUE(socket->connected());
        // Read before the handshake is sent. Taken later, the count could already include this
        // handshake, and the wait for a higher one would run into its time-out.
        const size_t before = server.stats().channelHandshakes;
        EXPECT_TRUE(socket->send(channelHandshake(guid, channel)));
        EXPECT_TRUE(server.waitFor([&] { return server.stats().channelHandshakes > before; }));
        return socket;
    }

    // The body as it goes on the wire: encrypted with the session key and the server's IV, or the
    // payload unchanged on a link without a key.
    Bytes body(const Bytes& payload, uint32_t prefix = 0x5A5A0001u) const
    {
        return key.empty() ? payload : serverEncrypt(key, server.iv(), prefix, payload);
    }

    // The payload of a body the server wrote.
    Bytes plain(const Bytes& body) const
    {
        if (key.empty()) {
            return body;
        }
        Bytes payload;
        std::string why;
        // A body that does not decrypt fails the test with the reason given, but the function
        // still returns, so the caller's comparison may report a second failure.
        EXPECT_TRUE(serverDecrypt(key, server.iv(), body.data(), body.size(), payload, why)) << why;
        return payload;
    }

    // Added to failure messages so that they show what the server objected to; empty when it
    // recorded nothing.
    std::string firstViolation() const
    {
        const auto list = server.violations();
        return list.empty() ? std::string() : list.front();
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Binding and echo

TEST(LoopbackChannels, HandshakeBindsAndFastPackagesComeBackFreshlyEncrypted)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    ASSERT_FALSE(client.key.empty());
    auto channel = client.bind(1);
    EXPECT_EQ(client.server.stats().channels, std::vector<int>{1});

    const Bytes payload = bytesOf("sound frame 1");
    const Bytes sent = client.body(payload);
    ASSERT_TRUE(channel->send(fastPackageWire(1, 7, sent)));
    Bytes header, echo;
    ASSERT_TRUE(channel->readFast(header, echo));
    // The low byte of the type word holds the channel, the next word the total length including
    // the header, and the third the parameter, which the echo repeats.
    EXPECT_EQ(word(header, 0), FastWire::Type | 1u);
    EXPECT_EQ(word(header, 4), FastWire::Size + echo.size());
    EXPECT_EQ(word(header, 8), 7u);
    // Different bytes with the same payload show that the server decrypted the package and
    // encrypted it again, and did not just return what it received.
    EXPECT_NE(echo, sent);
    EXPECT_EQ(client.plain(echo), payload);

    const auto fast = client.server.fastReceived();
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_EQ(fast[0].connection, 1);
    EXPECT_EQ(fast[0].channel, 1);
    EXPECT_FALSE(fast[0].debug);
    EXPECT_EQ(fast[0].param, 7);
    EXPECT_EQ(fast[0].content, payload);
    // Having read the echo does not prove that the server has already raised its count of sent
    // packages, hence the wait.
    EXPECT_TRUE(client.server.waitFor([&] { return client.server.stats().fastSent == 1; }));
    EXPECT_EQ(client.server.stats().fastReceived, 1u);
    // The link's package numbering is none of the fast packages' business.
    EXPECT_EQ(client.server.stats().accepted, 0u);
    EXPECT_TRUE(client.server.violations().empty()) << client.firstViolation();
}

// Both forms on the main connection; an empty fast package is counted and not
// answered, which the next echo shows by coming first.
TEST(LoopbackChannels, MainConnectionCarriesBothFormsAndEmptyOnesGoUnanswered)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    const Bytes payload = bytesOf("video, debug form");
    ASSERT_TRUE(client.main->send(fastPackageWire(2, -5, client.body(payload), true, 5, 6)));
    Bytes header, echo;
    ASSERT_TRUE(client.main->readFast(header, echo));
    ASSERT_EQ(header.size(), FastWire::DebugSize);
    EXPECT_EQ(word(header, 0), FastWire::DebugType | 2u);
    // The parameter is signed on the sending side; -5 travels as its two's complement, 0xFFFFFFFB.
    EXPECT_EQ(word(header, 8), static_cast<uint32_t>(-5));
    EXPECT_EQ(word(header, 12), 5u);
    EXPECT_EQ(word(header, 16), 6u);
    EXPECT_EQ(client.plain(echo), payload);

    ASSERT_TRUE(client.main->send(fastPackageWire(1, 0, Bytes())));
    ASSERT_TRUE(client.main->send(fastPackageWire(2, 0, Bytes(), true)));
    ASSERT_TRUE(client.main->send(fastPackageWire(1, 3, client.body(bytesOf("after")))));
    ASSERT_TRUE(client.main->readFast(header, echo));
    EXPECT_EQ(word(header, 0), FastWire::Type | 1u);
    EXPECT_EQ(client.plain(echo), bytesOf("after"));

    const auto stats = client.server.stats();
    // Empty packages have a counter of their own and do not appear in fastReceived, which counts
    // the two with content. In the kept list connection 0 stands for the main connection.
    EXPECT_EQ(stats.fastEmptyMain, 2u);
    EXPECT_EQ(stats.fastReceived, 2u);
    const auto fast = client.server.fastReceived();
    ASSERT_EQ(fast.size(), 2u);
    EXPECT_EQ(fast[0].connection, 0);
    EXPECT_TRUE(fast[0].debug);
    EXPECT_EQ(fast[0].debug1, 5u);
    EXPECT_EQ(fast[0].debug2, 6u);
    EXPECT_TRUE(client.server.violations().empty()) << client.firstViolation();
}

TEST(LoopbackChannels, ChannelKeepAliveIsCountedNotEchoedAndEchoCanBeSwitchedOff)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    auto channel = client.bind(2);
    ASSERT_TRUE(channel->send(fastPackageWire(2, 0, Bytes())));
    ASSERT_TRUE(channel->send(fastPackageWire(2, 1, client.body(bytesOf("one")))));
    Bytes header, echo;
    ASSERT_TRUE(channel->readFast(header, echo));
    EXPECT_EQ(client.plain(echo), bytesOf("one"));
    // No wait is needed: the empty package was sent first on the same connection, so the server
    // had dealt with it before it echoed "one".
    EXPECT_EQ(client.server.stats().fastEmptyChannel, 1u);

    client.server.setFastEcho(false);
    ASSERT_TRUE(channel->send(fastPackageWire(2, 2, client.body(bytesOf("two")))));
    // The server must have taken "two" before the echo is switched on again, or it might still
    // answer it. Reading "three" as the next echo then shows that "two" got none.
    ASSERT_TRUE(client.server.waitFor([&] { return client.server.stats().fastReceived == 2; }));
    EXPECT_EQ(client.server.fastReceived().back().content, bytesOf("two"));
    client.server.setFastEcho(true);
    ASSERT_TRUE(channel->send(fastPackageWire(2, 3, client.body(bytesOf("three")))));
    ASSERT_TRUE(channel->readFast(header, echo));
    EXPECT_EQ(client.plain(echo), bytesOf("three"));
    EXPECT_TRUE(client.server.waitFor([&] { return client.server.stats().fastSent == 2; }));
    EXPECT_TRUE(client.server.violations().empty()) << client.firstViolation();
}

// Two contents of 4 bytes fit the limit of 10. The third would make 12, so the oldest is dropped
// and 8 bytes remain. Only the list is bounded; the counter still reaches 3.
TEST(LoopbackChannels, KeptHistoryIsBoundedByItsContentBytes)
{
    LoopbackSessionServer::Options options;
    options.fastKeepBytes = 10;
    options.fastEcho = false;
    Client client(options);
    ASSERT_NO_FATAL_FAILURE(client.open());
    for (const char* text : {"aaaa", "bbbb", "cccc"}) {
        ASSERT_TRUE(client.main->send(fastPackageWire(1, 0, client.body(bytesOf(text)))));
    }
    ASSERT_TRUE(client.server.waitFor([&] { return client.server.stats().fastReceived == 3; }));
    const auto fast = client.server.fastReceived();
    ASSERT_EQ(fast.size(), 2u);
    EXPECT_EQ(fast[0].content, bytesOf("bbbb"));
    EXPECT_EQ(fast[1].content, bytesOf("cccc"));
}

// A link without a session key: the body is the payload itself.
TEST(LoopbackChannels, UnkeyedLinkCarriesPlainBodies)
{
    LoopbackSessionServer::Options options = echoing();
    // The empty reply leaves the client without a key, so body() and plain() would pass bytes
    // through. The test compares the wire bytes directly to show that the server does the same.
    options.keyReplyFault = LoopbackSessionServer::KeyReplyFault::EmptyReply;
    Client client(options);
    ASSERT_NO_FATAL_FAILURE(client.open());
    ASSERT_TRUE(client.key.empty());
    auto channel = client.bind(1);
    ASSERT_TRUE(channel->send(fastPackageWire(1, 4, bytesOf("ab"))));
    Bytes header, echo;
    ASSERT_TRUE(channel->readFast(header, echo));
    EXPECT_EQ(echo, bytesOf("ab"));
    EXPECT_EQ(client.server.fastReceived().at(0).content, bytesOf("ab"));
    EXPECT_TRUE(client.server.violations().empty()) << client.firstViolation();
}

// ---------------------------------------------------------------------------
// The server's own fast packages

TEST(LoopbackChannels, ServerSendsFastPackagesAndKeepsIdleChannelsAlive)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    auto channel = client.bind(1);
    auto& server = client.server;

    // The first argument is the connection, 0 for the main one or the number of a bound channel,
    // and the second is the channel written into the package.
    ASSERT_TRUE(server.sendFast(1, 1, bytesOf("from the server"), 9));
    Bytes header, body;
    ASSERT_TRUE(channel->readFast(header, body));
    EXPECT_EQ(word(header, 0), FastWire::Type | 1u);
    EXPECT_EQ(word(header, 8), 9u);
    EXPECT_EQ(client.plain(body), bytesOf("from the server"));

    ASSERT_TRUE(server.sendFast(0, 2, Bytes(), 3, true, 7, 8));
    ASSERT_TRUE(client.main->readFast(header, body));
    // The whole header equals that of a package with no body, so an empty payload is not turned
    // into an encrypted block even though the link has a key.
    EXPECT_EQ(header, fastPackageWire(2, 3, Bytes(), true, 7, 8));
    EXPECT_TRUE(body.empty());

    // Connection 2 was never bound, so there is nothing to send on and the call reports false. The
    // raw send on 3 below fails for the same reason.
    EXPECT_FALSE(server.sendFast(2, 2, bytesOf("x"), 0));
    EXPECT_FALSE(server.sendFast(0, 1, bytesOf("x"), 0, false, 0, 0, 1));
    ASSERT_TRUE(server.sendRawOn(1, Bytes{1, 2, 3}));
    ASSERT_TRUE(channel->read(3, body));
    EXPECT_EQ(body, (Bytes{1, 2, 3}));
    EXPECT_FALSE(server.sendRawOn(3, Bytes{1}));

    // Switched on only now, because the header-only packages would otherwise mix with the bytes
    // the earlier reads expect. They keep coming while the test runs, so the count below is
    // checked with a lower bound.
    server.setChannelKeepAliveMs(20);
    ASSERT_TRUE(channel->read(FastWire::Size, body));
    EXPECT_EQ(body, fastPackageWire(1, 0, Bytes()));
    EXPECT_TRUE(server.waitFor([&] { return server.stats().fastSent >= 3; }));
    EXPECT_TRUE(server.violations().empty()) << client.firstViolation();
}

// ---------------------------------------------------------------------------
// Channel connections coming and going

TEST(LoopbackChannels, RebindRefuseDropAndClientClose)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    auto& server = client.server;
    auto first = client.bind(1);
    auto second = client.bind(1);
    // The reconnected channel replaces the old connection.
    EXPECT_EQ(first->waitEnd(), 0);
    EXPECT_EQ(server.stats().channels, std::vector<int>{1});
    EXPECT_EQ(server.stats().channelHandshakes, 2u);
    ASSERT_TRUE(second->send(fastPackageWire(1, 0, client.body(bytesOf("still here")))));
    Bytes header, echo;
    ASSERT_TRUE(second->readFast(header, echo));
    EXPECT_EQ(client.plain(echo), bytesOf("still here"));

    server.setRefusedChannels({2});
    // The TCP connection itself is accepted; the refusal comes as a reset once the handshake has
    // named channel 2. It is counted, and the bound channels stay as they were.
    RawSocket refused(server.port());
    ASSERT_TRUE(refused.send(channelHandshake(client.guid, 2)));
    EXPECT_EQ(refused.waitEnd(), ECONNRESET);
    EXPECT_EQ(server.stats().channelsRefused, 1u);
    EXPECT_EQ(server.stats().channels, std::vector<int>{1});

    auto third = client.bind(3);
    EXPECT_EQ(server.stats().channels, (std::vector<int>{1, 3}));
    third->close();
    // The server learns of a close by the client only when it next looks at that socket, so the
    // list is polled until channel 3 is gone.
    EXPECT_TRUE(server.waitFor([&] { return server.stats().channels == std::vector<int>{1}; }));

    // With true the client sees a reset, unlike the orderly end that the replaced connection got
    // above. A second drop finds no channel 1 and returns false, while the main connection stays
    // up.
    EXPECT_TRUE(server.dropChannel(1, true));
    EXPECT_EQ(second->waitEnd(), ECONNRESET);
    EXPECT_TRUE(server.stats().channels.empty());
    EXPECT_FALSE(server.dropChannel(1, false));
    EXPECT_TRUE(server.stats().connected);
    EXPECT_TRUE(server.violations().empty()) << client.firstViolation();
}

// While the listener is paused the system refuses new connections, but those already accepted keep
// working. The port is noted beforehand and must be the same after resuming, since a client
// reconnects to the number it knows.
TEST(LoopbackChannels, PausedListenerRefusesConnectsUntilResumed)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    const unsigned short port = client.server.port();
    client.server.pauseListening();
    RawSocket refused(port);
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.connectError(), ECONNREFUSED);
    ASSERT_TRUE(client.server.resumeListening());
    EXPECT_EQ(client.server.port(), port);
    auto channel = client.bind(1);
    EXPECT_EQ(client.server.stats().channels, std::vector<int>{1});
    // The link's own connection lived through it.
    ASSERT_TRUE(client.main->send(fastPackageWire(1, 0, client.body(bytesOf("main")))));
    Bytes header, echo;
    ASSERT_TRUE(client.main->readFast(header, echo));
    EXPECT_EQ(client.plain(echo), bytesOf("main"));
    EXPECT_TRUE(client.server.violations().empty()) << client.firstViolation();
}

// ---------------------------------------------------------------------------
// What breaks the rules

struct ViolationCase {
    // The start of the name chooses the connection that act gets: Unbound a new one without a
    // handshake, Main the main connection, and any other the bound channel 1. It also becomes part
    // of the test's name, so it may hold only letters, digits and underscores and must be unique.
    const char* name;
    // Does the wrong thing on a fresh link whose channel 1 is bound.
    std::function<void(Client&, RawSocket& channel)> act;
    const char* violation;  // part of the text recorded
    bool ends;              // the connection acted on is ended by the server
    // The defaults describe a violation that leaves the bound channel alone. Cases that end
    // channel 1 give an empty list, and the count of handshakes includes the one made by the test
    // itself.
    std::vector<int> channels = {1};  // bound afterwards
    size_t handshakes = 1;            // channel handshakes accepted
};

// Makes GoogleTest print a case by its name instead of dumping the bytes of the struct. It has to
// stay in the same namespace as ViolationCase to be found.
void PrintTo(const ViolationCase& c, std::ostream* os) { *os << c.name; }

class LoopbackChannelViolation : public ::testing::TestWithParam<ViolationCase> {};

// Sets up a link with channel 1 bound, lets the case misbehave on its connection and waits for the
// server's complaint. Whatever the case, no fast package may be counted as received or sent, and
// exactly one violation may be recorded.
TEST_P(LoopbackChannelViolation, RecordedAndNothingAccepted)
{
    const ViolationCase& c = GetParam();
    LoopbackSessionServer::Options options;
    options.maxPackageLength = 4096;
    Client client(options);
    ASSERT_NO_FATAL_FAILURE(client.open());
    auto channel = client.bind(1);
    // Owns the new connection of the Unbound cases until the end of the test, as target is only a
    // plain pointer.
    std::unique_ptr<RawSocket> extra;
    RawSocket* target = channel.get();
    if (std::string(c.name).rfind("Unbound", 0) == 0) {
        extra = std::make_unique<RawSocket>(client.server.port());
        target = extra.get();
    } else if (std::string(c.name).rfind("Main", 0) == 0) {
        target = client.main.get();
    }
    c.act(client, *target);
    // Waiting comes before the counters are read; right after the send the server may not have
    // looked at the bytes yet, and counts of zero would prove nothing.
    ASSERT_TRUE(client.server.waitFor([&] { return !client.server.violations().empty(); }));
    EXPECT_NE(client.firstViolation().find(c.violation), std::string::npos) << client.firstViolation();
    // An orderly end and a reset both count as ended. For the other cases nothing is checked about
    // the connection itself.
    if (c.ends) {
        EXPECT_NE(target->waitEnd(), -1);
    }
    const auto stats = client.server.stats();
    EXPECT_EQ(stats.fastReceived, 0u);
    EXPECT_EQ(stats.fastSent, 0u);
    EXPECT_EQ(stats.channels, c.channels);
    EXPECT_EQ(stats.channelHandshakes, c.handshakes);
    EXPECT_EQ(client.server.violations().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackChannelViolation,
    ::testing::Values(
        ViolationCase{"UnboundUnknownGuid",
                      [](Client&, RawSocket& s) {
                          // Differs from the link's GUID with all but certainty, while the rest of
                          // the handshake is well formed.
                          uint8_t other[16] = {9};
                          s.send(channelHandshake(other, 2));
                      },
                      "GUID no link knows", true},
        ViolationCase{"UnboundZeroGuid",
                      [](Client&, RawSocket& s) {
                          uint8_t zero[16] = {};
                          s.send(channelHandshake(zero, 2));
                      },
                      "GUID no link knows", true},
        ViolationCase{"UnboundFastBeforeHandshake",
                      [](Client& c, RawSocket& s) { s.send(fastPackageWire(1, 0, c.body(bytesOf("early")))); },
                      "before any handshake", false},
        ViolationCase{"UnboundFieldsSet",
                      [](Client& c, RawSocket& s) {
                          // Built by hand because channelHandshake() does not set confirmId. The
                          // server complains about that field and still binds channel 2, so two
                          // channels and two handshakes are expected.
                          WireHeader header;
                          std::memcpy(header.guid, c.guid, 16);
                          header.id = -7;
                          header.crc = 2;
                          header.confirmId = 3;
                          s.send(header.encode());
                      },
                      // Wrong fields, right channel number: bound all the same.
                      "channel handshake fields", false, {1, 2}, 2},
        ViolationCase{"UnboundChannelZero",
                      [](Client& c, RawSocket& s) { s.send(channelHandshake(c.guid, 0)); },
                      "channel handshake fields", true},
        ViolationCase{"MainChannelHandshake",
                      [](Client& c, RawSocket& s) { s.send(channelHandshake(c.guid, 2)); },
                      "on the main connection", false},
        ViolationCase{"MainLengthAboveBound",
                      [](Client&, RawSocket& s) {
                          // 12 header bytes and 8 of content give a total of 20, or 14 00 in the
                          // low bytes. Setting the second one to 10 makes 0x1014 = 4116, above the
                          // 4096 allowed here. The announced bytes are never sent, so the server
                          // has to decide by the length alone.
                          Bytes bytes = fastPackageWire(1, 0, Bytes(8, 0));
                          bytes[5] = 0x10;  // 4096 + 20
                          s.send(bytes);
                      },
                      "total length 4116", true},
        ViolationCase{"ChannelShortTotalLength",
                      [](Client&, RawSocket& s) {
                          // A total of 8 is less than the 12-byte header it includes. The server
                          // cannot tell where the next package starts and ends the channel, so
                          // none is left bound.
                          Bytes bytes = fastPackageWire(1, 0, Bytes());
                          bytes[4] = 8;
                          s.send(bytes);
                      },
                      "total length 8", true, {}},
        ViolationCase{"ChannelDebugFormShort",
                      [](Client&, RawSocket& s) {
                          // 12 would do for the short form, but the debug header takes 20 bytes,
                          // so the limit depends on the type word.
                          Bytes bytes = fastPackageWire(1, 0, Bytes(), true);
                          bytes[4] = 12;
                          s.send(bytes);
                      },
                      "total length 12, header 20", true, {}},
        ViolationCase{"ChannelOtherChannel",
                      [](Client& c, RawSocket& s) { s.send(fastPackageWire(2, 0, c.body(bytesOf("video")))); },
                      "of channel 2 on the connection of channel 1", false},
        ViolationCase{"ChannelCommandPackage",
                      [](Client& c, RawSocket& s) {
                          // The header carries the link's own GUID, so what the server objects to
                          // is the connection it arrives on.
                          WireHeader header;
                          std::memcpy(header.guid, c.guid, 16);
                          header.id = -6;
                          s.send(header.encode());
                      },
                      "package -6 on the connection of channel 1", false},
        ViolationCase{"ChannelUndecryptable",
                      [](Client&, RawSocket& s) { s.send(fastPackageWire(1, 0, Bytes(20, 0xA5))); },
                      "does not decrypt", false},
        ViolationCase{"ChannelNoPrefix",
                      [](Client& c, RawSocket& s) {
                          // A block whose stated plain length leaves no room for the prefix.
                          Bytes body = serverEncrypt(c.key, c.server.iv(), 0, Bytes());
                          // The first byte holds the stated length; 3 is one less than the four
                          // bytes the prefix takes.
                          body[0] = 3;
                          s.send(fastPackageWire(1, 0, body));
                      },
                      "does not decrypt", false}),
    [](const ::testing::TestParamInfo<ViolationCase>& info) { return std::string(info.param.name); });
