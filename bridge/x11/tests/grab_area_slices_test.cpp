/*
 * Tests a map of visible and invisible areas and the painting of the invisible ones in a picture.
 * The map is a stack of slices, each with a height and a row of signed run widths, positive for
 * visible and negative for invisible. The background has to be set first; windows are then added
 * from back to front, each splitting slices at its top and bottom and overriding what lies under
 * it. eraseInvisibleAreas finally paints the invisible runs opaque black. The tests follow that
 * path from a single slice to whole maps and then to painted pixels.
 */
#include "GrabAreaSlices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FLogMem.h"
#include "FTransferLog.h"

using namespace FSpace;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

using Runs = std::vector<int64_t>;

// Heights and runs of every slice, top to bottom.
std::vector<std::pair<uint32_t, Runs>> layout(const GrabAreaSlices& map)
{
    std::vector<std::pair<uint32_t, Runs>> out;
    for (const GrabAreaSlice& s : map.slices()) {
        out.emplace_back(s.height(), s.getAreas());
    }
    return out;
}

// Whether every slice's runs add up to the width and the heights to the height.
void expectConsistent(const GrabAreaSlices& map)
{
    uint64_t height = 0;
    for (const GrabAreaSlice& s : map.slices()) {
        int64_t width = 0;
        for (int64_t r : s.getAreas()) {
            // Visibility is carried by the sign, which 0 does not have, and an empty run would
            // only add noise to the lists compared here.
            ASSERT_NE(r, 0) << "a run of width 0 is kept";
            width += r < 0 ? -r : r;
        }
        // Every slice has to span the full width, since a run's column is known only from the sum
        // of the runs before it.
        EXPECT_EQ(width, static_cast<int64_t>(map.width()));
        height += s.height();
    }
    EXPECT_EQ(height, static_cast<uint64_t>(map.height()));
}

