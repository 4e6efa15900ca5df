// The document's dialogs over a session joined on the loopback session
// server: the session's errors reach the error dialog while the document
// has the session, the PIN window of a pending grant runs the PIN dialog,
// the login entry stops the connect timeout while it waits, a refused login
// asks again (with a new password when the server wants one), and a peer's
// reboot request asks the user, naming the peer.

#include "AbstractSessionController.h"
#include "CriticalDialogSync.h"
#include "DialogDriver.h"
#include "FComSession.h"
#include "FComSettingsFile.h"
#include "FOCChat.h"
#include "FOCClient.h"
#include "FOCSessionUIController.h"
#include "FOCWindowManager.h"
#include "FSysInfoPaths.h"
#include "FWindowManager.h"
#include "AutoStartRules.h"
#include "FSysRoot.h"
#include "ServiceSocket.h"
#include "ChangePwdController.h"
#include "LoginController.h"
#include "DocumentSessionUIController.h"
#include "LoopbackSessionServices.h"
#include "HttpRelay.h"
#include "ModalSheet.h"
#include "PeerProcess.h"
#include "ProxyController.h"
#include "PinController.h"
#include "RebootConsentDialog.h"
#include "RemoteTools.h"
#include "SessionErrorController.h"
#include "document_join_kit.h"

#include <gtest/gtest.h>

#include <QMessageBox>

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;
using FSpace::Client::CriticalDialogSync;
using FSpace::Client::MyDocument;
using FSpace::Client::Testing::DialogDriver;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::processPendingEvents;
using FSpace::Client::Testing::WorkerCall;

namespace {

// Session error 14 reached the form: the failed-login text, the join
// cancelled.
bool loginFailedShown(const MyDocument& document)
{
    const QString text = QString::fromStdString(FFLocalizedText::shared()->stringForKeyOrDefault("PERMDLG_PM_LOGINFAILED"));
    return !text.isEmpty() && document.widgets().joinErrorMessage->text() == text &&
           !document.widgets().joinProgressBar->isVisibleTo(document.widgets().formPage);
}

using Answer = std::optional<FOCDictionary>;
// Typed in the dialogs; never to be found in a log.
const QString MarkerPassword = "Mk-9wX!document-pw";

// Where the session's logbook goes for a case: kept in memory as its
// transfer log, or written as a file into the user log folder, as the
// program does when given a transfer-log folder. The folder is the case's
// own either way.
class LogTrail {
public:
    explicit LogTrail(FComSession::_LogBookType kind) : kind(kind)
    {
        EXPECT_TRUE(m_folder.ok());
        FSysInfoPaths::setUserLogDirW(FGStr<wchar_t>(m_folder.path().c_str()).c_str());
        FComSession::setLogBookType(kind);
    }
    ~LogTrail()
    {
        FComSession::setLogBookType(m_saved);
        FSysInfoPaths::setUserLogDirW(nullptr);
    }
    LogTrail(const LogTrail&) = delete;
    LogTrail& operator=(const LogTrail&) = delete;

    // Every file in the log folder, one after the other.
    std::string files() const
    {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.path())) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            all += entry.path().filename().string() + ":\n" + text.str() + "\n";
        }
        return all;
    }

    const FComSession::_LogBookType kind;

private:
    const FComSession::_LogBookType m_saved = FComSession::getLogBookType();
    TempDir m_folder{"kmo-log-trail"};
};

std::string logBookName(FComSession::_LogBookType kind)
{
    return kind == FComSession::LogBookTypeFile ? "LogFiles" : "TransferLog";
}

class DocumentSessionDialogs : public kmo_client_test::DocumentJoinTest {
protected:
    // The session's window manager reports an error, on a thread of its own
    // as the engine does.
    static void raiseError(MyDocument& document, int reason, int mode, bool show)
    {
        const FRef<FSpace::window_manager> manager = document.sessionController()->getWindowManager()->getWindowManager();
        ASSERT_TRUE(manager);
        FWindowManager::DisplayErrorArg arg;
        arg.bShow = show;
        arg.desc.iReason = reason;
        arg.desc.iCode = 7;
        arg.desc.strDescription = FGStr<wchar_t>(L"APPTITLE");
        arg.desc.strHint = FGStr<wchar_t>(L"PERMDLG_LBL_TEXT");
        arg.desc.iMode = mode;
        arg.strText = FGStr<wchar_t>(L"extra <b>text</b>");
        std::thread worker([&] { manager->DisplayError.raise(nullptr, arg); });
        worker.join();
    }

    // The details text of a session error reported now: the error window's
    // Details show it, with the last errors of the session's logbook.
    static std::string errorDetails(MyDocument& document)
    {
        Client::SessionErrorController& errors = *document.sessionErrorController();
        std::string details;
        // The details run their own loop inside the error window's step.
        DialogDriver errorWindow, detailsWindow;
        errorWindow.onDialog("dialogWindow", [](QDialog& dialog) { DialogDriver::click(dialog, "detailsButton"); });
        detailsWindow.onDialog("detailsDialogWindow", [&](QDialog& dialog) {
            details = errors.errorMessage->toPlainText().toStdString();
            DialogDriver::click(dialog, "detailsOkaybutton");
        });
        // Reason 2 keeps the client running after the modal error.
        raiseError(document, 2, FErrorController::dkModal, true);
        EXPECT_TRUE(errorWindow.waitDone());
        EXPECT_TRUE(detailsWindow.done());
        EXPECT_NE(details.find("extra <b>text</b>"), std::string::npos) << details;
        return details;
    }

    // The typed secrets are in none of the places a line can be written
    // to: the process log, the session's logbook (its transfer log, or its
    // file in the log folder), the error details. The logbook must hold the
    // session's lines, so that a secret there would have been found.
    void expectSecretsKept(const LogTrail& trail, const std::string& transfers, const std::string& details,
                           const std::vector<QString>& secrets)
    {
        const std::string files = trail.files();
        if (trail.kind == FComSession::LogBookTypeFile)
            EXPECT_NE(files.find("Version Info:"), std::string::npos) << "no session logbook in the folder: " << files;
        else
            EXPECT_NE(transfers.find("Version Info:"), std::string::npos) << transfers;
        for (const QString& secret : secrets) {
            const std::string text = secret.toStdString();
            SCOPED_TRACE(text);
            EXPECT_FALSE(log.contains(text));
            EXPECT_EQ(transfers.find(text), std::string::npos) << transfers;
            EXPECT_EQ(files.find(text), std::string::npos) << files;
            EXPECT_EQ(details.find(text), std::string::npos) << details;
        }
    }
};

