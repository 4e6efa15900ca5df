/*
 * Runs one thread that keeps sending a frame and mouse updates through a renderer, while the test
 * thread attaches and detaches 40 recorders in turn. Each recorder must first receive something,
 * then stay at the same count after its removal, and is destroyed at the end of its pass with the
 * sender still running.
 */
#include <gtest/gtest.h>

#include "PeerProcess.h"
#include "osx_renderer.h"
#include "remote_stream_recorder.h"

#include <atomic>
#include <memory>
#include <thread>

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
        const size_t seen = sink->count();
        const long after = rounds.load();
        // The first increment may belong to a round already under way at the removal. Waiting for
        // three ensures that at least two full rounds ran without the sink.
        ASSERT_TRUE(waitUntil([&] { return rounds.load() > after + 2; }, 30000, 1));
        EXPECT_EQ(sink->count(), seen);
    }
    stop = true;
    receiving.join();
}
