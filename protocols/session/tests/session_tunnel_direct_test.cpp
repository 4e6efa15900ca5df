// The direct link between two tunnels on loopback: the 12-byte handshake,
// the listener that takes only the expected peer address, and the faults a
// raw socket can stage (wrong session, split records, intruders).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "FComSessionTunnel.h"
#include "FUniqueFd.h"
#include "session_support.h"
#include "tunnel_peer_support.h"

namespace {

using namespace FSpace;
using Bytes = std::vector<uint8_t>;
using namespace FSpace::Testing;

// An hour between keep-alives is longer than any wait in these tests, so none should fall due
// among the bytes being counted.
FComSessionTunnel::Timing quick()
{
    FComSessionTunnel::Timing t;
    t.keepAliveMs = 3600 * 1000;
    return t;
}

// Collects what a tunnel delivers and counts how each delivery was marked. It must be destroyed
// before its tunnel, because the destructor unregisters through m_tunnel; declaring it after the
// tunnel gives that order.
struct Deliveries {
    explicit Deliveries(FComSessionTunnel& tunnel) : m_tunnel(tunnel)
    {
        tunnel.DataReceived.add(new FEventDelegate<Deliveries, FComSessionTunnel, FComSessionTunnel::DataReceivedArg>(
            this, &Deliveries::onData));
    }
    ~Deliveries()
    {
        // Names the same object and method as the delegate added in the constructor. Left
        // registered, it would call into a destroyed object.
        m_tunnel.DataReceived.remove(
            new FEventDelegate<Deliveries, FComSessionTunnel, FComSessionTunnel::DataReceivedArg>(this,
                                                                                                 &Deliveries::onData));
    }
    void onData(FComSessionTunnel*, FComSessionTunnel::DataReceivedArg& arg)
    {
        std::lock_guard<std::mutex> guard(mutex);
        bytes.insert(bytes.end(), arg.data, arg.data + arg.length);
        // Both counters go up at most once per delivery, so comparing them with count tells
        // whether every delivery had the property.
        unproven += arg.proven ? 0 : 1;
        direct += arg.path == FComSessionTunnel::ConnDirect ? 1 : 0;
        ++count;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return bytes.size();
    }
    // Public so that a test can hold it while reading several counters together. size() takes it
    // too and must not be called while it is held.
    std::mutex mutex;
    Bytes bytes;
    int count = 0;
    int unproven = 0;
    int direct = 0;
    FComSessionTunnel& m_tunnel;
};

// Polls about once a millisecond, for at least ten seconds before giving up. The condition is run
// many times, so it must be harmless to repeat.
bool eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 10000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

TEST(TunnelDirect, TwoTunnelsLinkAndCarryPackets)
{
    FComSessionTunnel listener(quick()), connector(quick());
    // Both ends need the same session id, as the handshake is checked against it.
    listener.setSessionId(77);
    connector.setSessionId(77);
    listener.setClientId(1);
    connector.setClientId(2);
    listener.setDirectPeerAddresses({FGStr<char>("127.0.0.1")});
    Deliveries atListener(listener);
    const unsigned short port = freeTcpPort();
    // The listening call blocks until a peer is accepted or 3000 ms pass, so it needs its own
    // thread. If an assertion returns early, the future's destructor still waits for that thread,
    // and listener, declared before it, is still alive then.
    auto listening = std::async(std::launch::async, [&] { return listener.tryDirectConnection(port, 3000); });
    // Connecting before the port is open would be refused, so the connector waits for the
    // listener.
    ASSERT_TRUE(eventually([&] { return portListening(port); }));
    EXPECT_TRUE(connector.tryDirectConnection(L"127.0.0.1", port, 4000));
    ASSERT_TRUE(listening.get());
    // Adding 0 turns the constant into a plain integer value before the macro binds it by
    // reference.
    EXPECT_EQ(listener.getConnType(), 0 + FComSessionTunnel::ConnDirect);
    EXPECT_EQ(connector.getConnType(), 0 + FComSessionTunnel::ConnDirect);
    const Bytes payload(5000, 0x33);
    ASSERT_TRUE(connector.sendData(0, 9, payload.data(), 5000, FComSessionTunnel::Reliable));
    // Waits on the byte total and not on a number of deliveries, since the 5000 bytes may arrive
    // in several parts.
    EXPECT_TRUE(eventually([&] { return atListener.size() == 5000; }));
    {
        // Its handshake holds the session id alone, which every participant
        // knows: the link proves no sender.
        std::lock_guard<std::mutex> guard(atListener.mutex);
        EXPECT_GT(atListener.count, 0);
        EXPECT_EQ(atListener.unproven, atListener.count);
        EXPECT_EQ(atListener.direct, atListener.count);
    }
    // Closing is reported as a broken direct link by the side that closed.
    std::promise<int> broken;
    struct Broken {
        std::promise<int>* p;
        bool done = false;
        void on(FComSessionTunnel*, FComSessionTunnel::ConnectionBrokenArg& arg)
        {
            // A promise accepts one value and throws on a second, so only the first break is
            // passed on.
            if (!done) {
                done = true;
                p->set_value(arg.connectionType);
            }
        }
    } watch{&broken};
    // Registered before the close, or the break it causes could be missed.
    connector.ConnectionBroken.add(
        new FEventDelegate<Broken, FComSessionTunnel, FComSessionTunnel::ConnectionBrokenArg>(&watch, &Broken::on));
    connector.closeDirectConnection();
    // The future may be taken after the value was set, because the promise keeps it.
    auto future = broken.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), 0 + FComSessionTunnel::ConnDirect);
    // watch is declared after connector and so is destroyed first; the delegate pointing at it has
    // to go before that.
    connector.ConnectionBroken.remove(
        new FEventDelegate<Broken, FComSessionTunnel, FComSessionTunnel::ConnectionBrokenArg>(&watch, &Broken::on));
}