TEST(CriticalDialogSync, OverlappingDialogsKeepTheClockStoppedUntilTheLastEnds)
{
    CriticalDialogSync sync;
    EXPECT_FALSE(sync.bypassTimeOut());
    CriticalDialogSync::Clock::time_point innerEnd;
    {
        CriticalDialogSync::Bypass login(sync);
        EXPECT_TRUE(sync.bypassTimeOut());
        {
            // A session error arrives while the login waits.
            CriticalDialogSync::Bypass error(sync);
        }
        EXPECT_TRUE(sync.bypassTimeOut());
        innerEnd = sync.timeStartedSession();
    }
    EXPECT_FALSE(sync.bypassTimeOut());
    EXPECT_GE(sync.timeStartedSession(), innerEnd);
}

TEST_F(DocumentSessionDialogs, TheSessionsErrorsReachTheErrorDialogAndAModalOneQuitsUnlessItsReasonIs2Or3)
{
    struct Case {
        const char* name;
        int reason;
        int mode;
        bool modal;
        int quits;
    };
    const Case cases[] = {
        {"modal, reason 1", 1, FErrorController::dkModal, true, 1},
        {"modal, reason 14", 14, FErrorController::dkModal, true, 1},
        {"modal, reason 2", 2, FErrorController::dkModal, true, 0},
        {"modal, reason 3", 3, FErrorController::dkModal, true, 0},
        {"floating, reason 1", 1, FErrorController::dkModeless, false, 0},
    };
    const std::unique_ptr<MyDocument> document = joined("Ann Lee");
    ASSERT_FALSE(HasFailure());
    Client::SessionErrorController& errors = *document->sessionErrorController();
    int quits = 0;
    errors.setQuitHandler([&] { ++quits; });
    const auto session = document->sessionController()->getSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quits = 0;
        const CriticalDialogSync::Clock::time_point before = document->criticalDialogSync()->timeStartedSession();
        bool sawModal = false;
        DialogDriver driver;
        if (c.modal) {
            driver.onDialog("dialogWindow", [&](QDialog& dialog) {
                sawModal = dialog.isModal();
                EXPECT_EQ(errors.dialogTitleText->text().toStdString(),
                          FFLocalizedText::shared()->stringForKey("APPTITLE"));
                EXPECT_EQ(errors.session(), session);
                DialogDriver::click(dialog, "okaybutton");
            });
        }
        raiseError(*document, c.reason, c.mode, true);
        if (c.modal) {
            ASSERT_TRUE(driver.waitDone());
            EXPECT_TRUE(sawModal);
        } else {
            ASSERT_TRUE(processEventsUntil([&] { return errors.dialogWindow->isVisible(); }));
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
            QTest::mouseClick(errors.okaybutton, Qt::LeftButton);
        }
        ASSERT_TRUE(processEventsUntil([&] { return !errors.isRunning() && !errors.dialogWindow->isVisible(); }));
        EXPECT_EQ(quits, c.quits);
        // The timeout's clock started again once the error was handed on.
        EXPECT_GT(document->criticalDialogSync()->timeStartedSession(), before);
        EXPECT_FALSE(document->criticalDialogSync()->bypassTimeOut());
    }
    document->close();
}

TEST_F(DocumentSessionDialogs, AWithdrawnErrorGoesAndAClosedDocumentShowsNoneOfItsSessionsErrors)
{
    const std::unique_ptr<MyDocument> document = joined("Ann Lee");
    ASSERT_FALSE(HasFailure());
    Client::SessionErrorController& errors = *document->sessionErrorController();
    int quits = 0;
    errors.setQuitHandler([&] { ++quits; });
    raiseError(*document, 5, FErrorController::dkModeless, true);
    ASSERT_TRUE(processEventsUntil([&] { return errors.dialogWindow->isVisible(); }));
    raiseError(*document, 5, FErrorController::dkModeless, false);
    ASSERT_TRUE(processEventsUntil([&] { return !errors.dialogWindow->isVisible(); }));
    EXPECT_EQ(errors.session(), nullptr);

    // The floating error is open when the document closes: it goes, and a
    // later error of the session (it is still closing) shows nothing.
    raiseError(*document, 5, FErrorController::dkModeless, true);
    ASSERT_TRUE(processEventsUntil([&] { return errors.dialogWindow->isVisible(); }));
    const auto controller = document->sessionController();
    const auto session = controller->getSession();
    document->close();
    EXPECT_FALSE(errors.dialogWindow->isVisible());
    // The session controller still hands its errors to the document's side.
    ASSERT_NE(controller->getUIController(), nullptr);
    std::thread worker([&] {
        controller->sessionObject_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
            session, 5, 1, true, "APPTITLE", "", "", true);
    });
    worker.join();
    processPendingEvents();
    EXPECT_FALSE(errors.dialogWindow->isVisible());
    EXPECT_FALSE(errors.isRunning());
    EXPECT_EQ(quits, 0);
}

// A connection still being made is never reported lost: no error dialog
// stops the form's clock, and the form's own time-out ends the attempt with
// its alert.
TEST_F(DocumentSessionDialogs, ALostConnectionWhileConnectingLeavesTheFormsTimeOutToEndIt)
{
    // The join stays unanswered: the session never comes online.
    room.meetings.withhold("SessionConnectReply", true);
    number = room.meetings.openSession(L"");
    auto document = std::make_unique<MyDocument>(joining(number, "Ann Lee"));
    Client::DocumentTiming timing;
    timing.connectTimeout = std::chrono::milliseconds(3000);
    timing.statusTick = std::chrono::milliseconds(50);
    document->setTiming(timing);
    int quits = 0;
    document->setQuitHandler([&] { ++quits; });
    start(*document);
    ASSERT_TRUE(processEventsUntil([&] { return room.received(0, "SessionConnect").size() == 1; }));
    const auto controller = document->sessionController();
    ASSERT_NE(controller, nullptr);
    const auto session = controller->getSession();
    Client::SessionErrorController& errors = *document->sessionErrorController();
    const CriticalDialogSync::Clock::time_point before = document->criticalDialogSync()->timeStartedSession();
    for (const char* description : {"ERROR_CONNECTION_LOST", "ERROR_RECONNECTING"}) {
        std::thread worker([&] {
            controller
                ->sessionObject_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
                    session, 3, 1, false, description, "ERROR_HINT_CONNECTION_LOST", "", true);
        });
        worker.join();
    }
    processPendingEvents();
    EXPECT_FALSE(errors.dialogWindow->isVisible());
    EXPECT_EQ(document->criticalDialogSync()->timeStartedSession(), before);
    EXPECT_TRUE(log.contains("Session error dialog not shown: the connection is still being made")) << log.text();
    ASSERT_TRUE(processEventsUntil([&] { return log.contains("Document: the connection timed out"); })) << log.text();
    EXPECT_NE(document->findChild<QMessageBox*>("timeOutAlert"), nullptr);
    EXPECT_FALSE(errors.dialogWindow->isVisible());
    room.meetings.withhold("SessionConnectReply", false);
    document->close();
}

