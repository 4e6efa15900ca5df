// The session tunnel between real clients of the loopback server: streams of
// three clients over our relay and by forwarding on channel 5009, the relay's
// refusals and a dropped client, the direct link with its fall-back and its
// end when a third client joins, and the faults an intruder can stage.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "FComSessionTunnel.h"
#include "tunnel_room_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KMO_TUNNEL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KMO_TUNNEL_SANITIZED 1
#endif

// Each client's stream: 100 MB in an optimised build; the sanitizers make
// every byte several times dearer, so there a few MB keep the case well
// under a minute (the benchmark moves the full volume).
#if defined(KMO_TUNNEL_SANITIZED) || !defined(NDEBUG)
constexpr size_t StreamBytes = 4u * 1024 * 1024;
#else
constexpr size_t StreamBytes = 100u * 1024 * 1024;
#endif

using Fnv = LoopbackSessionChannels;
constexpr uint64_t FnvStart = 14695981039346656037ull;

// Every member sends its stream to all at once; each other member reads it
// whole, in order, once.
void streamAll(TunnelRoom& r, size_t bytes, size_t maxPiece)
{
    std::vector<std::string> streams;
    for (size_t i = 0; i < r.members.size(); ++i) {
        streams.push_back(pattern(bytes, 100 + static_cast<unsigned>(i)));
    }
    std::vector<std::thread> senders;
    for (size_t i = 0; i < r.members.size(); ++i) {
        senders.emplace_back([&, i] {
            EXPECT_TRUE(r.members[i].service->sendStream(0, streams[i], maxPiece, 7 + static_cast<unsigned>(i)));
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    for (TunnelMember& reader : r.members) {
        for (size_t s = 0; s < r.members.size(); ++s) {
            const TunnelMember& sender = r.members[s];
            if (sender.id == reader.id) {
                continue;
            }
            r.expectStream(reader, sender, streams[s]);
        }
    }
    // The last piece of each stream passes the confirmation step, so every
    // receiver confirms all of it and no sender keeps anything.
    for (TunnelMember& member : r.members) {
        EXPECT_TRUE(r.waitFor([&] { return member.tunnel->UnconfirmedCount() == 0; }, 30000))
            << member.id << " keeps " << member.tunnel->UnconfirmedCount();
    }
}

TEST(SessionTunnelLoopback, ThreeClientsStreamOverTheRelayAndByForwarding)
{
    struct Row {
        const char* name;
        bool relay;
        int connType;
        const char* connector;
    };
    for (const Row& row : {Row{"relay with split writes", true, FComSessionTunnel::ConnTunnel, "/Tunnel"},
                           Row{"forwarding on 5009", false, FComSessionTunnel::ConnForwarding, ""}}) {
        SCOPED_TRACE(row.name);
        TunnelRoomOptions options;
        if (row.relay) {
            TunnelRelaySwitches s;
            s.splitWrites = true;
            options.relay = s;
        }
        TunnelRoom r(options);
        for (int i = 0; i < 3; ++i) {
            r.add();
        }
        for (TunnelMember& m : r.members) {
            EXPECT_EQ(m.tunnel->getConnType(), row.connType);
            const std::string connector = m.client->session->Connector().c_str();
            const std::string suffix = row.connector;
            EXPECT_TRUE(connector.size() >= suffix.size() &&
                        connector.compare(connector.size() - suffix.size(), suffix.size(), suffix) == 0)
                << connector;
            EXPECT_EQ(connector.find(row.relay ? "/P2P" : "/"), std::string::npos) << connector;
        }
        if (row.relay) {
            // One request per client, each for the session's own conversation.
            EXPECT_EQ(r.relay->requests(), (std::vector<int32_t>{1, 2, 3}));
            const auto session = r.room.meetings.session(r.sessionId);
            ASSERT_TRUE(session);
            EXPECT_EQ(r.members[0].tunnel->ConversationGUID(),
                      LoopbackSessionMeetings::tunnelGuid(r.sessionId, session->key));
            // Each told the server once that its tunnel is up.
            EXPECT_TRUE(r.room.meetings.waitFor([&] {
                const auto now = r.room.meetings.session(r.sessionId);
                for (const auto& member : now->members) {
                    if (member.tunnelNotices != 1) {
                        return false;
                    }
                }
                return now->members.size() == 3;
            }));
        }
        const uint64_t forwardedBefore = r.forwardedBytes();
        streamAll(r, StreamBytes, 64 * 1024);
        if (row.relay) {
            EXPECT_EQ(r.forwardedBytes(), forwardedBefore);
        } else {
            EXPECT_GT(r.forwardedBytes(), 2 * StreamBytes);
        }
    }
}

TEST(SessionTunnelLoopback, ARelayThatFailsTheTunnelEndsTheSession)
{
    struct Row {
        const char* name;
        TunnelRelaySwitches switches;
    };
    std::vector<Row> rows(3);
    rows[0].name = "a refused request";
    rows[0].switches.status = 7;
    rows[1].name = "a bad reply magic";
    rows[1].switches.badMagic = true;
    rows[2].name = "a silent relay";
    rows[2].switches.noReply = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TunnelRoomOptions options;
        options.relay = row.switches;
        options.fastTunnelTimeoutMs = 1500;
        TunnelRoom r(options);
        MeetingClient& client = r.room.connect();
        client.session->clearRecords();
        ASSERT_TRUE(client.session->open(L"4.1", L"3.30.0001", 25, L"pw", L"", L"", 0, L"creator", L"", L""));
        EXPECT_TRUE(client.session->waitForRecord("Event:StateChange 2", 30000));
        // Online or not yet when the connect fails, the session ends through
        // the error state.
        const auto states = client.session->recordsWithPrefix("Event:StateChange");
        const auto error = std::find(states.begin(), states.end(), "Event:StateChange 1024");
        ASSERT_NE(error, states.end());
        EXPECT_EQ(std::find(error, states.end(), "Event:StateChange 2") - error, 1);
        EXPECT_FALSE(client.session->FastTunnelConnected());
        EXPECT_EQ(r.relay->requests(), std::vector<int32_t>{1});
        EXPECT_EQ(r.room.received(client.link, "SessionTunnelConnected").size(), 0u);
    }
}

// The relay holds its answer: the join's tunnel connect waits for it on a
// thread of its own while the receive thread goes on with what the server
// sends. The session goes online and answers an echo, its tunnel data going
// through the server; once the relay accepts, they take the tunnel.
TEST(SessionTunnelLoopback, TheSessionGoesOnWhileTheRelayHoldsItsAnswer)
{
    TunnelRoomOptions options;
    options.relay = TunnelRelaySwitches();
    // Only the relay's answer ends the wait.
    options.fastTunnelTimeoutMs = 600000;
    TunnelRoom r(options);
    r.relay->holdAnswers();
    struct Release {
        TunnelRelay& relay;
        ~Release() { relay.releaseAnswers(); }
    } release{*r.relay};
    MeetingClient& client = r.room.connect();
    client.session->clearRecords();
    ASSERT_TRUE(client.session->open(L"4.1", L"3.30.0001", 25, L"pw", L"", L"", 0, L"creator", L"", L""));
    ASSERT_TRUE(r.waitFor([&] { return r.relay->requests().size() == 1; }, 30000));
    ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 40", 20000));
    ASSERT_TRUE(client.session->sendEcho(9));
    ASSERT_TRUE(client.session->waitForRecord("Event:EchoReplyReceived 9", 20000));
    EXPECT_FALSE(client.session->FastTunnelConnected());
    EXPECT_EQ(client.liveTunnel->getConnType(), FComSessionTunnel::ConnForwarding);
    EXPECT_TRUE(r.room.received(client.link, "SessionTunnelConnected").empty());
    r.relay->releaseAnswers();
    ASSERT_TRUE(r.room.waitReceived(client.link, "SessionTunnelConnected"));
    EXPECT_TRUE(client.session->FastTunnelConnected());
    EXPECT_EQ(client.liveTunnel->getConnType(), FComSessionTunnel::ConnTunnel);
    EXPECT_EQ(client.session->State(), FComSession::StateOnline);
    EXPECT_EQ(r.relay->requests(), std::vector<int32_t>{1});
}

// Join replies that come while the first one's connect waits for the relay
// start no second connect and leave the waiting one alone: one request at
// the relay, and the tunnel is up once the relay accepts.
TEST(SessionTunnelLoopback, MoreJoinRepliesWhileTheConnectWaitsStartNoSecond)
{
    TunnelRoomOptions options;
    options.relay = TunnelRelaySwitches();
    options.fastTunnelTimeoutMs = 600000;
    TunnelRoom r(options);
    r.relay->holdAnswers();
    struct Release {
        TunnelRelay& relay;
        ~Release() { relay.releaseAnswers(); }
    } release{*r.relay};
    r.room.meetings.holdJoinNotice(1, true);
    MeetingClient& client = r.room.connect();
    ASSERT_TRUE(client.session->open(L"4.1", L"3.30.0001", 25, L"pw", L"", L"", 0, L"creator", L"", L""));
    ASSERT_TRUE(r.waitFor([&] { return r.relay->requests().size() == 1; }, 30000));
    const auto session = r.room.meetings.session(client.session->SessionId().iSessionId);
    ASSERT_TRUE(session);
    const std::string reply = "<SessionConnectReply><base><bSuccess>true</bSuccess></base><iClientId>1</iClientId>"
                              "<iSessionKey>" + std::to_string(session->key) + "</iSessionKey>"
                              "<strFastTunnelServer>127.0.0.1</strFastTunnelServer><iFastTunnelPort>" +
                              std::to_string(r.relay->Port()) + "</iFastTunnelPort></SessionConnectReply>";
    for (int i = 0; i < 3; ++i) {
        r.room.layers[client.link]->pushRecord(reply);
    }
    // An echo round trip: the replies before it are handled.
    ASSERT_TRUE(client.session->sendEcho(4));
    ASSERT_TRUE(client.session->waitForRecord("Event:EchoReplyReceived 4", 20000));
    EXPECT_EQ(client.book->linesStarting("SessionManager", "Fast tunnel connect already under way: none started for "
                                                           "this join reply")
                  .size(),
              3u);
    EXPECT_EQ(client.session->State(), FComSession::StateJoining);
    r.room.meetings.holdJoinNotice(1, false);
    r.room.meetings.notify(client.link, 4);
    ASSERT_TRUE(client.session->waitForRecord("Event:StateChange 40", 20000));
    r.relay->releaseAnswers();
    ASSERT_TRUE(r.room.waitReceived(client.link, "SessionTunnelConnected"));
    EXPECT_EQ(client.liveTunnel->getConnType(), FComSessionTunnel::ConnTunnel);
    EXPECT_EQ(r.relay->requests(), std::vector<int32_t>{1});
}

TEST(SessionTunnelLoopback, ADroppedClientLeavesAtOnceAndTheOthersGoOn)
{
    TunnelRoomOptions options;
    options.relay = TunnelRelaySwitches();
    TunnelRoom r(options);
    for (int i = 0; i < 3; ++i) {
        r.add();
    }
    const size_t bytes = 3 * 1024 * 1024;
    std::vector<std::string> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(pattern(bytes, 300 + static_cast<unsigned>(i)));
    }
    std::vector<std::thread> senders;
    for (size_t i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] {
            const bool whole = r.members[i].service->sendStream(0, streams[i], 32 * 1024, 11 + static_cast<unsigned>(i));
            if (i < 2) {
                EXPECT_TRUE(whole);
            }
        });
    }
    // Mid-stream: once a third of client 2's stream reached client 1.
    ASSERT_TRUE(r.waitFor([&] { return r.members[0].service->received()[2].bytes >= bytes / 3; }));
    r.relay->dropClient(3);
    EXPECT_TRUE(TunnelRoom::disconnected(r.members[2]));
    for (std::thread& t : senders) {
        t.join();
    }
    for (size_t reader = 0; reader < 2; ++reader) {
        const size_t sender = 1 - reader;
        r.expectStream(r.members[reader], r.members[sender], streams[sender]);
        // What came of the dropped client's stream is its beginning, once.
        const auto partial = r.members[reader].service->received()[3];
        EXPECT_LE(partial.bytes, bytes);
        EXPECT_EQ(partial.hash, Fnv::fnv(FnvStart, streams[2].substr(0, partial.bytes)));
    }
    // No second request for the conversation.
    EXPECT_EQ(r.relay->requests(), (std::vector<int32_t>{1, 2, 3}));
}

