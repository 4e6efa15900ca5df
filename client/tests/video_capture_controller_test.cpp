// The own-camera tab on the offscreen platform, over the scripted camera
// (ffmpeg's testsrc) and with an empty camera list: the remembered choice,
// the menus, the preview and its warnings, unplugging and the quality rules.
// A participant's connection type comes from a meeting of the loopback
// session server.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <memory>
#include <string>

#include "CapturePreview.h"
#include "ClientTestKit.h"
#include "FComSettingsFile.h"
#include "FFLocalizedText.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FOCVideo.h"
#include "FOCWindowManager.h"
#include "PeerProcess.h"
#include "PlatMainLoopQt.h"
#include "PlatUserDefaults.h"
#include "ScriptedCamera.h"
#include "VideoCaptureController.h"
#include "VideoPreviewContentItem.h"
#include "bridge_loopback_kit.h"

namespace FSpace::Client {
namespace {

using FSpace::Testing::ScriptedCamera;
using Testing::processEventsUntil;
using Testing::drainMainLoop;
using Testing::qtTestApp;

const std::string kLanguageFile = KMO_SOURCE_DIR "/bridge/session/resources/language.xml";

// Looks the expected text up in the shared table, so the tests follow changes of wording in the
// language file. A key missing there could make both sides of a comparison equal, hence the
// separate check that a warning is not empty.
QString text(const char* key) { return QString::fromStdString(FFLocalizedText::shared()->stringForKey(key)); }

// A moderator alone in a meeting of the loopback session server, its link
// of the given connection type as the server reports it.
class LoneModerator {
public:
    explicit LoneModerator(int serverConnectionType)
    {
        settings = kmo_bridge_test::fixtureSettings();
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        kmo_bridge_test::addLink(room);
        FSpace::Server::LoopbackSessionMeetings::LinkProfile profile;
        // The profile must be in place before the session starts, since the connection type is
        // what the server reports about the link. It is set on link index 0, after addLink has
        // given the room a link.
        profile.connectionType = serverConnectionType;
        room.meetings.setLinkProfile(0, profile);
        session = FOCSession::sessionAsMaster("moderator", "", settings, FOCWindowManager::windowManagerFor({}),
                                              FComSettingsFile::SessionSupport, "");
        session->start();
    }
    ~LoneModerator()
    {
        // Closing must be finished while the room is still alive, so the destructor waits for it,
        // up to 60 seconds. An expectation is used because a fatal gtest assertion returns a
        // value-less way that destructors do not allow.
        session->closeSession(true);
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    }
    // Online, with the local participant listed.
    bool online() const
    {
        // Events are processed while waiting, because the session's progress arrives through the
        // main loop. Being online is not enough: the caller goes on to use the local participant's
        // pointer, so that must be there too.
        return processEventsUntil([&] { return session->isOnline() && session->getLocalClient() != nullptr; },
                                  std::chrono::seconds(60));
    }

    // Declared first and so destroyed last, which keeps the server side alive until the session
    // and its settings are gone.
    FSpace::Testing::ExtendedRoom room;
    FRef<FOCSettings> settings;
    std::shared_ptr<FOCSession> session;
};

class VideoCaptureTab : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Both the texts and the application object must
    // exist before a controller builds its widgets and menus.
    static void SetUpTestSuite()
    {
        FFLocalizedText::useLanguageFile(kLanguageFile);
        qtTestApp();
    }

    void SetUp() override
    {
        ASSERT_TRUE(defaultsDir.ok());
        // Sends the remembered camera to a temporary folder, so that a test neither sees nor
        // changes the real user's choice. This comes before the controller is made, so nothing it
        // stores can land elsewhere.
        Platform::PlatUserDefaults::setStandardFolder(defaultsDir.path());
        controller = std::make_unique<VideoCaptureController>(camera);
        item = std::make_unique<VideoPreviewContentItem>();
        // The controls are created inside the item, and the controller's widget members refer to
        // them. No test may use those members before this call.
        controller->buildInto(item.get());
    }
    // Also called by tests that run several cases, each on a fresh controller, so it must cope
    // with being followed by another SetUp. The controller goes before the item because it refers
    // to the item's widgets. The video goes last, once the controller no longer uses it.
    void TearDown() override
    {
        controller.reset();
        item.reset();
        if (video) {
            video->shutdown();
            EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        }
        Platform::PlatUserDefaults::setStandardFolder("");
        FFLocalizedText::useLanguageFile(kLanguageFile);
    }

