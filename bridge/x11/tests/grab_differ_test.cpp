// The edge trim of a grab against the back buffer on small pictures: what is
// cut, what is kept, and where the back buffer or the grab does not reach.

#include "GrabDiffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "GrabbedImageData.h"

using namespace FSpace;
using namespace FSpace::process;

namespace {

// A picture of 32-bit pixels over rect, rows padded by two pixels so a wrong
// stride shows.
struct Picture {
    PixelRect rect;
    bool asCaptured = true;
    std::vector<uint32_t> pixels;

    Picture(PixelRect r, uint32_t fill, bool captured = true)
        : rect(r), asCaptured(captured), pixels(static_cast<size_t>((r.width + 2) * r.height), fill)
    {
    }
    uint32_t& at(int64_t x, int64_t y)
    {
        return pixels[static_cast<size_t>((y - rect.y) * (rect.width + 2) + (x - rect.x))];
    }
    PixelView view() const
    {
        return {reinterpret_cast<const unsigned char*>(pixels.data()), static_cast<uint64_t>(rect.width + 2) * 4, rect,
                asCaptured};
    }
};

}  // namespace

namespace FSpace::process {
void PrintTo(const PixelRect& r, std::ostream* os)
{
    *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
}  // namespace FSpace::process

namespace {

constexpr uint32_t kOld = 0x00336699u;
constexpr uint32_t kNew = 0x00CC9966u;

struct Point {
    int64_t x, y;
};

// A grab and a back buffer of the same 130 x 5 area, the grab differing at
// the given pixels: 130 pixels cross the row compare's 64-pixel runs twice.
TEST(GrabDiffer, TrimsToTheBoundsOfTheChangedPixels)
{
    const PixelRect area{10, 20, 130, 5};
    struct Case {
        const char* name;
        std::vector<Point> changed;
        PixelRect expect;
    };
    const std::vector<Case> cases = {
        {"no change", {}, {10, 25, 130, 0}},
        {"top-left corner", {{10, 20}}, {10, 20, 1, 1}},
        {"top-right corner", {{139, 20}}, {139, 20, 1, 1}},
        {"bottom-left corner", {{10, 24}}, {10, 24, 1, 1}},
        {"bottom-right corner", {{139, 24}}, {139, 24, 1, 1}},
        {"top edge", {{70, 20}}, {70, 20, 1, 1}},
        {"bottom edge", {{70, 24}}, {70, 24, 1, 1}},
        {"left edge", {{10, 22}}, {10, 22, 1, 1}},
        {"right edge", {{139, 22}}, {139, 22, 1, 1}},
        {"inside", {{40, 22}}, {40, 22, 1, 1}},
        {"last pixel of the first run", {{73, 21}}, {73, 21, 1, 1}},
        {"first pixel of the second run", {{74, 21}}, {74, 21, 1, 1}},
        {"across the first run border", {{73, 21}, {74, 23}}, {73, 21, 2, 3}},
        {"across both run borders", {{72, 22}, {139, 22}}, {72, 22, 68, 1}},
        {"two far corners", {{10, 20}, {139, 24}}, area},
    };
    for (const bool captured : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (captured ? ", as captured" : ", as delivered"));
            Picture back(area, kOld, captured);
            Picture grab(area, kOld, captured);
            for (const Point& p : c.changed) {
                grab.at(p.x, p.y) = kNew;
            }
            EXPECT_EQ(grab_differ(grab.view(), back.view()).trim(area), c.expect);
        }
    }
}

TEST(GrabDiffer, KeepsAWhollyChangedRectangle)
{
    const PixelRect area{0, 0, 70, 3};
    const Picture back(area, kOld);
    const Picture grab(area, kNew);
    EXPECT_EQ(grab_differ(grab.view(), back.view()).trim(area), area);
    EXPECT_EQ(grab_differ(grab.view(), back.view()).trim({5, 1, 20, 1}), (PixelRect{5, 1, 20, 1}));
}

