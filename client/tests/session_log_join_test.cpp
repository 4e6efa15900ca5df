// The session log of a document joined to the loopback session server: the
// server's scripted entries reach the log pane through the session's
// logger, newest on top; a participant's filter keeps only its own entries;
// pop-ups follow the entry's flag and the settings; a flood of entries
// still gives one insertion per tick and a bounded view.

#include "FFNotificationCenter.h"
#include "FFNotificationPanel.h"
#include "FFNotificationView.h"
#include "LogController.h"
#include "AbstractSessionController.h"
#include "PlatMainLoop.h"
#include "session_log_document.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;
using FSpace::Client::FFNotificationCenter;
using FSpace::Client::LogController;
using FSpace::Client::MyDocument;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::drainMainLoop;
using Entry = LoopbackSessionMeetings::ScriptedLogEntry;

namespace {

class SessionLogJoin : public kmo_client_test::SessionLogDocument {
protected:
    SessionLogJoin() : SessionLogDocument(KMO_SOURCE_DIR "/client/tests/fixtures/session_log_language.xml") {}

    // A document joined to a new session as a participant; the local
    // client's id.
    int join()
    {
        document = joined("Ann");
        const auto held = room.meetings.session(number);
        EXPECT_TRUE(held && held->members.size() == 1);
        return held && !held->members.empty() ? held->members[0].clientId : 0;
    }

    static Entry entry(int source, int target, const std::wstring& first, uint32_t flags = 0)
    {
        Entry e;
        e.source = source;
        e.target = target;
        e.key = L"LOG_SCRIPT";
        e.flags = flags;
        e.sourceName = source != 0 ? L"S" + std::to_wstring(source) : L"";
        e.targetName = target != 0 ? L"T" + std::to_wstring(target) : L"";
        e.parameters = {first, L"x"};
        return e;
    }

