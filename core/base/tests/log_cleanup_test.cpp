// The service's removal of old text logs at start, the file helpers under
// it, and the time spans of the state reports.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "FSysInfoPaths.h"
#include "FSysTools.h"
#include "FTypeTime.h"
#include "PeerProcess.h"

using namespace FSpace;

namespace {

std::string narrow(const wchar_t* text) { return FGStr<char>(text).c_str(); }
FGStr<wchar_t> wide(const std::string& text) { return FGStr<wchar_t>(text.c_str()); }

// Sets a file's modification time (of the link itself when asked).
bool touch(const std::string& path, time_t seconds, bool linkItself = false)
{
    // Entry 0 is the access time and entry 1 the modification time; both get the same whole
    // second.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, linkItself ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

std::vector<std::string> names(const std::string& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        out.push_back(entry.path().filename().string());
    }
    // directory_iterator gives the entries in no fixed order, so they are sorted to be comparable
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
}

class LogCleanup : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running without its folder.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    // The time is set after the content, since writing would move the modification time to the
    // present. The name may lead into a sub-folder that already exists.
    std::string make(const std::string& name, time_t modified)
    {
        const std::string path = dir.file(name);
        EXPECT_TRUE(Testing::writeFile(path, "log"));
        EXPECT_TRUE(touch(path, modified));
        return path;
    }
    Testing::TempDir dir{"kmo-logs"};
    // Passed to the cleanup as its clock, so that limits exact to the second do not depend on how
    // long a test runs.
    const time_t now = 1800000000;
};

}  // namespace

TEST_F(LogCleanup, OnlyTxtFilesOlderThanADayGo)
{
    // An age of exactly 86400 seconds is still kept; 86401 is the first that goes.
    make("service.txt", now - 86400);
    make("older.txt", now - 86401);
    make("future.txt", now + 3600);
    make("notes.TXT", now - 900000);
    make("log.txt.1", now - 900000);
    make(".x.txt", now - 900000);
    make(".txt", now - 900000);
    make("txt", now - 900000);
    make(".DS_Store", now - 900000);
    std::filesystem::create_directory(dir.file("old.txt"));
    ASSERT_TRUE(touch(dir.file("old.txt"), now - 900000));
    make("old.txt/inner.txt", now - 900000);
    // Links are not the service's logs, whatever their targets' age.
    make("target.log", now - 900000);
    ::symlink("target.log", dir.file("link.txt").c_str());
    ::symlink("missing", dir.file("dangling.txt").c_str());

    // The three are older.txt, .x.txt and .txt. The ending is compared with its case, and a name
    // that is nothing but the ending counts too. The folder old.txt stays although its name fits.
    EXPECT_EQ(FSysTools::deleteOldLogAndDumps(wide(dir.path()).c_str(), static_cast<int64_t>(now)), 3);
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".DS_Store", "dangling.txt", "future.txt", "link.txt",
                                                           "log.txt.1", "notes.TXT", "old.txt", "service.txt",
                                                           "target.log", "txt"}));
    EXPECT_TRUE(std::filesystem::exists(dir.file("old.txt/inner.txt"))) << "sub-folders are not entered";
}

TEST_F(LogCleanup, ATrailingSlashAndTheClockOfThisMoment)
{
    // 90000 seconds is a day and an hour, which leaves ample room for a slow run against the real
    // clock.
    make("a.txt", ::time(nullptr) - 90000);
    make("b.txt", ::time(nullptr) - 60);
    EXPECT_EQ(FSysTools::deleteOldLogAndDumps(wide(dir.path() + "/").c_str()), 1);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"b.txt"});
    // The clock may also be given as an FTime. The count of 1 shows that b.txt, a minute old, is
    // spared here too.
    const FTime clock(true);
    make("c.txt", ::time(nullptr) - 90000);
    EXPECT_EQ(FSysTools::deleteOldLogAndDumps(wide(dir.path()).c_str(), clock), 1);
}

TEST_F(LogCleanup, NoFolderMissingFolderAndEmptyTextDoNothing)
{
    // Old enough to be removed, so it would vanish if an empty text were taken as the current
    // folder.
    make("a.txt", now - 900000);
    // The current folder belongs to the whole process, so it is put back below for the tests that
    // follow.
    const auto cwd = std::filesystem::current_path();
    // An empty text must never mean "/" nor the current folder.
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(FSysTools::deleteOldLogAndDumps(L"", static_cast<int64_t>(now)), 0);
    EXPECT_EQ(FSysTools::deleteOldLogAndDumps(nullptr, static_cast<int64_t>(now)), 0);
    EXPECT_EQ(FSysTools::deleteOldLogAndDumps(L""), 0);
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.txt")));
    // A missing folder gives 0, which a caller cannot tell from a folder with nothing to remove.
    EXPECT_EQ(FSysTools::deleteOldLogAndDumps(wide(dir.file("none")).c_str(), static_cast<int64_t>(now)), 0);
}

