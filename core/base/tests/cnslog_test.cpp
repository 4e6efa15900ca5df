/*
 * Checks where a log line ends up: in the logbook set for the transfer log while that is active,
 * otherwise in the fallback chosen by the sink given to CNSInitLog. The debug switch, the log
 * folder and the removal of old log files are covered as well. One fixture makes a temporary
 * folder, and a second adds a logbook in memory whose text the tests read back. Logbook, folder,
 * switch and traced probe hold for the whole process, so TearDown resets them after each test, and
 * sinks that cannot be undone run in child processes.
 */
#include "CNSLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "FLogMem.h"
#include "FSysInfoPaths.h"
#include "FTransferLog.h"
#include "PlatProcess.h"

using namespace FSpace;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Reads the log as wide text and narrows it. The result is copied into the returned string before
// the temporary behind c_str() ends.
std::string transferText(FLogBook& book)
{
    FGStr<wchar_t> out;
    book.getSessionTransferLog(out);
    return FGStr<char>(out.c_str()).c_str();
}

// A file that cannot be opened gives an empty string, so it shows as a text that does not match.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the file first and sets its times afterwards, since writing would make it new again. The
// stream is a temporary and is closed before lutimes runs. A negative age puts the file in the
// future.
void touch(const std::string& path, double ageHours)
{
    std::ofstream(path) << "old log\n";
    const time_t when = std::time(nullptr) - static_cast<time_t>(ageHours * 3600.0);
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

// lstat looks at the entry itself, so a link counts as present whatever becomes of its target.
bool present(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class CNSLogFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kmo-cnslog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // Let go before the folder is removed, since a logbook of the file mode writes inside it.
        FTransferLog::useLogBook(FRef<FLogBook>());
        FSysInfoPaths::setUserLogDirW(nullptr);
        LogSwitches::setDebugLogEnabled(false);
        Platform::setTracedProbe(nullptr);
        std::filesystem::remove_all(dir);
    }

    std::string dir;
};

class CNSLogRouting : public CNSLogFolder {
protected:
    void SetUp() override
    {
        // The override hides the base version, which therefore has to be called here; without it
        // dir would stay empty.
        CNSLogFolder::SetUp();
        FTransferLog::useLogBook(book);
    }

    // The limit is far above what these tests write, so the book stays active. A limit of 0 is
    // used below to get an inactive one.
    FRef<FLogBookMem> book{new FLogBookMem(1 << 20)};
};

}  // namespace

// ---------------------------------------------------------------------------
// Entry points and routing

TEST_F(CNSLogRouting, LinesGoToTheTransferLogFirst)
{
    ::testing::internal::CaptureStderr();
    // The logbook puts a tab before each line and a line end after it. The empty stderr shows that
    // a line it has taken is not sent to the fallback as well.
    CNSLog("plain %d %s", 42, "text");
    OCNSLog("object %s", "form");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(transferText(*book), "\tplain 42 text\n\tobject form\n");
}

TEST_F(CNSLogRouting, CNSLogCutsAfter4094Characters)
{
    // 906 characters are lost, but the line end still follows the cut text.
    const std::string longText(5000, 'y');
    CNSLog("%s", longText.c_str());
    EXPECT_EQ(transferText(*book), "\t" + std::string(4094, 'y') + "\n");
}

TEST_F(CNSLogRouting, OCNSLogHasNoLengthLimit)
{
    // The closing mark comes after 10000 characters, so its arrival shows that the tail was kept.
    const std::string longText(10000, 'z');
    OCNSLog("%s!", longText.c_str());
    EXPECT_EQ(transferText(*book), "\t" + longText + "!\n");
}

TEST_F(CNSLogRouting, DebugFormsWriteOnlyWhileDebugIsOn)
{
    LogSwitches::setDebugLogEnabled(false);
    // Formatting this would read through a bad pointer: it must not happen.
    CNSDbgLog("%s", reinterpret_cast<const char*>(1));
    OCNSDbgLog("%s", reinterpret_cast<const char*>(1));
    EXPECT_EQ(transferText(*book), "");

    // The switch is looked at on each call, so it takes effect at once and without another
    // CNSInitLog.
    LogSwitches::setDebugLogEnabled(true);
    CNSDbgLog("dbg %d", 1);
    OCNSDbgLog("odbg %d", 2);
    EXPECT_EQ(transferText(*book), "\tdbg 1\n\todbg 2\n");
}

