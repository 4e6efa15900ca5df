// The invitation file beside the language file and the record that lets each
// such file start one automatic join: what is read, what is refused, and the
// record's dates.
#include "JoinFile.h"

#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace {

using namespace FSpace;
using namespace FSpace::Client;

TEST(JoinFile, ARegularUtf8FileIsReadWithItsDateAndAnythingElseIsRefused)
{
    Testing::TempDir dir("kmo-join-file");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("joinv2.txt");
    // The file's date cannot be known in advance, so the seconds before and after the write
    // enclose it.
    const int64_t before = ::time(nullptr);
    ASSERT_TRUE(Testing::writeFile(path, "123456A1 caf\xc3\xa9"));
    const int64_t after = ::time(nullptr);
    std::string error;
    // Starts as true so that the check below proves a successful read clears it.
    bool absent = true;
    const auto file = readJoinFile(path, &error, &absent);
    ASSERT_TRUE(file) << error;
    EXPECT_FALSE(absent);
    EXPECT_EQ(file->text, "123456A1 caf\xc3\xa9");
    EXPECT_GE(file->date, before);
    EXPECT_LE(file->date, after);
    // Through a link it is the same file.
    ASSERT_EQ(::symlink(path.c_str(), dir.file("link.txt").c_str()), 0);
    // The date must be that of the file the link points to, because the date decides whether a
    // join may start.
    const auto linked = readJoinFile(dir.file("link.txt"), &error);
    ASSERT_TRUE(linked) << error;
    EXPECT_EQ(linked->date, file->date);
    // An empty file is an empty invitation.
    ASSERT_TRUE(Testing::writeFile(dir.file("empty.txt"), ""));
    // An empty text is a value of its own here, distinct from the empty optional that means
    // refused.
    const auto empty = readJoinFile(dir.file("empty.txt"), &error);
    ASSERT_TRUE(empty) << error;
    EXPECT_EQ(empty->text, "");

    // The byte e9 opens a three-byte sequence in UTF-8, and nothing follows it.
    ASSERT_TRUE(Testing::writeFile(dir.file("latin1.txt"), "caf\xe9"));
    // The size limit is inclusive: one byte more is refused here, while the file of exactly that
    // size is read at the end of the test.
    ASSERT_TRUE(Testing::writeFile(dir.file("large.txt"), std::string(MaxJoinFileSize + 1, 'a')));
    ASSERT_TRUE(Testing::writeFile(dir.file("largest.txt"), std::string(MaxJoinFileSize, 'a')));
    ASSERT_EQ(::mkdir(dir.file("folder.txt").c_str(), 0700), 0);
    // Nobody writes to this pipe, so a plain blocking open for reading would wait for ever. The
    // refusal has to come without such a wait.
    ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* reason;
    };
    for (const Case& c : {Case{"latin1.txt", "not UTF-8 text"}, Case{"large.txt", "larger than 65536 bytes"},
                          Case{"folder.txt", "not a regular file"}, Case{"pipe.txt", "not a regular file"},
                          Case{"missing.txt", "No such file"}}) {
        SCOPED_TRACE(c.name);
        error.clear();
        EXPECT_FALSE(readJoinFile(dir.file(c.name), &error, &absent));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // Absent is true for the missing file alone. The others exist and are refused for their
        // content or kind, so a caller can tell no invitation from a bad one.
        EXPECT_EQ(absent, std::string(c.name) == "missing.txt");
    }
    EXPECT_TRUE(readJoinFile(dir.file("largest.txt"), &error)) << error;
}

