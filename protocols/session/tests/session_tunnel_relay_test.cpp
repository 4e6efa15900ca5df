// Tunnels through our own relay on loopback: streams of three clients with
// split writes, the relay's refusals, a dropped client and injected plain
// packets in an encrypted conversation.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FComSessionTunnel.h"
#include "FEncCryptAes.h"
#include "TunnelRelay.h"

namespace {

using namespace FSpace;
using FSpace::Testing::TunnelRelay;
using Bytes = std::vector<uint8_t>;

// Polls about once a millisecond, so the limit is at least ms milliseconds and longer where sleeps
// overrun. The condition gets one more test after the last sleep. It is called without any lock
// held, so it must take the locks it needs itself.
bool eventually(const std::function<bool()>& done, int ms = 20000)
{
    for (int i = 0; i < ms; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// One tunnel client with what it received, per sender, and its breaks.
struct Client {
    // Clients share the conversation GUID, session id and key, so any two of them can read each
    // other's packets when both are built as encrypted.
    explicit Client(int id, bool encrypted = false) : tunnel(timing())
    {
        static const unsigned char key[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
        tunnel.setClientId(id);
        tunnel.setSessionId(40);
        tunnel.setConversationGUID(FGUID(0xABCDEF01u, 2, 3, 4, 5, 6, 7, 8, 9, 10));
        if (encrypted) {
            tunnel.setEncryptor(FRef<FComSessionTunnel::Stream>(new FEncCryptAesEncStream(false, key, 16, nullptr)),
                                FRef<FComSessionTunnel::Stream>(new FEncCryptAesDecStream(false, key, 16, nullptr)));
        }
        tunnel.DataReceived.add(
            new FEventDelegate<Client, FComSessionTunnel, FComSessionTunnel::DataReceivedArg>(this, &Client::onData));
        tunnel.ConnectionBroken.add(new FEventDelegate<Client, FComSessionTunnel, FComSessionTunnel::ConnectionBrokenArg>(
            this, &Client::onBroken));
    }
    ~Client()
    {
        // Unsubscribing must happen in the destructor body. The tunnel is the first member and is
        // therefore destroyed last, after the mutex and the containers that the handlers write to.
        tunnel.DataReceived.remove(
            new FEventDelegate<Client, FComSessionTunnel, FComSessionTunnel::DataReceivedArg>(this, &Client::onData));
        tunnel.ConnectionBroken.remove(
            new FEventDelegate<Client, FComSessionTunnel, FComSessionTunnel::ConnectionBrokenArg>(this,
                                                                                                 &Client::onBroken));
    }
    static FComSessionTunnel::Timing timing()
    {
        FComSessionTunnel::Timing t;
        t.keepAliveMs = 50;
        return t;
    }
    void onData(FComSessionTunnel*, FComSessionTunnel::DataReceivedArg& arg)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Keyed by sender only. sendStream uses a single channel, so each entry is one continuous
        // stream that can be compared as a whole.
        Bytes& to = received[arg.clientId];
        to.insert(to.end(), arg.data, arg.data + arg.length);
    }
    void onBroken(FComSessionTunnel*, FComSessionTunnel::ConnectionBrokenArg& arg)
    {
        std::lock_guard<std::mutex> guard(mutex);
        broken.emplace_back(arg.connectionType, arg.errorCode);
    }
    size_t from(int sender)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return received[sender].size();
    }
    bool connect(unsigned short port, unsigned int ms = 60000)
    {
        const bool ok = tunnel.connectFastTunnel(L"127.0.0.1", port, ms);
        if (ok) {
            tunnel.setDataForwarding(false);
        }
        return ok;
    }

    FComSessionTunnel tunnel;
    std::mutex mutex;
    std::map<int, Bytes> received;
    std::vector<std::pair<int, int>> broken;
};

// The stream a sender writes: deterministic bytes from its id.
Bytes streamOf(int sender, size_t size)
{
    Bytes out(size);
    uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(sender);
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

void sendStream(Client& c, const Bytes& stream)
{
    size_t at = 0;
    uint32_t x = static_cast<uint32_t>(stream.size());
    while (at < stream.size()) {
        x = x * 1664525u + 1013904223u;
        // Pieces are 1 to 60000 bytes, seeded by the stream's length. For 100000 bytes the first x
        // is 4257646975; shifted right by 8 that is 16631433, modulo 60000 it is 11433, so the
        // first piece has 11434 bytes.
        const size_t n = std::min<size_t>(stream.size() - at, 1 + (x >> 8) % 60000);
        c.tunnel.sendData(0, 11, stream.data() + at, static_cast<long>(n), FComSessionTunnel::Reliable);
        at += n;
        // Let the socket drain now and then so that the sender's queue stays small.
        if ((x & 7) == 0) {
            // The low three bits of x run through their eight values in turn, so this comes at
            // every eighth piece. The result is ignored: after two seconds the sender simply goes
            // on.
            eventually([&] { return c.tunnel.isReadyToSend(); }, 2000);
        }
    }
}

TEST(TunnelRelay, ThreeClientsStreamInOrderWithSplitWrites)
{
    TunnelRelay::Switches s;
    s.splitWrites = true;
    TunnelRelay relay(s);
    Client a(1, true), b(2, true), c(3, true);
    ASSERT_TRUE(a.connect(relay.Port()));
    ASSERT_TRUE(b.connect(relay.Port()));
    ASSERT_TRUE(c.connect(relay.Port()));
    EXPECT_EQ(a.tunnel.getConnType(), 0 + FComSessionTunnel::ConnTunnel);
    const size_t size = 3 * 1024 * 1024;
    std::thread ta([&] { sendStream(a, streamOf(1, size)); });
    std::thread tb([&] { sendStream(b, streamOf(2, size)); });
    std::thread tc([&] { sendStream(c, streamOf(3, size)); });
    ta.join();
    tb.join();
    tc.join();
    Client* clients[] = {&a, &b, &c};
    for (int r = 0; r < 3; ++r) {
        for (int s2 = 1; s2 <= 3; ++s2) {
            // r counts from 0 and s2 is a client id from 1, so this skips a client's own stream.
            // With r = 0, client 1 is checked against senders 2 and 3.
            if (s2 == r + 1) {
                continue;
            }
            ASSERT_TRUE(eventually([&] { return clients[r]->from(s2) >= size; }))
                << r << " from " << s2 << ": " << clients[r]->from(s2) << " last " << clients[r]->tunnel.LastReceivedId(s2)
                << " of " << clients[s2 - 1]->tunnel.LastPacketId();
            std::lock_guard<std::mutex> guard(clients[r]->mutex);
            EXPECT_EQ(clients[r]->received[s2], streamOf(s2, size)) << r << " from " << s2;
        }
    }
    // Confirmations keep every sender's queue within one confirmation step
    // of what both others took.
    for (Client* c2 : clients) {
        // Each client queued 3 MiB, so most of it must have been taken off again to get under this
        // bound. It is polled because the last confirmations may still be on their way when the
        // streams are complete.
        EXPECT_TRUE(eventually([&] { return c2->tunnel.UnconfirmedBytes() < 200 * 1024; }));
    }
}

TEST(TunnelRelay, RefusalsFailTheConnect)
{
    struct Row {
        const char* name;
        TunnelRelay::Switches switches;
        int brokenCode;  // 0: no break expected
    };
    // A status the relay refuses with, here 7, comes back unchanged as the error code, while a
    // reply with the wrong magic gives the tunnel's own code -6. Silence only makes the connect
    // time out, and no break is checked for it.
    std::vector<Row> rows(3);
    rows[0] = {"a refused request", {}, 7};
    rows[0].switches.status = 7;
    rows[1] = {"a bad reply magic", {}, -6};
    rows[1].switches.badMagic = true;
    rows[2] = {"a silent relay", {}, 0};
    rows[2].switches.noReply = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TunnelRelay relay(row.switches);
        Client a(1);
        // A relay that answers is waited for as long as a working one; only the
        // silent one must run into the wait, kept short.
        EXPECT_FALSE(a.connect(relay.Port(), row.switches.noReply ? 1000 : 5000));
        // The request itself must have reached the relay in each row, which shows that the connect
        // failed on the answer and not before it.
        EXPECT_TRUE(eventually([&] { return relay.requests() == std::vector<int32_t>{1}; }));
        std::lock_guard<std::mutex> guard(a.mutex);
        if (row.brokenCode != 0) {
            ASSERT_FALSE(a.broken.empty());
            EXPECT_EQ(a.broken[0], std::make_pair(2, row.brokenCode));
            // After a refusal the tunnel must not keep the failed link as its transporter.
            EXPECT_FALSE(a.tunnel.Transporter());
        }
    }
}

TEST(TunnelRelay, DroppedClientBreaksOnceAndOthersGoOn)
{
    TunnelRelay relay;
    Client a(1), b(2), c(3);
    ASSERT_TRUE(a.connect(relay.Port()));
    ASSERT_TRUE(b.connect(relay.Port()));
    ASSERT_TRUE(c.connect(relay.Port()));
    const size_t size = 512 * 1024;
    sendStream(a, streamOf(1, size / 2));
    // Client 1's 256 KiB may still be passing through the relay at this moment, so the drop can
    // fall in the middle of delivery to client 2, which must still get the whole stream.
    relay.dropClient(3);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(c.mutex);
        return !c.broken.empty();
    }));
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        EXPECT_EQ(c.broken[0], std::make_pair(2, -1));
    }
    const Bytes whole = streamOf(1, size / 2);
    sendStream(b, whole);
    ASSERT_TRUE(eventually([&] { return a.from(2) >= whole.size(); }));
    ASSERT_TRUE(eventually([&] { return b.from(1) >= size / 2; }));
    std::lock_guard<std::mutex> guard(a.mutex);
    EXPECT_EQ(a.received[2], whole);
    // Connects were made one after another, which fixes the order. A fourth entry would mean that
    // a client had asked for the tunnel again after the drop.
    EXPECT_EQ(relay.requests(), (std::vector<int32_t>{1, 2, 3}));
}

