// The tunnel's threads through real sessions: services sending tunnel data
// from the ready-to-send passes while the direct attempt blocks the message
// threads, a fast tunnel that breaks while its session's services send, and
// the join's fast-tunnel connect thread beside the receive thread and at the
// session's end.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "FComSessionTunnel.h"
#include "tunnel_room_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Sends one piece from each ready-to-send pass while sending is on, the
// last piece past the confirmation step.
class PassSender : public TunnelStreamService {
public:
    using TunnelStreamService::TunnelStreamService;

    void onTunnelReadyToSend() override
    {
        TunnelStreamService::onTunnelReadyToSend();
        if (!m_on.load()) {
            return;
        }
        const bool last = m_last.exchange(false);
        const std::string piece(last ? ConfirmStep + 1000 : 1000, static_cast<char>('a' + m_count % 26));
        // A piece is counted under the same lock as its send: a count read
        // between the two would put a piece sent before the reader's
        // service was attached (and so dropped there) among the later ones.
        std::lock_guard<std::mutex> guard(m_sendLock);
        if (sendTunnelData(0, piece.data(), static_cast<long>(piece.size()), true)) {
            ++m_count;
            m_bytes.fetch_add(piece.size());
            if (last) {
                m_on.store(false);
            }
        }
    }
    void setOn(bool on) { m_on.store(on); }
    // The next piece is the last.
    void finish() { m_last.store(true); }
    bool done() const { return !m_on.load() && !m_last.load(); }
    size_t bytes() const
    {
        std::lock_guard<std::mutex> guard(m_sendLock);
        return m_bytes.load();
    }

private:
    mutable std::mutex m_sendLock;
    std::atomic<bool> m_on{false};
    std::atomic<bool> m_last{false};
    std::atomic<size_t> m_bytes{0};
    std::atomic<int> m_count{0};
};

TEST(SessionTunnelLoopbackThreads, PassesSendWhileTheDirectAttemptRuns)
{
    TunnelRoomOptions options;
    options.useDirect = true;
    options.directAllowed = true;
    options.directPort = freeTcpPort();
    // The attempt must outlast the sending it is made to run beside, however
    // slow the build: it ends as soon as client 2 connects.
    options.directTimeoutMs = 60000;
    TunnelRoom r(options);
    r.room.meetings.holdJoinNotice(2, true);
    TunnelMember& first = r.add();
    FReference<PassSender> sender(new PassSender(77));
    sender->start();
    first.client->session->attachService(sender);
    TunnelMember& second = r.add(false);
    // Client 1 waits in its attempt on its message thread; its passes go on,
    // forwarding to client 2 through the server.
    ASSERT_TRUE(r.waitFor([&] { return portListening(r.options.directPort); }, 30000));
    sender->setOn(true);
    const size_t before = sender->bytes();
    ASSERT_TRUE(r.waitFor([&] { return sender->bytes() > before + 20000; }, 30000));
    r.room.meetings.holdJoinNotice(2, false);
    r.room.meetings.notify(second.client->link, 4);
    ASSERT_TRUE(r.online(second));
    r.started(second);
    for (TunnelMember* m : {&first, &second}) {
        EXPECT_TRUE(r.waitFor([&] { return m->tunnel->getConnType() == FComSessionTunnel::ConnDirect; }, 30000));
    }
    // Over the link now: what is sent from here on arrives.
    const size_t online = sender->bytes();
    ASSERT_TRUE(r.waitFor([&] { return sender->bytes() > online + 200000; }));
    sender->finish();
    ASSERT_TRUE(r.waitFor([&] { return sender->done(); }));
    EXPECT_TRUE(r.waitFor([&] { return second.service->received()[1].bytes >= sender->bytes() - online; }));
    EXPECT_TRUE(r.waitFor([&] { return first.tunnel->UnconfirmedCount() == 0; }));
    // The link carried it all: a stream broken at its start would have sent
    // both back to forwarding.
    for (TunnelMember* m : {&first, &second}) {
        EXPECT_EQ(m->tunnel->getConnType(), 0 + FComSessionTunnel::ConnDirect);
    }
    first.client->session->detachService(sender);
}

TEST(SessionTunnelLoopbackThreads, AFastTunnelBreakRacesTheSends)
{
    TunnelRoomOptions options;
    options.relay = TunnelRelaySwitches();
    TunnelRoom r(options);
    for (int i = 0; i < 3; ++i) {
        r.add();
    }
    FReference<PassSender> passes(new PassSender(78));
    passes->start();
    r.members[0].client->session->attachService(passes);
    passes->setOn(true);
    const std::string stream = pattern(2 * 1024 * 1024, 901);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] { r.members[i].service->sendStream(0, stream, 16 * 1024, 5 + unsigned(i)); });
    }
    ASSERT_TRUE(r.waitFor([&] { return r.members[1].service->received()[1].bytes > 100000; }));
    r.relay->dropClient(1);
    EXPECT_TRUE(TunnelRoom::disconnected(r.members[0]));
    for (std::thread& t : senders) {
        t.join();
    }
    // Clients 2 and 3 keep their streams whole.
    for (size_t reader = 1; reader < 3; ++reader) {
        const size_t from = 3 - reader;
        r.expectStream(r.members[reader], r.members[from], stream);
    }
    EXPECT_EQ(r.relay->requests(), (std::vector<int32_t>{1, 2, 3}));
    r.members[0].client->session->detachService(passes);
}

