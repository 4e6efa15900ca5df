// The main window's pages: the start page for the sessions the module
// configuration allows, the join and create form and its checks before a
// connect, and the finish page's place.

#include "AbstractSessionController.h"
#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "FOCBinaryData.h"
#include "FOCSession.h"
#include "FFDrawnImages.h"
#include "FOCVersion.h"
#include "PlannedConferences.h"
#include "UpdateRestart.h"
#include "FOCSettings.h"
#include "FSysRoot.h"
#include "LogCapture.h"
#include "MainWindowLayout.h"
#include "MyDocument.h"
#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <QTimer>
#include <QLineEdit>
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QPalette>
#include <QTest>

#include <elf.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace FSpace;
using FSpace::Client::MyDocument;
using FSpace::Client::MyDocumentWidgets;
using FSpace::Client::Testing::processEventsUntil;

namespace {

// The module configuration's switches of the start page.
constexpr int SupportBit = 1;
// The masks are ORed into iButtonMask: 5 offers both the support and the conference button, 4 the
// conference button without the support one, and 0 neither, which makes the join form the first
// page.
constexpr int ConferenceBit = 4;

// Builds each test's documents against a private system root and a marker language file, so
// neither the machine's configuration nor its language decides what a page shows. gtest makes a
// new fixture object per test, so the configuration files are not shared between tests. A test
// usually calls documentWith, drives the window through its widgets or navigation methods, and
// compares texts with marker.
class MainWindowPages : public ::testing::Test {
protected:
    // The language is fixed before a document can be built, because the pages take their texts
    // from it. A failed assertion here makes gtest skip the test's body but still run TearDown.
    void SetUp() override
    {
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/client/tests/fixtures/marker_language.xml");
        // Qt aborts when a widget is made without an application object, so this has to come
        // before the first documentWith.
        Client::Testing::qtTestApp();
        ASSERT_TRUE(m_root.ok());
    }
    void TearDown() override
    {
        // The language source is static state that outlives the fixture, so it is put back for
        // whichever test runs next in this process.
        FFLocalizedText::setPreferredLanguagesSource(nullptr);
        // Sessions of the joins close in the background: their threads end
        // before the process does, so that nothing they hold counts as leaked.
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    }

    // A document whose system configuration folder holds this button mask
    // (and, when given, the planner switched off).
    std::unique_ptr<MyDocument> documentWith(int buttonMask, bool planner = true,
                                              Client::ClientCommandLine commandLine = {},
                                              const std::string& moreSettings = "")
    {
        // Each call writes to the same path under the test's root. A test that builds two
        // documents leaves the second one's configuration on disk.
        const std::string folder = m_root.path() + "/etc/kalmo/KalmoDesk";
        std::filesystem::create_directories(folder);
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the document's constructor runs. Opening it truncates what an
        // earlier call wrote.
        std::ofstream(folder + "/moduleconfig.xml")
            << "<Customization><iButtonMask>" << buttonMask << "</iButtonMask>"
            << (planner ? "" : "<flagNoSessionPlanner>1</flagNoSessionPlanner>") << moreSettings
            << "</Customization>";
        // The guard is a local, destroyed after the return value has been built, so the whole
        // MyDocument constructor runs with the root pointing at the test's folder.
        Testing::ScopedEnv prefix(FSysRoot::EnvironmentVariable, m_root.path().c_str());
        return std::make_unique<MyDocument>(std::move(commandLine));
    }
    // In the marker language a text is its own key followed by a colon, so an expected label names
    // the key it must come from: marker("ENDDIALOG_LBL_ENDINFO") is "ENDDIALOG_LBL_ENDINFO:".
    static std::string marker(const char* key) { return std::string(key) + ":"; }

    Testing::TempDir m_root{"kmo-main-window"};
};

// The top-down y a bottom-up one becomes in the page.
int topOf(const QWidget& child, double y)
{
    // The layout counts y upwards from the parent's bottom edge to the child's bottom edge, Qt
    // downwards to its top edge. In a parent 504 high, a child 40 high at y 100 has its top at 504
    // - 100 - 40 = 364. The child must have a parent, and fractions round to the nearest pixel.
    return int(std::lround(child.parentWidget()->height() - y - child.height()));
}

TEST_F(MainWindowPages, TheStartPageShowsTheAllowedSessionsInTheBand)
{
    const auto document = documentWith(ConferenceBit);
    const MyDocumentWidgets& widgets = document->widgets();
    document->show();
    // isVisible is true only when the ancestors are shown as well, so the visibility and position
    // checks below need the window up first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get()));
    EXPECT_EQ(document->size(), QSize(480, 504));
    EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::StartIndex);
    EXPECT_FALSE(widgets.startSupportButton->isVisible());
    ASSERT_TRUE(widgets.startConferenceButton->isVisible());
    ASSERT_TRUE(widgets.startPlannedConferences->isVisible());
    EXPECT_TRUE(widgets.startViewSeparatorLine->isVisible());
    // Five equal gaps around the planned-conferences, join and conference
    // buttons, as the layout rules give them for these heights.
    const Client::StartPageLayout layout = Client::layoutStartView(
        true, false, true, {double(widgets.startJoinButton->height()), double(widgets.startConferenceButton->height()), 0});
    // The expected positions come from the buttons' real heights, so they follow the font in use.
    // The layout's positions are dereferenced as optionals, which holds here because planned
    // conferences, join and conference are the three items on show.
    EXPECT_EQ(widgets.startPlannedConferences->y(), topOf(*widgets.startPlannedConferences, *layout.plannedY));
    EXPECT_EQ(widgets.startJoinButton->y(), topOf(*widgets.startJoinButton, *layout.joinY));
    EXPECT_EQ(widgets.startConferenceButton->y(), topOf(*widgets.startConferenceButton, *layout.conferenceY));
    // The button's title carries two leading spaces in front of the localized text, so they are
    // part of the comparison.
    EXPECT_EQ(widgets.startConferenceButton->text().toStdString(), "  " + marker("WINDOW_MAC_START_BTN_CONFERENCE_START"));
}

