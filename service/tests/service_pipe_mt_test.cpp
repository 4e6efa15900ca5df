// The pipe under load from many connections at once, while launches and
// status replies run on other threads and a connection closes mid-element.

#include <atomic>
#include <thread>

#include "pipe_support.h"

using namespace ServiceTest;

namespace {

using PipeThreads = PipeFixture;

TEST_F(PipeThreads, EightConnectionsLaunchesAndAHalfElement)
{
    platform.console(rootName, "4242");
    std::vector<std::string> sessions;
    for (int i = 0; i < 8; ++i) {
        sessions.push_back(std::to_string(4242 + i));
    }
    platform.sessions(rootName, sessions);

    constexpr int Rounds = 20;
    std::atomic<bool> stop{false};
    std::vector<std::thread> peers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        peers.emplace_back([&, i] {
            PipePeer client;
            ASSERT_TRUE(client.connect());
            const std::string session = sessions[static_cast<size_t>(i)];
            for (int round = 0; round < Rounds; ++round) {
                std::string bytes = registerAgent(session, rootName, ownPid(), std::to_string(round + 1));
                bytes += "<ClientLauched ProcessID=\"" + ownPid() + "\" SessionID=\"" + session + "\" UserID=\"" +
                         rootName + "\"/>";
                bytes += "<GetStatus RequestData=\"" + std::to_string(round) + "\"/>";
                if (round % 5 == 4) {
                    bytes += "<UnregisterAgent SessionID=\"" + session + "\" UserID=\"" + rootName +
                             "\" ProcessID=\"" + ownPid() + "\"/>";
                }
                ASSERT_TRUE(client.write(bytes));
                // Launches may put ServiceCommand elements in between.
                ASSERT_TRUE(client.readUntil("<Status RequestData=\"" + std::to_string(round) + "\""));
            }
            ++answered;
        });
    }
    std::thread launcher([&] {
        while (!stop) {
            service->launchKalmoClient(L"/sessionid:1", 0xFFFFFFFFu, nullptr);
            service->launchKalmoClient(L"/sessionid:2", 4243, nullptr);
        }
    });
    std::thread status([&] {
        FMap<FGStr<wchar_t>, FGStr<wchar_t>> values;
        while (!stop) {
            values = FMap<FGStr<wchar_t>, FGStr<wchar_t>>();
            service->addStatusValues(values);
        }
    });
    {
        PipePeer halfway;
        ASSERT_TRUE(halfway.connect());
        halfway.write("<RegisterAgent RequestData=\"1\" SessionID=\"4242\" UserID=\"");
    }
    for (auto& thread : peers) {
        thread.join();
    }
    stop = true;
    launcher.join();
    status.join();
    EXPECT_EQ(answered.load(), 8);
    // Every record is of this process, one per ClientLauched until the bound.
    EXPECT_EQ(service->subProcesses().getCount(), 8 * Rounds);
    EXPECT_LE(service->agents().getCount(), 8);
}

// Starts without an agent are held while agents come and go and the held
// ones time out (every wait of the clock times out at once): each start
// ends once, sent, failed or replaced, and none twice.
TEST_F(PipeThreads, EveryHeldStartEndsOnceWhileAgentsComeAndTimeOutsRun)
{
    platform.testClock().blockAfterTimeouts(SIZE_MAX / 2);
    platform.console(rootName, "4242");
    platform.sessions(rootName, {"4242", "4243"});
    constexpr int Launches = 200;
    std::atomic<bool> done{false};
    std::vector<std::thread> agents;
    for (const std::string session : {"4242", "4243"}) {
        agents.emplace_back([&, session] {
            for (int round = 1; !done; ++round) {
                PipePeer agent;
                ASSERT_TRUE(agent.connect());
                ASSERT_TRUE(agent.write(registerAgent(session, rootName, ownPid(), std::to_string(round))));
                ASSERT_TRUE(agent.readUntil("<RequestResult RequestData=\"" + std::to_string(round) + "\""));
                ASSERT_TRUE(agent.write("<UnregisterAgent SessionID=\"" + session + "\" UserID=\"" + rootName +
                                        "\" ProcessID=\"" + ownPid() + "\"/><GetStatus RequestData=\"s\"/>"));
                ASSERT_TRUE(agent.readUntil("<Status RequestData=\"s\""));
            }
        });
    }
    // The console's, another agent's and sessions no agent ever has, more
    // of them than are held at once.
    const unsigned int targets[] = {0xFFFFFFFFu, 4243, 9001, 9002, 9003, 9004, 9005, 9006, 9007, 9008, 9009};
    int held = 0;
    for (int i = 0; i < Launches; ++i) {
        const std::wstring parameters = L"/sessionid:" + std::to_wstring(i);
        const unsigned int target = targets[static_cast<size_t>(i) % (sizeof(targets) / sizeof(targets[0]))];
        held += service->launchKalmoClient(parameters.c_str(), target, nullptr) == KmoHostService::LaunchHeld ? 1 : 0;
    }
    done = true;
    for (auto& thread : agents) {
        thread.join();
    }
    service->stopMessenger();
    EXPECT_TRUE(service->heldLaunches().empty());
    EXPECT_GT(held, 0);
    EXPECT_EQ(linesStarting({"forwarding launchKalmoClient request "}) +
                  linesStarting({"KmoHostService", "Held launchKalmoClient request replaced by a newer one"}),
              static_cast<size_t>(Launches));
}

}  // namespace
