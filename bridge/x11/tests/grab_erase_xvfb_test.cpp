// A grab of the real root under Xvfb: the X server's picture is taken as
// captured, and the filter's visible-area map blacks out the unshared
// window and nothing else.

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <sstream>

#include "FOCApplicationFilter.h"
#include "FOCMarkerView.h"
#include "GrabAreaSlices.h"
#include "GrabbedImageData.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

uint32_t pixelAt(const process::grabbed_argb_image_data& grab, int x, int y)
{
    const unsigned char* p = grab.pixels.data() + static_cast<size_t>(y) * grab.bytesPerRow + static_cast<size_t>(x) * 4;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST(GrabEraseXvfb, UnsharedWindowIsBlackedOutInTheRootPicture)
{
    XvfbSession session;
    ASSERT_TRUE(session.start()) << session.logs();
    ChildProcess client;
    ASSERT_TRUE(session.spawn(client,
                              {KMO_XWINDOW, "--window", "Shared", "--geometry", "300x200+100+100", "--color", "3366CC",
                               "--window", "Hidden", "--geometry", "300x200+600+100", "--color", "CC6633"},
                              true));
    std::string line;
    ASSERT_TRUE(client.readLine(line, 60000));
    std::istringstream in(line.substr(5));
    uint32_t shared = 0, hidden = 0;
    in >> shared >> hidden;
    ASSERT_NE(hidden, 0u) << line;

    FOCMarkerView::resetSettings();
    auto filter = FOCApplicationFilter::defaultFilter();
    filter->initWithDefaultSettings(true, FOCSharingDefaults{}, session.display());
    const auto list = filter->windowElements();
    ASSERT_TRUE(waitUntil(
        [&] {
            list->updateWindowsAndLastChangedTag(nullptr);
            const auto a = list->findWindow(shared);
            const auto b = list->findWindow(hidden);
            return a && b && a->isOnScreen() && b->isOnScreen() && a->windowLevel() == 0 && b->windowLevel() == 0;
        },
        10000, 20));
    list->setWindowVisibility(hidden, false);
    filter->setShowDesktop(false);
    const FOCRect sharedBounds = list->findWindow(shared)->bounds();
    const FOCRect hiddenBounds = list->findWindow(hidden)->bounds();

    // The grab: the root's part (50, 50, 1000, 400), as the grabber takes it.
    XInitThreads();
    Display* display = XOpenDisplay(session.display().c_str());
    ASSERT_NE(display, nullptr);
    const FOCRect g{50, 50, 1000, 400};
    XImage* image = XGetImage(display, DefaultRootWindow(display), 50, 50, 1000, 400, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->bits_per_pixel, 32);
    EXPECT_EQ(image->byte_order, LSBFirst);
    FReference<process::grabbed_argb_image_data> grab(
        new process::grabbed_argb_image_data(image, g, g, true, {}, {}));
    EXPECT_EQ(grab->bytesPerRow, static_cast<uint64_t>(image->bytes_per_line));  // taken as captured
    XDestroyImage(image);
    XCloseDisplay(display);

    const auto inside = [&](const FOCRect& r) {
        return std::pair<int, int>{static_cast<int>(r.x + r.width / 2 - g.x), static_cast<int>(r.y + r.height / 2 - g.y)};
    };
    const auto [sx, sy] = inside(sharedBounds);
    const auto [hx, hy] = inside(hiddenBounds);
    EXPECT_EQ(pixelAt(*grab, sx, sy), 0xFF3366CCu);
    EXPECT_EQ(pixelAt(*grab, hx, hy), 0xFFCC6633u);

    GrabAreaSlices slices(g.width, g.height);
    filter->lock();
    const auto ids = filter->windowListForRenderingIn(g, &slices, true);
    filter->unlock();
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(std::count(ids->begin(), ids->end(), shared), 1);
    EXPECT_EQ(std::count(ids->begin(), ids->end(), hidden), 0);
    const std::vector<unsigned char> before = grab->pixels;
    slices.eraseInvisibleAreas(grab->pixels.data(), g, g, grab->bytesPerRow, FOCAffineTransform{}, 0);

    EXPECT_EQ(pixelAt(*grab, sx, sy), 0xFF3366CCu);  // shared window as captured
    EXPECT_EQ(pixelAt(*grab, hx, hy), 0xFF000000u);  // unshared window black
    EXPECT_EQ(pixelAt(*grab, 5, 5), 0xFF000000u);    // the desktop is not shared
    // The shared window's bounds keep every pixel as captured; the unshared
    // window's bounds are black throughout.
    const auto countIn = [&](const FOCRect& r, auto&& test) {
        const FOCRect part = r.intersection(g);
        int hits = 0, total = 0;
        for (int y = static_cast<int>(part.y - g.y); y < static_cast<int>(part.maxY() - g.y); ++y) {
            for (int x = static_cast<int>(part.x - g.x); x < static_cast<int>(part.maxX() - g.x); ++x) {
                ++total;
                hits += test(x, y) ? 1 : 0;
            }
        }
        return std::pair<int, int>{hits, total};
    };
    const auto unchanged = countIn(sharedBounds, [&](int x, int y) {
        const size_t at = static_cast<size_t>(y) * grab->bytesPerRow + static_cast<size_t>(x) * 4;
        return std::equal(before.begin() + static_cast<long>(at), before.begin() + static_cast<long>(at) + 4,
                          grab->pixels.begin() + static_cast<long>(at));
    });
    EXPECT_EQ(unchanged.first, unchanged.second);
    EXPECT_EQ(unchanged.second, 302 * 225);
    const auto black = countIn(hiddenBounds, [&](int x, int y) { return pixelAt(*grab, x, y) == 0xFF000000u; });
    EXPECT_EQ(black.first, black.second);
    EXPECT_EQ(black.second, 302 * 225);
    filter.reset();
    FOCMarkerView::resetSettings();
}

}  // namespace
