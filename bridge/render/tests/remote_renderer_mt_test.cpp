/*
 * Runs one renderer from two threads: a receiving thread feeds frames and mouse data in a loop
 * while the test thread attaches, detaches and replays to recorders. Atomic counters tell the test
 * thread that the loop has moved on. The lambdas use the test's locals by reference, so each test
 * ends by setting stop and joining the thread before those locals go.
 */
#include <gtest/gtest.h>

#include "PeerProcess.h"
#include "osx_renderer.h"
#include "remote_stream_recorder.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;

// The receiving thread forwards without pause while the stream objects come
// and go: once detached, a sink is never called again and may be destroyed.
TEST(RemoteRendererThreads, DetachedSinkIsNeverCalledAgain)
{
    osx_renderer renderer;
    renderer.Initialize(4, 1, FEngineImageColorMode32);
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::thread receiving([&] {
        const unsigned char pixels[16] = {0xFE, 0xFF, 0xFF, 0x00};
        while (!stop.load()) {
            renderer.PutFrameData(fMakeBytes(pixels, 16), FWinRect(0, 0, 3, 0), nullptr);
            renderer.MousePos(FWinCoords{1, 2});
            renderer.MouseVisible(rounds.load() % 2 == 0);
            ++rounds;
        }
    });
    for (int i = 0; i < 40; ++i) {
        auto sink = std::make_unique<RemoteStreamRecorder>(i);
        renderer.set_objc_remote_stream(sink.get());
        ASSERT_TRUE(waitUntil([&] { return sink->count() > 0; }, 30000, 1));
        renderer.remove_objc_remote_stream(sink.get());
        // Read only after the detach has returned, so a call that arrives later shows as a higher
        // count.
        const size_t seen = sink->count();
        const long after = rounds.load();
        // More than after + 2 means at least three finished rounds: the first may have begun
        // before the detach, the next two ran wholly after it.
        ASSERT_TRUE(waitUntil([&] { return rounds.load() > after + 2; }, 30000, 1));
        EXPECT_EQ(sink->count(), seen);
    }
    stop = true;
    receiving.join();
}

// A view given while frames arrive gets one whole picture: every frame is
// kept whole before the replay copies it, never half of one.
TEST(RemoteRendererThreads, AReplayDuringFramesGivesOneWholePicture)
{
    osx_renderer renderer;
    constexpr int kWidth = 64, kHeight = 32;
    renderer.Initialize(kWidth, kHeight, FEngineImageColorMode32);
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::thread receiving([&] {
        std::vector<unsigned char> pixels(kWidth * kHeight * 4);
        for (long i = 0; !stop.load(); ++i) {
            // One value fills a whole frame, 0x11 or 0x22 in turn, so a mix of two frames shows as
            // two values in one picture.
            std::fill(pixels.begin(), pixels.end(), static_cast<unsigned char>(i % 2 ? 0x22 : 0x11));
            renderer.PutFrameData(fMakeBytes(pixels.data(), static_cast<long>(pixels.size())),
                                  FWinRect(0, 0, kWidth - 1, kHeight - 1), nullptr);
            ++frames;
        }
    });
    // Before the first frame a replay could only give the black picture that Initialize begins.
    ASSERT_TRUE(waitUntil([&] { return frames.load() > 0; }, 30000, 1));
    RemoteStreamRecorder sink(1);
    renderer.set_objc_remote_stream(&sink);
    for (int i = 0; i < 200; ++i) {
        sink.clear();
        renderer.replayTo(&sink);
        for (const auto& call : sink.calls()) {
            if (call.name != "putFrameData" || call.rect.width != kWidth)
                continue;
            ASSERT_EQ(call.data->Size(), kWidth * kHeight * 4);
            const unsigned char colour = call.data->Data()[0];
            // Steps by pixel and compares the first byte only, because mode 32 rewrites the alpha
            // byte.
            for (long at = 0; at < call.data->Size(); at += 4)
                ASSERT_EQ(call.data->Data()[at], colour) << "a torn picture at byte " << at;
        }
    }
    stop = true;
    receiving.join();
}
