// The monitor-selection controller with a test view, sheet and facade: the
// edge cases of following the shared monitor, sizing, pictures kept for a
// later view, update modes and the 3-second timer on the main loop.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FOCClient.h"
#include "FOCThumbnail.h"
#include "FxMonitorController.h"
#include "TestMainLoop.h"
#include "x11/MonitorThumbMessage.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

constexpr uint32_t kNone = FxMonitorController::kNoMonitor;

FRef<FWinDIBSurface> picture(int w = 4, int h = 4)
{
    return FRef<FWinDIBSurface>(new FWinDIBSurface(w, h, 32, true, nullptr));
}

// The sharer's facade as the controller sees it; records what it is asked.
class TestFacade : public FOCDesktopSharingMonitors {
public:
    std::vector<FOCMonitor> getDisplayListAndAccess(int32_t* a) override
    {
        ++listCalls;
        if (a) {
            *a = access;
        }
        return monitors;
    }
    uint32_t getSharedDisplayId() override { return shared; }
    void selectSharingDisplay(const FOCMonitor& m) override
    {
        selected.push_back(m.displayID());
        shared = m.displayID();
    }
    FRef<FWinDIBSurface> createMonitorThumbnailWithSize(const FOCSize& size) override
    {
        thumbSizes.push_back(size);
        return std::exchange(nextPicture, FRef<FWinDIBSurface>());
    }
    void selectColorMode(int32_t mode) override { colourMode = mode; }
    int32_t getColorMode() override { return colourMode; }

    std::vector<FOCMonitor> monitors;
    int32_t access = 6;
    uint32_t shared = kNone;
    FRef<FWinDIBSurface> nextPicture;
    int listCalls = 0;
    std::vector<uint32_t> selected;
    std::vector<FOCSize> thumbSizes;
    int32_t colourMode = 16;
};

// Records every call in order as text, and the pictures it was given.
class TestView : public FxMonitorSelectionView {
public:
    void setMonitorController(const std::weak_ptr<FxMonitorController>& c) override
    {
        controller = c;
        calls.push_back("controller");
    }
    void setMonitors(const std::vector<FOCMonitor>& m, uint32_t s, int32_t a) override
    {
        monitors = m;
        shared = s;
        access = a;
        calls.push_back("monitors");
    }
    FOCSize preferredSizeForMonitorSize(const FOCSize& monitorSize, FOCSize& thumbSize) override
    {
        areaSizes.push_back(monitorSize);
        offeredThumb = thumbSize;
        thumbSize = thumbAnswer;
        return preferred;
    }
    void updateMonitorThumb(const FRef<FWinDIBSurface>& p) override
    {
        thumbs.push_back(p);
        calls.push_back("thumb");
    }
    void waitForThumbUpdate() override { calls.push_back("wait"); }
    void setFrame(const FOCRect& f) override
    {
        frames.push_back(f);
        calls.push_back("frame");
    }

    std::weak_ptr<FxMonitorController> controller;
    std::vector<std::string> calls;
    std::vector<FOCMonitor> monitors;
    uint32_t shared = 0;
    int32_t access = -1;
    FOCSize preferred{300, 200};
    FOCSize thumbAnswer{120, 75};
    FOCSize offeredThumb;
    std::vector<FOCSize> areaSizes;
    std::vector<FRef<FWinDIBSurface>> thumbs;
    std::vector<FOCRect> frames;
};

class TestSheet : public FOCDesktopSharingViewController {
public:
    void setMonitorSheetContentSize(const FOCSize& size) override { sizes.push_back(size); }
    std::vector<FOCSize> sizes;
};

// A whole desktop of two monitors side by side, and the two.
std::vector<FOCMonitor> desktopAndTwo()
{
    return {FOCMonitor(0, FWinRect(0, 0, 2559, 1023), true), FOCMonitor(1, FWinRect(0, 0, 1279, 1023), false),
            FOCMonitor(2, FWinRect(1280, 0, 2559, 799), false)};
}

// Controller in on-request mode with a view, a sheet and a facade.
struct Wired {
    Wired()
    {
        facade->monitors = desktopAndTwo();
        controller->setMonitorSelectionView(view);
        controller->setSharingViewController(sheet);
        controller->setDesktopSharing(facade, false);
    }
    std::shared_ptr<FxMonitorController> controller = FxMonitorController::create();
    std::shared_ptr<TestFacade> facade = std::make_shared<TestFacade>();
    std::shared_ptr<TestView> view = std::make_shared<TestView>();
    std::shared_ptr<TestSheet> sheet = std::make_shared<TestSheet>();
};

}  // namespace

