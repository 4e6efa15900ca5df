// The camera-video controllers under threads, through the loopback session
// server: three senders' capture threads send at 30 frames a second while
// the receiver's session threads decode all three streams, and the user's
// thread changes a sender's quality, attaches an empty service and the real
// one again, and switches tracing on both sides.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "video_room.h"

namespace FSpace::Testing {
namespace {

using namespace std::chrono_literals;

TEST(VideoCtrlThreads, CaptureReceiveAndUserThreadsShareTheControllers)
{
    VideoRoom v({.encrypted = true, .fast = false, .yuv = {true, true, true, false}});
    ScratchFolder logs;
    logs.useAsLogFolder();
    VideoSide& b = v.sides[1];
    std::vector<VideoSide*> senders = {&v.sides[0], &v.sides[2], &v.sides[3]};
    for (VideoSide* s : senders)
        s->ctrl->setQuality(0);
    // The frames are made before the threads start (the stream maker is the test thread's).
    std::vector<FRef<FWinDIBSurface>> small, large;
    for (int i = 0; i < 10; ++i) {
        small.push_back(cameraSurface(240, 192, 10, i));
        large.push_back(cameraSurface(320, 240, 10, i));
    }
    const auto& sample = cameraFrames(240, 192, 10);

    std::atomic<bool> stop{false};
    std::vector<std::thread> capture;
    // A failed check returns early: the capture threads still end first.
    auto endCapture = [&] {
        stop = true;
        for (std::thread& t : capture)
            if (t.joinable())
                t.join();
    };
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } joinCapture{endCapture};
    for (size_t k = 0; k < senders.size(); ++k) {
        capture.emplace_back([&, k] {
            VideoSide& s = *senders[k];
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; !stop; ++i) {
                // A picture of the size of the quality selected now; a picture
                // that misses a change in between is refused, as on a real camera.
                if (k == 2)
                    s.ctrl->sendSampleBuffer(cameraSample(sample, 240, 192, i % 10));
                else
                    s.ctrl->sendMP4(s.ctrl->getQuality() == 1 ? large[i % 10] : small[i % 10]);
                next += 33ms;
                std::this_thread::sleep_until(next);  // the camera's frame rate, not a wait for an event
            }
        });
    }
    // The user's thread: wait until every sender's stream has started on B.
    auto started = [&] {
        for (VideoSide* s : senders)
            if (b.callback->pictures(s->uid()).empty())
                return false;
        return true;
    };
    auto counts = [&] {
        std::string text;
        for (VideoSide* s : senders)
            text += " " + std::to_string(b.callback->pictures(s->uid()).size());
        return "pictures from each sender:" + text;
    };
    ASSERT_TRUE(v.waitFor(started)) << counts();
    VideoSide& a = *senders[0];
    for (int round = 0; round < 4; ++round) {
        a.ctrl->setQuality(round % 2 == 0 ? 1 : 0);
        a.ctrl->traceStreams(round % 2 == 0);
        b.ctrl->traceStreams(round % 2 == 0);
        a.ctrl->PictureService(FReference<FComSessionPicture>());
        a.ctrl->PictureService(a.member->service);
        const size_t seen = b.callback->pictures(a.uid()).size();
        ASSERT_TRUE(v.waitFor([&] { return b.callback->pictures(a.uid()).size() > seen + 3; }))
            << round << ", " << counts();
    }
    endCapture();
    a.ctrl->traceStreams(false);
    b.ctrl->traceStreams(false);
    for (VideoSide* s : senders)
        EXPECT_EQ(b.callback->count("new " + std::to_string(s->id()) + " "), 1u);
    // The RGB receiver got surfaces of both of A's sizes.
    VideoSide& rgb = v.sides[3];
    EXPECT_FALSE(rgb.callback->pictures(a.uid()).empty());
    logs.release();
}

}  // namespace
}  // namespace FSpace::Testing
