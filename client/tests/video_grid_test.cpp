// The two video grids on the offscreen platform, fed through the video
// facade's delegate calls with ffmpeg's testsrc pictures as I420 frames (the
// list view's cells draw them through the software YUV renderer) and as RGB
// frames, inside the video tab's content.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "FVideoControlOwner.h"
#include "ImageLayerView.h"
#include "LogCapture.h"
#include "SoftwareImageWidget.h"
#include "MetalImageRenderer.h"
#include "PlatMainLoopQt.h"
#include "VideoContentItem.h"
#include "VideoListView.h"
#include "VideoOutputView.h"
#include "VideoViewQuartz.h"

namespace FSpace::Client {
namespace {

using Testing::processEventsUntil;
using Testing::qtTestApp;

// Raw I420 frames of ffmpeg's testsrc at the size.
std::vector<unsigned char> testsrcI420(int width, int height, int count)
{
    const std::string command = "ffmpeg -loglevel error -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                                std::to_string(height) + ":rate=30 -frames:v " + std::to_string(count) +
                                " -f rawvideo -pix_fmt yuv420p pipe: 2>/dev/null";
    std::vector<unsigned char> bytes;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        unsigned char chunk[65536];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + got);
        pclose(pipe);
    }
    return bytes;
}

struct I420 {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> bytes;  // one frame

    const unsigned char* y() const { return bytes.data(); }
    const unsigned char* u() const { return y() + size_t(width) * height; }
    const unsigned char* v() const { return u() + size_t(width / 2) * (height / 2); }

    VideoFrame frame() const
    {
        auto plane = [](const unsigned char* p, uint32_t w, uint32_t h) {
            return ImagePlane(fMakeBytes(p, static_cast<long>(size_t(w) * h)), w, h, w, 1);
        };
        const auto w = static_cast<uint32_t>(width);
        const auto h = static_cast<uint32_t>(height);
        return VideoFrame(ImageFrame::YUV, w, h, {plane(y(), w, h), plane(u(), w / 2, h / 2), plane(v(), w / 2, h / 2)});
    }

    // The conversion formula in doubles, clamped, × 255, rounded.
    QRgb expected(int x, int row) const
    {
        const size_t c = size_t(row / 2) * (width / 2) + x / 2;
        const RgbValue f = yuvToRgb(y()[size_t(row) * width + x] / 255.0, u()[c] / 255.0, v()[c] / 255.0);
        auto byte = [](double d) { return static_cast<int>(std::lround(std::fmin(1.0, std::fmax(0.0, d)) * 255)); };
        return qRgb(byte(f.r), byte(f.g), byte(f.b));
    }
};

std::vector<I420> framesOf(int width, int height, int count)
{
    const std::vector<unsigned char> all = testsrcI420(width, height, count);
    const size_t each = size_t(width) * height * 3 / 2;
    std::vector<I420> frames;
    for (size_t at = 0; at + each <= all.size(); at += each)
        frames.push_back({width, height, std::vector<unsigned char>(all.begin() + at, all.begin() + at + each)});
    return frames;
}

// An RGB frame of R, G, B, 255 pixels: (x + 3y) mod 256, a fixed green, y.
VideoFrame rgbFrame(uint32_t width, uint32_t height)
{
    std::vector<unsigned char> bytes(size_t(width) * height * 4);
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t x = 0; x < width; ++x) {
            unsigned char* p = &bytes[(size_t(row) * width + x) * 4];
            p[0] = static_cast<unsigned char>(x + 3 * row);
            p[1] = 77;
            p[2] = static_cast<unsigned char>(row);
            p[3] = 255;
        }
    return VideoFrame(ImageFrame::RGB, width, height,
                      {ImagePlane(fMakeBytes(bytes.data(), static_cast<long>(bytes.size())), width, height, width, 4)});
}

// The installed Qt loop, with the number of jobs posted to it.
class RecordingLoop : public Platform::PlatMainLoop::Backend {
public:
    using Job = Platform::PlatMainLoop::Job;
    using Clock = Platform::PlatMainLoop::Clock;

