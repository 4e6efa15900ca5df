// The screen codecs under concurrent callers, as the engine drives them.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "screen_pair.h"

namespace kmo_test {

TEST(ScreenCodecsThreads, SendStepWhileCommandsClipboardAndRecordingArrive)
{
    ConferencePair pair(600, 300, 31, 32);
    auto recorder = FRef<TestRecorder>(new TestRecorder);
    pair.compressor.Recorder(FRef<FEngineRecorder>(recorder));
    std::atomic<bool> done{false};
    std::atomic<int> steps{0};
    std::thread sender([&] {
        for (int i = 0; i < 60; ++i) {
            pair.grabberImpl->step();
            pair.compressor.getDataForSlots();
            ++steps;
        }
        done = true;
    });
    std::thread commands([&] {
        for (int i = 0; !done; ++i) {
            pair.compressor.ColorMode(i % 3 == 0 ? FEngineImageColorMode16 : FEngineImageColorMode32);
            pair.compressor.setMonitorByExternalId(1 + i % 2);
            pair.compressor.BeginNewVideo(-1);
            std::this_thread::yield();
        }
    });
    std::thread clipboard([&] {
        for (int i = 0; !done; ++i) {
            pair.compressor.setClipboardData(refOf(Bytes(16, static_cast<unsigned char>(i))));
            pair.compressor.PauseStream(i % 2 == 0);
            std::this_thread::yield();
        }
        pair.compressor.PauseStream(false);
    });
    std::thread recording([&] {
        for (int i = 0; !done; ++i) {
            recorder->setRecording(i % 2 == 0);
            std::this_thread::yield();
        }
    });
    sender.join();
    commands.join();
    clipboard.join();
    recording.join();
    EXPECT_EQ(steps.load(), 60);
    // Calm again: one step draws everything into a fresh viewer from the table.
    pair.compressor.ColorMode(FEngineImageColorMode32);
    pair.step();
    EXPECT_FALSE(pair.compressor.PauseStream());
    EXPECT_GT(recorder->taken().size(), 0u);
}

TEST(ScreenCodecsThreads, SlotsArriveWhileTheInterfaceReads)
{
    ConferencePair source(600, 300, 32, 16);
    std::vector<std::vector<std::pair<std::string, Bytes>>> batches;
    for (int i = 0; i < 20; ++i) {
        batches.push_back(source.step(false));
        source.grabberImpl->step();
    }
    auto renderer = FRef<OffscreenRenderer>(new OffscreenRenderer);
    FEngineConferenceDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (const auto& batch : batches) {
            for (const auto& e : batch)
                viewer.putSlotData(wide(e.first), refOf(e.second));
            viewer.putSlotData(L"DESKTOPLOCKED", refOf(Bytes{1, 0, 0, 0}));
            viewer.forceRender(false);
        }
        done = true;
    });
    long reads = 0;
    while (!done) {
        long count = 0;
        viewer.GetMonitorThumbnail(&count);
        reads += viewer.isRemoteLocked() + viewer.VideoLoaded() + viewer.ColorMode() + (count > 0);
        std::this_thread::yield();
    }
    receiver.join();
    EXPECT_TRUE(viewer.VideoLoaded());
    EXPECT_EQ(viewer.isRemoteLocked(), 1);
    EXPECT_EQ(viewer.ColorMode(), 16);
    EXPECT_GE(reads, 0);
}

}  // namespace kmo_test
