// The sharing filter's rules over given window descriptions (no X server:
// the window list is made for a display that does not exist): the flags,
// the settings, the capture table with its visible-area map and frame
// bookkeeping, marker modes, the click and key tables, the application list
// and the engine-side filter's answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "FOCApplicationFilter.h"
#include "FOCMarkerView.h"
#include "GrabAreaSlices.h"
#include "app_filter.h"
#include "window_fixtures.h"

using namespace FSpace;

namespace {

// Windows described with the test's own process id count as the client's own windows; the other
// process ids in the tables are made up.
const int32_t kOwn = static_cast<int32_t>(getpid());
constexpr int32_t kDesktop = -2147483623;
// The word is 1 + 2 + 4 + 8 + 16. In the tables 2 admits own windows, 8 the dock and 16 the
// desktop, while 5 is set whatever the switches say. A row with 29 therefore lacks own windows,
// and one with 13 lacks the desktop too.
constexpr uint32_t kAll = 31;  // every flag


// The window list with its bookkeeping in view.
class Probe : public FOCWindowElements {
public:
    // Built for a display that does not exist, so the list holds just what a test passes to
    // updateWindows. The using lines lift inherited members to public, which lets tests read the
    // bookkeeping directly.
    Probe() : FOCWindowElements(kNoDisplay) {}
    using FOCWindowElements::_currentMarkerMode;
    using FOCWindowElements::_lastRenderedWindows;
    using FOCWindowElements::_lastSharedArea;
    using FOCWindowElements::_lock;
    using FOCWindowElements::_windowsToMark;
    using FOCWindowElements::_windowsToUnmark;
};

// Keeps the order of the list, so comparing the result checks the front-to-back order as well as
// the members.
std::vector<uint32_t> ids(const FOCWindowList& list)
{
    std::vector<uint32_t> out;
    for (const auto& e : list) {
        out.push_back(e->windowId());
    }
    return out;
}

// The desktop-sharing facade as the filter sees it: two switches and the log.
class Recorder : public FOCDesktopSharingObserver {
public:
    bool sharedWindowFramesEnabled() override { return frames; }
    bool sharedWindowLogEnabled() override { return log; }
    void startedSharingWindow(const FOCWindowElementRef& w) override { add(started, w->windowId()); }
    void stoppedSharingWindow(const FOCWindowElementRef& w) override { add(stopped, w->windowId()); }
    void startedSharingScreen(const FOCScreen& s) override { addScreen(startedScreens, s.name); }
    void stoppedSharingScreen(const FOCScreen& s) override { addScreen(stoppedScreens, s.name); }

    // Taking a log also empties it, so each check sees what was reported since the previous take.
    std::vector<uint32_t> takeStarted() { return take(started); }
    std::vector<uint32_t> takeStopped() { return take(stopped); }

    // The switches are atomic and read without the lock; the lock guards the logs below.
    std::atomic<bool> frames{true};
    std::atomic<bool> log{true};
    std::mutex lock;
    std::vector<uint32_t> started, stopped;
    std::vector<std::string> startedScreens, stoppedScreens;

private:
    void add(std::vector<uint32_t>& to, uint32_t id)
    {
        std::lock_guard<std::mutex> guard(lock);
        to.push_back(id);
    }
    void addScreen(std::vector<std::string>& to, const std::string& name)
    {
        std::lock_guard<std::mutex> guard(lock);
        to.push_back(name);
    }
    std::vector<uint32_t> take(std::vector<uint32_t>& from)
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(from, {});
    }
};

// Whether the map shows the point (x, y) of its area.
bool visibleAt(const GrabAreaSlices& map, uint32_t x, uint32_t y)
{
    // The map is a stack of horizontal slices, each cut into signed runs from left to right: a
    // positive run is shown, a negative one hidden. The walk finds the slice holding y, then the
    // run holding x. With runs -20 and 80, x = 20 is past the first run and falls into the second,
    // so it is shown.
    uint64_t top = 0;
    for (const GrabAreaSlice& s : map.slices()) {
        if (y < top + s.height()) {
            uint64_t left = 0;
            for (int64_t run : s.getAreas()) {
                const uint64_t w = static_cast<uint64_t>(run < 0 ? -run : run);
                if (x < left + w) {
                    return run > 0;
                }
                left += w;
            }
            // The slice for y was found but its runs end before x. Lower slices cannot hold the
            // point, so the search ends in the failure below.
            break;
        }
        top += s.height();
    }
    // ADD_FAILURE marks the test as failed but lets it run on, so a value must still be returned.
    ADD_FAILURE() << "point " << x << "," << y << " outside the map";
    return false;
}

