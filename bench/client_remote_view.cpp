// One paint of the remote desktop view showing a 1920 × 1080 picture, at its
// original size and fitted (zoom) into a view of the same size, beside
// QPainter::drawImage of the canvas's picture into the same target.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "DesktopSharingViewQuartz.h"
#include "FOCRemoteStreamCanvas.h"
#include "PlatMainLoop.h"
#include "PlatMainLoopQt.h"
#include "bench_ratio.h"

using namespace FSpace;
using namespace FSpace::Client;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A desktop-like picture: every pixel differs from its neighbours.
std::vector<uint32_t> desktop()
{
    std::vector<uint32_t> pixels(size_t{kWidth} * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            pixels[size_t(y) * kWidth + x] = 0xFF000000u | uint32_t((x * 7 + y) & 0xFF) << 16 |
                                             uint32_t((y * 5) & 0xFF) << 8 | uint32_t((x + y) & 0xFF);
    return pixels;
}

// Runs Qt's events until every job posted so far has run.
void drain()
{
    auto ran = std::make_shared<std::atomic<bool>>(false);
    Platform::PlatMainLoop::post([ran] { *ran = true; });
    while (!*ran)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A view whose canvas holds the picture and whose own copy is up to date.
struct ShownView {
    explicit ShownView(bool zoom)
    {
        const std::vector<uint32_t> pixels = desktop();
        view.resize(kWidth, kHeight);
        if (zoom)
            view.setZoomMode();
        else
            view.setOriginalSizeMode();
        auto canvas = view.canvas();
        canvas->initializeSize(kWidth, kHeight);
        TFBinary<unsigned char> data(reinterpret_cast<const unsigned char*>(pixels.data()), long(pixels.size() * 4));
        canvas->putFrameData(&data, FPictureRect{0, 0, double(kWidth), double(kHeight)});
        drain();
        // Zoom lays the picture widget out to the viewport on the next pass.
        view.pictureWidget()->resize(kWidth, kHeight);
    }
    DesktopSharingViewQuartz view;
};

void viewPaint(benchmark::State& state, bool zoom)
{
    ShownView shown(zoom);
    if (shown.view.picture().size() != QSize(kWidth, kHeight)) {
        state.SkipWithError("the view never got the picture");
        return;
    }
    QImage target(kWidth, kHeight, QImage::Format_RGB32);
    target.fill(Qt::white);
    shown.view.pictureWidget()->render(&target);
    if (target != shown.view.picture()) {
        state.SkipWithError("the paint differs from the picture");
        return;
    }
    for (auto _ : state) {
        shown.view.pictureWidget()->render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}

void BM_ViewPaint_Original(benchmark::State& state) { viewPaint(state, false); }
void BM_ViewPaint_Zoom(benchmark::State& state) { viewPaint(state, true); }

void BM_DrawImage_Canvas(benchmark::State& state)
{
    FOCRemoteStreamCanvas canvas;
    const std::vector<uint32_t> pixels = desktop();
    canvas.initializeSize(kWidth, kHeight);
    TFBinary<unsigned char> data(reinterpret_cast<const unsigned char*>(pixels.data()), long(pixels.size() * 4));
    canvas.putFrameData(&data, FPictureRect{0, 0, double(kWidth), double(kHeight)});
    const FOCRemoteStreamCanvas::Picture picture = canvas.picture();
    const QImage image(reinterpret_cast<const uchar*>(picture.pixels.data()), picture.width, picture.height,
                       picture.width * 4, QImage::Format_RGB32);
    QImage target(kWidth, kHeight, QImage::Format_RGB32);
    target.fill(Qt::white);
    {
        QPainter painter(&target);
        painter.drawImage(0, 0, image);
    }
    if (target != image) {
        state.SkipWithError("the drawing differs from the picture");
        return;
    }
    for (auto _ : state) {
        // The source-rectangle form: Qt's quickest way to copy an image 1:1
        // (the plain drawImage(0, 0, image) takes about three times as long).
        QPainter painter(&target);
        painter.drawImage(QPoint(0, 0), image, image.rect());
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}

BENCHMARK(BM_ViewPaint_Original)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewPaint_Zoom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawImage_Canvas)->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\n1920 x 1080 view paint relative to QPainter::drawImage of the canvas (our time / its time; "
                "target <= 1.1)\n");
    for (const char* mode : {"Original", "Zoom"})
        if (const auto r = times.ratio(std::string("BM_ViewPaint_") + mode, "BM_DrawImage_Canvas"))
            std::printf("  %-8s  %6.2f\n", mode, *r);
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    PlatMainLoopQt::Installed loop;
    return FBench::runBenchmarks(argc, argv, printRatios);
}