TEST_F(MainWindowPages, WithoutSessionTypesTheJoinPageOffersQuitNotBack)
{
    // With mask 0 there is no start page to go back to, hence quit in the place of back. The
    // password field stays hidden until something asks for it.
    const auto document = documentWith(0);
    const MyDocumentWidgets& widgets = document->widgets();
    document->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get()));
    EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::FormIndex);
    EXPECT_TRUE(document->sessionShouldJoin());
    EXPECT_TRUE(widgets.sessionQuitButton->isVisible());
    EXPECT_FALSE(widgets.backButton->isVisible());
    EXPECT_TRUE(widgets.joinSessionId->isVisible());
    EXPECT_FALSE(widgets.joinSessionPassword->isVisible());
    EXPECT_EQ(widgets.joinMessage->text().toStdString(), marker("VIEWERCLIENT_LBL_STARTINFO"));
}

TEST_F(MainWindowPages, CreatePagesAskOnlyTheNameAndBackReturnsToTheStart)
{
    const auto document = documentWith(SupportBit | ConferenceBit);
    const MyDocumentWidgets& widgets = document->widgets();
    document->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get()));
    // The type is the session type the document reports, not the mask bit: support is 1 in both,
    // but a conference is type 3 while its bit is 4.
    struct Case {
        QPushButton* button;
        int type;
        const char* title;
    };
    // The rows hold pointers to this document's widgets, so they are valid just while the document
    // lives.
    for (const Case& c : {Case{widgets.startSupportButton, 1, "WINDOW_MASTER_BTN_SUPPORT"},
                          Case{widgets.startConferenceButton, 3, "WINDOW_MASTER_BTN_CONFERENCE"}}) {
        SCOPED_TRACE(c.title);
        // click runs the button's handlers before it returns, so the page can be checked without
        // waiting for events.
        c.button->click();
        EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::FormIndex);
        EXPECT_FALSE(document->sessionShouldJoin());
        EXPECT_EQ(document->sessionCreateType(), c.type);
        EXPECT_EQ(widgets.joinSessionTitle->text().toStdString(), marker(c.title));
        EXPECT_FALSE(widgets.joinSessionId->isVisible());
        EXPECT_FALSE(widgets.joinSessionPassword->isVisible());
        // The name field comes prefilled, so it must not be empty although nothing was typed.
        EXPECT_FALSE(widgets.joinSessionClientName->text().isEmpty());
        // The next row's button sits on the start page, so each round has to return there. The
        // size check shows that the form leaves the window's size as it was.
        widgets.backButton->click();
        EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::StartIndex);
        EXPECT_EQ(document->size(), QSize(480, 504));
    }
}

// Return on the start page is its join button's, whichever of its buttons
// has the focus; the join form then takes a number and joins with Return.
TEST_F(MainWindowPages, ReturnOnTheStartPageOpensTheJoinFormWithTheNumberFocused)
{
    const auto document = documentWith(SupportBit | ConferenceBit);
    const MyDocumentWidgets& widgets = document->widgets();
    document->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get()));
    ASSERT_EQ(document->selectedPageIndex(), MyDocumentWidgets::StartIndex);
    // focusWidget gives the child that holds the focus within this window, so the check does not
    // depend on the window being the active one on the desktop.
    EXPECT_EQ(document->focusWidget(), widgets.startJoinButton);
    // The conference button is the telling case: if Return pressed the focused button, the form
    // would open to create a session and sessionShouldJoin would be false.
    for (QPushButton* focused : {widgets.startJoinButton, widgets.startConferenceButton}) {
        SCOPED_TRACE(focused->objectName().toStdString());
        focused->setFocus();
        QTest::keyClick(focused, Qt::Key_Return);
        EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::FormIndex);
        EXPECT_TRUE(document->sessionShouldJoin());
        EXPECT_EQ(document->focusWidget(), widgets.joinSessionId);
        widgets.backButton->click();
        // An assertion rather than an expectation, because the next round presses Return on a
        // start page button and would mean nothing from another page.
        ASSERT_EQ(document->selectedPageIndex(), MyDocumentWidgets::StartIndex);
    }
}

