// The camera-video controller without a session: the camera size table, the
// size check of pictures, and what happens while no picture service is attached.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FEngineVideoCtrl.h"
#include "FEngineVideoQuality.h"
#include "FSysInfoPaths.h"
#include "LogCapture.h"
#include "video_room.h"

namespace FSpace::Testing {
namespace {

using Q = FEngineVideoQuality;

// The camera size table is static state that every controller in the process reads, so it is reset
// before each test and again afterwards; a size changed here would otherwise reach later tests.
class VideoQuality : public ::testing::Test {
protected:
    void SetUp() override { Q::resetTable(); }
    void TearDown() override { Q::resetTable(); }
};

TEST_F(VideoQuality, LookupsFindTheFirstRowOfTheQualityAndKind)
{
    const struct {
        int quality;
        bool h264;
        bool found;
        int width, height, level;
    } cases[] = {
        {2, true, true, 320, 240, 7},  {0, true, true, 240, 192, 3},  {1, true, true, 320, 240, 5},
        {3, true, true, 640, 480, 7},  {0, false, true, 160, 120, -1}, {2, false, true, 360, 240, -1},
        {4, true, false, 0, 0, 0},     {-1, true, false, 0, 0, 0},    {4, false, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality) + (c.h264 ? " h264" : " still"));
        Q::sVideoSize out;
        // 9 is neither a quality in the cases nor -1, so the -1 expected after a failed lookup
        // must have been written by the call itself.
        out.quality = 9;
        EXPECT_EQ(Q::getCamVideoSizeFromQuality(c.quality, out, c.h264), c.found);
        if (!c.found) {
            EXPECT_EQ(out.quality, -1);
            continue;
        }
        EXPECT_EQ(out.quality, c.quality);
        EXPECT_EQ(out.h264, c.h264);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(out.level, c.level);
    }
}

TEST_F(VideoQuality, ANewSizeChangesEveryRowOfItsQuality)
{
    Q::setSupportedCamVideoSizeForQuality(1, 352, 288);
    for (int i = 0; i < Q::kRows; ++i) {
        const Q::sVideoSize row = Q::row(i);
        // Quality 1 has two rows, 1 for still pictures and 5 for H.264. Both must take 352x288
        // while the other rows keep their sizes.
        const bool changed = i == 1 || i == 5;
        EXPECT_EQ(row.width == 352 && row.height == 288, changed) << "row " << i;
    }
    // Only the size changes: the H.264 row keeps level 5 and the still row keeps -1, the values
    // the lookups above give for quality 1.
    EXPECT_EQ(Q::row(5).level, 5);
    EXPECT_EQ(Q::row(1).level, -1);
}

class VideoCtrlAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        Q::resetTable();
        logDir.useAsLogFolder();
    }
    void TearDown() override
    {
        // The log folder setting must be undone here, because the destructor of logDir deletes the
        // directory without resetting the path.
        logDir.release();
        Q::resetTable();
    }

    ScratchFolder logDir;
    LogCapture log;
    // The controllers are locals of the tests and hold this object's address, so as a fixture
    // member it outlives them.
    RecordingCallback callback{true};
};

TEST_F(VideoCtrlAlone, PicturesMustHaveTheRowsWidthAndAtLeastItsHeight)
{
    FEngineVideoCtrl ctrl(&callback);
    EXPECT_EQ(ctrl.getQuality(), -1);
    Q::sVideoSize size;
    EXPECT_FALSE(ctrl.getCurrentVideoCamSize(size, true));
    // No quality selected, or one without an H.264 row.
    EXPECT_FALSE(ctrl.sendMP4(cameraSurface(320, 240, 1, 0)));
    // Two calls have failed but one line is logged: the direct size query fails silently, and the
    // message comes with the refused send.
    EXPECT_EQ(log.count("getCurrentVideoCamSize failed!"), 1u);
    ctrl.setQuality(4);
    EXPECT_FALSE(ctrl.sendMP4(cameraSurface(320, 240, 1, 0)));
    EXPECT_EQ(log.count("getCurrentVideoCamSize failed!"), 2u);

    ctrl.setQuality(1);
    EXPECT_EQ(ctrl.getQuality(), 1);
    ASSERT_TRUE(ctrl.getCurrentVideoCamSize(size, true));
    EXPECT_EQ(size.width, 320);
    // The row is 320x240. 320x260 passes because extra height is allowed, 320x200 is too low, and
    // 352x240 fails although it is larger, because the width must match exactly.
    const struct {
        int width, height;
        bool accepted;
    } cases[] = {{320, 260, true}, {320, 240, true}, {320, 200, false}, {352, 240, false}, {240, 240, false}};
    for (const auto& c : cases) {
        FRef<FWinDIBSurface> picture(new FWinDIBSurface(c.width, c.height, 32, true, nullptr));
        EXPECT_EQ(ctrl.sendMP4(picture), c.accepted) << c.width << "x" << c.height;
    }
    EXPECT_EQ(log.count("currently selected video resolution does not match size of given video frame. Frame dropped."),
              3u);
    EXPECT_TRUE(callback.lines().empty());
}

TEST_F(VideoCtrlAlone, WithoutAServiceTheEncoderIsMadeAndNothingIsEncoded)
{
    // Attaching an empty reference must behave like never attaching one; VideoRoom detaches its
    // controllers in the same way.
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "empty service attached" : "never attached");
        LogCapture local;
        FEngineVideoCtrl ctrl(&callback);
        if (detached)
            ctrl.PictureService(FReference<FComSessionPicture>());
        ctrl.setQuality(1);
        ctrl.traceStreams(true);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(ctrl.sendMP4(cameraSurface(320, 240, 3, i)));
        // Three frames of one size share one encoder. The 5 is the level of the H.264 row, not the
        // selected quality 1, and it appears again in the trace file's name.
        EXPECT_EQ(local.count("New H264 Encoder created (320, 240), quality: 5"), 1u);
        // The encoder's trace file was opened and holds nothing: no frame was encoded.
        std::string trace;
        for (const std::string& name : logDir.files())
            if (name.rfind("EncodedVideo-0-320x240-5.", 0) == 0)
                trace = name;
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(std::filesystem::file_size(logDir.path(trace)), 0u);
        // Both passes look for the same name prefix, so the first pass's file must go or the
        // second could find it instead of its own.
        std::filesystem::remove(logDir.path(trace));
        EXPECT_TRUE(ctrl.stopSendMP4Video());
    }
    EXPECT_TRUE(callback.lines().empty());
}

}  // namespace
}  // namespace FSpace::Testing
