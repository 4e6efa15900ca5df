// The display list and the invalid-region tracker over given monitor lists:
// external ids, lookups, the first choice of the shared monitor, and how
// refreshes grow the two rectangles.

#include <gtest/gtest.h>

#include "active_displays.h"

using namespace FSpace;

namespace {

constexpr int32_t kLeft = 301;   // name atoms of the two monitors
constexpr int32_t kRight = 302;

// The two-monitor pair sits side by side: the left one covers x 0 to 1919 and the right one starts
// at x 1920, so their union is 3840 by 1080. The expected whole-desktop rectangles below rest on
// that.
const FX11Monitor kOne{kLeft, {0, 0, 1920, 1080}};
const FX11Monitor kTwoLeft{kLeft, {0, 0, 1920, 1080}};
const FX11Monitor kTwoRight{kRight, {1920, 0, 1920, 1080}};

// The monitor list and the remembered screen a test hands the list.
struct ScreenSetup {
    std::vector<FX11Monitor> monitors;
    std::optional<int64_t> remembered;
    // Counts how often the list has asked for monitors, which is how a test tells a rebuild from
    // an answer out of the stored list.
    int reads = 0;

    FX11MonitorSource source()
    {
        // Captures this, so the setup must stay in place for as long as the display list may call
        // it; the tests declare it first for that reason. The vector is copied at each call, so a
        // later change to monitors is seen at the next read.
        return [this]() -> std::optional<std::vector<FX11Monitor>> {
            ++reads;
            return monitors;
        };
    }
    FLastSharedScreen lastShared()
    {
        // Reader and writer work on the same field, so a choice the list stores here is what it
        // would read back.
        return {[this] { return remembered; }, [this](int64_t v) { remembered = v; }};
    }
};

// FWinRect holds edges, and the expected right and bottom are the last pixel inside: a 1920 wide
// monitor at x 0 ends at 1919. FOCRect, used elsewhere in these tests, holds a width and a height
// instead.
void expectRect(const FWinRect& r, int l, int t, int rr, int b)
{
    EXPECT_EQ(r.left, l);
    EXPECT_EQ(r.top, t);
    EXPECT_EQ(r.right, rr);
    EXPECT_EQ(r.bottom, b);
}

TEST(ActiveDisplays, OneMonitorHasNoWholeDesktopEntry)
{
    ScreenSetup s{{kOne}, std::nullopt};
    active_displays displays(s.source(), s.lastShared());
    const auto list = displays.get_displays();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, kLeft);
    EXPECT_FALSE(list[0].wholeDesktop);
    expectRect(list[0].rect, 0, 0, 1919, 1079);
    EXPECT_EQ(displays.get_external_monitor_id(kLeft), 1);
    EXPECT_EQ(displays.get_shared_monitor(), kLeft);
    EXPECT_EQ(displays.get_full_display_rect(), (FOCRect{0, 0, 1920, 1080}));
    // External id 0 belongs to the whole-desktop record. With one monitor there is no such record,
    // so the lookup answers the not-found monitor, whose id is -1.
    EXPECT_EQ(displays.get_monitor_by_external_id(0).id, -1);
}

TEST(ActiveDisplays, TwoMonitorsGiveThreeRecordsAndTheirExternalIds)
{
    ScreenSetup s{{kTwoLeft, kTwoRight}, std::nullopt};
    active_displays displays(s.source(), s.lastShared());
    const auto list = displays.get_displays();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, kLeft);
    EXPECT_EQ(list[1].id, kRight);
    EXPECT_EQ(list[2].id, 0);
    EXPECT_TRUE(list[2].wholeDesktop);
    expectRect(list[2].rect, 0, 0, 3839, 1079);

    struct Lookup {
        int id;
        int external;
    };
    // External ids follow list order starting at 1, while the whole desktop has 0 both as its id
    // and as its external id. An unknown id gives -1, and so does -1 itself.
    for (const Lookup& c : {Lookup{kLeft, 1}, Lookup{kRight, 2}, Lookup{0, 0}, Lookup{999, -1}, Lookup{-1, -1}}) {
        EXPECT_EQ(displays.get_external_monitor_id(c.id), c.external) << c.id;
        if (c.external >= 0) {
            EXPECT_EQ(displays.get_monitor_by_external_id(c.external).id, c.id);
        }
    }
    // With two monitors the valid external ids are 0, 1 and 2, so 3 is the first one past the end.
    for (int external : {3, -1, 100}) {
        const FEngineMonitor m = displays.get_monitor_by_external_id(external);
        EXPECT_EQ(m.id, -1) << external;
        EXPECT_FALSE(m.wholeDesktop);
        expectRect(m.rect, 0, 0, 0, 0);
    }
    EXPECT_EQ(displays.get_monitor_by_id(kRight).rect.left, 1920);
    EXPECT_EQ(displays.get_monitor_by_id(77).id, -1);
    EXPECT_EQ(displays.get_display_rect(kRight), (FOCRect{1920, 0, 1920, 1080}));
    EXPECT_EQ(displays.get_display_rect(77), (FOCRect{0, 0, 0, 0}));
    // Unit numbers count from 0, one below the external id: the right monitor is external 2 but
    // unit 1. The whole desktop is no unit and gives -1.
    EXPECT_EQ(displays.unit_number(kRight), 1);
    EXPECT_EQ(displays.unit_number(0), -1);
}