TEST_F(DocumentSessionDialogs, APendingGrantsPinRunsThePinDialogUntilTheGrantGoesOn)
{
    struct Case {
        const char* name;
        bool cancel;
    };
    for (const Case c : {Case{"grant goes on", false}, Case{"cancelled", true}}) {
        SCOPED_TRACE(c.name);
        // Each join comes in on a link of its own.
        if (c.cancel)
            kmo_bridge_test::addLink(room);
        const size_t link = room.layers.size() - 1;
        // The join stays unanswered while the grant is pending.
        room.meetings.withhold("SessionConnectReply", true);
        number = room.meetings.openSession(L"");
        // What the PIN dialog hands back to the document.
        std::vector<FOCDictionary> answers;
        auto document = std::make_unique<MyDocument>(joining(number, "Ann Lee"));
        start(*document);
        ASSERT_TRUE(processEventsUntil([&] { return room.received(link, "SessionConnect").size() == 1; }));
        const CriticalDialogSync::Clock::time_point before = document->criticalDialogSync()->timeStartedSession();
        Client::PinController& pin = *document->pinController();
        QObject::connect(&pin, &Client::PinController::answered,
                         [&answers](const FOCDictionary& answer) { answers.push_back(answer); });
        bool bypassing = false;
        DialogDriver driver;
        driver.onDialog("pinDialog", [&](QDialog& dialog) {
            EXPECT_EQ(pin.pinTextField->text(), "4711");
            EXPECT_FALSE(pin.pinTextField->isEnabled());
            bypassing = document->criticalDialogSync()->bypassTimeOut();
            if (c.cancel) {
                DialogDriver::click(dialog, "cancelButton");
                return;
            }
            room.meetings.withhold("SessionConnectReply", false);
            room.layers.at(link)->pushRecord("<XMLRPCGrantAccessPending><bNotAuthorized>0</bNotAuthorized>"
                                          "<strAuthorizationPIN></strAuthorizationPIN></XMLRPCGrantAccessPending>");
        });
        room.layers.at(link)->pushRecord("<XMLRPCGrantAccessPending><bNotAuthorized>1</bNotAuthorized>"
                                      "<strAuthorizationPIN>4711</strAuthorizationPIN></XMLRPCGrantAccessPending>");
        ASSERT_TRUE(driver.waitDone());
        ASSERT_TRUE(processEventsUntil([&] { return !pin.isRunning(); }));
        EXPECT_TRUE(bypassing);
        EXPECT_FALSE(document->criticalDialogSync()->bypassTimeOut());
        EXPECT_GT(document->criticalDialogSync()->timeStartedSession(), before);
        if (c.cancel) {
            // Reason 14 cancels the join with the failed-login text.
            ASSERT_TRUE(processEventsUntil([&] { return loginFailedShown(*document); })) << log.text();
            EXPECT_TRUE(answers.empty());
            room.meetings.withhold("SessionConnectReply", false);
        } else {
            // The session hid its PIN window: that answered with the PIN.
            EXPECT_EQ(answers, (std::vector<FOCDictionary>{{{"PIN", std::string("4711")}}}));
            // The grant went on: the join is sent again and the session opens.
            ASSERT_TRUE(processEventsUntil([&] { return log.contains(shownLine()); })) << log.text();
            EXPECT_EQ(room.received(link, "SessionConnect").size(), 2u);
            EXPECT_FALSE(log.contains("PIN entry was cancelled"));
        }
        document->close();
    }
}

// The window manager's notices of the login window ask for the login
// whatever visibility they carry (the core never records that window
// shown); the PIN window's shows the PIN dialog, and any other of its
// notices ends that dialog as continued.
TEST_F(DocumentSessionDialogs, LoginWindowNoticesAskForTheLoginAndThePinWindowsEndThePinDialog)
{
    const std::unique_ptr<MyDocument> document = joined("Ann Lee");
    ASSERT_FALSE(HasFailure());
    const std::shared_ptr<FOCSessionUIController> ui = document->sessionController()->getUIController();
    const auto notice = [&](int64_t type, int64_t visibility, const std::string& extra) {
        std::thread bridge([&] {
            ui->windowManager_stateChanged(nullptr, {{"windowType", type},
                                                     {"windowVisibility", visibility},
                                                     {"windowAccess", int64_t(1)},
                                                     {"windowExtraData", extra}});
        });
        bridge.join();
    };
    for (const int64_t visibility : {int64_t(1), int64_t(2)}) {
        SCOPED_TRACE("login window, visibility " + std::to_string(visibility));
        DialogDriver driver;
        driver.onDialog("authorizationPasswordDialog",
                        [&](QDialog& dialog) { DialogDriver::click(dialog, "cancelButton"); });
        notice(8, visibility, "NOPIN");
        EXPECT_TRUE(driver.waitDone());
        ASSERT_TRUE(processEventsUntil([&] { return !document->loginController()->isRunning(); }));
    }
    Client::PinController& pin = *document->pinController();
    std::vector<FOCDictionary> answers;
    QObject::connect(&pin, &Client::PinController::answered,
                     [&answers](const FOCDictionary& answer) { answers.push_back(answer); });
    DialogDriver driver;
    driver.onDialog("pinDialog", [&](QDialog&) {
        EXPECT_EQ(pin.pinTextField->text(), "4711");
        notice(10, 2, "NOPIN");
    });
    notice(10, 1, "4711");
    ASSERT_TRUE(driver.waitDone());
    ASSERT_TRUE(processEventsUntil([&] { return !pin.isRunning(); }));
    EXPECT_EQ(answers, (std::vector<FOCDictionary>{{{"PIN", std::string("4711")}}}));
    document->close();
}