    // The optional keeps "nothing stored yet" apart from a stored text, a difference the tests at
    // start-up depend on.
    std::optional<std::string> remembered() const
    {
        return Platform::PlatUserDefaults::standard().stringForKey(VideoCaptureController::LastDeviceKey);
    }
    // The camera menu's titles.
    QStringList cameraTitles() const
    {
        QStringList titles;
        for (int i = 0; i < controller->input_camera->count(); ++i)
            titles << controller->input_camera->itemText(i);
        return titles;
    }
    // Picks a camera menu entry as the user does.
    void chooseCamera(int index)
    {
        controller->input_camera->setCurrentIndex(index);
        // Changing the index in code does not make Qt emit activated, which is reserved for the
        // user's own choice, so the signal is sent by hand. The drain then lets queued reactions
        // finish. A failed assertion here leaves just this helper, and the calling test goes on.
        Q_EMIT controller->input_camera->activated(index);
        ASSERT_TRUE(drainMainLoop());
    }
    // Lets the preview run (as automatic sharing does) and the camera report its access.
    void allowPreviewAndChooseCamera()
    {
        camera->plugIn();
        // The new camera reaches the controller through the main loop, so the menu cannot be used
        // before the device list has grown. Entry 0 is "none", which makes the first camera entry
        // 1.
        ASSERT_TRUE(processEventsUntil([&] { return controller->videoDevices().size() == 1; }));
        controller->setPreviewAllowed(true);
        chooseCamera(1);
    }

