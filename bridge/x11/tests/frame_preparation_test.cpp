/*
 * Checks the rectangle arithmetic that prepares a frame. separate_intersections cuts pieces by one
 * rectangle into an inside and an outside list, and get_frame_preparation sorts the cells of an
 * area into blank, kept, fresh and compared lists. Some tests pin the exact pieces and their
 * order; the table test instead counts how often each unit cell is covered and works out anew,
 * from the input rectangles, which list the cell belongs in.
 */
#include "FramePreparation.h"

#include <gtest/gtest.h>

#include <vector>

using namespace FSpace;
using namespace FSpace::process;

namespace {

// Compares in order, so a correct set of pieces in another sequence fails too. The size is
// asserted first because the loop indexes both lists.
void expectRects(const std::vector<FOCRect>& got, const std::vector<FOCRect>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << "piece " << i << " is " << got[i].text() << ", want " << want[i].text();
    }
}

// In the centre case the cut covers rows 3 to 8 and columns 2 to 6. The full-width bands above
// (height 3) and below (from 3 + 5 = 8, height 2) come first, then the left and right strips of
// rows 3 to 8 only, so the corners belong to the bands and nothing is covered twice.
TEST(SeparateIntersections, CutsIntoBandsThenSidesThenTheInside)
{
    struct Case {
        const char* name;
        FOCRect cut;
        FOCRect piece;
        std::vector<FOCRect> outside;
        std::vector<FOCRect> inside;
    };
    // A side with nothing left over yields no piece, not an empty one. A cut that merely touches,
    // starting at x = 10 where the piece ends, leaves the piece whole and outside. A cut that
    // sticks out is clipped: {-5, -5, 8, 9} leaves {0, 0, 3, 4} inside.
    const std::vector<Case> cases = {
        {"centre", {2, 3, 4, 5}, {0, 0, 10, 10}, {{0, 0, 10, 3}, {0, 8, 10, 2}, {0, 3, 2, 5}, {6, 3, 4, 5}}, {{2, 3, 4, 5}}},
        {"containing cut", {-5, -5, 30, 30}, {0, 0, 10, 10}, {}, {{0, 0, 10, 10}}},
        {"equal cut", {0, 0, 10, 10}, {0, 0, 10, 10}, {}, {{0, 0, 10, 10}}},
        {"disjoint cut", {20, 20, 5, 5}, {0, 0, 10, 10}, {{0, 0, 10, 10}}, {}},
        {"touching cut", {10, 0, 5, 10}, {0, 0, 10, 10}, {{0, 0, 10, 10}}, {}},
        {"null cut", FOCRect::null(), {0, 0, 10, 10}, {{0, 0, 10, 10}}, {}},
        {"top-left corner", {-5, -5, 8, 9}, {0, 0, 10, 10}, {{0, 4, 10, 6}, {3, 0, 7, 4}}, {{0, 0, 3, 4}}},
        {"bottom-right corner", {7, 6, 8, 9}, {0, 0, 10, 10}, {{0, 0, 10, 6}, {0, 6, 7, 4}}, {{7, 6, 3, 4}}},
        {"vertical stripe", {4, -1, 2, 12}, {0, 0, 10, 10}, {{0, 0, 4, 10}, {6, 0, 4, 10}}, {{4, 0, 2, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, because the two lists grow with every call.
        separate_intersections cut(c.cut);
        cut(c.piece);
        expectRects(cut.outside(), c.outside);
        expectRects(cut.inside(), c.inside);
    }
}

// The first piece is split at x = 5, the second misses the cut and is appended unchanged after the
// first one's remainder.
TEST(SeparateIntersections, AppendsThePiecesOfEveryCall)
{
    separate_intersections cut({0, 0, 5, 5});
    cut({0, 0, 10, 5});
    cut({20, 0, 1, 1});
    expectRects(cut.outside(), {{5, 0, 5, 5}, {20, 0, 1, 1}});
    expectRects(cut.inside(), {{0, 0, 5, 5}});
}

// Counts, per unit cell of A, how many pieces of the four lists cover it.
std::vector<int> coverage(const get_frame_preparation& p)
{
    const int w = static_cast<int>(p.area.width);
    const int h = static_cast<int>(p.area.height);
    std::vector<int> count(static_cast<size_t>(w * h), 0);
    for (const auto* list : {&p.blank_rects, &p.kept_rects, &p.fresh_rects, &p.compared_rects}) {
        for (const FOCRect& r : *list) {
            for (int y = static_cast<int>(r.y); y < static_cast<int>(r.maxY()); ++y) {
                for (int x = static_cast<int>(r.x); x < static_cast<int>(r.maxX()); ++x) {
                    // Cells are counted from the area's own corner. In an area {10, 10, 30, 20}
                    // the cell at (12, 11) becomes column 2, row 1 and so index 1 * 30 + 2 = 32.
                    const int cx = x - static_cast<int>(p.area.x);
                    const int cy = y - static_cast<int>(p.area.y);
                    // A piece outside the area is reported but not counted, which also keeps the
                    // index below inside the vector.
                    if (cx < 0 || cy < 0 || cx >= w || cy >= h) {
                        ADD_FAILURE() << "piece " << r.text() << " leaves the area";
                        continue;
                    }
                    ++count[static_cast<size_t>(cy * w + cx)];
                }
            }
        }
    }
    return count;
}

// Asks about the middle of the unit cell, so the answer does not depend on whether a rectangle's
// edge counts as inside.
bool inRect(const FOCRect& r, double x, double y) { return r.containsPoint({x + 0.5, y + 0.5}); }

TEST(FramePreparation, FourListsTileTheAreaAndSortEachCellByWhereItsPixelsComeFrom)
{
    struct Case {
        const char* name;
        FOCRect A, B, G, C;
    };
    const std::vector<Case> cases = {
        {"all overlapping", {10, 10, 30, 20}, {0, 0, 25, 25}, {15, 5, 30, 20}, {20, 12, 10, 6}},
        {"no back buffer", {0, 0, 16, 16}, FOCRect::null(), {4, 4, 8, 8}, {5, 5, 2, 2}},
        {"back buffer covers all", {0, 0, 16, 16}, {0, 0, 100, 100}, {0, 0, 100, 100}, {3, 3, 4, 4}},
        {"nothing grabbed", {0, 0, 12, 8}, {0, 0, 6, 8}, FOCRect::null(), FOCRect::null()},
        {"grab outside area", {0, 0, 12, 8}, {2, 2, 3, 3}, {50, 50, 5, 5}, {50, 50, 1, 1}},
        {"changed outside grab", {0, 0, 20, 20}, {0, 0, 20, 20}, {0, 0, 10, 10}, {12, 12, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const get_frame_preparation p(c.A, c.B, c.G, c.C);
        const std::vector<int> count = coverage(p);
        for (size_t i = 0; i < count.size(); ++i) {
            // 0 would be a gap and 2 an overlap; both break the rule that the four lists tile the
            // area.
            ASSERT_EQ(count[i], 1) << "cell " << i << " is covered " << count[i] << " times";
        }
        // Each piece lies wholly in its group's region.
        const auto check = [&](const std::vector<FOCRect>& list, bool inB, bool inG, const char* group, bool compared) {
            for (const FOCRect& r : list) {
                for (double y = r.y; y < r.maxY(); ++y) {
                    for (double x = r.x; x < r.maxX(); ++x) {
                        const bool b = inRect(c.B, x, y);
                        const bool g = inRect(c.G, x, y);
                        const bool ch = inRect(c.C, x, y);
                        // Kept cells lie in B and are either outside G or outside C; compared
                        // cells lie in B, G and C at once. The four conditions exclude each other
                        // and leave no case out, so with every cell covered exactly once each list
                        // must be its whole region. In the last case C misses G, so nothing may be
                        // compared.
                        if (compared) {
                            ASSERT_TRUE(b && g && ch) << group << " cell " << x << "," << y;
                        } else if (inB && inG) {
                            ASSERT_TRUE(b && (!g || !ch)) << group << " cell " << x << "," << y;
                        } else {
                            ASSERT_EQ(b, inB) << group << " cell " << x << "," << y;
                            ASSERT_EQ(g, inG) << group << " cell " << x << "," << y;
                        }
                    }
                }
            }
        };
        check(p.blank_rects, false, false, "blank", false);
        check(p.fresh_rects, false, true, "fresh", false);
        check(p.kept_rects, true, true, "kept", false);
        check(p.compared_rects, true, true, "compared", true);
    }
}

// The changed rectangle lies inside the grab, yet its cells stay in the one fresh piece, as there
// is no back buffer to compare them with. The blank pieces follow the order of bands, then sides,
// around {10, 10, 20, 20}.
TEST(FramePreparation, WithoutBackBufferNothingIsKeptOrCompared)
{
    const get_frame_preparation p({0, 0, 100, 50}, FOCRect::null(), {10, 10, 20, 20}, {12, 12, 5, 5});
    EXPECT_TRUE(p.kept_rects.empty());
    EXPECT_TRUE(p.compared_rects.empty());
    expectRects(p.fresh_rects, {{10, 10, 20, 20}});
    expectRects(p.blank_rects, {{0, 0, 100, 10}, {0, 30, 100, 20}, {0, 10, 10, 20}, {30, 10, 70, 20}});
    EXPECT_TRUE(p.cutBack.isNull());
    EXPECT_EQ(p.cutGrab, (FOCRect{10, 10, 20, 20}));
    EXPECT_EQ(p.cutChanged, (FOCRect{12, 12, 5, 5}));
}

// Back buffer and grab both fill the area, so only the changed rectangle divides it: its inside is
// compared, and the rest is kept in the same four pieces as the centre case of the cutting test.
TEST(FramePreparation, ComparedIsTheChangedPartOfGrabInsideBackBuffer)
{
    const get_frame_preparation p({0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}, {2, 3, 4, 5});
    EXPECT_TRUE(p.blank_rects.empty());
    EXPECT_TRUE(p.fresh_rects.empty());
    expectRects(p.compared_rects, {{2, 3, 4, 5}});
    expectRects(p.kept_rects, {{0, 0, 10, 3}, {0, 8, 10, 2}, {0, 3, 2, 5}, {6, 3, 4, 5}});
}

}  // namespace
