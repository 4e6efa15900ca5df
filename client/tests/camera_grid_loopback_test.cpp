// The own camera reaching the others' video grid through the loopback
// session server: A's camera tab sends the scripted camera's pictures over
// A's video facade; B's grid gets a cell named after A whose picture is one
// of the frames B received, converted as the formula says; it is laid out
// anew only for a picture of a new size; when A stops sending, the cell
// leaves. When the moderator withdraws a sender's video
// right, the sender's tab stops sending and its camera's pictures reach its
// facade no more.

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "FOCNotificationCenter.h"
#include "SoftwareImageWidget.h"
#include "PeerProcess.h"
#include "PlatMainLoopQt.h"
#include "PlatUserDefaults.h"
#include "ScriptedCamera.h"
#include "VideoCaptureController.h"
#include "VideoContentItem.h"
#include "VideoListView.h"
#include "VideoOutputView.h"
#include "VideoPreviewContentItem.h"
#include "video_meeting.h"

namespace FSpace::Client {
namespace {

using FSpace::Testing::ScriptedCamera;
using Testing::processEventsUntil;
using Testing::drainMainLoop;
using Testing::processPendingEvents;

// The conversion written out on its own, as 0xAARRGGBB: values / 255, u and
// v centred, clamped to 0..1, × 255 rounded; chroma of (x, y) at (x / 2, y / 2).
QImage formulaOracle(const VideoFrame& f)
{
    const auto& p = f.imagePlanes();
    QImage out(int(f.width()), int(f.height()), QImage::Format_RGB32);
    auto byte = [](double c) { return int(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); };
    for (uint32_t y = 0; y < f.height(); ++y)
        for (uint32_t x = 0; x < f.width(); ++x) {
            const double Y = p[0].buffer()->Data()[y * p[0].stride() + x] / 255.0;
            const double U = p[1].buffer()->Data()[(y / 2) * p[1].stride() + x / 2] / 255.0 - 0.5;
            const double V = p[2].buffer()->Data()[(y / 2) * p[2].stride() + x / 2] / 255.0 - 0.5;
            out.setPixel(int(x), int(y), qRgb(byte(Y + 1.403 * V), byte(Y - 0.344 * U - 0.714 * V), byte(Y + 1.770 * U)));
        }
    return out;
}

// B's facade delegate: keeps the frames from A (a bounded number) and hands
// every call on to the grid.
class KeepingDelegate : public FOCVideoDelegate {
public:
    explicit KeepingDelegate(std::shared_ptr<FOCVideoDelegate> grid) : m_grid(std::move(grid)) {}
    void videoObject_startVideoFromClient(FOCVideo& video, int32_t client, const std::string& name,
                                          FVideoSize size) override
    {
        m_grid->videoObject_startVideoFromClient(video, client, name, size);
    }
    void videoObject_stopVideoFromClient(FOCVideo& video, int32_t client) override
    {
        m_grid->videoObject_stopVideoFromClient(video, client);
    }
    void videoObject_videoReceivedFromClient(FOCVideo& video, int32_t client, const std::string& name,
                                             const VideoFrame& frame, FVideoSize size) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_frames.size() < kKept)
                m_frames.push_back(frame);
            ++m_received;
            m_lastSize = size;
        }
        m_grid->videoObject_videoReceivedFromClient(video, client, name, frame, size);
    }
    void videoObject_videoSizeChangedFromClient(FOCVideo& video, int32_t client, const std::string& name,
                                                FVideoSize size) override
    {
        m_grid->videoObject_videoSizeChangedFromClient(video, client, name, size);
    }
    void videoObjectStopped(FOCVideo& video) override { m_grid->videoObjectStopped(video); }

    std::vector<VideoFrame> frames() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames;
    }
    bool full() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames.size() >= kKept;
    }
    // Frames received so far, and the size the last one came with.
    uint64_t received() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    FVideoSize lastSize() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lastSize;
    }

