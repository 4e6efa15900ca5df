// The monitor-selection controller's timer started, stopped and re-wired
// from other threads while its ticks run on the main loop.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FxMonitorController.h"
#include "TestMainLoop.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Plays the desktop sharing with one fixed monitor, the one it also names as shared, and counts
// the requests for the list. A tick that still updates after the last stop therefore shows as a
// higher count, which is atomic because ticks and test run on different threads.
class CountingFacade : public FOCDesktopSharingMonitors {
public:
    std::vector<FOCMonitor> getDisplayListAndAccess(int32_t* a) override
    {
        ++updates;
        *a = 6;
        return {FOCMonitor(1, FWinRect(0, 0, 99, 99), false)};
    }
    uint32_t getSharedDisplayId() override { return 1; }
    void selectSharingDisplay(const FOCMonitor&) override {}
    FRef<FWinDIBSurface> createMonitorThumbnailWithSize(const FOCSize&) override { return {}; }
    void selectColorMode(int32_t) override {}
    int32_t getColorMode() override { return 0; }
    std::atomic<int> updates{0};
};

}  // namespace

TEST(MonitorControllerThreads, TimerStartsAndStopsFromAnyThreadWhileItTicks)
{
    ScopedTestMainLoop loop;
    // Delayed tasks are held until fireHeld() runs them, so the test drives the ticks itself
    // without waiting for real time.
    loop->holdDelayed(true);
    auto controller = FxMonitorController::create();
    auto facade = std::make_shared<CountingFacade>();
    controller->setDesktopSharing(facade);

    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            loop->fireHeld();
            std::this_thread::yield();
        }
    });
    std::thread other([&] {
        auto second = std::make_shared<CountingFacade>();
        for (int i = 0; i < 300; ++i) {
            controller->stopTimer();
            controller->startTimer();
            controller->updateMonitorAreaSize();
            // The last round, i = 299, is odd and leaves facade wired, the one whose count is
            // checked at the end.
            controller->setDesktopSharing(i % 2 ? facade : second);
        }
    });
    for (int i = 0; i < 300; ++i) {
        controller->startUpdateTimer();
        controller->stopTimer();
    }
    // The ticker stops last, so ticks keep firing through every start and stop.
    other.join();
    done = true;
    ticker.join();

    // Stopped for good: no tick updates any more.
    controller->stopTimer();
    // Lets a tick that was already under way finish before the count is taken.
    ASSERT_TRUE(loop->drain());
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    const int before = facade->updates;
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(facade->updates, before);
    // A stopped timer must not leave a next tick waiting either.
    EXPECT_EQ(loop->heldCount(), 0u);
}
