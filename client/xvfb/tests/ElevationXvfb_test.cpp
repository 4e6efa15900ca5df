// A failed rights elevation between two documents of one encrypted meeting
// on the loopback session server. Ann, the moderator, shares her desktop (a
// private Xvfb with openbox) and gives Bob control. Bob's elevation dialog,
// in the forwarding state, hands the request to Ann; her platform answers
// -1, and Bob's dialog opens again with the failure's title.

#include "AbstractSessionController.h"
#include "DialogDriver.h"
#include "ElevationController.h"
#include "FComSettingsFile.h"
#include "FOCAccessRequest.h"
#include "FOCClient.h"
#include "FOCDesktopSharing.h"
#include "LoopbackSessionSlots.h"
#include "PeerProcess.h"
#include "PermissionDialogController.h"
#include "XvfbSession.h"
#include "document_join_kit.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>
#include <string>

using namespace FSpace;
using FSpace::Client::MyDocument;
using FSpace::Client::Testing::DialogDriver;
using FSpace::Client::Testing::processEventsUntil;

namespace {

// Typed into the elevation dialog's disabled fields; never to be found in a log.
const std::string MarkerName = "Mk-elevation-admin";
const std::string MarkerPassword = "Mk-9wX!elevation-pw";

class DocumentElevation : public kmo_client_test::DocumentJoinTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x.start()) << x.logs();
        display = std::make_unique<Testing::ScopedEnv>("DISPLAY", x.display().c_str());
        // The sessions read the desktop's proxy settings. Without a bus of
        // their own GIO would start a session bus tied to this display,
        // which ends with it, and GIO then ends the program with SIGTERM.
        bus = std::make_unique<Testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                                   ("unix:path=" + nowhere.file("bus")).c_str());
        // The sessions' controllers make their desktop sharing as the
        // program's do.
        FOCDesktopSharing::registerAsAdapter();
        DocumentJoinTest::SetUp();
        ASSERT_FALSE(HasFailure());
        // Engine pictures and commands travel on data channels; the
        // sharing and control grants in the policy's slots.
        FSpace::Server::LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = 1 << 20;
        script.useDirect = false;
        room.meetings.setJoinScript(script);
        room.layers.back()->useSlots(&slots);
    }
    void TearDown() override
    {
        DocumentJoinTest::TearDown();
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        kmo_bridge_test::releaseLayers(room);
        FOCDesktopSharingAdapter::registerFactory({});
        display.reset();
    }

    static std::shared_ptr<FOCDesktopSharing> sharingOf(const MyDocument& document)
    {
        return std::dynamic_pointer_cast<FOCDesktopSharing>(document.sessionController()->getDeskSharingAdapter());
    }

    Testing::XvfbSession x;
    std::unique_ptr<Testing::ScopedEnv> display;
    Testing::TempDir nowhere{"kmo-elevation-nobus"};
    std::unique_ptr<Testing::ScopedEnv> bus;
    FSpace::Server::LoopbackSessionSlots slots{room.meetings};
    FSpace::Server::LoopbackSessionChannels& channels = room.meetings.channels();
};