private:
    static constexpr size_t kKept = 400;
    std::shared_ptr<FOCVideoDelegate> m_grid;
    mutable std::mutex m_lock;
    std::vector<VideoFrame> m_frames;
    uint64_t m_received = 0;
    FVideoSize m_lastSize;
};

class CameraToGrid : public FSpace::Testing::VideoMeeting {
protected:
    void SetUp() override
    {
        // The sessions go online before Qt's loop is the main loop: the
        // meeting's own waits do not run Qt's events.
        VideoMeeting::SetUp();
        ASSERT_FALSE(HasFailure());
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Testing::qtTestApp();
        loop = std::make_unique<PlatMainLoopQt::Installed>();
        ASSERT_TRUE(defaults.ok());
        Platform::PlatUserDefaults::setStandardFolder(defaults.path());
    }
    void TearDown() override
    {
        camera.reset();
        controller.reset();
        tab.reset();
        grid.reset();
        VideoMeeting::TearDown();
        processPendingEvents();
        loop.reset();
        Platform::PlatUserDefaults::setStandardFolder("");
    }

    // The controller's only camera chosen, capturing and sending.
    void chooseTheCameraAndSend()
    {
        const FxCaptureDevices devices = controller->captureController().availableVideoDevices();
        ASSERT_EQ(devices.size(), 1u);
        controller->setSelectedVideoDevice(devices.front());
        ASSERT_TRUE(processEventsUntil([&] { return controller->captureController().isCapturing(); }));
        controller->toggleSendVideoOnAir({});
        ASSERT_TRUE(controller->sendVideoOnAir());
    }
    // B's grid shown with the keeping delegate, and A's camera tab sending.
    void sendAsCameraToBsGrid()
    {
        grid = std::make_unique<VideoContentItem>();
        grid->resize(400, 600);
        grid->show();
        keeping = std::make_shared<KeepingDelegate>(grid->videoRenderingDelegate());
        aVideo = FOCVideo::initWithSession(a);
        bVideo = FOCVideo::initWithSession(b);
        bVideo->setDelegate(keeping);
        aVideo->start();
        bVideo->start();

        camera->plugIn();
        controller = std::make_unique<VideoCaptureController>(camera);
        controller->set_session(a);
        controller->set_video(aVideo);
        controller->setPreviewAllowed(true);
        ASSERT_NO_FATAL_FAILURE(chooseTheCameraAndSend());
    }
    // A's cell in B's grid with its name, or null.
    VideoOutputView* cellOfA() const { return grid->videoListView()->videoOutView(aId); }

    std::unique_ptr<PlatMainLoopQt::Installed> loop;
    FSpace::Testing::TempDir defaults{"kmo-camera-grid-defaults"};
    std::shared_ptr<ScriptedCamera> camera = ScriptedCamera::create();
    std::unique_ptr<VideoCaptureController> controller;
    std::unique_ptr<VideoPreviewContentItem> tab;  // bob's camera tab
    std::unique_ptr<VideoContentItem> grid;
    std::shared_ptr<KeepingDelegate> keeping;
};