TEST(ApplicationFilter, PlainInitHasNoWindowListAndRefusesInput)
{
    auto filter = FOCApplicationFilter::defaultFilter();
    EXPECT_NE(filter, FOCApplicationFilter::defaultFilter());  // not a shared instance
    EXPECT_TRUE(filter->showDock());
    EXPECT_TRUE(filter->showNewWindows());
    EXPECT_TRUE(filter->showDesktop());
    EXPECT_FALSE(filter->showSelfApplication());
    EXPECT_FALSE(filter->allWindowsShared());
    EXPECT_FALSE(filter->clientIsSharing());
    EXPECT_EQ(filter->markerMode(), 0);
    // 29 is the fixed 5 plus 8 for the dock and 16 for the desktop, matching the switches just
    // checked; own windows are off, so 2 is missing.
    EXPECT_EQ(filter->getCurrentFlagsForActiveWindowsProcessing(), 29u);
    EXPECT_EQ(filter->windowElements(), nullptr);

    GrabAreaSlices slices(100, 100);
    EXPECT_FALSE(filter->windowListForRenderingIn({0, 0, 100, 100}, &slices, true).has_value());
    // Starts as true to show that a refusal also writes the answer; the next call shows that the
    // pointer may be null.
    bool own = true;
    EXPECT_FALSE(filter->mouseClickAllowedAtPosition({1, 1}, 1, &own));
    EXPECT_FALSE(own);
    EXPECT_FALSE(filter->mouseClickAllowedAtPosition({1, 1}, 1, nullptr));
    EXPECT_FALSE(filter->keyboardClickAllowedAtFrontWindow());
    EXPECT_FALSE(filter->updateApplicationFilterItems());
    EXPECT_EQ(filter->count(), 0u);
    EXPECT_EQ(filter->includeWindowRectForDisplayInvalidation({0, 0, 1, 1}), -2);
    // Both calls must also be possible with no window list behind the filter. Nothing is checked
    // afterwards: returning is the result.
    filter->sessionWillTerminate();
    filter->localClientWillStopSharing();
}

TEST(ApplicationFilter, FlagsFollowTheSwitches)
{
    struct Case {
        bool dock, desktop, own;
        uint32_t flags;
    };
    // Each word is 5 plus 2 for own windows, 8 for the dock and 16 for the desktop. Dock and own
    // windows without the desktop, for example, give 5 + 8 + 2 = 15.
    const Case cases[] = {
        {false, false, false, 5}, {true, false, false, 13}, {false, true, false, 21}, {true, true, false, 29},
        {false, false, true, 7},  {true, false, true, 15},  {false, true, true, 23},  {true, true, true, 31},
    };
    for (const Case& c : cases) {
        FOCApplicationFilter filter;
        filter.setShowDock(c.dock);
        filter.setShowDesktop(c.desktop);
        filter.setShowSelfApplication(c.own);
        filter.setShowNewWindows(false);  // not part of the word
        EXPECT_EQ(filter.getCurrentFlagsForActiveWindowsProcessing(), c.flags) << c.dock << c.desktop << c.own;
    }
}

TEST(ApplicationFilter, DefaultSettingsOrTheRemoteClientsFixedSwitches)
{
    FOCSharingDefaults opposite;
    opposite.transmitTaskBar = false;
    opposite.transmitNewApps = true;
    opposite.transmitDesktop = false;
    opposite.transmitSideBar = true;
    // The lowest byte is the first colour component: 0x00332211 becomes 0x11, 0x22, 0x33, each
    // divided by 255. The transparency of 0.25 is passed on unchanged as the fourth component.
    opposite.windowFrameColor = 0x00332211;
    opposite.monitorFrameColor = 0x00665544;
    opposite.windowFrameSize = 6;
    opposite.windowFrameTransparency = 0.25;
    struct Case {
        bool remote;
        bool dock, newWindows, desktop, own;
    };
    // The remote row ignores the four transmit settings and the other row follows them. Dock,
    // desktop and own windows differ between the two; new windows are on in both.
    for (const Case c : {Case{true, true, true, true, false}, Case{false, false, true, false, true}}) {
        SCOPED_TRACE(c.remote);
        // The frame settings are static and outlive a filter. Without this reset the second row
        // could pass on the colours and width the first row had set.
        FOCMarkerView::resetSettings();
        FOCApplicationFilter filter;
        filter.initWithDefaultSettings(c.remote, opposite, kNoDisplay);
        EXPECT_EQ(filter.showDock(), c.dock);
        EXPECT_EQ(filter.showNewWindows(), c.newWindows);
        EXPECT_EQ(filter.showDesktop(), c.desktop);
        EXPECT_EQ(filter.showSelfApplication(), c.own);
        ASSERT_NE(filter.windowElements(), nullptr);
        EXPECT_EQ(filter.windowElements()->areNewWindowsVisible(), c.newWindows);
        EXPECT_EQ(filter.windowElements()->ownWindowsVisible(), c.own);
        // The frames' look comes from the settings either way.
        const FOCColor window{0x11 / 255.0, 0x22 / 255.0, 0x33 / 255.0, 0.25};
        const FOCColor screen{0x44 / 255.0, 0x55 / 255.0, 0x66 / 255.0, 0.25};
        EXPECT_EQ(FOCMarkerView::windowBorderColor(), window);
        EXPECT_EQ(FOCMarkerView::screenBorderColor(), screen);
        EXPECT_EQ(FOCMarkerView::getBorderWidth(), 6);
    }
    FOCMarkerView::resetSettings();
}

