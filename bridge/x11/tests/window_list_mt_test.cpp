// The window list under concurrent use: refreshes on two threads,
// setWindowVisibility on a third, queries on a fourth, while the X event
// thread moves the frames of shared windows, re-reads the screens and takes
// in the list's X events.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "FOCWindowElements.h"
#include "FX11EventThread.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;

TEST(WindowListThreadsTest, RefreshesVisibilityAndMarkersRunTogether)
{
    XvfbSession session;
    ASSERT_TRUE(session.start()) << session.logs();
    ChildProcess client;
    ASSERT_TRUE(session.spawn(client,
                              {KMO_XWINDOW, "--many", "40", "--window", "a", "--geometry", "300x200+100+100", "--window",
                               "b", "--geometry", "300x200+600+100", "--window", "menu", "--type", "popup", "--override",
                               "--geometry", "80x80+900+500"},
                              true));
    std::string line;
    ASSERT_TRUE(client.readLine(line, 60000));
    std::istringstream in(line.substr(5));
    std::vector<uint32_t> ids;
    unsigned long id = 0;
    while (in >> id) {
        ids.push_back(static_cast<uint32_t>(id));
    }
    ASSERT_EQ(ids.size(), 43u);

    // The event thread also takes in the list's X events all along.
    FOCWindowElements list(session.display(), std::chrono::milliseconds(1));
    list.updateWindowsAndLastChangedTag(nullptr);
    auto filterLock = std::make_shared<std::recursive_mutex>();
    std::atomic<bool> stop{false};
    std::atomic<int> refreshes{0}, toggles{0}, queries{0};
    const auto refresher = [&] {
        uint64_t last = 0;
        while (!stop) {
            uint64_t tag = 0;
            const FOCWindowList windows = list.updateWindowsAndLastChangedTag(&tag);
            EXPECT_GE(tag, last);  // the counter only grows
            // This process owns no window but the markers, which come and go
            // meanwhile: one closed halfway through a refresh is still none.
            for (const auto& e : windows) {
                EXPECT_NE(e->processId(), list.ourProcessId()) << e->description();
            }
            last = tag;
            ++refreshes;
        }
    };
    std::thread first(refresher), second(refresher);
    std::thread toggler([&] {
        bool shared = false;
        while (!stop) {
            for (const uint32_t window : ids) {
                list.setWindowVisibility(window, shared);
            }
            shared = !shared;
            ++toggles;
        }
    });
    std::thread asker([&] {
        while (!stop) {
            for (const auto& e : list.currentWindows()) {
                list.getProcessVisibility(e->processId());
                list.includeRectForScreenInvalidation(e->bounds());
                (void)e->description();
            }
            list.scanProcesses(29);
            list.hasWindowOnScreen();
            ++queries;
        }
    });
    // The capture's side: frames marked and unmarked under the filter's lock,
    // screen frames remade, screens re-read.
    for (int round = 0; round < 30; ++round) {
        std::lock_guard<std::recursive_mutex> guard(*filterLock);
        list.storeMarkerWork(round % 2 ? list.currentWindows() : FOCWindowList{},
                             round % 2 ? FOCWindowList{} : list.currentWindows());
        list.updateMarkerWindowsWithLock(filterLock);
        list.updateScreenMarker(round % 3 == 0 ? kFOCMarkerScreens : kFOCMarkerWindows, {0, 0, 500, 500}, nullptr);
        list.didChangeScreenParameters();
    }
    ASSERT_TRUE(waitUntil([&] { return refreshes > 20 && toggles > 5 && queries > 5; }, 120000));
    list.hideSharedWindowMarkers();
    stop = true;
    first.join();
    second.join();
    toggler.join();
    asker.join();
    list.eventThread()->runAndWait([] {});
    EXPECT_EQ(session.run({"xwininfo", "-root", "-tree"}).find(kFOCMarkerWindowName), std::string::npos);
}