// The direct link of the first two members: client 2's join notice waits
// until client 1 listens. intruder runs while client 1 listens, before the
// notice goes.
TunnelRoomOptions directOptions()
{
    TunnelRoomOptions options;
    options.useDirect = true;
    options.directAllowed = true;
    options.directPort = freeTcpPort();
    return options;
}

void linkDirect(TunnelRoom& r, const std::function<void()>& intruder = {})
{
    r.room.meetings.holdJoinNotice(2, true);
    r.add();
    TunnelMember& second = r.add(false);
    ASSERT_TRUE(r.waitFor([&] { return portListening(r.options.directPort); }, 30000));
    if (intruder) {
        intruder();
    }
    r.room.meetings.holdJoinNotice(2, false);
    r.room.meetings.notify(second.client->link, 4);
    ASSERT_TRUE(r.online(second));
    r.started(second);
}

TEST(SessionTunnelLoopback, DirectLinkCarriesTheStreamsAndFallsBackToForwarding)
{
    TunnelRoom r(directOptions());
    linkDirect(r);
    for (size_t i = 0; i < 2; ++i) {
        TunnelMember& m = r.members[i];
        EXPECT_TRUE(r.waitFor([&] { return m.tunnel->getConnType() == FComSessionTunnel::ConnDirect; }, 30000));
        const std::string connector = m.client->session->Connector().c_str();
        EXPECT_NE(connector.find("/P2P"), std::string::npos) << connector;
    }

    const size_t bytes = 3 * 1024 * 1024;
    const std::string a = pattern(bytes, 501), b = pattern(bytes, 502);
    // The first half goes over the link alone: the server relays nothing.
    // The link closes as soon as both halves are sent, with what is still on
    // its way; the second half goes by forwarding.
    auto send = [&](size_t from, size_t size) {
        std::thread ta([&] { EXPECT_TRUE(r.members[0].service->sendStream(0, a.substr(from, size), 16 * 1024, 1)); });
        std::thread tb([&] { EXPECT_TRUE(r.members[1].service->sendStream(0, b.substr(from, size), 16 * 1024, 2)); });
        ta.join();
        tb.join();
    };
    send(0, bytes / 2);
    EXPECT_EQ(r.forwardedBytes(), 0u);
    r.members[0].tunnel->closeDirectConnection();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(r.waitFor(
            [&] { return r.members[i].tunnel->getConnType() == FComSessionTunnel::ConnForwarding; }, 30000));
    }
    send(bytes / 2, bytes - bytes / 2);
    r.expectStream(r.members[1], r.members[0], a);
    r.expectStream(r.members[0], r.members[1], b);
    EXPECT_GT(r.forwardedBytes(), 0u);
}