TEST(ApplicationFilter, SwitchSettersReachTheWindowList)
{
    FOCApplicationFilter filter;
    filter.initWithDefaultSettings(false, FOCSharingDefaults{}, kNoDisplay);
    // The pointer is fetched once and kept, so the checks below show that the setters change this
    // same list rather than replace it.
    const auto list = filter.windowElements();
    EXPECT_FALSE(list->areNewWindowsVisible());
    filter.setShowNewWindows(true);
    EXPECT_TRUE(list->areNewWindowsVisible());
    EXPECT_FALSE(list->ownWindowsVisible());
    filter.setShowSelfApplication(true);
    EXPECT_TRUE(list->ownWindowsVisible());
    FOCMarkerView::resetSettings();
}

// One row of the capture table: the windows (front to back) with their
// shared state, the flags, and what becomes of the window under test.
enum class Entry { Absent, Rendered, NotRendered };

struct Listed {
    FOCWindowDescription d;
    bool shared = true;
};

// A row names one window under test. captured says whether its id is in the answer, and entry says
// what the map shows at a point inside it: the background, always visible, or always hidden. The
// two are separate, since a desktop window is captured yet leaves no entry.
struct CaptureCase {
    const char* name;
    std::vector<Listed> windows;
    uint32_t flags;
    uint32_t subject;
    bool captured;
    Entry entry;
};

TEST(CaptureSelection, EachRowOfTheCaptureTable)
{
    const FOCRect r{0, 0, 400, 300};
    // Several rows pin a precedence. The dock is decided by flag 8 even when its window is shared.
    // A shared tool window is refused when its application's normal window is unshared. The menu
    // bar and dragged image are captured although unshared. The rectangle ends at x 400, so a
    // window starting there shares no area with it.
    const std::vector<CaptureCase> cases = {
        {"desktop with 16", {{window(1, 50, "Desktop", kDesktop)}}, kAll, 1, true, Entry::Absent},
        {"desktop without 16", {{window(1, 50, "Desktop", kDesktop)}}, 13, 1, false, Entry::Absent},
        {"desktop icons level", {{window(1, 50, "Icons", -2147483603)}}, 29, 1, true, Entry::Absent},
        {"dragged image", {{window(1, 50, "drag", 500), false}}, 5, 1, true, Entry::Absent},
        {"own window with 2", {{window(1, kOwn, "mine")}}, 31, 1, true, Entry::Rendered},
        {"own window without 2", {{window(1, kOwn, "mine")}}, 29, 1, false, Entry::NotRendered},
        {"own window at 1010", {{window(1, kOwn, "arrow", 1010)}}, 29, 1, true, Entry::Absent},
        {"menu bar level", {{window(1, 50, "menu", 24), false}}, 5, 1, true, Entry::Rendered},
        {"status item level", {{window(1, 50, "item", 25), false}}, 5, 1, true, Entry::Rendered},
        {"level -20", {{window(1, 50, "below", -20), false}}, 5, 1, true, Entry::Rendered},
        {"dock with 8", {{window(1, 60, "dock", 20)}}, 29, 1, true, Entry::Rendered},
        {"dock without 8", {{window(1, 60, "dock", 20)}}, 21, 1, false, Entry::NotRendered},
        {"shared special window of an all-unshared application",
         {{window(1, 50, "tool", 9), true}, {window(2, 50, "main"), false}}, kAll, 1, false, Entry::NotRendered},
        {"shared window", {{window(1, 50, "main")}}, kAll, 1, true, Entry::Rendered},
        {"unshared window beside a shared one", {{window(1, 50, "a"), false}, {window(2, 50, "b"), true}}, kAll, 1,
         false, Entry::NotRendered},
        {"foreign window at 1010", {{window(1, 50, "x", 1010)}}, kAll, 1, true, Entry::Absent},
        {"cursor level", {{window(1, 50, "cursor", 2147483630)}}, kAll, 1, false, Entry::Absent},
        {"off screen", {{window(1, 50, "hidden", 0, {10, 10, 100, 100}, false)}}, kAll, 1, false, Entry::Absent},
        {"outside the rectangle", {{window(1, 50, "far", 0, {500, 10, 50, 50})}}, kAll, 1, false, Entry::Absent},
        {"touching the rectangle", {{window(1, 50, "edge", 0, {400, 10, 50, 50})}}, kAll, 1, false, Entry::Absent},
        {"no bounds", {{window(1, 50, "null", 0, FOCRect::null())}}, kAll, 1, false, Entry::Absent},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Probe list;
        std::vector<FOCWindowDescription> descriptions;
        for (const Listed& l : c.windows) {
            descriptions.push_back(l.d);
        }
        // The list must know the windows before their shared state can be set, as findWindow looks
        // in the list just refreshed. The null check passes over a description for which the list
        // holds no element.
        list.updateWindows(descriptions, nullptr);
        for (const Listed& l : c.windows) {
            if (auto e = list.findWindow(l.d.windowNumber)) {
                e->setVisibility(l.shared);
            }
        }
        // One background would not be enough: an absent entry looks like a rendered one on a
        // visible background and like a hidden one on an invisible background. Only the pair of
        // runs separates the three.
        for (const bool background : {true, false}) {
            GrabAreaSlices slices(r.width, r.height);
            slices.setBackgroundVisible(background);
            const auto got = list.renderWindowIdsFrom(list.currentWindows(), r, c.flags, &slices, nullptr, 0);
            // No answer at all counts as not captured, and the id must appear exactly once, so a
            // duplicate fails the row too.
            const bool captured = got && std::count(got->begin(), got->end(), c.subject) == 1;
            EXPECT_EQ(captured, c.captured);
            const bool shown = visibleAt(slices, 20, 20);
            switch (c.entry) {
            case Entry::Absent:
                EXPECT_EQ(shown, background) << "background " << background;
                break;
            case Entry::Rendered:
                EXPECT_TRUE(shown) << "background " << background;
                break;
            case Entry::NotRendered:
                EXPECT_FALSE(shown) << "background " << background;
                break;
            }
        }
    }
}