// The engine's monitor record as the user interface's value: inclusive
// edges become origin and size, and back.
TEST(MonitorController, FactoryMakesMonitorsFromEngineRecords)
{
    struct Case {
        FEngineMonitor engine;
        uint32_t id;
        FOCRect bounds;
        const char* text;
    };
    const Case cases[] = {
        {{2, false, FWinRect(1280, 0, 2559, 799)}, 2, {1280, 0, 1280, 800},
         "FOCMonitor(2) coords:(1280,0) (1280x800) virtual desk: 0"},
        {{0, true, FWinRect(-10, -20, 2559, 1023)}, 0, {-10, -20, 2570, 1044},
         "FOCMonitor(0) coords:(-10,-20) (2570x1044) virtual desk: 1"},
        {{-1, false, FWinRect(0, 0, -1, -1)}, kNone, {0, 0, 0, 0}, "FOCMonitor(-1) coords:(0,0) (0x0) virtual desk: 0"},
    };
    for (const Case& c : cases) {
        const FOCMonitor m = FOCFactory::createFOCMonitorWith(c.engine);
        EXPECT_EQ(m.displayID(), c.id);
        EXPECT_EQ(m.displayBounds(), c.bounds);
        EXPECT_EQ(m.virtualDesktop(), c.engine.wholeDesktop);
        EXPECT_EQ(m.description(), c.text);
        const FEngineMonitor back = m.engineMonitor();
        EXPECT_EQ(back.id, c.engine.id);
        EXPECT_EQ(back.wholeDesktop, c.engine.wholeDesktop);
        EXPECT_EQ((std::vector<int32_t>{back.rect.left, back.rect.top, back.rect.right, back.rect.bottom}),
                  (std::vector<int32_t>{c.engine.rect.left, c.engine.rect.top, c.engine.rect.right,
                                        c.engine.rect.bottom}))
            << m.description();
    }
}

TEST(MonitorController, ViewGetsTheControllerAndTheFacadesMonitors)
{
    Wired w;
    EXPECT_EQ(w.view->controller.lock(), w.controller);
    EXPECT_EQ(w.controller->getMonitorSelectionView(), w.view);
    EXPECT_EQ(w.controller->lastSelectedMonitor(), kNone);
    w.facade->shared = 1;
    w.facade->nextPicture = picture();
    w.controller->updateControls();
    // A sharer: the whole desktop and both monitors, access 6.
    EXPECT_EQ(w.view->monitors, desktopAndTwo());
    EXPECT_EQ(w.view->access, 6);
    EXPECT_EQ(w.view->shared, 1u);
    EXPECT_EQ(w.view->offeredThumb, (FOCSize{240, 150}));
    ASSERT_EQ(w.facade->thumbSizes.size(), 1u);
    EXPECT_EQ(w.facade->thumbSizes[0], (FOCSize{120, 75})) << "the view's answer is the size asked for";
    EXPECT_EQ(w.view->calls, (std::vector<std::string>{"controller", "wait", "monitors", "frame", "thumb"}));
    EXPECT_EQ(w.facade->selected, (std::vector<uint32_t>{1})) << "follows the monitor shared elsewhere";

    w.controller->setImageQuality(8);
    EXPECT_EQ(w.facade->colourMode, 8);
    EXPECT_EQ(w.controller->getImageQuality(), 8);
}

// Without bit 2 of the access word (a viewer that may not choose the
// sharer's monitor) nothing is ever selected, whatever else the word holds:
// control (1), the colour mode (4), and every other bit.
TEST(MonitorController, WithoutAccessBitTwoNothingIsSelected)
{
    for (int32_t access : {0, 1, 4, 5, 0x7FFFFFFD}) {
        Wired w;
        w.facade->access = access;
        w.facade->monitors = {FOCMonitor(2, FWinRect(1280, 0, 2559, 799), false)};
        w.controller->selectMonitor(w.facade->monitors[0]);  // the user chose once
        w.facade->selected.clear();
        for (uint32_t shared : {kNone, 1u, 2u, 5u}) {
            w.facade->shared = shared;
            w.controller->updateControls();
        }
        EXPECT_TRUE(w.facade->selected.empty()) << access;
        EXPECT_EQ(w.view->access, access);
        EXPECT_EQ(w.view->monitors.size(), 1u);
        EXPECT_EQ(std::count(w.view->calls.begin(), w.view->calls.end(), "wait"), 0);
    }
}

