// The viewer's thumbnail cache: the monitor list and shared monitor of a
// sharer's message, the shared monitor's picture scaled and cached, the wait
// after this viewer chose another monitor, and malformed messages.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "FOCThumbnail.h"
#include "LogCapture.h"
#include "x11/MonitorThumbMessage.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace std::chrono_literals;

namespace {

// A desktop of two 100 × 100 monitors side by side, thumbnail 200 × 100:
// monitor 1 red on top, green below; monitor 2 blue left, white right.
uint32_t desktop(int x, int y)
{
    if (x < 100) {
        return y < 50 ? 0xFF0000u : 0x00FF00u;
    }
    return x < 150 ? 0x0000FFu : 0xFFFFFFu;
}

const std::vector<ThumbMonitor> kMonitors = {
    {0, true, FWinRect(0, 0, 199, 99)},
    {1, false, FWinRect(0, 0, 99, 99)},
    {2, false, FWinRect(100, 0, 199, 99)},
};

FRef<TFBinary<unsigned char>> message(int32_t shared)
{
    return monitorThumbMessage(kMonitors, shared, 200, 100, desktop);
}

// 0x00RRGGBB at (x, y), top row 0.
uint32_t pixel(const FRef<FWinDIBSurface>& s, int x, int y)
{
    TFEncColorRgba<unsigned char> c{};
    s->getPixel(x, y, c);
    return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b;
}

struct FakeClock {
    FOCThumbnail::Clock::time_point now{};
    std::function<FOCThumbnail::Clock::time_point()> fn()
    {
        return [this] { return now; };
    }
};

}  // namespace

TEST(ThumbnailCache, StartsEmpty)
{
    FOCThumbnail t;
    EXPECT_EQ(t.versionTag(), 0);
    EXPECT_TRUE(t.createMonitorList().empty());
    EXPECT_TRUE(t.createActiveMonitorList().empty());
    EXPECT_EQ(t.getActiveMonitorId(), -1);
    EXPECT_FALSE(t.getImageWithSize(FOCSize{50, 50}));
}

TEST(ThumbnailCache, MessageGivesTheListTheSharedMonitorAndTheTag)
{
    FOCThumbnail t;
    t.loadRemoteThumb(message(2), 7);
    EXPECT_EQ(t.versionTag(), 7);
    const auto list = t.createMonitorList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], FOCMonitor(0, FWinRect(0, 0, 199, 99), true));
    EXPECT_EQ(list[1], FOCMonitor(1, FWinRect(0, 0, 99, 99), false));
    EXPECT_EQ(list[2], FOCMonitor(2, FWinRect(100, 0, 199, 99), false));
    EXPECT_EQ(list[2].description(), "FOCMonitor(2) coords:(100,0) (100x100) virtual desk: 0");
    EXPECT_EQ(t.getActiveMonitorId(), 2);
    const auto active = t.createActiveMonitorList();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].displayID(), 2u);

    // A shared id the list does not hold: no active monitor.
    t.loadRemoteThumb(message(9), 8);
    EXPECT_EQ(t.getActiveMonitorId(), -1);
    EXPECT_TRUE(t.createActiveMonitorList().empty());
    EXPECT_FALSE(t.getImageWithSize(FOCSize{50, 50}));
}

TEST(ThumbnailCache, PictureIsTheSharedMonitorScaledTopRowFirst)
{
    FOCThumbnail t;
    t.loadRemoteThumb(message(1), 1);
    const FRef<FWinDIBSurface> one = t.getImageWithSize(FOCSize{40.9, 20.2});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->Width(), 40);
    EXPECT_EQ(one->Height(), 20);
    EXPECT_EQ(one->Depth(), 32);
    EXPECT_EQ(pixel(one, 0, 0), 0xFF0000u);
    EXPECT_EQ(pixel(one, 39, 9), 0xFF0000u);
    EXPECT_EQ(pixel(one, 0, 10), 0x00FF00u);
    EXPECT_EQ(pixel(one, 39, 19), 0x00FF00u);

    // The same monitor and size: the kept picture, not a new one.
    EXPECT_EQ(t.getImageWithSize(FOCSize{40, 20}).get(), one.get());
    const FRef<FWinDIBSurface> bigger = t.getImageWithSize(FOCSize{100, 100});
    ASSERT_TRUE(bigger);
    EXPECT_NE(bigger.get(), one.get());

    t.loadRemoteThumb(message(2), 2);
    const FRef<FWinDIBSurface> two = t.getImageWithSize(FOCSize{100, 100});
    ASSERT_TRUE(two);
    EXPECT_NE(two.get(), bigger.get());
    EXPECT_EQ(pixel(two, 0, 0), 0x0000FFu);
    EXPECT_EQ(pixel(two, 49, 99), 0x0000FFu);
    EXPECT_EQ(pixel(two, 50, 0), 0xFFFFFFu);
    EXPECT_EQ(pixel(two, 99, 99), 0xFFFFFFu);

    EXPECT_FALSE(t.getImageWithSize(FOCSize{0, 10}));
    EXPECT_FALSE(t.getImageWithSize(FOCSize{10, 0.5}));
}

