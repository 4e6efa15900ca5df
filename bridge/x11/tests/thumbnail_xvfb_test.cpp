// The monitor thumbnails on a real X server: the header's golden values for
// one and two monitors, the content rectangle for equal aspects, size
// errors, the cached answer, the picture against ImageMagick's box filter
// with unshared windows black, and the preview of the back buffer.

#include "grabber_fixture.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include "FEngineMonitorHeader.h"
#include "FOCThumbnail.h"
#include "FWinDIBSurface.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Checks thumbnails by asking a grabber for bytes, decoding them into header and picture, and
// comparing both with fixed numbers or with the root window's own pixels. The tests start a
// session and then make the grabber; decode then splits the bytes into a Thumbnail, whose pixel
// reads the decoded surface and so needs one to be set. Rectangles have inclusive edges, so 0 to
// 159 is 160 columns. After a window is painted or moved to another state, the tests let the
// grabber read its events where the picture depends on them, then ask again.
struct Thumbnail {
    FEngineMonitorHeader header;
    FRef<TFBinary<unsigned char>> bytes;
    std::unique_ptr<FWinDIBSurface> surface;

    // 0x00RRGGBB at (x, y), top row 0.
    uint32_t pixel(int x, int y) const
    {
        TFEncColorRgba<unsigned char> c{};
        surface->getPixel(x, y, c);
        return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b;
    }
};

Thumbnail decode(const FRef<TFBinary<unsigned char>>& bytes)
{
    Thumbnail t;
    t.bytes = bytes;
    // GetData also fills t.header from the bytes: count, sharedMonitor and monitors, which the
    // tests read later, are set nowhere else.
    const auto data = t.header.GetData(bytes);
    EXPECT_FALSE(data.isNull());
    if (!data.isNull()) {
        // The 1 × 1 size is only a start. After deserialize the surface has the picture's own
        // size, 160 × 120 in the first test.
        t.surface = std::make_unique<FWinDIBSurface>(1, 1, 32, true, nullptr);
        TFBinary<unsigned char> in(data->Data(), data->Size());
        EXPECT_TRUE(t.surface->deserialize(in));
    }
    return t;
}

class ThumbnailXvfb : public GrabberFixture {};

TEST_F(ThumbnailXvfb, OneMonitorHeaderAndBands)
{
    startSession();
    makeGrabber();
    const auto bytes = grabber->GetMonitorThumbnail(160, 120);
    ASSERT_FALSE(bytes.isNull());
    const unsigned char* p = bytes->Data();
    // The offsets are written out by hand instead of going through FEngineMonitorHeader, so a
    // change of layout that its reader and writer shared would still be caught.
    EXPECT_EQ(fReadLE32(p), bytes->Size());
    EXPECT_EQ(fReadLE32(p + 4), 160);
    EXPECT_EQ(fReadLE32(p + 8), 120);
    EXPECT_EQ(fReadLE32(p + 12), 1);
    EXPECT_EQ(p[16], 0);
    // 1920 × 1080 at a scale of 1/12 is 160 × 90, which leaves about 15 rows above and below in a
    // height of 120. The rectangle is left 0, top 14, right 159, bottom 104.
    EXPECT_EQ(fReadLE32(p + 20), 0);
    EXPECT_EQ(fReadLE32(p + 24), 14);
    EXPECT_EQ(fReadLE32(p + 28), 159);
    EXPECT_EQ(fReadLE32(p + 32), 104);
    EXPECT_EQ(fReadLE32(p + 396), 1);
    EXPECT_EQ(fReadLE32(p + 400), 1);
    // The value equals the offset just after this field, 404 + 4.
    EXPECT_EQ(fReadLE32(p + 404), 408);
    const Thumbnail t = decode(bytes);
    ASSERT_TRUE(t.surface);
    EXPECT_EQ(t.surface->Width(), 160);
    EXPECT_EQ(t.surface->Height(), 120);
    EXPECT_EQ(fReadLE32(p), 408 + static_cast<int32_t>(bytes->Size() - 408));
    // White bands above and below the content.
    for (int x : {0, 80, 159}) {
        // Rows 13 and 105 are the direct neighbours of content rows 14 and 104, so a content area
        // one row too large on either side fails here.
        EXPECT_EQ(t.pixel(x, 0), 0xFFFFFFu);
        EXPECT_EQ(t.pixel(x, 13), 0xFFFFFFu);
        EXPECT_EQ(t.pixel(x, 105), 0xFFFFFFu);
        EXPECT_EQ(t.pixel(x, 119), 0xFFFFFFu);
    }
}

