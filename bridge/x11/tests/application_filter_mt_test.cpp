// The sharing filter on several threads under a private Xvfb: a grabbing
// thread asks for the capture selection and hands frame work to the X event
// thread (which runs it holding the filter's lock) while an input thread
// asks the admission checks, a user-interface thread rebuilds the
// application list and flips shared states, and xdotool moves a window.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "FOCApplicationFilter.h"
#include "FOCMarkerView.h"
#include "FX11EventThread.h"
#include "FX11MarkerWindow.h"
#include "GrabAreaSlices.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

class Facade : public FOCDesktopSharingObserver {
public:
    bool sharedWindowFramesEnabled() override { return true; }
    bool sharedWindowLogEnabled() override { return true; }
    void startedSharingWindow(const FOCWindowElementRef& w) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        started.push_back(w->windowId());
    }
    void stoppedSharingWindow(const FOCWindowElementRef& w) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        stopped.push_back(w->windowId());
    }
    void startedSharingScreen(const FOCScreen&) override {}
    void stoppedSharingScreen(const FOCScreen&) override {}
    bool wasStarted(uint32_t id)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::find(started.begin(), started.end(), id) != started.end();
    }

private:
    std::mutex m_lock;
    std::vector<uint32_t> started, stopped;
};

TEST(ApplicationFilterThreads, GrabsInputAndUserInterfaceWhileFramesMove)
{
    XvfbSession session;
    ASSERT_TRUE(session.start()) << session.logs();
    ChildProcess client;
    ASSERT_TRUE(session.spawn(client,
                              {KMO_XWINDOW, "--window", "A", "--geometry", "300x200+100+100", "--window", "B",
                               "--geometry", "300x200+600+100", "--window", "C", "--geometry", "300x200+1100+100"},
                              true));
    std::string line;
    ASSERT_TRUE(client.readLine(line, 60000));
    std::istringstream in(line.substr(5));
    uint32_t a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    ASSERT_NE(c, 0u) << line;

    FOCMarkerView::resetSettings();
    auto filter = FOCApplicationFilter::defaultFilter();
    filter->initWithDefaultSettings(true, FOCSharingDefaults{}, session.display());
    auto facade = std::make_shared<Facade>();
    filter->setDesktopSharing(facade);
    filter->setShowDesktop(false);  // window frames
    filter->localClientWillStartSharing();
    const auto list = filter->windowElements();
    ASSERT_TRUE(list->eventThread());

    const FOCRect screen{0, 0, 1920, 1080};
    const auto grab = [&] {
        GrabAreaSlices slices(screen.width, screen.height);
        filter->lock();
        const auto ids = filter->windowListForRenderingIn(screen, &slices, true);
        filter->updateMarkerWindowsWithLock(filter);
        filter->unlock();
        return ids;
    };

    std::atomic<bool> done{false};
    std::atomic<int> grabs{0};
    std::thread grabber([&] {
        while (!done.load()) {
            grab();
            ++grabs;
        }
    });
    std::thread input([&] {
        while (!done.load()) {
            bool own = false;
            filter->mouseClickAllowedAtPosition({250, 200}, 1, &own);
            filter->keyboardClickAllowedAtFrontWindow();
            filter->includeWindowRectForDisplayInvalidation({100, 100, 300, 200});
        }
    });
    std::thread ui([&] {
        for (int i = 0; !done.load(); ++i) {
            filter->updateApplicationFilterItems();
            list->setWindowVisibility(b, i % 2 == 0);
            filter->setShowDock(i % 3 == 0);
            if (i % 5 == 0) {
                filter->activateAllWindows();
            }
        }
    });
    for (int move = 0; move < 6; ++move) {
        int code = -1;
        session.run({"xdotool", "windowmove", "--sync", std::to_string(a), std::to_string(120 + 30 * move), "150"},
                    &code);
        EXPECT_EQ(code, 0);
    }
    // --sync gives up after about 15 s and still exits 0: the last move is
    // waited for in the server's record.
    ASSERT_TRUE(waitUntil([&] { return session.windowFrame(a).x >= 270; }, 60000, 50))
        << "x " << session.windowFrame(a).x;
    ASSERT_TRUE(waitUntil([&] { return grabs.load() >= 20; }, 120000, 5));
    done = true;
    grabber.join();
    input.join();
    ui.join();

    // A last grab frames the shared windows where they are now.
    list->setWindowVisibility(a, true);
    ASSERT_TRUE(grab().has_value());
    ASSERT_TRUE(list->eventThread()->runAndWait([] {}));
    EXPECT_TRUE(facade->wasStarted(a));
    const auto element = list->findWindow(a);
    ASSERT_TRUE(element);
    std::shared_ptr<FX11MarkerWindow> marker;
    ASSERT_TRUE(list->eventThread()->runAndWait([&] { marker = element->sharedMarkerWindow(); }));
    ASSERT_TRUE(marker);
    const double w = FOCMarkerView::getBorderWidth();
    EXPECT_EQ(marker->frame(), element->bounds().insetBy(-w / 2, -w / 2))
        << marker->frame().text() << " around " << element->bounds().text();
    EXPECT_GE(element->bounds().x, 210);  // the moves were seen

    // Stopping closes the frames on the event thread.
    filter->localClientWillStopSharing();
    ASSERT_TRUE(list->eventThread()->runAndWait([&] { marker = element->sharedMarkerWindow(); }));
    EXPECT_FALSE(marker);
    filter.reset();
    FOCMarkerView::resetSettings();
}

}  // namespace