TEST(ThumbnailCache, SwitchWaitsForTheChosenMonitorAtMostThreeSeconds)
{
    FakeClock clock;
    FOCThumbnail t(clock.fn());
    t.loadRemoteThumb(message(1), 1);

    t.waitForActiveMonitorId(1);  // already shared: no switch
    EXPECT_TRUE(t.getImageWithSize(FOCSize{10, 10}));

    t.waitForActiveMonitorId(2);
    EXPECT_EQ(t.getActiveMonitorId(), 2);
    EXPECT_FALSE(t.getImageWithSize(FOCSize{10, 10}));
    EXPECT_EQ(t.createActiveMonitorList().at(0).displayID(), 1u) << "the list names the shared one, not the awaited";

    clock.now += 1s;
    t.loadRemoteThumb(message(1), 2);  // still the old monitor: dropped
    EXPECT_EQ(t.versionTag(), 1);
    EXPECT_EQ(t.getActiveMonitorId(), 2);

    clock.now += 2s;  // 3 s after the choice
    t.loadRemoteThumb(message(1), 3);
    EXPECT_EQ(t.versionTag(), 3);
    EXPECT_EQ(t.getActiveMonitorId(), 1);
    EXPECT_TRUE(t.getImageWithSize(FOCSize{10, 10}));

    // Data showing the awaited monitor ends the wait at once.
    t.waitForActiveMonitorId(2);
    t.loadRemoteThumb(message(2), 4);
    EXPECT_EQ(t.versionTag(), 4);
    EXPECT_EQ(t.getActiveMonitorId(), 2);
    EXPECT_TRUE(t.getImageWithSize(FOCSize{10, 10}));

    // An unlisted monitor ends a pending switch.
    t.waitForActiveMonitorId(1);
    EXPECT_EQ(t.getActiveMonitorId(), 1);
    t.waitForActiveMonitorId(77);
    EXPECT_EQ(t.getActiveMonitorId(), 2);
    EXPECT_TRUE(t.getImageWithSize(FOCSize{10, 10}));
}

// Malformed messages never crash: each is taken over with what of it is
// sound, and a bad picture is logged.
TEST(ThumbnailCache, MalformedMessagesKeepOnlyWhatIsSound)
{
    auto withInt = [](FRef<TFBinary<unsigned char>> m, size_t at, int32_t value) {
        fWriteLE32(m->Data() + at, value);
        return m;
    };
    auto cut = [](const FRef<TFBinary<unsigned char>>& m, long size) { return fMakeBytes(m->Data(), size); };
    const auto good = message(2);
    FRef<TFBinary<unsigned char>> garbage = cut(good, good->Size());
    std::memset(garbage->Data() + 408, 0x5A, 64);  // the BMP headers

    struct Case {
        const char* what;
        FRef<TFBinary<unsigned char>> bytes;
        size_t monitors;
        bool picture;
        const char* log;  // expected line, or null for none
    };
    const Case cases[] = {
        {"none", FRef<TFBinary<unsigned char>>(), 0, false, nullptr},
        {"short of the header", cut(good, 407), 0, false, "Received invalid monitor thumb message of 407 bytes"},
        {"header only", cut(withInt(cut(good, good->Size()), 0, 408), 408), 3, false, "Received invalid monitor thumb picture"},
        {"total beyond the bytes", withInt(cut(good, good->Size()), 0, static_cast<int32_t>(good->Size() + 1)), 0, false,
         "Received invalid monitor thumb message"},
        {"total below the header", withInt(cut(good, good->Size()), 0, 12), 0, false, "Received invalid monitor thumb message"},
        {"picture bytes garbage", garbage, 3, false, "Received invalid monitor thumb picture"},
        {"picture 1 x 100", monitorThumbMessage(kMonitors, 2, 1, 100, desktop), 3, false,
         "Received invalid monitor thumb of size: 1 x 100"},
        {"picture 24-bit", monitorThumbMessage(kMonitors, 2, 20, 10, desktop, 24), 3, false,
         "Received invalid monitor thumb of size: 20 x 10"},
        {"negative count", withInt(cut(good, good->Size()), 396, -5), 0, false, nullptr},
        {"count beyond 16", withInt(cut(good, good->Size()), 396, 1000), 16, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        FOCThumbnail t;
        t.loadRemoteThumb(good, 1);
        ASSERT_TRUE(t.getImageWithSize(FOCSize{10, 10}));
        t.loadRemoteThumb(c.bytes, 2);
        EXPECT_EQ(t.versionTag(), 2);
        EXPECT_EQ(t.createMonitorList().size(), c.monitors);
        EXPECT_EQ(static_cast<bool>(t.getImageWithSize(FOCSize{10, 10})), c.picture);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
        // The next sound message is shown again.
        t.loadRemoteThumb(good, 3);
        EXPECT_TRUE(t.getImageWithSize(FOCSize{10, 10}));
    }
}

TEST(ThumbnailCache, MonitorRectanglesAreClippedToThePicture)
{
    struct Case {
        FWinRect rect;
        bool picture;
    };
    const Case cases[] = {
        {FWinRect(150, 50, 100000, 100000), true},               // reaches past: clipped
        {FWinRect(-2147483647 - 1, -5, 2147483647, 10), true},   // the whole range
        {FWinRect(300, 0, 400, 99), false},                      // right of the picture
        {FWinRect(50, 60, 40, 70), false},                       // right before left
    };
    for (const Case& c : cases) {
        FOCThumbnail t;
        t.loadRemoteThumb(monitorThumbMessage({{5, false, c.rect}}, 5, 200, 100, desktop), 1);
        const auto picture = t.getImageWithSize(FOCSize{8, 8});
        EXPECT_EQ(static_cast<bool>(picture), c.picture) << c.rect.left << "," << c.rect.top;
        if (picture && c.rect.left == 150) {
            EXPECT_EQ(pixel(picture, 0, 0), 0xFFFFFFu);
        }
    }
}