// A reservation not started yet names its start with the medium date and
// the short time of the user's locale; an unknown one cancels.
TEST_F(DocumentSessionDialogs, AReservationNotStartedNamesItsStartInTheMediumDate)
{
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::unique_ptr<MyDocument> document = joined("Ann Lee");
    ASSERT_FALSE(HasFailure());
    const auto controller = document->sessionController();
    const std::shared_ptr<FOCSession> session = controller->getSession();
    const QDateTime start(QDate(2030, 1, 2), QTime(15, 4));
    const FOCDate date{std::chrono::milliseconds(start.toMSecsSinceEpoch())};
    controller->getUIController()->session_joinReservationError_date(session, 101, date);
    const QLabel* hint = document->widgets().joinErrorHint;
    const QString started = QString::fromStdString(FFLocalizedText::shared()->stringForKey("SESSIONPLANNER_NOTSTARTED"));
    ASSERT_TRUE(processEventsUntil([&] { return !hint->text().isEmpty(); }));
    EXPECT_EQ(hint->text(), started + " Jan 2, 2030 " + QLocale().toString(start.time(), QLocale::ShortFormat));
    EXPECT_EQ(document->widgets().joinErrorMessage->text().toStdString(),
              FFLocalizedText::shared()->stringForKey("SESSIONPLANNER_NOTSTARTED_NOTIME"));
    QLocale::setDefault(saved);
    document->close();
}

TEST_F(DocumentSessionDialogs, TheLoginEntryStopsTheConnectTimeoutWhileTheUserTypes)
{
    LogTrail trail(FComSession::LogBookTypeFile);
    const std::unique_ptr<MyDocument> document = joined("Ann Lee");
    ASSERT_FALSE(HasFailure());
    const auto controller = document->sessionController();
    const auto session = controller->getSession();
    const CriticalDialogSync::Clock::time_point before = document->criticalDialogSync()->timeStartedSession();
    bool bypassing = false;
    DialogDriver driver;
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        bypassing = document->criticalDialogSync()->bypassTimeOut();
        DialogDriver::logIn(dialog, "alice", MarkerPassword);
    });
    // The session's worker asks through the session controller, as the
    // session does.
    WorkerCall<Answer> worker([&] { return controller->sessionObject_getLoginAuthorizationForUserName(session, {}); });
    ASSERT_TRUE(processEventsUntil([&] { return worker.returned(); }));
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(bypassing);
    EXPECT_FALSE(document->criticalDialogSync()->bypassTimeOut());
    EXPECT_GT(document->criticalDialogSync()->timeStartedSession(), before);
    ASSERT_TRUE(worker.answer().has_value());
    EXPECT_EQ(std::get<std::string>(worker.answer()->at("userName")), "alice");
    EXPECT_EQ(std::get<std::string>(worker.answer()->at("password")), MarkerPassword.toStdString());
    const std::string details = errorDetails(*document);
    document->close();
    expectSecretsKept(trail, "", details, {MarkerPassword});
}

// A server that wants its user logged in before a session opens: the first
// open is refused with 14, and logins are checked against alice's account.
class DocumentLogin : public DocumentSessionDialogs {
protected:
    void SetUp() override
    {
        DocumentSessionDialogs::SetUp();
        room.layers.back()->useServices(&services);
        services.addAccount(L"alice", aliceAccount());
        services.setLoginRefusal(13, 1);
        LoopbackSessionMeetings::Refusal refusal;
        refusal.code = 14;
        refusal.text = L"login required";
        refusal.times = 1;
        room.meetings.refuse(LoopbackSessionMeetings::Request::Open, refusal);
    }
    void TearDown() override
    {
        DocumentSessionDialogs::TearDown();
        for (auto& layer : room.layers)
            layer->useServices(nullptr);
    }

    // The document's session is a moderator's, opened on the room.
    void openAsModerator(MyDocument& document)
    {
        document.useSettings(settings);
        const auto controller = AbstractSessionController::initWithFeatures_settings(
            AbstractSessionController::FeaturesMeeting, settings);
        const auto session = controller->createMasterSessionFor_password_type_connection(
            "Ann Lee", "", FComSettingsFile::SessionConference, "");
        ASSERT_TRUE(session);
        log.routeHere();
        document.initWithSession(controller, session);
    }

    // Alice's account on the server, with the right password.
    static LoopbackSessionServices::LoginAccount aliceAccount()
    {
        LoopbackSessionServices::LoginAccount alice;
        alice.password = RightPassword.toStdWString();
        alice.displayName = L"Alice A";
        alice.guidUser = AliceGuid;
        return alice;
    }

    static inline const QString RightPassword = "Mk-9wX!login-right";
    static inline const FGUID AliceGuid = FGUID(FStrToken<wchar_t>(L"{6A1C3E52-0B7D-4F28-9E11-3D5A7C2B8F40}"));
    LoopbackSessionServices services;
};

// The login case with each kind of session logbook.
class DocumentLoginTrail : public DocumentLogin, public ::testing::WithParamInterface<FComSession::_LogBookType> {};

// The open comes back with 14: the session's login window makes the
// document ask on the GUI thread, with the connect timeout stopped. A wrong
// password is refused by the server and the dialog asks again with the
// refusal's text and the name kept; the right one logs alice in, after
// which the session opens and the document shows it. Cancelling instead
// reports the session error 14. Neither password is in a log, the
// session's logbook or the error details.
TEST_P(DocumentLoginTrail, AnOpenThatNeedsALoginAsksForItAndGoesOnceTheServerAcceptsIt)
{
    LogTrail trail(GetParam());
    MyDocument document;
    Client::LoginController& login = *document.loginController();
    QString secondError;
    QWidget* secondFocus = nullptr;
    QString secondName;
    bool bypassing = false;
    DialogDriver driver;
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        bypassing = document.criticalDialogSync()->bypassTimeOut();
        EXPECT_TRUE(login.dialogErrorLabel->text().isEmpty());
        DialogDriver::logIn(dialog, "alice", MarkerPassword);
    });
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        secondError = login.dialogErrorLabel->text();
        secondName = login.authorizationUserName->text();
        secondFocus = dialog.focusWidget();
        DialogDriver::type(dialog, "authorizationPassword", RightPassword);
        DialogDriver::click(dialog, "login_button");
    });
    openAsModerator(document);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(driver.waitDone()) << log.text();
    EXPECT_TRUE(bypassing);
    EXPECT_EQ(secondError.toStdString(), Client::DocumentSessionUIController::loginFailureText(1));
    EXPECT_EQ(secondName, "alice");
    EXPECT_EQ(secondFocus, login.authorizationPassword);
    // Logged in as alice, the session the server opened is shown.
    const auto session = document.sessionController()->getSession();
    ASSERT_TRUE(processEventsUntil([&] {
        return session->isOnline() && log.contains("Session window shown: " + std::to_string(session->sessionId()));
    })) << log.text();
    EXPECT_EQ(services.loggedInUser(0), AliceGuid);
    EXPECT_EQ(room.received(0, "LoginUser").size(), 2u);
    EXPECT_EQ(room.received(0, "SessionOpen").size(), 2u);
    EXPECT_FALSE(document.criticalDialogSync()->bypassTimeOut());
    const std::string details = errorDetails(document);
    const std::string transfers = session->getSessionTransferLog();
    document.close();
    EXPECT_EQ(services.loginViolations(), std::vector<std::string>());
    expectSecretsKept(trail, transfers, details, {MarkerPassword, RightPassword});
}

