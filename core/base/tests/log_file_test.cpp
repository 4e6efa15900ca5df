/*
 * Exercises FLogBookFile against real files in a temporary directory that is made afresh for a
 * test and deleted after it. Tests that read the log back end an inner block first, so the logbook
 * is destroyed and its file complete before readAll looks at it. Time stamp and thread number vary
 * between runs, so lines are matched by pattern, and the first test also compares both with values
 * taken on the spot. The other tests cover reopening, file modes, error lines and paths the
 * constructor has to refuse.
 */
#include "FLogFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FTypeTime.h"

using namespace FSpace;
using ::testing::MatchesRegex;

namespace {

const std::string kHeader = "---- Alle Zeiten in UTC / all times are UTC ----\n";
// Matches 23 characters, 10 for the date, 1 for the T, 8 for the time and 4 for the dot and
// milliseconds, so the thread prefix starts at offset 24 after a blank.
const std::string kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeAll(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string threadPrefix()
{
    char text[64];
    std::snprintf(text, sizeof text, "Thread[%lx]:", static_cast<unsigned long>(syscall(SYS_gettid)));
    return text;
}

FGStr<wchar_t> wide(const std::string& path) { return FGStr<wchar_t>(path.c_str()); }

class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kmo-logfile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/log.txt";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The lines of the file after the header.
    std::vector<std::string> bodyLines()
    {
        const std::string text = readAll(path);
        // EXPECT because the ASSERT macros need a void function. A text shorter than the header
        // makes the substr below throw out_of_range, which fails the test as well.
        EXPECT_EQ(text.compare(0, kHeader.size(), kHeader), 0);
        std::vector<std::string> lines;
        std::istringstream in(text.substr(kHeader.size()));
        std::string current;
        while (std::getline(in, current)) {
            lines.push_back(current);
        }
        return lines;
    }

    std::string dir;
    std::string path;
};

}  // namespace

TEST_F(LogFile, NewFileStartsWithTheHeaderThenOneLinePerRecord)
{
    ASSERT_EQ(kHeader.size(), 49u);
    // The stamps are fixed in width with the largest unit first, so comparing them as strings
    // orders them by time; equal values within one millisecond are allowed.
    const std::string before = FTime(true).toCStringEx().c_str();
    {
        FLogBookFile book(wide(path).c_str());
        FLogRecord record;
        record << "Started";
        book.add(record);
    }
    const std::string after = FTime(true).toCStringEx().c_str();
    const std::string text = readAll(path);
    ASSERT_GT(text.size(), kHeader.size());
    EXPECT_EQ(text.substr(0, 49), kHeader);
    const std::string line = text.substr(49);
    EXPECT_THAT(line, MatchesRegex(kStamp + " Thread\\[[0-9a-f]+\\]:\tStarted\n"));
    EXPECT_EQ(line.substr(24, threadPrefix().size()), threadPrefix());
    const std::string stamp = line.substr(0, 23);
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

TEST_F(LogFile, ItemsAreTabLedAndEmptyItemsKeepTheirTab)
{
    {
        FLogBookFile book(wide(path).c_str());
        book.add(FLogRecord());
        FLogRecord three;
        // The empty item shows up as two adjacent tabs between a and 5. The record without items
        // above ends at the colon.
        three << "a" << "" << 5;
        book.add(three);
    }
    const auto lines = bodyLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex(kStamp + " Thread\\[[0-9a-f]+\\]:"));
    EXPECT_THAT(lines[1], MatchesRegex(kStamp + " Thread\\[[0-9a-f]+\\]:\ta\t\t5"));
}

TEST_F(LogFile, ReopeningAFileWithContentAddsTwoLineFeedsAndNoHeader)
{
    writeAll(path, "earlier run\n");
    {
        FLogBookFile book(wide(path).c_str());
        book.add(FLogRecord() << "next");
    }
    const std::string text = readAll(path);
    // 14 is the 12 bytes already in the file plus two line feeds; ASSERT keeps the substr(14)
    // below from running on a shorter text.
    ASSERT_EQ(text.compare(0, 14, "earlier run\n\n\n"), 0) << text;
    EXPECT_EQ(text.find("----"), std::string::npos);
    EXPECT_THAT(text.substr(14), MatchesRegex(kStamp + " Thread\\[[0-9a-f]+\\]:\tnext\n"));
}

