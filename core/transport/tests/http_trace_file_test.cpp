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
#include <vector>

#include "FComHttp.h"
#include "FSysInfoPaths.h"
#include "PeerProcess.h"

using namespace FSpace;

namespace {

// The trace file names the next span milliseconds will choose.
std::vector<std::string> comingNames(const std::string& dir, int span)
{
    std::vector<std::string> names;
    const auto now = std::chrono::system_clock::now();
    for (int ms = 0; ms < span; ++ms) {
        const auto at = now + std::chrono::milliseconds(ms);
        const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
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
    // Every name the next seconds can give is taken by a planted entry.
    const int span = 8000;
    for (const auto& c : cases) {
        if (!c.link && geteuid() != 0) {
            continue;  // only root can give a file away
        }
        const auto names = comingNames(logDir.path(), span);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(span / 2);
        for (const auto& name : names) {
            if (c.link) {
                ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0) << name;
            } else {
                ASSERT_TRUE(Testing::writeFile(name, "theirs"));
                ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "planting took too long to cover the call";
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
