// The document joins the session its command line names on the loopback
// session server: the session layout once online, a refused join in the
// session error dialog, and closing the window leaves the session.

#include "AbstractSessionController.h"
#include "DialogDriver.h"
#include "FOCClient.h"
#include "UserController.h"
#include "FOCSessionUIController.h"
#include "RecordingSessionUIController.h"
#include "SessionErrorController.h"
#include "SessionInfoController.h"
#include "SideBarInfoController.h"
#include "document_join_kit.h"
#include "silent_listener.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <thread>

#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace FSpace;
using namespace FSpace::Testing;
using FSpace::Client::MyDocument;
using FSpace::Client::Testing::DialogDriver;
using FSpace::Client::Testing::processEventsUntil;

namespace {

using MyDocumentJoin = kmo_client_test::DocumentJoinTest;

TEST_F(MyDocumentJoin, JoinsWithTheGivenNameShowsTheLayoutAndLeavesOnClose)
{
    const std::unique_ptr<MyDocument> document = joined("Ann Lee");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(log.count(shownLine()), 1u);
    EXPECT_TRUE(document->isVisible());
    EXPECT_EQ(document->widgets().windowPages->currentWidget(), document->widgets().sessionPage);
    const auto held = room.meetings.session(number);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->members.size(), 1u);
    EXPECT_EQ(held->members[0].username, L"Ann Lee");
    ASSERT_NE(document->sessionController(), nullptr);
    const auto session = document->sessionController()->getSession();
    ASSERT_NE(session, nullptr);

    document->close();
    EXPECT_EQ(document->sessionController(), nullptr);
    EXPECT_FALSE(session->isOnline());
}

TEST_F(MyDocumentJoin, ClosingTheOnlyDocumentInTheRunningApplicationLeavesAndEndsIt)
{
    const std::unique_ptr<MyDocument> document = joined("Ann Lee");
    ASSERT_FALSE(HasFailure());
    const auto session = document->sessionController()->getSession();
    ASSERT_NE(session, nullptr);

    // The window closes inside the running loop; a loop still running after
    // 60 s ends with 3 instead of the quit's 0.
    QTimer::singleShot(0, document.get(), [&] { document->close(); });
    QObject fallback;
    QTimer::singleShot(std::chrono::seconds(60), &fallback, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(document->sessionController(), nullptr);
    EXPECT_FALSE(session->isOnline());
    EXPECT_TRUE(log.contains("Document: closing the session"));
}

// The user's full name, else the login name.
TEST_F(MyDocumentJoin, WithoutANameTheUsersDefaultNameJoins)
{
    const std::unique_ptr<MyDocument> document = joined(nullptr);
    ASSERT_FALSE(HasFailure());
    const auto held = room.meetings.session(number);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->members.size(), 1u);
    EXPECT_FALSE(MyDocument::defaultUserName().empty());
    EXPECT_EQ(narrowOf(held->members[0].username.c_str()), MyDocument::defaultUserName());
    document->close();
}

// The refusal reaches the form through the reason table; the modal dialog
// that repeats it is only logged. A client started to join quits soon after.
TEST_F(MyDocumentJoin, AnUnknownSessionShowsTheRefusalInTheFormAndQuitsAClientStartedToJoin)
{
    MyDocument document(joining(54321, "Ann Lee"));
    Client::DocumentTiming timing;
    timing.quitAfterFailedJoin = std::chrono::milliseconds(50);
    document.setTiming(timing);
    int quits = 0;
    document.setQuitHandler([&] { ++quits; });
    document.sessionErrorController()->setQuitHandler([&] { ADD_FAILURE() << "the error dialog quit"; });
    DialogDriver driver;
    driver.onDialog("dialogWindow", [&](QDialog& dialog) {
        ADD_FAILURE() << "an error dialog showed";
        DialogDriver::click(dialog, "okaybutton");
    });
    start(document);
    ASSERT_TRUE(processEventsUntil([&] { return quits == 1; })) << log.text();
    const Client::MyDocumentWidgets& widgets = document.widgets();
    EXPECT_EQ(document.selectedPageIndex(), Client::MyDocumentWidgets::FormIndex);
    EXPECT_FALSE(widgets.joinErrorMessage->text().isEmpty());
    EXPECT_TRUE(widgets.joinSessionButton->isVisibleTo(&document));
    EXPECT_TRUE(widgets.joinSessionId->isEnabled());
    EXPECT_TRUE(log.contains("Join failed. Error: " + widgets.joinErrorMessage->text().toStdString())) << log.text();
    EXPECT_FALSE(log.contains("Session window shown"));
    EXPECT_FALSE(log.contains("Language Value \"\" not found"));
    EXPECT_EQ(document.sessionController(), nullptr);
    document.close();
}

