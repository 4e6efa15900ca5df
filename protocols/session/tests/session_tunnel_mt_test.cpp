// Threads through the tunnel: several senders, the keep-alive thread, the
// receiving thread answering with confirmations and resends, and a path
// change while data flows. Two tunnels forward to each other; every stream
// must arrive whole and in order. And the direct link's handshake against
// the peer's first packets, which may come before our attempt takes the link.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FComSessionTunnel.h"
#include "TransportTestKit.h"
#include "TunnelRelay.h"
#include "tunnel_peer_support.h"

namespace {

using namespace FSpace;
using Bytes = std::vector<uint8_t>;

// Forwarded packets of one tunnel become session data of the other, on a
// thread of its own (as the session server's relaying would).
class Pipe {
public:
    // The thread is started in the constructor body, when the queue, mutex and condition variable
    // it uses already exist. Bytes forwarded before it first runs are not lost; they wait in
    // m_queue.
    Pipe(FComSessionTunnel& from, FComSessionTunnel& to, int fromId) : m_from(from), m_to(to), m_fromId(fromId)
    {
        from.DataForwarding.add(
            new FEventDelegate<Pipe, FComSessionTunnel, FComSessionTunnel::DataForwardingArg>(this, &Pipe::onForward));
        m_thread = std::thread([this] { run(); });
    }
    ~Pipe()
    {
        // The delegate passed here is a new object, so removal has to match on the target and
        // method, not on the pointer given to add. It comes before the stop flag and the join
        // because onForward uses members that end with this object.
        m_from.DataForwarding.remove(
            new FEventDelegate<Pipe, FComSessionTunnel, FComSessionTunnel::DataForwardingArg>(this, &Pipe::onForward));
        {
            // The flag is set under the mutex that run() holds while it tests its condition. Set
            // outside it, the notification could fall between that test and the start of the wait,
            // and join() would then hang.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    // Copies the bytes, since run() reads them only after this callback has returned. Delivery is
    // left to that thread, so a send in one tunnel never runs the other tunnel's receiving code on
    // the same call stack.
    void onForward(FComSessionTunnel*, FComSessionTunnel::DataForwardingArg& arg)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_queue.insert(m_queue.end(), arg.data, arg.data + arg.length);
        }
        m_changed.notify_all();
    }

private:
    void run()
    {
        uint32_t x = 77;
        for (;;) {
            Bytes chunk;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Stop is tested before the queue, so whatever is still queued at shutdown is
                // dropped. The test therefore waits for its streams to arrive before the pipes go
                // out of scope.
                m_changed.wait(lock, [&] { return m_stop || !m_queue.empty(); });
                if (m_stop) {
                    return;
                }
                x = x * 1664525u + 1013904223u;
                // A chunk is 1 to 9000 bytes, capped by what is queued, so cuts fall inside
                // headers and payloads alike. From the seed 77 the first x is 1142072648; shifted
                // right by 8 that is 4461221, modulo 9000 it is 6221, and the chunk is at most
                // 6222 bytes.
                const size_t n = std::min<size_t>(m_queue.size(), 1 + (x >> 8) % 9000);
                chunk.assign(m_queue.begin(), m_queue.begin() + static_cast<long>(n));
                m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<long>(n));
            }
            // Called with m_mutex free. The receiving tunnel may answer from this very call, which
            // enters the opposite pipe's onForward and takes its mutex. If both pipes held their
            // own mutex here, each could wait for the other's for good.
            m_to.onSessionData(m_fromId, chunk.data(), static_cast<long>(chunk.size()));
        }
    }

    FComSessionTunnel& m_from;
    FComSessionTunnel& m_to;
    const int m_fromId;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Bytes m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// Collects bytes by channel alone, whoever sent them. Tests that share a sink between senders must
// therefore give each sending thread a channel of its own, or the streams would mix and could not
// be compared.
struct Sink {
    explicit Sink(FComSessionTunnel& t) : tunnel(t)
    {
        t.DataReceived.add(
            new FEventDelegate<Sink, FComSessionTunnel, FComSessionTunnel::DataReceivedArg>(this, &Sink::onData));
    }
    ~Sink()
    {
        tunnel.DataReceived.remove(
            new FEventDelegate<Sink, FComSessionTunnel, FComSessionTunnel::DataReceivedArg>(this, &Sink::onData));
    }
    void onData(FComSessionTunnel*, FComSessionTunnel::DataReceivedArg& arg)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            Bytes& to = byChannel[arg.channelId];
            to.insert(to.end(), arg.data, arg.data + arg.length);
        }
        changed.notify_all();
    }
    size_t size(int channel)
    {
        // Needed even for a read, because operator[] inserts an empty entry for a channel that has
        // had no data yet. Such a channel reports size 0.
        std::lock_guard<std::mutex> guard(mutex);
        return byChannel[channel].size();
    }
    // What the channel got once it holds at least size bytes (or after 60 s).
    Bytes waitFor(int channel, size_t size)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A timeout is not reported. The caller gets whatever has arrived, and its comparison with
        // the expected bytes then fails and shows what is missing. More than size bytes may come
        // back too.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return byChannel[channel].size() >= size; });
        return byChannel[channel];
    }
    FComSessionTunnel& tunnel;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, Bytes> byChannel;
};