TEST_F(CameraToGrid, BsGridShowsAsCameraInACellNamedAfterAUntilASendsNoMore)
{
    ASSERT_NO_FATAL_FAILURE(sendAsCameraToBsGrid());

    // A cell named A whose picture is one of the frames B received.
    QImage shown;
    ASSERT_TRUE(processEventsUntil(
        [&] {
            VideoOutputView* cell = cellOfA();
            auto* view = cell ? qobject_cast<SoftwareImageWidget*>(cell->videoFrameView()) : nullptr;
            if (!view || view->picture().isNull())
                return false;
            shown = view->picture().convertToFormat(QImage::Format_RGB32);
            return true;
        },
        std::chrono::seconds(60)))
        << "no picture from A in B's grid";
    EXPECT_EQ(cellOfA()->infoField()->text(), "moderator");
    bool matched = false;
    for (const VideoFrame& frame : keeping->frames())
        if (frame.width() == uint32_t(shown.width()) && frame.height() == uint32_t(shown.height()) &&
            formulaOracle(frame) == shown) {
            matched = true;
            break;
        }
    EXPECT_TRUE(matched) << "the cell's " << shown.width() << "x" << shown.height()
                         << " picture is none of the frames B received, converted by the formula"
                         << (keeping->full() ? " (the kept frames ran out)" : "");

    // More pictures of the same size leave the cell where it is; the grid is
    // laid out anew only for a picture of a new size.
    auto receivedMore = [&](uint64_t count) {
        const uint64_t before = keeping->received();
        return processEventsUntil([&] { return keeping->received() >= before + count; }) && drainMainLoop();
    };
    const QRect landscape = cellOfA()->geometry();
    ASSERT_TRUE(receivedMore(30));
    EXPECT_EQ(cellOfA()->geometry(), landscape);
    const int quality = aVideo->getVideoQuality();
    aVideo->setVideoSizeForQuality(quality, 240, 320);
    controller->setVideoQuality(quality);
    controller->captureController().stopCaptureSession();
    controller->startCaptureSession();
    ASSERT_TRUE(processEventsUntil(
        [&] { return keeping->lastSize().width == 240 && keeping->lastSize().height == 320; },
        std::chrono::seconds(60)))
        << "no portrait picture from A";
    ASSERT_TRUE(receivedMore(1));
    const QRect portrait = cellOfA()->geometry();
    EXPECT_NE(portrait, landscape);
    ASSERT_TRUE(receivedMore(30));
    EXPECT_EQ(cellOfA()->geometry(), portrait);

    // A stops sending: B's cell leaves.
    controller->toggleSendVideoOnAir({});
    EXPECT_FALSE(controller->sendVideoOnAir());
    EXPECT_TRUE(processEventsUntil([&] { return cellOfA() == nullptr; }, std::chrono::seconds(60)))
        << "A's cell stays after A stopped";
}

// A names itself with markup (an image of a device file took a viewer's
// memory through the cell's tooltip): B's cell shows the name as written,
// in its bar and in its tooltip.
TEST_F(CameraToGrid, AMarkupNameIsShownAsWrittenInBsCellAndItsTooltip)
{
    const std::string name = "<img src=\"/nonexistent/kmo-cell.png\"> <b>Eve</b> &amp;";
    ASSERT_TRUE(a->changeName_forClient(name, aId));
    ASSERT_TRUE(processEventsUntil([&] { return b->getDisplayNameOfClient(aId) == name; }, std::chrono::seconds(60)));
    ASSERT_NO_FATAL_FAILURE(sendAsCameraToBsGrid());
    ASSERT_TRUE(processEventsUntil([&] { return cellOfA() != nullptr; }, std::chrono::seconds(60)))
        << "no cell for A in B's grid";
    QLabel* bar = cellOfA()->infoField();
    ASSERT_NE(bar, nullptr);
    const QString written = QString::fromStdString(name);
    EXPECT_EQ(bar->textFormat(), Qt::PlainText);
    EXPECT_EQ(bar->text(), written);
    // A tooltip reads text that looks like markup as such.
    const QString tip = bar->toolTip();
    QTextDocument document;
    document.setHtml(tip);
    EXPECT_EQ((Qt::mightBeRichText(tip) ? document.toPlainText() : tip).toStdString(), name);
}