TEST(CaptureSelection, IdsInListOrderAndFrontWindowsOverrideInTheMap)
{
    Probe list;
    // Front to back: an unshared window over a shared one, then a desktop.
    list.updateWindows({window(3, 70, "front", 0, {50, 50, 100, 100}), window(2, 60, "back", 0, {0, 0, 100, 100}),
                        window(1, 50, "Desktop", kDesktop, {0, 0, 400, 300})},
                       nullptr);
    list.setWindowVisibility(3, false);
    // The windows to capture come from the argument. An empty one gives nullopt even though the
    // list itself holds three windows, and the map pointer may be null.
    EXPECT_EQ(list.renderWindowIdsFrom({}, {0, 0, 400, 300}, kAll, nullptr, nullptr, 0), std::nullopt);

    GrabAreaSlices slices(300, 200);
    slices.setBackgroundVisible(true);
    // The grab rectangle starts at (20, 20): the map's origin.
    const auto got = list.renderWindowIdsFrom(list.currentWindows(), {20, 20, 300, 200}, kAll, &slices, nullptr, 0);
    ASSERT_TRUE(got.has_value());
    // Window 3 is unshared and left out; the others keep their front-to-back order, which puts the
    // desktop last.
    EXPECT_EQ(*got, (std::vector<uint32_t>{2, 1}));
    EXPECT_TRUE(visibleAt(slices, 10, 10));     // (30, 30): back window only
    EXPECT_FALSE(visibleAt(slices, 40, 40));    // (60, 60): the front window covers it
    EXPECT_FALSE(visibleAt(slices, 120, 120));  // (140, 140): front window
    EXPECT_TRUE(visibleAt(slices, 200, 150));   // desktop

    // Nothing captured answers no list.
    list.setWindowVisibility(2, false);
    EXPECT_EQ(list.renderWindowIdsFrom(list.currentWindows(), {20, 20, 300, 200}, 13, nullptr, nullptr, 0),
              std::nullopt);
}