// Captured pixels differ only in their colour bytes; a captured key colour
// delivers as its stand-in. Each pair is compared once by the row compare
// (alone in the picture) and once by the column compare (beside a real
// change in its row).
TEST(GrabDiffer, ComparesPixelsAsFramesDeliverThem)
{
    struct Case {
        const char* name;
        bool grabCaptured, backCaptured;
        uint32_t grab, back;
        bool equal;
    };
    const Case cases[] = {
        {"captured, other alpha", true, true, 0x00336699u, 0x7F336699u, true},
        {"captured, other colour", true, true, 0xFF336699u, 0xFF336698u, false},
        {"delivered, other alpha", false, false, 0x00336699u, 0xFF336699u, false},
        {"captured against delivered opaque", true, false, 0x00336699u, 0xFF336699u, true},
        {"delivered against captured", false, true, 0xFF336699u, 0x12336699u, true},
        {"captured key against its delivered stand-in", true, false, kGrabKeyColour, kGrabKeyStandIn, true},
        {"captured key against captured white", true, true, kGrabKeyColour, kGrabKeyStandIn, false},
    };
    const PixelRect area{0, 0, 3, 3};
    for (const Case& c : cases) {
        for (const bool byColumn : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byColumn ? ", by column" : ", by row"));
            Picture back(area, c.backCaptured ? 0x00102030u : 0xFF102030u, c.backCaptured);
            Picture grab(area, c.grabCaptured ? 0x00102030u : 0xFF102030u, c.grabCaptured);
            const Point p = byColumn ? Point{2, 1} : Point{1, 1};
            grab.at(p.x, p.y) = c.grab;
            back.at(p.x, p.y) = c.back;
            PixelRect expect = c.equal ? PixelRect{0, 3, 3, 0} : PixelRect{1, 1, 1, 1};
            if (byColumn) {
                grab.at(0, 1) = 0xFFABCDEFu;
                expect = c.equal ? PixelRect{0, 1, 1, 1} : PixelRect{0, 1, 3, 1};
            }
            EXPECT_EQ(grab_differ(grab.view(), back.view()).trim(area), expect);
        }
    }
}

// Only where both pictures exist is looked at, and an edge whose corners lie
// outside the back buffer stays: the viewers have no pixels there.
TEST(GrabDiffer, CutsOnlyEdgesInsideTheBackBuffer)
{
    struct Case {
        const char* name;
        PixelRect back;
        PixelRect grab;
        PixelRect changed;
        PixelRect expect;
    };
    const Case cases[] = {
        // All equal where compared: each edge inside the back buffer moves in.
        {"changed inside both", {0, 0, 20, 20}, {0, 0, 20, 20}, {2, 3, 10, 8}, {2, 11, 10, 0}},
        {"edges on the back buffer's edges", {0, 0, 20, 20}, {0, 0, 20, 20}, {0, 0, 20, 20}, {0, 20, 20, 0}},
        // The left part lies outside the back buffer: top and bottom stay
        // (their left corners are outside), the right columns go.
        {"left part outside", {5, 0, 15, 20}, {0, 0, 20, 20}, {2, 3, 10, 8}, {2, 3, 3, 8}},
        {"top part outside", {0, 5, 20, 15}, {0, 0, 20, 20}, {2, 3, 10, 8}, {2, 3, 10, 2}},
        {"no common part", {30, 30, 5, 5}, {0, 0, 20, 20}, {2, 3, 10, 8}, {2, 3, 10, 8}},
        {"touching the back buffer", {12, 0, 8, 20}, {0, 0, 20, 20}, {2, 3, 10, 8}, {2, 3, 10, 8}},
        // Changed reaches past the grab: only the grabbed rows are compared,
        // and the trim cuts them all from the top before the bottom is tried.
        {"grab smaller than changed", {0, 0, 20, 20}, {0, 0, 20, 6}, {2, 3, 10, 8}, {2, 6, 10, 5}},
        {"no grab where changed is", {0, 0, 20, 20}, {0, 12, 20, 8}, {2, 3, 10, 8}, {2, 3, 10, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture back(c.back, kOld);
        const Picture grab(c.grab, kOld);
        EXPECT_EQ(grab_differ(grab.view(), back.view()).trim(c.changed), c.expect);
    }
}

TEST(PixelRect, IntersectsAndCoversWholePixels)
{
    EXPECT_EQ((PixelRect{0, 0, 10, 10}.intersection({5, 6, 10, 10})), (PixelRect{5, 6, 5, 4}));
    EXPECT_TRUE((PixelRect{0, 0, 10, 10}.intersection({10, 0, 5, 5})).isEmpty());
    EXPECT_TRUE((PixelRect{0, 0, 10, 10}.intersection({-20, 0, 5, 5})).isEmpty());
    EXPECT_EQ(PixelRect::covering(FOCRect{1.5, 2.25, 3, 1}), (PixelRect{1, 2, 4, 2}));
    EXPECT_EQ(PixelRect::covering(FOCRect{-3, 4, 2, 5}), (PixelRect{-3, 4, 2, 5}));
    EXPECT_TRUE(PixelRect::covering(FOCRect::null()).isEmpty());
    EXPECT_TRUE(PixelRect::covering(FOCRect{0, 0, 0, 5}).isEmpty());
    EXPECT_EQ((PixelRect{-3, 4, 2, 5}.toRect()), (FOCRect{-3, 4, 2, 5}));
}

}  // namespace
