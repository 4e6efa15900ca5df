// The video grid's queue between the video facade's threads and the main
// loop (the tests' loop in place of Qt's): messages that arrive while a pass
// runs, from many threads at once, and the bound on waiting frames.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestMainLoop.h"
#include "VideoGridMessages.h"

namespace FSpace::Client {
namespace {

using Testing::ScopedTestMainLoop;

VideoMessage start(int32_t client) { return VideoMessage(0, {640, 480}, VideoFrame(), client, "a"); }
VideoMessage stop(int32_t client) { return VideoMessage(1, {}, VideoFrame(), client, ""); }
VideoMessage frame(int32_t client) { return VideoMessage(2, {640, 480}, VideoFrame(), client, "a"); }
VideoMessage sizeChange(int32_t client) { return VideoMessage(3, {320, 240}, VideoFrame(), client, "a"); }

// The passes as the main loop ran them: the client ids of each.
struct Passes {
    std::mutex lock;
    std::vector<std::vector<int32_t>> batches;

    VideoGridMessages::Pass pass()
    {
        return [this](std::vector<VideoMessage>& messages) {
            std::vector<int32_t> ids;
            for (const VideoMessage& m : messages)
                ids.push_back(m.clientId);
            std::lock_guard<std::mutex> l(lock);
            batches.push_back(ids);
        };
    }
    std::vector<std::vector<int32_t>> copy()
    {
        std::lock_guard<std::mutex> l(lock);
        return batches;
    }
};

// A gate the main loop waits at until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void waitHere()
    {
        std::unique_lock<std::mutex> l(lock);
        entered = true;
        changed.notify_all();
        changed.wait_for(l, std::chrono::seconds(60), [&] { return open; });
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(60), [&] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(lock);
        open = true;
        changed.notify_all();
    }
};

TEST(VideoGridMessagesThreads, AMessageQueuedWhileAPassRunsGetsAPassOfItsOwn)
{
    ScopedTestMainLoop loop;
    auto queue = VideoGridMessages::create(true);
    Passes passes;
    Gate gate;
    bool first = true;
    auto record = passes.pass();
    // The first pass holds the loop after it took its messages.
    queue->setPass([&](std::vector<VideoMessage>& messages) {
        record(messages);
        if (first) {
            first = false;
            gate.waitHere();
        }
    });
    std::thread camera([&] {
        queue->addVideoMessage(start(1));
        ASSERT_TRUE(gate.waitEntered());
        // The first pass has taken the queue: these two need one more pass.
        queue->addVideoMessage(sizeChange(2));
        queue->addVideoMessage(stop(3));
        gate.release();
    });
    camera.join();
    ASSERT_TRUE(loop->drain(std::chrono::seconds(60)));
    EXPECT_EQ(passes.copy(), (std::vector<std::vector<int32_t>>{{1}, {2, 3}}));
}

TEST(VideoGridMessagesThreads, ManyCamerasDuringPassesLoseNothingAndKeepEachOrder)
{
    for (bool coalesce : {true, false}) {
        ScopedTestMainLoop loop;
        auto queue = VideoGridMessages::create(coalesce);
        Passes passes;
        queue->setPass(passes.pass());
        constexpr int kThreads = 4;
        constexpr int kEach = 400;
        std::vector<std::thread> cameras;
        for (int t = 0; t < kThreads; ++t) {
            cameras.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // Starts and size changes are never dropped; the id carries thread and order.
                    if (i % 2)
                        queue->addVideoMessage(start(t * 10000 + i));
                    else
                        queue->addVideoMessage(sizeChange(t * 10000 + i));
                }
            });
        }
        for (auto& c : cameras)
            c.join();
        ASSERT_TRUE(loop->drain(std::chrono::seconds(60)));
        std::vector<int> next(kThreads, 0);
        size_t total = 0;
        for (const auto& batch : passes.copy()) {
            for (int32_t id : batch) {
                const int t = id / 10000;
                ASSERT_EQ(id % 10000, next[t]) << "thread " << t << (coalesce ? " coalescing" : "");
                ++next[t];
                ++total;
            }
        }
        EXPECT_EQ(total, size_t{kThreads * kEach});
    }
}

TEST(VideoGridMessagesThreads, FramesBeyondTheBoundWaitNotAndStopsStillPass)
{
    ScopedTestMainLoop loop;
    Testing::LogCapture log;
    auto queue = VideoGridMessages::create(true);
    std::vector<VideoMessage> taken;
    queue->setPass([&](std::vector<VideoMessage>& messages) {
        taken.insert(taken.end(), messages.begin(), messages.end());
    });
    // The main loop is held while the camera sends.
    Gate gate;
    ASSERT_TRUE(loop->post([&] { gate.waitHere(); }));
    ASSERT_TRUE(gate.waitEntered());
    std::thread camera([&] {
        for (int i = 0; i < 150; ++i)
            queue->addVideoMessage(frame(7));
        queue->addVideoMessage(stop(7));
    });
    camera.join();
    gate.release();
    ASSERT_TRUE(loop->drain(std::chrono::seconds(60)));
    ASSERT_EQ(taken.size(), VideoGridMessages::kMaxQueuedFrames + 1);
    EXPECT_EQ(taken.back().msgType, 1);
    EXPECT_EQ(log.count("later frames dropped"), 1u);
}

TEST(VideoGridMessagesThreads, StopProcessingDropsWhatWaitsAndAPassAfterTheOwnerWentDoesNothing)
{
    ScopedTestMainLoop loop;
    Gate gate;
    ASSERT_TRUE(loop->post([&] { gate.waitHere(); }));
    ASSERT_TRUE(gate.waitEntered());
    Passes passes;
    {
        auto queue = VideoGridMessages::create(true);
        queue->setPass(passes.pass());
        std::thread camera([&] { queue->addVideoMessage(start(1)); });
        camera.join();
        queue->stopVideoProcessing();
        std::thread later([&] { queue->addVideoMessage(start(2)); });
        later.join();
    }  // the queue goes with its pass still posted
    gate.release();
    ASSERT_TRUE(loop->drain(std::chrono::seconds(60)));
    EXPECT_TRUE(passes.copy().empty());
}

}  // namespace
}  // namespace FSpace::Client