TEST_F(LogFile, AnExistingEmptyFileGetsTheHeader)
{
    writeAll(path, "");
    // 0600 differs from the 0644 of a newly created file, so a mode reset on opening would be
    // noticed.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    { FLogBookFile book(wide(path).c_str()); }
    EXPECT_EQ(readAll(path), kHeader);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file keeps its mode";
}

TEST_F(LogFile, ANewFileIsReadableByAllAndWritableOnlyByItsOwner)
{
    // With the umask at 0 the creation mode reaches the disk unreduced. It belongs to the whole
    // process, so it is put back before an assertion can leave the test.
    const mode_t old = umask(0);
    { FLogBookFile book(wide(path).c_str()); }
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(LogFile, SetLastErrorWritesTwoLines)
{
    {
        FLogBookFile book(wide(path).c_str());
        book.setLastError(258, "thread_connect", "FComSocket::connect", 61, "Connection refused");
        // A null text drops the dash part from the first line, while the second line keeps the tab
        // of its empty last field.
        book.setLastError(0, "c", "f", 2, nullptr);
        EXPECT_EQ(book.getLastErrors().getCount(), 2);
    }
    const auto lines = bodyLines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string prefix = kStamp + " Thread\\[[0-9a-f]+\\]:\t";
    EXPECT_THAT(lines[0], MatchesRegex(prefix + "SetLastError\\(258\\): \\[thread_connect\\] has invoked "
                                                "\\[FComSocket::connect\\] which returned: 61 - Connection refused"));
    EXPECT_THAT(lines[1], MatchesRegex(prefix + "Set LastError:\t4294967295\t258\tthread_connect\t"
                                                "FComSocket::connect\t61\tConnection refused"));
    EXPECT_THAT(lines[2], MatchesRegex(prefix + "SetLastError\\(0\\): \\[c\\] has invoked \\[f\\] which returned: 2"));
    EXPECT_THAT(lines[3], MatchesRegex(prefix + "Set LastError:\t4294967295\t0\tc\tf\t2\t"));
}

TEST_F(LogFile, OffersNoTransferLogAndStaysActive)
{
    FLogBookFile book(wide(path).c_str());
    FGStr<wchar_t> out(L"same");
    EXPECT_FALSE(book.getSessionTransferLog(out));
    EXPECT_TRUE(out == L"same");
    EXPECT_FALSE(book.isInactive());
}

TEST_F(LogFile, RefusesWhatItMustNotWriteTo)
{
    const std::string outside = dir + "/outside.txt";
    writeAll(outside, "not a log\n");
    const std::string link = dir + "/link.txt";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    const std::string fifo = dir + "/fifo.txt";
    // An ordinary write-only open of a FIFO waits for a reader, so a constructor that opened it
    // that way would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir + "/folder.txt";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string foreign = dir + "/foreign.txt";
    writeAll(foreign, "someone else's\n");
    // Giving a file away normally needs root, so the foreign-owner case is tested only if this
    // succeeds.
    const bool canChown = chown(foreign.c_str(), 65534, 65534) == 0;

    std::vector<std::string> refused = {dir + "/missing/log.txt", "", link, fifo, folder};
    if (canChown) {
        refused.push_back(foreign);
    }
    for (const auto& target : refused) {
        try {
            FLogBookFile book(wide(target).c_str());
            ADD_FAILURE() << "opened " << target;
        } catch (const FException& e) {
            EXPECT_STREQ(e.what(), "Report file could not be opened") << target;
            EXPECT_STREQ(e.where(), "FLogBookFile()") << target;
        }
    }
    EXPECT_THROW(FLogBookFile book(nullptr), FException);
    EXPECT_EQ(readAll(outside), "not a log\n");
    if (canChown) {
        EXPECT_EQ(readAll(foreign), "someone else's\n");
    }
}
