// The state reader against the threads it meets: it ticks on a clock that
// moves two seconds a tick, so every key is due each tick, while commands
// change the schedule maps, client records are added, the memory is emptied
// by a reconnection, the update error changes and another process rewrites
// the preference store; onOffline joins it between rounds.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "state_report_support.h"

using namespace StateReportTest;

namespace {

// Each wait times out after a real millisecond and moves the time on by its
// length.
class RunningClock : public KmoServiceClock {
public:
    int64_t utcSeconds() override { return m_milliseconds.load() / 1000; }
    int timedWait(KmoServiceEvent& event, unsigned int milliseconds) override
    {
        const int result = fCondTimedWait(event, 1);
        if (result == 0) {
            m_milliseconds += milliseconds;
        }
        return result;
    }
    void sleep(unsigned int milliseconds) override { m_milliseconds += milliseconds; }

private:
    std::atomic<int64_t> m_milliseconds{1700000000000};
};

const wchar_t* const Keys[] = {L"session", L"rdp-enabled", L"memory-status", L"disk-status", L"os-version",
                               L"cpu-usage"};

}  // namespace

TEST(StateReaderThreads, TicksWhileCommandsRecordsAndTheStoreChange)
{
    ServiceRoot root;
    ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n")));
    ProbePlatform platform;
    ServiceTestContainer host{root};
    RunningClock clock;
    platform.setStateReaderClock(&clock);
    platform.change([](ProbePlatform::Probes& p) {
        p.sessions = {loginSession(L"501", L"alice"), loginSession(L"733", L"bob",
                                                                     {{L"WTSClientProtocolType", L"RDP"},
                                                                      {L"WTSClientAddress", L"TCP: 10.0.0.9"}})};
        p.ports = {3389};
    });
    KmoServiceTiming timing;
    timing.stateReaderTick = 2000;
    ReportingService service(host, platform, timing);
    for (const wchar_t* key : Keys) {
        service.onServiceConnect((std::wstring(L"enable(1):") + key).c_str(), L"");
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !done.load(); ++i) {
            const std::wstring key = Keys[i % 6];
            const int turn = i / 6;
            service.onServiceConnect(L"statereport", (key + L"," + std::to_wstring(turn % 3)).c_str());
            if (turn % 4 == 3) {
                service.onServiceConnect((L"disable:" + key).c_str(), L"");
            } else {
                service.onServiceConnect((L"enable(" + std::to_wstring(turn % 2) + L"):" + key).c_str(), L"");
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done.load(); ++i) {
            _KmoProcessInfo info;
            info.m_value = static_cast<uint64_t>(1000 + i);
            service.addSubProcess(info, SubProcess::ClientInSession, i % 2 ? 501 : 733, L"uid", L"");
            platform.change([i](ProbePlatform::Probes& p) { p.cpuLoad = i % 100; });
            service.onOnline();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done.load(); ++i) {
            platform.preferences().setData(L"AutoupdateError", (L"error " + std::to_wstring(i % 4)).c_str());
        }
    });
    Testing::ChildProcess writer;
    ASSERT_TRUE(writer.start({KMO_PREFS_PEER, "set", "Other", "300"}, false));

    for (int round = 0; round < 8; ++round) {
        const int before = platform.calls().sessions;
        service.replyGood();
        EXPECT_TRUE(eventually([&] { return platform.calls().sessions > before && service.updates().size() > 0; }));
        service.onOffline();
        EXPECT_FALSE(service.stateReaderRunning());
        service.takeUpdates();
    }
    done = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(writer.wait(60000), 0);
}