TEST_F(ThumbnailXvfb, TwoMonitorsGiveThreeEntriesAndEqualAspectsStayInside)
{
    startSession(XvfbSession::Layout::TwoMonitors);
    makeGrabber();
    const Thumbnail t = decode(grabber->GetMonitorThumbnail(160, 120));
    const auto monitors = grabber->GetMonitors();
    ASSERT_EQ(monitors.getCount(), 3);
    struct Entry {
        int32_t external;
        bool whole;
        int l, tp, r, b;
    };
    // The whole desktop comes last, with external id 0. At 3840 × 1080 the scale is 1/24, so the
    // content is 45 high: top 37, bottom 37 + 45 = 82. The two monitors split the 160 columns into
    // 0 to 79 and 80 to 159 and share the same rows.
    const Entry expected[] = {{1, false, 0, 37, 79, 82}, {2, false, 80, 37, 159, 82}, {0, true, 0, 37, 159, 82}};
    EXPECT_EQ(t.header.count, 3);
    EXPECT_EQ(t.header.sharedMonitor, 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& m = t.header.monitors[i];
        EXPECT_EQ(m.externalId, expected[i].external);
        EXPECT_EQ(m.wholeDesktop, expected[i].whole);
        expectRect(m.rect, expected[i].l, expected[i].tp, expected[i].r, expected[i].b);
    }
    // Slots past count must be zeroed, since the header has a fixed number of them.
    for (int i = 3; i < FEngineMonitorHeader::kMaxMonitors; ++i) {
        EXPECT_EQ(t.header.monitors[i].externalId, 0);
        expectRect(t.header.monitors[i].rect, 0, 0, 0, 0);
    }

    // KMO-L shared: 1920 x 1080 into 192 x 108 fills the thumbnail exactly.
    ASSERT_TRUE(grabber->SetMonitorByExternalId(1));
    grabber->SwitchToActiveDesktop();
    // Called by hand to end the first grabber before a second one is made. gtest calls TearDown
    // again after the test body, so the fixture's version has to bear two calls.
    TearDown();
    // The new grabber is expected to share external id 1, the id at index 0 of the list, although
    // the number written here is 0.
    Platform::PlatUserDefaults(defaultsDir.path()).setInteger(0, "LastSharedScreen");
    makeGrabber();
    // The scale is exactly 1/10 in both directions, so no bands remain and the inclusive rectangle
    // ends at 191 and 107.
    const Thumbnail equal = decode(grabber->GetMonitorThumbnail(192, 108));
    EXPECT_EQ(equal.header.sharedMonitor, 1);
    expectRect(equal.header.monitors[0].rect, 0, 0, 191, 107);
}

TEST_F(ThumbnailXvfb, EmptySizesAreRefusedAndLogged)
{
    startSession();
    makeGrabber();
    // Must exist before the calls below, so that their messages are in its text.
    LogCapture log;
    EXPECT_TRUE(grabber->GetMonitorThumbnail(0, 0).isNull());
    EXPECT_TRUE(grabber->GetMonitorThumbnail(-4, 10).isNull());
    EXPECT_NE(log.text().find("number of bytes for GetVirtualDesktopThumbnail bitmap is zero!"), std::string::npos);
}

TEST_F(ThumbnailXvfb, CachedUntilSomethingChanges)
{
    startSession();
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "C", "--geometry", "400x300+200+200", "--color", "3366CC"}));
    makeGrabber();
    // The window painted and its damage read first: a paint landing between
    // the two calls would rightly make a new picture.
    driver.stableRootPixels(0, 0, session.width(), session.height());
    ASSERT_TRUE(grabber->syncEvents());
    const auto first = grabber->GetMonitorThumbnail(160, 120);
    const auto second = grabber->GetMonitorThumbnail(160, 120);
    ASSERT_FALSE(first.isNull());
    ASSERT_EQ(first->Size(), second->Size());
    EXPECT_NE(first->Data(), second->Data());  // each caller owns its bytes
    EXPECT_EQ(std::memcmp(first->Data(), second->Data(), static_cast<size_t>(first->Size())), 0);
    // The new colour reaches the thumbnail only once syncEvents has read the damage it causes;
    // without that call the cached picture could still be the answer.
    driver.fill(windows.ids[0], 0xCC0000);
    ASSERT_TRUE(grabber->syncEvents());
    const Thumbnail changed = decode(grabber->GetMonitorThumbnail(160, 120));
    const auto [ox, oy] = driver.origin(windows.ids[0]);
    // The centre of the 400 × 300 window, scaled by 1/12 and moved down by the 14 rows of the
    // upper band. With an origin of (200, 200), cx is 400 / 12 = 33 and cy is 14 + 350 / 12 = 43.
    const int cx = static_cast<int>((ox + 200) / 12.0);
    const int cy = 14 + static_cast<int>((oy + 150) * 90.0 / 1080.0);
    EXPECT_EQ(changed.pixel(cx, cy), 0xCC0000u);
    // A window's shared state changes the picture without any damage.
    filter->windowElements()->setWindowVisibility(static_cast<uint32_t>(windows.ids[0]), false);
    const Thumbnail hidden = decode(grabber->GetMonitorThumbnail(160, 120));
    EXPECT_EQ(hidden.pixel(cx, cy), 0u);
}

