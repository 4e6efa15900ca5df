// The own-camera tab's pictures on the capture thread racing the GUI
// thread's send toggle and the video facade going away and coming back.
// The tests' main loop stands for the GUI thread (Debian's Qt is not built
// for the thread checker, so nothing here goes through Qt's queued calls):
// the QApplication and the tab's objects are made, used and destroyed on the
// loop's thread; the scripted camera delivers ffmpeg's testsrc.

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <memory>

#include "FOCVideo.h"
#include "PeerProcess.h"
#include "PlatUserDefaults.h"
#include "ScriptedCamera.h"
#include "qt_on_test_loop.h"
#include "VideoCaptureController.h"

namespace FSpace::Client {
namespace {

using FSpace::Testing::ScriptedCamera;

class OwnCameraThreads : public Testing::QtOnTestLoop {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(defaults.ok());
        Platform::PlatUserDefaults::setStandardFolder(defaults.path());
        camera->plugIn();
        onLoop([this] {
            makeApp();
            controller = std::make_unique<VideoCaptureController>(camera);
            video = FOCVideo::initWithSession(nullptr);
            controller->set_video(video);
            controller->setPreviewAllowed(true);
            const FxCaptureDevices devices = controller->captureController().availableVideoDevices();
            ASSERT_EQ(devices.size(), 1u);
            controller->setSelectedVideoDevice(devices.front());
        });
    }
    void TearDown() override
    {
        onLoop([this] {
            controller.reset();
            if (video)
                video->shutdown();
            app.reset();
        });
        EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        EXPECT_EQ(camera->openStreams(), 0);
        Platform::PlatUserDefaults::setStandardFolder("");
    }

    // Waits until the camera delivered `count` more pictures.
    bool picturesFlow(uint64_t count = 3)
    {
        const uint64_t before = camera->framesDelivered();
        return FSpace::Testing::waitUntil([&] { return camera->framesDelivered() >= before + count; }, 60000, 2);
    }

    FSpace::Testing::TempDir defaults{"kmo-camera-mt-defaults"};
    std::shared_ptr<ScriptedCamera> camera = ScriptedCamera::create();
    // Made, used and destroyed on the loop's thread only.
    std::unique_ptr<VideoCaptureController> controller;
    std::shared_ptr<FOCVideo> video;
};

TEST_F(OwnCameraThreads, SamplesRaceTheSendToggleAndTheFacadeGoing)
{
    ASSERT_TRUE(picturesFlow());
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Each toggle's job waits for pictures before it ends: the capture
        // thread reads the sending state while the GUI thread has released
        // nothing since it changed it, so only the tab's own lock orders the
        // two (the main loop's queue would otherwise order them by chance).
        bool sending = false;
        onLoop([&] { sending = controller->sendVideoOnAir(); });
        for (int toggle = 0; toggle < 7; ++toggle) {
            bool flowed = false;
            onLoop([&] {
                controller->toggleSendVideoOnAir({});
                flowed = picturesFlow(2);
            });
            ASSERT_TRUE(flowed);
        }
        bool flag = false;
        bool forwarded = false;
        onLoop([&] {
            flag = controller->sendVideoOnAir();
            forwarded = controller->captureController().isSendingOwnVideo();
        });
        EXPECT_EQ(flag, !sending) << "seven toggles flip sending once";
        EXPECT_EQ(forwarded, flag);

        // The facade goes while pictures are on their way: capture stops.
        onLoop([this] { controller->set_video(nullptr); });
        bool capturing = true;
        onLoop([&] { capturing = controller->captureController().isCapturing(); });
        EXPECT_FALSE(capturing);
        EXPECT_EQ(camera->openStreams(), 0);
        EXPECT_EQ(controller->the_video(), nullptr);

        // It comes back and capture starts again.
        onLoop([this] {
            controller->set_video(video);
            controller->startCaptureSession();
        });
        ASSERT_TRUE(picturesFlow());
    }
}

}  // namespace
}  // namespace FSpace::Client