TEST(ActiveDisplays, FirstBuildChoosesTheSharedMonitor)
{
    struct Case {
        const char* name;
        std::optional<int64_t> remembered;
        int shared;
        FOCRect full;
    };
    // The remembered value is a unit number, not a monitor id. Units 0 and 1 exist here, so 5 and
    // -1 fall back to id 0, the whole desktop, just as when nothing is remembered.
    const Case cases[] = {
        {"nothing remembered", std::nullopt, 0, {0, 0, 3840, 1080}},
        {"unknown unit", 5, 0, {0, 0, 3840, 1080}},
        {"negative unit", -1, 0, {0, 0, 3840, 1080}},
        {"unit 0", 0, kLeft, {0, 0, 1920, 1080}},
        {"unit 1", 1, kRight, {1920, 0, 1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenSetup s{{kTwoLeft, kTwoRight}, c.remembered};
        active_displays displays(s.source(), s.lastShared());
        EXPECT_EQ(displays.get_shared_monitor(), c.shared);
        EXPECT_EQ(displays.get_full_display_rect(), c.full);
        // A later build keeps the choice and spans the union.
        displays.invalidate();
        // With unit 1 shared the rectangle was {1920, 0, 1920, 1080} after the first build; after
        // the rebuild it is the union although the shared monitor stays the right one.
        EXPECT_EQ(displays.get_full_display_rect(), (FOCRect{0, 0, 3840, 1080}));
        EXPECT_EQ(displays.get_shared_monitor(), c.shared);
    }
}

TEST(ActiveDisplays, NoMonitorKeepsTheSharedOneAndAZeroRectangle)
{
    ScreenSetup s{{kOne}, std::nullopt};
    active_displays displays(s.source(), s.lastShared());
    // The source now answers an empty vector rather than nullopt, so this is a successful read
    // that found no monitor.
    s.monitors.clear();
    displays.reconfiguration_callback();
    EXPECT_TRUE(displays.get_displays().empty());
    EXPECT_EQ(displays.get_full_display_rect(), (FOCRect{0, 0, 0, 0}));
    EXPECT_EQ(displays.get_shared_monitor(), kLeft);
}

TEST(ActiveDisplays, TwoReconfigurationsMakeOneRebuild)
{
    ScreenSetup s{{kTwoLeft, kTwoRight}, std::nullopt};
    active_displays displays(s.source(), s.lastShared());
    EXPECT_EQ(s.reads, 1);
    displays.get_displays();
    EXPECT_EQ(s.reads, 1);
    displays.reconfiguration_callback();
    displays.reconfiguration_callback();
    // Changed after both callbacks, yet the next query sees one monitor: the callbacks mark the
    // list as stale, and the read happens when somebody asks.
    s.monitors = {kOne};
    EXPECT_EQ(displays.get_displays().size(), 1u);
    displays.get_external_monitor_id(kLeft);
    EXPECT_EQ(s.reads, 2);
    // The build made by the constructor counts too, so one rebuild brings the total to 2.
    EXPECT_EQ(displays.build_count(), 2u);
}

TEST(ActiveDisplays, SharedAreasAreTheSharedMonitorsPart)
{
    ScreenSetup s{{kTwoLeft, kTwoRight}, 1};
    active_displays displays(s.source(), s.lastShared());
    // The rectangle spans x 1900 to 2000. The shared monitor begins at 1920, so 20 columns are cut
    // off and 80 remain.
    const auto areas = displays.get_shared_display_areas(FOCRect{1900, 10, 100, 40});
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0].first.id, kRight);
    EXPECT_EQ(areas[0].second, (FOCRect{1920, 10, 80, 40}));
    EXPECT_TRUE(displays.get_shared_display_areas(FOCRect{10, 10, 100, 40}).empty());
    // The left edge lies on the shared monitor, but a zero width covers nothing and gives no area.
    EXPECT_TRUE(displays.get_shared_display_areas(FOCRect{1920, 10, 0, 40}).empty());
}

class UpdateInfo : public ::testing::Test {
protected:
    ScreenSetup s{{kTwoLeft, kTwoRight}, 1};  // KMO-R shared
    active_displays displays{s.source(), s.lastShared()};
    display_update_info updates{displays, nullptr};