TEST(MonitorController, FollowsTheSharedMonitorAndPicksTheFirstWhenItIsGone)
{
    Wired w;
    // Right after init nothing shared and nothing selected: no choice.
    w.controller->updateControls();
    EXPECT_TRUE(w.facade->selected.empty());

    // Shared elsewhere: the listed monitor is selected, the last of equal ids.
    w.facade->monitors.push_back(FOCMonitor(2, FWinRect(0, 0, 9, 9), false));
    w.facade->shared = 2;
    w.controller->updateControls();
    ASSERT_EQ(w.facade->selected.size(), 1u);
    EXPECT_EQ(w.controller->lastSelectedMonitor(), 2u);
    w.controller->updateControls();
    EXPECT_EQ(w.facade->selected.size(), 1u) << "already the selected one";

    // An id the list does not hold: nothing taken.
    w.facade->shared = 7;
    w.controller->updateControls();
    EXPECT_EQ(w.facade->selected.size(), 1u);

    // The shared monitor is gone after a selection: the first one is taken.
    w.facade->shared = kNone;
    w.controller->updateControls();
    EXPECT_EQ(w.facade->selected, (std::vector<uint32_t>{2, 0}));
    EXPECT_EQ(w.controller->lastSelectedMonitor(), 0u);

    // With an empty list nothing is taken.
    Wired empty;
    empty.facade->monitors.clear();
    empty.controller->selectMonitor(FOCMonitor(1, FWinRect(0, 0, 9, 9), false));
    empty.facade->shared = kNone;
    empty.facade->selected.clear();
    empty.controller->updateControls();
    EXPECT_TRUE(empty.facade->selected.empty());
}

TEST(MonitorController, MonitorAreaIsTheSharedMonitorsOrTheFirst)
{
    struct Case {
        const char* what;
        std::vector<FOCMonitor> monitors;
        uint32_t shared;
        FOCSize size;
    };
    const Case cases[] = {
        {"shared listed", desktopAndTwo(), 2, {1280, 800}},
        {"shared not listed", desktopAndTwo(), 9, {2560, 1024}},
        {"shared of width 0", {FOCMonitor(3, FWinRect(0, 0, 99, 49), false), FOCMonitor(4, FWinRect(5, 0, 4, 9), false)},
         4, {100, 50}},
        {"empty", {}, 1, {0, 0}},
    };
    for (const Case& c : cases) {
        Wired w;
        w.facade->shared = c.shared;
        EXPECT_EQ(w.controller->getMonitorAreaSize(c.monitors), c.size) << c.what;
        w.facade->monitors = c.monitors;
        w.controller->updateControls();
        ASSERT_FALSE(w.view->areaSizes.empty());
        EXPECT_EQ(w.view->areaSizes.back(), c.size) << c.what << ": the view is asked for that area";
    }
}

TEST(MonitorController, FrameAndSheetFollowOnlyAPositiveChangedSize)
{
    Wired w;
    w.controller->updateControls();
    ASSERT_EQ(w.view->frames.size(), 1u);
    EXPECT_EQ(w.view->frames[0], (FOCRect{0, 0, 300, 200}));
    EXPECT_EQ(w.sheet->sizes, (std::vector<FOCSize>{{300, 200}}));

    w.controller->updateControls();
    EXPECT_EQ(w.view->frames.size(), 1u) << "same size: nothing changes";

    for (FOCSize zero : {FOCSize{0, 500}, FOCSize{-3, 10}}) {
        w.view->preferred = zero;
        w.controller->updateControls();
    }
    EXPECT_EQ(w.view->frames.size(), 1u) << "a view size without width never changes frame or sheet";
    EXPECT_EQ(w.sheet->sizes.size(), 1u);

    w.view->preferred = FOCSize{300, 201};
    w.controller->updateControls();
    EXPECT_EQ(w.sheet->sizes.back(), (FOCSize{300, 201}));

    // A new view starts from no size: the same size is applied again.
    auto second = std::make_shared<TestView>();
    second->preferred = FOCSize{300, 201};
    w.controller->setMonitorSelectionView(second);
    w.controller->updateControls();
    EXPECT_EQ(second->frames.size(), 1u);
    EXPECT_EQ(w.sheet->sizes.size(), 3u);

    // Without a sheet controller the frame still follows.
    w.controller->setSharingViewController(nullptr);
    second->preferred = FOCSize{10, 10};
    w.controller->updateControls();
    EXPECT_EQ(second->frames.size(), 2u);
    EXPECT_EQ(w.sheet->sizes.size(), 3u);
}

