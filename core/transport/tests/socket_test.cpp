// The socket wrapper against real loopback sockets, on the test's own thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "FComSocket.h"
#include "TransportTestKit.h"

using namespace FSpace;
using FTest::FCapturedSystemLog;
using FTest::FTestListener;

namespace {

using Clock = std::chrono::steady_clock;

// Runs FComSocket against kernel sockets on loopback, with FTestListener, a plain descriptor or a
// second FComSocket as the peer. One thread plays both sides, so a case waits with select or a
// listener call before it reads what the other side did. Calls report through their return value
// and an error argument; tests often preset that argument to a value the expected outcome
// excludes, which shows whether the call wrote it. Cases that expect a log line install the log
// capture before the call that writes it.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Asks the kernel which port the descriptor is bound to, the way to learn the number after binding
// to port 0. The result is in host byte order, as Port() gives it. The descriptor must be an open
// IPv4 socket.
unsigned short localPort(int fd)
{
    sockaddr_in address;
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A connected pair: client through FComSocket, server side accepted by the listener.
struct ConnectedPair : ::testing::Test {
    // A failed assertion here keeps the test body from running, so tests may rely on a live pair.
    // The final wait makes sure the listener holds the connection that the tests address as index
    // 0.
    void SetUp() override
    {
        ASSERT_TRUE(listener.ok());
        int error = -1;
        ASSERT_TRUE(client.connect(L"127.0.0.1", listener.port(), error, 2000));
        ASSERT_EQ(error, 0);
        ASSERT_TRUE(listener.waitForConnections(1));
    }
    FTestListener listener;
    FComSocket client;
};

}  // namespace

// One text and the address it must give. Zero stands for no address, and the text may be null.
struct HostCase {
    const char* text;
    unsigned int expected;  // network byte order
};

class HostText : public ::testing::TestWithParam<HostCase> {};

// The narrow and the wide overload must agree on each text.
TEST_P(HostText, GivesTheAddressOrZero)
{
    FComSocket socket;
    EXPECT_EQ(socket.hostname2IP(GetParam().text), GetParam().expected) << GetParam().text;
    const FGStr<wchar_t> wide(GetParam().text);
    EXPECT_EQ(socket.hostname2IP(wide.str()), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HostText,
    ::testing::Values(HostCase{"127.0.0.1", htonl(0x7F000001)},
                      // Letters go to the resolver, which knows localhost from the hosts file.
                      HostCase{"localhost", htonl(0x7F000001)},
                      HostCase{"10.1.2.3", htonl(0x0A010203)},
                      // The one address that an unreadable text must never become.
                      HostCase{"255.255.255.255", 0xFFFFFFFFu},
                      HostCase{"256.1.1.1", 0}, HostCase{"1.2.3.4.5", 0},
                      // Begins with a digit: read as a number only, never resolved.
                      HostCase{"1localhost", 0}, HostCase{"", 0}, HostCase{nullptr, 0}),
    [](const ::testing::TestParamInfo<HostCase>& info) {
        std::string name = std::to_string(info.index) + "_";
        for (const char* c = info.param.text; c != nullptr && *c != 0; ++c) {
            // isalnum is undefined for negative values, hence the cast.
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

TEST(Socket, HostWithoutAddressFailsConnectWithoutTouchingTheError)
{
    FComSocket socket;
    // An arbitrary marker: finding it unchanged shows that connect gave up without writing an
    // error.
    int error = 4242;
    EXPECT_FALSE(socket.connect(L"999.0.0.1", 5000, error, 200));
    EXPECT_EQ(error, 4242);
    // The text and port are kept as given.
    EXPECT_TRUE(socket.Host() == L"999.0.0.1");
    EXPECT_EQ(socket.Port(), 5000);
}

TEST(Socket, RefusedConnectFailsAtTheGetpeernameCheck)
{
    FCapturedSystemLog log;
    // Nothing listens on this port, so loopback refuses the attempt at once, well within the
    // timeout.
    const unsigned short port = FTest::FFreeLoopbackPort();
    FComSocket socket;
    int error = 0;
    EXPECT_FALSE(socket.connect(L"127.0.0.1", port, error, 2000));
    // The socket's own cause, not the ENOTCONN of the check that found it.
    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_TRUE(log.book().contains("getpeername failed for socket:"));
    // The blocking mode noted before the attempt is back.
    EXPECT_TRUE(socket.Blocking());
    // Asks the kernel as well, since the line above only tells what the wrapper reports.
    EXPECT_EQ(fcntl(socket.socket(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(Socket, RefusedBlockingConnectReportsTheErrno)
{
    const unsigned short port = FTest::FFreeLoopbackPort();
    FComSocket socket;
    int error = 0;
    // The timeout of 0 is the difference from the case before; the caller must see the same cause
    // either way.
    EXPECT_FALSE(socket.connect(L"127.0.0.1", port, error, 0));
    EXPECT_EQ(error, ECONNREFUSED);
}

TEST(Socket, SilentPeerTimesOutAfterTwoWaits)
{
    // Nothing is accepted and the backlog is filled, so further handshakes get no answer.
    FTestListener silent(0, false, 0);
    ASSERT_TRUE(silent.ok());
    silent.fillBacklog();
    FCapturedSystemLog log;
    FComSocket socket;
    int error = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(socket.connect(L"127.0.0.1", silent.port(), error, 150));
    // Two waits of 150 ms each make 300 ms the least time this can take.
    EXPECT_GE(msSince(start), 300);
    // Only some error is required; the exact code is left open.
    EXPECT_NE(error, 0);
    size_t waits = 0;
    for (const auto& line : log.book().lines()) {
        waits += line.find("Waiting completion of socket connect") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(waits, 2u);
}

TEST_F(ConnectedPair, BytesBothWaysAndPeekLeavesThemQueued)
{
    int error = -1;
    EXPECT_EQ(client.send("ping", 4, error, 0), 4);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(listener.readBytes(0, 4), "ping");
    ASSERT_TRUE(listener.sendAll(0, "pong"));
    // Bit 1 asks for readability. Waiting here keeps the peek from running before the peer's bytes
    // have arrived.
    EXPECT_EQ(client.select(1, 2000), 1u);
    char buffer[8] = {};
    EXPECT_EQ(client.peek(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
    // Clears the peeked copy, so the comparison below can pass only on bytes that receive
    // delivered.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(client.receive(buffer, sizeof buffer, error, 0), 4);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(std::string(buffer, 4), "pong");
}

TEST_F(ConnectedPair, OrderlyShutdownOfThePeerReadsAsZero)
{
    listener.closeConnection(0);
    // The end of the stream counts as readable too; the receive below then tells it from data by
    // returning 0, and from a failure by leaving error at 0.
    EXPECT_EQ(client.select(1, 2000), 1u);
    char buffer[8];
    int error = -1;
    EXPECT_EQ(client.receive(buffer, sizeof buffer, error, 0), 0);
    EXPECT_EQ(error, 0);
}

TEST_F(ConnectedPair, ResetReachesReceiveAsAnError)
{
    listener.resetConnection(0);
    // A reset shows as readable, so the receive loop gets to see it.
    EXPECT_EQ(client.select(1 | 4, 2000) & 1u, 1u);
    char buffer[8];
    int error = 0;
    EXPECT_EQ(client.receive(buffer, sizeof buffer, error, 0), -1);
    EXPECT_EQ(error, ECONNRESET);
}

TEST_F(ConnectedPair, IdleSelectTimesOutAndClosedSelectReturnsAtOnce)
{
    const auto start = Clock::now();
    EXPECT_EQ(client.select(1 | 4, 500), 0u);
    // Slightly less than the 500 ms asked for, leaving room for timer granularity.
    EXPECT_GE(msSince(start), 450);
    // An idle connection has room to send, so bit 2 is reported without waiting.
    EXPECT_EQ(client.select(2, 500), 2u);

    FCapturedSystemLog log;
    EXPECT_TRUE(client.close());
    EXPECT_EQ(client.socket(), -1);
    EXPECT_TRUE(client.Host().isEmpty());
    EXPECT_EQ(client.Port(), 0);
    // Had select really waited, this would hold the test for a minute; the log line confirms the
    // early return.
    EXPECT_EQ(client.select(1 | 4, 60000), 0u);
    EXPECT_TRUE(log.book().contains("FComSocket::select called after socket was closed. Returning immediately"));
}

TEST_F(ConnectedPair, ShutdownOfTheWriteSideEndsThePeersReading)
{
    int error = -1;
    EXPECT_TRUE(client.shutdown(SHUT_WR, error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(listener.waitForPeerClose(0));
}

TEST(Socket, ShutdownWithoutDescriptorFailsWithoutError)
{
    FComSocket socket;
    socket.close();
    int error = 77;
    EXPECT_FALSE(socket.shutdown(SHUT_RDWR, error));
    // The marker 77 has become 0, so an error of 0 doesn't mean success here: the return value has
    // to be checked.
    EXPECT_EQ(error, 0);
}

TEST(Socket, AcceptTakesThePeersPortAndName)
{
    FComSocket listening;
    ASSERT_TRUE(listening.bind(L"127.0.0.1", 0));
    ASSERT_TRUE(listening.listen());
    const unsigned short port = localPort(listening.socket());
    // The kernel completes the handshake from the listen backlog, so connecting before accept
    // doesn't block this single thread.
    const FUniqueFd client = FTest::FConnectLoopback(port);
    ASSERT_GE(client.get(), 0);

    FComSocket accepted;
    ASSERT_TRUE(accepted.accept(&listening));
    EXPECT_GE(accepted.socket(), 0);
    // This is the client's own ephemeral port, not the one listened on.
    EXPECT_EQ(accepted.Port(), localPort(client.get()));
    // The name for the loopback address depends on the machine, so it is looked up rather than
    // written out.
    EXPECT_TRUE(accepted.Host() == accepted.IP2hostwname(htonl(INADDR_LOOPBACK)));
}

TEST(Socket, OptionsReachTheDescriptor)
{
    FComSocket socket;
    socket.setType(FComSocketModeStream);
    ASSERT_GE(socket.socket(), 0);

    EXPECT_TRUE(socket.setRecvTimeout(3));
    timeval value{};
    long length = sizeof value;
    EXPECT_EQ(socket.getOption(SOL_SOCKET, SO_RCVTIMEO, &value, length), 0);
    EXPECT_EQ(value.tv_sec, 3);
    EXPECT_TRUE(socket.setNoDelay(true));

    EXPECT_GE(socket.Blocking(false), 0);
    EXPECT_FALSE(socket.Blocking());
    EXPECT_NE(fcntl(socket.socket(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_GE(socket.Blocking(true), 0);
    EXPECT_EQ(fcntl(socket.socket(), F_GETFL) & O_NONBLOCK, 0);

    const int on = 1;
    EXPECT_EQ(socket.setOption(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on), 0);
    // One byte is too short for an int option. The kernel rejects it, and setOption returns the
    // errno value itself rather than -1.
    EXPECT_EQ(socket.setOption(SOL_SOCKET, SO_KEEPALIVE, &on, 1), EINVAL);
}

TEST(Socket, DatagramRoundTripKeepsTheAddressInNetworkOrder)
{
    FComSocket a;
    FComSocket b;
    a.setType(FComSocketModeDatagram);
    b.setType(FComSocketModeDatagram);
    ASSERT_TRUE(a.bind(htonl(INADDR_LOOPBACK), 0));
    ASSERT_TRUE(b.bind(htonl(INADDR_LOOPBACK), 0));
    FComEndPoint4 toB;
    toB.address = htonl(INADDR_LOOPBACK);
    // The two fields differ in byte order: address is in network order, port in host order.
    toB.port = localPort(b.socket());

    int error = -1;
    EXPECT_EQ(a.sendTo("datagram", 8, toB, error, 0), 8);
    EXPECT_EQ(error, 0);
    char buffer[32] = {};
    FComEndPoint4 from;
    ASSERT_EQ(b.select(1, 2000), 1u);
    EXPECT_EQ(b.receiveFrom(buffer, sizeof buffer, from, error, 0), 8);
    EXPECT_EQ(std::string(buffer, 8), "datagram");
    EXPECT_EQ(from.address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(from.port, localPort(a.socket()));

    // The sender's end point as received is a valid destination for the answer.
    EXPECT_EQ(b.sendTo("answer", 6, from, error, 0), 6);
    ASSERT_EQ(a.select(1, 2000), 1u);
    FComEndPoint4 back;
    EXPECT_EQ(a.receiveFrom(buffer, sizeof buffer, back, error, 0), 6);
    // Only six bytes are compared because the buffer still holds the end of the first message: it
    // now reads "answeram".
    EXPECT_EQ(std::string(buffer, 6), "answer");
    EXPECT_EQ(back.port, toB.port);
}

TEST(Socket, ResolveBuildsIPv4Addresses)
{
    FComSocket socket;
    // The caller owns the returned structure and deletes it.
    sockaddr_in* named = socket.resolve("localhost", 8080);
    EXPECT_EQ(named->sin_family, AF_INET);
    EXPECT_EQ(named->sin_port, htons(8080));
    EXPECT_EQ(named->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    delete named;
    // The numeric overload takes the address already in network order and keeps it so; only the
    // port is converted.
    sockaddr_in* numeric = socket.resolve(htonl(0x0A000001), 1);
    EXPECT_EQ(numeric->sin_addr.s_addr, htonl(0x0A000001));
    EXPECT_EQ(numeric->sin_port, htons(1));
    delete numeric;
}