// Nothing reaches the bridge without a name, or without a number worth
// joining; a client started for the start page keeps running.
TEST_F(MainWindowPages, AnEmptyNameOrAnInvalidNumberShowsItsTextsAndStaysIdle)
{
    const auto document = documentWith(SupportBit | ConferenceBit);
    const MyDocumentWidgets& widgets = document->widgets();
    // Counts through the quit handler, so a quit shows up as a number and does not end the test
    // process.
    int quits = 0;
    document->setQuitHandler([&] { ++quits; });
    document->show();
    struct Case {
        const char* name;
        const char* number;
        const char* error;
        const char* hint;
        QWidget* focused;
    };
    // The first row pairs an empty name with a usable number, so the name alone can be at fault.
    // The others keep a good name and vary the number: nothing, letters, zero, and thirteen nines,
    // which is more than 32 bits can hold.
    for (const Case& c : {Case{"", "123", "ERROR_NOUSERNAME", "ERROR_HINT_NOUSERNAME", widgets.joinSessionClientName},
                          Case{"Ann", "", "VIEWERCLIENT_ERROR_INVALIDID", "ERROR_HINT_INVALIDSESSIONID", widgets.joinSessionId},
                          Case{"Ann", "abc", "VIEWERCLIENT_ERROR_INVALIDID", "ERROR_HINT_INVALIDSESSIONID", widgets.joinSessionId},
                          Case{"Ann", "0", "VIEWERCLIENT_ERROR_INVALIDID", "ERROR_HINT_INVALIDSESSIONID", widgets.joinSessionId},
                          Case{"Ann", "9999999999999", "VIEWERCLIENT_ERROR_INVALIDID", "ERROR_HINT_INVALIDSESSIONID",
                               widgets.joinSessionId}}) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.number);
        widgets.startJoinButton->click();
        // The form prefills the name, so it is overwritten in each round, also with the empty
        // string of the first row.
        widgets.joinSessionClientName->setText(c.name);
        widgets.joinSessionId->setText(c.number);
        // Capturing starts once the form is filled, so the line found below belongs to this
        // round's attempt.
        Testing::LogCapture log;
        QTest::keyClick(widgets.joinSessionId, Qt::Key_Return);
        EXPECT_EQ(widgets.joinErrorMessage->text().toStdString(), marker(c.error));
        EXPECT_EQ(widgets.joinErrorHint->text().toStdString(), marker(c.hint));
        EXPECT_TRUE(widgets.joinErrorMessage->isVisible());
        // The join button is back, the progress bar is gone and the number can be edited, so the
        // user can correct the entry and try again. No session controller was made for the refused
        // attempt.
        EXPECT_TRUE(widgets.joinSessionButton->isVisible());
        EXPECT_FALSE(widgets.joinProgressBar->isVisible());
        EXPECT_TRUE(widgets.joinSessionId->isEnabled());
        EXPECT_EQ(document->sessionController(), nullptr);
        EXPECT_TRUE(log.contains("Join failed. Error: " + marker(c.error) + ", Hint: " + marker(c.hint)));
        widgets.backButton->click();
    }
    // Lets the event loop run for a moment, so that a quit which was queued rather than called
    // directly would be counted.
    QTest::qWait(50);
    EXPECT_EQ(quits, 0);
}

// "-sid:abc" and "-sid:" reach no server: the invalid-number texts, then
// the quit of a client started to join.
TEST_F(MainWindowPages, AStartedJoinWithAnInvalidNumberQuitsOnceAfterItsTexts)
{
    // Letters, nothing, and a number too large for 64 bits. An empty sessionId is still a request
    // to join, which is why startedToJoin is expected to be true for it as well.
    for (const char* number : {"abc", "", "99999999999999999999999"}) {
        SCOPED_TRACE(number);
        Client::ClientCommandLine commandLine;
        commandLine.sessionId = number;
        commandLine.sessionClientName = "Ann Lee";
        const auto document = documentWith(SupportBit | ConferenceBit, true, commandLine);
        Client::DocumentTiming timing;
        // A short delay keeps the test quick yet leaves two distinct states to observe: the texts
        // are up with no quit yet, and the quit follows later. The timing has to be set before the
        // start action that uses it.
        timing.quitAfterFailedJoin = std::chrono::milliseconds(100);
        document->setTiming(timing);
        int quits = 0;
        document->setQuitHandler([&] { ++quits; });
        Testing::LogCapture log;
        document->checkForAutoStartAction();
        EXPECT_TRUE(document->startedToJoin());
        EXPECT_EQ(document->widgets().joinErrorMessage->text().toStdString(), marker("VIEWERCLIENT_ERROR_INVALIDID"));
        EXPECT_EQ(document->sessionController(), nullptr);
        // The quit must not come from within the call itself, or the user would never get to see
        // the error texts.
        EXPECT_EQ(quits, 0);
        ASSERT_TRUE(processEventsUntil([&] { return quits == 1; }));
        EXPECT_TRUE(log.contains("Terminating app after failure to join remote session. Error: " +
                                 marker("VIEWERCLIENT_ERROR_INVALIDID")));
        // A second launch action joins nothing more.
        document->checkForAutoStartAction();
        // 200 ms is twice the quit delay set above, so a second quit started by the repeated
        // action would have been counted by now.
        QTest::qWait(200);
        EXPECT_EQ(quits, 1);
    }
}

