// A grab of the real root under Xvfb, as the grabber makes it: the map
// covers the shared monitor M, the picture shows the grab rectangle G inside
// it. The X server's picture is taken as captured, and the filter's map
// blacks out the unshared window and nothing of the shared one, on the left
// monitor and on a right-hand monitor away from the origin.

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

// The four bytes are joined lowest first, so the result reads as 0xAARRGGBB on a host of either
// byte order. x and y count from the grab's top-left corner, not from the root's, and nothing
// checks them against the picture.
uint32_t pixelAt(const process::grabbed_argb_image_data& grab, int x, int y)
{
    const unsigned char* p = grab.pixels.data() + static_cast<size_t>(y) * grab.bytesPerRow + static_cast<size_t>(x) * 4;
    // Byte 3 is made unsigned before the shift, because a value such as 0xFF moved up by 24 does
    // not fit a signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The size is fixed, so windows placed at left + 100 and left + 600 cannot overlap: they span
// columns 100 to 399 and 600 to 899 of their monitor.
std::string geometry(int x, int y) { return "300x200+" + std::to_string(x) + "+" + std::to_string(y); }

TEST(GrabEraseXvfb, UnsharedWindowIsBlackedOutInTheRootPicture)
{
    // Both rectangles are in root coordinates. The grab starts 50 pixels inside its monitor, so
    // mixing up the two origins would move the blacked-out areas.
    struct Case {
        const char* name;
        XvfbSession::Layout layout;
        FOCRect monitor;
        FOCRect grab;
    };
    const Case cases[] = {
        {"left monitor", XvfbSession::Layout::Single, {0, 0, 1920, 1080}, {50, 50, 1000, 400}},
        {"right monitor", XvfbSession::Layout::TwoMonitors, {1920, 0, 1920, 1080}, {1970, 50, 1000, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XvfbSession session;
        ASSERT_TRUE(session.start(c.layout)) << session.logs();
        const int left = static_cast<int>(c.monitor.x);
        ChildProcess client;
        ASSERT_TRUE(session.spawn(client,
                                  {KMO_XWINDOW, "--window", "Shared", "--geometry", geometry(left + 100, 100), "--color",
                                   "3366CC", "--window", "Hidden", "--geometry", geometry(left + 600, 100), "--color",
                                   "CC6633"},
                                  true));
        std::string line;
        ASSERT_TRUE(client.readLine(line, 60000));
        // The ids start after the first five characters, in the order the windows were named to
        // the client.
        std::istringstream in(line.substr(5));
        uint32_t shared = 0, hidden = 0;
        in >> shared >> hidden;
        // Testing the second id is enough: if the first cannot be read, the stream has failed and
        // hidden stays 0.
        ASSERT_NE(hidden, 0u) << line;

        FOCMarkerView::resetSettings();
        auto filter = FOCApplicationFilter::defaultFilter();
        filter->initWithDefaultSettings(true, FOCSharingDefaults{}, session.display());
        const auto list = filter->windowElements();
        // The list is refreshed on each try, and nothing goes on until both windows are known, on
        // screen and at level 0.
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
        const FOCRect& g = c.grab;
        // A window must lie wholly within G, or the pixel positions worked out below would fall
        // outside the picture.
        ASSERT_TRUE(sharedBounds.intersection(g) == sharedBounds) << sharedBounds.text();
        ASSERT_TRUE(hiddenBounds.intersection(g) == hiddenBounds) << hiddenBounds.text();

        XInitThreads();
        Display* display = XOpenDisplay(session.display().c_str());
        ASSERT_NE(display, nullptr);
        XImage* image = XGetImage(display, DefaultRootWindow(display), static_cast<int>(g.x), static_cast<int>(g.y),
                                  static_cast<unsigned>(g.width), static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        FReference<process::grabbed_argb_image_data> grab(
            new process::grabbed_argb_image_data(image, g, g, true, {}, {}));
        EXPECT_EQ(grab->bytesPerRow, static_cast<uint64_t>(image->bytes_per_line));  // taken as captured
        // This grab was given no holder for the image's bytes, so it has its own copy and the
        // image can go.
        XDestroyImage(image);
        XCloseDisplay(display);
        // Moves a root position into the picture: a window at 100, 100 on the left monitor has its
        // centre at 250, 200 and so at pixel 200, 150.
        const auto centre = [&](const FOCRect& r) {
            return std::pair<int, int>{static_cast<int>(r.x + r.width / 2 - g.x),
                                       static_cast<int>(r.y + r.height / 2 - g.y)};
        };
        // Both windows must show their colours before the erase, otherwise black pixels afterwards
        // would prove nothing.
        EXPECT_EQ(pixelAt(*grab, centre(sharedBounds).first, centre(sharedBounds).second), 0xFF3366CCu);
        EXPECT_EQ(pixelAt(*grab, centre(hiddenBounds).first, centre(hiddenBounds).second), 0xFFCC6633u);

        // The map has the monitor's size, not the grab's, so the erase below needs both rectangles
        // to line the picture up with it.
        GrabAreaSlices slices(c.monitor.width, c.monitor.height);
        filter->lock();
        const auto ids = filter->windowListForRenderingIn(c.monitor, &slices, true);
        filter->unlock();
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(std::count(ids->begin(), ids->end(), shared), 1);
        EXPECT_EQ(std::count(ids->begin(), ids->end(), hidden), 0);
        // The erase works in place, so the comparison needs a copy taken first.
        const std::vector<unsigned char> before = grab->pixels;
        slices.eraseInvisibleAreas(grab->pixels.data(), g, c.monitor, grab->bytesPerRow, FOCAffineTransform{}, 0);

        // Returns hits and total, so that "all of them" can be told from "none were looked at".
        // The right and bottom bounds are exclusive.
        const auto countIn = [&](const FOCRect& r, auto&& test) {
            int hits = 0, total = 0;
            for (int y = static_cast<int>(r.y - g.y); y < static_cast<int>(r.maxY() - g.y); ++y) {
                for (int x = static_cast<int>(r.x - g.x); x < static_cast<int>(r.maxX() - g.x); ++x) {
                    ++total;
                    hits += test(x, y) ? 1 : 0;
                }
            }
            return std::pair<int, int>{hits, total};
        };
        // The shared window keeps every pixel as captured, the unshared one
        // and the desktop are black.
        const auto unchanged = countIn(sharedBounds, [&](int x, int y) {
            const size_t at = static_cast<size_t>(y) * grab->bytesPerRow + static_cast<size_t>(x) * 4;
            return std::equal(before.begin() + static_cast<long>(at), before.begin() + static_cast<long>(at) + 4,
                              grab->pixels.begin() + static_cast<long>(at));
        });
        EXPECT_EQ(unchanged.first, unchanged.second);
        // Without this an empty area would pass as 0 equal to 0.
        EXPECT_EQ(unchanged.second, static_cast<int>(sharedBounds.width * sharedBounds.height));
        const auto black = countIn(hiddenBounds, [&](int x, int y) { return pixelAt(*grab, x, y) == 0xFF000000u; });
        EXPECT_EQ(black.first, black.second);
        // Pixel 5, 5 is 55 pixels into the monitor, left of and above both windows, so it shows
        // the desktop.
        EXPECT_EQ(pixelAt(*grab, 5, 5), 0xFF000000u);
        // The filter is let go before the settings are reset, and while the session it was given
        // the display of still exists.
        filter.reset();
        FOCMarkerView::resetSettings();
    }
}

}  // namespace