TEST(MonitorController, PictureWithoutAViewIsKeptForTheNextView)
{
    auto controller = FxMonitorController::create();
    auto facade = std::make_shared<TestFacade>();
    facade->monitors = desktopAndTwo();
    controller->setDesktopSharing(facade, false);

    const FRef<FWinDIBSurface> first = picture();
    facade->nextPicture = first;
    controller->updateControls();
    EXPECT_EQ(facade->thumbSizes.back(), (FOCSize{240, 150})) << "without a view the offered size is asked for";
    EXPECT_EQ(first.getRefCount(), 2) << "kept by the controller";

    const FRef<FWinDIBSurface> second = picture();
    facade->nextPicture = second;
    controller->updateControls();
    EXPECT_EQ(first.getRefCount(), 1) << "replaced and released";
    EXPECT_EQ(second.getRefCount(), 2);

    // A view set: a new picture goes to it and the kept one stays kept ...
    auto view = std::make_shared<TestView>();
    controller->setMonitorSelectionView(view);
    const FRef<FWinDIBSurface> third = picture();
    facade->nextPicture = third;
    controller->updateControls();
    ASSERT_EQ(view->thumbs.size(), 1u);
    EXPECT_EQ(view->thumbs[0].get(), third.get());
    EXPECT_EQ(second.getRefCount(), 2);

    // ... until an update makes no picture: then the kept one is given.
    controller->updateControls();
    ASSERT_EQ(view->thumbs.size(), 2u);
    EXPECT_EQ(view->thumbs[1].get(), second.get());
    view->thumbs.clear();
    EXPECT_EQ(second.getRefCount(), 1) << "given once and released";
    controller->updateControls();
    EXPECT_TRUE(view->thumbs.empty());

    // Without a view again, no picture: the field holds none.
    controller->setMonitorSelectionView(nullptr);
    controller->updateControls();
    controller->setMonitorSelectionView(view);
    controller->updateControls();
    EXPECT_TRUE(view->thumbs.empty());
}

TEST(MonitorController, TimerRepostsItselfEveryThreeSecondsOnTheMainLoop)
{
    ScopedTestMainLoop loop;
    loop->holdDelayed(true);
    Wired w;
    EXPECT_EQ(FxMonitorController::kUpdateInterval, std::chrono::milliseconds(3000));
    w.controller->startUpdateTimer();  // from this thread: added on the main loop
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(loop->heldCount(), 1u);
    EXPECT_EQ(w.facade->listCalls, 0);
    for (int tick = 1; tick <= 3; ++tick) {
        EXPECT_EQ(loop->fireHeld(), 1u);
        ASSERT_TRUE(loop->drain());
        EXPECT_EQ(w.facade->listCalls, tick);
        EXPECT_EQ(loop->heldCount(), 1u) << "the next tick waits";
    }
    w.controller->startTimer();  // one timer at a time
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(loop->heldCount(), 1u);

    // Stopped: a tick already due runs nothing and posts no more.
    w.controller->stopTimer();
    ASSERT_TRUE(loop->drain());
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(w.facade->listCalls, 3);
    EXPECT_EQ(loop->heldCount(), 0u);
    // A timer-driven update while stopped does nothing, posted or direct.
    w.controller->updateMonitorAreaSize();
    ASSERT_TRUE(loop->drain());
    w.controller->updateControls();
    EXPECT_EQ(w.facade->listCalls, 3);
    EXPECT_EQ(w.facade->thumbSizes.size(), 3u);

    // Started and stopped on the main loop itself.
    loop->post([&] {
        w.controller->startTimer();
        w.controller->stopTimer();
    });
    ASSERT_TRUE(loop->drain());
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(w.facade->listCalls, 3);

    // A controller gone: its tick does nothing.
    w.controller->startTimer();
    ASSERT_TRUE(loop->drain());
    const std::weak_ptr<FxMonitorController> gone = w.controller;
    w.controller.reset();
    EXPECT_TRUE(gone.expired());
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(w.facade->listCalls, 3);
    EXPECT_EQ(loop->heldCount(), 0u);
}

TEST(MonitorController, UpdateModesFollowTheFacadeOnlyWhenItChanges)
{
    ScopedTestMainLoop loop;
    loop->holdDelayed(true);
    auto controller = FxMonitorController::create();
    auto facade = std::make_shared<TestFacade>();

    // On request: updates run without a timer, and none is started.
    controller->setDesktopSharing(facade, false);
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(loop->heldCount(), 0u);
    controller->updateMonitorAreaSize();
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(facade->listCalls, 1);

    // The same facade again changes nothing, the update mode included.
    controller->setDesktopSharing(facade);
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(loop->heldCount(), 0u);
    controller->updateControls();
    EXPECT_EQ(facade->listCalls, 2);

    // Another facade with the timer: timer-driven.
    auto other = std::make_shared<TestFacade>();
    controller->setDesktopSharing(other);
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(loop->heldCount(), 1u);
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(other->listCalls, 1);

    // None: the timer stops and timer-driven updates do nothing.
    controller->setDesktopSharing(nullptr);
    ASSERT_TRUE(loop->drain());
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    controller->updateControls();
    EXPECT_EQ(other->listCalls, 1);
    EXPECT_EQ(loop->heldCount(), 0u);

    // startUpdateTimer leaves on-request mode.
    controller->setDesktopSharing(facade, false);
    controller->startUpdateTimer();
    controller->stopTimer();
    controller->updateControls();
    EXPECT_EQ(facade->listCalls, 2);
}