// A session with a password: the join asks for it in the form (reason 2
// keeps the session and the client), a wrong one is refused with its own
// texts, the right one joins; Return presses the join button each time.
TEST_F(MyDocumentJoin, APasswordIsAskedInTheFormUntilTheRightOneJoins)
{
    number = room.meetings.openSession(L"Pw-right-1");
    ASSERT_GT(number, 0);
    MyDocument document(joining(number, "Ann Lee"));
    int quits = 0;
    document.setQuitHandler([&] { ++quits; });
    const Client::MyDocumentWidgets& widgets = document.widgets();
    const FFLocalizedText& texts = *FFLocalizedText::shared();
    const auto shows = [&](const char* error, const char* hint) {
        return processEventsUntil([&] {
            return widgets.joinErrorMessage->text().toStdString() == texts.stringForKeyOrDefault(error) &&
                   widgets.joinErrorHint->text().toStdString() == texts.stringForKeyOrDefault(hint) &&
                   widgets.joinSessionPassword->isEnabled();
        });
    };
    start(document);
    ASSERT_TRUE(shows("ERROR_PASSWORDREQUIRED", "ERROR_HINT_PASSWORDREQUIRED")) << log.text();
    EXPECT_TRUE(document.sessionShouldRejoin());
    EXPECT_FALSE(widgets.joinSessionId->isVisibleTo(widgets.formPage));
    EXPECT_TRUE(widgets.joinSessionPassword->isVisibleTo(widgets.formPage));
    EXPECT_FALSE(widgets.joinSessionClientName->isEnabled());
    ASSERT_NE(document.sessionController(), nullptr);

    widgets.joinSessionPassword->setText("wrong");
    QTest::keyClick(widgets.joinSessionPassword, Qt::Key_Return);
    ASSERT_TRUE(shows("ERROR_INVALIDPASSWORD", "ERROR_HINT_INVALIDPASSWORD")) << log.text();

    widgets.joinSessionPassword->setText("Pw-right-1");
    QTest::keyClick(widgets.joinSessionPassword, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return log.contains(shownLine()); })) << log.text();
    EXPECT_EQ(document.viewingMode(), 2);
    const auto held = room.meetings.session(number);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->members.size(), 1u);
    EXPECT_EQ(held->members[0].username, L"Ann Lee");
    EXPECT_EQ(quits, 0);
    document.close();
}

