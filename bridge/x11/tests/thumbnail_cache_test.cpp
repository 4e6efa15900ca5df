// The viewer's thumbnail cache: the monitor list and shared monitor of a
// sharer's message, the shared monitor's picture scaled by area and cached,
// the wait after this viewer chose another monitor, and malformed messages.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "FOCThumbnail.h"
#include "LogCapture.h"
#include "PeerProcess.h"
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

// 0x00RRGGBB at (x, y) of a picture whose memory rows run from the top
// (the surface's own lines count from the bottom row of memory).
uint32_t pixel(const FRef<FWinDIBSurface>& s, int x, int y)
{
    TFEncColorRgba<unsigned char> c{};
    s->getPixel(x, s->Height() - 1 - y, c);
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

// Monitor 1's part is rows 1 to 99, columns 0 to 98 (one row lower and one
// column narrower than its rectangle): 49 red rows over 50 green ones.
TEST(ThumbnailCache, PictureIsTheSharedMonitorScaledTopRowFirst)
{
    FOCThumbnail t;
    t.loadRemoteThumb(message(1), 1);
    const FRef<FWinDIBSurface> one = t.getImageWithSize(FOCSize{40.9, 20.2});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->Width(), 40);
    EXPECT_EQ(one->Height(), 20);
    EXPECT_EQ(one->Depth(), 32);
    EXPECT_EQ(t.renders(), 1u);
    EXPECT_EQ(pixel(one, 0, 0), 0xFF0000u);
    EXPECT_EQ(pixel(one, 39, 8), 0xFF0000u);
    // Row 9 covers 4.45 red rows and 0.5 green of 4.95.
    EXPECT_EQ(pixel(one, 20, 9), 0xE51A00u);
    EXPECT_EQ(pixel(one, 0, 10), 0x00FF00u);
    EXPECT_EQ(pixel(one, 39, 19), 0x00FF00u);

    // The same monitor and size: the kept picture, not a new one.
    EXPECT_EQ(t.getImageWithSize(FOCSize{40, 20}).get(), one.get());
    EXPECT_EQ(t.renders(), 1u);
    const FRef<FWinDIBSurface> bigger = t.getImageWithSize(FOCSize{100, 100});
    ASSERT_TRUE(bigger);
    EXPECT_NE(bigger.get(), one.get());
    EXPECT_EQ(t.renders(), 2u);

    t.loadRemoteThumb(message(2), 2);
    const FRef<FWinDIBSurface> two = t.getImageWithSize(FOCSize{100, 100});
    ASSERT_TRUE(two);
    EXPECT_NE(two.get(), bigger.get());
    EXPECT_EQ(pixel(two, 0, 0), 0x0000FFu);
    EXPECT_EQ(pixel(two, 49, 99), 0x0000FFu);
    EXPECT_EQ(pixel(two, 51, 0), 0xFFFFFFu);
    EXPECT_EQ(pixel(two, 99, 99), 0xFFFFFFu);

    // No size, or one past the picture bound or beyond int.
    for (const FOCSize size : {FOCSize{0, 10}, FOCSize{10, 0.5}, FOCSize{-3, 10}, FOCSize{1e300, 1e300},
                               FOCSize{10, std::numeric_limits<double>::quiet_NaN()}, FOCSize{70000, 70000}}) {
        EXPECT_FALSE(t.getImageWithSize(size)) << size.width << " x " << size.height;
    }
    EXPECT_EQ(t.renders(), 3u);
}