INSTANTIATE_TEST_SUITE_P(Logbooks, DocumentLoginTrail,
                         ::testing::Values(FComSession::LogBookTypeMemory, FComSession::LogBookTypeFile),
                         [](const auto& info) { return logBookName(info.param); });

TEST_F(DocumentLogin, ACancelledLoginIsReportedAsTheSessionError14AndLogsNobodyIn)
{
    LogTrail trail(FComSession::LogBookTypeMemory);
    MyDocument document;
    DialogDriver driver;
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        DialogDriver::type(dialog, "authorizationUserName", "alice");
        DialogDriver::type(dialog, "authorizationPassword", MarkerPassword);
        DialogDriver::pressEscape(dialog);
    });
    openAsModerator(document);
    ASSERT_FALSE(HasFailure());
    // The cancel takes the session down; its log stays readable.
    const std::shared_ptr<FOCSession> session = document.sessionController()->getSession();
    ASSERT_TRUE(driver.waitDone()) << log.text();
    ASSERT_TRUE(processEventsUntil([&] { return loginFailedShown(document); })) << log.text();
    EXPECT_TRUE(room.received(0, "LoginUser").empty());
    EXPECT_EQ(services.loggedInUser(0), FGUID());
    EXPECT_FALSE(session->isOnline());
    EXPECT_EQ(document.sessionController(), nullptr);
    // The session went with the cancel: no error of it reaches a dialog now.
    const std::string details;
    const std::string transfers = document.lastSessionLog();
    document.close();
    expectSecretsKept(trail, transfers, details, {MarkerPassword});
}

// A refusal that arrives while the login dialog is open shows its text in
// that dialog, which stays open; no second question is asked behind it.
TEST_F(DocumentLogin, ARefusalWhileTheLoginDialogIsOpenShowsInIt)
{
    MyDocument document;
    Client::LoginController& login = *document.loginController();
    QString shown;
    bool stillOpen = false;
    DialogDriver driver;
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        const auto controller = document.sessionController();
        controller->getUIController()->session_loginFailedWithErrorCode_reason_context(controller->getSession(), 13,
                                                                                       3, "");
        const std::string expected = Client::DocumentSessionUIController::loginFailureText(3);
        processEventsUntil([&] { return login.dialogErrorLabel->text().toStdString() == expected; });
        shown = login.dialogErrorLabel->text();
        stillOpen = dialog.isVisible();
        DialogDriver::pressEscape(dialog);
    });
    openAsModerator(document);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(driver.waitDone()) << log.text();
    ASSERT_TRUE(processEventsUntil([&] { return loginFailedShown(document); })) << log.text();
    EXPECT_EQ(shown.toStdString(), Client::DocumentSessionUIController::loginFailureText(3));
    EXPECT_TRUE(stillOpen);
    EXPECT_TRUE(room.received(0, "LoginUser").empty());
    document.close();
}

// Without a login the remote manager is open to the moderator; once a user
// is logged in, the role's bAllowRemote decides. The user-manager items are
// enabled for the online moderator only.
class DocumentRemoteManagerRight : public DocumentLogin, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        DocumentLogin::SetUp();
        LoopbackSessionServices::LoginAccount alice = aliceAccount();
        alice.role.bAllowRemote = GetParam();
        services.addAccount(L"alice", alice);
    }
};

TEST_P(DocumentRemoteManagerRight, TheRemoteManagerIsOpenWithoutALoginElseAsTheRoleSays)
{
    EXPECT_FALSE(MyDocument::checkRemoteManagerPermissionFor(nullptr));
    MyDocument document;
    std::optional<bool> beforeLogin;
    bool userManagerBeforeOnline = true;
    DialogDriver driver;
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        beforeLogin = MyDocument::checkRemoteManagerPermissionFor(document.sessionController()->getSession());
        userManagerBeforeOnline = document.validateMenuItem(document.menus().userManagerLogin);
        DialogDriver::logIn(dialog, "alice", RightPassword);
    });
    openAsModerator(document);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(driver.waitDone()) << log.text();
    const auto session = document.sessionController()->getSession();
    ASSERT_TRUE(processEventsUntil([&] { return session->isOnline(); })) << log.text();
    EXPECT_EQ(beforeLogin, std::optional<bool>(true));
    EXPECT_FALSE(userManagerBeforeOnline);
    EXPECT_EQ(MyDocument::checkRemoteManagerPermissionFor(session), GetParam());
    EXPECT_TRUE(document.validateMenuItem(document.menus().userManagerLogin));
    EXPECT_TRUE(document.validateMenuItem(document.menus().remoteManagerLogin));
    document.close();
}