// The stream depends only on the channel and the length, so a receiver's expected bytes are
// generated again instead of being shared between threads. Bytes come from bit 16 upwards, since
// the lowest bits of such a generator repeat after a few steps.
Bytes streamOf(int channel, size_t size)
{
    Bytes out(size);
    uint32_t x = 2654435761u * static_cast<uint32_t>(channel);
    for (size_t i = 0; i < size; ++i) {
        x = x * 22695477u + 1u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

TEST(TunnelThreads, SendersKeepAliveAndForwardingBothWays)
{
    FComSessionTunnel::Timing timing;
    timing.keepAliveMs = 2;
    FComSessionTunnel a(timing), b(timing);
    a.setClientId(1);
    b.setClientId(2);
    a.setDataForwarding(true);
    b.setDataForwarding(true);
    // Declared after the tunnels and before the pipes, because destruction runs backwards: the
    // pipes join their threads first, then the sinks unsubscribe, and only then do the tunnels
    // end.
    Sink atA(a), atB(b);
    Pipe ab(a, b, 1), ba(b, a, 2);
    const size_t size = 600 * 1024;
    // Each thread owns one channel; the tunnel numbers packets across them.
    auto send = [](FComSessionTunnel& t, int channel, const Bytes& data) {
        size_t at = 0;
        uint32_t x = static_cast<uint32_t>(channel);
        while (at < data.size()) {
            x = x * 1664525u + 1013904223u;
            // Pieces are 1 to 20000 bytes, with the last one cut to what remains. The channel
            // seeds the sizes, so the threads do not send in the same pattern.
            const size_t n = std::min<size_t>(data.size() - at, 1 + (x >> 8) % 20000);
            t.sendData(0, channel, data.data() + at, static_cast<long>(n), FComSessionTunnel::Reliable);
            at += n;
        }
    };
    std::vector<std::thread> senders;
    for (int ch = 1; ch <= 3; ++ch) {
        senders.emplace_back([&, ch] { send(a, ch, streamOf(ch, size)); });
        // Channels 11 to 13 go from b to a, while 1 to 3 go from a to b. The sets are disjoint,
        // and three threads compete for packet numbers in each tunnel.
        senders.emplace_back([&, ch] { send(b, 10 + ch, streamOf(10 + ch, size)); });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    // One deadline covers the three channel pairs together. When it passes, the loops end at once
    // and the comparisons below report the incomplete stream.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int ch = 1; ch <= 3; ++ch) {
        while (std::chrono::steady_clock::now() < deadline &&
               (atB.size(ch) < size || atA.size(10 + ch) < size)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard<std::mutex> ga(atA.mutex);
        std::lock_guard<std::mutex> gb(atB.mutex);
        EXPECT_EQ(atB.byChannel[ch], streamOf(ch, size)) << ch;
        EXPECT_EQ(atA.byChannel[10 + ch], streamOf(10 + ch, size)) << ch;
    }
    // After the last stream is in, the newest id taken from the peer must be the newest id the
    // peer gave out. The keep-alive thread does not disturb this, as empty packets take no number.
    EXPECT_EQ(a.LastReceivedId(2), b.LastPacketId());
    EXPECT_EQ(b.LastReceivedId(1), a.LastPacketId());
}

// Over the relay: the transporters' threads, two sending threads per client
// and the keep-alive thread, then one client dropped while the others send.
TEST(TunnelThreads, RelayedSendersAndABreakRacingSends)
{
    FSpace::Testing::TunnelRelay relay;
    FComSessionTunnel::Timing timing;
    timing.keepAliveMs = 5;
    std::vector<std::unique_ptr<FComSessionTunnel>> tunnels;
    std::vector<std::unique_ptr<Sink>> sinks;
    for (int id = 1; id <= 3; ++id) {
        tunnels.emplace_back(new FComSessionTunnel(timing));
        tunnels.back()->setClientId(id);
        tunnels.back()->setConversationGUID(FGUID(9, 9, 9, 9, 9, 9, 9, 9, 9, 9));
        sinks.emplace_back(new Sink(*tunnels.back()));
        // The clients are connected before a sender starts. A tunnel accepts a sender's first
        // reliable packet whatever its id, so a client that joined later would begin in the middle
        // of a stream without noticing.
        ASSERT_TRUE(tunnels.back()->connectFastTunnel(L"127.0.0.1", relay.Port(), 60000));
    }
    const size_t size = 256 * 1024;
    std::vector<std::thread> senders;
    for (int id = 1; id <= 3; ++id) {
        for (int k = 0; k < 2; ++k) {
            const int channel = id * 10 + k;
            senders.emplace_back([&, id, channel] {
                const Bytes data = streamOf(channel, size);
                size_t at = 0;
                while (at < data.size()) {
                    const size_t n = std::min<size_t>(data.size() - at, 7000);
                    tunnels[id - 1]->sendData(0, channel, data.data() + at, static_cast<long>(n),
                                              FComSessionTunnel::Reliable);
                    at += n;
                }
            });
        }
    }
    // Done without waiting for the senders, so the break may land at any point of their loops.
    // Client 3's threads ignore the result of sendData and run to their end; its own streams are
    // not checked.
    relay.dropClient(3);
    for (std::thread& t : senders) {
        t.join();
    }
    // Clients 1 and 2 get each other's channels whole and in order.
    for (int k = 0; k < 2; ++k) {
        for (int from = 1; from <= 2; ++from) {
            // Picks the other client's sink: for sender 1 it is sinks[1], which belongs to client
            // 2, and for sender 2 it is sinks[0], which belongs to client 1.
            Sink& at = *sinks[from == 1 ? 1 : 0];
            const int channel = from * 10 + k;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline && at.size(channel) < size) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::lock_guard<std::mutex> guard(at.mutex);
            EXPECT_EQ(at.byChannel[channel], streamOf(channel, size)) << channel;
        }
    }
    // Sinks go before tunnels, since a sink's destructor unsubscribes through its reference to the
    // tunnel.
    sinks.clear();
    tunnels.clear();
}

// Holds the thread that logs the record named hold until released, and
// counts the direct socket's data callbacks that come meanwhile.
class HoldingLogBook : public FTest::FTestLogBook {
public:
    explicit HoldingLogBook(std::string hold) : m_hold(std::move(hold)) {}

    void add(const FLogRecord& record) override
    {
        // The record is stored before any blocking, so contains() can find the held one as well.
        FTestLogBook::add(record);
        const FLogRecord::Item item = record.itemAt(1);
        const std::string text = item ? item->toCString().c_str() : "";
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_held && text == "Direct connection data received") {
            ++m_dataWhileHeld;
            m_changed.notify_all();
        }
        if (text != m_hold) {
            return;
        }
        m_held = true;
        m_changed.notify_all();
        // Waiting gives up m_mutex, so other threads can still log and have their data callbacks
        // counted while this one is stuck. There is no time limit here; a test has to call
        // release(). As m_released stays set, a later record of the same name passes straight
        // through.
        m_changed.wait(lock, [&] { return m_released; });
    }
    bool waitHeld() { return waitUntil([&] { return m_held; }); }
    bool waitDataWhileHeld() { return waitUntil([&] { return m_dataWhileHeld > 0; }); }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    template <class Pred>
    bool waitUntil(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), pred);
    }

    const std::string m_hold;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
    int m_dataWhileHeld = 0;
};