// A window's close, minimise and maximise buttons.
bool hasWindowButtons(const QWidget& window)
{
    // True as soon as one of the four hints is set, so a false result means that none of them is
    // left.
    return window.windowFlags() & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                                   Qt::WindowMaximizeButtonHint | Qt::WindowSystemMenuHint);
}

// The finish page has no toolbar and no window buttons; the window stays
// shown and keeps its title bar.
TEST_F(MainWindowPages, TheFinishPageIsCentredUnlessTheApplicationEnds)
{
    const auto document = documentWith(SupportBit | ConferenceBit);
    document->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get()));
    // The display area is read before the page changes, and the expected frame further down is
    // computed from it.
    const QRect area = document->getMaxDisplayBounds();
    ASSERT_FALSE(area.isEmpty());
    EXPECT_TRUE(hasWindowButtons(*document));
    // The toolbar is shown on purpose: otherwise the later check that it is hidden would hold
    // without the finish page doing anything.
    document->widgets().remoteToolbar->show();
    document->navigateToFinishScreen();
    EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::FinishIndex);
    // In Qt, changing a window's flags through setWindowFlags hides the window until it is shown
    // again. The visibility check below therefore matters as much as the flags.
    EXPECT_FALSE(hasWindowButtons(*document));
    EXPECT_TRUE(document->windowFlags() & Qt::WindowTitleHint);
    EXPECT_TRUE(document->isVisible());
    EXPECT_TRUE(document->widgets().remoteToolbar->isHidden());
    // Equal minimum and maximum sizes mean that the user cannot resize the window while this page
    // is up.
    EXPECT_EQ(document->minimumSize(), document->maximumSize());
    EXPECT_EQ(document->widgets().finishText->text().toStdString(), marker("ENDDIALOG_LBL_ENDINFO"));
    const Client::SbRect frame = Client::finishFrame(
        {double(area.x()), double(area.y()), double(area.width()), double(area.height())});
    // The window system may apply a move after the call that asked for it, so the position is
    // awaited rather than read once. The frame's coordinates are cut to whole pixels.
    EXPECT_TRUE(processEventsUntil([&] { return document->pos() == QPoint(int(frame.x), int(frame.y)); }))
        << document->pos().x() << "," << document->pos().y();
    EXPECT_EQ(document->size(), QSize(480, 504));

    // The second half uses a fresh document that is told first that the application is ending. The
    // order matters: navigateToFinishScreen then leaves the start page selected and just writes a
    // log line.
    const auto ending = documentWith(SupportBit | ConferenceBit);
    Testing::LogCapture log;
    ending->applicationWillTerminate();
    ending->navigateToFinishScreen();
    EXPECT_EQ(ending->selectedPageIndex(), MyDocumentWidgets::StartIndex);
    EXPECT_TRUE(log.contains("navigateToFinishScreen: application will terminate"));
}

// "Version" and the version on the start, join and planner pages, the bare
// version on the finish page; the planner's band is the splash pattern.
TEST_F(MainWindowPages, ThePagesNameTheVersionAndThePlannerShowsTheSplashPattern)
{
    const auto document = documentWith(SupportBit | ConferenceBit);
    const MyDocumentWidgets& widgets = document->widgets();
    const QString version = QString::fromStdString(FOCVersion::information().shortVersion);
    // Without this check an empty version would let a bare "Version " and an empty finish label
    // count as correct.
    ASSERT_FALSE(version.isEmpty());
    for (const QLabel* label : {widgets.startVersion, widgets.joinVersion, widgets.plannerVersion})
        EXPECT_EQ(label->text(), "Version " + version) << label->objectName().toStdString();
    EXPECT_EQ(widgets.finishVersion->text(), version);
    const QImage tile = Client::FFDrawnImages::imageNamed("SplashBG", "png").toImage();
    ASSERT_FALSE(tile.isNull());
    // Qt paints a child widget's palette background only when autoFillBackground is on, so the
    // brush compared below would not show without it.
    EXPECT_TRUE(widgets.confPlannerLogoBG->autoFillBackground());
    // Two QImage objects of different formats compare as unequal even when they look alike, so
    // both are brought to ARGB32 first.
    EXPECT_EQ(widgets.confPlannerLogoBG->palette().brush(QPalette::Window).textureImage().convertToFormat(
                  QImage::Format_ARGB32),
              tile.convertToFormat(QImage::Format_ARGB32));
    EXPECT_TRUE(widgets.plannerPage->isAncestorOf(widgets.thePlannedConferences->EditViews));
}