INSTANTIATE_TEST_SUITE_P(Roles, DocumentRemoteManagerRight, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AllowRemote" : "NoRemote"; });

// Alice's account wants a new password first (sub-error 7 or 8): the right
// password alone is refused with it. The document then asks with the
// password-change dialog, which shows the refusal, keeps the name and the
// password and checks each new password against the session's rules (the
// server's policy: 8 characters, complex). The new password goes with the
// next login, which the server takes; the session opens.
struct PasswordChangeCase {
    int subError;
    FComSession::_LogBookType logBook;
};

class DocumentPasswordChange : public DocumentLogin, public ::testing::WithParamInterface<PasswordChangeCase> {
protected:
    void SetUp() override
    {
        DocumentLogin::SetUp();
        LoopbackSessionServices::LoginAccount alice = aliceAccount();
        alice.changeSubError = GetParam().subError;
        services.addAccount(L"alice", alice);
    }

    static inline const QString NewPassword = "Mk-9wX!changed-2";

    // A plain login question after the first one is the wrong question: it
    // is cancelled, so that the case ends instead of waiting for an answer.
    // A finished run is hidden while its loop still ends: only a shown
    // dialog is a new question.
    struct PlainLoginAgain {
        explicit PlainLoginAgain(MyDocument& document)
        {
            Client::ModalSheet* dialog = document.loginController()->authorizationPasswordDialog;
            QObject::connect(dialog, &QDialog::finished, &watch, [this] { ++runs; });
            QObject::connect(&watch, &QTimer::timeout, [this, dialog] {
                if (runs > 0 && dialog->isLooping() && dialog->isVisible()) {
                    seen = true;
                    dialog->reject();
                }
            });
            watch.start(50);
        }
        QTimer watch;
        int runs = 0;
        bool seen = false;
    };
};

TEST_P(DocumentPasswordChange, ARefusalThatWantsANewPasswordAsksForItAndTheLoginGoesOnWithIt)
{
    LogTrail trail(GetParam().logBook);
    MyDocument document;
    Client::ChangePwdController& change = *document.getPasswordChangeController();
    PlainLoginAgain plainAgain(document);
    DialogDriver driver;
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        // The server's password rules, for the verifier.
        Structs::UserManagerSettings policy;
        policy.bUseComplexPW = true;
        policy.iMinPWLen = 8;
        services.push(0, policy);
        DialogDriver::logIn(dialog, "alice", RightPassword);
    });
    QString shownError, shownName, shownPassword, weakText;
    QWidget* focus = nullptr;
    bool weakConfirmable = true;
    std::string rulesText;
    driver.onDialog("passwordDialog", [&](QDialog& dialog) {
        shownError = change.errorLabel->text();
        shownName = change.userNameField->text();
        shownPassword = change.passwordField->text();
        focus = dialog.focusWidget();
        // The rules apply once the pushed record has arrived.
        const auto session = document.sessionController()->getSession();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (session->testStrengthOfPassword_errorMsg("Abc1!", nullptr) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        session->testStrengthOfPassword_errorMsg("Abc1!", &rulesText);
        DialogDriver::type(dialog, "newPasswordField1", "Abc1!");
        weakText = change.errorLabel->text();
        DialogDriver::type(dialog, "newPasswordField2", "Abc1!");
        weakConfirmable = change.changeButton->isEnabled();
        change.newPasswordField1->clear();
        change.newPasswordField2->clear();
        DialogDriver::type(dialog, "newPasswordField1", NewPassword);
        DialogDriver::type(dialog, "newPasswordField2", NewPassword);
        DialogDriver::click(dialog, "changeButton");
    });
    openAsModerator(document);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(driver.waitDone()) << "asked the plain login again: " << plainAgain.seen << log.text();
    EXPECT_FALSE(plainAgain.seen);
    EXPECT_EQ(shownError.toStdString(), Client::DocumentSessionUIController::loginFailureText(GetParam().subError));
    EXPECT_EQ(shownName, "alice");
    EXPECT_EQ(shownPassword, RightPassword);
    EXPECT_EQ(focus, change.newPasswordField1);
    ASSERT_FALSE(rulesText.empty()) << "the session has no password rules";
    EXPECT_EQ(weakText.toStdString(), rulesText);
    EXPECT_FALSE(weakConfirmable);

    const auto session = document.sessionController()->getSession();
    ASSERT_TRUE(processEventsUntil([&] {
        return session->isOnline() && log.contains("Session window shown: " + std::to_string(session->sessionId()));
    })) << log.text();
    EXPECT_EQ(services.loggedInUser(0), AliceGuid);
    // The first login without a new password, the second with it.
    const std::vector<std::string> logins = room.received(0, "LoginUser");
    ASSERT_EQ(logins.size(), 2u);
    const std::string sent = "<strNewPassword>" + NewPassword.toStdString() + "</strNewPassword>";
    EXPECT_EQ(logins[0].find("strNewPassword"), std::string::npos);
    EXPECT_NE(logins[1].find(sent), std::string::npos);
    EXPECT_NE(logins[1].find("<strPassword>" + RightPassword.toStdString() + "</strPassword>"), std::string::npos);
    const std::string details = errorDetails(document);
    const std::string transfers = session->getSessionTransferLog();
    document.close();
    EXPECT_EQ(services.loginViolations(), std::vector<std::string>());
    expectSecretsKept(trail, transfers, details, {RightPassword, NewPassword});
}

TEST_P(DocumentPasswordChange, ACancelledPasswordChangeIsReportedAsTheSessionError14)
{
    LogTrail trail(GetParam().logBook);
    MyDocument document;
    PlainLoginAgain plainAgain(document);
    DialogDriver driver;
    driver.onDialog("authorizationPasswordDialog", [&](QDialog& dialog) {
        DialogDriver::logIn(dialog, "alice", RightPassword);
    });
    driver.onDialog("passwordDialog", [&](QDialog& dialog) {
        DialogDriver::type(dialog, "newPasswordField1", NewPassword);
        DialogDriver::pressEscape(dialog);
    });
    openAsModerator(document);
    ASSERT_FALSE(HasFailure());
    const std::shared_ptr<FOCSession> session = document.sessionController()->getSession();
    ASSERT_TRUE(driver.waitDone()) << "asked the plain login again: " << plainAgain.seen << log.text();
    ASSERT_TRUE(processEventsUntil([&] { return loginFailedShown(document); })) << log.text();
    EXPECT_EQ(room.received(0, "LoginUser").size(), 1u);
    EXPECT_EQ(services.loggedInUser(0), FGUID());
    EXPECT_FALSE(session->isOnline());
    // The session went with the cancel: no error of it reaches a dialog now.
    const std::string details;
    const std::string transfers = document.lastSessionLog();
    document.close();
    expectSecretsKept(trail, transfers, details, {RightPassword, NewPassword});
}

