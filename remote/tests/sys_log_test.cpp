// System-log entries: levels by type, lines joined, empty entries dropped.

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "FSysLog.h"
#include "RemoteBytes.h"

using namespace FSpace;

namespace {

class Recorder : public FSysLogBase {
public:
    Recorder() : FSysLogBase(L"KalmoHostSvc") {}
    unsigned int write(LogType type, unsigned int eventId, const FList<FGStr<wchar_t>>& lines) override
    {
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
        FSysLogEntry entry(log, FSysLogBase::Success, 12);
        entry << L"Service successfully unregistered" << L"" << nullptr;
    }
    {
        FSysLogEntry empty(log, FSysLogBase::Error, 0);
    }
    ASSERT_EQ(log.written.size(), 1u);
    EXPECT_EQ(log.written[0].type, FSysLogBase::Success);
    EXPECT_EQ(log.written[0].eventId, 12u);
    EXPECT_EQ(log.written[0].lines, 3);
    EXPECT_EQ(log.written[0].text, "Service successfully unregistered");
    EXPECT_EQ(narrowBytes(log.source()), "KalmoHostSvc");
}

}  // namespace