// Closing the window while the planner is active goes back to the start
// page and keeps the window; then it closes.
TEST_F(MainWindowPages, ClosingThePlannersWindowGoesToTheStartPage)
{
    // The server list names the loopback address alone, so opening the planner contacts no outside
    // host.
    const auto document =
        documentWith(SupportBit | ConferenceBit, true, {}, "<strServerList>10000-99999:127.0.0.1:1</strServerList>");
    document->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get()));
    document->navigateToCreateConferencePlannerView();
    ASSERT_TRUE(document->conferencePlannerActive());
    // close returns false when the window refuses the close event. The first close is spent on
    // leaving the planner, so the window stays visible and the start page is selected.
    EXPECT_FALSE(document->close());
    EXPECT_TRUE(document->isVisible());
    EXPECT_FALSE(document->conferencePlannerActive());
    EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::StartIndex);
    EXPECT_EQ(document->sessionController(), nullptr);
    // With the planner no longer active the same call is accepted, which shows that the refusal
    // was tied to the planner and does not trap the user.
    EXPECT_TRUE(document->close());
    EXPECT_FALSE(document->isVisible());
}

TEST_F(MainWindowPages, TheDefaultNameIsTheFullNameElseTheLoginName)
{
    const std::string name = MyDocument::defaultUserName();
    EXPECT_FALSE(name.empty());
    // An account's full-name field conventionally continues with comma-separated details such as a
    // room or phone number, so a comma here would mean they had been kept.
    EXPECT_EQ(name.find(','), std::string::npos);
    const auto document = documentWith(SupportBit | ConferenceBit);
    document->navigateToJoinConferenceView();
    EXPECT_EQ(document->widgets().joinSessionClientName->text().toStdString(), name);
    // A name from the command line takes precedence over the account's own name when the form is
    // filled.
    Client::ClientCommandLine named;
    named.sessionClientName = "Bob";
    const auto bob = documentWith(SupportBit | ConferenceBit, true, named);
    bob->navigateToJoinConferenceView();
    EXPECT_EQ(bob->widgets().joinSessionClientName->text().toStdString(), "Bob");
}