// A server that takes the connection and says nothing, and a port where
// nothing listens: the counting status, then the time-out alert and the
// idle form; a client started to join quits after it.
TEST_F(MyDocumentJoin, ASilentOrAbsentServerTimesOutIntoTheIdleForm)
{
    int silentPort = 0;
    const FUniqueFd silent = silentLoopbackListener(8, silentPort);
    ASSERT_GE(silent.get(), 0);
    // A bound port without a listener refuses every connect.
    const FUniqueFd absent(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(absent.get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(absent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(absent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int absentPort = ntohs(address.sin_port);

    for (int port : {silentPort, absentPort}) {
        SCOPED_TRACE(port == silentPort ? "silent" : "absent");
        FRef<FOCSettings> pointed;
        pointed = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(pointed.isNull());
        pointed->getSettingsClass().strServerList =
            FGStr<wchar_t>((L"10000-99999:127.0.0.1:" + std::to_wstring(port) + L"\r\n").c_str());
        MyDocument document(joining(54321, "Ann Lee"));
        Client::DocumentTiming timing;
        timing.connectTimeout = std::chrono::milliseconds(1500);
        timing.elapsedShownFrom = std::chrono::milliseconds(300);
        timing.statusTick = std::chrono::milliseconds(100);
        timing.quitAfterFailedJoin = std::chrono::milliseconds(50);
        document.setTiming(timing);
        int quits = 0;
        document.setQuitHandler([&] { ++quits; });
        const Client::MyDocumentWidgets& widgets = document.widgets();
        const std::string connecting =
            FFLocalizedText::shared()->stringForKeyOrDefault("WINDOW_MAC_SESSION_STATE_CONNECTING");
        document.useSettings(pointed);
        document.checkForAutoStartAction();
        log.routeHere();
        ASSERT_TRUE(processEventsUntil([&] {
            return widgets.joinSessionConnectionStatus->text().toStdString().rfind(connecting + " ", 0) == 0;
        })) << log.text();
        EXPECT_TRUE(widgets.joinProgressBar->isVisibleTo(widgets.formPage));
        ASSERT_TRUE(processEventsUntil([&] { return document.findChild<QMessageBox*>("timeOutAlert") != nullptr; }))
            << log.text();
        auto* alert = document.findChild<QMessageBox*>("timeOutAlert");
        EXPECT_EQ(alert->windowTitle(), "Alert");
        EXPECT_EQ(alert->text(), "TimeOut! Session aborted!");
        EXPECT_TRUE(widgets.joinSessionButton->isVisibleTo(widgets.formPage));
        EXPECT_FALSE(widgets.joinProgressBar->isVisibleTo(widgets.formPage));
        EXPECT_EQ(document.sessionController(), nullptr);
        ASSERT_TRUE(processEventsUntil([&] { return quits == 1; }));
        alert->close();
        document.close();
    }
}

// Idle sleep during a session: the first request refused, a wake-up makes
// the next one a first again, the second accepted with the session removed;
// a forced sleep past the window after a refusal ends the client.
TEST_F(MyDocumentJoin, SleepIsRefusedOnceThenAcceptedAndAForcedSleepLaterEndsTheClient)
{
    const std::unique_ptr<MyDocument> document = joined("Ann Lee");
    ASSERT_FALSE(HasFailure());
    Client::DocumentTiming timing;
    timing.sleepWindow = std::chrono::milliseconds(0);
    document->setTiming(timing);
    int quits = 0;
    document->setQuitHandler([&] { ++quits; });
    document->systemWillSleep();
    EXPECT_TRUE(log.contains("System will sleep."));
    EXPECT_FALSE(log.contains("System will sleep, terminating app"));
    EXPECT_FALSE(document->canSystemSleep());
    EXPECT_TRUE(document->didRejectSystemSleepRequest());
    document->systemDidWakeup();
    EXPECT_FALSE(document->canSystemSleep());
    EXPECT_TRUE(document->canSystemSleep());
    EXPECT_TRUE(log.contains("System Sleep request accepted"));
    ASSERT_TRUE(processEventsUntil([&] { return document->sessionController() == nullptr; }));
    EXPECT_TRUE(document->canSystemSleep());
    EXPECT_TRUE(log.contains("System Sleep request accepted: No session"));
    // The refusal lies further back than the window (0 here).
    document->systemWillSleep();
    EXPECT_TRUE(log.contains("System will sleep, terminating app"));
    EXPECT_TRUE(document->isEndingWithApplication());
    ASSERT_TRUE(processEventsUntil([&] { return quits == 1; }));
}

TEST_F(MyDocumentJoin, WithoutASessionNumberNothingIsJoined)
{
    MyDocument document;
    document.useSettings(settings);
    document.checkForAutoStartAction();
    EXPECT_EQ(document.sessionController(), nullptr);
    EXPECT_TRUE(log.contains("Document: no session to join"));
}

// The client the service starts for a remote start ("-remoteaccess") has the
// remote-access client's features (no chat) and ends with its session; a
// meeting client chats and shows its end page when the session closes.
TEST_F(MyDocumentJoin, TheRemoteAccessClientHasNoChatAndEndsWithItsSession)
{
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote access" : "meeting");
        number = room.meetings.openSession(L"");
        ASSERT_GT(number, 0);
        if (remote)
            kmo_bridge_test::addLink(room);
        Client::ClientCommandLine commandLine = joining(number, "Ann Lee");
        commandLine.remoteAccess = remote;
        auto document = std::make_unique<MyDocument>(commandLine);
        start(*document);
        ASSERT_TRUE(processEventsUntil([&] { return log.contains(shownLine()); })) << log.text();
        const std::shared_ptr<AbstractSessionController> controller = document->sessionController();
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(controller->featureSet(), remote ? AbstractSessionController::FeaturesRemoteAccess
                                                   : AbstractSessionController::FeaturesMeeting);
        EXPECT_EQ(controller->getChatAdapter() == nullptr, remote);
        const std::shared_ptr<FOCSession> session = controller->getSession();
        ASSERT_NE(session, nullptr);
        // The session's adoption names it and the none before it; the line
        // is in the session's own log, which took the process log when the
        // session was made.
        char adopted[64];
        std::snprintf(adopted, sizeof adopted, "initWithSession %p FOCSession(", static_cast<void*>(session.get()));
        const std::string transfers = session->getSessionTransferLog();
        EXPECT_NE(transfers.find(adopted), std::string::npos) << transfers;
        EXPECT_NE(transfers.find(" id: " + std::to_string(number) + ", previous: (nil) (null) id: 0"),
                  std::string::npos)
            << transfers;

        // The bridge reports the session's closure.
        const std::string closure = session->description() + ": sessionClosure delegate called, code 3, reason: 4";
        controller->getUIController()->session_sessionClosure_reason_description(session, 3, 4, "");
        ASSERT_TRUE(processEventsUntil([&] { return document->sessionController() == nullptr; })) << log.text();
        EXPECT_TRUE(log.contains(closure)) << log.text();
        if (remote) {
            EXPECT_TRUE(processEventsUntil([&] { return !document->isVisible(); }));
            EXPECT_TRUE(log.contains("NSDocument close done"));
        } else {
            EXPECT_TRUE(document->isVisible());
            EXPECT_EQ(document->selectedPageIndex(), Client::MyDocumentWidgets::FinishIndex);
            document->close();
        }
        document.reset();
        ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    }
}

// The participants pane hears of participants of the document's session
// only: callbacks naming another session leave its lists as they are.
TEST_F(MyDocumentJoin, ParticipantCallbacksOfAnotherSessionLeaveTheListsAlone)
{
    const std::unique_ptr<MyDocument> document = joined("Ann Lee");
    ASSERT_FALSE(HasFailure());
    Client::UserController* users = document->widgets().groups.users;
    ASSERT_NE(users, nullptr);
    // The lists' refresh takes the marks of the join; then nothing else
    // refreshes them.
    ASSERT_TRUE(processEventsUntil([&] { return !users->doUpdateUserList(); }));
    users->stopTimer();
    const auto controller = document->sessionController();
    const auto other = AbstractSessionController::initWithFeatures_settings(0, settings);
    const std::shared_ptr<FOCSession> elsewhere =
        other->createClientSessionFor_sessionID_password_joinV2Text_connection("Bo", "123", "", "", "");
    ASSERT_NE(elsewhere, nullptr);
    const auto guest = std::make_shared<FOCClient>(77, false, "Guest");
    const std::shared_ptr<FOCSessionUIController> ui = controller->getUIController();
    std::thread([&] {
        ui->client_joinedSession(guest, elsewhere);
        ui->client_updatedInSession(guest, elsewhere);
        ui->client_leftSession_sessionWillClose(guest, elsewhere, false);
    }).join();
    Client::Testing::processPendingEvents();
    EXPECT_FALSE(users->doUpdateUserList());
    std::thread([&] { ui->client_updatedInSession(guest, controller->getSession()); }).join();
    EXPECT_TRUE(processEventsUntil([&] { return users->doUpdateUserList(); }));
    other->shutdownSession();
    document->close();
}

// A moderator's support session locks itself once the second party is in,
// when the settings ask for it: the server holds it locked and the
// information pane shows the lock. A third participant, after the moderator
// opened it again, changes nothing; without the setting nothing locks.
class SupportSessionLock : public kmo_client_test::DocumentJoinTest {
protected:
    void TearDown() override
    {
        for (Guest& guest : guests) {
            guest.controller->shutdownSession();
            guest.ui->release();
        }
        DocumentJoinTest::TearDown();
    }
    struct Guest {
        std::shared_ptr<AbstractSessionController> controller;
        std::shared_ptr<Testing::RecordingSessionUIController> ui =
            std::make_shared<Testing::RecordingSessionUIController>();
        std::shared_ptr<FOCSession> session;
    };
    // A participant of the session, online.
    bool join(int32_t session, const std::string& name)
    {
        kmo_bridge_test::addLink(room);
        Guest& guest = guests.emplace_back();
        guest.controller = AbstractSessionController::initWithFeatures_settings(0, settings);
        guest.controller->setUIController(guest.ui);
        guest.session = guest.controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
            name, std::to_string(session), "", "", "");
        if (!guest.session)
            return false;
        guest.controller->setupSession_withAppFilter(guest.session, nullptr);
        guest.controller->startSession();
        return processEventsUntil([&] { return guest.session->isOnline(); });
    }
    bool held(int32_t session, bool locked, size_t members)
    {
        return processEventsUntil([&] {
            const auto found = room.meetings.session(session);
            return found && found->locked == locked && found->members.size() == members;
        });
    }
    std::deque<Guest> guests;
};

TEST_F(SupportSessionLock, TheSecondPartyLocksTheSessionWhenTheSettingsSaySo)
{
    for (const bool autoLock : {true, false}) {
        SCOPED_TRACE(autoLock ? "auto lock" : "no lock");
        settings->getSettingsClass().flagSupportAutoLockSession = autoLock;
        if (autoLock == false)
            kmo_bridge_test::addLink(room);
        const size_t shown = log.count("Session window shown: ");
        MyDocument document;
        document.useSettings(settings);
        document.navigateToCreateSupportView();
        document.widgets().joinSessionClientName->setText("Moderator");
        document.clickedOnConnectSession();
        log.routeHere();
        ASSERT_TRUE(processEventsUntil([&] { return log.count("Session window shown: ") > shown; })) << log.text();
        const std::shared_ptr<FOCSession> session = document.sessionController()->getSession();
        ASSERT_EQ(session->getSessionType(), 1);
        const int32_t id = session->sessionId();
        Client::SessionInfoController* info = document.widgets().groups.sessionInfo;
        ASSERT_NE(info, nullptr);
        QAbstractButton* lock = info->lockedSegments->button(Client::SessionInfoController::LockedTag);
        ASSERT_NE(lock, nullptr);
        EXPECT_FALSE(lock->isChecked());

        ASSERT_TRUE(join(id, "Ann Lee"));
        ASSERT_TRUE(held(id, autoLock, 2));
        if (autoLock)
            EXPECT_TRUE(processEventsUntil([&] { return lock->isChecked(); }));
        // Open again by hand: a third participant does not lock it.
        session->setSessionLocked(false);
        ASSERT_TRUE(held(id, false, 2));
        ASSERT_TRUE(join(id, "Bo Lee"));
        ASSERT_TRUE(held(id, false, 3));
        document.close();
        for (Guest& guest : guests)
            guest.controller->shutdownSession();
        ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    }
}

}  // namespace