TEST_F(LogCleanup, ReadDirectoryAppendsAndReportsTheOpenError)
{
    make("one", now);
    make(".hidden", now);
    make(".DS_Store", now);
    std::filesystem::create_directory(dir.file("sub"));
    FList<FMStr<wchar_t>> list;
    list.add(FMStr<wchar_t>());
    ASSERT_EQ(TFSysFile<wchar_t>::readDirectory(wide(dir.path()).c_str(), list), 0);
    std::vector<std::string> read;
    for (const FMStr<wchar_t>& name : list) {
        read.push_back(narrow(name.c_str()));
    }
    std::sort(read.begin(), read.end());
    // .DS_Store was made above but is not expected: the reader leaves out that name, while the
    // other dot file is listed.
    EXPECT_EQ(read, (std::vector<std::string>{"", ".hidden", "one", "sub"})) << "appended to what was there";

    // The error number is the return value itself, unlike lastChangeTimeOf, which answers -1.
    EXPECT_EQ(TFSysFile<wchar_t>::readDirectory(wide(dir.file("none")).c_str(), list), ENOENT);
    EXPECT_EQ(TFSysFile<wchar_t>::readDirectory(wide(dir.file("one")).c_str(), list), ENOTDIR);
    EXPECT_EQ(list.getCount(), 4);
    // A unit whose low byte is 0 would name another path.
    const std::wstring cut = std::wstring(wide(dir.path()).c_str()) + L"/\x100";
    // Cut to its low byte, the unit 0x100 would end the path at the slash and so name the folder
    // itself. The call must refuse such a path instead of acting on the folder.
    EXPECT_EQ(TFSysFile<wchar_t>::readDirectory(cut.c_str(), list), EINVAL);
    EXPECT_EQ(TFSysFile<wchar_t>::removeFile(cut.c_str()), EINVAL);
    FTime untouched(false);
    EXPECT_EQ(TFSysFile<wchar_t>::lastChangeTimeOf(cut.c_str(), untouched), -1);
}

TEST_F(LogCleanup, ModificationTimeAndRemoval)
{
    const std::string path = make("f.txt", 1700000000);
    FTime time(false);
    ASSERT_EQ(TFSysFile<wchar_t>::lastChangeTimeOf(wide(path).c_str(), time), 0);
    // 1700000000 seconds after the epoch, written in UTC.
    EXPECT_STREQ(time.toCStringEx().c_str(), "2023-11-14T22:13:20.000");
    FTime kept(true);
    const FTime before = kept;
    EXPECT_EQ(TFSysFile<wchar_t>::lastChangeTimeOf(wide(dir.file("none")).c_str(), kept), -1);
    // A failed call must leave the caller's time as it was.
    EXPECT_EQ(kept - before, 0);

    std::filesystem::create_directory(dir.file("folder"));
    // A folder is refused even when empty, whereas the C library's remove() would delete it on
    // POSIX systems.
    EXPECT_EQ(TFSysFile<wchar_t>::removeFile(wide(dir.file("folder")).c_str()), EISDIR);
    EXPECT_EQ(TFSysFile<wchar_t>::removeFile(wide(dir.file("none")).c_str()), ENOENT);
    EXPECT_EQ(TFSysFile<wchar_t>::removeFile(wide(path).c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TimeSpan, SecondsMinutesCopiesAndWrap)
{
    EXPECT_EQ(static_cast<long long>(FTimeSpanSeconds(90)), 90);
    EXPECT_EQ(static_cast<long long>(FTimeSpanMinutes(10)), 600);
    // Count() is in microseconds, while the conversion to long long gives whole seconds: ten
    // minutes are 600000000 and 600.
    EXPECT_EQ(FTimeSpanMinutes(10).Count(), 600000000);
    EXPECT_EQ(static_cast<long long>(FTimeSpanSeconds(-5)), -5);
    const FTimeSpan copy(FTimeSpanMinutes(10));
    EXPECT_EQ(static_cast<long long>(copy), 600);
    // Whole seconds truncate toward zero.
    struct Micro : FTimeSpan {
        // With a factor of 1 the count is taken as microseconds, which allows spans that are no
        // whole seconds: -1500000 is -1.5 seconds and converts to -1, not -2.
        explicit Micro(long long n) : FTimeSpan(n, 1) {}
    };
    EXPECT_EQ(static_cast<long long>(Micro(-1500000)), -1);
    EXPECT_EQ(static_cast<long long>(Micro(1999999)), 1);
    // The product wraps in 64 bits.
    const long long big = LLONG_MAX / 1000000 + 1;
    // big is 9223372036855, the first number of seconds whose microseconds pass LLONG_MAX; the
    // product wraps to -9223372036854551616. The expected value is multiplied unsigned because
    // signed overflow is undefined.
    EXPECT_EQ(FTimeSpanSeconds(big).Count(),
              static_cast<long long>(static_cast<unsigned long long>(big) * 1000000ull));
    // LLONG_MIN is -2^63 and the factor 60000000 is even, so the product is a multiple of 2^64 and
    // wraps to 0.
    EXPECT_EQ(FTimeSpanMinutes(LLONG_MIN).Count(), 0);
}