TEST_F(CNSLogRouting, AnInactiveLogBookSendsLinesToTheFallback)
{
    // The first line already exceeds a limit of 0 and switches the book off; the second finds it
    // inactive and goes to stderr. There it has no leading tab, as that belongs to the logbook.
    FRef<FLogBookMem> tiny(new FLogBookMem(0));
    FTransferLog::useLogBook(tiny);
    CNSLog("switches it off");
    ASSERT_TRUE(tiny->isInactive());
    ::testing::internal::CaptureStderr();
    CNSLog("to stderr %d", 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr 7\n");
}

TEST_F(CNSLogRouting, StackTraceFollowsTheText)
{
    const std::string longText(9000, 's');
    // A thread of its own can be given a known name to look for without renaming the main thread.
    std::thread([&] {
        pthread_setname_np(pthread_self(), "kmo-tracer");
        CNSLogWithStackTrace("%s", longText.c_str());
        CNSLogWithStackTrace("short %d", 3);
    }).join();
    const std::string text = transferText(*book);
    // First line: 8190 characters, then the stack.
    const std::string header = "\n---- Thread[";
    // One tab and 8190 characters make 8191, so the stack header must begin at exactly that index,
    // with its line break first.
    ASSERT_EQ(text.compare(0, 8191, "\t" + std::string(8190, 's')), 0);
    EXPECT_EQ(text.compare(8191, header.size(), header), 0);
    const size_t second = text.find("\tshort 3\n---- Thread[");
    ASSERT_NE(second, std::string::npos);
    const std::string trace = text.substr(second);
    // At least one line must stand between header and end mark. Its content is left open, since
    // stack frames differ between builds.
    EXPECT_THAT(trace, ::testing::MatchesRegex("\tshort 3\n---- Thread\\[[0-9a-f]+\\] kmo-tracer\n(.+\n)+----\n\n"));
}

// ---------------------------------------------------------------------------
// CNSInitLog

TEST_F(CNSLogFolder, InitLogDebugSwitchTable)
{
    // Mode 2 turns the switch on, 1 turns it off, and the other modes listed leave it as it was.
    // Both traced rows end with it on, even the one with mode 1.
    struct Case {
        bool before;
        int mode;
        bool traced;
        bool after;
    } cases[] = {
        {false, 2, false, true},  {true, 1, false, false}, {false, 1, true, true}, {true, 0, false, true},
        {false, 0, false, false}, {false, 0, true, true},  {true, 3, false, true}, {true, 0x40, false, true},
    };
    for (const auto& c : cases) {
        LogSwitches::setDebugLogEnabled(c.before);
        // The flag is captured by value, because the probe stays installed after this round of the
        // loop.
        Platform::setTracedProbe([traced = c.traced] { return traced; });
        CNSInitLog(c.mode, 0, "kmo-test", nullptr);
        EXPECT_EQ(CNSDbgLogEnabled(), c.after) << "mode " << c.mode << " traced " << c.traced;
    }
}

TEST_F(CNSLogFolder, InitLogSetsTheLogFolderUnlessItIsOneCharacter)
{
    // The folder does not exist yet: CNSInitLog creates it and stores the path with a closing
    // slash.
    const std::string folder = dir + "/created";
    CNSInitLog(0, 0, "kmo-test", folder.c_str());
    EXPECT_STREQ(FGStr<char>(FSysInfoPaths::getUserLogDirW().c_str()).c_str(), (folder + "/").c_str());
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // Everyone may write here, and the sticky bit keeps users from deleting each other's files.
    // The exact comparison also shows that the umask did not narrow the mode.
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    // A path of one character or none leaves the folder set before in place.
    CNSInitLog(0, 0, "kmo-test", "/");
    EXPECT_STREQ(FGStr<char>(FSysInfoPaths::getUserLogDirW().c_str()).c_str(), (folder + "/").c_str());
    CNSInitLog(0, 0, "kmo-test", "");
    EXPECT_STREQ(FGStr<char>(FSysInfoPaths::getUserLogDirW().c_str()).c_str(), (folder + "/").c_str());
}

TEST_F(CNSLogFolder, NewLogFileModeCleansTheFolderAndTakesOverTheTransferLog)
{
    const std::string old = dir + "/kmo-unit_2020-01-01T00-00-00.000.txt";
    const std::string recent = dir + "/kmo-unit_2020-01-02T00-00-00.000.txt";
    // 13 and 11 hours lie on either side of the age limit that this mode cleans by.
    touch(old, 13);
    touch(recent, 11);

    CNSInitLog(0x100, 0, "kmo-unit", dir.c_str());
    EXPECT_FALSE(present(old));
    EXPECT_TRUE(present(recent));
    CNSLog("into the file %d", 5);

    std::string created;
    // The new name holds the time of its creation and cannot be known beforehand, so it is found
    // as the entry that is not recent.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (entry.path() != recent) {
            created = name;
        }
    }
    EXPECT_THAT(created, ::testing::MatchesRegex("kmo-unit_[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}\\.txt"));
    const std::string text = readAll(dir + "/" + created);
    // 49 is the length of the header line with its line end, so the file must begin with exactly
    // this text.
    EXPECT_EQ(text.compare(0, 49, "---- Alle Zeiten in UTC / all times are UTC ----\n"), 0);
    EXPECT_THAT(text, HasSubstr("\tinto the file 5\n"));
}

