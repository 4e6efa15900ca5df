// The service's threads against each other: pause and continue from two
// threads while the loop runs and a delayed shutdown fires, and activity
// reported from many threads beside the watchdog.

#include "service_support.h"

using namespace ServiceTest;

namespace {

struct Threads : ServiceFixture {};

TEST_F(Threads, PauseAndContinueRaceTheLoopAndADelayedShutdown)
{
    settings("<EnableTransferLog>1</EnableTransferLog>");
    auto service = make();
    platform.testClock().blockAfterTimeouts(0);
    std::atomic<int> searches{0};
    service->find = [&] {
        ++searches;
        return std::string();
    };
    ASSERT_EQ(service->onServiceStart(), 0);
    ASSERT_TRUE(eventually([&] { return searches.load() > 0; }));

    constexpr int Rounds = 50;
    std::thread pausing([&] {
        for (int i = 0; i < Rounds; ++i) {
            service->pauseService();
        }
    });
    std::thread continuing([&] {
        for (int i = 0; i < Rounds; ++i) {
            service->continueService(true);
        }
    });
    service->initThreadedShutdown();
    pausing.join();
    continuing.join();

    // Whatever the order was, a continue resumes and a stop ends it all; a
    // delayed shutdown that a continue overtook waits for that loop's end.
    service->continueService(true);
    EXPECT_FALSE(service->isPaused());
    EXPECT_EQ(service->onServiceStop(), 0);
    ASSERT_TRUE(eventually([&] { return service->detachedThreads() == 0; }));
    EXPECT_GE(host.terminations(), 1);
    EXPECT_EQ(service->messengerStops(), 1);
}

TEST_F(Threads, ActivityFromEightThreadsBesideTheWatchdog)
{
    settings("");
    auto service = make();
    std::vector<std::thread> reporters;
    for (int t = 0; t < 8; ++t) {
        reporters.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                service->notifyActivity();
                service->onIdle();
            }
        });
    }
    for (std::thread& reporter : reporters) {
        reporter.join();
    }
    EXPECT_EQ(service->activity.load(), 8 * 2000 * 2);
}

TEST(WatchdogThreads, UpdatesFromEightThreadsWhileItChecks)
{
    ServiceTestClock clock;
    ActivityWatchdog watchdog(clock);
    clock.blockAfterTimeouts(0);
    watchdog.start(360);
    std::atomic<bool> done{false};
    std::thread checker([&] {
        // Each check comes after an update, so none finds the limit passed.
        while (!done) {
            watchdog.update();
            clock.allowTimeouts(1);
            clock.waitForSteps(clock.steps().size() + 1, std::chrono::milliseconds(200));
        }
    });
    std::vector<std::thread> reporters;
    for (int t = 0; t < 8; ++t) {
        reporters.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                watchdog.update();
            }
        });
    }
    for (std::thread& reporter : reporters) {
        reporter.join();
    }
    done = true;
    checker.join();
    watchdog.stop();
    EXPECT_GE(clock.waits().size(), 1u);
    EXPECT_LE(watchdog.lastActivity(), clock.utcSeconds());
    EXPECT_GE(watchdog.lastActivity(), clock.utcSeconds() - 181) << "updated before every check";
}

}  // namespace