// PSNR of the thumbnail's content against ImageMagick's box filter of the
// root, leaving out the unshared window (which must be black).
TEST_F(ThumbnailXvfb, PictureMatchesABoxFilterWithUnsharedWindowsBlack)
{
    startSession();
    TestWindows windows;
    // The stripe is 37 pixels wide, about 3.08 thumbnail pixels, so its edges fall inside
    // thumbnail pixels and need averaging rather than picking single pixels.
    ASSERT_TRUE(windows.start(session, {"--window", "Shared", "--geometry", "500x400+100+100", "--color", "3366CC",
                                        "--window", "Hidden", "--geometry", "600x300+900+500", "--color", "CC6633",
                                        "--window", "Stripe", "--geometry", "37x700+1700+50", "--color", "22DD44"}));
    makeGrabber();
    const auto list = filter->windowElements();
    // The window has to be in the list before its bounds can be read below, and it may appear
    // there some time after the client has started.
    ASSERT_TRUE(waitUntil(
        [&] {
            list->updateWindowsAndLastChangedTag(nullptr);
            return list->findWindow(static_cast<uint32_t>(windows.ids[1])) != nullptr;
        },
        10000, 20));
    list->setWindowVisibility(static_cast<uint32_t>(windows.ids[1]), false);
    const FOCRect hidden = list->findWindow(static_cast<uint32_t>(windows.ids[1]))->bounds();

    const Thumbnail t = decode(grabber->GetMonitorThumbnail(160, 120));
    ASSERT_TRUE(t.surface);
    const std::string out = defaultsDir.path() + "/root.rgb";
    int code = -1;
    // The "!" makes convert ignore the aspect ratio and give exactly 159 × 90. The shell returns
    // the exit code of convert, the last command of the pipe, so a failed xwd shows only through
    // what convert makes of its input.
    session.run({"sh", "-c", "xwd -root -silent | convert xwd:- -filter box -resize 159x90! rgb:" + out}, &code);
    ASSERT_EQ(code, 0);
    std::ifstream in(out, std::ios::binary);
    const std::vector<unsigned char> reference((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Three bytes per pixel and no header: a short or padded file would shift every later index.
    ASSERT_EQ(reference.size(), 159u * 90u * 3u);
    double squared = 0;
    long counted = 0, blackInHidden = 0, inHidden = 0;
    const double sx = 160.0 / 1920.0, sy = 91.0 / 1080.0;
    for (int y = 0; y < 90; ++y) {
        for (int x = 0; x < 159; ++x) {
            // The area of the root that this pixel covers. For x = 10 it runs from column 120 to
            // 132.
            const double X0 = x / sx, Y0 = y / sy, X1 = (x + 1) / sx, Y1 = (y + 1) / sy;
            const uint32_t ours = t.pixel(x, 14 + y);
            // Only pixels whose whole area lies in the hidden window count, since those on its
            // edge mix black with what is around it.
            const bool insideHidden = X0 >= hidden.x && X1 <= hidden.maxX() && Y0 >= hidden.y && Y1 <= hidden.maxY();
            // The margin of 24 root pixels is two thumbnail pixels wide. The reference shows the
            // hidden window in colour, so its inside and its blended edges must stay out of the
            // error sum.
            const bool nearHidden = X1 > hidden.x - 24 && X0 < hidden.maxX() + 24 && Y1 > hidden.y - 24 &&
                                    Y0 < hidden.maxY() + 24;
            if (insideHidden) {
                ++inHidden;
                blackInHidden += ours == 0 ? 1 : 0;
            }
            if (nearHidden) {
                continue;
            }
            const unsigned char* r = &reference[(static_cast<size_t>(y) * 159 + static_cast<size_t>(x)) * 3];
            const int d[3] = {static_cast<int>(ours >> 16 & 0xFF) - r[0], static_cast<int>(ours >> 8 & 0xFF) - r[1],
                              static_cast<int>(ours & 0xFF) - r[2]};
            squared += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            counted += 3;
        }
    }
    ASSERT_GT(counted, 0);
    const double mse = squared / static_cast<double>(counted);
    // Equal pictures have an error of 0, which would divide by zero, so they get a fixed 99. The
    // limit of 35 dB below allows a mean squared error of about 20.6, or roughly 4.5 levels per
    // channel.
    const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, 35.0);
    // Guards the next check, which would also hold with no pixels counted. A 600 × 300 window
    // covers about 50 × 25 of them.
    ASSERT_GT(inHidden, 100);
    EXPECT_EQ(blackInHidden, inHidden);
}

TEST_F(ThumbnailXvfb, PreviewSamplesTheBackBuffer)
{
    startSession();
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "P", "--geometry", "400x300+200+200", "--color", "3366CC"}));
    makeGrabber();
    // Before settle the preview is expected to be null, even for a valid size.
    EXPECT_TRUE(grabber->GetMonitorThumbnailImageData(192, 108).isNull());
    settle();
    const auto root = driver.rootPixels(0, 0, 1920, 1080);
    const auto preview = grabber->GetMonitorThumbnailImageData(192, 108);
    ASSERT_FALSE(preview.isNull());
    ASSERT_EQ(preview->Size(), 192 * 108 * 4);
    long wrong = 0;
    for (int r = 0; r < 108; ++r) {
        for (int c = 0; c < 192; ++c) {
            const uint32_t got = pixelOf(preview, 192, c, r);
            uint32_t want = 0;
            // The last row and column stay 0, alpha included; the other pixels are opaque copies
            // of single root pixels. Truncation picks them: row 106 reads root row 106 × 1080 /
            // 107 = 1069, and column 190 reads root column 1909.
            if (r < 107 && c < 191) {
                const auto row = static_cast<unsigned>(r * 1080.0 / 107);
                const auto column = static_cast<unsigned>(c * 1920.0 / 191);
                want = root[static_cast<size_t>(row) * 1920 + column] | 0xFF000000u;
            }
            // Counted and checked once, so that a wrong picture gives one failure and not up to
            // 20736.
            wrong += got != want ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(grabber->GetMonitorThumbnailImageData(0, 10).isNull());
    EXPECT_TRUE(grabber->GetMonitorThumbnailImageData(-1, 10).isNull());
    EXPECT_EQ(grabber->GetMonitorThumbnailImageData(1, 1)->Size(), 4);
}

}  // namespace