    RecordingLoop() : m_qt(std::make_shared<PlatMainLoopQt>()) {}
    ~RecordingLoop() override { m_qt->stop(); }
    bool post(Job job) override
    {
        ++m_posts;
        return m_qt->post(std::move(job));
    }
    bool postAfter(Clock::duration delay, Job job) override { return m_qt->postAfter(delay, std::move(job)); }
    bool isMainThread() const override { return m_qt->isMainThread(); }
    int posts() const { return m_posts; }

private:
    std::shared_ptr<PlatMainLoopQt> m_qt;
    std::atomic<int> m_posts{0};
};

class VideoGridTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        qtTestApp();
    }

    void SetUp() override
    {
        loop = std::make_shared<RecordingLoop>();
        ASSERT_TRUE(Platform::PlatMainLoop::install(loop));
        FVideoControlOwner::canProcessYUVFrames(true);
        VideoOutputView::setYuvRendererAvailable(true);
        // The grids never look at the facade that calls them: one without a
        // session serves every case.
        video = FOCVideo::initWithSession(nullptr);
    }
    void TearDown() override
    {
        video->shutdown();
        EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        Platform::PlatMainLoop::uninstall(loop);
        VideoOutputView::setYuvRendererAvailable(true);
    }

    // A side-bar content of the width, its grid's delegate.
    std::unique_ptr<VideoContentItem> content(int width = 410, int height = 400)
    {
        auto item = std::make_unique<VideoContentItem>();
        item->resize(width, height);
        return item;
    }

    static bool settled(const std::function<bool()>& done) { return processEventsUntil(done); }
    // Runs Qt's events until everything posted to the main loop so far ran.
    static bool drained()
    {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        if (!Platform::PlatMainLoop::post([ran] { *ran = true; }))
            return false;
        return processEventsUntil([ran] { return ran->load(); });
    }

    FOCVideo& anyVideo() { return *video; }

    std::shared_ptr<RecordingLoop> loop;
    std::shared_ptr<FOCVideo> video;
};

TEST_F(VideoGridTest, ListViewMakesACellWithTheFirstI420FrameAndDrawsItByTheFormula)
{
    const auto frames = framesOf(640, 480, 2);
    ASSERT_EQ(frames.size(), 2u) << "ffmpeg made no testsrc frames";
    auto item = content();
    VideoListView* grid = item->videoListView();
    EXPECT_EQ(item->noImageLabel()->text().toStdString(), "No participant is sending video.");
    EXPECT_FALSE(item->noImageLabel()->isHidden());
    auto delegate = item->videoRenderingDelegate();
    ASSERT_EQ(delegate.get(), grid->videoDelegate().get());

    // A start alone makes no cell in the list view.
    std::thread camera([&] {
        delegate->videoObject_startVideoFromClient(anyVideo(), 7, "Alice <b>", {640, 480});
        delegate->videoObject_videoReceivedFromClient(anyVideo(), 7, "Alice <b>", frames[0].frame(), {640, 480});
    });
    camera.join();
    ASSERT_TRUE(settled([&] { return grid->videoStreamCount() == 1; }));
    VideoOutputView* cell = grid->videoOutView(7);
    ASSERT_NE(cell, nullptr);
    EXPECT_TRUE(item->noImageLabel()->isHidden());
    EXPECT_EQ(cell->infoField()->text(), "Alice <b>");
    EXPECT_EQ(cell->infoField()->textFormat(), Qt::PlainText);
    EXPECT_EQ(cell->infoBarHeight(), 20.0);
    // Side bar, one column of 400: a 640 × 480 picture is 400 × 300.
    EXPECT_EQ(cell->geometry(), QRect(0, 400 - 10 - 300, 400, 300));
    EXPECT_EQ(item->contentHeight(), 300 + 2 * VideoContentItem::kMargin);

    auto* drawing = qobject_cast<SoftwareImageWidget*>(cell->videoFrameView());
    ASSERT_NE(drawing, nullptr);
    const QImage picture = drawing->picture();
    ASSERT_EQ(picture.size(), QSize(640, 480));
    int wrong = 0;
    for (int row = 0; row < 480; ++row)
        for (int x = 0; x < 640; ++x)
            if ((picture.pixel(x, row) & 0xFFFFFF) != (frames[0].expected(x, row) & 0xFFFFFF))
                ++wrong;
    EXPECT_EQ(wrong, 0);

    // The next frame is drawn into the same cell: waited for at a pixel the
    // two frames differ in.
    QPoint differs(-1, -1);
    for (int row = 0; row < 480 && differs.x() < 0; ++row)
        for (int x = 0; x < 640 && differs.x() < 0; ++x)
            if (frames[0].expected(x, row) != frames[1].expected(x, row))
                differs = QPoint(x, row);
    ASSERT_GE(differs.x(), 0) << "testsrc gave two equal frames";
    delegate->videoObject_videoReceivedFromClient(anyVideo(), 7, "Alice <b>", frames[1].frame(), {640, 480});
    ASSERT_TRUE(settled([&] {
        return (drawing->picture().pixel(differs) & 0xFFFFFF) == (frames[1].expected(differs.x(), differs.y()) & 0xFFFFFF);
    }));
    EXPECT_EQ(grid->videoOutView(7), cell);
    // It is drawn straight into the view's picture; a copy taken before
    // keeps the frame it was taken of.
    int wrongNow = 0;
    int changed = 0;
    for (int row = 0; row < 480; ++row)
        for (int x = 0; x < 640; ++x) {
            wrongNow += (drawing->picture().pixel(x, row) & 0xFFFFFF) != (frames[1].expected(x, row) & 0xFFFFFF);
            changed += (picture.pixel(x, row) & 0xFFFFFF) != (frames[0].expected(x, row) & 0xFFFFFF);
        }
    EXPECT_EQ(wrongNow, 0);
    EXPECT_EQ(changed, 0);
}