// The session goes right after it left its server, while the tunnel's and
// the session's threads still carry its data.
TEST(SessionTunnelLoopbackThreads, ReleasedRightAfterDisconnecting)
{
    TunnelRoomOptions options;
    options.relay = TunnelRelaySwitches();
    TunnelRoom r(options);
    r.add();
    TunnelMember& second = r.add();
    FReference<PassSender> passes(new PassSender(79));
    passes->start();
    second.client->session->attachService(passes);
    passes->setOn(true);
    const std::string stream = pattern(1024 * 1024, 902);
    std::thread sender([&] { r.members[0].service->sendStream(0, stream, 16 * 1024, 6); });
    ASSERT_TRUE(r.waitFor([&] { return second.service->received()[1].bytes > 0 && passes->bytes() > 0; }));
    second.client->session->disconnectServer();
    second.client->session->detachAllServices();
    passes = nullptr;
    second.service = nullptr;
    second.client->session = nullptr;
    r.members.pop_back();
    sender.join();
}

// A relay that holds its answer keeps the join's connect thread waiting;
// the answers released at the scope's end whatever happened.
struct HeldRelay {
    explicit HeldRelay(TunnelRelay& relay) : relay(relay) { relay.holdAnswers(); }
    ~HeldRelay() { relay.releaseAnswers(); }
    TunnelRelay& relay;
};

TunnelRoomOptions heldRelayOptions()
{
    TunnelRoomOptions options;
    options.relay = TunnelRelaySwitches();
    // Only the relay's answer, or the session's end, ends the wait.
    options.fastTunnelTimeoutMs = 600000;
    return options;
}

// The connect thread's result (forwarding off, the tunnel notice) meets the
// receive thread handling echo replies and a thread sending echoes.
TEST(SessionTunnelLoopbackThreads, TheTunnelConnectEndsWhileMessagesArrive)
{
    TunnelRoom r(heldRelayOptions());
    HeldRelay held(*r.relay);
    MeetingClient& client = r.room.connect();
    ASSERT_TRUE(client.session->open(L"4.1", L"3.30.0001", 25, L"pw", L"", L"", 0, L"creator", L"", L""));
    ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 40", 20000));
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::thread echoes([&] {
        while (sending.load()) {
            if (client.session->sendEcho(sent.load() + 1)) {
                const int id = sent.fetch_add(1) + 1;
                client.session->waitForRecord("Event:EchoReplyReceived " + std::to_string(id), 20000);
            }
        }
    });
    ASSERT_TRUE(client.session->waitForRecord("Event:EchoReplyReceived 3", 20000));
    r.relay->releaseAnswers();
    EXPECT_TRUE(r.room.waitReceived(client.link, "SessionTunnelConnected"));
    const int before = sent.load();
    EXPECT_TRUE(client.session->waitForRecord("Event:EchoReplyReceived " + std::to_string(before + 2), 20000));
    sending.store(false);
    echoes.join();
    EXPECT_TRUE(client.session->FastTunnelConnected());
    EXPECT_EQ(client.liveTunnel->getConnType(), FComSessionTunnel::ConnTunnel);
}

// The session ends, disconnected or shut down, while its connect thread
// waits for the relay: the wait is cancelled and the thread joined, and the
// session's end never tells the server the tunnel is up.
TEST(SessionTunnelLoopbackThreads, TheSessionEndsWhileItsTunnelConnectWaits)
{
    for (bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shut down" : "disconnected");
        TunnelRoom r(heldRelayOptions());
        HeldRelay held(*r.relay);
        MeetingClient& client = r.room.connect();
        ASSERT_TRUE(client.session->open(L"4.1", L"3.30.0001", 25, L"pw", L"", L"", 0, L"creator", L"", L""));
        ASSERT_TRUE(r.waitFor([&] { return r.relay->requests().size() == 1; }, 30000));
        ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 40", 20000));
        if (shutdown) {
            client.session->shutdown();
        } else {
            client.session->disconnectServer();
            ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 2", 20000));
        }
        client.session->detachAllServices();
        client.session = nullptr;
        EXPECT_EQ(client.book->linesStarting("Tunnel", "Fast tunnel cancelled.").size(), 1u);
        EXPECT_TRUE(r.room.received(client.link, "SessionTunnelConnected").empty());
    }
}

}  // namespace
