// The screen codecs under concurrent callers, as the engine drives them.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "screen_pair.h"

namespace kmo_test {

// One thread takes 60 send steps while three others change settings, hand over clipboard data and
// toggle recording until it is done. What is sent in between depends on timing, so the checks wait
// until the threads have been joined.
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
            // Calls the compressor directly instead of pair.step(), which would also write to the
            // pair's slot table and viewer. Those stay untouched until the other threads are gone.
            pair.compressor.getDataForSlots();
            ++steps;
        }
        // Set after the last step, so the other loops may run during the whole of the sending.
        // Without it they would not end and the joins below would wait forever.
        done = true;
    });
    std::thread commands([&] {
        for (int i = 0; !done; ++i) {
            // Rounds 0, 3, 6 and so on choose 16-bit colour and the others 32-bit, while the
            // monitor alternates between 1 and 2, so settings keep changing between and during
            // send steps.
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
        // The loop may have ended right after a pause. This call leaves the stream running, which
        // the check after the calm step relies on.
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
    // The batches are produced before a thread starts and are not delivered to the source's own
    // viewer. The concurrent part thus exercises one fresh viewer, and the receiver merely replays
    // stored entries.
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
            // Sent after the slots of every batch; the value is 1 with the low byte first, which
            // isRemoteLocked() must report at the end.
            viewer.putSlotData(L"DESKTOPLOCKED", refOf(Bytes{1, 0, 0, 0}));
            viewer.forceRender(false);
        }
        done = true;
    });
    long reads = 0;
    while (!done) {
        long count = 0;
        viewer.GetMonitorThumbnail(&count);
        // Adding up the answers makes use of every read. Their values depend on how far the
        // receiver has got, so the sum is not compared with a particular number.
        reads += viewer.isRemoteLocked() + viewer.VideoLoaded() + viewer.ColorMode() + (count > 0);
        std::this_thread::yield();
    }
    receiver.join();
    EXPECT_TRUE(viewer.VideoLoaded());
    EXPECT_EQ(viewer.isRemoteLocked(), 1);
    // The source pair was built with mode 16, so this value reached the viewer through the slots.
    EXPECT_EQ(viewer.ColorMode(), 16);
    EXPECT_GE(reads, 0);
}

// Size changes arrive on the receiving thread while the engine's send thread
// follows those that waited, on a clock it moves on, and the interface reads:
// at most one canvas an interval of that clock, and the last size is made.
TEST(ScreenCodecsThreads, SizeChangesArriveWhileTheSendThreadFollowsThem)
{
    auto renderer = FRef<OffscreenRenderer>(new OffscreenRenderer);
    FEngineConferenceDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
    std::atomic<int64_t> now{0};
    viewer.sizeClock([&now] { return now.load(); });
    // Builds a slot value that announces a screen size: a header at the start of 80 bytes, with
    // whatever lies behind it left zero. Only batch and size vary between calls.
    auto announce = [](int batch, int width, int height) {
        FEngineConferenceHeader h;
        h.pictureType = FEngineConferenceHeader::PicturePng;
        h.screenWidth = width;
        h.screenHeight = height;
        h.block = FWinRect(0, 0, 255, 255);
        h.generation = 1;
        h.batch = batch;
        h.lastInBatch = 1;
        h.colorMode = 32;
        Bytes b(80, 0);
        h.write(b.data());
        return b;
    };
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        viewer.putSlotData(L"IMGCOUNTER", refOf(Bytes{1, 0, 0, 0}));
        // Batch numbers run from 1 to 400 and the width alternates between 768 and 1024, so each
        // announcement differs in size from the one before. The final one uses batch 1000, above
        // all of these, and a size that occurs nowhere else.
        for (int k = 0; k < 400; ++k) {
            viewer.putSlotData(L"IMG:0:0:0", refOf(announce(1 + k, k % 2 ? 1024 : 768, 512)));
            viewer.forceRender(false);
        }
        viewer.putSlotData(L"IMG:0:0:0", refOf(announce(1000, 640, 480)));
        viewer.forceRender(false);
        done = true;
    });
    std::thread sender([&] {
        while (!done) {
            // The test's clock moves only here while the threads run, 50 at a time, so the pace
            // does not depend on how fast the machine is.
            now.fetch_add(50);
            viewer.followDueSize();
            std::this_thread::yield();
        }
    });
    while (!done) {
        long count = 0;
        viewer.GetMonitorThumbnail(&count);
        (void)viewer.VideoLoaded();
        std::this_thread::yield();
    }
    receiver.join();
    sender.join();
    // The last size may still be waiting when the threads end. Moving the clock a full interval on
    // makes it due, and the next call can follow it before the size is checked.
    now.fetch_add(FEngineSizePace::kIntervalMs);
    viewer.followDueSize();
    EXPECT_EQ(renderer->xRes(), 640);
    EXPECT_EQ(renderer->yRes(), 480);
    // One change may be followed at once and then one per interval: with the clock at five
    // intervals the limit is six, however many of the 401 announcements arrived.
    EXPECT_LE(viewer.sizeChangesFollowed(), 1 + now.load() / FEngineSizePace::kIntervalMs);
    // Every change counted as followed must have set up the renderer exactly once, and nothing
    // else may have done so.
    EXPECT_EQ(renderer->calls("Initialize"), viewer.sizeChangesFollowed());
}

}  // namespace kmo_test