TEST_F(CNSLogFolder, UseNewLogBookDoesNothingWithoutTheFileBit)
{
    const std::string old = dir + "/kmo_2020-01-01T00-00-00.000.txt";
    // Old enough to be removed by any cleanup with the usual limit, so its survival shows that
    // none ran.
    touch(old, 48);
    CNSInitLog(0, 0, "kmo", dir.c_str());
    EXPECT_TRUE(CNSUseNewLogBook().isNull());
    EXPECT_TRUE(present(old));
    EXPECT_TRUE(theLog().isNull());
}

TEST_F(CNSLogFolder, AFileThatCannotBeCreatedIsReportedAndTheOldLogBookStays)
{
    FRef<FLogBookMem> earlier(new FLogBookMem(1000));
    FTransferLog::useLogBook(earlier);
    ::testing::internal::CaptureStderr();
    // Several levels of this path are missing, whereas a single missing folder is created. The
    // failure must not cost the logbook already in use.
    CNSInitLog(0x100, 0, "kmo", (dir + "/no/such/folder").c_str());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Failed to create LogBookFile.\n"));
    EXPECT_EQ(theLog()->getLogBook().get(), earlier.get());
    CNSLog("still here");
    EXPECT_EQ(transferText(*earlier), "\tstill here\n");
}