// The remote-access question comes only before a join that reaches a
// server; its countdown runs on the button its expiry presses.
TEST_F(MainWindowPages, TheConfirmationAsksBeforeAnAutomaticJoinAndItsExpiryDecides)
{
    // One row describes the command line and the configuration, then what must follow: whether the
    // question appears and whether a session controller exists afterwards. The supporter defaults
    // to null, which leaves the client name unset, so rows without one can omit it.
    struct Case {
        const char* name;
        const char* sessionId;
        int timeout;
        bool expiryConfirms;
        bool asked;
        bool joins;
        const char* supporter = nullptr;
    };
    // The rows separate the two conditions for asking. A time-out of 0 joins without a question,
    // and an invalid number is turned down before one. The last row's name looks like markup and
    // must appear literally.
    for (const Case& c : {Case{"expiry confirms", "123456", 2, true, true, true},
                          Case{"expiry refuses", "123456", 2, false, true, false},
                          Case{"no time-out, no question", "123456", 0, false, false, true},
                          Case{"an invalid number asks nothing", "abc", 2, false, false, false},
                          Case{"a supporter's name is shown as written", "123456", 2, false, true, false,
                               "<b>Eve</b> <a href=\"http://127.0.0.1:9/\">x</a>"}}) {
        SCOPED_TRACE(c.name);
        Client::ClientCommandLine commandLine;
        commandLine.sessionId = c.sessionId;
        if (c.supporter)
            commandLine.sessionClientName = c.supporter;
        const auto document = documentWith(
            SupportBit | ConferenceBit, true, commandLine,
            "<iREConfirmationTimeout>" + std::to_string(c.timeout) + "</iREConfirmationTimeout>" +
                "<flagREConfirmationTimeoutConfirm>" + (c.expiryConfirms ? "1" : "0") +
                "</flagREConfirmationTimeoutConfirm>" +
                "<strServerList>10000-99999:127.0.0.1:1</strServerList>");
        Client::DocumentTiming timing;
        // The time-out is counted in ticks of this length, so a time-out of 2 runs out after about
        // 40 ms.
        timing.confirmationTick = std::chrono::milliseconds(20);
        timing.quitAfterRefusedAccess = std::chrono::milliseconds(60);
        timing.quitAfterFailedJoin = std::chrono::milliseconds(60);
        document->setTiming(timing);
        // As root no one is asked: the tests may run as root.
        document->setPreLoginMode(false);
        int quits = 0;
        document->setQuitHandler([&] { ++quits; });
        std::vector<std::string> counted;
        std::string informative;
        bool asked = false;
        // Reads the question once it is up; its expiry answers it.
        QTimer watch;
        // 5 ms is well below the 20 ms tick, so the button's first label, the one with the full
        // count, is read before the countdown changes it.
        watch.setInterval(5);
        // checkForAutoStartAction does not return while the question is open. This timer keeps
        // firing in the dialog's own event loop, which makes it the place from which the box can
        // be inspected.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!alert || alert->objectName() != "confirmationAlert")
                return;
            asked = true;
            // As the box shows it: text that looks like markup is read as such.
            const QString text = alert->informativeText();
            QTextDocument shown;
            shown.setHtml(text);
            informative = (Qt::mightBeRichText(text) ? shown.toPlainText() : text).toStdString();
            // The countdown belongs on the button that the expiry will press, so the configuration
            // decides which of the two is looked up.
            auto* expiring = alert->findChild<QPushButton*>(c.expiryConfirms ? "confirmButton" : "rejectButton");
            // The timer fires several times per tick, so a label is recorded only when it differs
            // from the last one, for example "(2)" and then "(1)".
            if (expiring && (counted.empty() || counted.back() != expiring->text().toStdString()))
                counted.push_back(expiring->text().toStdString());
        });
        // Started before the launch action, because that call blocks until the question has been
        // answered.
        watch.start();
        Testing::LogCapture log;
        document->checkForAutoStartAction();
        watch.stop();
        EXPECT_EQ(asked, c.asked);
        if (c.asked) {
            const std::string button = c.expiryConfirms ? "RE_CONFIRMATION_BTN_CONFIRM:" : "RE_CONFIRMATION_BTN_REJECT:";
            EXPECT_EQ(counted.front(), button + " (2)");
            // Without a name the placeholder's brackets go too.
            EXPECT_EQ(informative, c.supporter ? "RE_CONFIRMATION_TEXT: (" + std::string(c.supporter) + ") x"
                                               : "RE_CONFIRMATION_TEXT:  x");
        }
        // A session controller exists exactly when the join went ahead, whether it was confirmed
        // or never asked about.
        EXPECT_EQ(document->sessionController() != nullptr, c.joins);
        // Waits for the quit only where the question was shown and refused. The invalid number
        // takes the failed-join way out, which has a test of its own.
        if (c.asked && !c.joins) {
            ASSERT_TRUE(processEventsUntil([&] { return quits == 1; }));
            EXPECT_TRUE(log.contains("Terminating app after remote access was cancelled by  user or after timeout"));
        }
        // Closes the document before the next round, so that a session begun in this one starts to
        // end now and TearDown can wait for it.
        document->close();
    }
}

TEST_F(MainWindowPages, AsRootTheJoinIsNeverAsked)
{
    Client::ClientCommandLine commandLine;
    commandLine.sessionId = "123456";
    // A session number and a time-out above 0 are what lead to the question in the previous test,
    // so only the pre-login mode can suppress it here.
    const auto document = documentWith(SupportBit | ConferenceBit, true, commandLine,
                                       "<iREConfirmationTimeout>5</iREConfirmationTimeout>");
    document->setPreLoginMode(true);
    // Called directly, with no timer prepared to answer a dialog: the result has to be true
    // without one opening.
    EXPECT_TRUE(document->verifyRemoteAccessConfirmation());
}

TEST(ConfirmationText, TheNameOrNoBrackets)
{
    // Each occurrence of the placeholder is replaced, not just the first.
    EXPECT_EQ(MyDocument::confirmationText("Allow (%1) in? (%1)", std::string("Ann Lee")), "Allow (Ann Lee) in? (Ann Lee)");
    // Without a name "(%1)" goes together with its brackets while the spaces on both sides stay,
    // which leaves two in a row.
    EXPECT_EQ(MyDocument::confirmationText("Allow (%1) in?", std::nullopt), "Allow  in?");
    // A placeholder without brackets is left as it stands when there is no name, since the
    // bracketed form is what gets removed.
    EXPECT_EQ(MyDocument::confirmationText("Allow %1 in?", std::nullopt), "Allow %1 in?");
    // A name that itself reads "%1" is inserted once and not expanded again.
    EXPECT_EQ(MyDocument::confirmationText("Allow %1", std::string("%1")), "Allow %1");
}

}  // namespace