    // The tracker starts with both rectangles full. Unless both are taken first, any later refresh
    // would vanish inside them and the growth could not be seen.
    void drain()
    {
        updates.get_invalid_rect_and_reset();
        updates.get_full_invalid_rect_and_reset();
    }
};

TEST_F(UpdateInfo, StartsWithTheFullDisplayRectangle)
{
    EXPECT_EQ(updates.invalid_rect(), (FOCRect{1920, 0, 1920, 1080}));
    EXPECT_EQ(updates.full_invalid_rect(), (FOCRect{1920, 0, 1920, 1080}));
    EXPECT_EQ(updates.max_bounds(), (FOCRect{1920, 0, 1920, 1080}));
    EXPECT_TRUE(updates.is_inside_max_bounds_invalid());
    // Taking the rectangle returns the old value and leaves null behind, which also turns the
    // inside-bounds answer to false.
    EXPECT_EQ(updates.get_invalid_rect_and_reset(), (FOCRect{1920, 0, 1920, 1080}));
    EXPECT_TRUE(updates.invalid_rect().isNull());
    EXPECT_FALSE(updates.is_inside_max_bounds_invalid());
}

TEST_F(UpdateInfo, RefreshesGrowTheRectanglesTheyReach)
{
    struct Case {
        const char* name;
        FOCRect maxBounds;
        std::vector<FOCRect> refreshes;
        FOCRect invalid;
        FOCRect full;
    };
    const FOCRect right{1920, 0, 1920, 1080};
    const FOCRect null = FOCRect::null();
    // Refreshes are cut to the shared monitor, then joined as a bounding box. Across the edge, x
    // 1900 to 1950 keeps 1920 to 1950, a width of 30. The two joined ones reach from (2000, 10) to
    // (2110, 110), giving 110 by 100. The maximum bounds limit the invalid rectangle but not the
    // full one.
    const Case cases[] = {
        {"outside the shared monitor", right, {{10, 10, 100, 100}}, null, null},
        {"on it", right, {{2000, 10, 50, 40}}, {2000, 10, 50, 40}, {2000, 10, 50, 40}},
        {"across its edge", right, {{1900, 10, 50, 40}}, {1920, 10, 30, 40}, {1920, 10, 30, 40}},
        {"two joined", right, {{2000, 10, 50, 40}, {2100, 100, 10, 10}}, {2000, 10, 110, 100}, {2000, 10, 110, 100}},
        {"outside the maximum bounds", {1920, 0, 100, 100}, {{3000, 500, 10, 10}}, null, {3000, 500, 10, 10}},
        {"empty", right, {{2000, 10, 0, 40}}, null, null},
        {"null", right, {null}, null, null},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one tracker, so what the previous row left must be taken out before this
        // row's bounds and refreshes go in.
        drain();
        updates.set_max_bounds_rect(c.maxBounds);
        for (const FOCRect& r : c.refreshes) {
            updates.add_invalid_rect(r);
        }
        EXPECT_EQ(updates.invalid_rect(), c.invalid) << updates.invalid_rect().text();
        EXPECT_EQ(updates.full_invalid_rect(), c.full) << updates.full_invalid_rect().text();
        EXPECT_EQ(updates.is_inside_max_bounds_invalid(), !c.invalid.isEmpty());
    }
}

TEST_F(UpdateInfo, NewMaximumBoundsEmptyAPendingRectangleOutsideThem)
{
    drain();
    updates.add_invalid_rect(FOCRect{3000, 500, 10, 10});
    ASSERT_TRUE(updates.is_inside_max_bounds_invalid());
    // These bounds end at x 2020 and y 100, so nothing of the pending rectangle at (3000, 500) is
    // left inside them. The full rectangle is not cut by the bounds and keeps it.
    updates.set_max_bounds_rect(FOCRect{1920, 0, 100, 100});
    EXPECT_TRUE(updates.invalid_rect().isNull());
    EXPECT_FALSE(updates.is_inside_max_bounds_invalid());
    EXPECT_EQ(updates.full_invalid_rect(), (FOCRect{3000, 500, 10, 10}));
}

TEST_F(UpdateInfo, InvalidateAllCoversTheFullRectangleInsideTheBounds)
{
    drain();
    updates.set_max_bounds_rect(FOCRect{1920, 0, 100, 100});
    updates.invalidate_all();
    EXPECT_EQ(updates.full_invalid_rect(), (FOCRect{1920, 0, 1920, 1080}));
    // The same call fills both rectangles, and this one is cut to the 100 by 100 bounds.
    EXPECT_EQ(updates.invalid_rect(), (FOCRect{1920, 0, 100, 100}));
    EXPECT_EQ(updates.get_full_invalid_rect_and_reset(), (FOCRect{1920, 0, 1920, 1080}));
    EXPECT_TRUE(updates.full_invalid_rect().isNull());
}

}  // namespace