TEST(SessionTunnelLoopback, AThirdClientJoiningClosesTheDirectLink)
{
    TunnelRoom r(directOptions());
    linkDirect(r);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(r.waitFor([&] { return r.members[i].tunnel->getConnType() == FComSessionTunnel::ConnDirect; },
                              30000));
    }
    r.add();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(r.waitFor(
            [&] { return r.members[i].tunnel->getConnType() == FComSessionTunnel::ConnForwarding; }, 30000));
    }
    streamAll(r, 512 * 1024, 16 * 1024);
}

TEST(SessionTunnelLoopback, TheListenerClosesAnotherAddressAndStillLinks)
{
    TunnelRoom r(directOptions());
    bool closed = false;
    linkDirect(r, [&] {
        RawPeer other("127.0.0.3", r.options.directPort);
        ASSERT_TRUE(other.connected());
        other.send(directRecord(r.sessionId, true));
        closed = other.closedByPeer();
    });
    EXPECT_TRUE(closed);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(r.waitFor([&] { return r.members[i].tunnel->getConnType() == FComSessionTunnel::ConnDirect; },
                              30000));
    }
}

// A socket at client 2's address that knows the session number takes the
// listener while client 2's notice is held back: it reads only ciphertext,
// its plain packets reach no service, and once it closes, client 1 falls
// back to forwarding and resends what it did not confirm to client 2.
TEST(SessionTunnelLoopback, AnIntruderAtThePeersAddressReadsOnlyCiphertext)
{
    TunnelRoom r(directOptions());
    r.room.meetings.holdJoinNotice(2, true);
    TunnelMember& first = r.add();
    TunnelMember& second = r.add(false);
    const unsigned short port = r.options.directPort;
    ASSERT_TRUE(r.waitFor([&] { return portListening(port); }, 30000));
    RawPeer intruder("127.0.0.1", port);
    ASSERT_TRUE(intruder.connected());
    intruder.send(directRecord(r.sessionId, true));
    EXPECT_EQ(intruder.receive(12), directRecord(r.sessionId, false));
    ASSERT_TRUE(r.waitFor([&] { return first.tunnel->getConnType() == FComSessionTunnel::ConnDirect; }, 30000));

    // Fixed pieces: packet n carries bytes [(n-1)*piece, n*piece).
    const size_t piece = 4000;
    const int packets = 20;
    const std::string plain = pattern(piece * packets, 601);
    for (int n = 0; n < packets; ++n) {
        ASSERT_TRUE(first.service->waitForRoom());
        ASSERT_TRUE(first.service->sendTunnelData(0, plain.data() + n * piece, static_cast<long>(piece), true));
    }
    int read = 0;
    while (read < packets) {
        RawPacket p;
        ASSERT_TRUE(readPacket(intruder, p));
        if (p.header.type != FComSessionTunnel::Reliable) {
            continue;
        }
        ++read;
        EXPECT_EQ(p.header.packetId, read);
        EXPECT_EQ(p.header.encrypted, 1);
        ASSERT_GE(p.payload.size(), piece);
        EXPECT_NE(std::string(p.payload.begin(), p.payload.begin() + piece), plain.substr((read - 1) * piece, piece));
    }
    // Plain data in client 2's name, then a confirmation of the first five.
    for (int id = 1; id <= 3; ++id) {
        intruder.send(tunnelPacket(FComSessionTunnel::Reliable, id, 2, 0, TunnelStreamService::Channel,
                                std::vector<uint8_t>(100, 0x41)));
    }
    const int confirmed = 5;
    intruder.send(tunnelPacket(FComSessionTunnel::Confirmation, confirmed, 2, 1, 0, {}));
    ASSERT_TRUE(r.waitFor([&] { return first.tunnel->LastConfirmedId(2) == confirmed; }, 30000));

    // Client 2 goes online; its own attempt finds no listener.
    r.room.meetings.holdJoinNotice(2, false);
    r.room.meetings.notify(second.client->link, 4);
    ASSERT_TRUE(r.online(second));
    r.started(second);
    EXPECT_TRUE(second.client->session->DirectTried());
    intruder.close();
    ASSERT_TRUE(r.waitFor([&] { return first.tunnel->getConnType() == FComSessionTunnel::ConnForwarding; }, 30000));
    const std::string resent = plain.substr(confirmed * piece);
    r.expectStream(second, first, resent);
    EXPECT_EQ(first.service->received()[2].bytes, 0u);
}

