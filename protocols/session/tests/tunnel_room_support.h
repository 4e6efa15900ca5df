#pragma once

// Real sessions with real tunnels in one meeting of the loopback server: the
// server's data channels carry forwarding on channel 5009, our relay (when
// asked) carries the fast tunnel, and each client runs a service that sends
// its stream through the tunnel and hashes what arrives per sender.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "LoopbackSessionChannels.h"
#include "TunnelRelay.h"
#include "channel_stream_service.h"
#include "session_meetings_support.h"
#include "tunnel_peer_support.h"

namespace FSpace::Testing {
using FSpace::Server::Bytes;
using Server::LoopbackSessionChannels;
using Server::LoopbackSessionMeetings;

// Reads its channel like StreamService and sends through the tunnel.
class TunnelStreamService : public StreamService {
public:
    static constexpr int Channel = 20;
    // Payload bytes a receiver takes before it confirms.
    static constexpr size_t ConfirmStep = 40960;

    explicit TunnelStreamService(unsigned int guid) : StreamService(guid, Channel, 6) {}

    void onTunnelReadyToSend() override
    {
        {
            std::lock_guard<std::mutex> guard(m_roomLock);
            ++m_readyPasses;
        }
        m_room.notify_all();
    }

    // Waits until the tunnel takes more; false when the service stopped or
    // nothing moved for stallMs.
    bool waitForRoom(int stallMs = 60000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
        std::unique_lock<std::mutex> lock(m_roomLock);
        for (;;) {
            if (State() != ServiceRunning) {
                return false;
            }
            lock.unlock();
            const bool room = canSendTunnelData();
            lock.lock();
            if (room) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // Readiness also follows sends completing on the socket's thread,
            // which raise no pass: look again shortly.
            m_room.wait_for(lock, std::chrono::milliseconds(2));
        }
    }

    // Sends the bytes to target reliably, in pieces of 1..maxPiece bytes
    // (seeded), each when the tunnel has room. The last piece is larger than
    // the confirmation step, so every receiver confirms the whole stream.
    // False when the service stopped or the tunnel stalled.
    bool sendStream(int target, const std::string& bytes, size_t maxPiece, unsigned seed)
    {
        std::mt19937 random(seed);
        const size_t tail = std::min(bytes.size(), ConfirmStep + 4096);
        const size_t body = bytes.size() - tail;
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t n = at < body ? std::min<size_t>(1 + random() % maxPiece, body - at) : bytes.size() - at;
            if (!waitForRoom()) {
                return false;
            }
            if (!sendTunnelData(target, bytes.data() + at, static_cast<long>(n), true)) {
                return false;
            }
            sent.fetch_add(n);
            at += n;
        }
        return true;
    }

    std::atomic<size_t> sent{0};

private:
    std::mutex m_roomLock;
    std::condition_variable m_room;
    size_t m_readyPasses = 0;
};

struct TunnelMember {
    MeetingClient* client = nullptr;
    FComSessionTunnel* tunnel = nullptr;  // owned by the session
    int id = 0;
    FReference<TunnelStreamService> service;
};

struct TunnelRoomOptions {
    bool encrypted = true;              // client-to-client encryption
    std::optional<TunnelRelaySwitches> relay;  // none: forwarding on 5009
    bool useDirect = false;             // the join reply's bUseDirect
    bool directAllowed = false;         // the clients' tunnel properties
    unsigned short directPort = 0;
    unsigned int directTimeoutMs = 3000;
    int grant = 1 << 20;
    unsigned int fastTunnelTimeoutMs = 10000;
    FComSessionTunnel::Timing tunnel = defaultTiming();

    static FComSessionTunnel::Timing defaultTiming()
    {
        FComSessionTunnel::Timing t;
        // A resend the throttle skipped is retried soon, not after 10 s.
        t.resendThrottleMs = 500;
        return t;
    }
};

class TunnelRoom {
public:
    explicit TunnelRoom(const TunnelRoomOptions& options = TunnelRoomOptions())
        : room(options.encrypted ? std::string() : std::string("kmo.server.semiencryption=true;")),
          channels(room.meetings.channels()), options(options)
    {
        room.liveTunnels = options.tunnel;
        room.timing.fastTunnelTimeoutMs = options.fastTunnelTimeoutMs;
        room.timing.directTimeoutMs = options.directTimeoutMs;
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = options.grant;
        script.useDirect = options.useDirect;
        if (options.relay) {
            relay = std::make_unique<TunnelRelay>(*options.relay);
            script.fastTunnelServer = L"127.0.0.1";
            script.fastTunnelPort = relay->Port();
        }
        room.meetings.setJoinScript(script);
    }