    // Declared first so that it is installed before the camera and controller are made and is
    // removed after them.
    PlatMainLoopQt::Installed loop;
    FSpace::Testing::TempDir defaultsDir{"kmo-camera-defaults"};
    std::shared_ptr<ScriptedCamera> camera = ScriptedCamera::create();
    // Declared before the controller, so that the controller is destroyed first even without
    // TearDown.
    std::unique_ptr<VideoPreviewContentItem> item;
    std::unique_ptr<VideoCaptureController> controller;
    std::shared_ptr<FOCVideo> video;
};

TEST_F(VideoCaptureTab, OutletsCarryTheirNames)
{
    for (const char* name : {"captureView", "quality_settings", "input_camera", "videoActivateButton",
                             "onAirIndicator", "videoWarningLabel"})
        EXPECT_NE(item->findChild<QWidget*>(name), nullptr) << name;
    // Plain text keeps Qt from guessing at rich text, so a warning that contains markup characters
    // is shown literally.
    EXPECT_EQ(controller->videoWarningLabel->textFormat(), Qt::PlainText);
}

TEST_F(VideoCaptureTab, TheRememberedCameraIsChosenAtStartOnlyWhenPresent)
{
    struct Case {
        const char* what;
        // With nullopt nothing is written, as on a first launch. That differs from a stored empty
        // text, which stands for the choice "none".
        std::optional<std::string> stored;
        bool plugged;
        bool chosen;
        std::string rememberedAfter;
    };
    const Case cases[] = {
        {"first launch, camera present", std::nullopt, true, false, ""},
        {"first launch, empty list", std::nullopt, false, false, ""},
        {"remembered and present", ScriptedCamera::DeviceID, true, true, ScriptedCamera::DeviceID},
        {"remembered but absent", ScriptedCamera::DeviceID, false, false, ""},
        {"another camera remembered", "usb-1:Other Camera", true, false, ""},
        {"none remembered", "", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp has already run once for this test, so each case first takes that state down. The
        // temporary folder outlives the cases, so its defaults file is deleted or the previous
        // case's choice would leak in. The new camera must be there before SetUp, which passes it
        // to the controller.
        TearDown();
        std::filesystem::remove(defaultsDir.file("defaults"));
        camera = ScriptedCamera::create();
        SetUp();
        // Written after SetUp, which selects the folder, and before initCaptureDevice, which reads
        // the choice.
        if (c.stored) {
            ASSERT_TRUE(
                Platform::PlatUserDefaults::standard().setString(*c.stored, VideoCaptureController::LastDeviceKey));
        }
        if (c.plugged)
            camera->plugIn();
        controller->initCaptureDevice();
        ASSERT_TRUE(drainMainLoop());
        EXPECT_EQ(controller->selectedVideoDevice() != nullptr, c.chosen);
        // An empty optional does not equal an empty text, so this demands that a value was really
        // stored. For the remembered but absent camera the stored ID is thereby shown to be
        // replaced.
        EXPECT_EQ(remembered(), c.rememberedAfter);
        QStringList expected{"none"};
        if (c.plugged)
            expected << ScriptedCamera::DeviceName;
        EXPECT_EQ(cameraTitles(), expected);
        EXPECT_EQ(controller->input_camera->currentIndex(), c.chosen ? 1 : 0);
        // An entry's data is the camera's place in the device list, not in the menu: menu entry 1
        // carries 0. The "none" entry carries a tag of its own.
        EXPECT_EQ(controller->input_camera->currentData().toInt(), c.chosen ? 0 : VideoCaptureController::NoneTag);
        // Without the preview allowed nothing is captured.
        EXPECT_EQ(camera->openStreams(), 0);
    }
}

TEST_F(VideoCaptureTab, ChoosingNoneIsRememberedAsTheEmptyText)
{
    camera->plugIn();
    ASSERT_TRUE(processEventsUntil([&] { return controller->videoDevices().size() == 1; }));
    // The preview has not been allowed in this test, so the choice is remembered whether or not
    // anything is captured.
    chooseCamera(1);
    EXPECT_EQ(remembered(), ScriptedCamera::DeviceID);
    chooseCamera(0);
    EXPECT_EQ(controller->selectedVideoDevice(), nullptr);
    EXPECT_EQ(remembered(), "");
}

TEST_F(VideoCaptureTab, ThePreviewShowsTheCameraOnceAccessIsReported)
{
    allowPreviewAndChooseCamera();
    EXPECT_TRUE(controller->capturingAuthorized());
    // Waiting for two frames shows that the stream keeps running, not just that it was opened.
    ASSERT_TRUE(processEventsUntil([&] { return camera->framesDelivered() >= 2; }));
    ASSERT_NE(controller->previewLayer(), nullptr);
    EXPECT_EQ(controller->previewLayer()->objectName(), "previewLayer");
    // The item is not shown in this test, so isVisible() would be false for everything in it.
    // isVisibleTo() asks whether the widget would appear if the item did.
    EXPECT_FALSE(controller->videoWarningLabel->isVisibleTo(item.get()));
    EXPECT_TRUE(controller->captureView->isVisibleTo(item.get()));
    // The send toggle needs a chosen, authorised camera.
    EXPECT_TRUE(controller->videoActivateButton->isEnabled());
    EXPECT_TRUE(controller->quality_settings->isEnabled());
    EXPECT_TRUE(controller->input_camera->isEnabled());
}

TEST_F(VideoCaptureTab, UnpluggingStopsCaptureAndSendingAndForgetsTheCamera)
{
    allowPreviewAndChooseCamera();
    // Sending is switched on once the stream is open, so the checks after unplugging start from a
    // camera that is really capturing.
    ASSERT_TRUE(processEventsUntil([&] { return camera->openStreams() == 1; }));
    controller->toggleSendVideoOnAir({});
    ASSERT_TRUE(controller->sendVideoOnAir());
    EXPECT_TRUE(controller->onAirIndicator->isVisibleTo(item.get()));
    EXPECT_TRUE(controller->captureController().isSendingOwnVideo());

    camera->unplug();
    // The device list empties first; the drain after it lets the remaining reactions run before
    // the state is checked.
    ASSERT_TRUE(processEventsUntil([&] { return controller->videoDevices().empty(); }));
    ASSERT_TRUE(drainMainLoop());
    EXPECT_EQ(controller->selectedVideoDevice(), nullptr);
    EXPECT_EQ(remembered(), "");
    EXPECT_FALSE(controller->sendVideoOnAir());
    EXPECT_FALSE(controller->videoActivateButton->isChecked());
    EXPECT_FALSE(controller->onAirIndicator->isVisibleTo(item.get()));
    EXPECT_FALSE(controller->captureController().isSendingOwnVideo());
    EXPECT_FALSE(controller->captureController().isCapturing());
    EXPECT_EQ(camera->openStreams(), 0);
    EXPECT_EQ(cameraTitles(), QStringList{"none"});
    EXPECT_FALSE(controller->videoActivateButton->isEnabled());
}

TEST_F(VideoCaptureTab, WarningTextsTakeThePreviewsPlace)
{
    struct Case {
        const char* what;
        bool denied;
        bool suspended;
        bool choose;
        // The server's connection type of this participant's link; 0: no session.
        int serverConnectionType;
        // The type the participant then has.
        int connectionType;
        // Null means that no warning is expected and the preview is visible. The cases also fix
        // the order of precedence: a bad connection wins over a missing choice and over a refused
        // camera.
        const char* key;
    };
    const Case cases[] = {
        {"no camera chosen", false, false, false, 0, 0, "WEBCAM_QUICK_SOURCE"},
        {"access refused", true, false, true, 0, 0, "MAC_CAMERA_PERMISSION_DENIED"},
        {"camera suspended", false, true, true, 0, 0, "MAC_CAMERA_SUSPENDED"},
        {"bad connection, no camera chosen", false, false, false, 3, 2, "VIDEO_BADCONN_MSG"},
        {"bad connection before a refused camera", true, false, true, 2, 3, "VIDEO_BADCONN_MSG"},
        {"bad connection, camera working", false, false, true, 2, 3, "VIDEO_BADCONN_MSG"},
        {"good connection, camera working", false, false, true, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        camera = ScriptedCamera::create();
        SetUp();
        std::unique_ptr<LoneModerator> meeting;
        if (c.serverConnectionType != 0) {
            meeting = std::make_unique<LoneModerator>(c.serverConnectionType);
            ASSERT_TRUE(meeting->online());
            ASSERT_EQ(meeting->session->getLocalClient()->connectionType(), c.connectionType);
            // The controller must be given nullptr again before the case ends, because the meeting
            // closes its session when it goes out of scope.
            controller->set_session(meeting->session);
        }
        // Refusal and suspension are set before the camera is plugged in and chosen, so the
        // controller meets them from the start. Cases without a choice leave the camera unplugged.
        camera->setAccessDenied(c.denied);
        camera->setSuspended(c.suspended);
        if (c.choose)
            allowPreviewAndChooseCamera();
        controller->updateUserInterface();
        if (!c.key) {
            EXPECT_FALSE(controller->videoWarningLabel->isVisibleTo(item.get()));
            EXPECT_TRUE(controller->captureView->isVisibleTo(item.get()));
            EXPECT_TRUE(controller->videoActivateButton->isEnabled());
            // The continue skips the reset at the end of the loop, so the session is let go here
            // as well.
            controller->set_session(nullptr);
            continue;
        }
        EXPECT_TRUE(controller->videoWarningLabel->isVisibleTo(item.get()));
        EXPECT_FALSE(controller->captureView->isVisibleTo(item.get()));
        EXPECT_EQ(controller->videoWarningLabel->text(), text(c.key));
        EXPECT_FALSE(controller->videoWarningLabel->text().isEmpty());
        if (c.choose) {
            // A suspended camera keeps its access: only a refusal or a bad
            // connection disables the controls.
            const bool usable = !c.denied && c.serverConnectionType == 0;
            EXPECT_EQ(controller->videoActivateButton->isEnabled(), usable);
            EXPECT_EQ(controller->quality_settings->isEnabled(), usable);
        }
        // The camera menu stays enabled under every warning, so the user can still pick another
        // camera.
        EXPECT_TRUE(controller->input_camera->isEnabled());
        controller->set_session(nullptr);
    }
}

TEST_F(VideoCaptureTab, SuspensionIsFollowedForTheChosenCameraOnly)
{
    allowPreviewAndChooseCamera();
    EXPECT_FALSE(controller->capturingDeviceSuspended());
    // Choosing a camera must register exactly one observer. A second one would mean that an
    // earlier choice was not released.
    EXPECT_EQ(camera->suspendedObservers(), 1u);
    camera->setSuspended(true);
    ASSERT_TRUE(processEventsUntil([&] { return controller->capturingDeviceSuspended(); }));
    EXPECT_EQ(controller->videoWarningLabel->text(), text("MAC_CAMERA_SUSPENDED"));
    camera->setSuspended(false);
    ASSERT_TRUE(processEventsUntil([&] { return !controller->capturingDeviceSuspended(); }));
    EXPECT_TRUE(controller->captureView->isVisibleTo(item.get()));
    // The next choice ends the observation; so does the controller's end.
    chooseCamera(0);
    EXPECT_EQ(camera->suspendedObservers(), 0u);
    chooseCamera(1);
    EXPECT_EQ(camera->suspendedObservers(), 1u);
    // TearDown resets the controller again later, which does nothing on an empty pointer.
    controller.reset();
    EXPECT_EQ(camera->suspendedObservers(), 0u);
}

TEST_F(VideoCaptureTab, QualityMenuHoldsNormalAndHighAndFallsBackToNormal)
{
    struct Case {
        int quality;
        int selectedTag;
    };
    // Qualities 2 and 3 select themselves; 1, 0 and 7 have no entry and select 2.
    const Case cases[] = {{2, 2}, {3, 3}, {1, 2}, {0, 2}, {7, 2}};
    for (const Case& c : cases) {
        controller->updateQualitySelectionMenu(c.quality);
        // The menu is filled anew on each call, so the count must stay at two over all the cases
        // and not grow.
        ASSERT_EQ(controller->quality_settings->count(), 2);
        EXPECT_EQ(controller->quality_settings->itemData(0).toInt(), 2);
        EXPECT_EQ(controller->quality_settings->itemData(1).toInt(), 3);
        EXPECT_EQ(controller->quality_settings->itemText(0), text("WEBCAM_QUALITY_NORMAL"));
        EXPECT_EQ(controller->quality_settings->itemText(1), text("WEBCAM_QUALITY_HIGH"));
        EXPECT_EQ(controller->quality_settings->currentData().toInt(), c.selectedTag) << c.quality;
    }
}

TEST_F(VideoCaptureTab, QualitySelectionMovesTheCameraMenusEdge)
{
    // Going back to true at the end shows that the change of layout can be undone.
    for (const bool allowed : {true, false, true}) {
        controller->setQualitySelectionAllowed(allowed);
        // As far from its neighbour as from the tab's edge.
        const QWidget* neighbour = allowed ? static_cast<QWidget*>(controller->quality_settings)
                                           : controller->videoActivateButton;
        EXPECT_EQ(controller->input_camera->x(), 20);
        // The menu starts at 20 and ends 20 before its neighbour, hence 40 less than the
        // neighbour's position. With a neighbour at 260 it would be 220 wide and end at 240.
        EXPECT_EQ(controller->input_camera->width(), neighbour->x() - 40) << allowed;
        EXPECT_EQ(controller->quality_settings->isVisibleTo(item.get()), allowed);
    }
    // If both neighbours stood at the same place, the width check would pass without the edge ever
    // moving.
    EXPECT_NE(controller->quality_settings->x(), controller->videoActivateButton->x());
}

TEST_F(VideoCaptureTab, ReducedQualityForWebParticipantsDisablesTheMenu)
{
    // Kept in the fixture's member so that TearDown shuts it down and waits for its controls to be
    // released.
    video = FOCVideo::initWithSession(nullptr);
    controller->set_video(video);
    FSpace::Testing::TempDir dir("kmo-camera-config");
    struct Case {
        const char* what;
        int configured;
        bool selectionAllowed;
        int qualityAfter;
        bool menuEnabled;
    };
    const Case cases[] = {
        {"high configured, selection allowed", 3, true, 2, false},
        {"high configured, selection not allowed", 3, false, 2, true},
        {"normal configured", 2, true, 3, true},
        {"low configured", 1, true, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the settings are read from it. Opening it again in the next case
        // replaces the old content.
        std::ofstream(dir.file("moduleconfig.xml"))
            << "<Customization><iDefaultVideoQuality>" << c.configured << "</iDefaultVideoQuality></Customization>";
        FRef<FOCSettings> settings = FOCSettings::objectForResource("moduleconfig", "xml", dir.path().c_str());
        ASSERT_FALSE(settings.isNull());
        controller->setQualitySelectionAllowed(c.selectionAllowed);
        // The previous case may have left the menu disabled, so each case starts from an enabled
        // menu and from quality 3.
        controller->quality_settings->setEnabled(true);
        video->setVideoQuality(3);
        controller->useReducedVideoQuality(settings);
        ASSERT_TRUE(drainMainLoop());
        // Reduction lowers the quality to 2 just when 3 is configured. With 2 or 1 configured the
        // current 3 is left as it is and the menu stays enabled.
        EXPECT_EQ(video->getVideoQuality(), c.qualityAfter);
        EXPECT_EQ(controller->quality_settings->isEnabled(), c.menuEnabled);
        controller->useDefaultVideoQuality(settings);
        ASSERT_TRUE(drainMainLoop());
        EXPECT_EQ(video->getVideoQuality(), c.configured);
        // The preview item learns the picture size of the quality.
        const FVideoSize size = video->getPreferedVideoSize();
        EXPECT_EQ(item->videoFrameSize(), QSizeF(size.width, size.height));
        // The menu has no entry for low quality: with 1 configured the video runs at 1 while the
        // menu shows 2.
        EXPECT_EQ(controller->quality_settings->currentData().toInt(), c.configured == 3 ? 3 : 2);
        EXPECT_TRUE(controller->quality_settings->isEnabled() || !c.selectionAllowed);
    }
}

TEST_F(VideoCaptureTab, TheSendToggleFlipsSendingAndTheOnAirIndicator)
{
    allowPreviewAndChooseCamera();
    // The item has to be shown here because the indicator is checked with isVisible(), which needs
    // visible parents.
    item->show();
    ASSERT_TRUE(controller->videoActivateButton->isEnabled());
    // The first click holds Shift and Control and the second holds nothing, yet both must flip the
    // toggle.
    QTest::mouseClick(controller->videoActivateButton, Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_TRUE(controller->sendVideoOnAir());
    EXPECT_TRUE(controller->videoActivateButton->isChecked());
    EXPECT_TRUE(controller->onAirIndicator->isVisible());
    QTest::mouseClick(controller->videoActivateButton, Qt::LeftButton);
    EXPECT_FALSE(controller->sendVideoOnAir());
    EXPECT_FALSE(controller->onAirIndicator->isVisible());
    EXPECT_FALSE(controller->captureController().isSendingOwnVideo());
}

TEST_F(VideoCaptureTab, PreviewPermissionDoesNotStopACaptureThatIsSent)
{
    allowPreviewAndChooseCamera();
    ASSERT_TRUE(processEventsUntil([&] { return controller->captureController().isCapturing(); }));
    controller->toggleSendVideoOnAir({});
    // Capture has two reasons to run, the preview and sending. Taking the preview away must leave
    // the stream open as long as the video is sent.
    controller->setPreviewAllowed(false);
    EXPECT_TRUE(controller->captureController().isCapturing());
    EXPECT_EQ(camera->openStreams(), 1);
    controller->toggleSendVideoOnAir({});
    // Sending is off by now, so the preview is the remaining reason. Allowing and then withdrawing
    // it must close the stream at once, as no events are processed before the check.
    controller->setPreviewAllowed(true);
    controller->setPreviewAllowed(false);
    EXPECT_EQ(camera->openStreams(), 0);
    EXPECT_FALSE(controller->captureController().isCapturing());
}

TEST(CapturePreviewRect, AspectFillCoversTheViewCentred)
{
    struct Case {
        QSizeF picture;
        QSizeF view;
        QRectF expected;
    };
    // The larger of the two scales is used and the overhang is split evenly. For 640 by 480 in 200
    // by 200 the scales are 0.3125 and 0.4167, giving 266.67 by 200 and x = (200 - 266.67) / 2 =
    // -33.33. A zero side or a NaN gives an empty rectangle at the origin.
    const Case cases[] = {
        {{320, 240}, {233, 175}, {-0.1666666666666572, 0, 233.33333333333331, 175}},
        {{640, 480}, {200, 200}, {-33.333333333333343, 0, 266.66666666666669, 200}},
        {{480, 640}, {200, 100}, {0, -83.333333333333329, 200, 266.66666666666663}},
        {{0, 240}, {200, 100}, {}},
        {{320, 240}, {0, 100}, {}},
        {{std::numeric_limits<double>::quiet_NaN(), 240}, {200, 100}, {}},
    };
    for (const Case& c : cases) {
        const QRectF r = CapturePreview::aspectFillRect(c.picture, c.view);
        // The tolerance absorbs rounding in the scaling. A NaN in the result would fail these
        // checks, so the last case proves that it is not passed on.
        EXPECT_NEAR(r.x(), c.expected.x(), 1e-9);
        EXPECT_NEAR(r.y(), c.expected.y(), 1e-9);
        EXPECT_NEAR(r.width(), c.expected.width(), 1e-9);
        EXPECT_NEAR(r.height(), c.expected.height(), 1e-9);
    }
}

}  // namespace
}  // namespace FSpace::Client