// Hiding columns 10 to 30 of {100} gives {10, -20, 70}. When the run holding the start or the end
// of the span already has the wanted visibility, the span joins it: showing columns 5 to 35 of
// {10, -20, 70} starts and ends in visible runs and gives {100} again.
TEST(GrabAreaSlice, AddAreaAtGivesTheSpanItsVisibility)
{
    struct Case {
        const char* name;
        Runs start;
        uint32_t x, w;
        bool visible;
        Runs want;
    };
    // Only the runs that hold the two ends are joined, not neighbours that merely touch, so {-10,
    // -20, -70} is a valid result with three invisible runs in a row. An end that falls on a
    // boundary belongs to the run before it: hiding 5 to 30 extends the -20 run to -25 and leaves
    // the 70 alone.
    const std::vector<Case> cases = {
        {"inside one run", {100}, 10, 20, false, {10, -20, 70}},
        {"at the left edge", {100}, 0, 20, false, {-20, 80}},
        {"at the right edge", {100}, 80, 20, false, {80, -20}},
        {"whole run", {100}, 0, 100, false, {-100}},
        {"same visibility", {100}, 10, 20, true, {100}},
        {"both boundaries match: merge", {10, -20, 70}, 5, 30, true, {100}},
        {"both boundaries match over many runs", {10, -5, 5, -5, 75}, 2, 30, true, {100}},
        {"start matches", {10, -20, 70}, 5, 10, true, {15, -15, 70}},
        {"end matches", {10, -20, 70}, 25, 10, true, {10, -15, 75}},
        {"neither matches", {-10, 20, -70}, 5, 30, true, {-5, 30, -65}},
        {"whole run replaced, neighbours not merged", {-10, 20, -70}, 10, 20, false, {-10, -20, -70}},
        {"neither matches, boundary parts vanish", {10, -20, 30}, 0, 60, false, {-60}},
        {"start run keeps nothing", {10, -20, 70}, 0, 15, false, {-30, 70}},
        {"end run extended back", {-10, 20, -70}, 5, 10, true, {-5, 25, -70}},
        {"end at a run end", {10, -20, 70}, 5, 25, false, {5, -25, 70}},
        {"width 0 at a run boundary changes nothing", {10, -20, 70}, 10, 0, true, {10, -20, 70}},
        {"width 0 inside a run changes nothing", {10, -20, 70}, 15, 0, true, {10, -20, 70}},
        {"neighbours outside are not merged", {10, -20, 10, -20, 40}, 30, 10, false, {10, -20, -10, -20, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t width = 0;
        for (int64_t r : c.start) {
            width += r < 0 ? -r : r;
        }
        // Starts with the visibility of the first run; each later call changes only its own span
        // and leaves the rest for the calls that follow.
        GrabAreaSlice slice(static_cast<uint32_t>(width), 4, c.start.front() > 0);
        // Build the starting runs through the public call, left to right.
        int64_t x = 0;
        for (int64_t r : c.start) {
            const int64_t w = r < 0 ? -r : r;
            slice.addAreaAt(static_cast<uint32_t>(x), static_cast<uint32_t>(w), r > 0);
            x += w;
        }
        // Makes sure that the public calls really produced the starting runs, so that a failure
        // below is about the call under test.
        ASSERT_EQ(slice.getAreas(), c.start);
        slice.addAreaAt(c.x, c.w, c.visible);
        EXPECT_EQ(slice.getAreas(), c.want);
    }
}

// The bounds are checked against the width of 100: 90 + 20 = 110 ends past it and 150 starts past
// it. Neither span is clipped; both are refused whole, and the runs stay as the first call left
// them.
TEST(GrabAreaSlice, SpanPastTheWidthIsLoggedAndChangesNothing)
{
    FRef<FLogBookMem> book(new FLogBookMem(1 << 16));
    FTransferLog::useLogBook(book);
    GrabAreaSlice slice(100, 7, true);
    slice.addAreaAt(10, 20, false);
    slice.addAreaAt(90, 20, false);   // ends past the width
    slice.addAreaAt(150, 5, false);   // starts past the width
    // Takes the book out of use again before the checks, so that it is not left in place for later
    // tests.
    FTransferLog::useLogBook(FRef<FLogBook>());
    EXPECT_EQ(slice.getAreas(), (Runs{10, -20, 70}));
    FGStr<wchar_t> text;
    book->getSessionTransferLog(text);
    const std::string log = FGStr<char>(text.c_str()).c_str();
    EXPECT_THAT(log, HasSubstr("GrabAreaSlice: Invalid area size, current item left: 30, right: 100, size: (100, 7)"));
    size_t count = 0;
    // HasSubstr is satisfied by a single message, so the occurrences are counted: one for each
    // refused span.
    for (size_t at = log.find("GrabAreaSlice: Invalid area size"); at != std::string::npos;
         at = log.find("GrabAreaSlice: Invalid area size", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u);
}

TEST(GrabAreaSlice, DescriptionListsRunsAndSize)
{
    GrabAreaSlice slice(100, 7, true);
    slice.addAreaAt(10, 20, false);
    EXPECT_EQ(slice.description(), "{ 10, -20, 70 } size: (100, 7)");
    const GrabAreaSlice copy = slice.deepCopy();
    // Turns the original back into a single visible run, to show that the copy has runs of its
    // own.
    slice.addAreaAt(0, 100, true);
    EXPECT_EQ(copy.getAreas(), (Runs{10, -20, 70}));
}

// A window at {10, 20, 30, 40} cuts the one slice of 100 rows into heights 20, 40 and 40 and
// changes only the middle one, to {10, -30, 60}.
TEST(GrabAreaSlices, WindowBoundsSplitSlicesAtTheirEdges)
{
    struct Window {
        FOCRect bounds;
        bool visible;
    };
    struct Case {
        const char* name;
        std::vector<Window> windows;
        std::vector<std::pair<uint32_t, Runs>> want;
    };
    // Slices are not joined again when they end up alike: in the override case the front window
    // covers rows 20 to 40, so rows 30 to 40 keep a slice of their own although it is {100} like
    // the one below. Fractions are cut off from position and size separately, so 10.7 with width
    // 30.9 ends at 10 + 30 = 40, not at 41.
    const std::vector<Case> cases = {
        {"window inside one slice splits it in three", {{{10, 20, 30, 40}, false}},
         {{20, {100}}, {40, {10, -30, 60}}, {40, {100}}}},
        {"window covering the slice exactly adds no split", {{{0, 0, 100, 100}, false}}, {{100, {-100}}}},
        {"window covering a split slice exactly", {{{0, 20, 50, 40}, false}, {{60, 20, 40, 40}, false}},
         {{20, {100}}, {40, {-50, 10, -40}}, {40, {100}}}},
        {"top edge", {{{10, 0, 10, 30}, false}}, {{30, {10, -10, 80}}, {70, {100}}}},
        {"bottom edge", {{{10, 70, 10, 30}, false}}, {{70, {100}}, {30, {10, -10, 80}}}},
        {"clipped to the area", {{{-20, -20, 50, 50}, false}, {{90, 95, 50, 50}, false}},
         {{30, {-30, 70}}, {65, {100}}, {5, {90, -10}}}},
        {"outside the area", {{{100, 0, 10, 10}, false}, {{0, 100, 10, 10}, false}}, {{100, {100}}}},
        {"zero size", {{{10, 10, 0, 10}, false}, {{10, 10, 10, 0}, false}}, {{100, {100}}}},
        {"front window overrides", {{{0, 10, 60, 20}, false}, {{20, 20, 20, 20}, true}},
         {{10, {100}}, {10, {-60, 40}}, {10, {-20, 20, -20, 40}}, {10, {100}}, {60, {100}}}},
        {"spanning several slices", {{{0, 10, 10, 10}, false}, {{0, 30, 10, 10}, false}, {{50, 5, 10, 50}, false}},
         {{5, {100}}, {5, {50, -10, 40}}, {10, {-10, 40, -10, 40}}, {10, {50, -10, 40}}, {10, {-10, 40, -10, 40}},
          {15, {50, -10, 40}}, {45, {100}}}},
        {"fractions truncate", {{{10.7, 20.2, 30.9, 40.5}, false}}, {{20, {100}}, {40, {10, -30, 60}}, {40, {100}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrabAreaSlices map(100, 100);
        map.setBackgroundVisible(true);
        for (const Window& w : c.windows) {
            map.addWindowBounds(w.bounds, w.visible);
            // Checked after every window and not just at the end, so a failure shows up at the
            // window that caused it.
            expectConsistent(map);
        }
        EXPECT_EQ(layout(map), c.want) << map.description();
    }
}

// Swaps the roles: the window cuts a visible hole in a hidden area. Each printed position is the
// sum of the heights above it, here 0, 5 and 15.
TEST(GrabAreaSlices, InvisibleBackgroundWithVisibleWindows)
{
    GrabAreaSlices map(50, 40);
    map.setBackgroundVisible(false);
    map.addWindowBounds({5, 5, 10, 10}, true);
    EXPECT_EQ(map.description(),
              "Slice 0 pos: 0  { -50 } size: (50, 5)\n"
              "Slice 1 pos: 5  { -5, 10, -35 } size: (50, 10)\n"
              "Slice 2 pos: 15  { -50 } size: (50, 25)\n");
}

// The first slice comes from setBackgroundVisible; before that call there is nothing for a window
// to split.
TEST(GrabAreaSlices, WithoutBackgroundWindowsChangeNothing)
{
    GrabAreaSlices map(50, 40);
    map.addWindowBounds({5, 5, 10, 10}, false);
    EXPECT_TRUE(map.slices().empty());
}

// A size is brought into the range 0 to kMaxSide, since converting a double such as 1e300 to an
// integer type that cannot hold it is undefined in C++. Bounds that are NaN, infinite, null or of
// negative size are ignored, so the map remains one visible slice.
TEST(GrabAreaSlices, UnreadableSizesAndBoundsAreKeptInRange)
{
    GrabAreaSlices negative(-5, 1e300);
    EXPECT_EQ(negative.width(), 0);
    EXPECT_EQ(negative.height(), GrabAreaSlices::kMaxSide);
    GrabAreaSlices map(100, 100);
    map.setBackgroundVisible(true);
    map.addWindowBounds({std::numeric_limits<double>::quiet_NaN(), 0, 10, 10}, false);
    map.addWindowBounds({0, 0, std::numeric_limits<double>::infinity(), 10}, false);
    map.addWindowBounds(FOCRect::null(), false);
    map.addWindowBounds({50, 50, -10, -10}, false);
    EXPECT_EQ(layout(map), (std::vector<std::pair<uint32_t, Runs>>{{100, {100}}}));
}

// A picture of w x h pixels, every pixel 0x11223344, with a row padding.
struct Picture {
    // Rows are longer than their pixels by pad bytes, so code that takes width * 4 for the row
    // length would paint in the wrong place. The padding keeps the fill value 0x5A, which
    // paddingIntact() looks for afterwards.
    Picture(int w, int h, int pad = 8) : width(w), height(h), bytesPerRow(static_cast<uint64_t>(w) * 4 + pad)
    {
        bytes.assign(bytesPerRow * static_cast<uint64_t>(h), 0x5A);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                set(x, y, 0x11223344u);
            }
        }
    }
    // Puts the pixel together from its lowest byte up, whatever the byte order of the machine. The
    // top byte is cast before the shift because as an int a value of 0x80 or more would be shifted
    // into the sign bit.
    uint32_t at(int x, int y) const
    {
        const unsigned char* p = bytes.data() + static_cast<uint64_t>(y) * bytesPerRow + static_cast<uint64_t>(x) * 4;
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    void set(int x, int y, uint32_t v)
    {
        unsigned char* p = bytes.data() + static_cast<uint64_t>(y) * bytesPerRow + static_cast<uint64_t>(x) * 4;
        p[0] = v & 0xFF;
        p[1] = (v >> 8) & 0xFF;
        p[2] = (v >> 16) & 0xFF;
        p[3] = v >> 24;
    }
    // The pixels that are opaque black, as a text of '#' and '.' rows.
    std::string blackMap() const
    {
        std::string out;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                out += at(x, y) == 0xFF000000u ? '#' : '.';
            }
            out += '\n';
        }
        return out;
    }
    bool paddingIntact() const
    {
        for (int y = 0; y < height; ++y) {
            // Begins right after the last pixel: with 100 pixels and a padding of 8 these are
            // bytes 400 to 407 of each row.
            for (uint64_t i = static_cast<uint64_t>(width) * 4; i < bytesPerRow; ++i) {
                if (bytes[static_cast<uint64_t>(y) * bytesPerRow + i] != 0x5A) {
                    return false;
                }
            }
        }
        return true;
    }
    int width, height;
    uint64_t bytesPerRow;
    std::vector<unsigned char> bytes;
};

// The right and lower bounds are exclusive. The tests often call it twice, for the whole picture
// and for the expected rectangle; equal counts prove that nothing was painted elsewhere.
int countBlack(const Picture& p, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            n += p.at(x, y) == 0xFF000000u;
        }
    }
    return n;
}

// A piece is left alone when its width or its height is not above the threshold: 18 x 40 stays at
// 18, while 19 x 19 is filled with 361 pixels. What counts is the size within the map, so a 40 x
// 40 window at x = 90 is only 10 wide there and stays.
TEST(GrabAreaSlicesErase, ThresholdKeepsThinPiecesAndFillsLargerOnes)
{
    struct Case {
        const char* name;
        FOCRect invisible;
        double threshold;
        int black;  // pixels painted
    };
    const std::vector<Case> cases = {
        {"18 wide is a shadow at 18", {10, 10, 18, 40}, 18, 0},
        {"18 high is a shadow at 18", {10, 10, 40, 18}, 18, 0},
        {"19 x 19 is filled at 18", {10, 10, 19, 19}, 18, 19 * 19},
        {"18 wide is filled at 0", {10, 10, 18, 40}, 0, 18 * 40},
        {"1 x 1 is filled at 0", {10, 10, 1, 1}, 0, 1},
        {"clipped below the threshold", {90, 10, 40, 40}, 18, 0},
        {"clipped above the threshold", {70, 70, 40, 40}, 18, 30 * 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrabAreaSlices map(100, 100);
        map.setBackgroundVisible(true);
        map.addWindowBounds(c.invisible, false);
        Picture pic(100, 100);
        map.eraseInvisibleAreas(pic.bytes.data(), {0, 0, 100, 100}, {0, 0, 100, 100}, pic.bytesPerRow,
                                FOCAffineTransform{}, c.threshold);
        EXPECT_EQ(countBlack(pic, 0, 0, 100, 100), c.black);
        // The window as clipped to the picture, where all the black pixels must lie.
        const FOCRect painted = c.invisible.intersection({0, 0, 100, 100});
        if (c.black > 0) {
            EXPECT_EQ(countBlack(pic, static_cast<int>(painted.x), static_cast<int>(painted.y),
                                 static_cast<int>(painted.maxX()), static_cast<int>(painted.maxY())),
                      c.black);
        }
        EXPECT_TRUE(pic.paddingIntact());
    }
}

// Leaves out the last argument. The 18 wide column reaches the default threshold but does not
// exceed it, so only the 19 x 19 window is painted.
TEST(GrabAreaSlicesErase, DefaultThresholdIs18)
{
    GrabAreaSlices map(100, 100);
    map.setBackgroundVisible(true);
    map.addWindowBounds({0, 0, 18, 100}, false);
    map.addWindowBounds({50, 50, 19, 19}, false);
    Picture pic(100, 100);
    map.eraseInvisibleAreas(pic.bytes.data(), {0, 0, 100, 100}, {0, 0, 100, 100}, pic.bytesPerRow, FOCAffineTransform{});
    EXPECT_EQ(countBlack(pic, 0, 0, 100, 100), 19 * 19);
}

TEST(GrabAreaSlicesErase, FrameOffsetPlacesRunsAtTheirRowsTopDown)
{
    // The picture shows (20, 30, 40, 10) of the area; an invisible window at
    // (25, 32, 3, 2) lands at picture column 5, row 2.
    GrabAreaSlices map(100, 100);
    map.setBackgroundVisible(true);
    map.addWindowBounds({25, 32, 3, 2}, false);
    Picture pic(40, 10);
    // With the threshold at 0 even this 3 x 2 piece is painted; the default would leave it out as
    // too thin.
    map.eraseInvisibleAreas(pic.bytes.data(), {20, 30, 40, 10}, {0, 0, 100, 100}, pic.bytesPerRow, FOCAffineTransform{},
                            0);
    EXPECT_EQ(pic.blackMap(),
              "........................................\n"
              "........................................\n"
              ".....###................................\n"
              ".....###................................\n"
              "........................................\n"
              "........................................\n"
              "........................................\n"
              "........................................\n"
              "........................................\n"
              "........................................\n");
}

TEST(GrabAreaSlicesErase, MapOfAMonitorAwayFromTheOriginLandsAtItsScreenPlace)
{
    // The right-hand monitor (1920, 0, 200, 100); a window at (10, 10) of it
    // is invisible. The grab shows (1925, 5, 40, 30) of the screen.
    GrabAreaSlices map(200, 100);
    map.setBackgroundVisible(true);
    map.addWindowBounds({10, 10, 4, 3}, false);
    Picture pic(40, 30);
    // The third argument says where the map lies on the screen. The window's column is 1920 + 10 -
    // 1925 = 5 and its row 0 + 10 - 5 = 5, so its 4 x 3 pixels fill columns 5 to 8 and rows 5 to
    // 7.
    map.eraseInvisibleAreas(pic.bytes.data(), {1925, 5, 40, 30}, {1920, 0, 200, 100}, pic.bytesPerRow,
                            FOCAffineTransform{}, 0);
    EXPECT_EQ(countBlack(pic, 0, 0, 40, 30), 12);
    EXPECT_EQ(countBlack(pic, 5, 5, 9, 8), 12);
}

TEST(GrabAreaSlicesErase, ScaledAreasFillThePixelsWhoseCentresTheyCover)
{
    // A thumbnail: the area of 100 x 40 drawn at half size into a picture
    // whose content starts 2 pixels down (frame origin (0, -2)).
    GrabAreaSlices map(100, 40);
    map.setBackgroundVisible(true);
    map.addWindowBounds({10, 4, 9, 6}, false);  // -> (5, 2, 4.5, 3) -> picture x 5..9.5, y 4..7
    Picture pic(50, 24);
    FOCAffineTransform t;
    t.c = 0.5;
    t.d = 0.5;
    // The frame's origin is subtracted after the scaling: rows 4 to 10 become 2 to 5, and minus -2
    // that is 4 to 7.
    map.eraseInvisibleAreas(pic.bytes.data(), {0, -2, 50, 24}, {0, 0, 50, 24}, pic.bytesPerRow, t, 0);
    // Columns 5..8 (centre 9.5 is not inside [5, 9.5)), rows 4..6.
    EXPECT_EQ(countBlack(pic, 0, 0, 50, 24), 4 * 3);
    EXPECT_EQ(countBlack(pic, 5, 4, 9, 7), 4 * 3);

    // The translation moves the area before the scale.
    GrabAreaSlices moved(100, 40);
    moved.setBackgroundVisible(true);
    moved.addWindowBounds({0, 0, 4, 4}, false);
    Picture pic2(50, 20);
    FOCAffineTransform t2;
    t2.a = 10;
    t2.b = 6;
    t2.c = 0.5;
    t2.d = 0.5;
    t2.tx = 1000;  // not used
    // The corner at (0, 0) goes to (0 + 10) * 0.5 = 5 and (0 + 6) * 0.5 = 3, and 4 x 4 shrinks to
    // 2 x 2. Scaling first would put it at (10, 6), and the second count below would be 0.
    moved.eraseInvisibleAreas(pic2.bytes.data(), {0, 0, 50, 20}, {0, 0, 50, 20}, pic2.bytesPerRow, t2, 0);
    EXPECT_EQ(countBlack(pic2, 0, 0, 50, 20), 4);
    EXPECT_EQ(countBlack(pic2, 5, 3, 7, 5), 4);

    // With d equal to 1 the transform is not applied.
    Picture pic3(100, 40);
    FOCAffineTransform t3;
    t3.a = 50;
    t3.c = 0.5;
    // Uses the first map again: its window is painted unscaled and unmoved at columns 10 to 18 and
    // rows 4 to 9, in spite of the 50 and the 0.5 set above.
    map.eraseInvisibleAreas(pic3.bytes.data(), {0, 0, 100, 40}, {0, 0, 100, 40}, pic3.bytesPerRow, t3, 0);
    EXPECT_EQ(countBlack(pic3, 10, 4, 19, 10), 9 * 6);
    EXPECT_EQ(countBlack(pic3, 0, 0, 100, 40), 9 * 6);
}

TEST(GrabAreaSlicesErase, RowsTooShortOrNoDataPaintNothing)
{
    GrabAreaSlices map(10, 10);
    // Makes the whole area one invisible run, so any call that is not turned away paints all 100
    // pixels.
    map.setBackgroundVisible(false);
    Picture pic(10, 10, 0);
    // Ten pixels of 4 bytes need 40 bytes a row; with 39 the last pixel of a row would run into
    // the next, so nothing is painted.
    map.eraseInvisibleAreas(pic.bytes.data(), {0, 0, 10, 10}, {}, 39, FOCAffineTransform{}, 0);
    EXPECT_EQ(countBlack(pic, 0, 0, 10, 10), 0);
    map.eraseInvisibleAreas(nullptr, {0, 0, 10, 10}, {}, 40, FOCAffineTransform{}, 0);
    // A frame whose width is NaN gives no usable column range and is turned away like missing
    // data.
    map.eraseInvisibleAreas(pic.bytes.data(), {0, 0, std::numeric_limits<double>::quiet_NaN(), 10}, {}, 40,
                            FOCAffineTransform{}, 0);
    EXPECT_EQ(countBlack(pic, 0, 0, 10, 10), 0);
    // The same map with valid arguments and exactly 40 bytes a row paints everything, which shows
    // that the calls above stopped because of their arguments and not because there was nothing to
    // paint.
    map.eraseInvisibleAreas(pic.bytes.data(), {0, 0, 10, 10}, {}, 40, FOCAffineTransform{}, 0);
    EXPECT_EQ(countBlack(pic, 0, 0, 10, 10), 100);
}

}  // namespace