// A facade's camera size follows each picture handed to it (the size of the
// quality becomes the picture's): set to another size, it stays so only
// while no picture reaches the facade.
TEST_F(CameraToGrid, ALostVideoRightStopsBobsSendingAndNoPictureReachesHisFacadeAfter)
{
    aVideo = FOCVideo::initWithSession(a);
    bVideo = FOCVideo::initWithSession(b);
    aVideo->setDelegate(recorder);
    aVideo->start();
    bVideo->start();
    ASSERT_FALSE(bVideo->autoShareVideo());
    const int bId = static_cast<int>(b->getLocalClientId());
    const std::string group = a->isClientActive(bId) ? "ActiveUser" : "PassiveUser";
    // The moderator sets the right of bob's group; bob's tab hears of it as
    // the document's wiring tells it.
    auto allowBob = [&](bool allowed) {
        a->setPermission_forKey_forGroup(allowed, "VideoAllowed", group);
        if (!processEventsUntil([&] { return b->getPermissionWithKey_forClient("VideoAllowed", bId) == allowed; }))
            return false;
        FOCNotificationCenter::post(VideoCaptureController::ClientUpdatedNotification, b);
        return processEventsUntil([&] { return controller->videoAllowed() == allowed; });
    };

    camera->plugIn();
    controller = std::make_unique<VideoCaptureController>(camera);
    controller->set_session(b);
    controller->set_video(bVideo);
    tab = std::make_unique<VideoPreviewContentItem>();
    controller->buildInto(tab.get());
    ASSERT_TRUE(allowBob(true));
    controller->setPreviewAllowed(true);
    ASSERT_NO_FATAL_FAILURE(chooseTheCameraAndSend());
    const std::string start = "start " + std::to_string(bId) + " ";
    const std::string stop = "stop " + std::to_string(bId);
    auto holds = [](const std::vector<std::string>& lines, const std::string& begin) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(begin, 0) == 0; });
    };
    ASSERT_TRUE(recorder->waitFor([&](const auto& lines) { return holds(lines, start); })) << "A got no video of bob";

    const auto opened = camera->lastOpenSize();
    const FVideoSize picture{double(opened.first), double(opened.second)};
    const FVideoSize other{picture.width / 2, picture.height / 2};
    auto cameraSize = [&] { return bVideo->getPreferedVideoSize(); };
    auto is = [](FVideoSize s, FVideoSize t) { return s.width == t.width && s.height == t.height; };
    // While bob sends, his pictures bring the size back.
    bVideo->setVideoSizeForQuality(bVideo->getVideoQuality(), other.width, other.height);
    ASSERT_TRUE(processEventsUntil([&] { return is(cameraSize(), picture); }))
        << cameraSize().width << "x" << cameraSize().height;

    ASSERT_TRUE(allowBob(false));
    EXPECT_FALSE(controller->sendVideoOnAir());
    EXPECT_FALSE(controller->captureController().isSendingOwnVideo());
    EXPECT_FALSE(controller->videoActivateButton->isChecked());
    EXPECT_FALSE(controller->videoActivateButton->isVisibleTo(controller->fullVideoArea));
    EXPECT_FALSE(controller->onAirIndicator->isVisibleTo(controller->fullVideoArea));
    EXPECT_TRUE(recorder->waitFor([&](const auto& lines) { return holds(lines, stop); })) << "A saw bob's video go on";
    // The camera goes on for the preview; none of its pictures reach the facade.
    ASSERT_TRUE(controller->captureController().isCapturing());
    bVideo->setVideoSizeForQuality(bVideo->getVideoQuality(), other.width, other.height);
    const uint64_t delivered = camera->framesDelivered();
    ASSERT_TRUE(processEventsUntil([&] { return camera->framesDelivered() >= delivered + 30; }));
    EXPECT_TRUE(is(cameraSize(), other)) << "a picture reached bob's facade: " << cameraSize().width << "x"
                                         << cameraSize().height;

    // The right back does not resume sending by itself.
    ASSERT_TRUE(allowBob(true));
    EXPECT_TRUE(controller->videoActivateButton->isVisibleTo(controller->fullVideoArea));
    EXPECT_FALSE(controller->sendVideoOnAir());
}

}  // namespace
}  // namespace FSpace::Client
