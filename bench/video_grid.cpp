// Passes of the video grid: n participants' I420 frames of 640 × 480 handed
// to the list view through its delegate, converted by the cells' software
// renderer and painted once into the shown window, beside libyuv's
// I420ToARGB and QPainter::drawImage of the same frames into the same cell
// rectangles of one picture.

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FOCVideo.h"
#include "PlatMainLoop.h"
#include "PlatMainLoopQt.h"
#include "VideoContentItem.h"
#include "VideoListView.h"
#include "VideoOutputView.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Client;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Camera-like planes: gradients, one set per participant.
struct Planes {
    explicit Planes(int seed) : y(size_t{kWidth} * kHeight), u(size_t{kWidth / 2} * (kHeight / 2)), v(u.size())
    {
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = static_cast<uint8_t>(i * 7 + i / kWidth + seed);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<uint8_t>(i * 3 + seed);
            v[i] = static_cast<uint8_t>(255 - i * 5);
        }
    }
    VideoFrame frame() const
    {
        auto plane = [](const std::vector<uint8_t>& bytes, uint32_t w, uint32_t h) {
            return ImagePlane(fMakeBytes(bytes.data(), static_cast<long>(bytes.size())), w, h, w, 1);
        };
        return VideoFrame(ImageFrame::YUV, kWidth, kHeight,
                          {plane(y, kWidth, kHeight), plane(u, kWidth / 2, kHeight / 2), plane(v, kWidth / 2, kHeight / 2)});
    }
    std::vector<uint8_t> y, u, v;
};

// Runs Qt's events until every job posted so far has run.
void drain()
{
    auto ran = std::make_shared<std::atomic<bool>>(false);
    Platform::PlatMainLoop::post([ran] { *ran = true; });
    while (!*ran)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The panel's content for n participants, with every cell made.
struct Grid {
    explicit Grid(int n, std::shared_ptr<FOCVideo> video) : facade(std::move(video))
    {
        item.setIsInHUDPanel(true);
        item.resize(1290, 970);
        // Shown, as in the panel: Qt paints no background under the opaque
        // cells of a shown widget, and a user only ever sees a shown grid.
        item.show();
        for (int i = 0; i < n; ++i) {
            planes.emplace_back(i);
            frames.push_back(planes.back().frame());
        }
        pass();
    }
    // Frames come from a decoder in buffers of their own, and the libyuv side
    // converts planes that are already there: the frames are made once, not
    // copied again in every pass.
    void pass()
    {
        auto delegate = item.videoRenderingDelegate();
        for (size_t i = 0; i < frames.size(); ++i)
            delegate->videoObject_videoReceivedFromClient(*facade, static_cast<int32_t>(i + 1), "p", frames[i],
                                                          {kWidth, kHeight});
        drain();
    }
    std::vector<QRect> cells() const
    {
        std::vector<QRect> rects;
        for (int32_t client : item.videoListView()->streamsInOrder())
            rects.push_back(item.videoListView()->cellOf(client)->geometry());
        return rects;
    }
    std::shared_ptr<FOCVideo> facade;
    VideoContentItem item;
    std::vector<Planes> planes;
    std::vector<VideoFrame> frames;
};

std::shared_ptr<FOCVideo> facade() { return FOCVideo::initWithSession(nullptr); }

// Counts the paints a widget gets.
class PaintCount : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
    long paints = 0;
};

void BM_GridPass_Ours(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    auto video = facade();
    Grid grid(n, video);
    VideoListView* list = grid.item.videoListView();
    PaintCount count;
    list->videoOutView(list->streamsInOrder().front())->videoFrameView()->installEventFilter(&count);
    for (auto _ : state) {
        grid.pass();
        // One paint a pass, as the peer's: the shown window's own, done now.
        // A render() into a picture besides it painted the cells a second
        // time whenever Qt's update timer had fired for the window as well.
        list->repaint();
    }
    if (count.paints != static_cast<long>(state.iterations()))
        state.SkipWithError("a pass did not paint its cells exactly once");
    state.SetItemsProcessed(state.iterations() * n);
    video->shutdown();
}

void BM_GridPass_LibyuvDrawImage(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    auto video = facade();
    Grid grid(n, video);  // for the same cell rectangles
    const std::vector<QRect> rects = grid.cells();
    std::vector<QImage> pictures(n, QImage(kWidth, kHeight, QImage::Format_ARGB32));
    QImage target(grid.item.videoListView()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            const Planes& p = grid.planes[i];
            libyuv::I420ToARGB(p.y.data(), kWidth, p.u.data(), kWidth / 2, p.v.data(), kWidth / 2, pictures[i].bits(),
                               static_cast<int>(pictures[i].bytesPerLine()), kWidth, kHeight);
        }
        QPainter painter(&target);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        for (int i = 0; i < n; ++i)
            painter.drawImage(QRectF(rects[i]), pictures[i]);
    }
    state.SetItemsProcessed(state.iterations() * n);
    video->shutdown();
}

BENCHMARK(BM_GridPass_Ours)->Arg(4)->Arg(9)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridPass_LibyuvDrawImage)->Arg(4)->Arg(9)->Arg(16)->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nGrid pass relative to libyuv I420ToARGB + QPainter::drawImage (our time / its time; target <= 1.3)\n");
    for (long n : {4L, 9L, 16L})
        if (const auto r = times.ratio(FBench::runName("BM_GridPass_Ours", n),
                                       FBench::runName("BM_GridPass_LibyuvDrawImage", n)))
            std::printf("  %2ld cells  %6.2f  (30 fps leaves %.1f ms a pass)\n", n, *r, 1000.0 / 30);
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    PlatMainLoopQt::Installed loop;
    const int result = FBench::runBenchmarks(argc, argv, printRatios);
    FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    return result;
}
