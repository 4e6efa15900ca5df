// The document joins the session its command line names on the loopback
// session server: the session layout once online, a refused join in the
// session error dialog, and closing the window leaves the session.

#include "AbstractSessionController.h"
#include "DialogDriver.h"
#include "SessionErrorController.h"
#include "document_join_kit.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <chrono>

#include <memory>
#include <string>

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
    EXPECT_EQ(document->nib().windowPages->currentWidget(), document->nib().sessionPage);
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

TEST_F(MyDocumentJoin, WithoutANameTheLoginNameJoins)
{
    const std::unique_ptr<MyDocument> document = joined(nullptr);
    ASSERT_FALSE(HasFailure());
    const auto held = room.meetings.session(number);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->members.size(), 1u);
    EXPECT_FALSE(MyDocument::loginName().empty());
    EXPECT_EQ(narrowOf(held->members[0].username.c_str()), MyDocument::loginName());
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
    const Client::MyDocumentNib& nib = document.nib();
    EXPECT_EQ(document.selectedPageIndex(), Client::MyDocumentNib::FormIndex);
    EXPECT_FALSE(nib.joinErrorMessage->text().isEmpty());
    EXPECT_TRUE(nib.joinSessionButton->isVisibleTo(&document));
    EXPECT_TRUE(nib.joinSessionId->isEnabled());
    EXPECT_TRUE(log.contains("Join failed. Error: " + nib.joinErrorMessage->text().toStdString())) << log.text();
    EXPECT_FALSE(log.contains("Session window shown"));
    EXPECT_FALSE(log.contains("Language Value \"\" not found"));
    EXPECT_EQ(document.sessionController(), nullptr);
    document.close();
}

TEST_F(MyDocumentJoin, WithoutASessionNumberNothingIsJoined)
{
    MyDocument document;
    document.useSettings(settings);
    document.checkForAutoStartAction();
    EXPECT_EQ(document.sessionController(), nullptr);
    EXPECT_TRUE(log.contains("Document: no session to join"));
}

}  // namespace
