// Camera video through kmo_loopback_server run as a process of its own, as
// scripts/run starts it: two documents of the client join its held session,
// Alice first (she moderates) with the scripted camera, Bob with none. Her
// camera tab sends as she clicks its button, and Bob's video grid shows her
// picture: the camera's testsrc pattern, compared pixel by pixel.
//
// KMO_MEETING_SERVER_OPTIONS adds options to the server's command line, as
// for the meeting case ("--switch-off=fast-relay" shows this case fail
// without the relay of fast packages, which carry camera video).

#include "AbstractSessionController.h"
#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCVideo.h"
#include "LoopbackServerProcess.h"
#include "SoftwareImageWidget.h"
#include "MyDocument.h"
#include "PlatMainLoopQt.h"
#include "PlatUserDefaults.h"
#include "ScriptedCamera.h"
#include "VideoCaptureController.h"
#include "VideoContentItem.h"
#include "VideoListView.h"
#include "VideoOutputView.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;
using FSpace::Client::MyDocument;
using FSpace::Client::Testing::processEventsUntil;

namespace {

// The camera's first picture at this size as the grid shows it: testsrc
// as the scripted camera hands it on (I420, by ffmpeg), converted by the
// grid's formula (values / 255, u and v centred, clamped, × 255 rounded).
QImage testsrcAsShown(int width, int height, const TempDir& dir)
{
    const std::string file = dir.file("testsrc.yuv");
    ChildProcess ffmpeg;
    if (!ffmpeg.start({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30",
                       "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", file},
                      false, dir.file("ffmpeg.txt")) ||
        ffmpeg.wait(60000) != 0)
        return QImage();
    const std::string yuv = readFile(file);
    const size_t luma = static_cast<size_t>(width) * height;
    if (yuv.size() != luma * 3 / 2)
        return QImage();
    auto at = [&](size_t i) { return static_cast<unsigned char>(yuv[i]) / 255.0; };
    auto byte = [](double c) { return int(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); };
    QImage out(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t chroma = static_cast<size_t>(y / 2) * (width / 2) + x / 2;
            const double Y = at(static_cast<size_t>(y) * width + x);
            const double U = at(luma + chroma) - 0.5;
            const double V = at(luma + luma / 4 + chroma) - 0.5;
            out.setPixel(x, y, qRgb(byte(Y + 1.403 * V), byte(Y - 0.344 * U - 0.714 * V), byte(Y + 1.770 * U)));
        }
    return out;
}

// The share of pixels of a that are within tolerance of b in every
// channel (0 for pictures of different sizes).
double sameShare(const QImage& a, const QImage& b, int tolerance)
{
    if (a.size() != b.size() || a.isNull())
        return 0;
    size_t same = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            same += std::abs(qRed(p) - qRed(q)) <= tolerance && std::abs(qGreen(p) - qGreen(q)) <= tolerance &&
                    std::abs(qBlue(p) - qBlue(q)) <= tolerance;
        }
    return double(same) / (double(a.width()) * a.height());
}

class CameraOnTheServerProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<std::string> options;
        if (const char* extra = std::getenv("KMO_MEETING_SERVER_OPTIONS")) {
            std::istringstream words(extra);
            for (std::string word; words >> word;)
                options.push_back(word);
        }
        ASSERT_TRUE(server.start(dir.file("server.txt"), options)) << server.lines() << readFile(dir.file("server.txt"));
        iv = std::make_unique<ScopedEnv>("KMO_PACKAGER_IV", server.iv().c_str());
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Client::Testing::qtTestApp();
        loop = std::make_unique<Client::PlatMainLoopQt::Installed>();
        Platform::PlatUserDefaults::setStandardFolder(dir.path());
        const std::string config = server.moduleConfig();
        settings = FOCSettings::fromData(config.data(), config.size());
        ASSERT_FALSE(settings.isNull());
    }
    void TearDown() override
    {
        for (auto* document : {&bob, &alice})
            if (*document)
                (*document)->close();
        bob.reset();
        alice.reset();
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        Client::Testing::processPendingEvents();
        loop.reset();
        Platform::PlatUserDefaults::setStandardFolder("");
        server.process().stop();
    }

    // A document that joins the server's held session by its command line,
    // once its session is online; its camera tab finds cameras in camera.
    std::unique_ptr<MyDocument> joined(const char* name, std::shared_ptr<ScriptedCamera> camera)
    {
        Client::ClientCommandLine commandLine;
        commandLine.sessionId = std::to_string(LoopbackServerProcess::Session);
        commandLine.sessionClientName = name;
        auto document = std::make_unique<MyDocument>(commandLine, nullptr, std::move(camera));
        document->useSettings(settings);
        document->checkForAutoStartAction();
        EXPECT_TRUE(processEventsUntil(
            [&] {
                const auto session = sessionOf(*document);
                return session && session->isOnline() && session->getLocalClient();
            },
            std::chrono::seconds(60)))
            << name << " did not join\n" << server.lines();
        return document;
    }
    static std::shared_ptr<FOCSession> sessionOf(const MyDocument& document)
    {
        return document.sessionController() ? document.sessionController()->getSession() : nullptr;
    }

    TempDir dir{"kmo-camera-program"};
    LoopbackServerProcess server;
    std::unique_ptr<ScopedEnv> iv;
    std::unique_ptr<Client::PlatMainLoopQt::Installed> loop;
    FRef<FOCSettings> settings;
    std::shared_ptr<ScriptedCamera> aliceCamera = ScriptedCamera::create();
    std::shared_ptr<ScriptedCamera> bobCamera = ScriptedCamera::create();  // never plugged in
    std::unique_ptr<MyDocument> alice;
    std::unique_ptr<MyDocument> bob;
};

TEST_F(CameraOnTheServerProgram, AlicesCameraPictureReachesBobsVideoGrid)
{
    alice = joined("Alice", aliceCamera);
    ASSERT_FALSE(HasFailure());
    bob = joined("Bob", bobCamera);
    ASSERT_FALSE(HasFailure());
    const int aliceId = static_cast<int>(sessionOf(*alice)->getLocalClientId());
    ASSERT_TRUE(processEventsUntil([&] { return sessionOf(*bob)->getDisplayNameOfClient(aliceId) == "Alice"; }));

    // Alice picks the camera in her tab and clicks its send button.
    Client::VideoCaptureController* tab = alice->videoCaptureController();
    ASSERT_NE(tab, nullptr);
    aliceCamera->plugIn();
    ASSERT_TRUE(processEventsUntil([&] { return tab->input_camera->count() == 2; }));
    tab->setPreviewAllowed(true);
    tab->input_camera->setCurrentIndex(1);
    Q_EMIT tab->input_camera->activated(1);
    ASSERT_TRUE(processEventsUntil([&] { return tab->captureController().isCapturing(); }));
    ASSERT_TRUE(processEventsUntil([&] { return tab->videoActivateButton->isEnabled(); }));
    tab->videoActivateButton->click();
    ASSERT_TRUE(tab->sendVideoOnAir());

    // Bob's grid gets a cell for her with a picture: her camera's.
    auto pictureOfAlice = [&] {
        Client::VideoOutputView* cell = bob->videoContent()->videoListView()->videoOutView(aliceId);
        auto* view = cell ? qobject_cast<Client::SoftwareImageWidget*>(cell->videoFrameView()) : nullptr;
        return view ? view->picture().convertToFormat(QImage::Format_RGB32) : QImage();
    };
    QImage shown;
    ASSERT_TRUE(processEventsUntil(
        [&] {
            shown = pictureOfAlice();
            return !shown.isNull();
        },
        std::chrono::seconds(60)))
        << "no picture of Alice in Bob's grid; her camera delivered " << aliceCamera->framesDelivered()
        << " pictures\n"
        << server.lines();
    const QImage expected = testsrcAsShown(shown.width(), shown.height(), dir);
    ASSERT_FALSE(expected.isNull()) << readFile(dir.file("ffmpeg.txt"));
    // Most of testsrc stands still (the bars; the gradient and counter move),
    // and coding loses a little of each pixel.
    const double share = sameShare(shown, expected, 40);
    EXPECT_GT(share, 0.75) << "Bob's " << shown.width() << "x" << shown.height()
                           << " picture of Alice is not her camera's: " << share << " of its pixels match";
    std::printf("%.3f of the pixels of Bob's %dx%d picture of Alice match her camera's\n", share, shown.width(),
                shown.height());
}

}  // namespace