TEST(TunnelDirect, ListenerClosesOtherAddressesAndStillTakesThePeer)
{
    FComSessionTunnel listener(quick());
    listener.setSessionId(5);
    listener.setDirectPeerAddresses({FGStr<char>("127.0.0.1")});
    const unsigned short port = freeTcpPort();
    auto listening = std::async(std::launch::async, [&] { return listener.tryDirectConnection(port, 3000); });
    RawPeer intruder("127.0.0.3", port);
    ASSERT_TRUE(intruder.connected());
    // The record is well formed and carries the right session id, 5, so the sender's address is
    // the only reason left to turn it away.
    intruder.send(directRecord(5, true));
    EXPECT_TRUE(intruder.closedByPeer());
    RawPeer peer("127.0.0.1", port);
    ASSERT_TRUE(peer.connected());
    // The same bytes from the expected address are answered, within the same listening call:
    // turning the first connection away did not end the wait.
    peer.send(directRecord(5, true));
    EXPECT_EQ(peer.receive(12), directRecord(5, false));
    EXPECT_TRUE(listening.get());
}

TEST(TunnelDirect, HandshakeFaults)
{
    struct Row {
        const char* name;
        std::vector<Bytes> pieces;  // what the raw peer sends, piece by piece
        // What tryDirectConnection must return on the listening side; replied adds a check of the
        // 12-byte answer.
        bool succeeds;
        bool replied;
    };
    const Bytes good = directRecord(9, true);
    const std::vector<Row> rows = {
        {"a wrong session id is not answered", {directRecord(10, true)}, false, false},
        {"a wrong magic is not answered", {Bytes{0x99, 0xAF, 0xDE, 0xFA, 9, 0, 0, 0, 1, 0, 0, 0}}, false, false},
        {"a record split into pieces", {Bytes(good.begin(), good.begin() + 3), Bytes(good.begin() + 3, good.begin() + 9),
                                         Bytes(good.begin() + 9, good.end())},
         true, true},
        {"a record followed at once by more bytes", {[&] {
             // Twelve record bytes and 32 zeros go out in one send of 44 bytes. The handshake must
             // complete on the first twelve even if one read returns more.
             Bytes b = good;
             b.insert(b.end(), 32, 0);
             return b;
         }()},
         true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FComSessionTunnel listener(quick());
        // A new book for each row, so the count of received pieces below starts from zero.
        FRef<FLogBook> bookRef(new RecordingLogBook);
        auto& book = static_cast<RecordingLogBook&>(*bookRef);
        listener.attachLogBook(bookRef);
        listener.setSessionId(9);
        const unsigned short port = freeTcpPort();
        auto listening = std::async(std::launch::async, [&] { return listener.tryDirectConnection(port, 600); });
        RawPeer peer("127.0.0.1", port);
        ASSERT_TRUE(peer.connected());
        for (size_t i = 0; i < row.pieces.size(); ++i) {
            peer.send(row.pieces[i]);
            // TCP keeps no message boundaries, so pieces sent back to back could be read as one.
            // The good record is cut at 3 and 9 into pieces of 3, 6 and 3 bytes: after the first
            // the log must show one receipt, after the second two, and the last needs no wait.
            if (i + 1 < row.pieces.size()) {
                // The listener takes each piece on its own before the next comes.
                ASSERT_TRUE(eventually([&] {
                    return book.linesStarting("Tunnel", "Direct connection data received").size() == i + 1;
                }));
            }
        }
        // Blocks until the listening call ends. An answer already sent waits in the peer's socket
        // buffer for the check below.
        EXPECT_EQ(listening.get(), row.succeeds);
        if (row.replied) {
            EXPECT_EQ(peer.receive(12), directRecord(9, false));
        }
    }
}

TEST(TunnelDirect, ConnectingSideFaults)
{
    // A listener that answers with a chosen record, or not at all.
    struct Row {
        const char* name;
        // Left empty, it makes the raw listener stay silent while keeping the connection open.
        Bytes answer;
        bool succeeds;
    };
    const std::vector<Row> rows = {
        {"the reply completes the attempt", directRecord(4, false), true},
        {"a reply for another session times out", directRecord(3, false), false},
        {"no reply times out", {}, false},
        {"a reply followed by tunnel bytes", [] {
             // The 12-byte reply and 40 more bytes go out together; the extra ones must not spoil
             // the handshake.
             Bytes b = directRecord(4, false);
             b.insert(b.end(), 40, 0);
             return b;
         }(),
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FUniqueFd server(::socket(AF_INET, SOCK_STREAM, 0));
        // The port stays zero, so bind picks a free one and getsockname reports which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ::listen(server.get(), 1);
        socklen_t n = sizeof(a);
        ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &n);
        const unsigned short port = ntohs(a.sin_port);
        std::thread answer([&] {
            const int c = ::accept(server.get(), nullptr, nullptr);
            unsigned char request[12];
            size_t got = 0;
            // recv may return part of the record, so it is repeated until all 12 bytes are in or
            // the connection ends.
            while (got < 12) {
                const ssize_t r = ::recv(c, request + got, 12 - got, 0);
                if (r <= 0) {
                    break;
                }
                got += static_cast<size_t>(r);
            }
            EXPECT_EQ(Bytes(request, request + 12), directRecord(4, true));
            if (!row.answer.empty()) {
                ::send(c, row.answer.data(), row.answer.size(), MSG_NOSIGNAL);
            }
            unsigned char drain[64];
            // Reading on keeps the connection open, so in the failing rows the connector meets its
            // own 500 ms limit and not a closed socket. The two-second limit on each read ends the
            // loop if the connector neither sends nor closes.
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            while (::recv(c, drain, sizeof(drain), 0) > 0) {
            }
            ::close(c);
        });
        FComSessionTunnel connector(quick());
        connector.setSessionId(4);
        EXPECT_EQ(connector.tryDirectConnection(L"127.0.0.1", port, 500), row.succeeds);
        // Closing lets the answering thread's read return, so the join need not sit out the two
        // seconds.
        connector.closeDirectConnection();
        answer.join();
    }
}

// Each side fails on a tunnel of its own, so the first failure cannot influence the second. The
// connection type must still be 0 after a failed attempt.
TEST(TunnelDirect, NobodyComesInTime)
{
    FComSessionTunnel listener(quick());
    EXPECT_FALSE(listener.tryDirectConnection(freeTcpPort(), 100));
    FComSessionTunnel connector(quick());
    EXPECT_FALSE(connector.tryDirectConnection(L"127.0.0.1", freeTcpPort(), 300));
    EXPECT_EQ(connector.getConnType(), 0);
}

}  // namespace