TEST(SessionTunnelLoopback, InjectedPlainPacketsReachNoService)
{
    TunnelRoomOptions options;
    options.relay = TunnelRelaySwitches();
    TunnelRoom r(options);
    r.add();
    r.add();
    for (int id = 1; id <= 3; ++id) {
        r.relay->inject(tunnelPacket(FComSessionTunnel::Reliable, id, 2, 0, TunnelStreamService::Channel,
                                  std::vector<uint8_t>(64, 0x41)));
        r.relay->inject(tunnelPacket(FComSessionTunnel::Reliable, id, 1, 0, TunnelStreamService::Channel,
                                  std::vector<uint8_t>(64, 0x42)));
    }
    streamAll(r, 1024 * 1024, 16 * 1024);
}

// A participant of the conversation that never confirms: the sender's queue
// stops at its bound, dropping the oldest, and the others keep streaming.
TEST(SessionTunnelLoopback, ANonConfirmingClientMakesTheQueuePassItsBound)
{
    const uint64_t bound = 1024 * 1024;
    FComSetTunnelQueueMaxLength(bound);
    {
        TunnelRoomOptions options;
        options.relay = TunnelRelaySwitches();
        TunnelRoom r(options);
        r.add();
        r.add();
        // The silent member: it announces itself with one keep-alive and
        // reads everything, confirming nothing.
        RawPeer silent("127.0.0.1", r.relay->Port());
        ASSERT_TRUE(silent.connected());
        std::vector<uint8_t> request(28);
        const auto session = r.room.meetings.session(r.sessionId);
        ASSERT_TRUE(session);
        FComSessionTunnel::writeTunnelRequest(request.data(),
                                              LoopbackSessionMeetings::tunnelGuid(r.sessionId, session->key), 9);
        silent.send(request);
        ASSERT_EQ(silent.receive(8).size(), 8u);
        silent.send(tunnelPacket(FComSessionTunnel::Reliable, 1, 9, 0, TunnelStreamService::Channel, {}));
        std::atomic<bool> stop{false};
        std::thread drain([&] {
            RawPacket p;
            while (!stop.load() && readPacket(silent, p)) {
            }
        });
        ASSERT_TRUE(r.waitFor([&] { return r.members[0].tunnel->LastReceivedId(9) == 1; }));
        const std::string stream = pattern(4 * bound, 701);
        EXPECT_TRUE(r.members[0].service->sendStream(0, stream, 32 * 1024, 3));
        r.expectStream(r.members[1], r.members[0], stream);
        // Client 2 confirmed everything; the silent member holds the queue
        // at its bound.
        EXPECT_GT(r.members[0].tunnel->UnconfirmedBytes(), static_cast<int64_t>(bound / 2));
        EXPECT_LE(r.members[0].tunnel->UnconfirmedBytes(), static_cast<int64_t>(bound));
        EXPECT_LT(r.members[0].tunnel->UnconfirmedCount(), r.members[0].tunnel->LastPacketId());
        stop.store(true);
        silent.shutdown();
        drain.join();
    }
    FComSetTunnelQueueMaxLength(0);
}

// A session let go right after it left its server, while its tunnel still
// carries data, ends cleanly.
TEST(SessionTunnelLoopback, ASessionReleasedRightAfterDisconnecting)
{
    for (const bool relay : {true, false}) {
        SCOPED_TRACE(relay ? "relay" : "forwarding");
        TunnelRoomOptions options;
        if (relay) {
            options.relay = TunnelRelaySwitches();
        }
        TunnelRoom r(options);
        r.add();
        TunnelMember& second = r.add();
        const std::string stream = pattern(2 * 1024 * 1024, 801);
        std::thread sender([&] { r.members[0].service->sendStream(0, stream, 32 * 1024, 4); });
        ASSERT_TRUE(r.waitFor([&] { return second.service->received()[1].bytes > 0; }));
        second.client->session->detachAllServices();
        second.client->session->disconnectServer();
        second.service = nullptr;
        second.client->session = nullptr;
        r.members.pop_back();
        sender.join();
    }
}

}  // namespace
