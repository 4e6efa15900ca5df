#pragma once

// Real clients in one session of the loopback session server, each running
// a TestSessionEngine as a service of its session: the server's slot tables
// carry the conference codec's blocks, its data channels (forwarding) or our
// relay carry the tunnel for the simple codec.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "LoopbackSessionSlots.h"
#include "TestSessionEngine.h"
#include "engine_room_common.h"
#include "tunnel_peer_support.h"
#include "tunnel_room_support.h"

namespace FSpace::Testing {
using Server::LoopbackSessionChannels;
using Server::LoopbackSessionMeetings;
using Server::LoopbackSessionSlots;

struct Sharer {
    MeetingClient* client = nullptr;
    int id = 0;
    FReference<TestSessionEngine> engine;
};

struct RoomOptions {
    bool encrypted = true;
    int width = 1920;
    int height = 1080;
    uint32_t seed = 11;
    std::optional<TunnelRelaySwitches> relay;  // none: forwarding on the server
};

class EngineRoom {
public:
    explicit EngineRoom(const RoomOptions& options = RoomOptions())
        : room(options.encrypted ? std::string() : std::string("kmo.server.semiencryption=true;")),
          channels(room.meetings.channels()), slots(room.meetings), options(options)
    {
        room.liveTunnels = TunnelRoomOptions::defaultTiming();
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = 1 << 20;
        script.useDirect = false;
        if (options.relay) {
            relay = std::make_unique<TunnelRelay>(*options.relay);
            script.fastTunnelServer = L"127.0.0.1";
            script.fastTunnelPort = relay->Port();
        }
        room.meetings.setJoinScript(script);
    }

    ~EngineRoom()
    {
        for (Sharer& member : members) {
            member.engine->stop();
            member.client->session->detachAllServices();
        }
        EXPECT_EQ(channels.violations(), std::vector<std::string>());
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        for (auto& layer : room.layers) {
            layer->useChannels(nullptr);
            layer->useSlots(nullptr);
        }
    }

    Sharer& add()
    {
        MeetingClient& client = room.connect();
        room.layers[client.link]->useSlots(&slots);
        client.session->setTunnelProperties(false, 0, 3000, false, false);
        Sharer& member = members.emplace_back();
        member.client = &client;
        member.engine = new TestSessionEngine(
            engineTiming, TestSessionEngine::scriptedGrabbers(options.width, options.height,
                                                        options.seed + static_cast<uint32_t>(members.size())));
        // Attached and wanted before it joins, as the client does: the slot
        // table the server sends a joiner reaches the engine.
        member.engine->start();
        client.session->attachService(member.engine);
        if (beforeJoin) {
            beforeJoin(member);
        }
        if (sessionId == 0) {
            sessionId = room.open(client);
            EXPECT_NE(sessionId, 0);
        } else {
            EXPECT_TRUE(room.join(client, sessionId));
        }
        if (relay) {
            // The tunnel's connect ends after the join.
            EXPECT_TRUE(room.waitReceived(client.link, "SessionTunnelConnected"));
        }
        member.id = client.session->ClientId();
        EXPECT_EQ(member.engine->State(), FComSessionService::ServiceRunning);
        return member;
    }

    bool converged(Sharer& viewer, ScriptedGrabber& screen, const FEngineKey& key, int timeoutMs = kWaitMs)
    {
        return viewerConverged(slots, *viewer.engine, screen, key, timeoutMs);
    }
    void expectGroupsPaired(int clientId) { Testing::expectGroupsPaired(slots, clientId); }

    // Runs for each member once its engine is attached, before it joins.
    std::function<void(Sharer&)> beforeJoin;
    // The engines of members added from then on.
    FComSessionEngine::Timing engineTiming = [] {
        FComSessionEngine::Timing timing;
        timing.readyWaitMs = 100;
        return timing;
    }();
    // Declared first: it outlives the sessions that use it.
    std::unique_ptr<TunnelRelay> relay;
    MeetingRoom room;
    LoopbackSessionChannels& channels;
    LoopbackSessionSlots slots;
    std::deque<Sharer> members;
    int sessionId = 0;
    const RoomOptions options;
};

// A room whose tunnel is our relay.
inline RoomOptions onTheRelay(bool encrypted = true, int width = 1920, int height = 1080)
{
    RoomOptions options;
    options.encrypted = encrypted;
    options.width = width;
    options.height = height;
    options.relay = TunnelRelaySwitches();
    return options;
}

// Whether the member's session dropped tunnel data in the name of sender
// because no server vouched for that sender.
inline bool droppedUnproven(Sharer& member, int sender)
{
    for (const auto& line : member.client->book->lines()) {
        if (line.size() >= 3 && line[1].rfind("Dropping tunnel data whose sender no server vouches for", 0) == 0 &&
            line[2] == std::to_string(sender)) {
            return true;
        }
    }
    return false;
}

// One engine message on the relay, in the claimed sender's name: what any
// participant holding the session's relay conversation can send.
inline void injectOnTheRelay(EngineRoom& room, Sharer& to, int claimed, const FComSessionEngineDataHeader& head,
                             const unsigned char* payload, size_t size)
{
    FComSessionEngineDataHeader header = head;
    header.iLength = static_cast<int32_t>(FComSessionEngineDataHeader::Size + size);
    TFBinary<unsigned char> message;
    message.append(header);
    message.append(payload, static_cast<long>(size));
    const int id = to.client->liveTunnel->LastReceivedId(claimed) + 1;
    room.relay->inject(tunnelPacket(FComSessionTunnel::Reliable, id, claimed, to.id, FComSessionEngine::EngineChannel,
                                    std::vector<uint8_t>(message.Data(), message.Data() + message.Size())));
}

inline FRef<FComSessionEngineStream> share(Sharer& sharer, FComSessionEngineStreamType type)
{
    return sharer.engine->createStream(type, FRef<FEngineApplicationFilter>(), 0, -1);
}

// What a writer's engine says on the engine channel of a value it gives one
// of its slots (name without the engine prefix), for a case that writes the
// slot itself: receivers believe no slot value without it.
inline bool proveSlot(Sharer& writer, int target, const std::wstring& name,
                      const TFComSessionSlot<FComSessionSlotKey>& value)
{
    bool sent = true;
    for (const TFBinary<unsigned char>& payload :
         FEngineSlotProofs::encode({FEngineSlotProofs::Entry{name, FEngineSlotProofs::digestOf(&value)}})) {
        FComSessionEngineDataHeader header;
        header.key = FEngineKey(writer.id, 0, 0);
        header.iType = FComSessionEngineDataHeader::SlotProofs;
        FRef<TFBinary<unsigned char>> bytes(new TFBinary<unsigned char>(payload));
        sent = writer.engine->sendData(target, header, bytes) && sent;
    }
    return sent;
}
inline bool proveBinarySlot(Sharer& writer, int target, const std::wstring& name, const std::string& bytes)
{
    TFComSessionSlot<FComSessionSlotKey> value;
    value.setBinary(TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<long>(bytes.size())),
                    TFComSessionSlot<FComSessionSlotKey>::TypeBinary);
    return proveSlot(writer, target, name, value);
}

}  // namespace FSpace::Testing