// The peer sends its first tunnel packet right after the handshake, while
// our attempt's thread has not yet made the socket the tunnel's transporter:
// the packet waits for it and arrives whole, and the link stays up.
TEST(TunnelThreads, APacketRightAfterTheHandshakeWaitsForTheLink)
{
    struct Row {
        const char* name;
        bool listening;  // our tunnel's side
        const char* held;  // logged on the attempt's thread after the handshake
    };
    const Row rows[] = {
        {"listening side", true, "Direct connection: Handshake received."},
        {"connecting side", false, "Direct connection: Handshake reply received."},
    };
    FComSessionTunnel::Timing timing;
    // An hour between empty packets keeps them out of the test, so the 12 bytes the peer reads can
    // be nothing but the handshake record.
    timing.keepAliveMs = 3600 * 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FComSessionTunnel tunnel(timing);
        tunnel.setSessionId(31);
        tunnel.setClientId(row.listening ? 1 : 2);
        tunnel.setDirectPeerAddresses({FGStr<char>("127.0.0.1")});
        auto* book = new HoldingLogBook(row.held);
        tunnel.attachLogBook(FRef<FLogBook>(book));
        Sink sink(tunnel);
        std::unique_ptr<FSpace::Testing::RawPeer> peer;
        std::unique_ptr<FSpace::Testing::RawListener> end;
        std::future<bool> attempt;
        if (row.listening) {
            const unsigned short port = FSpace::Testing::freeTcpPort();
            attempt = std::async(std::launch::async, [&] { return tunnel.tryDirectConnection(port, 30000); });
            // The attempt runs on another thread, so its listener may not be open yet when async
            // returns. Connecting the peer too early would be refused.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!FSpace::Testing::portListening(port) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            peer = std::make_unique<FSpace::Testing::RawPeer>("127.0.0.1", port);
            ASSERT_TRUE(peer->connected());
            peer->send(FSpace::Testing::directRecord(31, true));
        } else {
            end = std::make_unique<FSpace::Testing::RawListener>();
            attempt =
                std::async(std::launch::async, [&] { return tunnel.tryDirectConnection(L"127.0.0.1", end->port(), 30000); });
            ASSERT_TRUE(end->accept());
            EXPECT_EQ(end->receive(12), FSpace::Testing::directRecord(31, true));
            end->send(FSpace::Testing::directRecord(31, false));
        }
        // Released before the attempt is waited for, whatever fails.
        struct Release {
            HoldingLogBook& book;
            // This object is declared after the future and so is destroyed before it. The
            // destructor of a future from std::async waits for its thread; with the log book still
            // holding that thread, a failed assertion below would hang the test.
            ~Release() { book.release(); }
        } release{*book};
        ASSERT_TRUE(book->waitHeld());
        const Bytes payload = streamOf(3, 3000);
        // The first packet in the peer's name: id 1, from client 2 if we are 1 and from client 1
        // if we are 2, with target 0, on channel 3.
        const Bytes packet = FSpace::Testing::tunnelPacket(FComSessionTunnel::Reliable, 1, row.listening ? 2 : 1, 0, 3,
                                                           payload);
        if (row.listening) {
            EXPECT_EQ(peer->receive(12), FSpace::Testing::directRecord(31, false));
            peer->send(packet);
        } else {
            end->send(packet);
        }
        // Fixes the order that is otherwise a race: the packet's bytes have reached the direct
        // socket while the attempt's thread is still held. Only then is that thread let go to
        // finish taking the link.
        ASSERT_TRUE(book->waitDataWhileHeld());
        book->release();
        ASSERT_TRUE(attempt.get());
        EXPECT_EQ(sink.waitFor(3, payload.size()), payload);
        EXPECT_EQ(tunnel.getConnType(), 0 + FComSessionTunnel::ConnDirect);
        EXPECT_FALSE(book->contains("Invalid signature received"));
    }
}