// The sharer's thumbnail read by the viewer's cache: the same monitors, the
// shared one active, and its picture the right way up.
TEST_F(ThumbnailXvfb, ViewerCacheReadsTheSharersThumbnail)
{
    startSession(XvfbSession::Layout::TwoMonitors);
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "C", "--geometry", "1600x400+100+100", "--color", "CC0000"}));
    makeGrabber();
    ASSERT_TRUE(grabber->SetMonitorByExternalId(1));
    grabber->SwitchToActiveDesktop();
    ASSERT_TRUE(grabber->syncEvents());
    const auto bytes = grabber->GetMonitorThumbnail(160, 120);
    ASSERT_FALSE(bytes.isNull());
    const Thumbnail sent = decode(bytes);

    FOCThumbnail cache;
    cache.loadRemoteThumb(bytes, 1);
    const auto list = cache.createMonitorList();
    ASSERT_EQ(list.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i], FOCMonitor(sent.header.monitors[i].externalId, sent.header.monitors[i].rect,
                                      sent.header.monitors[i].wholeDesktop));
    }
    EXPECT_EQ(cache.getActiveMonitorId(), 1);
    // Monitor 1 is 80 × 46 thumbnail pixels, of which the viewer shows 79 ×
    // 45 (one row lower, one column narrower): asked at that size, each
    // pixel is the thumbnail's own. The picture's memory rows run from the
    // top.
    const FWinRect& r = sent.header.monitors[0].rect;
    ASSERT_EQ(sent.header.monitors[0].externalId, 1);
    // For the rectangle 0, 37, 79, 82 this gives 79 × 45, one less each way than the inclusive
    // size.
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    const FRef<FWinDIBSurface> picture = cache.getImageWithSize(FOCSize{double(w), double(h)});
    ASSERT_TRUE(picture);
    // Turns y over: y = 0 reads surface row 44 when h is 45.
    auto at = [&](int x, int y) {
        TFEncColorRgba<unsigned char> c{};
        picture->getPixel(x, h - 1 - y, c);
        return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b;
    };
    int red = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t p = at(x, y);
            ASSERT_EQ(p, sent.pixel(r.left + x, r.top + 1 + y)) << x << "," << y;
            red += p == 0xCC0000u;
        }
    }
    EXPECT_GT(red, 100) << "the window is in the picture";
    // The window is in the monitor's upper half.
    const auto [ox, oy] = driver.origin(windows.ids[0]);
    // The window's centre, 200 rows below its origin, in picture rows; the 1 taken off is the row
    // the viewer leaves out. With oy = 100 this is 300 × 46 / 1080 = 12, less 1, so 11 of 45.
    // Columns divide by 24 because 3840 root columns share 160.
    const int wy = static_cast<int>((oy + 200) * 46.0 / 1080.0) - 1;
    EXPECT_EQ(at(static_cast<int>((ox + 800) / 24.0), wy), 0xCC0000u);
}
