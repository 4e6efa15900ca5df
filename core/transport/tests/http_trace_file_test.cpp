// The verbose HTTP trace file lives in the log folder that all users share:
// it is opened as every other log file is. Its own program: the file is
// opened once per process.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "FComHttp.h"
#include "FSysInfoPaths.h"
#include "PeerProcess.h"

using namespace FSpace;

namespace {

using Clock = std::chrono::system_clock;

// The trace file names of the milliseconds from `from` on, for span ms.
std::vector<std::string> namesOf(const std::string& dir, Clock::time_point from, int span)
{
    std::vector<std::string> names;
    for (int ms = 0; ms < span; ++ms) {
        const auto at = from + std::chrono::milliseconds(ms);
        const std::time_t seconds = Clock::to_time_t(at);
        const long millis = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char text[64];
        std::snprintf(text, sizeof(text), "Transport_%04d-%02d-%02dT%02d-%02d-%02d.%03ld.txt", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
        names.push_back(dir + "/" + text);
    }
    return names;
}

TEST(HttpTraceFile, OpenedOnlyAsARegularFileOfOurOwn)
{
    Testing::TempDir logDir("kmo-trace");
    ASSERT_TRUE(logDir.ok());
    FSysInfoPaths::setUserLogDirW(FGStr<wchar_t>(logDir.path().c_str()).c_str());
    const std::string victim = logDir.file("victim.txt");
    ASSERT_TRUE(Testing::writeFile(victim, "keep me"));

    struct Case {
        const char* what;
        bool link;
    } cases[] = {{"a link to another file", true}, {"another user's file", false}};
    // Every name of a window of the coming seconds is taken by a planted
    // entry; the call is made inside the window. Planting may be slow on a
    // loaded machine: the window then starts later.
    const int span = 2000;
    for (const auto& c : cases) {
        if (!c.link && geteuid() != 0) {
            continue;  // only root can give a file away
        }
        std::vector<std::string> names;
        bool inside = false;
        for (int lead = 1000; !inside && lead <= 64000; lead *= 2) {
            for (const auto& name : names) {
                unlink(name.c_str());
            }
            const Clock::time_point from = Clock::now() + std::chrono::milliseconds(lead);
            names = namesOf(logDir.path(), from, span);
            for (const auto& name : names) {
                if (c.link) {
                    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0) << name;
                } else {
                    ASSERT_TRUE(Testing::writeFile(name, "theirs"));
                    ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
                }
            }
            if (Clock::now() < from) {
                std::this_thread::sleep_until(from);
                // Most of the window is left for the call.
                inside = Clock::now() < from + std::chrono::milliseconds(span / 4);
            }
        }
        ASSERT_TRUE(inside) << "planting never finished ahead of its window";
        EXPECT_EQ(FComHttpBase::getVerboseLogFile(), nullptr) << c.what;
        EXPECT_EQ(Testing::readFile(victim), "keep me") << c.what;
        for (const auto& name : names) {
            if (!c.link) {
                EXPECT_EQ(Testing::readFile(name), "theirs") << c.what;
            }
            unlink(name.c_str());
        }
    }

    // With nothing in the way, a file of our own, readable by all.
    FILE* file = FComHttpBase::getVerboseLogFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(FComHttpBase::getVerboseLogFile(), file) << "one file per process";
    struct stat st;
    ASSERT_EQ(fstat(fileno(file), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(Testing::readFile(victim), "keep me");
}

}  // namespace