// A cell as its parts used to paint it, one over the other: black, the
// picture fitted with its aspect kept and smoothed, the rounded border
// stroked over everything.
QImage cellAsPaintedInLayers(QSize cell, const QImage& picture, double borderWidth, const QColor& borderColor)
{
    QImage out(cell, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::black);
    QPainter painter(&out);
    if (!picture.isNull()) {
        const QSizeF fitted = QSizeF(picture.size()).scaled(QSizeF(cell), Qt::KeepAspectRatio);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF((cell.width() - fitted.width()) / 2, (cell.height() - fitted.height()) / 2,
                                 fitted.width(), fitted.height()),
                          picture);
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(borderColor, borderWidth));
    const double w = borderWidth;
    painter.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(cell)).adjusted(w / 2, w / 2, -w / 2, -w / 2), 4, 4);
    return out;
}

// The cell's picture view fills black only where the picture leaves pixels
// uncovered, the cell skips its own fill under a drawing view, and the
// border is painted from a kept outline along the edges only: the cell must
// still look as its parts painted in layers (to one step of rounding), with
// bars above and below (cut through pixels), at the left and right, with
// none, and without a drawing view; after a resize, a new border width and a new colour too.
TEST_F(VideoGridTest, ACellLooksAsItsLayersPaintedOneOverTheOther)
{
    const auto frames = framesOf(64, 48, 1);
    ASSERT_EQ(frames.size(), 1u) << "ffmpeg made no testsrc frames";
    QImage formula(64, 48, QImage::Format_RGB32);
    for (int row = 0; row < 48; ++row)
        for (int x = 0; x < 64; ++x)
            formula.setPixel(x, row, frames[0].expected(x, row));
    const struct {
        const char* what;
        QSize cell;
        bool renderer;
        QSize resized;
    } cases[] = {
        {"bars above and below, cut through pixels", {201, 200}, true, {160, 121}},
        {"bars at the sides", {200, 100}, true, {97, 40}},
        {"no bars", {128, 96}, true, {64, 48}},
        {"no drawing view", {120, 90}, false, {61, 33}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VideoOutputView::setYuvRendererAvailable(c.renderer);
        VideoOutputView cell(QRect(QPoint(0, 0), c.cell), QSizeF(64, 48), ImageFrame::YUV);
        cell.addFrame(frames[0].frame());
        const QImage picture = c.renderer ? formula : QImage();
        if (c.renderer) {
            auto* drawing = qobject_cast<SoftwareImageWidget*>(cell.videoFrameView());
            ASSERT_NE(drawing, nullptr);
            ASSERT_EQ(drawing->picture().convertToFormat(QImage::Format_RGB32), formula);
        }
        auto apart = [](QRgb a, QRgb b) {
            return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
        };
        // The outline's partly covered corner pixels, blended from the kept
        // outline's premultiplied form, may round one step the other way.
        constexpr int tolerance = 1;
        auto compare = [&](double borderWidth, const QColor& color) {
            const QImage shown = cell.grab().toImage().convertToFormat(QImage::Format_RGB32);
            const QImage layers =
                cellAsPaintedInLayers(cell.size(), picture, borderWidth, color).convertToFormat(QImage::Format_RGB32);
            ASSERT_EQ(shown.size(), layers.size());
            int wrong = 0;
            QPoint first(-1, -1);
            for (int row = 0; row < shown.height(); ++row)
                for (int x = 0; x < shown.width(); ++x)
                    if (apart(shown.pixel(x, row), layers.pixel(x, row)) > tolerance && wrong++ == 0)
                        first = QPoint(x, row);
            EXPECT_EQ(wrong, 0) << "border " << borderWidth << ", of " << shown.width() << "x" << shown.height() << ", first at " << first.x() << ","
                                << first.y();
        };
        compare(1, Qt::darkGray);
        cell.resize(c.resized);
        compare(1, Qt::darkGray);
        cell.setBorderWidth(3, QColor(200, 40, 10));
        compare(3, QColor(200, 40, 10));
        cell.setBorderWidth(3, QColor(20, 230, 90));
        compare(3, QColor(20, 230, 90));
    }
}

// The border is kept as pieces that leave out what is transparent: over the
// picture they must paint exactly what the whole outline would, drawn in one.
TEST_F(VideoGridTest, TheBordersPiecesPaintWhatItsWholeOutlineWould)
{
    const auto frames = framesOf(64, 48, 1);
    ASSERT_EQ(frames.size(), 1u) << "ffmpeg made no testsrc frames";
    const struct {
        QSize cell;
        double width;
        QColor color;
    } cases[] = {
        {{315, 236}, 1, Qt::darkGray}, {{201, 200}, 3, QColor(200, 40, 10)}, {{97, 40}, 1, QColor(20, 230, 90)},
        {{12, 12}, 1, Qt::darkGray},   {{30, 300}, 2.5, QColor(250, 250, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cell.width()) + "x" + std::to_string(c.cell.height()) + " width " +
                     std::to_string(c.width));
        VideoOutputView cell(QRect(QPoint(0, 0), c.cell), QSizeF(64, 48), ImageFrame::YUV);
        cell.addFrame(frames[0].frame());
        cell.setInfo("Carol");
        cell.setBorderWidth(0, c.color);
        QImage whole = cell.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QImage outline(c.cell, QImage::Format_ARGB32_Premultiplied);
        outline.fill(Qt::transparent);
        {
            QPainter painter(&outline);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(c.color, c.width));
            const double w = c.width;
            painter.drawRoundedRect(QRectF(outline.rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2), 4, 4);
        }
        {
            QPainter painter(&whole);
            painter.drawImage(QPoint(0, 0), outline);
        }
        cell.setBorderWidth(c.width, c.color);
        const QImage pieces = cell.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        ASSERT_EQ(pieces.size(), whole.size());
        int wrong = 0;
        QPoint first(-1, -1);
        for (int row = 0; row < whole.height(); ++row)
            for (int x = 0; x < whole.width(); ++x)
                if (pieces.pixel(x, row) != whole.pixel(x, row) && wrong++ == 0)
                    first = QPoint(x, row);
        EXPECT_EQ(wrong, 0) << "first at " << first.x() << "," << first.y();
    }
}

