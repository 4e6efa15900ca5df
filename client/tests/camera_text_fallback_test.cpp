// The own-camera tab with a language file that lacks its warning texts: the
// English sentences stand in. A program of its own, since the process's
// language file is chosen once.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>

#include <fstream>
#include <memory>

#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "PeerProcess.h"
#include "PlatMainLoopQt.h"
#include "PlatUserDefaults.h"
#include "ScriptedCamera.h"
#include "VideoCaptureController.h"
#include "VideoPreviewContentItem.h"

namespace FSpace::Client {
namespace {

using FSpace::Testing::ScriptedCamera;
using Testing::processEventsUntil;
using Testing::drainMainLoop;

// Writes a language file holding one camera text, then takes a new scripted camera and controller
// through three states (nothing chosen, access denied, suspended) and compares the warning label
// in each. The language file, the Qt application and the main loop are set up once, before the
// first controller exists, and all cases share them.
TEST(CameraTextFallback, MissingWarningTextsShowTheEnglishSentences)
{
    FSpace::Testing::TempDir dir("kmo-camera-lang");
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("language.xml");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read.
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LanguageFile>\n"
                           "  <Language langKey=\"\"/>\n"
                           "  <KeyPair key=\"WEBCAM_QUICK_SOURCE\" value=\"Pick a camera\"/>\n</LanguageFile>\n";
    FFLocalizedText::useLanguageFile(file);
    // Proves the file was loaded; otherwise the English sentences below could appear without
    // showing anything about missing keys.
    ASSERT_EQ(FFLocalizedText::shared()->stringForKey("WEBCAM_QUICK_SOURCE"), "Pick a camera");
    Testing::qtTestApp();
    PlatMainLoopQt::Installed loop;
    Platform::PlatUserDefaults::setStandardFolder(dir.path());

    struct Case {
        bool denied;
        bool suspended;
        const char* expected;
    };
    const Case cases[] = {
        {false, false, "Pick a camera"},
        {true, false, "To allow Camera access change the Security settings in System Preferences"},
        {false, true, "Selected Camera is suspended"},
    };
    for (const Case& c : cases) {
        auto camera = ScriptedCamera::create();
        camera->setAccessDenied(c.denied);
        camera->setSuspended(c.suspended);
        // Declared before the controller that builds into it, so it is destroyed after the
        // controller.
        VideoPreviewContentItem item;
        VideoCaptureController controller(camera);
        controller.buildInto(&item);
        camera->plugIn();
        ASSERT_TRUE(processEventsUntil([&] { return controller.videoDevices().size() == 1; }));
        controller.setPreviewAllowed(true);
        // Qt emits activated only for a user's choice, not for setCurrentIndex, so the signal is
        // sent by hand. The first case skips this and keeps the prompt to pick a camera.
        if (c.denied || c.suspended) {
            controller.input_camera->setCurrentIndex(1);
            Q_EMIT controller.input_camera->activated(1);
            ASSERT_TRUE(processEventsUntil([&] { return controller.selectedVideoDevice() != nullptr; }));
        }
        // Whatever the camera reports has run.
        ASSERT_TRUE(drainMainLoop());
        controller.updateUserInterface();
        EXPECT_EQ(controller.videoWarningLabel->text(), QString::fromUtf8(c.expected));
    }
    Platform::PlatUserDefaults::setStandardFolder("");
}

}  // namespace
}  // namespace FSpace::Client