TEST_F(DocumentElevation, AFailedElevationOnTheControlledSideReopensTheControllersDialogWithTheFailure)
{
    // Ann opens the meeting as its moderator.
    MyDocument ann;
    const auto annsController = AbstractSessionController::initWithFeatures_settings(
        AbstractSessionController::FeaturesMeeting, settings);
    const auto annsSession = annsController->createMasterSessionFor_password_type_connection(
        "Ann", "", FComSettingsFile::SessionConference, "");
    ASSERT_TRUE(annsSession);
    log.routeHere();
    ann.initWithSession(annsController, annsSession);
    ASSERT_TRUE(processEventsUntil([&] { return log.contains("Session window shown: "); })) << log.text();
    number = annsSession->sessionId();
    ASSERT_GT(number, 0);

    kmo_bridge_test::addLink(room, &slots);
    MyDocument bob(joining(number, "Bob"));
    start(bob);
    ASSERT_TRUE(processEventsUntil([&] { return log.count(shownLine()) == 2; })) << log.text();
    const auto bobsSession = bob.sessionController()->getSession();
    const int annId = annsSession->getLocalClient()->clientId();
    const int bobId = bobsSession->getLocalClient()->clientId();
    ASSERT_TRUE(processEventsUntil([&] { return bobsSession->getDisplayNameOfClient(annId) == "Ann"; }));
    ASSERT_TRUE(processEventsUntil([&] { return annsSession->getDisplayNameOfClient(bobId) == "Bob"; }));

    const auto annsSharing = sharingOf(ann);
    const auto bobsSharing = sharingOf(bob);
    ASSERT_TRUE(annsSharing && bobsSharing);
    // Encrypted between the clients: the elevation request is sent only so.
    EXPECT_TRUE(annsSession->getFComSession()->UseClient2ClientEncryption());
    EXPECT_TRUE(bobsSession->getFComSession()->UseClient2ClientEncryption());

    // Ann presents and chooses Bob as her controller, as her participants
    // pane's choosers do. Her own sharing asks her first, in her access
    // dialog: the meeting's settings confirm even a moderator's sharing.
    annsSharing->setSharing(annId);
    annsSharing->setRemoteControlling_desktopSharingClient(bobId, annId);
    const auto& access = ann.permissionDialog();
    ASSERT_TRUE(processEventsUntil([&] { return access->permissionControl->isVisible(); })) << log.text();
    ASSERT_EQ(access->numberOfRows(), 1);
    EXPECT_EQ(access->entryAt(0)->accessRequest->name(), Client::PermissionDialogController::DesktopRequestName);
    access->shareButton->click();
    ASSERT_TRUE(processEventsUntil([&] { return bobsSharing->haveRemoteControl(); }, std::chrono::seconds(60)))
        << "ann sharing " << annsSharing->isSharing(annId) << " controlled " << annsSharing->isRemoteControlled(annId)
        << "; bob's view: sharing " << bobsSharing->isSharing(annId) << " controlled "
        << bobsSharing->isRemoteControlled(annId) << "\n"
        << log.text();
    // Bob's participants pane makes Ann his controlled client, whose
    // elevation state his sharing asks once: input needs no rights here.
    ASSERT_TRUE(processEventsUntil([&] { return bobsSharing->elevatedClients()[annId] == 1; }))
        << "elevation states known: " << bobsSharing->elevatedClients().size() << "\n"
        << log.text();

    // Bob asks for elevation, with no failure before, and confirms the
    // dialog in its forwarding state: whatever he types, the fields take
    // nothing.
    Client::ElevationController* elevation = bob.elevationController();
    const std::string failedLine = "Elevation request failed: ";
    QString firstTitle, reopenedTitle;
    bool forwarding = false;
    DialogDriver driver;
    driver.onDialog("authorizeElevationDialog", [&](QDialog& dialog) {
        firstTitle = elevation->titleLabel->text();
        DialogDriver::type(dialog, "nameField", QString::fromStdString(MarkerName));
        DialogDriver::type(dialog, "passwdField", QString::fromStdString(MarkerPassword));
        forwarding = elevation->forwardToButton->isChecked() && !elevation->forwardToButton->isEnabled() &&
                     !elevation->nameField->isEnabled() && !elevation->passwdField->isEnabled() &&
                     elevation->nameField->text().isEmpty() && elevation->passwdField->text().isEmpty();
        DialogDriver::click(dialog, "okButton");
    });
    driver.onDialog("authorizeElevationDialog", [&](QDialog& dialog) {
        reopenedTitle = elevation->titleLabel->text();
        // Both of Ann's listeners answer the one request; the second
        // failure, arriving while this dialog waits, asks nothing more.
        EXPECT_TRUE(processEventsUntil([&] {
            return log.count(failedLine) == 2 && log.contains("Elevation dialog: not asked, the dialog is already in use");
        })) << log.text();
        DialogDriver::click(dialog, "cancelButton");
    });
    bob.showRightsElevationDialogWith(std::nullopt);
    ASSERT_TRUE(driver.waitDone()) << log.text();
    ASSERT_TRUE(processEventsUntil([&] { return !elevation->isRunning(); }));
    EXPECT_TRUE(forwarding);

    // Ann got the request with an empty name and password, and her
    // platform refused it.
    EXPECT_EQ(log.count("Elevation Request from client: "), 1u) << log.text();
    EXPECT_TRUE(log.contains("Elevation Request from client: " + std::to_string(bobId) +
                             ", with userId: '', password length:0"))
        << log.text();
    // Bob's dialog asked again, with the failure's code and title.
    EXPECT_EQ(log.count(failedLine + "3"), 2u) << log.text();
    EXPECT_TRUE(log.contains("Elevation dialog: asking again after the failure 3")) << log.text();
    EXPECT_EQ(firstTitle.toStdString(), FFLocalizedText::shared()->stringForKey("MAC_RC_ELEVATIONDLG_TITLE"));
    const std::string failureTitle = FFLocalizedText::shared()->stringForKey("MAC_RC_ELEVATIONDLG_ERROR_TITLE");
    EXPECT_EQ(reopenedTitle.toStdString(),
              failureTitle.empty() ? std::string("Elevation request failed. Please try again") : failureTitle);
    EXPECT_FALSE(log.contains(MarkerPassword));
    EXPECT_FALSE(log.contains(MarkerName));
}

}  // namespace