// X11's desktop is the root, which no window list holds: shared with the
// desktop flag behind every window, also when no window is listed or
// captured; else a bare desktop would be erased to black.
TEST(CaptureSelection, TheRootIsTheDesktopBehindEveryWindow)
{
    // Sets a root id that none of the listed windows uses. The plain Probe does not set one, which
    // is why an empty selection gave nullopt in the test above even with the desktop flag.
    struct RootProbe : Probe {
        RootProbe() { _rootWindowId = 0x1E5; }
    };
    struct Case {
        const char* name;
        std::vector<Listed> windows;
        uint32_t flags;
        std::optional<std::vector<uint32_t>> ids;
        bool ownAreaShown;
    };
    // The root's id comes last because the answer runs from front to back. In the own-window row
    // 29 lacks flag 2, so the root is the only id, while the map still hides the place the
    // client's window covers.
    const std::vector<Case> cases = {
        {"no window, desktop shared", {}, kAll, std::vector<uint32_t>{0x1E5}, true},
        {"no window, desktop not shared", {}, 13, std::nullopt, false},
        {"only the client's own unshared window", {{window(4, kOwn, "mine"), true}}, 29,
         std::vector<uint32_t>{0x1E5}, false},
        {"a shared window before it", {{window(3, 50, "main"), true}}, kAll, std::vector<uint32_t>{3, 0x1E5}, true},
        {"an unshared window, desktop not shared", {{window(3, 50, "main"), false}}, 13, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RootProbe list;
        std::vector<FOCWindowDescription> descriptions;
        for (const Listed& l : c.windows) {
            descriptions.push_back(l.d);
        }
        list.updateWindows(descriptions, nullptr);
        for (const Listed& l : c.windows) {
            if (auto e = list.findWindow(l.d.windowNumber)) {
                e->setVisibility(l.shared);
            }
        }
        GrabAreaSlices slices(400, 300);
        // Must be set before the render call, which lays the windows over it. It follows the
        // desktop flag here, so a point beside every window is shown exactly when 16 is set.
        slices.setBackgroundVisible((c.flags & 16) != 0);
        EXPECT_EQ(list.renderWindowIdsFrom(list.currentWindows(), {0, 0, 400, 300}, c.flags, &slices, nullptr, 0),
                  c.ids);
        // Inside the window (or where it would be), and beside it.
        EXPECT_EQ(visibleAt(slices, 20, 20), c.ownAreaShown);
        EXPECT_EQ(visibleAt(slices, 390, 290), (c.flags & 16) != 0);
    }
}

TEST(CaptureSelection, SharingLogAndFrameWorkFollowTheCapturedWindows)
{
    Probe list;
    auto log = std::make_shared<Recorder>();
    const FOCRect r{0, 0, 800, 600};
    // All five windows are captured under kAll, but they are of different kinds: 1 and 2 are
    // normal, 3 is at the dock level, 4 is an own window at 1010 and 5 is a nameless one at 101.
    // Only the normal ones are logged and framed.
    list.updateWindows({window(1, 50, "a"), window(2, 60, "b"), window(3, 60, "dock", 20), window(4, kOwn, "mine", 1010),
                        window(5, 70, "", 101)},
                       nullptr);

    // Mode 2: newly captured markable windows are logged and to be framed.
    auto got = list.renderWindowIdsFrom(list.currentWindows(), r, kAll, nullptr, log, 2);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(log->takeStarted(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(ids(list._windowsToMark), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(list._windowsToUnmark.empty());
    // This holds every captured window, not just the markable ones. The next logged call compares
    // its own result with it to find what started and what stopped.
    EXPECT_EQ(ids(list._lastRenderedWindows), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(list._currentMarkerMode, 2);

    // Again: nothing new to log, the same windows to frame (they follow moves).
    got = list.renderWindowIdsFrom(list.currentWindows(), r, kAll, nullptr, log, 2);
    // The log reports differences and so stays empty, while the windows to frame are listed anew
    // at each call.
    EXPECT_TRUE(log->takeStarted().empty());
    EXPECT_EQ(ids(list._windowsToMark), (std::vector<uint32_t>{1, 2}));

    // A window no longer captured is logged as stopped.
    list.setWindowVisibility(2, false);
    got = list.renderWindowIdsFrom(list.currentWindows(), r, kAll, nullptr, log, 2);
    EXPECT_EQ(log->takeStopped(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(ids(list._windowsToMark), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(list._windowsToUnmark.empty());  // it has no frame yet

    // A thumbnail (mode 3) changes nothing: no log, no frame work, no bookkeeping.
    list.setWindowVisibility(2, true);
    // Taken after window 2 is shared again but before the thumbnail call, so it still lists window
    // 1 alone and shows any change that call would make.
    const auto pendingMark = ids(list._windowsToMark);
    got = list.renderWindowIdsFrom(list.currentWindows(), r, kAll, nullptr, log, 3);
    EXPECT_EQ(*got, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(log->takeStarted().empty());
    EXPECT_EQ(ids(list._windowsToMark), pendingMark);
    // Window 2 is in the thumbnail's answer but not here, because mode 3 leaves the last rendered
    // windows as they were. That is why the next call, in mode 1, reports it as started.
    EXPECT_EQ(ids(list._lastRenderedWindows), (std::vector<uint32_t>{1, 3, 4, 5}));
    EXPECT_EQ(list._currentMarkerMode, 2);

    // Mode 1 (screen frames): every window is to be unframed, the area remembered.
    got = list.renderWindowIdsFrom(list.currentWindows(), r, kAll, nullptr, log, 1);
    EXPECT_EQ(log->takeStarted(), (std::vector<uint32_t>{2}));
    EXPECT_TRUE(list._windowsToMark.empty());
    // Leaving the window frames lists every window for unframing, including those that never had a
    // frame.
    EXPECT_EQ(ids(list._windowsToUnmark), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(list._currentMarkerMode, 1);
    EXPECT_EQ(list._lastSharedArea, r);

    // Without an observer and outside mode 2 no bookkeeping runs.
    list.setWindowVisibility(1, false);
    got = list.renderWindowIdsFrom(list.currentWindows(), r, kAll, nullptr, nullptr, 0);
    // Window 1 was not captured this time, yet it stays listed because no observer was given. The
    // difference is not lost: the next call with the observer reports it as stopped.
    EXPECT_EQ(ids(list._lastRenderedWindows), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ids(list._windowsToUnmark), (std::vector<uint32_t>{1, 2, 3, 4, 5}));  // leaving the frames: all go
    EXPECT_EQ(list._currentMarkerMode, 0);
    // The log alone (mode 0) still reports.
    got = list.renderWindowIdsFrom(list.currentWindows(), r, kAll, nullptr, log, 0);
    EXPECT_EQ(log->takeStopped(), (std::vector<uint32_t>{1}));

    // An empty list answers at once, without log or frame work.
    Probe empty;
    // The mode passed is 2, but an empty list returns before it is stored, so the current mode
    // stays at 0.
    EXPECT_EQ(empty.renderWindowIdsFrom({}, r, kAll, nullptr, log, 2), std::nullopt);
    EXPECT_EQ(empty._currentMarkerMode, 0);
}

TEST(MarkerModes, FromSharingStateFramesSwitchAndWhatIsShared)
{
    FOCApplicationFilter filter;
    filter.initWithDefaultSettings(true, FOCSharingDefaults{}, kNoDisplay);
    auto facade = std::make_shared<Recorder>();
    const FOCRect r{0, 0, 100, 100};
    // The mode is worked out during a grab, not by the setters, so each state change needs a
    // render call before it can be read. mark is true for a real grab and false for a thumbnail.
    const auto modeAfter = [&](bool mark) {
        GrabAreaSlices slices(100, 100);
        filter.windowListForRenderingIn(r, &slices, mark);
        return filter.markerMode();
    };

    EXPECT_EQ(modeAfter(true), 0);  // not sharing
    filter.localClientWillStartSharing();
    EXPECT_TRUE(filter.clientIsSharing());
    EXPECT_EQ(modeAfter(true), 0);  // no facade
    filter.setDesktopSharing(facade);
    EXPECT_EQ(modeAfter(true), 2);  // not everything shared
    // Sharing every window is not enough by itself: mode 1 needs the desktop shared as well.
    // Turning the desktop off a few lines below brings back mode 2 with all windows still shared.
    filter.activateAllWindows();
    EXPECT_TRUE(filter.allWindowsShared());
    EXPECT_EQ(modeAfter(true), 1);
    EXPECT_EQ(modeAfter(false), 1);  // a thumbnail computes the mode but passes 3 on
    filter.setShowDesktop(false);
    EXPECT_EQ(modeAfter(true), 2);
    facade->frames = false;
    EXPECT_EQ(modeAfter(true), 0);
    facade->frames = true;
    filter.deactivateAllWindows();
    filter.setShowDesktop(true);
    EXPECT_EQ(modeAfter(true), 2);
    filter.localClientWillStopSharing();
    EXPECT_FALSE(filter.clientIsSharing());
    // Stopping resets the mode at once, with no grab in between, unlike the changes above.
    EXPECT_EQ(filter.markerMode(), 0);
    EXPECT_EQ(modeAfter(true), 0);
    filter.localClientWillStartSharing();
    facade.reset();  // the weak reference lapses with the facade
    EXPECT_EQ(modeAfter(true), 0);
    FOCMarkerView::resetSettings();
}

TEST(ClickAdmission, EachRowOfTheClickTable)
{
    // The point is inside the rectangle most rows use. A rectangle of 50 by 50 at the origin
    // covers 0 to 49, so the same point is just outside it.
    const FOCPoint p{50, 50};
    const FOCRect here{0, 0, 100, 100};
    // Windows are examined from the front, and the first one at the point that counts decides.
    // Marker windows and special ones, such as level 9 or a title-less level 3, are passed over: a
    // shared tip above an unshared window is refused by the window behind it. When nothing is left
    // to decide, the click is refused.
    struct Case {
        const char* name;
        std::vector<FOCWindowDescription> windows;  // front to back
        uint32_t flags;
        bool allowed;
        bool own;
    };
    // Window 1 is shared, window 2 is not; others are not listed (not shared).
    const std::vector<Case> cases = {
        {"own shared window", {window(1, kOwn, "mine", 0, here)}, 29, true, true},
        {"own unshared window", {window(2, kOwn, "mine", 0, here)}, 31, false, true},
        {"own window before a shared one", {window(2, kOwn, "", 8, here), window(1, 50, "b", 0, here)}, 31, false, true},
        {"desktop with 16", {window(2, 50, "Desktop", kDesktop, here)}, 29, true, false},
        {"desktop without 16", {window(1, 50, "Desktop", kDesktop, here)}, 13, false, false},
        {"normal at 994", {window(2, 50, "w", 994, here)}, 5, true, false},
        {"normal shared", {window(1, 50, "w", 0, here)}, 5, true, false},
        {"normal unshared", {window(2, 50, "w", 0, here)}, 31, false, false},
        {"nameless at level 0 is normal", {window(2, 50, std::nullopt, 0, here), window(1, 51, "b", 0, here)}, 31,
         false, false},
        {"pop-up shared", {window(1, 50, std::nullopt, 101, here)}, 5, true, false},
        {"pop-up unshared", {window(2, 50, "menu", 101, here), window(1, 51, "b", 0, here)}, 31, false, false},
        {"dock with 8", {window(2, 50, "dock", 20, here)}, 13, true, false},
        {"dock without 8", {window(1, 50, "dock", 20, here)}, 5, false, false},
        {"title-less special window: the one behind decides",
         {window(2, 50, std::nullopt, 3, here), window(1, 51, "b", 0, here)}, 5, true, false},
        {"special window over an unshared one", {window(1, 50, "tip", 9, here), window(2, 51, "b", 0, here)}, 31, false,
         false},
        {"special window over nothing", {window(1, 50, "tip", 9, here)}, 31, false, false},
        {"desktop-icons level is special", {window(1, 50, "icons", -2147483603, here)}, 31, false, false},
        {"marker windows are skipped", {window(2, kOwn, kFOCMarkerWindowName, 999, here), window(1, 51, "b", 0, here)}, 5,
         true, false},
        {"window not at the point", {window(1, 50, "w", 0, {60, 60, 10, 10})}, 31, false, false},
        {"far edge is outside", {window(1, 50, "w", 0, {0, 0, 50, 50})}, 31, false, false},
        {"no window", {}, 31, false, false},
    };
    // Shared state goes by window number alone, so a row picks it by numbering its window 1 or
    // something else.
    const auto isShared = [](uint32_t id) { return id == 1; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected value, so a call that leaves the output unwritten
        // fails the row.
        bool own = !c.own;
        EXPECT_EQ(mouseClickAllowedOver(c.windows, p, c.flags, kOwn, isShared, &own), c.allowed);
        EXPECT_EQ(own, c.own);
        EXPECT_EQ(mouseClickAllowedOver(c.windows, p, c.flags, kOwn, isShared, nullptr), c.allowed);
    }
}

TEST(KeyAdmission, FrontProcessAndItsState)
{
    struct Case {
        const char* name;
        int32_t front;
        // A set of bits: 1 means all shared, 2 all unshared, 4 mixed, and 8 is added when a
        // special window differs, so 9 is 1 + 8 and 10 is 2 + 8. 0x8000 stands for no normal
        // window. For a foreign process the rows refuse keys when bit 2 is set and admit them
        // otherwise.
        uint32_t state;
        uint32_t flags;
        bool allowed;
    };
    // When the client itself is in front its state is not what decides: both rows have state 1,
    // and flag 2 makes the difference between 31 and 29.
    const Case cases[] = {
        {"own front, own shared", kOwn, 1, 31, true},
        {"own front, own not shared", kOwn, 1, 29, false},
        {"all shared", 50, 1, 29, true},
        {"all unshared", 50, 2, 31, false},
        {"mixed", 50, 4, 29, true},
        {"shared, a special one unshared", 50, 9, 29, true},
        {"unshared, a special one shared", 50, 10, 31, false},
        {"no normal window", 50, 0x8000, 29, true},
        {"no front process", 0, 0x8000, 29, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keyboardAllowedFor(c.front, kOwn, c.state, c.flags), c.allowed) << c.name;
    }
}

class ApplicationListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The remote setup switches new windows on, so windows the tests add start out shared
        // until a test changes that.
        filter.initWithDefaultSettings(true, FOCSharingDefaults{}, kNoDisplay);
        list = filter.windowElements();
    }
    void TearDown() override { FOCMarkerView::resetSettings(); }

    // Refreshes the list from descriptions and merges the rebuilt
    // application list; answers what the merge answered.
    bool rebuild(const std::vector<FOCWindowDescription>& windows)
    {
        // The refresh has to come first, since the application list is built from the windows the
        // list holds afterwards. The merge then works on that fresh list.
        list->updateWindows(windows, nullptr);
        return filter.synchronizeWithApplicationArray(
            filter.createListOfFilterApplicationsFromWindows(list->currentWindows()));
    }

    // Flattens the filter into process ids with their window names, in order, so one comparison
    // checks grouping, naming and position.
    std::vector<std::pair<int32_t, std::vector<std::string>>> entries() const
    {
        std::vector<std::pair<int32_t, std::vector<std::string>>> out;
        for (size_t i = 0; i < filter.count(); ++i) {
            const auto app = filter.objectAtIndex(i);
            std::vector<std::string> names;
            for (size_t j = 0; j < app->count(); ++j) {
                names.push_back(app->objectAtIndex(j)->windowName());
            }
            out.emplace_back(app->processId(), names);
        }
        return out;
    }

    FOCApplicationFilter filter;
    std::shared_ptr<FOCWindowElements> list;
};

using Entries = std::vector<std::pair<int32_t, std::vector<std::string>>>;

TEST_F(ApplicationListTest, NormalOnScreenWindowsByApplicationNamelessOnlyFirst)
{
    // Window 2 is nameless and not the first of its application, so it is dropped. Window 3 is
    // nameless but first, so it stays under the application's name. The off-screen window, the own
    // one, the level 9 tool and the dock give no entries.
    EXPECT_TRUE(rebuild({window(1, 100, "A1"), window(2, 100, std::nullopt), window(3, 200, ""), window(4, 200, "B2"),
                         window(5, 300, "off", 0, {0, 0, 10, 10}, false), window(6, kOwn, "mine"),
                         window(7, 400, "tool", 9), window(8, 500, "dock", 20), window(9, 100, "A3")}));
    EXPECT_EQ(entries(), (Entries{{100, {"A1", "A3"}}, {200, {"app200", "B2"}}}));
    const auto app = filter.objectAtIndex(1);
    EXPECT_EQ(app->processName(), "app200");
    EXPECT_EQ(app->objectAtIndex(0)->processName(), "app200");
    EXPECT_EQ(app->objectAtIndex(0)->windowId(), 3u);
    // The entry is found by its process id: the name "x" differs from "app200" and does not
    // matter. An unknown process gives npos.
    EXPECT_EQ(filter.indexOfObject(FOCAppData("x", 200, list)), 1u);
    EXPECT_EQ(filter.indexOfObject(FOCAppData("x", 999, list)), FOCAppData::npos);
    EXPECT_EQ(filter.objectAtIndex(5), nullptr);
}

TEST_F(ApplicationListTest, MergeKeepsEntriesRenamesWindowsAndAnswersWhetherAllAreShared)
{
    EXPECT_TRUE(rebuild({window(1, 100, "A1"), window(2, 200, "B1"), window(3, 200, "B2")}));
    const auto a = filter.objectAtIndex(0);
    const auto b = filter.objectAtIndex(1);
    // show() sums up an application's windows: 1 when all are shared, 0 when none is and -1 when
    // they are mixed.
    EXPECT_EQ(a->show(), 1);
    EXPECT_EQ(b->show(), 1);

    // The entry holds no shared state of its own: the change goes straight to the window list, and
    // the application's answer is worked out from there.
    b->objectAtIndex(1)->setShow(false);
    EXPECT_FALSE(list->isWindowVisible(3));
    EXPECT_EQ(b->show(), -1);
    b->setShow(false);
    EXPECT_EQ(b->show(), 0);

    // A kept application with an unshared window makes the merge answer NO;
    // its entry object stays, its window is renamed, a new application is appended.
    EXPECT_FALSE(rebuild({window(1, 100, "A1"), window(2, 200, "B1 renamed"), window(3, 200, "B2"), window(4, 300, "C")}));
    // Compares pointers, so the entry must be the very object from before the merge. Anyone
    // holding it, as b does here, keeps working with the live entry.
    EXPECT_EQ(filter.objectAtIndex(1), b);
    EXPECT_EQ(entries(), (Entries{{100, {"A1"}}, {200, {"B1 renamed", "B2"}}, {300, {"C"}}}));

    // A vanished application and window go; an appended application's
    // unshared window does not count.
    list->setNewWindowsVisibility(false);
    b->setShow(true);
    EXPECT_TRUE(rebuild({window(2, 200, "B1"), window(5, 600, "new")}));
    EXPECT_EQ(entries(), (Entries{{200, {"B1"}}, {600, {"new"}}}));
    // The appended application is unshared because new windows were switched off, yet the merge
    // answered true. The same windows merged once more make it a kept application, and then it
    // counts.
    EXPECT_EQ(filter.objectAtIndex(1)->show(), 0);
    EXPECT_FALSE(rebuild({window(2, 200, "B1"), window(5, 600, "new")}));  // now kept and unshared

    // Entries without windows answer 0; a window the list lacks changes nothing.
    FOCAppData lonely("x", 1, list);
    EXPECT_EQ(lonely.show(), 0);
    FOCAppWindowData gone("w", "x", 4242, 1, list);
    // The list has no window 4242, so there is nothing to change and the entry goes on answering
    // false.
    gone.setShow(true);
    EXPECT_FALSE(gone.show());
    lonely.addObject(std::make_shared<FOCAppWindowData>(gone.windowName(), "x", 4242, 1, list));
    EXPECT_EQ(lonely.show(), 0);
    // The object added is a separate one built from the same values, so the lookup compares
    // content rather than identity.
    EXPECT_EQ(lonely.indexOfObject(gone), 0u);
}

TEST_F(ApplicationListTest, ShareEverythingAndPickApplications)
{
    rebuild({window(1, 100, "A1"), window(2, 200, "B1"), window(3, 200, "B2")});
    // Starting from everything unshared gives the later activation something to change in each of
    // the three windows.
    filter.deactivateAllWindows();
    EXPECT_FALSE(filter.allWindowsShared());
    for (uint32_t id : {1u, 2u, 3u}) {
        EXPECT_FALSE(list->isWindowVisible(id)) << id;
    }
    filter.activateAllWindows();
    EXPECT_TRUE(filter.allWindowsShared());
    for (uint32_t id : {1u, 2u, 3u}) {
        EXPECT_TRUE(list->isWindowVisible(id)) << id;
    }
    filter.addObject(std::make_shared<FOCAppData>("added", 900, list));
    // Windows 2 and 3 belong to one process, so the rebuild made two entries and the added one is
    // the third.
    EXPECT_EQ(filter.count(), 3u);
}

TEST(EngineApplicationFilter, EverySlotAnswersNothingFiltered)
{
    FRef<FEngineApplicationFilter> filter(new app_filter);
    // One argument is filled and the other null, so a call that replaced or cleared either of them
    // would show.
    FRef<FWinRegion> shared(new FWinRegion);
    FRef<FWinRegion> hidden;
    EXPECT_FALSE(filter->GetFilterRegion(shared, hidden));
    EXPECT_FALSE(shared.isNull());  // arguments left as they were
    EXPECT_TRUE(hidden.isNull());
    bool isShared = true;
    EXPECT_TRUE(filter->GetFilterRegion(7u, isShared).isNull());
    // Set to true beforehand, so this shows the call leaves the flag alone rather than writing a
    // default.
    EXPECT_TRUE(isShared);
    EXPECT_TRUE(filter->GetDesktopRegion().isNull());
    EXPECT_EQ(filter->GetApplications().getCount(), 0);
    EXPECT_TRUE(filter->OwnApplication().isNull());
    EXPECT_TRUE(filter->NewApplication().isNull());
    EXPECT_TRUE(filter->Desktop().isNull());
    EXPECT_TRUE(filter->Taskbar().isNull());
    // The setter has no effect: after passing true the getter still answers false. The black-out
    // switch below behaves the same way.
    filter->AlwaysFilterDesktop(true);
    EXPECT_FALSE(filter->AlwaysFilterDesktop());
    filter->AlwaysBlackOutOwnApplication(true);
    EXPECT_FALSE(filter->AlwaysBlackOutOwnApplication());
    // The mutex is recursive.
    auto* concrete = static_cast<app_filter*>(filter.get());
    // Taken twice on one thread, which would block with a plain mutex; each lock needs its own
    // unlock, hence the two at the end.
    concrete->lock();
    concrete->lock();
    EXPECT_EQ(concrete->GetApplications().getCount(), 0);
    concrete->unlock();
    concrete->unlock();
}

}  // namespace