// The picture view over the RGB renderer keeps black under a picture whose
// pixels are not all opaque: only a picture of its own opaque form lets it
// leave the black out.
TEST_F(VideoGridTest, ThePictureViewShowsBlackUnderPixelsThatAreNotOpaque)
{
    SoftwareImageWidget view(QRect(0, 0, 4, 2), ImageFrame::RGB);
    // A 4 × 2 frame: only its pixel (1, 0) opaque, pure red.
    std::vector<unsigned char> bytes(4 * 2 * 4, 0);
    for (size_t at = 0; at < bytes.size(); at += 4)
        bytes[at + 1] = 200;  // green, but never opaque
    bytes[4] = 255;
    bytes[5] = 0;
    bytes[7] = 255;
    view.renderFrame(ImageFrame(ImageFrame::RGB, 4, 2,
                                {ImagePlane(fMakeBytes(bytes.data(), static_cast<long>(bytes.size())), 4, 2, 4, 4)}));
    ASSERT_EQ(view.picture().size(), QSize(4, 2));
    const QImage shown = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int row = 0; row < 2; ++row)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(shown.pixel(x, row), x == 1 && row == 0 ? qRgb(255, 0, 0) : qRgb(0, 0, 0)) << x << "," << row;
}

TEST_F(VideoGridTest, OnePassIsPostedForAHundredMessagesInTheListViewAndOneEachInQuartz)
{
    const auto frames = framesOf(320, 240, 1);
    ASSERT_EQ(frames.size(), 1u);
    auto item = content();
    auto delegate = item->videoRenderingDelegate();
    const int before = loop->posts();
    delegate->videoObject_startVideoFromClient(anyVideo(), 3, "c", {320, 240});
    for (int i = 0; i < 98; ++i)
        delegate->videoObject_videoReceivedFromClient(anyVideo(), 3, "c", frames[0].frame(), {320, 240});
    delegate->videoObject_videoSizeChangedFromClient(anyVideo(), 3, "c", {320, 240});
    EXPECT_EQ(loop->posts() - before, 1);
    ASSERT_TRUE(settled([&] { return item->videoListView()->videoStreamCount() == 1; }));

    VideoViewQuartz quartz(nullptr);
    quartz.resize(400, 400);
    const int quartzBefore = loop->posts();
    auto quartzDelegate = quartz.videoDelegate();
    quartzDelegate->videoObject_startVideoFromClient(anyVideo(), 3, "c", {320, 240});
    for (int i = 0; i < 99; ++i)
        quartzDelegate->videoObject_videoReceivedFromClient(anyVideo(), 3, "c", rgbFrame(320, 240), {320, 240});
    EXPECT_EQ(loop->posts() - quartzBefore, 100);
    ASSERT_TRUE(settled([&] { return !quartz.pictureOf(3).isNull(); }));
}

