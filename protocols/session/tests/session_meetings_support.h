#pragma once

// Clients of one loopback server that open, join, leave and close sessions
// over the real packager and TCP transporters: the server with its meetings,
// one session layer per client link, and the test driver for each client.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FComRecordingTunnel.h"
#include "LoopbackSessionComponents.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "LoopbackSessionTransporter.h"
#include "PeerProcess.h"
#include "session_support.h"

namespace FSpace::Testing {
using Server::Bytes;
using Server::LoopbackSessionLayer;
using Server::LoopbackSessionMeetings;
using Server::LoopbackSessionServer;

struct MeetingClient {
    FReference<FComSessionTestDriver> session;
    FRef<FLogBook> bookRef;
    RecordingLogBook* book = nullptr;      // owned by bookRef
    FComRecordingTunnel* tunnel = nullptr;  // owned by the session
    // The session's real tunnel when the room makes them (tunnel stays null).
    FComSessionTunnel* liveTunnel = nullptr;
    size_t link = 0;
};

class MeetingRoom {
public:
    using S = FComSession;

    // serverCaps: the capability string of every handshake reply.
    explicit MeetingRoom(std::string serverCaps = std::string()) : m_serverCaps(std::move(serverCaps))
    {
        EXPECT_TRUE(server.start());
    }

    ~MeetingRoom()
    {
        for (const auto& layer : layers) {
            EXPECT_EQ(layer->violations(), std::vector<std::string>());
        }
        EXPECT_EQ(meetings.violations(), std::vector<std::string>());
        // Each connection ends first, so that no message is being handled
        // when the test lets a session go (its last reference is then the
        // test's, released here, not a receiving thread's).
        for (MeetingClient& client : clients) {
            if (!client.session) {
                continue;  // the test let it go
            }
            const S::StateType state = client.session->State();
            if (state != S::StateIdle && state != S::StateDisconnected) {
                client.session->clearRecords();
                client.session->disconnectServer();
                EXPECT_TRUE(client.session->waitForRecord("Event:StateChange 2", 20000));
            }
            // The state is reported inside the lost-connection event, which
            // holds its session until it returns: wait for that too.
            EXPECT_TRUE(waitUntil([&] { return client.session.getRefCount() == 1; }, 20000))
                << "link " << client.link << " still has " << client.session.getRefCount() << " holders";
        }
        for (MeetingClient& client : clients) {
            client.session = nullptr;
        }
        layers.clear();
        EXPECT_EQ(server.violations(), std::vector<std::string>());
    }

    // A new client in state 24 whose capability handshake the server answered.
    MeetingClient& connect(FSessionSettings settings = FSessionSettings())
    {
        MeetingClient& client = add(settings);
        EXPECT_TRUE(client.session->initConnection());
        EXPECT_TRUE(client.session->waitForRecord("Event:ConnectionChange 5 0 127.0.0.1", 20000));
        EXPECT_TRUE(waitCapabilityReply(client));
        return client;
    }

    // A client built but not connected; its link's layer is ready.
    MeetingClient& add(FSessionSettings settings = FSessionSettings())
    {
        const size_t link = layers.size();
        layers.push_back(std::make_unique<LoopbackSessionLayer>(server, link));
        layers.back()->useMeetings(&meetings);
        layers.back()->answerHandshake("12.0.1", m_serverCaps);
        FComSessionComponents components = loopbackComponents(server, timing);
        MeetingClient& client = clients.emplace_back();
        if (liveTunnels) {
            FComSessionTunnel** live = &client.liveTunnel;
            const FComSessionTunnel::Timing tunnelTiming = *liveTunnels;
            components.tunnel = [live, tunnelTiming] {
                *live = new FComSessionTunnel(tunnelTiming);
                return FRef<FComSessionTunnel>(*live);
            };
        } else {
            FComRecordingTunnel** tunnel = &client.tunnel;
            components.tunnel = [tunnel] {
                *tunnel = new FComRecordingTunnel();
                return FRef<FComSessionTunnel>(*tunnel);
            };
        }
        const Bytes key = server.signerPublicKey();
        client.link = link;
        client.session = new FComSessionTestDriver(permissions, settings, sessionTransporter(server.port()),
                                                   TFBinary<unsigned char>(key.data(), static_cast<long>(key.size())),
                                                   components);
        client.bookRef = FRef<FLogBook>(client.book = new RecordingLogBook());
        client.session->attachLogBook(client.bookRef);
        client.session->ServerList(L"10000-99999:127.0.0.1\r\n");
        client.session->setSessionNumber(L"12345");
        return client;
    }

    static bool waitCapabilityReply(const MeetingClient& client)
    {
        return client.session->waitForPrefix("Event:CapabilityHandshakeReply", 20000);
    }

    // Opens a session and joins it as its creator; its number, 0 on failure.
    int open(MeetingClient& client, const wchar_t* password = L"pw", int maxClients = 25)
    {
        if (!client.session->open(L"4.1", L"3.30.0001", maxClients, password, L"", L"", 0, L"creator", L"", L"")) {
            return 0;
        }
        if (!client.session->waitForRecord("Event:StateChange 40", 20000)) {
            return 0;
        }
        return client.session->SessionId().iSessionId;
    }

    // Joins by number and password; true once online and its joined hook
    // (which follows the log line of the step) has run.
    bool join(MeetingClient& client, int sessionId, const wchar_t* password = L"pw")
    {
        const size_t joined = client.session->countOf("Hook:onSessionJoined");
        return client.session->join(sessionId, L"4.1", L"3.30.0002", L"user", password, false, false, nullptr) &&
               client.session->waitForRecord("Event:StateChange 40", 20000) &&
               client.session->waitForCount("Hook:onSessionJoined", joined + 1, 20000);
    }

    // The first client to enter (sessionId 0) opens the session, the others
    // join it; true once the client is online.
    bool enter(MeetingClient& client, int& sessionId)
    {
        if (sessionId == 0) {
            sessionId = open(client);
            return sessionId != 0;
        }
        return join(client, sessionId);
    }

    // The headers the server received on the link with this root name.
    std::vector<std::string> received(size_t link, const std::string& root) const
    {
        std::vector<std::string> out;
        for (const auto& message : layers.at(link)->messages()) {
            if (message.root == root) {
                out.push_back(message.header);
            }
        }
        return out;
    }

    bool waitReceived(size_t link, const std::string& root, size_t count = 1) const
    {
        return meetings.waitFor([&] { return received(link, root).size() >= count; });
    }

    LoopbackSessionServer server;
    LoopbackSessionMeetings meetings;
    std::vector<std::unique_ptr<LoopbackSessionLayer>> layers;
    std::deque<MeetingClient> clients;

private:
    std::string m_serverCaps;

public:
    // The timing of the clients added from now on.
    FComSessionTiming timing = shortTiming(600000);
    // The prototype permission manager of the clients added from now on.
    FRef<FComSessionPermissionManager> permissions;
    // Set: the clients added from now on get real tunnels with this timing.
    std::optional<FComSessionTunnel::Timing> liveTunnels;
};

}  // namespace FSpace::Testing
