// The layer view's frame queue: frames from several threads while the GUI
// thread renders, the bound that drops the oldest, and the flag.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "ClientTestKit.h"
#include "FTransferLog.h"
#include "ImageLayerView.h"
#include "LogCapture.h"
#include "TransportTestKit.h"

using namespace FSpace;
using namespace FSpace::Client;

namespace {

// A 1 x 1 RGB frame whose red and green bytes carry n.
ImageFrame frameNumber(uint32_t n)
{
    const unsigned char rgba[4] = {static_cast<unsigned char>(n & 0xff), static_cast<unsigned char>(n >> 8), 0, 255};
    FRef<TFBinary<unsigned char>> bytes(new TFBinary<unsigned char>(rgba, 4));
    return ImageFrame(ImageFrame::RGB, 1, 1, {ImagePlane(bytes, 1, 1, 1, 4)});
}

uint32_t shownNumber(const ImageLayerView& view)
{
    const QRgb pixel = view.picture().pixel(0, 0);
    return uint32_t(qRed(pixel)) | (uint32_t(qGreen(pixel)) << 8);
}

TEST(ImageLayerViewQueue, AnEmptyQueueRendersNothingAndClearsTheFlag)
{
    Client::Testing::qtTestApp();
    ImageLayerView view(QRect(0, 0, 8, 8));
    EXPECT_FALSE(view.needsRenderFrames());
    view.renderFrames();
    EXPECT_TRUE(view.picture().isNull());
    view.addFrame(frameNumber(1));
    view.addFrame(frameNumber(2));
    EXPECT_TRUE(view.needsRenderFrames());
    view.renderFrames();
    EXPECT_FALSE(view.needsRenderFrames());
    EXPECT_EQ(view.queuedFrames(), 0u);
    EXPECT_EQ(shownNumber(view), 2u);
    view.renderFrames();
    EXPECT_EQ(shownNumber(view), 2u);
}

// The GUI thread is held inside a pass, at the line its undrawable first
// frame logs: a frame a sender adds then gets the lock at once and waits,
// flagged, for the next pass.
TEST(ImageLayerViewQueue, AFrameAddedWhileAPassRendersWaitsForTheNextPass)
{
    Client::Testing::qtTestApp();
    ImageLayerView view(QRect(0, 0, 8, 8));
    FRef<FTest::FHoldingLogBook> book(new FTest::FHoldingLogBook("cannot be drawn"));
    FTransferLog::useLogBook(FRef<FLogBook>(book));
    view.addFrame(ImageFrame(ImageFrame::RGB, 0, 0, {}));
    view.addFrame(frameNumber(1));
    // A pass that rendered under the lock would hold the sender until the
    // hold timed out and the pass was over.
    std::atomic<bool> passOver{false};
    std::atomic<bool> addedDuringThePass{false};
    std::thread sender([&] {
        if (book->waitHeld()) {
            view.addFrame(frameNumber(2));
            addedDuringThePass = !passOver.load();
        }
        book->release();
    });
    view.renderFrames();
    passOver = true;
    sender.join();
    FTransferLog::useLogBook(FRef<FLogBook>());
    ASSERT_TRUE(addedDuringThePass.load());
    EXPECT_EQ(shownNumber(view), 1u);
    EXPECT_EQ(view.queuedFrames(), 1u);
    EXPECT_TRUE(view.needsRenderFrames());
    view.renderFrames();
    EXPECT_EQ(shownNumber(view), 2u);
    EXPECT_FALSE(view.needsRenderFrames());
}

TEST(ImageLayerViewQueue, The101stFrameDropsTheOldestAndEachStallLogsOnce)
{
    Client::Testing::qtTestApp();
    FSpace::Testing::LogCapture log;
    ImageLayerView view(QRect(0, 0, 8, 8));
    for (uint32_t n = 1; n <= 105; ++n)
        view.addFrame(frameNumber(n));
    EXPECT_EQ(view.queuedFrames(), ImageLayerView::MaxQueuedFrames);
    EXPECT_EQ(view.droppedFrames(), 5u);
    EXPECT_EQ(log.count("the oldest are dropped"), 1u);
    view.renderFrames();
    EXPECT_EQ(shownNumber(view), 105u);
    for (uint32_t n = 1; n <= 101; ++n)
        view.addFrame(frameNumber(n));
    EXPECT_EQ(log.count("the oldest are dropped"), 2u);
}

// Four senders while the GUI thread renders: no frame is lost unless the
// bound dropped it, and the last one rendered is some sender's last.
TEST(ImageLayerViewQueue, FourThreadsAddWhileTheGuiThreadRenders)
{
    Client::Testing::qtTestApp();
    ImageLayerView view(QRect(0, 0, 8, 8));
    constexpr uint32_t perThread = 2000;
    std::atomic<int> running{4};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 4; ++t)
        senders.emplace_back([&view, &running, t] {
            for (uint32_t i = 1; i <= perThread; ++i)
                view.addFrame(frameNumber(t * perThread + i));
            --running;
        });
    while (running.load() > 0)
        if (view.needsRenderFrames())
            view.renderFrames();
    for (std::thread& sender : senders)
        sender.join();
    view.renderFrames();
    EXPECT_FALSE(view.needsRenderFrames());
    EXPECT_EQ(view.queuedFrames(), 0u);
    const std::set<uint32_t> lasts{perThread, 2 * perThread, 3 * perThread, 4 * perThread};
    EXPECT_EQ(lasts.count(shownNumber(view)), 1u) << shownNumber(view);
}

}  // namespace
