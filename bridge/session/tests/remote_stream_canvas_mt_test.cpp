// The viewer's stream forwarding on the receiving thread while the user
// interface's thread reads the canvas, swaps the rendering delegate and
// replaces the stream object, and the main loop runs the repaints.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "FComSessionEngine.h"
#include "FOCEngineRemoteStream.h"
#include "FOCRemoteStreamCanvas.h"
#include "TestMainLoop.h"
#include "osx_renderer.h"

using namespace FSpace;

namespace {

constexpr int kSide = 32;

FRef<TFBinary<unsigned char>> solid(uint32_t colour)
{
    std::vector<uint32_t> pixels(size_t{kSide} * kSide, colour);
    return fMakeBytes(reinterpret_cast<const unsigned char*>(pixels.data()), static_cast<long>(pixels.size() * 4));
}

// Every frame covers the whole picture in one colour: a picture read in
// the middle of a frame would show two.
bool uniform(const FOCRemoteStreamCanvas::Picture& picture)
{
    for (uint32_t p : picture.pixels)
        if (p != picture.pixels.front())
            return false;
    return true;
}

TEST(RemoteStreamCanvasThreads, ForwardingWhileTheUserInterfaceReadsAndSwaps)
{
    Testing::ScopedTestMainLoop loop;
    FRef<FEngineImageRenderer> renderer(new osx_renderer());
    auto& r = *static_cast<osx_renderer*>(renderer.get());
    FRef<FComSessionEngineRemoteStream> engineStream(new FComSessionEngineRemoteStream(
        FRef<FEngineDecompressor>(), renderer, FEngineKey(2, 1, 1), FReference<FComSessionEngine>()));

    std::shared_ptr<FOCRemoteStreamCanvas> canvases[2] = {std::make_shared<FOCRemoteStreamCanvas>(),
                                                           std::make_shared<FOCRemoteStreamCanvas>()};
    std::atomic<int> repaints{0};
    std::atomic<int> torn{0};
    for (auto& canvas : canvases) {
        canvas->initializeSize(kSide, kSide);
        // Weak: a repaint posted by the last frame may run while the test ends.
        std::weak_ptr<FOCRemoteStreamCanvas> weak = canvas;
        canvas->setRepaintHandler([weak, &repaints, &torn](const FPictureRect&) {
            const std::shared_ptr<FOCRemoteStreamCanvas> held = weak.lock();
            if (!held)
                return;
            repaints.fetch_add(1);
            if (!uniform(held->picture()))
                torn.fetch_add(1);
        });
    }
    auto stream = std::make_shared<FOCEngineRemoteStream>(&engineStream);
    stream->setRenderingDelegate(canvases[0]);
    stream->attachToRenderer();

    std::atomic<bool> done{false};
    std::thread receiving([&] {
        for (uint32_t i = 1; i <= 400; ++i) {
            r.PutFrameData(solid(0x00010101u * (i % 200)), FWinRect{0, 0, kSide - 1, kSide - 1}, nullptr);
            r.MousePos(FWinCoords{static_cast<int>(i % kSide), 1});
            r.MouseVisible(i % 2 == 0);
            if (i % 50 == 0)
                r.Initialize(kSide, kSide, FEngineImageColorMode32);
            r.Repaint();
        }
        done = true;
    });

    // The user interface's thread.
    int swaps = 0;
    while (!done) {
        stream->setRenderingDelegate(swaps % 3 == 2 ? nullptr : canvases[swaps % 2]);
        if (swaps % 7 == 0) {
            // A new object for the same engine stream takes over, as after a re-add.
            auto next = std::make_shared<FOCEngineRemoteStream>(&engineStream);
            next->setRenderingDelegate(canvases[1]);
            next->attachToRenderer();
            stream = next;
        }
        for (auto& canvas : canvases) {
            EXPECT_TRUE(uniform(canvas->picture()));
            canvas->withSurface([](FWinDIBSurface* surface) {
                if (surface != nullptr) {
                    TFEncColorRgb<unsigned char> a, b;
                    surface->getPixel(0, 0, a);
                    surface->getPixel(kSide - 1, kSide - 1, b);
                    EXPECT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b);
                }
            });
            (void)canvas->cursor();
        }
        ++swaps;
    }
    receiving.join();
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(repaints.load(), 0);

    // Settled: the delegate set last gets the next frame whole.
    stream->setRenderingDelegate(canvases[0]);
    r.PutFrameData(solid(0x00ABCDEFu), FWinRect{0, 0, kSide - 1, kSide - 1}, nullptr);
    const auto picture = canvases[0]->picture();
    ASSERT_EQ(picture.pixels.size(), size_t{kSide} * kSide);
    EXPECT_EQ(picture.pixels.front(), 0xFFABCDEFu);
    EXPECT_TRUE(uniform(picture));
    stream.reset();
    r.PutFrameData(solid(0x00123456u), FWinRect{0, 0, kSide - 1, kSide - 1}, nullptr);
    EXPECT_EQ(canvases[0]->picture().pixels.front(), 0xFFABCDEFu);  // detached with the last object
    EXPECT_TRUE(loop->drain());
}

}  // namespace
