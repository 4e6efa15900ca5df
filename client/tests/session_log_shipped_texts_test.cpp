// The shipped texts of the entries the desktop sharing and the remote tools
// write, in a program of its own: the process keeps the first language file
// it reads, and the other session log suite reads its fixture's.

#include "LogController.h"
#include "session_log_document.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QStringList>

#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;
using FSpace::Client::Testing::processEventsUntil;
using Entry = LoopbackSessionMeetings::ScriptedLogEntry;

namespace {

// Each line names the participant it is about, the entry's writer.
class SessionLogShippedTexts : public kmo_client_test::SessionLogDocument {};

TEST_F(SessionLogShippedTexts, EveryDesktopSharingLineNamesItsParticipant)
{
    document = joined("Ann");
    const auto held = room.meetings.session(number);
    ASSERT_TRUE(held && held->members.size() == 1);
    const int self = held->members[0].clientId;
    const wchar_t* keys[] = {L"LOG_DESKTOP_SHARING_REQUESTED",    L"LOG_DESKTOP_SHARING_ACCEPTED",
                             L"LOG_DESKTOP_SHARING_REJECTED",     L"LOG_DESKTOP_SHARING_STOPPED",
                             L"LOG_DESKTOP_CONTROLLING_REQUESTED", L"LOG_DESKTOP_CONTROLLING_ACCEPTED",
                             L"LOG_DESKTOP_CONTROLLING_REJECTED",  L"LOG_DESKTOP_CONTROLLING_STOPPED",
                             L"LOG_DESKTOP_CONTROLLER_SET",        L"LOG_DESKTOP_SHARING_WINDOW_STARTED",
                             L"LOG_DESKTOP_SHARING_WINDOW_STOPPED", L"LOG_FILE_ACCESSING_ACCEPTED"};
    std::vector<Entry> entries;
    for (const wchar_t* key : keys) {
        Entry e;
        e.source = self + 1;
        e.target = self + 1;
        e.key = key;
        e.sourceName = L"Bob <b>";
        e.targetName = L"Bob <b>";
        e.parameters = {L"xterm"};
        entries.push_back(e);
    }
    ASSERT_EQ(room.meetings.pushLogEntries(number, entries), entries.size());
    QPlainTextEdit* view = document->widgets().logController->log_output();
    auto lines = [&] {
        QStringList out = view->toPlainText().split('\n');
        out.removeLast();
        return out;
    };
    ASSERT_TRUE(processEventsUntil([&] { return lines().size() == int(entries.size()); }))
        << view->toPlainText().toStdString();
    // Newest first.
    const QStringList shown = lines();
    for (size_t i = 0; i < entries.size(); ++i) {
        const QString& line = shown[int(entries.size() - 1 - i)];
        EXPECT_TRUE(line.contains("Bob <b>")) << QString::fromWCharArray(keys[i]).toStdString() << ": " << line.toStdString();
        EXPECT_FALSE(line.contains('%')) << line.toStdString();
    }
}

}  // namespace