// The menus: the restart item (340) is always hidden, the key-event
// helper's (344) unless the settings use the helper; without a session the
// recording, elevation and login items are disabled, the others enabled.
TEST_F(MainWindowPages, TheMenusHideTheirTaggedItemsAsTheSettingsSayAndWantASession)
{
    // Runs the same checks with the helper setting off and on. Only the key-event helper's item
    // may differ between the two rounds.
    for (bool helper : {false, true}) {
        SCOPED_TRACE(helper ? "helper" : "no helper");
        const auto document = documentWith(SupportBit | ConferenceBit, true, {},
                                           helper ? "<flagMacUsePrivilegedHelper>1</flagMacUsePrivilegedHelper>" : "");
        const QList<QAction*> bar = document->menuBar()->actions();
        QAction* restart = MyDocument::findItemWithTag(MyDocument::RestartTag, bar);
        QAction* keyHelper = MyDocument::findItemWithTag(MyDocument::KeyEventHelperTag, bar);
        ASSERT_NE(restart, nullptr);
        ASSERT_NE(keyHelper, nullptr);
        EXPECT_FALSE(restart->isVisible());
        EXPECT_EQ(keyHelper->isVisible(), helper);
        // A tag that no item carries gives a null pointer, so callers have to check the result
        // before using it.
        EXPECT_EQ(MyDocument::findItemWithTag(341, bar), nullptr);
        const MyDocument::DocumentMenus& menus = document->menus();
        EXPECT_EQ(bar.first()->menu(), menus.file);
        // validateMenuItem decides from the document's current state whether an item may be used.
        // No session has been started here, so the items that act on one are refused.
        for (QAction* off : {menus.recordSession, menus.elevation, menus.userManagerLogin, menus.remoteManagerLogin})
            EXPECT_FALSE(document->validateMenuItem(off)) << off->objectName().toStdString();
        EXPECT_FALSE(menus.recordSession->isChecked());
        for (QAction* on : {menus.newSession, menus.attendSession, menus.closeSession, menus.protocolLog})
            EXPECT_TRUE(document->validateMenuItem(on)) << on->objectName().toStdString();
        // Triggering the action does what a click on the menu item does: attending opens the join
        // form, and a new session leads back to the start page.
        menus.attendSession->trigger();
        EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::FormIndex);
        EXPECT_TRUE(document->sessionShouldJoin());
        menus.newSession->trigger();
        EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::StartIndex);
    }
}

namespace {

// Reads the whole file in binary mode, so NUL bytes survive. A file that cannot be opened gives an
// empty string and no error, which is why the caller checks the program's bytes for emptiness.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Passes the length explicitly, so NUL bytes inside a program image are kept and do not end the
// data early.
std::shared_ptr<FOCBinaryData> binaryOf(const std::string& bytes)
{
    FRef<TFBinary<unsigned char>> buffer(new TFBinary<unsigned char>());
    buffer->assign(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()));
    return FOCBinaryData::objectWithRFBinary(&buffer);
}