// Each sub-error with one kind of logbook.
INSTANTIATE_TEST_SUITE_P(SubErrors, DocumentPasswordChange,
                         ::testing::Values(PasswordChangeCase{7, FComSession::LogBookTypeMemory},
                                           PasswordChangeCase{8, FComSession::LogBookTypeFile}),
                         [](const auto& info) {
                             return "SubError" + std::to_string(info.param.subError) + logBookName(info.param.logBook);
                         });

// The session server behind the test's HTTP relay, reached through
// tinyproxy with Basic authentication, named by http_proxy without
// credentials; no keyring answers (no session bus).
class DocumentProxy : public DocumentSessionDialogs {
protected:
    void SetUp() override
    {
        unsetProxyEnvironment();
        DocumentSessionDialogs::SetUp();
        ASSERT_TRUE(kmo_bridge_test::comeInThrough(settings->getSettingsClass(), room, ExtendedRoom::Way::Http, relay));
        ASSERT_TRUE(proxy.start("dave", ProxyPassword.toStdString()));
        proxyName = "127.0.0.1:" + std::to_string(proxy.port());
        http.emplace("http_proxy", ("http://" + proxyName).c_str());
    }
    void TearDown() override
    {
        DocumentSessionDialogs::TearDown();
        http.reset();
        unsetProxyEnvironment();
    }

    // tinyproxy takes no "!" in its configuration.
    static inline const QString ProxyPassword = "Mk-9wX-proxy-pw";
    HttpRelay relay;
    TinyProxy proxy;
    std::string proxyName;
    TempDir nowhere{"kmo-nobus"};
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere.file("bus")).c_str()};
    ScopedEnv display{"DISPLAY", nullptr};
    std::optional<ScopedEnv> http;
};

// The proxy answers 407: the proxy dialog names it and the join waits. The
// credentials typed there go with the next request and bring the session
// online through the proxy. A cancel lets the proxy's refusal stand, and
// the session's next attempts are refused without asking again. The
// password is in no log, logbook or error details. (tinyproxy answers
// wrong credentials with 401, not with a second 407, so a second question
// cannot be had from it.)
TEST_F(DocumentProxy, AProxyThatWantsCredentialsAsksForThemAndTheJoinGoesThroughWithTheAnswer)
{
    struct Case {
        const char* name;
        QString answer;  // empty: cancelled
        bool online;
        FComSession::_LogBookType logBook;
    };
    const Case cases[] = {
        {"answered", ProxyPassword, true, FComSession::LogBookTypeMemory},
        {"answered, logbook in a file", ProxyPassword, true, FComSession::LogBookTypeFile},
        {"cancelled", QString(), false, FComSession::LogBookTypeMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0])
            kmo_bridge_test::addLink(room);
        LogTrail trail(c.logBook);
        number = room.meetings.openSession(L"");
        auto document = std::make_unique<MyDocument>(joining(number, "Ann Lee"));
        Client::ProxyController& dialog = *document->proxyController();
        int quits = 0;
        document->sessionErrorController()->setQuitHandler([&] { ++quits; });
        std::string shownProxy;
        bool bypassing = false;
        DialogDriver driver;
        driver.onDialog("proxyPasswordDialog", [&](QDialog& sheet) {
            shownProxy = dialog.proxyAdressText->text().toStdString();
            bypassing = document->criticalDialogSync()->bypassTimeOut();
            if (c.answer.isEmpty()) {
                DialogDriver::click(sheet, "cancelButton");
                return;
            }
            DialogDriver::type(sheet, "proxyUserName", "dave");
            DialogDriver::type(sheet, "proxyPassword", c.answer);
            DialogDriver::click(sheet, "login_button");
        });
        const size_t given = log.count("credentials given for the next request");
        start(*document);
        ASSERT_TRUE(driver.waitDone()) << log.text();
        EXPECT_EQ(shownProxy, proxyName);
        EXPECT_TRUE(bypassing);
        const auto session = document->sessionController()->getSession();
        if (c.online) {
            ASSERT_TRUE(processEventsUntil([&] { return log.contains(shownLine()); })) << log.text();
            EXPECT_TRUE(session->isOnline());
            EXPECT_EQ(quits, 0);
            // Through the proxy: it logged requests for the relay.
            const std::string relayAddress = "127.0.0.1:" + std::to_string(relay.port());
            EXPECT_NE(proxy.log().find(relayAddress), std::string::npos) << proxy.log();
        } else {
            // The session tries again, and is refused without a question (a
            // question would be counted and cancelled each time). Should it
            // give up meanwhile (it does after some 40 s), its modal error
            // is dismissed.
            DialogDriver again;
            int askedAgain = 0;
            std::function<void(QDialog&)> refuse = [&](QDialog& sheet) {
                ++askedAgain;
                again.onDialog("proxyPasswordDialog", refuse);
                DialogDriver::click(sheet, "cancelButton");
            };
            again.onDialog("proxyPasswordDialog", refuse);
            DialogDriver givenUp;
            givenUp.onDialog("dialogWindow", [&](QDialog& sheet) { DialogDriver::click(sheet, "okaybutton"); });
            ASSERT_TRUE(processEventsUntil([&] { return log.contains("no credentials given"); })) << log.text();
            // The session's transfer log keeps each request for credentials.
            const auto asked = [&] {
                const std::string transfers = session->getSessionTransferLog();
                size_t count = 0;
                for (size_t at = transfers.find("Auth required"); at != std::string::npos;
                     at = transfers.find("Auth required", at + 1))
                    ++count;
                return count;
            };
            ASSERT_TRUE(processEventsUntil([&] { return asked() >= 3; })) << session->getSessionTransferLog();
            EXPECT_EQ(askedAgain, 0);
            EXPECT_FALSE(session->isOnline());
        }
        EXPECT_EQ(log.count("credentials given for the next request"), given + (c.online ? 1 : 0));
        // A session that has given up may be showing its own error.
        const std::string details = c.online ? errorDetails(*document) : std::string();
        const std::string transfers = session->getSessionTransferLog();
        document->close();
        expectSecretsKept(trail, transfers, details, {ProxyPassword});
    }
}

// Commands and chat texts travel on data channels, which need send credit.
class DocumentRebootRequest : public DocumentSessionDialogs {
protected:
    void SetUp() override
    {
        DocumentSessionDialogs::SetUp();
    }
    void TearDown() override
    {
        DocumentSessionDialogs::TearDown();
        kmo_bridge_test::releaseLayers(room);
    }

    FSpace::Server::LoopbackSessionChannels& channels = room.meetings.channels();
};