TEST(JoinFile, PropertyListDatesAreWholeUtcSecondsInOneForm)
{
    EXPECT_EQ(plistDateText(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(plistDateText(1715000000), "2024-05-06T12:53:20Z");
    // Text and seconds must convert both ways without loss, also on a leap day, before 1970 and at
    // the end of the four-digit years.
    for (int64_t seconds : {int64_t(0), int64_t(951782400) /* 29 Feb 2000 */, int64_t(1715000000),
                            int64_t(-86400), int64_t(253402300799) /* the last second of 9999 */})
        EXPECT_EQ(parsePlistDate(plistDateText(seconds)), seconds) << seconds;
    // Besides the form, the calendar is checked: 31 April or hour 24 must be refused, not carried
    // over into the next month or day as timegm would do. The 2O24 entry has a letter in place of
    // the zero.
    for (const char* bad : {"", "2024-05-06T12:53:20", "2024-05-06 12:53:20Z", "2024-05-06T12:53:20.5Z",
                            "2024-13-06T12:53:20Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
                            "2024-05-06T24:00:00Z", "0000-01-01T00:00:00Z", "2O24-05-06T12:53:20Z",
                            " 2024-05-06T12:53:20Z"})
        EXPECT_FALSE(parsePlistDate(bad)) << bad;
}

TEST(JoinFile, TheRecordHoldsTheDateAsADateElement)
{
    const std::string text = autoJoinRecordText(1715000000);
    EXPECT_NE(text.find("<key>JoinFileDate</key>"), std::string::npos) << text;
    EXPECT_NE(text.find("<date>2024-05-06T12:53:20Z</date>"), std::string::npos) << text;
    EXPECT_EQ(parseAutoJoinRecord(text.data(), text.size(), nullptr), 1715000000);

    // The date is well formed here but stands in a string element, and the element's type counts.
    const std::string asString = "<plist><dict><key>JoinFileDate</key><string>2024-05-06T12:53:20Z</string>"
                                 "</dict></plist>";
    const std::string badDate = "<plist><dict><key>JoinFileDate</key><date>yesterday</date></dict></plist>";
    const std::string other = "<plist><dict><key>Other</key><date>2024-05-06T12:53:20Z</date></dict></plist>";
    // The content is valid and merely followed by spaces, so it is the size that gets it refused.
    const std::string padded = text + std::string(MaxAutoJoinRecordSize, ' ');
    for (const std::string& refused : {asString, badDate, other, std::string("<plist><array/></plist>"),
                                       std::string("garbage"), padded}) {
        // Made anew for each text, so a message left by an earlier refusal cannot satisfy the
        // check.
        std::string error;
        EXPECT_FALSE(parseAutoJoinRecord(refused.data(), refused.size(), &error)) << refused.substr(0, 80);
        EXPECT_FALSE(error.empty());
    }
}

// Each file date starts one join: the first sight of a date allows it and
// records it, the same date again refuses, another date allows again. A
// record that cannot be read counts as none and is written anew.
TEST(JoinFile, EachFileDateAllowsOneJoin)
{
    // Without a folder no record can be kept, so the join is allowed. The null note shows that the
    // caller may leave it out.
    EXPECT_TRUE(canPerformAutoJoinForJoinFileDate(100, std::nullopt, nullptr));
    Testing::TempDir dir("kmo-auto-join");
    ASSERT_TRUE(dir.ok());
    const std::string record = dir.file("AutoJoin.plist");
    std::string note;
    EXPECT_TRUE(canPerformAutoJoinForJoinFileDate(1715000000, dir.path(), &note));
    // A record that does not exist yet is the normal first case and leaves no note.
    EXPECT_EQ(note, "");
    const std::string first = Testing::readFile(record);
    EXPECT_EQ(parseAutoJoinRecord(first.data(), first.size(), nullptr), 1715000000);
    EXPECT_FALSE(canPerformAutoJoinForJoinFileDate(1715000000, dir.path(), &note));
    // A refusal leaves the record as it was, byte for byte.
    EXPECT_EQ(Testing::readFile(record), first);
    EXPECT_TRUE(canPerformAutoJoinForJoinFileDate(1715000001, dir.path(), &note));
    EXPECT_FALSE(canPerformAutoJoinForJoinFileDate(1715000001, dir.path(), &note));

    ASSERT_TRUE(Testing::writeFile(record, "not a property list"));
    // This date was refused just before. It is allowed again because the unreadable record no
    // longer proves anything, and the next call refuses because a good record was written in its
    // place.
    EXPECT_TRUE(canPerformAutoJoinForJoinFileDate(1715000001, dir.path(), &note));
    EXPECT_NE(note.find("AutoJoin.plist"), std::string::npos) << note;
    EXPECT_FALSE(canPerformAutoJoinForJoinFileDate(1715000001, dir.path(), &note));
    // A record that is a link is not followed; it is replaced.
    const std::string elsewhere = dir.file("elsewhere.plist");
    // The target holds the very date asked for below. Following the link would therefore refuse,
    // so the permission proves that it was not followed, and the unchanged target proves that
    // nothing was written through it.
    ASSERT_TRUE(Testing::writeFile(elsewhere, autoJoinRecordText(7)));
    std::filesystem::remove(record);
    ASSERT_EQ(::symlink(elsewhere.c_str(), record.c_str()), 0);
    EXPECT_TRUE(canPerformAutoJoinForJoinFileDate(7, dir.path(), &note));
    EXPECT_EQ(Testing::readFile(elsewhere), autoJoinRecordText(7));
    EXPECT_FALSE(std::filesystem::is_symlink(record));
    // Nothing left behind by the replacement.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    // The two are AutoJoin.plist and elsewhere.plist. A temporary file left by the writing would
    // make three.
    EXPECT_EQ(files, 2u);
    // A record that cannot be written: the answer stands, the note says why.
    std::filesystem::remove(record);
    // A folder with something in it cannot be opened for writing as a file, nor replaced by one,
    // so storing the record fails whatever the user's rights are.
    ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
    ASSERT_TRUE(Testing::writeFile(record + "/inside", "x"));
    EXPECT_TRUE(canPerformAutoJoinForJoinFileDate(8, dir.path(), &note));
    EXPECT_NE(note.find("AutoJoin.plist"), std::string::npos) << note;
}

TEST(JoinFile, TheFolderIsKalmoInTheUsersDataFolderMadePrivate)
{
    Testing::TempDir dir("kmo-app-support");
    ASSERT_TRUE(dir.ok());
    {
        // Neither data nor deeper exists yet, so the missing parents have to be created as well.
        Testing::ScopedEnv data("XDG_DATA_HOME", dir.file("data/deeper").c_str());
        std::string error;
        EXPECT_EQ(kalmoAppSupportPath(&error), dir.file("data/deeper/Kalmo")) << error;
        struct stat info {};
        ASSERT_EQ(::stat(dir.file("data/deeper/Kalmo").c_str(), &info), 0);
        // The mask leaves the permission bits, which must be exactly the owner's read, write and
        // search.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    {
        // A relative $XDG_DATA_HOME is ignored, as the base-directory rules say.
        Testing::ScopedEnv data("XDG_DATA_HOME", "relative");
        // HOME is set as well because the fallback path is built from it; otherwise the test would
        // create folders in the real home.
        Testing::ScopedEnv home("HOME", dir.file("home").c_str());
        EXPECT_EQ(kalmoAppSupportPath(nullptr), dir.file("home/.local/share/Kalmo"));
        EXPECT_TRUE(std::filesystem::is_directory(dir.file("home/.local/share/Kalmo")));
    }
    {
        // No folder can be made beneath a regular file. The call then returns no path, and the
        // error must name the place that failed.
        ASSERT_TRUE(Testing::writeFile(dir.file("file"), "x"));
        Testing::ScopedEnv data("XDG_DATA_HOME", dir.file("file").c_str());
        std::string error;
        EXPECT_FALSE(kalmoAppSupportPath(&error));
        EXPECT_NE(error.find(dir.file("file")), std::string::npos) << error;
    }
}

}  // namespace
