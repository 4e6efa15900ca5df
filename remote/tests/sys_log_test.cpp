// System-log entries: levels by type, lines joined, empty entries dropped.

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>

#include <string>
#include <vector>

#include "FSysLog.h"
#include "PeerProcess.h"
#include "RemoteBytes.h"
#include "SysLogSink.h"

using namespace FSpace;

namespace {

// Stands in for the real system log: it keeps each write in memory, so a test can count the writes
// and read their type, event id and text without a socket.
class Recorder : public FSysLogBase {
public:
    Recorder() : FSysLogBase(L"KalmoHostSvc") {}
    unsigned int write(LogType type, unsigned int eventId, const FList<FGStr<wchar_t>>& lines) override
    {
        // The raw line count is kept beside the joined text because joining hides blank lines;
        // only the count shows that they were handed over.
        written.push_back({static_cast<int>(type), eventId, joinLines(lines), lines.getCount()});
        return 0;
    }
    struct Entry {
        int type;
        unsigned int eventId;
        std::string text;
        long lines;
    };
    std::vector<Entry> written;
};

TEST(SysLog, LevelOfEachType)
{
    // 7 and -1 stand for types without a level of their own; both fall back to LOG_NOTICE.
    const std::pair<int, int> levels[] = {{0, LOG_INFO},   {1, LOG_ERR},    {2, LOG_WARNING},
                                          {3, LOG_INFO},   {7, LOG_NOTICE}, {-1, LOG_NOTICE}};
    for (const auto& [type, level] : levels) {
        EXPECT_EQ(FSysLogBase::levelOf(type), level) << type;
    }
}

TEST(SysLog, EntryWritesItsLinesOnceWhenItHasAny)
{
    Recorder log;
    {
        // The entry writes when it is destroyed, so the inner block must close before the recorder
        // is examined.
        FSysLogEntry entry(log, FSysLogBase::Success, 12);
        entry << L"Service successfully unregistered" << L"" << nullptr;
    }
    {
        FSysLogEntry empty(log, FSysLogBase::Error, 0);
    }
    ASSERT_EQ(log.written.size(), 1u);
    EXPECT_EQ(log.written[0].type, FSysLogBase::Success);
    EXPECT_EQ(log.written[0].eventId, 12u);
    // The empty and the null line both count, giving 3, yet they add neither text nor a separator
    // to the joined result.
    EXPECT_EQ(log.written[0].lines, 3);
    EXPECT_EQ(log.written[0].text, "Service successfully unregistered");
    EXPECT_EQ(narrowBytes(log.source()), "KalmoHostSvc");
}

}  // namespace

namespace {

using FSpace::Testing::ScopedEnv;
using FSpace::Testing::SysLogSink;
using FSpace::Testing::TempDir;

// The system log of a temporary root.
struct SysLogAtRoot : ::testing::Test {
    // Declaration order matters: the prefix and the sink both take the root's path, and reverse
    // destruction removes the folder last.
    TempDir root{"kmo-syslog"};
    ScopedEnv prefix{"KMO_ROOT_PREFIX", root.path().c_str()};
    SysLogSink sink{root.path()};
    const std::string pid = std::to_string(::getpid());

