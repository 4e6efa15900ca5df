#pragma once

// Three clients in one session of a loopback server that relays fast
// packages: the sender and two receivers, each with a listener on its
// events and a service, all lines in one journal per client.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackSessionFast.h"
#include "fast_support.h"
#include "session_meetings_support.h"

namespace FSpace::Testing {
using Server::LoopbackSessionFast;

inline std::string withEncryption(bool fastPackets, bool encrypted)
{
    return LoopbackSessionFast::capabilities(fastPackets) + (encrypted ? "" : "kmo.server.semiencryption=true;");
}

// Sends as the sound source would: sealed by the session, then a fast
// package on channel 1.
inline void sendSoundPackage(FComSessionTestDriver& session, const std::string& text)
{
    TFBinary<unsigned char> data = fastBinary(text);
    ASSERT_TRUE(session.encodeFastPackageData(data, false));
    session.Packager()->sendFastPackage(1, data.Data(), data.Size(), 0, false, 0, 0);
}

struct FastRoom {
    using S = FComSession;

    explicit FastRoom(bool encrypted, bool fastPackets = true)
        : room(withEncryption(fastPackets, encrypted)), fast(room.server, room.meetings)
    {
        MeetingClient& a = room.connect();
        sessionId = room.open(a);
        EXPECT_NE(sessionId, 0);
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(room.join(room.connect(), sessionId));
        }
        for (size_t i = 0; i < 3; ++i) {
            S& session = *room.clients[i].session;
            listeners.push_back(std::make_unique<MediaListener>(session, journals[i]));
            services.emplace_back(new FastService("svc", 1, journals[i]));
            EXPECT_TRUE(session.attachService(services.back()));
        }
    }
    ~FastRoom()
    {
        for (size_t i = 0; i < 3; ++i) {
            room.clients[i].session->detachService(services[i]);
        }
        listeners.clear();
    }

    FComSessionTestDriver& session(size_t i) { return *room.clients.at(i).session; }
    int clientId(size_t i) { return session(i).ClientId(); }

    void sendSound(size_t i, const std::string& text) { sendSoundPackage(session(i), text); }

    bool waitLine(size_t i, const std::string& line)
    {
        return room.meetings.waitFor([&] {
            const auto lines = journals[i].lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    Journal journals[3];  // outlive the clients
    MeetingRoom room;
    LoopbackSessionFast fast;
    int sessionId = 0;
    std::vector<std::unique_ptr<MediaListener>> listeners;
    std::vector<FReference<FastService>> services;
};

}  // namespace FSpace::Testing
