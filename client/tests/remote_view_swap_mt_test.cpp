// The remote desktop view while its stream is swapped: the engine's
// receiving thread draws whole-picture frames into whichever canvas the
// current stream object holds, a facade thread swaps the view's stream (to
// another object for the same engine stream, to none and back), and the GUI
// thread copies repaints into the view's picture and paints it. The tests'
// main loop stands for the GUI thread (Debian's Qt is not built for the
// thread checker): the QApplication and the view live on the loop's thread.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "DesktopSharingViewQuartz.h"
#include "FComSessionEngine.h"
#include "FOCEngineRemoteStream.h"
#include "TestMainLoop.h"
#include "osx_renderer.h"

namespace FSpace::Client {
namespace {

constexpr int kSide = 32;

FRef<TFBinary<unsigned char>> solid(uint32_t colour)
{
    std::vector<uint32_t> pixels(size_t{kSide} * kSide, colour);
    return fMakeBytes(reinterpret_cast<const unsigned char*>(pixels.data()), static_cast<long>(pixels.size() * 4));
}

// Every frame is one colour: a picture showing two was copied mid-frame.
bool uniform(const QImage& picture)
{
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.pixel(x, y) != picture.pixel(0, 0))
                return false;
    return true;
}

TEST(RemoteViewThreads, FramesWhileTheViewsStreamIsSwappedReachOnlyTheCurrentCanvasWhole)
{
    FSpace::Testing::ScopedTestMainLoop loop;
    int argc = 1;
    char name[] = "remote_view_mt";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::unique_ptr<DesktopSharingViewQuartz> view;
    ASSERT_TRUE(loop->post([&] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app = std::make_unique<QApplication>(argc, argv);
        view = std::make_unique<DesktopSharingViewQuartz>();
        view->resize(kSide * 2, kSide * 2);
        view->setOriginalSizeMode();
    }));
    ASSERT_TRUE(loop->drain());
    // The facades' threads reach the view through its link only.
    const std::shared_ptr<DesktopSharingViewQuartz::StreamLink> link = view->streamLink();

    FRef<FEngineImageRenderer> renderer(new osx_renderer());
    auto& r = *static_cast<osx_renderer*>(renderer.get());
    FRef<FComSessionEngineRemoteStream> engineStream(new FComSessionEngineRemoteStream(
        FRef<FEngineDecompressor>(), renderer, FEngineKey(2, 1, 1), FReference<FComSessionEngine>()));
    auto stream = std::make_shared<FOCEngineRemoteStream>(&engineStream);
    stream->attachToRenderer();
    link->setRemoteStream(stream);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> paints{0};
    std::thread receiving([&] {
        for (uint32_t i = 1; i <= 2000; ++i) {
            // A swapped-in canvas is empty until the stream sizes it.
            if (i % 10 == 1)
                r.Initialize(kSide, kSide, FEngineImageColorMode32);
            r.PutFrameData(solid(0x00010101u * (i % 200)), FWinRect{0, 0, kSide - 1, kSide - 1}, nullptr);
            r.MousePos(FWinCoords{static_cast<int>(i % kSide), 1});
            r.MouseVisible(i % 2 == 0);
            r.Repaint();
        }
        done = true;
    });

    // The facade's thread swaps; between swaps the GUI thread checks and paints.
    int swaps = 0;
    while (!done) {
        if (swaps % 5 == 4) {
            link->setRemoteStream(nullptr);
        } else if (swaps % 3 == 0) {
            // A new object for the same engine stream takes over, as after a re-add.
            auto next = std::make_shared<FOCEngineRemoteStream>(&engineStream);
            next->attachToRenderer();
            link->setRemoteStream(next);
            stream = next;
        } else {
            link->setRemoteStream(stream);
        }
        ASSERT_TRUE(loop->post([&] {
            const QImage picture = view->picture();
            if (!uniform(picture))
                torn.fetch_add(1);
            QImage target(kSide, kSide, QImage::Format_RGB32);
            view->pictureWidget()->render(&target);
            paints.fetch_add(1);
        }));
        ++swaps;
    }
    receiving.join();
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(paints.load(), 0);

    // Settled: the stream set last draws its next frame whole into the view.
    link->setRemoteStream(stream);
    r.Initialize(kSide, kSide, FEngineImageColorMode32);
    r.PutFrameData(solid(0x00ABCDEFu), FWinRect{0, 0, kSide - 1, kSide - 1}, nullptr);
    r.Repaint();
    ASSERT_TRUE(loop->drain());
    QImage shown;
    ASSERT_TRUE(loop->post([&] { shown = view->picture().copy(); }));
    ASSERT_TRUE(loop->drain());
    ASSERT_EQ(shown.size(), QSize(kSide, kSide));
    EXPECT_EQ(shown.pixel(0, 0), 0xFFABCDEFu);
    EXPECT_TRUE(uniform(shown));

    // A stream the view left draws nothing into it.
    link->setRemoteStream(nullptr);
    r.Initialize(kSide, kSide, FEngineImageColorMode32);
    r.PutFrameData(solid(0x00123456u), FWinRect{0, 0, kSide - 1, kSide - 1}, nullptr);
    r.Repaint();
    ASSERT_TRUE(loop->drain());
    ASSERT_TRUE(loop->post([&] {
        shown = view->picture().copy();
        view.reset();
        app.reset();
    }));
    ASSERT_TRUE(loop->drain());
    EXPECT_TRUE(shown.isNull()) << "the view's picture empties with its stream";
}

}  // namespace
}  // namespace FSpace::Client