    // "<PRI>Mmm dd hh:mm:ss TAG[pid]: " and the text after it.
    static bool splitDatagram(const std::string& datagram, std::string& head, std::string& text)
    {
        // The first "]: " is the border. The head keeps its bracket and the text starts three
        // characters on: "<30>Jan 12 08:30:00 [42]: hi" gives a head ending in "[42]" and the text
        // "hi".
        const size_t colon = datagram.find("]: ");
        if (colon == std::string::npos) {
            return false;
        }
        head = datagram.substr(0, colon + 1);
        text = datagram.substr(colon + 3);
        return true;
    }
};

TEST_F(SysLogAtRoot, EntriesArriveInTheLocalFormWithTheirTypesPriority)
{
    ASSERT_TRUE(sink.ok());
    FOSXSysLog log(L"KalmoHostSvc");
    {
        FSysLogEntry entry(log, FSysLogBase::Success, 4);
        entry << L"Service successfully unregistered" << L"";
    }
    {
        FSysLogEntry entry(log, static_cast<FSysLogBase::LogType>(7), 0);
        entry << L"seven";
    }
    {
        // One entry has no lines and the other only blank ones; neither may send a datagram.
        FSysLogEntry noLines(log, FSysLogBase::Error, 0);
        FSysLogEntry emptyLines(log, FSysLogBase::Error, 0);
        emptyLines << L"" << nullptr;
    }
    // Sent last, so a datagram wrongly sent by a blank entry would arrive before it and take its
    // place as the third.
    CNSSysLog(3, "marker %d", 3);
    ASSERT_TRUE(sink.waitFor(3));
    const auto got = sink.datagrams();
    ASSERT_EQ(got.size(), 3u) << "entries without text write nothing";
    // Entries go through CNSSysLog: their tag is the process log's facility,
    // never the writer's source name. CNSInitLog never ran here, so it is empty.
    const struct {
        // The priority is facility times 8 plus level. With the daemon facility, 3, info gives 24
        // + 6 = 30, notice 29 and error 27.
        const char* priority;
        const char* tag;
        const char* text;
    } expected[] = {
        {"<30>", "", "Service successfully unregistered"},
        {"<29>", "", "seven"},
        {"<27>", "", "marker 3"},
    };
    for (size_t i = 0; i < 3; ++i) {
        std::string head;
        std::string text;
        ASSERT_TRUE(splitDatagram(got[i], head, text)) << got[i];
        EXPECT_EQ(text, expected[i].text);
        EXPECT_EQ(head.rfind(expected[i].priority, 0), 0u) << head;
        // With an empty tag, the blank after the time is followed directly by the bracketed
        // process id.
        const std::string tail = std::string(" ") + expected[i].tag + "[" + pid + "]";
        ASSERT_GE(head.size(), tail.size());
        EXPECT_EQ(head.substr(head.size() - tail.size()), tail) << head;
        // "Mmm dd hh:mm:ss" between the priority and the tag.
        const std::string stamp = head.substr(4, 15);
        // The priority fills four characters, so the time starts at index 4. In "Jan 12 08:30:00"
        // index 3 is a blank and 9 and 12 are colons.
        EXPECT_EQ(stamp.size(), 15u);
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(stamp[0]))) << stamp;
        EXPECT_EQ(stamp[3], ' ');
        EXPECT_EQ(stamp[9], ':');
        EXPECT_EQ(stamp[12], ':');
    }
}

TEST_F(SysLogAtRoot, LongTextsAreCutTo4095Bytes)
{
    ASSERT_TRUE(sink.ok());
    const std::string longText(5000, 'x');
    FOSXSysLog log(L"KalmoHostSvc");
    {
        FSysLogEntry entry(log, FSysLogBase::Error, 0);
        // Widening character by character is enough for plain ASCII, where each character is again
        // one byte when narrowed.
        const std::wstring wide(longText.begin(), longText.end());
        entry << wide.c_str();
    }
    // The same text sent directly, to show that the limit holds without an entry too.
    CNSSysLog(6, "%s", longText.c_str());
    ASSERT_TRUE(sink.waitFor(2));
    for (const std::string& datagram : sink.datagrams()) {
        std::string head;
        std::string text;
        ASSERT_TRUE(splitDatagram(datagram, head, text));
        // The limit counts only the text after the head: 905 of the 5000 bytes are dropped.
        EXPECT_EQ(text, longText.substr(0, 4095));
    }
}

TEST(SysLogWithoutSocket, TextGoesToStandardError)
{
    // No sink is created under this root, so there is no socket to take the message.
    TempDir root("kmo-syslog");
    ScopedEnv prefix("KMO_ROOT_PREFIX", root.path().c_str());
    ::testing::internal::CaptureStderr();
    CNSSysLog(3, "no socket %s", "here");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The fallback carries the bare text and a newline, without priority, time or process id.
    EXPECT_EQ(err, "no socket here\n");
}

}  // namespace