TEST_F(VideoGridTest, ThreeStreamsInTheSideBarNewestTwoAtTheBottomInTheListViewOnTopInQuartz)
{
    const auto frames = framesOf(640, 480, 1);
    ASSERT_EQ(frames.size(), 1u);
    // No screen (never shown): three streams take two columns.
    auto item = content(420, 400);
    auto delegate = item->videoRenderingDelegate();
    for (int client : {1, 2, 3})
        delegate->videoObject_videoReceivedFromClient(anyVideo(), client, "p", frames[0].frame(), {640, 480});
    VideoListView* grid = item->videoListView();
    ASSERT_TRUE(settled([&] { return grid->videoStreamCount() == 3; }));
    EXPECT_EQ(grid->columnsRequiredInSideBarForStreams(3), 2);
    // Grid 410 × 390: cells of floor((410 - 5) / 2 + 0.49) = 202, pictures 202 × 151.
    const int h = grid->height();
    EXPECT_EQ(grid->videoOutView(3)->geometry(), QRect(0, h - 151, 202, 151));
    EXPECT_EQ(grid->videoOutView(2)->geometry(), QRect(207, h - 151, 202, 151));
    // One row up: a row is the rounded cell height 152 plus the gap.
    EXPECT_EQ(grid->videoOutView(1)->geometry().topLeft(), QPoint(0, h - 157 - 151));

    VideoViewQuartz quartz(nullptr);
    quartz.resize(410, 390);
    for (int client : {1, 2, 3})
        quartz.videoDelegate()->videoObject_startVideoFromClient(anyVideo(), client, "p", {640, 480});
    ASSERT_TRUE(settled([&] { return quartz.videoStreamCount() == 3; }));
    quartz.layoutLayers();
    // Unrounded cells of 202.5 × 151.875; the newest two on top.
    EXPECT_EQ(quartz.cellOf(3)->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(quartz.cellOf(2)->geometry().x(), 208);
    EXPECT_EQ(quartz.cellOf(2)->geometry().y(), 0);
    EXPECT_GT(quartz.cellOf(1)->geometry().y(), 150);
    EXPECT_EQ(quartz.cellOf(1)->geometry().x(), 0);
}

TEST_F(VideoGridTest, RefusedPictureSizesMakeNoCellAndAreLoggedOncePerClient)
{
    FSpace::Testing::LogCapture log;
    auto item = content();
    auto delegate = item->videoRenderingDelegate();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const FVideoSize sizes[] = {{0, 0}, {nan, 480}, {100000, 100000}, {-640, 480}};
    for (const FVideoSize& size : sizes) {
        delegate->videoObject_videoReceivedFromClient(anyVideo(), 4, "d", rgbFrame(4, 4), size);
        delegate->videoObject_videoReceivedFromClient(anyVideo(), 5, "e", rgbFrame(4, 4), size);
    }
    // A frame whose own size is 0 under an admissible message size.
    delegate->videoObject_videoReceivedFromClient(anyVideo(), 6, "f", VideoFrame(), {640, 480});
    delegate->videoObject_videoReceivedFromClient(anyVideo(), 8, "ok", rgbFrame(8, 6), {8, 6});
    VideoListView* grid = item->videoListView();
    ASSERT_TRUE(settled([&] { return grid->videoStreamCount() == 1; }));
    EXPECT_NE(grid->videoOutView(8), nullptr);
    EXPECT_EQ(log.count("refused"), 3u);
    EXPECT_EQ(log.count("from client 4 refused"), 1u);
    EXPECT_EQ(log.count("from client 5 refused"), 1u);

    VideoViewQuartz quartz(nullptr);
    quartz.resize(300, 300);
    quartz.videoDelegate()->videoObject_startVideoFromClient(anyVideo(), 9, "g", {100000, 100000});
    quartz.videoDelegate()->videoObject_startVideoFromClient(anyVideo(), 10, "h", {64, 48});
    ASSERT_TRUE(settled([&] { return quartz.videoStreamCount() == 1; }));
    EXPECT_EQ(quartz.cellOf(9), nullptr);
    EXPECT_EQ(log.count("from client 9 refused"), 1u);
}

TEST_F(VideoGridTest, RgbFramesGoThroughTheImageLayerViewAndNoRendererLeavesTheCellWithoutDrawing)
{
    FSpace::Testing::LogCapture log;
    auto item = content();
    auto delegate = item->videoRenderingDelegate();
    const VideoFrame frame = rgbFrame(64, 48);
    delegate->videoObject_videoReceivedFromClient(anyVideo(), 1, "rgb", frame, {64, 48});
    VideoListView* grid = item->videoListView();
    ASSERT_TRUE(settled([&] { return grid->videoStreamCount() == 1; }));
    auto* layer = qobject_cast<ImageLayerView*>(grid->videoOutView(1)->videoFrameView());
    ASSERT_NE(layer, nullptr);
    ASSERT_EQ(layer->picture().size(), QSize(64, 48));
    EXPECT_EQ(layer->picture().pixel(10, 20), qRgb(10 + 60, 77, 20));
    EXPECT_EQ(layer->picture().pixel(63, 47), qRgb((63 + 141) % 256, 77, 47));

    VideoOutputView::setYuvRendererAvailable(false);
    const auto frames = framesOf(320, 240, 1);
    ASSERT_EQ(frames.size(), 1u);
    delegate->videoObject_videoReceivedFromClient(anyVideo(), 2, "yuv", frames[0].frame(), {320, 240});
    ASSERT_TRUE(settled([&] { return grid->videoStreamCount() == 2; }));
    EXPECT_EQ(grid->videoOutView(2)->videoFrameView(), nullptr);
    EXPECT_NE(grid->videoOutView(2)->infoField(), nullptr);
    EXPECT_EQ(log.count("Metal framework not supported on this platform"), 1u);
}

TEST_F(VideoGridTest, ListViewDropsFramesOutsideAWindowAndRelaysOutOnlyOnANewSize)
{
    VideoListView loose(nullptr);
    loose.resize(400, 400);
    loose.videoDelegate()->videoObject_videoReceivedFromClient(anyVideo(), 1, "a", rgbFrame(64, 48), {64, 48});
    auto item = content();
    auto delegate = item->videoRenderingDelegate();
    delegate->videoObject_videoReceivedFromClient(anyVideo(), 1, "a", rgbFrame(64, 48), {64, 48});
    VideoListView* grid = item->videoListView();
    ASSERT_TRUE(settled([&] { return grid->videoStreamCount() == 1; }));
    EXPECT_EQ(loose.videoStreamCount(), 0u);  // its pass ran before the content's

    const QRect before = grid->videoOutView(1)->geometry();
    // A size change alone moves nothing.
    delegate->videoObject_videoSizeChangedFromClient(anyVideo(), 1, "a", {48, 64});
    delegate->videoObject_videoReceivedFromClient(anyVideo(), 1, "a", rgbFrame(64, 48), {64, 48});
    ASSERT_TRUE(drained());
    EXPECT_EQ(grid->videoOutView(1)->geometry(), before);
    // The frame with the new size lays the grid out again: in 400 × 390 the
    // portrait cell is floor(390 · 48 / 64 + 0.49) = 292 wide, and its picture
    // is capped at 9/11 of that: floor(238.9 + 0.33) = 239 high.
    delegate->videoObject_videoReceivedFromClient(anyVideo(), 1, "a", rgbFrame(48, 64), {48, 64});
    ASSERT_TRUE(drained());
    EXPECT_EQ(grid->videoOutView(1)->geometry(), QRect(0, 390 - 239, 292, 239));
}

TEST_F(VideoGridTest, LeaveRenameStopAndStopProcessingThroughTheContent)
{
    auto item = content();
    auto delegate = item->videoRenderingDelegate();
    for (int client : {1, 2})
        delegate->videoObject_videoReceivedFromClient(anyVideo(), client, "p", rgbFrame(64, 48), {64, 48});
    VideoListView* grid = item->videoListView();
    ASSERT_TRUE(settled([&] { return grid->videoStreamCount() == 2; }));

    FOCClient renamed(1, false, "user");
    renamed.setName("Renamed");
    item->updateVideoClientName(renamed);
    ASSERT_TRUE(settled([&] { return grid->videoOutView(1)->infoField()->text() == "Renamed"; }));

    item->clientLeft(FOCClient(1, false, "user"));
    ASSERT_TRUE(settled([&] { return grid->videoStreamCount() == 1; }));
    EXPECT_EQ(grid->videoOutView(1), nullptr);
    // Leave and rename of a client without a cell change nothing.
    item->clientLeft(FOCClient(99, false, "nobody"));
    item->updateVideoClientName(FOCClient(99, false, "nobody"));

    // Queued messages go with stopVideoProcessing; the cell stays.
    delegate->videoObject_stopVideoFromClient(anyVideo(), 2);
    item->stopVideoProcessing();
    ASSERT_TRUE(drained());
    EXPECT_NE(grid->videoOutView(2), nullptr);
    delegate->videoObject_stopVideoFromClient(anyVideo(), 2);
    const double withCells = item->contentHeight();
    ASSERT_TRUE(settled([&] { return grid->videoStreamCount() == 0; }));
    EXPECT_FALSE(item->noImageLabel()->isHidden());
    // The text's height, not the pictures'.
    EXPECT_GT(item->contentHeight(), 2 * VideoContentItem::kMargin);
    EXPECT_LT(item->contentHeight(), withCells);
}

TEST_F(VideoGridTest, QuartzKeepsACellOnARepeatedStartDrawsRgbOnlyAndAsksForRgbWhileItLives)
{
    FSpace::Testing::LogCapture log;
    {
        VideoViewQuartz quartz(nullptr);
        EXPECT_FALSE(FVideoControlOwner::canProcessYUVFrames());
        quartz.resize(300, 300);
        auto delegate = quartz.videoDelegate();
        delegate->videoObject_startVideoFromClient(anyVideo(), 5, "Ann", {64, 48});
        delegate->videoObject_startVideoFromClient(anyVideo(), 5, "Bea", {64, 48});
        ASSERT_TRUE(settled([&] { return quartz.clientNameOf(5) == " Bea"; }));
        EXPECT_EQ(quartz.videoStreamCount(), 1u);
        EXPECT_EQ(quartz.streamsInOrder(), std::vector<int32_t>{5});

        // Frames for a client without a cell are dropped.
        delegate->videoObject_videoReceivedFromClient(anyVideo(), 6, "x", rgbFrame(64, 48), {64, 48});
        // A YUV frame is not drawn; an RGB one is.
        const auto frames = framesOf(64, 48, 1);
        ASSERT_EQ(frames.size(), 1u);
        delegate->videoObject_videoReceivedFromClient(anyVideo(), 5, "Bea", frames[0].frame(), {64, 48});
        delegate->videoObject_videoReceivedFromClient(anyVideo(), 5, "Bea", rgbFrame(64, 48), {64, 48});
        ASSERT_TRUE(settled([&] { return !quartz.pictureOf(5).isNull(); }));
        EXPECT_EQ(quartz.videoStreamCount(), 1u);
        EXPECT_EQ(quartz.pictureOf(5).pixel(5, 7), qRgb(5 + 21, 77, 7));
        EXPECT_EQ(log.count("does not hold 64x48 pixels"), 1u);
        // A frame whose plane is shorter than its declared size is not read.
        delegate->videoObject_videoReceivedFromClient(anyVideo(), 5, "Bea", rgbFrame(8, 8), {64, 48});
        ASSERT_TRUE(settled([&] { return log.count("does not hold 64x48 pixels") == 2; }));

        FOCClient renamed(5, false, "u");
        renamed.setName("Cleo");
        std::thread other([&] { quartz.updateVideoClientName(renamed); });
        other.join();
        ASSERT_TRUE(settled([&] { return quartz.clientNameOf(5) == "Cleo"; }));
        std::thread leaver([&] { quartz.clientLeft(FOCClient(5, false, "u")); });
        leaver.join();
        ASSERT_TRUE(settled([&] { return quartz.videoStreamCount() == 0; }));
    }
    EXPECT_TRUE(FVideoControlOwner::canProcessYUVFrames());
}

TEST_F(VideoGridTest, PanelAnswersFollowTheGridRules)
{
    auto item = content(810, 610);
    item->setIsInHUDPanel(true);
    auto delegate = item->videoRenderingDelegate();
    for (int client : {1, 2})
        delegate->videoObject_videoReceivedFromClient(anyVideo(), client, "p", rgbFrame(320, 240), {320, 240});
    VideoListView* grid = item->videoListView();
    ASSERT_TRUE(settled([&] { return grid->videoStreamCount() == 2; }));
    // Grid 800 × 600: two columns in one row of (397, 298) cells, a panel
    // of (809, 308); the item is larger than that, so the panel asks again
    // with the doubled height, (810 + 10, 10 + 2 × 610).
    EXPECT_EQ(item->hudContentSize(), item->preferredHUDContentSizeForMaxSize(QSizeF(820, 1230)));
    EXPECT_GT(item->hudContentSize().height(), 298 + 10);
    EXPECT_EQ(grid->videoOutView(2)->geometry(), QRect(0, 600 - 298, 397, 298));
    EXPECT_EQ(grid->videoOutView(1)->geometry(), QRect(402, 600 - 298, 397, 298));
    EXPECT_EQ(item->initializeHUDContentSize(), QSizeF(2 * 320 + 5 + 10, 240 + 10));
}

}  // namespace

TEST_F(VideoGridTest, WithoutAStreamTheItemIsTheLabelPlusBothMarginsAndTheGridHidden)
{
    auto item = content();
    item->videoContentChanged(false);
    EXPECT_EQ(item->contentHeight(), item->labelHeight() + 2 * VideoContentItem::kMargin);
    EXPECT_GT(item->labelHeight(), 0);
    EXPECT_TRUE(item->videoListView()->isHidden());
    EXPECT_FALSE(item->noImageLabel()->isHidden());
    EXPECT_EQ(item->noImageLabel()->font().pointSizeF(), 12.0);
    EXPECT_TRUE(item->noImageLabel()->wordWrap());
}

}  // namespace FSpace::Client