// The relay takes a link's first bytes for the tunnel request. Packets sent
// while the request is still to go (a user's send, the keep-alive thread's
// empty packets every millisecond) must not overtake it.
TEST(TunnelThreads, NothingOvertakesTheTunnelRequest)
{
    FSpace::Testing::TunnelRelay relay;
    FComSessionTunnel::Timing timing;
    timing.keepAliveMs = 1;
    FComSessionTunnel tunnel(timing);
    tunnel.setClientId(7);
    tunnel.setConversationGUID(FGUID(9, 9, 9, 9, 9, 9, 9, 9, 9, 9));
    auto* book = new HoldingLogBook("Tunnel connecting - sending tunnel request for conversation");
    tunnel.attachLogBook(FRef<FLogBook>(book));
    struct Release {
        HoldingLogBook& book;
        ~Release() { book.release(); }
    } release{*book};
    std::future<bool> connected =
        std::async(std::launch::async, [&] { return tunnel.connectFastTunnel(L"127.0.0.1", relay.Port(), 60000); });
    ASSERT_TRUE(book->waitHeld());
    const uint8_t early[3] = {1, 2, 3};
    // Sent from the test's thread while the connecting thread is stopped just before its request,
    // so this packet has every chance to go out first.
    tunnel.sendData(0, 5, early, 3, FComSessionTunnel::Reliable);
    // Keep-alive periods pass while the request is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    book->release();
    ASSERT_TRUE(connected.get());
    // Had a packet overtaken the request, the relay would have read its bytes as the request and
    // would not list client 7. Exactly one request also shows that the link was not tried twice.
    EXPECT_EQ(relay.requests(), std::vector<int32_t>{7});
}

}  // namespace
