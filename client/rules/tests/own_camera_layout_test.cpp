#include <gtest/gtest.h>

#include <ostream>

#include "OwnCameraLayout.h"

namespace FSpace::Client {

void PrintTo(const CamSize& s, std::ostream* out) { *out << s.width << " x " << s.height; }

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

}  // namespace
}  // namespace FSpace::Client