// The sinks change process-wide state for good (an open system log, the
// fallback switched off), so each case runs in a child process.
TEST(CNSInitLogSink, Table)
{
    // This style starts the program afresh for each case, so a child does not inherit threads or
    // log state. Where a line must be absent, the word end shows that the child got past the
    // logging calls.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Sink 0: lines that reach no logbook go to the fallback on stderr.
    EXPECT_EXIT(
        {
            CNSInitLog(0, 0, "kmo-sink", nullptr);
            CNSLog("fallback %d", 1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), HasSubstr("fallback 1\n"));
    // Sink -1: dropped.
    EXPECT_EXIT(
        {
            CNSInitLog(0, -1, "kmo-sink", nullptr);
            CNSLog("dropped %d", 2);
            OCNSLog("dropped %d", 3);
            std::fputs("end\n", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), AllOf(Not(HasSubstr("dropped")), HasSubstr("end")));
    // Sink 1 in a traced process: the system log, echoed to stderr under the facility.
    EXPECT_EXIT(
        {
            Platform::setTracedProbe([] { return true; });
            CNSInitLog(0, 1, "kmo-sink", nullptr);
            if (!CNSDbgLogEnabled()) {
                // An expectation that failed in the child would not reach the parent, so the
                // failure is told by the exit code.
                std::exit(2);
            }
            CNSLog("system log %d", 4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::ContainsRegex("kmo-sink\\[[0-9]+\\]: system log 4"));
    // Sink 1, not traced: the system log alone, nothing on stderr.
    EXPECT_EXIT(
        {
            Platform::setTracedProbe([] { return false; });
            CNSInitLog(0, 1, "kmo-sink", nullptr);
            CNSLog("quiet %d", 5);
            std::fputs("end\n", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), AllOf(Not(HasSubstr("quiet")), HasSubstr("end")));
}

// ---------------------------------------------------------------------------
// CNSCleanupLogDir

TEST_F(CNSLogFolder, CleanupRemovesOnlyOldLogFilesOfThisUser)
{
    const std::string outsideDir = dir + "/elsewhere";
    ASSERT_EQ(mkdir(outsideDir.c_str(), 0700), 0);
    const std::string target = outsideDir + "/target_2020-01-01T00-00-00.000.txt";
    touch(target, 48);
    const std::string logs = dir + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    const std::string parentOld = dir + "/parent_2020-01-01T00-00-00.000.txt";
    touch(parentOld, 48);

    // Removal needs a name with a full timestamp and the ending txt, log or zip in either case,
    // and an age above the limit. With 720 minutes, 13 hours are too old and 11 are not. OLD.TXT
    // has no timestamp, and another name stops at the minutes.
    struct Case {
        const char* name;
        double ageHours;
        bool removed;
    } cases[] = {
        {"kmo_2020-01-01T00-00-00.000.txt", 13, true},
        {"KMO_2020-01-01T00-00-00.001.TXT", 13, true},
        {"svc_2020-01-01T00-00-00.002_812.log", 13, true},
        {"dump_2020-01-01T00-00-00.003.Zip", 13, true},
        {"kmo_2020-01-01T00-00-00.004.txt", 11, false},
        {"kmo_2020-01-01T00-00-00.005.txt", -1, false},
        {"OLD.TXT", 13, false},
        {"kmo_2020-01-01T00-00.txt", 13, false},
        {"notes_2020-01-01T00-00-00.006.md", 13, false},
        {"kmo_2020-01-01T00-00-00.007.txt.bak", 13, false},
    };
    for (const auto& c : cases) {
        touch(logs + "/" + c.name, c.ageHours);
    }
    const std::string link = logs + "/link_2020-01-01T00-00-00.000.txt";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The link itself is made 48 hours old, so its age cannot be what saves it.
    struct timeval oldTimes[2] = {{std::time(nullptr) - 48 * 3600, 0}, {std::time(nullptr) - 48 * 3600, 0}};
    ASSERT_EQ(lutimes(link.c_str(), oldTimes), 0);
    const std::string foreign = logs + "/foreign_2020-01-01T00-00-00.000.txt";
    touch(foreign, 48);
    // Giving a file away usually needs root. Where it fails the file still belongs to this user,
    // and the check on it is skipped.
    const bool canChown = lchown(foreign.c_str(), 65534, 65534) == 0;
    const std::string subfolder = logs + "/sub_2020-01-01T00-00-00.000.txt";
    ASSERT_EQ(mkdir(subfolder.c_str(), 0700), 0);
    const std::string nested = subfolder + "/nested_2020-01-01T00-00-00.000.txt";
    touch(nested, 48);
    // Set after the nested file was made, since a new entry renews the time of its folder.
    ASSERT_EQ(utimes(subfolder.c_str(), oldTimes), 0);

    CNSCleanupLogDir(logs.c_str(), 720);

    for (const auto& c : cases) {
        EXPECT_EQ(present(logs + "/" + c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(present(link)) << "a link is not a log file";
    EXPECT_TRUE(present(target)) << "nor is its target touched";
    if (canChown) {
        EXPECT_TRUE(present(foreign)) << "another user's file stays";
    }
    EXPECT_TRUE(present(nested));
    EXPECT_TRUE(present(subfolder));
    EXPECT_TRUE(present(parentOld)) << "the parent of a logs folder is not cleaned";
}

TEST_F(CNSLogFolder, CleanupAgeLimitIsInMinutes)
{
    const std::string file = dir + "/kmo_2020-01-01T00-00-00.000.log";
    // The limits 31 and 29 enclose the age of 30 minutes. Read as seconds the first call would
    // delete the file, and read as hours the second would keep it.
    touch(file, 0.5);  // 30 minutes
    CNSCleanupLogDir(dir.c_str(), 31);
    EXPECT_TRUE(present(file));
    CNSCleanupLogDir(dir.c_str(), 29);
    EXPECT_FALSE(present(file));
}

TEST_F(CNSLogFolder, CleanupOfNothingDoesNothing)
{
    ::testing::internal::CaptureStderr();
    // With a limit of 0 hardly any file would be too young, so it is the lack of a folder that
    // ends these calls, and without a message.
    CNSCleanupLogDir(nullptr, 0);
    CNSCleanupLogDir("", 0);
    CNSCleanupLogDir((dir + "/missing").c_str(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