// A finished download: bytes that are no program of this machine leave the
// file as it was and show the failure; a program replaces the file (new
// inode, same mode), the form goes into the restart record and the client
// ends after starting it. The restarted client takes the record (it goes)
// and joins with the form it holds.
TEST_F(MainWindowPages, AnUpdateReplacesTheProgramAndTheRestartedClientResumesTheForm)
{
    Testing::TempDir dir("kmo-update");
    const std::string runtime = dir.file("run");
    // The XDG rules want the runtime folder accessible to its owner alone, hence mode 0700. The
    // restart record is expected below this folder.
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    Testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
    // The program an update replaces: a copy of true, which the restart runs.
    const std::string program = dir.file("KalmoDesk");
    const std::string old = fileBytes("/bin/true");
    ASSERT_FALSE(old.empty());
    ASSERT_TRUE(Testing::writeFile(program, old));
    // The copy needs execute permission to be started, and 0755 is also the mode that the
    // replacement must carry over.
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // Keeps the inode from before the update. Later checks use it to tell an untouched file from a
    // replaced one, which the bytes alone would not show.
    struct stat before {};
    ASSERT_EQ(::stat(program.c_str(), &before), 0);
    const std::string servers = "<strServerList>10000-99999:127.0.0.1:1</strServerList>";
    const auto document = documentWith(SupportBit | ConferenceBit, true, {}, servers);
    // Directs the update at the copy in the temporary folder. It has to be set before any
    // downloaded data is handed in.
    document->setUpdateTarget(program);
    int quits = 0;
    document->setQuitHandler([&] { ++quits; });
    document->navigateToJoinConferenceView();
    const MyDocumentWidgets& widgets = document->widgets();
    // The form is filled before the update starts, because these two values must reappear in the
    // restart record and then in the restarted client.
    widgets.joinSessionClientName->setText("Ann Lee");
    widgets.joinSessionId->setText("123456");
    document->startAutoUpdateWithUrl("https://127.0.0.1/update/setup.app");
    EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::FinishIndex);
    // This document is never shown, so isVisible would be false throughout. isVisibleTo asks
    // whether the widget would show if the finish page did.
    EXPECT_TRUE(widgets.autoUpdateProgressBar->isVisibleTo(widgets.finishPage));

    std::string foreign = old;
    // An ELF header starts with EI_NIDENT = 16 identification bytes and a two-byte file type, so
    // offset 18 is the machine field. Flipping bits there leaves a well-formed file for another
    // machine: on x86-64, 0x3E becomes 0x6B.
    foreign[EI_NIDENT + 2] = static_cast<char>(foreign[EI_NIDENT + 2] ^ 0x55);
    // One refused download is a script with no ELF header, the other an ELF file for a different
    // machine. Both run against the same document, so a refusal must also leave it able to take
    // the next download.
    for (const std::string& refused : {std::string("#!/bin/sh\necho updated\n"), foreign}) {
        document->finishedAutoUpdateWithData(binaryOf(refused));
        EXPECT_EQ(widgets.autoUpdateInfoText->text().toStdString(),
                  "Cannot overwrite the App with the received updated file");
        // Shown where the update's progress was, not hidden behind the start page.
        EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::FinishIndex);
        EXPECT_TRUE(widgets.autoUpdateInfoText->isVisibleTo(widgets.finishPage));
        EXPECT_EQ(fileBytes(program), old);
        EXPECT_EQ(quits, 0);
    }
    struct stat unchanged {};
    ASSERT_EQ(::stat(program.c_str(), &unchanged), 0);
    // The same inode as before shows that the file was not swapped for an identical copy. No
    // restart record may exist either, as nothing is going to be restarted.
    EXPECT_EQ(unchanged.st_ino, before.st_ino);
    EXPECT_FALSE(std::filesystem::exists(runtime + "/kalmo/info.xml"));

    // The length 7 covers the leading NUL and the six letters; without it the string would end at
    // the NUL. Bytes appended behind an ELF image do not stop it from running, so this is still a
    // working program that differs from the old one.
    const std::string updated = old + std::string("\0update", 7);
    document->finishedAutoUpdateWithData(binaryOf(updated));
    ASSERT_TRUE(processEventsUntil([&] { return quits == 1; }));
    EXPECT_EQ(document->selectedPageIndex(), MyDocumentWidgets::StartIndex);
    EXPECT_EQ(fileBytes(program), updated);
    struct stat after {};
    ASSERT_EQ(::stat(program.c_str(), &after), 0);
    // A new inode means that another file took the old one's place and the old one was not written
    // over. Linux refuses to open a running program's file for writing, so replacing it is what
    // works for a client in use.
    EXPECT_NE(after.st_ino, before.st_ino);
    // The mask drops the file-type bits and leaves the permissions, so a replacement that lost its
    // execute bits would be noticed here.
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    const std::string record = runtime + "/kalmo/info.xml";
    const std::string text = fileBytes(record);
    // The record is read back with the client's own parser, so the checks below cover what a
    // restarted client would really get from it.
    const auto read = Client::parseUpdateRestartRecord(text.data(), text.size(), nullptr);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->appPath, program);
    EXPECT_EQ(read->processId, ::getpid());
    EXPECT_TRUE(read->joinMode);
    EXPECT_EQ(read->clientName, "Ann Lee");
    EXPECT_EQ(read->clientId, "123456");
    document->close();

    // The restarted client: the record names this process, which runs and
    // would be awaited for the whole limit, so this one names none.
    Client::UpdateRestartRecord resumed = *read;
    resumed.processId = 0;
    // Removes the record of the first half, so that what the restarted client finds can only be
    // the one stored next.
    std::filesystem::remove(record);
    // Returns the path it wrote to, which goes to the new client on its command line and is used
    // afterwards to check that the record is gone.
    const auto stored = Client::storeUpdateRestartRecord(Client::writeUpdateRestartRecord(resumed), nullptr);
    ASSERT_TRUE(stored);
    Client::ClientCommandLine restarted;
    restarted.restartRecord = *stored;
    const auto next = documentWith(SupportBit | ConferenceBit, true, restarted, servers);
    Testing::LogCapture log;
    // The record takes the place of a session number on the command line: from it the client fills
    // the form and starts the join by itself.
    next->checkForAutoStartAction();
    EXPECT_FALSE(std::filesystem::exists(*stored));
    EXPECT_EQ(next->selectedPageIndex(), MyDocumentWidgets::FormIndex);
    EXPECT_TRUE(next->sessionShouldJoin());
    EXPECT_EQ(next->widgets().joinSessionClientName->text().toStdString(), "Ann Lee");
    EXPECT_EQ(next->widgets().joinSessionId->text().toStdString(), "123456");
    // An assertion, because the next line dereferences the controller. A controller with a session
    // shows that the join was really started and the form not merely filled in.
    ASSERT_NE(next->sessionController(), nullptr);
    EXPECT_NE(next->sessionController()->getSession(), nullptr);
    EXPECT_TRUE(log.contains("Document: resuming after the update")) << log.text();
    // Ends the session begun by the resumed join, so that the wait in TearDown can finish.
    next->close();
}

}  // namespace