TEST(TunnelRelay, InjectedPlainPacketsReachNoOneInAnEncryptedConversation)
{
    TunnelRelay relay;
    Client a(1, true), b(2, true);
    ASSERT_TRUE(a.connect(relay.Port()));
    ASSERT_TRUE(b.connect(relay.Port()));
    // A plain packet in client 2's name, id 1 and onwards.
    FComSessionTunnel::TunnelPacketHeader h;
    h.type = 1;
    h.sender = 2;
    h.channel = 11;
    // A 32-byte header and 16 bytes of payload. The buffer below is filled with 0x41 in its full
    // 48 bytes, and write() then covers the first 32.
    h.length = 32 + 16;
    for (int id = 1; id <= 3; ++id) {
        h.packetId = id;
        Bytes p(48, 0x41);
        h.write(p.data());
        relay.inject(p);
    }
    const Bytes real = streamOf(2, 100000);
    sendStream(b, real);
    ASSERT_TRUE(eventually([&] { return a.from(2) >= real.size(); }));
    std::lock_guard<std::mutex> guard(a.mutex);
    // Comparing the whole stream catches two failures. Accepted packets would add their own bytes,
    // and by using up ids 1 to 3 they would also make client 2's real packets with those ids look
    // like duplicates.
    EXPECT_EQ(a.received[2], real);
}

