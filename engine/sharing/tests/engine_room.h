#pragma once

// Real clients in one session of the loopback session server, each running
// a TestSessionEngine as a service of its session: the server's slot tables
// carry the conference codec's blocks, its data channels (forwarding) or our
// relay carry the tunnel for the simple codec.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "LoopbackSessionSlots.h"
#include "TestSessionEngine.h"
#include "tunnel_room_support.h"

namespace FSpace::Testing {

inline constexpr int kWaitMs = 120000;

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
          channels(room.meetings), slots(room.meetings), options(options)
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
        channels.setGrant(1 << 20);
        m_flusher = std::thread([this] { relayFlushes(); });
    }

    ~EngineRoom()
    {
        m_stopFlush.store(true);
        if (m_flusher.joinable()) {
            m_flusher.join();
        }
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
        room.layers[client.link]->useChannels(&channels);
        room.layers[client.link]->useSlots(&slots);
        client.session->setTunnelProperties(false, 0, 3000, false, false);
        Sharer& member = members.emplace_back();
        member.client = &client;
        FComSessionEngine::Timing timing;
        timing.readyWaitMs = 100;
        member.engine = new TestSessionEngine(
            timing, TestSessionEngine::scriptedGrabbers(options.width, options.height,
                                                        options.seed + static_cast<uint32_t>(members.size())));
        // Attached and wanted before it joins, as the client does: the slot
        // table the server sends a joiner reaches the engine.
        member.engine->start();
        client.session->attachService(member.engine);
        if (sessionId == 0) {
            sessionId = room.open(client);
            EXPECT_NE(sessionId, 0);
        } else {
            EXPECT_TRUE(room.join(client, sessionId));
            // The table the server sent the joiner is complete: flushed.
            room.meetings.notify(client.link, 10);
        }
        member.id = client.session->ClientId();
        noteLink(member.id, client.link);
        EXPECT_EQ(member.engine->State(), FComSessionService::ServiceRunning);
        return member;
    }

    // The viewer's picture of the stream equals the sharer's screen.
    bool converged(Sharer& viewer, ScriptedGrabber& screen, const FEngineKey& key, int timeoutMs = kWaitMs)
    {
        return slots.waitFor(
            [&] {
                OffscreenRenderer* renderer = viewer.engine->rendererFor(key);
                return renderer != nullptr && screen.differingPixels(*renderer) == 0;
            },
            timeoutMs);
    }

    // The sharer's update groups alternate begin and end on the server.
    void expectGroupsPaired(int clientId)
    {
        int open = 0;
        size_t seen = 0;
        for (const auto& group : slots.groups()) {
            if (group.clientId != clientId) {
                continue;
            }
            ++seen;
            EXPECT_EQ(group.prefix, std::wstring(FComSessionEngine::ImagePrefix));
            open += group.begin ? 1 : -1;
            ASSERT_GE(open, 0);
            ASSERT_LE(open, 1) << "two groups in flight";
        }
        EXPECT_GT(seen, 0u);
    }

    // Declared first: it outlives the sessions that use it.
    std::unique_ptr<TunnelRelay> relay;
    MeetingRoom room;
    LoopbackSessionChannels channels;
    LoopbackSessionSlots slots;
    std::deque<Sharer> members;
    int sessionId = 0;
    const RoomOptions options;

private:
    // The server tells the other members that a sharer's update group was
    // flushed (notice 10) once the group's end arrived; our loopback server
    // leaves that notice to its tests, so this thread sends it through the
    // server's own push as each end comes in.
    void relayFlushes()
    {
        size_t seen = 0;
        while (!m_stopFlush.load()) {
            std::vector<LoopbackSessionSlots::Group> groups;
            slots.waitFor(
                [&] {
                    groups = slots.groups();
                    return m_stopFlush.load() || groups.size() > seen;
                },
                1000);
            for (; seen < groups.size() && !m_stopFlush.load(); ++seen) {
                if (groups[seen].begin) {
                    continue;
                }
                std::lock_guard<std::mutex> guard(m_linksLock);
                for (const auto& [clientId, link] : m_links) {
                    if (clientId != groups[seen].clientId) {
                        room.meetings.notify(link, 10);
                    }
                }
            }
        }
    }

public:
    void noteLink(int clientId, size_t link)
    {
        std::lock_guard<std::mutex> guard(m_linksLock);
        m_links[clientId] = link;
    }

private:
    std::atomic<bool> m_stopFlush{false};
    std::mutex m_linksLock;
    std::map<int, size_t> m_links;
    std::thread m_flusher;
};

inline FRef<FComSessionEngineStream> share(Sharer& sharer, FComSessionEngineStreamType type)
{
    return sharer.engine->createStream(type, FRef<FEngineApplicationFilter>(), 0, -1);
}

}  // namespace FSpace::Testing