// The part of the picture a monitor shows, and the area means that scale it:
// exact, rounded to the nearest with halves up, growing and shrinking.
TEST(ThumbnailCache, SourcePartAndAreaScalingGoldenValues)
{
    EXPECT_EQ(FOCThumbnail::sourceRect(FWinRect(0, 0, 99, 49), 200), (FOCRect{0, 150, 99, 49}));
    EXPECT_EQ(FOCThumbnail::sourceRect(FWinRect(80, 37, 159, 82), 120), (FOCRect{80, 37, 79, 45}));

    struct Case {
        const char* what;
        std::vector<unsigned char> in;  // one channel a pixel
        int sw, sh, w, h;
        std::vector<unsigned char> out;
    };
    const Case cases[] = {
        {"3 to 2", {10, 40, 70}, 3, 1, 2, 1, {20, 60}},
        {"2 to 3", {0, 90}, 2, 1, 3, 1, {0, 45, 90}},
        {"half rounds up", {0, 1}, 2, 1, 1, 1, {1}},
        {"one and a half up", {0, 3}, 2, 1, 1, 1, {2}},
        {"254.5 up", {254, 255}, 2, 1, 1, 1, {255}},
        {"quarter down", {0, 0, 0, 1}, 2, 2, 1, 1, {0}},
        {"three quarters up", {0, 1, 1, 1}, 2, 2, 1, 1, {1}},
        {"same size", {1, 2, 3, 4}, 2, 2, 2, 2, {1, 2, 3, 4}},
        {"column 3 to 2", {10, 40, 70}, 1, 3, 1, 2, {20, 60}},
        {"7 to 3 means", {0, 7, 0, 0, 7, 0, 0}, 7, 1, 3, 1, {3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> source;
        for (unsigned char v : c.in) {
            source.insert(source.end(), {v, 40, v, 9});  // green stays 40 whatever is mixed
        }
        std::vector<unsigned char> out(static_cast<size_t>(c.w * c.h * 4), 0);
        FOCThumbnail::scaleByArea(source.data(), static_cast<size_t>(c.sw) * 4, c.sw, c.sh, out.data(), c.w, c.h);
        for (size_t i = 0; i < c.out.size(); ++i) {
            EXPECT_EQ(out[i * 4], c.out[i]) << i;
            EXPECT_EQ(out[i * 4 + 1], 40) << i;
            EXPECT_EQ(out[i * 4 + 2], c.out[i]) << i;
            EXPECT_EQ(out[i * 4 + 3], 0xFF) << i;
        }
    }
}

// Monitor (0, 0, 99, 49) in a picture 200 high, asked at 100 × 50: the part
// at (0, 150) of 99 × 49 from the bottom left, that is rows 1 to 49 and
// columns 0 to 98 from the top, drawn into the whole picture. Each source
// pixel's red is its row and its green its column.
TEST(ThumbnailCache, MonitorPartInATallPictureIsDrawnIntoTheWholeSize)
{
    FOCThumbnail t;
    t.loadRemoteThumb(monitorThumbMessage({{4, false, FWinRect(0, 0, 99, 49)}}, 4, 100, 200,
                                          [](int x, int y) { return static_cast<uint32_t>(y) << 16 | x << 8; }),
                      1);
    const FRef<FWinDIBSurface> picture = t.getImageWithSize(FOCSize{100, 50});
    ASSERT_TRUE(picture);
    auto red = [&](int x, int y) { return static_cast<int>(pixel(picture, x, y) >> 16); };
    auto green = [&](int x, int y) { return static_cast<int>(pixel(picture, x, y) >> 8 & 0xFF); };
    EXPECT_EQ(red(0, 0), 1) << "the top row is the picture's second";
    EXPECT_EQ(red(99, 49), 49) << "the bottom row is the rectangle's last";
    EXPECT_EQ(green(0, 10), 0);
    EXPECT_EQ(green(99, 10), 98) << "the rectangle's last column is left out";
    // Against the mean over the covered area in doubles, to within the
    // rounding.
    auto coveredMean = [](double a, double b) {
        double sum = 0;
        for (int j = static_cast<int>(std::floor(a)); j < std::ceil(b); ++j) {
            sum += j * (std::min(b, j + 1.0) - std::max(a, static_cast<double>(j)));
        }
        return sum / (b - a);
    };
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 100; ++x) {
            ASSERT_NEAR(red(x, y), coveredMean(1 + y * 49.0 / 50, 1 + (y + 1) * 49.0 / 50), 0.5001) << x << "," << y;
            ASSERT_NEAR(green(x, y), coveredMean(x * 99.0 / 100, (x + 1) * 99.0 / 100), 0.5001) << x << "," << y;
        }
    }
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
        {"408 bytes: the list, no picture", cut(withInt(cut(good, good->Size()), 0, 408), 408), 3, false, nullptr},
        {"total beyond the bytes", withInt(cut(good, good->Size()), 0, static_cast<int32_t>(good->Size() + 1)), 3,
         false, "Received monitor thumb message of"},
        {"total below the header", withInt(cut(good, good->Size()), 0, 12), 3, false,
         "Received invalid monitor thumb picture"},
        {"picture bytes garbage", garbage, 3, false, "Received invalid monitor thumb picture"},
        {"picture 1 x 100", monitorThumbMessage(kMonitors, 2, 1, 100, desktop), 3, false,
         "Received invalid monitor thumb of size: 1 x 100"},
        {"picture 24-bit", monitorThumbMessage(kMonitors, 2, 20, 10, desktop, 24), 3, false,
         "Received invalid monitor thumb of size: 20 x 10"},
        {"count -1", withInt(cut(good, good->Size()), 396, -1), 0, false, nullptr},
        {"negative count", withInt(cut(good, good->Size()), 396, -5), 0, false, nullptr},
        {"count 17", withInt(cut(good, good->Size()), 396, 17), 16, true, nullptr},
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
        } else {
            EXPECT_FALSE(log.contains("monitor thumb")) << log.text();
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

// Pictures past the picture bound are refused before they are made: the
// list stays, and the next message within the bound shows again.
TEST(ThumbnailCache, PicturesPastThePictureBoundAreRefused)
{
    LogCapture log;
    ScopedEnv bound("KMO_PICTURE_MAX_PIXELS", "10000");
    FOCThumbnail t;
    t.loadRemoteThumb(message(1), 1);  // 200 × 100
    EXPECT_EQ(t.createMonitorList().size(), 3u);
    EXPECT_FALSE(t.getImageWithSize(FOCSize{10, 10}));
    EXPECT_TRUE(log.contains("Received invalid monitor thumb picture")) << log.text();

    t.loadRemoteThumb(monitorThumbMessage(kMonitors, 1, 100, 100, desktop), 2);
    EXPECT_TRUE(t.getImageWithSize(FOCSize{100, 100}));
    EXPECT_FALSE(t.getImageWithSize(FOCSize{101, 100})) << "asked past the bound";
}