// A socket often reports bytes sent from inside send(), whose caller holds
// the tunnel lock; ReadyToSend must still reach its handlers with the lock
// free, since the session's handler takes its ready-to-send lock, which
// comes before the tunnel lock.
TEST(TunnelRelay, ReadyToSendIsRaisedWithoutTheTunnelLock)
{
    struct Probe {
        FComSessionTunnel* tunnel = nullptr;
        std::mutex mutex;
        std::vector<std::thread> threads;
        int raised = 0;
        int blocked = 0;
        void on(FComSessionTunnel*, FComSessionTunnel::ReadyToSendArg&)
        {
            // Shared with the helper thread, because that thread can outlive this call: if the
            // tunnel lock is held here, the wait below gives up while the helper is still blocked.
            auto taken = std::make_shared<std::promise<void>>();
            std::future<void> done = taken->get_future();
            std::thread other([this, taken] {
                (void)tunnel->isDataForwarding();
                taken->set_value();
            });
            // The helper needs the tunnel lock. If the thread raising this event holds it, the
            // helper cannot finish until the handler returns, so the wait runs out and the call
            // counts as blocked.
            const bool free = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            std::lock_guard<std::mutex> guard(mutex);
            ++raised;
            blocked += free ? 0 : 1;
            // Kept for a join at the end of the test. Joining here would deadlock in exactly the
            // case the probe is meant to detect.
            threads.push_back(std::move(other));
        }
    };
    TunnelRelay relay;
    Client a(1), b(2);
    ASSERT_TRUE(a.connect(relay.Port()));
    ASSERT_TRUE(b.connect(relay.Port()));
    Probe probe;
    probe.tunnel = &a.tunnel;
    a.tunnel.ReadyToSend.add(
        new FEventDelegate<Probe, FComSessionTunnel, FComSessionTunnel::ReadyToSendArg>(&probe, &Probe::on));
    const Bytes piece(2000, 0x17);
    for (int i = 0; i < 50; ++i) {
        a.tunnel.sendData(0, 11, piece.data(), static_cast<long>(piece.size()), FComSessionTunnel::Reliable);
        // Waiting for readiness after each piece keeps the sends apart, which gives the event many
        // occasions to be raised instead of one after a long run.
        ASSERT_TRUE(eventually([&] { return a.tunnel.isReadyToSend(); }));
    }
    ASSERT_TRUE(eventually([&] { return b.from(1) >= 50 * piece.size(); }));
    a.tunnel.ReadyToSend.remove(
        new FEventDelegate<Probe, FComSessionTunnel, FComSessionTunnel::ReadyToSendArg>(&probe, &Probe::on));
    std::lock_guard<std::mutex> guard(probe.mutex);
    EXPECT_GT(probe.raised, 0);
    EXPECT_EQ(probe.blocked, 0);
    for (std::thread& t : probe.threads) {
        t.join();
    }
}

}  // namespace