// A viewer whose facade answers from the sharer's thumbnail message: it
// controls and may set the colour mode (access 5) but may not choose the
// monitor (no bit 2), so it sees the active monitor only, with its picture,
// and never selects.
namespace {

class ViewerFacade : public TestFacade {
public:
    std::vector<FOCMonitor> getDisplayListAndAccess(int32_t* a) override
    {
        *a = 5;
        return thumbnail.createActiveMonitorList();
    }
    uint32_t getSharedDisplayId() override { return static_cast<uint32_t>(thumbnail.getActiveMonitorId()); }
    FRef<FWinDIBSurface> createMonitorThumbnailWithSize(const FOCSize& size) override
    {
        return thumbnail.getImageWithSize(size);
    }
    FOCThumbnail thumbnail;
};

}  // namespace

TEST(MonitorController, ViewerSeesTheActiveMonitorFromTheThumbnail)
{
    Wired w;
    auto viewer = std::make_shared<ViewerFacade>();
    viewer->thumbnail.loadRemoteThumb(
        monitorThumbMessage({{0, true, FWinRect(0, 0, 199, 99)}, {1, false, FWinRect(0, 0, 99, 99)},
                             {2, false, FWinRect(100, 0, 199, 99)}},
                            2, 200, 100, [](int x, int) { return x < 100 ? 0xFF0000u : 0x0000FFu; }),
        1);
    w.controller->setDesktopSharing(viewer, false);
    w.controller->updateControls();
    ASSERT_EQ(w.view->monitors.size(), 1u);
    EXPECT_EQ(w.view->monitors[0].displayID(), 2u);
    EXPECT_EQ(w.view->shared, 2u);
    EXPECT_EQ(w.view->access, 5);
    EXPECT_TRUE(viewer->selected.empty());
    EXPECT_EQ(w.view->areaSizes.back(), (FOCSize{100, 100}));
    ASSERT_EQ(w.view->thumbs.size(), 1u);
    EXPECT_EQ(w.view->thumbs[0]->Width(), 120);
    TFEncColorRgba<unsigned char> c{};
    w.view->thumbs[0]->getPixel(60, 40, c);
    EXPECT_EQ(c.b, 0xFF);
    EXPECT_EQ(c.r, 0);
}

// The 3-second refresh with neither the sharer's data nor the size changed
// scales nothing: the view gets the kept picture again. New data is scaled
// once on the next tick.
TEST(MonitorController, TicksWithNothingChangedScaleNothing)
{
    ScopedTestMainLoop loop;
    loop->holdDelayed(true);
    Wired w;
    auto viewer = std::make_shared<ViewerFacade>();
    auto message = [](uint32_t colour) {
        return monitorThumbMessage({{1, false, FWinRect(0, 0, 159, 89)}}, 1, 160, 90,
                                   [colour](int, int) { return colour; });
    };
    viewer->thumbnail.loadRemoteThumb(message(0xFF0000u), 1);
    w.controller->setDesktopSharing(viewer);  // timer-driven
    ASSERT_TRUE(loop->drain());
    for (int tick = 1; tick <= 3; ++tick) {
        ASSERT_EQ(loop->fireHeld(), 1u);
        ASSERT_TRUE(loop->drain());
    }
    EXPECT_EQ(viewer->thumbnail.renders(), 1u);
    ASSERT_FALSE(w.view->thumbs.empty());
    for (const auto& thumb : w.view->thumbs) {
        EXPECT_EQ(thumb.get(), w.view->thumbs.front().get());
    }

    viewer->thumbnail.loadRemoteThumb(message(0x0000FFu), 2);
    ASSERT_EQ(loop->fireHeld(), 1u);
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(viewer->thumbnail.renders(), 2u);
    TFEncColorRgba<unsigned char> c{};
    w.view->thumbs.back()->getPixel(10, 10, c);
    EXPECT_EQ(c.b, 0xFF);
    EXPECT_EQ(c.r, 0);
    w.controller->stopTimer();
    ASSERT_TRUE(loop->drain());
}