    QPlainTextEdit* view() const { return document->widgets().logController->log_output(); }
    QStringList lines() const
    {
        QStringList out = view()->toPlainText().split('\n');
        out.removeLast();  // after the last line break
        return out;
    }
    static bool popUpShown()
    {
        return FFNotificationCenter::panel() && FFNotificationCenter::panel()->isVisible();
    }
};

TEST_F(SessionLogJoin, TheServersEntriesAppearNewestFirstWithTheirTextsFilledIn)
{
    const int self = join();
    ASSERT_GT(self, 0);
    Entry plain = entry(self, 0, L"<img src=x>");
    plain.key = L"LOG_PLAIN";
    Entry unknown = entry(0, 0, L"%2%s");
    unknown.key = L"";
    ASSERT_EQ(room.meetings.pushLogEntries(number, {entry(7, self, L"first"), entry(self, 8, L"%2 stays"), plain}),
              3u);
    ASSERT_TRUE(processEventsUntil([&] { return lines().size() == 3; })) << view()->toPlainText().toStdString();
    EXPECT_EQ(lines(), (QStringList{"<b><img src=x></b>", "%2 stays by S" + QString::number(self) + " for T8 (x)",
                                    "first by S7 for T" + QString::number(self) + " (x)"}));

    ASSERT_EQ(room.meetings.pushLogEntries(number, {unknown}), 1u);
    ASSERT_TRUE(processEventsUntil([&] { return lines().size() == 4; }));
    EXPECT_EQ(lines().first(), "no key: %2%s");
}

TEST_F(SessionLogJoin, AParticipantsFilterShowsOnlyItsOwnEntries)
{
    settings->getSettingsClass().flagFileLogFilter = true;
    const int self = join();
    ASSERT_GT(self, 0);
    ASSERT_EQ(room.meetings.pushLogEntries(number, {entry(self, 9, L"from me"), entry(5, 6, L"about others"),
                                                    entry(9, self, L"to me"), entry(0, 0, L"no clients"),
                                                    entry(5, 0, L"one other"), entry(self, 0, L"last")}),
              6u);
    ASSERT_TRUE(processEventsUntil([&] { return !lines().isEmpty() && lines().first().startsWith("last"); }))
        << view()->toPlainText().toStdString();
    // Entries are handled in order: nothing more is on its way.
    ASSERT_TRUE(drainMainLoop());
    const QStringList shown = lines();
    ASSERT_EQ(shown.size(), 3) << view()->toPlainText().toStdString();
    EXPECT_TRUE(shown[0].startsWith("last by"));
    EXPECT_TRUE(shown[1].startsWith("to me by"));
    EXPECT_TRUE(shown[2].startsWith("from me by"));
}

TEST_F(SessionLogJoin, AnEntryFlaggedNoPopUpShowsNoneAndOthersDo)
{
    const int self = join();
    ASSERT_GT(self, 0);
    ASSERT_EQ(room.meetings.pushLogEntries(number, {entry(self, 3, L"quiet", 0x80)}), 1u);
    ASSERT_TRUE(processEventsUntil([&] { return lines().size() == 1; }));
    ASSERT_TRUE(drainMainLoop());
    EXPECT_FALSE(popUpShown());

    ASSERT_EQ(room.meetings.pushLogEntries(number, {entry(self, 3, L"loud")}), 1u);
    ASSERT_TRUE(processEventsUntil([&] { return popUpShown(); }));
    EXPECT_EQ(FFNotificationCenter::panel()->view()->message(),
              "loud by S" + QString::number(self) + " for T3 (x)");
    EXPECT_EQ(FFNotificationCenter::panel()->windowTitle(), "KalmoDesk Notes");
}

TEST_F(SessionLogJoin, TheSettingsSwitchPopUpsOff)
{
    settings->getSettingsClass().flagNoLogPopup = true;
    const int self = join();
    ASSERT_GT(self, 0);
    ASSERT_EQ(room.meetings.pushLogEntries(number, {entry(self, 3, L"loud")}), 1u);
    ASSERT_TRUE(processEventsUntil([&] { return lines().size() == 1; }));
    ASSERT_TRUE(drainMainLoop());
    EXPECT_FALSE(popUpShown());
}

TEST_F(SessionLogJoin, AFloodGivesOneInsertionPerTickAndABoundedView)
{
    constexpr int Entries = 100000;
    const int self = join();
    ASSERT_GT(self, 0);
    LogController* pane = document->widgets().logController;
    // Each insertion is one change of the document; the ticks are the
    // timer's timeouts, seen after the pane's own handler ran.
    int changesSinceTick = 0;
    int mostInOneTick = 0;
    int ticks = 0;
    QObject::connect(view()->document(), &QTextDocument::contentsChange, view(),
                     [&](int, int, int) { ++changesSinceTick; });
    ASSERT_EQ(room.meetings.pushLogEntries(number, {entry(self, 0, L"start", 0x80)}), 1u);
    ASSERT_TRUE(processEventsUntil([&] { return pane->theTimer() != nullptr; }));
    QObject::connect(pane->theTimer(), &QTimer::timeout, view(), [&] {
        mostInOneTick = std::max(mostInOneTick, changesSinceTick);
        changesSinceTick = 0;
        ++ticks;
    });
    // A tick that ran before the count began is not counted.
    changesSinceTick = 0;

    // The flood enters the session where received entries do, on a thread
    // of its own as the receiving thread would: the same log manager and
    // logger, without the server's wire in between, which would take minutes.
    const FReference<FComExtendedSession> core = document->sessionController()->getSession()->getFComSession();
    ASSERT_TRUE(core);
    std::thread receiver([&] {
        FList<FGStr<wchar_t>> parameters;
        for (int i = 0; i < Entries; ++i) {
            parameters.removeAll();
            parameters.add(FGStr<wchar_t>(std::to_wstring(i).c_str()));
            parameters.add(FGStr<wchar_t>(L"x"));
            FGUID id;
            id.generate();
            core->onLogEntryReceived(id, FComSessionLogManager::ServiceDesktopSharing, self, 0,
                                     FGStr<wchar_t>(L"LOG_SCRIPT"), FComSessionLogManager::LogEntryOptionFlags(0),
                                     FGStr<wchar_t>(L"S"), FGStr<wchar_t>(), parameters);
        }
    });
    const QString newest = QString::number(Entries - 1) + " by";
    const bool arrived = processEventsUntil(
        [&] { return !lines().isEmpty() && lines().first().startsWith(newest); }, std::chrono::seconds(120));
    receiver.join();
    ASSERT_TRUE(arrived);
    // One more tick closes the count of the last one.
    const int seen = ticks;
    ASSERT_TRUE(processEventsUntil([&] { return ticks > seen; }));

    EXPECT_EQ(mostInOneTick, 1);
    EXPECT_LE(view()->document()->blockCount(), LogController::MaxViewLines + 1);
    const QStringList shown = lines();
    ASSERT_EQ(shown.size(), LogController::MaxViewLines);
    // The newest lines, newest first, none missing between them.
    for (int i = 0; i < shown.size(); ++i)
        ASSERT_TRUE(shown[i].startsWith(QString::number(Entries - 1 - i) + " by")) << i << " " << shown[i].toStdString();
    // Every entry asked for a pop-up; the newest is the one shown (it may
    // have closed by now).
    ASSERT_TRUE(drainMainLoop());
    ASSERT_NE(FFNotificationCenter::panel(), nullptr);
    EXPECT_EQ(FFNotificationCenter::panel()->view()->message(), shown.first());
}

}  // namespace
