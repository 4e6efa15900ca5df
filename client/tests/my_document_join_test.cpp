// The document joins the session its command line names on the loopback
// session server: the session layout once online, a refused join in the
// status bar, and closing the window leaves the session.

#include "AbstractSessionController.h"
#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "FOCSession.h"
#include "LogCapture.h"
#include "MyDocument.h"
#include "PlatMainLoopQt.h"
#include "bridge_loopback_kit.h"

#include <gtest/gtest.h>

#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>

#include <chrono>

#include <memory>
#include <string>

using namespace FSpace;
using namespace FSpace::Testing;
using FSpace::Client::MyDocument;
using FSpace::Client::Testing::processEventsUntil;

namespace {

class MyDocumentJoin : public ::testing::Test {
protected:
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Client::Testing::qtTestApp();
        loop = std::make_unique<Client::PlatMainLoopQt::Installed>();
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        kmo_bridge_test::addLink(room);
    }
    void TearDown() override
    {
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        // Whatever the sessions still posted runs before the loop goes.
        processEventsUntil([] { return true; });
        loop.reset();
    }

    Client::ClientCommandLine joining(int number, const char* name)
    {
        Client::ClientCommandLine commandLine;
        commandLine.sessionId = std::to_string(number);
        if (name)
            commandLine.sessionClientName = name;
        return commandLine;
    }
    // The document's automatic start with the room's settings; the session
    // it makes takes the process log, which comes back to the capture.
    void start(MyDocument& document)
    {
        document.useSettings(settings);
        document.checkForAutoStartAction();
        log.routeHere();
    }
    // A document joined to a newly opened session (number) as name, once it
    // logged its session window.
    std::unique_ptr<MyDocument> joined(const char* name)
    {
        number = room.meetings.openSession(L"");
        EXPECT_GT(number, 0);
        auto document = std::make_unique<MyDocument>(joining(number, name));
        start(*document);
        EXPECT_TRUE(processEventsUntil([&] { return log.contains(shownLine()); })) << log.text();
        return document;
    }
    std::string shownLine() const { return "Session window shown: " + std::to_string(number); }

    LogCapture log;
    int number = 0;
    std::unique_ptr<Client::PlatMainLoopQt::Installed> loop;
    ExtendedRoom room{"127.0.0.1"};
    FRef<FOCSettings> settings;
};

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

TEST_F(MyDocumentJoin, AnUnknownSessionIsAnErrorInTheStatusBarAndNoLayout)
{
    MyDocument document(joining(54321, "Ann Lee"));
    start(document);
    ASSERT_TRUE(processEventsUntil([&] { return !document.statusBar()->currentMessage().isEmpty(); }))
        << log.text();
    EXPECT_TRUE(log.contains("Document: " + document.statusBar()->currentMessage().toStdString())) << log.text();
    EXPECT_FALSE(log.contains("Session window shown"));
    EXPECT_EQ(document.nib().windowPages->currentWidget(), document.nib().startPage);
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
