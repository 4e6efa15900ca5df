#include <gtest/gtest.h>

#include <ostream>

#include "OwnCameraLayout.h"

namespace FSpace::Client {

void PrintTo(const CamSize& s, std::ostream* out) { *out << s.width << " x " << s.height; }
void PrintTo(const SbRect& r, std::ostream* out) { *out << r.x << "," << r.y << " " << r.width << " x " << r.height; }

namespace {

// The tab's frame 253 × 220 around a 233 × 175 preview.
constexpr CamSize kItem{253, 220};
constexpr CamSize kPreview{233, 175};

TEST(OwnCameraSizes, PreferredPanelSizeKeepsTheRoomAroundThePreview)
{
    struct Case {
        const char* what;
        CamSize preview;
        CamSize video;
        double width;
        CamSize expected;
    };
    const Case cases[] = {
        {"320 x 240 at width 400", kPreview, {320, 240}, 400, {400, 330}},
        {"640 x 480 at the frame's width", kPreview, {640, 480}, 253, {253, 45 + 233 * 0.75}},
        {"portrait 480 x 640", kPreview, {480, 640}, 400, {400, 45 + 380 * 640.0 / 480.0}},
        {"no preview: the whole frame is room", {0, 0}, {320, 240}, 400, {400, 220 + (400 - 253) * 0.75}},
        {"no picture size: the frame", kPreview, {0, 0}, 400, kItem},
        {"picture height 0: the frame", kPreview, {320, 0}, 400, kItem},
        {"picture width 0: the frame", kPreview, {0, 240}, 400, kItem},
    };
    for (const Case& c : cases) {
        const OwnCameraSizes sizes{kItem, c.preview, c.video};
        EXPECT_EQ(sizes.preferredHUDContentSizeForMaxWidth(c.width), c.expected) << c.what;
    }
}

TEST(OwnCameraSizes, InitialSizeAndAspect)
{
    struct Case {
        CamSize video;
        CamSize initial;
        double aspect;
    };
    const Case cases[] = {
        {{320, 240}, {320, 240}, 4.0 / 3.0},
        {{640, 480}, {640, 480}, 4.0 / 3.0},
        {{480, 640}, {480, 640}, 0.75},
        {{320, 0}, kItem, 0},
        {{0, 240}, kItem, 0},
        {{0, 0}, kItem, 0},
    };
    for (const Case& c : cases) {
        const OwnCameraSizes sizes{kItem, kPreview, c.video};
        EXPECT_EQ(sizes.initialHUDContentSize(), c.initial) << c.video.width << "x" << c.video.height;
        EXPECT_DOUBLE_EQ(sizes.fixHUDAspectRatio(), c.aspect) << c.video.width << "x" << c.video.height;
    }
}

TEST(CameraMenuWidth, EdgesMirrorTheRightNeighbour)
{
    struct Case {
        const char* what;
        double menuX;
        double neighbourX;
        double width;
    };
    const Case cases[] = {
        {"beside the quality menu", 20, 180, 140},
        {"beside the send toggle", 20, 150, 110},
        {"at the tab's edge", 0, 150, 150},
        {"neighbour too close", 20, 30, 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(cameraMenuWidth(c.menuX, c.neighbourX), c.width) << c.what;
}

// The controls in tabs of the side bar's size, beside a scroll bar, in a
// torn-out panel and narrower than the controls: the quality menu and the
// send toggle end at the right margin at their own widths, the camera menu
// ends as far before its neighbour as it starts from the edge, and the
// preview takes what the rows leave.
TEST(OwnCameraFrames, RightHandControlsEndAtTheMarginAtTheirOwnWidths)
{
    struct Case {
        const char* what;
        CamSize tab;
        bool qualityShown;
        SbRect camera, quality, preview, toggle;
    };
    const Case cases[] = {
        {"side bar", {253, 220}, true, {20, 2, 130, 22}, {170, 2, 73, 22}, {10, 26, 233, 175}, {150, 202, 93, 17}},
        {"beside a scroll bar", {237, 220}, true, {20, 2, 114, 22}, {154, 2, 73, 22}, {10, 26, 217, 175},
         {134, 202, 93, 17}},
        {"torn out, no quality choice", {400, 330}, false, {20, 2, 257, 22}, {317, 2, 73, 22}, {10, 26, 380, 285},
         {297, 312, 93, 17}},
        {"narrower than the controls", {60, 220}, true, {20, 2, 0, 22}, {0, 2, 50, 22}, {10, 26, 40, 175},
         {0, 202, 50, 17}},
    };
    for (const Case& c : cases) {
        const OwnCameraFrames frames = ownCameraFrames(c.tab, 73, 80, c.qualityShown);
        EXPECT_EQ(frames.cameraMenu, c.camera) << c.what;
        EXPECT_EQ(frames.qualityMenu, c.quality) << c.what;
        EXPECT_EQ(frames.preview, c.preview) << c.what;
        EXPECT_EQ(frames.sendToggle, c.toggle) << c.what;
        EXPECT_EQ(frames.onAir, (SbRect{20, c.toggle.y, 120, 17})) << c.what;
    }
    // A send toggle wider than its least width keeps its own.
    EXPECT_EQ(ownCameraFrames({253, 220}, 73, 120, true).sendToggle, (SbRect{123, 202, 120, 17}));
}

}  // namespace
}  // namespace FSpace::Client