// A participant's restart request travels as a session command to the
// asked client, whose question names him. Only a yes hands the reboot to
// the background service (a stand-in on the service pipe under a private
// root), with the client's command line in the request and not in the
// shared store; once the service took it the client leaves and ends. While
// the question waits, the asked client stays in the session and its chat is
// kept; a yes that reaches no service is logged and changes nothing.
TEST_F(DocumentRebootRequest, APeersRebootRequestAsksTheUserAndOnlyAYesGoesToTheService)
{
    // The shipped expiry comes back however the case ends.
    struct ShippedExpiry {
        Client::RebootConsentDialog::Timing shipped = Client::RebootConsentDialog::timing();
        ~ShippedExpiry() { Client::RebootConsentDialog::setTiming(shipped); }
    } expiry;

    number = room.meetings.openSession(L"");
    auto asking = std::make_unique<MyDocument>(joining(number, "Ann <b>Lee</b>"));
    start(*asking);
    ASSERT_TRUE(processEventsUntil([&] { return log.contains(shownLine()); })) << log.text();
    kmo_bridge_test::addLink(room);
    // The document made last answers the machine's reboot requests.
    Client::ClientCommandLine bobsLine = joining(number, "Bob Lee");
    bobsLine.transferLogFolder = "/tmp/a b";
    auto asked = std::make_unique<MyDocument>(bobsLine);
    Client::DocumentTiming timing;
    timing.rebootWait = std::chrono::milliseconds(50);
    timing.quitAfterReboot = std::chrono::milliseconds(50);
    asked->setTiming(timing);
    int quits = 0;
    asked->setQuitHandler([&] { ++quits; });
    start(*asked);
    ASSERT_TRUE(processEventsUntil([&] { return log.count(shownLine()) == 2; })) << log.text();
    const auto annsSession = asking->sessionController()->getSession();
    const auto bobsSession = asked->sessionController()->getSession();
    const int annId = annsSession->getLocalClient()->clientId();
    const int bobId = bobsSession->getLocalClient()->clientId();
    ASSERT_TRUE(processEventsUntil([&] { return bobsSession->getDisplayNameOfClient(annId) == "Ann <b>Lee</b>"; }));
    const std::shared_ptr<FOCChat> annsChat = asking->sessionController()->getChatAdapter();
    const std::shared_ptr<FOCChat> bobsChat = asked->sessionController()->getChatAdapter();
    ASSERT_TRUE(annsChat && bobsChat);
    RemoteTools tools;
    tools.Session(FReference<FComSession>(annsSession->getFComSession().get()));
    const std::string from = "Reboot request from client " + std::to_string(annId);

    TempDir root("kmo-reboot");
    ScopedEnv prefix(FSysRoot::EnvironmentVariable, root.path().c_str());
    ServiceSocket service;
    bool listening = false;

    struct Case {
        const char* name;
        const char* button;  // none: nobody answers
        const char* logged;
        bool serviceListens;
    };
    const Case cases[] = {
        {"yes without a service", "yesButton", " accepted", false},
        {"cancel", "cancelButton", " refused: declined", true},
        {"unanswered", nullptr, " refused: no", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.serviceListens && !listening) {
            ASSERT_TRUE(service.start());
            listening = true;
        }
        if (!c.button)
            Client::RebootConsentDialog::setTiming({std::chrono::milliseconds(300)});
        const std::string chat = std::string("during the question: ") + c.name;
        QString shown;
        DialogDriver driver;
        if (c.button) {
            driver.onDialog("rebootDialog", [&](QDialog& dialog) {
                shown = asked->rebootConsentDialog()->messageLabel->text();
                annsChat->sendText_toUser(chat, 0);
                DialogDriver::click(dialog, c.button);
            });
        }
        const size_t outcomes = log.count(from + " ");
        ASSERT_TRUE(tools.rebootClient(bobId));
        if (c.button) {
            ASSERT_TRUE(driver.waitDone());
            EXPECT_TRUE(shown.contains("Ann <b>Lee</b>")) << shown.toStdString();
        } else {
            // Unanswered, the question may even expire before it shows.
            annsChat->sendText_toUser(chat, 0);
        }
        ASSERT_TRUE(processEventsUntil([&] { return log.count(from + " ") == outcomes + 1; })) << log.text();
        ASSERT_TRUE(processEventsUntil([&] { return !asked->rebootConsentDialog()->rebootDialog->isVisible(); }));
        Client::RebootConsentDialog::setTiming(expiry.shipped);
        EXPECT_TRUE(log.contains(from + c.logged)) << log.text();
        if (!c.serviceListens)
            ASSERT_TRUE(processEventsUntil([&] {
                return log.contains("Failed to send system reboot request to remote service");
            })) << log.text();
        // The chat sent meanwhile arrives, and Bob is still in the session.
        EXPECT_TRUE(processEventsUntil([&] {
            for (const auto& message : bobsChat->bufferedMessages())
                if (message->textMsg() == chat && message->clientId() == annId)
                    return true;
            return false;
        }));
        EXPECT_TRUE(bobsSession->isOnline());
        EXPECT_TRUE(annsSession->getDisplayNameOfClient(bobId).has_value());
        EXPECT_EQ(quits, 0);
    }
    EXPECT_TRUE(service.requests().empty());

    // Yes with the service listening: one request with the line, then the
    // session goes and the client ends.
    DialogDriver driver;
    driver.onDialog("rebootDialog", [&](QDialog& dialog) { DialogDriver::click(dialog, "yesButton"); });
    ASSERT_TRUE(tools.rebootClient(bobId));
    ASSERT_TRUE(driver.waitDone());
    ASSERT_TRUE(processEventsUntil([&] { return quits == 1; })) << log.text();
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].tag, "RebootSystem");
    EXPECT_EQ(service.requests()[0].attribute("CommandLine"), Client::rebootCommandLine(asked->commandLine()));
    EXPECT_NE(service.requests()[0].attribute("CommandLine").find("\"Bob Lee\""), std::string::npos);
    EXPECT_EQ(asked->sessionController(), nullptr);
    EXPECT_TRUE(log.contains("Terminating app after reboot request was successfully sent to remote service"));
    // Nothing of it in the shared store.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/lib/com.kalmo.remote/registry"));
    EXPECT_EQ(asked->rebootConsentDialog()->messageLabel->textFormat(), Qt::PlainText);
    tools.Session(FReference<FComSession>());
    asked->close();
    asking->close();
}

}  // namespace
