// The camera-video facade over a session facade without a core session: its
// answers before and after shutdown, the delegate's part, and the names it
// looks up for the delegate calls.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "FEngineVideoQuality.h"
#include "FOCSession.h"
#include "FOCVideo.h"
#include "LogCapture.h"
#include "video_recorder.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Q = FEngineVideoQuality;

// The size table is static state of FEngineVideoQuality, so a size one test sets would carry into
// the next. It is therefore reset on both sides of every test.
class VideoFacade : public ::testing::Test {
protected:
    void SetUp() override { Q::resetTable(); }
    void TearDown() override
    {
        // A shut-down facade's control may still be on its way out, so the table is reset only
        // after the wait, which fails the test after 30 seconds.
        EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        Q::resetTable();
    }

    std::shared_ptr<FOCSession> session = std::make_shared<FOCSession>();
    std::shared_ptr<VideoRecorder> recorder = std::make_shared<VideoRecorder>();
};

TEST_F(VideoFacade, AShutDownFacadeAnswersNothingButTheSizeTableStillChanges)
{
    auto video = FOCVideo::initWithSession(session);
    // A new facade starts at quality 1, which the reset table maps to 320x240; quality 3 maps to
    // 640x480.
    EXPECT_EQ(video->getVideoQuality(), 1);
    EXPECT_EQ(video->getPreferedVideoSize(), (FVideoSize{320, 240}));
    video->setVideoQuality(3);
    EXPECT_EQ(video->getPreferedVideoSize(), (FVideoSize{640, 480}));
    EXPECT_FALSE(video->autoShareVideo());  // no core session

    LogCapture log;
    video->shutdown();
    EXPECT_TRUE(log.contains("FOCVideo shutdown done"));
    // 0 and 0x0 mean "no control": they differ from the 1 and 320x240 a fresh facade answers.
    EXPECT_EQ(video->getVideoQuality(), 0);
    EXPECT_EQ(video->getPreferedVideoSize(), (FVideoSize{0, 0}));
    EXPECT_FALSE(video->autoShareVideo());
    // These calls must do nothing once the control is gone. The quality read below stays 0 instead
    // of becoming 2.
    video->setVideoQuality(2);
    video->start();
    video->stop();
    video->stopOwnVideo();
    video->traceStreams(true);
    EXPECT_EQ(video->getVideoQuality(), 0);
    EXPECT_FALSE(log.contains("start called after shutdown"));  // the control is gone, not asked
    // This call writes the static table, not the control, so it works after shutdown. It is read
    // back through the table itself, as the facade would still answer 0x0.
    video->setVideoSizeForQuality(2, 352, 288);
    Q::sVideoSize size;
    ASSERT_TRUE(Q::getCamVideoSizeFromQuality(2, size, true));
    EXPECT_EQ(size.width, 352);
    EXPECT_EQ(size.height, 288);
    video->shutdown();  // twice: nothing more
}

TEST_F(VideoFacade, RenderingFollowsTheDelegateWhichShutdownClears)
{
    auto video = FOCVideo::initWithSession(session);
    EXPECT_FALSE(video->videoRenderingSupported());
    video->setDelegate(recorder);
    EXPECT_TRUE(video->videoRenderingSupported());
    video->willStop();
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"stopped"}));
    video->shutdown();
    EXPECT_FALSE(video->videoRenderingSupported());
    EXPECT_EQ(video->delegate(), nullptr);
}

TEST_F(VideoFacade, CallsForParticipantsWithoutANameReachTheDelegateOnlyAsAStop)
{
    auto video = FOCVideo::initWithSession(session);
    video->setDelegate(recorder);
    // Without a core session no name can be found for client 4. Start, frame and size calls hand
    // the delegate a name and are dropped; a stop carries only the id and goes through.
    video->videoStartedFromClient(4, 320, 240);
    video->videoReceivedFromClient(4, VideoFrame(), 320, 240);
    video->videoSizeChangedFromClient(4, 640, 480);
    video->videoStoppedFromClient(4);
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"stop 4"}));
    video->shutdown();
}

TEST_F(VideoFacade, AFacadeLeftWithoutShutdownLogsAndShutsDown)
{
    LogCapture log;
    {
        // The end of this scope drops the last reference, so the destructor has to do the
        // shutdown. The log capture starts earlier to catch its lines.
        auto video = FOCVideo::initWithSession(session);
        video->setDelegate(recorder);
    }
    EXPECT_TRUE(log.contains("FOCVideo error: instance must be shutdown before deallocation"));
    EXPECT_TRUE(log.contains("FOCVideo dealloc done"));
    EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

}  // namespace
