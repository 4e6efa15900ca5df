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

}  // namespace
