// The camera-video facade's shutdown racing the callbacks of a running
// stream: from the user's thread while frames arrive and commands run, and
// from inside the delegate's own frame call.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "video_meeting.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using VideoShutdownRace = VideoMeeting;

constexpr int W = 320;
constexpr int H = 240;

TEST_F(VideoShutdownRace, ShutdownWhileFramesArriveEndsTheDelegatesCalls)
{
    const std::vector<unsigned char> frames = testsrcI420(W, H, 6);
    ASSERT_FALSE(frames.empty()) << "ffmpeg made no frames";
    startVideos();
    std::atomic<bool> running{true};
    // Commands of the user's thread keep going through the shutdown.
    std::thread commands([&] {
        while (running) {
            bVideo->getVideoQuality();
            bVideo->getPreferedVideoSize();
            bVideo->videoRenderingSupported();
        }
    });
    std::atomic<int> sent{0};
    std::thread camera([&] {
        while (running) {
            aVideo->sendPicture(cameraSample(frames, W, H, sent++ % 6));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_TRUE(recorder->waitFor([](const std::vector<std::string>& l) { return l.size() >= 3; }));
    bVideo->shutdown();
    const size_t heard = recorder->lines().size();
    const int sentAtShutdown = sent;
    ASSERT_TRUE(waitUntil([&] { return sent >= sentAtShutdown + 10; }));
    running = false;
    commands.join();
    camera.join();
    EXPECT_EQ(recorder->lines().size(), heard) << "a call reached the delegate after shutdown returned";
    EXPECT_EQ(bVideo->getVideoQuality(), 0);
    EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
}

TEST_F(VideoShutdownRace, TheDelegateShutsTheFacadeDownFromItsFrameCall)
{
    const std::vector<unsigned char> frames = testsrcI420(W, H, 6);
    ASSERT_FALSE(frames.empty()) << "ffmpeg made no frames";
    std::atomic<int> shutdowns{0};
    recorder->onFrame = [&](FOCVideo& video) {
        if (shutdowns++ == 0)
            video.shutdown();
    };
    startVideos();
    ASSERT_TRUE(sendUntil(frames, W, H, [&] { return shutdowns > 0; }));
    // The control goes on a thread of its own once the callback has returned.
    EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    const size_t heard = recorder->lines().size();
    for (int i = 0; i < 10; ++i)
        aVideo->sendPicture(cameraSample(frames, W, H, i % 6));
    EXPECT_EQ(bVideo->getVideoQuality(), 0);
    EXPECT_EQ(recorder->lines().size(), heard);
    EXPECT_EQ(shutdowns.load(), 1);
}

}  // namespace