    ~TunnelRoom()
    {
        EXPECT_EQ(channels.violations(), std::vector<std::string>());
        for (TunnelMember& member : members) {
            member.client->session->detachAllServices();
        }
        for (auto& layer : room.layers) {
            layer->useChannels(nullptr);
        }
    }

    // A client that opens the session (the first) or joins it. Unless wait,
    // the join is only sent (its notice may be held back): call started().
    TunnelMember& add(bool wait = true)
    {
        MeetingClient& client = room.connect();
        client.session->setTunnelProperties(options.directAllowed, options.directPort,
                                            options.directTimeoutMs, false, false);
        TunnelMember& member = members.emplace_back();
        member.client = &client;
        member.tunnel = client.liveTunnel;
        if (sessionId == 0) {
            sessionId = room.open(client);
            EXPECT_NE(sessionId, 0);
        } else if (wait) {
            EXPECT_TRUE(room.join(client, sessionId));
        } else {
            EXPECT_TRUE(client.session->join(sessionId, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr));
            return member;
        }
        started(member);
        return member;
    }

    // Once the member is online: its id and its running service. With a
    // relay, once its tunnel is up too (the connect ends after the join).
    void started(TunnelMember& member)
    {
        if (relay) {
            EXPECT_TRUE(room.waitReceived(member.client->link, "SessionTunnelConnected"));
        }
        member.id = member.client->session->ClientId();
        member.service = new TunnelStreamService(static_cast<unsigned int>(1000 + members.size()));
        member.service->start();
        member.client->session->attachService(member.service);
        EXPECT_EQ(member.service->State(), FComSessionService::ServiceRunning);
    }

    bool online(TunnelMember& member, int timeoutMs = 30000)
    {
        return member.client->session->waitForRecord("Event:StateChange 40", timeoutMs) &&
               member.client->session->waitForPrefix("Hook:onSessionJoined", timeoutMs);
    }

    // The session left its server: its connection ended.
    static bool disconnected(const TunnelMember& member, int timeoutMs = 30000)
    {
        return member.client->session->waitForRecord("Event:StateChange 2", timeoutMs);
    }

    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 120000) const
    {
        return channels.waitFor(pred, timeoutMs);
    }

    // What arrives at reader from sender is exactly bytes (waited for).
    void expectStream(TunnelMember& reader, const TunnelMember& sender, const std::string& bytes) const
    {
        SCOPED_TRACE("from " + std::to_string(sender.id) + " at " + std::to_string(reader.id));
        EXPECT_TRUE(waitFor([&] { return reader.service->received()[sender.id].bytes >= bytes.size(); }));
        const auto got = reader.service->received()[sender.id];
        EXPECT_EQ(got.bytes, bytes.size());
        EXPECT_EQ(got.hash, LoopbackSessionChannels::fnv(14695981039346656037ull, bytes));
    }

    // Tunnel bytes the server relayed on channel 5009 so far.
    uint64_t forwardedBytes() const
    {
        uint64_t total = 0;
        for (const auto& [key, stream] : channels.streams()) {
            if (std::get<2>(key) == FComSessionTunnel::iTunnelChannelId) {
                total += stream.bytes;
            }
        }
        return total;
    }

    // Declared first: it outlives the sessions that use it.
    std::unique_ptr<TunnelRelay> relay;
    MeetingRoom room;
    LoopbackSessionChannels& channels;
    std::deque<TunnelMember> members;
    int sessionId = 0;
    const TunnelRoomOptions options;
};

// One tunnel packet read from a raw socket; false when none came whole.
struct RawPacket {
    FComSessionTunnel::TunnelPacketHeader header;
    std::vector<uint8_t> payload;
};

inline bool readPacket(RawPeer& peer, RawPacket& out)
{
    const std::vector<uint8_t> head = peer.receive(32);
    if (head.size() != 32) {
        return false;
    }
    out.header = FComSessionTunnel::TunnelPacketHeader::read(head.data());
    if (out.header.magic != FComSessionTunnel::PacketMagic || out.header.length < 32 ||
        out.header.length > 64u * 1024 * 1024) {
        return false;
    }
    out.payload = peer.receive(out.header.length - 32);
    return out.payload.size() == out.header.length - 32;
}

}  // namespace FSpace::Testing
