// The calendar file of a planned meeting: its text byte for byte, the file
// as written (narrowed, cut at the first zero byte, replacing whatever lies
// at the fixed name), the failures, and python3-icalendar reading it back.

#include "FComMail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FSysInfoSystem.h"
#include "PeerProcess.h"

using namespace FSpace;
using FSpace::Testing::ChildProcess;
using FSpace::Testing::readFile;
using FSpace::Testing::TempDir;
using FSpace::Testing::writeFile;

namespace {

// A string object may give a null pointer, from which std::wstring must not be built; it becomes
// an empty string here.
std::wstring str(const FGStr<wchar_t>& text) { return text.str() != nullptr ? std::wstring(text.str()) : std::wstring(); }

// Keeps the low byte of each character, the same narrowing the tests expect of the written file:
// U+0141 becomes 0x41, "A". A zero byte stays inside the result and does not end it.
std::string narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(c & 0xff));
    }
    return out;
}

// Splits at line feeds only, so a carriage return stays in its line. A line feed at the very end
// adds no empty line, which is why a test that cares about the end of the text must look at the
// text itself.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line, '\n')) {
        out.push_back(line);
    }
    return out;
}

// Accepts 32 hex digits in groups of 8, 4, 4, 4 and 12 with dashes between them, 36 characters in
// all. Upper-case digits and braces are refused, and so is an empty string.
bool isGuidText(const std::string& text)
{
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        // The condition describes a wrong character: anything but a dash at the four dash
        // positions, anything but a lower-case hex digit elsewhere.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Points the temporary folder at a fresh one for the test's lifetime.
class CalendarFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        // The path is static data shared by the whole process, so it is saved here and put back in
        // TearDown for the tests that follow.
        m_saved = FSysInfoSystem::m_data.strTempPath;
        // The slash is needed: the file name is appended to this path as it stands.
        setTempPath(m_dir.path() + "/");
    }
    void TearDown() override { FSysInfoSystem::m_data.strTempPath = m_saved; }

    static void setTempPath(const std::string& path)
    {
        FSysInfoSystem::m_data.strTempPath = FGStr<wchar_t>(path.c_str());
    }
    std::string target() const { return m_dir.file("conference.ics"); }

    TempDir m_dir{"kmo-calendar"};
    FGStr<wchar_t> m_saved;
};

const FTime kStart(2026, 12, 15, 9, 30, 0, 0);
// One-digit month, day, hour, minute and second, so that a missing leading zero would show:
// 20270102T080503Z.
const FTime kEnd(2027, 1, 2, 8, 5, 3, 0);

}  // namespace

TEST(CalendarTimestamp, Format)
{
    // The third case has 999 milliseconds, which are dropped: rounding up would give the first
    // second of 2000. The fourth is a leap day.
    struct Case {
        FTime time;
        const wchar_t* text;
    } cases[] = {
        {kStart, L"20261215T093000Z"},
        {kEnd, L"20270102T080503Z"},
        {FTime(1999, 12, 31, 23, 59, 59, 999), L"19991231T235959Z"},
        {FTime(2000, 2, 29, 0, 0, 0, 0), L"20000229T000000Z"},
    };
    for (const auto& c : cases) {
        // Starts with old text, so a function that appended instead of replacing would fail.
        FGStr<wchar_t> text(L"old text");
        EXPECT_TRUE(getTimestamp(c.time, text));
        EXPECT_EQ(str(text), c.text);
    }
}

TEST_F(CalendarFile, TextByteForByte)
{
    // Stamps taken before and after the construction enclose the DTSTAMP of the file, whose exact
    // second the test can't know.
    FGStr<wchar_t> before, after;
    FTime now;
    now.setNow();
    getTimestamp(now, before);
    FComICSFile file(L"Review, A; B \\ C", L"First line\r\nSecond, line\n\nend;", kStart, kEnd);
    now.setNow();
    getTimestamp(now, after);

    const std::vector<std::string> got = lines(narrow(str(file.Text())));
    // UID and DTSTAMP differ from run to run, so only their prefixes stand here. The loop below
    // finds them by their indexes 7 and 8, which must move along if a line is added above them.
    const std::vector<std::string> expected = {
        "BEGIN:VCALENDAR",
        "VERSION:2.0",
        "METHOD:PUBLISH",
        "BEGIN:VEVENT",
        "DTSTART:20261215T093000Z",
        "DTEND:20270102T080503Z",
        "LOCATION:",
        "UID:",
        "DTSTAMP:",
        "SUMMARY:Review, A; B \\ C",
        "DESCRIPTION:First line\r\\nSecond, line\\n\\nend;",
        "PRIORITY:5",
        "CLASS:PUBLIC",
        "BEGIN:VALARM",
        "TRIGGER:-PT15M",
        "ACTION:DISPLAY",
        "DESCRIPTION:REMINDER",
        "END:VALARM",
        "END:VEVENT",
        "END:VCALENDAR",
    };
    // Must end the test on a mismatch, as the loop reads got at every index of expected.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i == 7) {
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for the prefix.
            ASSERT_EQ(got[i].rfind("UID:", 0), 0u);
            EXPECT_TRUE(isGuidText(got[i].substr(4))) << got[i];
        } else if (i == 8) {
            ASSERT_EQ(got[i].rfind("DTSTAMP:", 0), 0u);
            const std::string stamp = got[i].substr(8);
            // Eight date digits, "T", six time digits and "Z" make 16. With that fixed width,
            // comparing the texts below orders them by time.
            EXPECT_EQ(stamp.size(), 16u);
            EXPECT_GE(stamp, narrow(str(before)));
            EXPECT_LE(stamp, narrow(str(after)));
        } else {
            EXPECT_EQ(got[i], expected[i]) << "line " << i + 1;
        }
    }
    const std::string text = narrow(str(file.Text()));
    EXPECT_EQ(text.rfind("BEGIN:VCALENDAR", 0), 0u);
    // The last 13 characters are exactly this line; lines() would have hidden a line feed after
    // it.
    EXPECT_EQ(text.substr(text.size() - 13), "END:VCALENDAR") << "no line end after the last line";
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST_F(CalendarFile, EmptyAndNullTexts)
{
    // The cast gives both list elements one type; a bare nullptr beside L"" would not compile.
    for (const wchar_t* summary : {static_cast<const wchar_t*>(nullptr), L""}) {
        FComICSFile file(summary, summary, kStart, kEnd);
        const std::string text = narrow(str(file.Text()));
        EXPECT_NE(text.find("\nSUMMARY:\nDESCRIPTION:\nPRIORITY:5\n"), std::string::npos);
    }
}

TEST_F(CalendarFile, UidIsStablePerObjectAndDiffersBetweenObjects)
{
    // Reads the file anew on each call. Without a UID line it returns an empty string, which
    // isGuidText refuses.
    auto uidOfFile = [&] {
        for (const auto& line : lines(readFile(target()))) {
            if (line.rfind("UID:", 0) == 0) {
                return line.substr(4);
            }
        }
        return std::string();
    };
    FComICSFile first(L"s", L"d", kStart, kEnd);
    ASSERT_TRUE(first.Create());
    const std::string uid = uidOfFile();
    EXPECT_TRUE(isGuidText(uid)) << uid;
    // Writing the same object again must keep its UID: it belongs to the object, not to the single
    // write.
    ASSERT_TRUE(first.Create());
    EXPECT_EQ(uidOfFile(), uid);

    FComICSFile second(L"s", L"d", kStart, kEnd);
    ASSERT_TRUE(second.Create());
    // Checked before the comparison, because an empty result would differ from the first UID as
    // well.
    EXPECT_TRUE(isGuidText(uidOfFile()));
    EXPECT_NE(uidOfFile(), uid);
}

TEST_F(CalendarFile, CreateWritesTheNarrowedTextAndNamesTheFile)
{
    FComICSFile file(L"Caf\u00e9 \u0141", L"x", kStart, kEnd);
    FGStr<wchar_t> name(L"untouched");
    // Before the first Create there is no name: the call returns false and leaves the caller's
    // string alone.
    EXPECT_FALSE(file.onGetFileName(name));
    EXPECT_EQ(str(name), L"untouched");

    ASSERT_TRUE(file.Create());
    EXPECT_TRUE(file.onGetFileName(name));
    EXPECT_EQ(narrow(str(name)), target());
    const std::string written = readFile(target());
    EXPECT_EQ(written, narrow(str(file.Text())));
    // U+00E9 is the byte 0xe9, U+0141 its low byte "A".
    EXPECT_NE(written.find("SUMMARY:Caf\xe9 A\n"), std::string::npos);
    struct stat info{};
    ASSERT_EQ(::stat(target().c_str(), &info), 0);
    // Only the owner may read and write the file; the mask removes the file type bits from the
    // mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Destroy leaves the file; a second object replaces it.
    EXPECT_FALSE(file.Destroy());
    EXPECT_EQ(readFile(target()), written);
    FComICSFile other(L"other", L"", kStart, kEnd);
    ASSERT_TRUE(other.Create());
    EXPECT_EQ(readFile(target()), narrow(str(other.Text())));
    // Nothing else is left in the folder.
    size_t entries = 0;
    // A helper file left beside the target would raise the count to two.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(CalendarFile, FileEndsAtTheFirstZeroByte)
{
    // U+0100 narrows to a zero byte.
    FComICSFile file(L"ab\u0100cd", L"desc", kStart, kEnd);
    ASSERT_TRUE(file.Create());
    const std::string full = narrow(str(file.Text()));
    const std::string written = readFile(target());
    // The narrowed text still holds everything behind the zero byte, so the expected content is
    // cut from it at that point.
    EXPECT_EQ(written, full.substr(0, full.find('\0')));
    // A line feed, the eight characters of "SUMMARY:" and "ab" make 11.
    EXPECT_EQ(written.substr(written.size() - 11), "\nSUMMARY:ab");
}

TEST_F(CalendarFile, PlantedLinkOrFileAtTheNameIsReplacedNotFollowed)
{
    // The victim lies in a folder of its own, so it can be reached from the temporary folder only
    // through the link.
    TempDir elsewhere("kmo-victim");
    const std::string victim = elsewhere.file("victim.txt");
    ASSERT_TRUE(writeFile(victim, "precious"));
    ASSERT_EQ(::symlink(victim.c_str(), target().c_str()), 0);

    FComICSFile file(L"s", L"d", kStart, kEnd);
    ASSERT_TRUE(file.Create());
    EXPECT_EQ(readFile(victim), "precious");
    struct stat info{};
    // lstat looks at the entry itself. stat would follow a link that was still there and report
    // the victim, also a regular file, and the check would pass.
    ASSERT_EQ(::lstat(target().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link itself was replaced";
    EXPECT_EQ(readFile(target()), narrow(str(file.Text())));

    // A dangling link the same.
    ASSERT_EQ(::unlink(target().c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.file("not-there").c_str(), target().c_str()), 0);
    ASSERT_TRUE(file.Create());
    // Opening a dangling link for writing can create the file it points to; that must not have
    // happened.
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("not-there")));
    ASSERT_EQ(::lstat(target().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(CalendarFile, FailuresReturnFalseAndLeaveNoPartialFile)
{
    FComICSFile file(L"s", L"d", kStart, kEnd);
    struct Case {
        const char* name;
        std::string tempPath;
    };
    ASSERT_TRUE(writeFile(m_dir.file("plain-file"), "x"));
    // Makes a folder with the very name of the calendar file, which a file can't replace.
    std::filesystem::create_directories(m_dir.file("sub/conference.ics"));
    const Case cases[] = {
        {"missing folder", m_dir.file("missing/")},
        {"a file, not a folder", m_dir.file("plain-file/")},
        {"a folder at the name", m_dir.file("sub/")},
    };
    for (const auto& c : cases) {
        setTempPath(c.tempPath);
        EXPECT_FALSE(file.Create()) << c.name;
        FGStr<wchar_t> name;
        // After a failed Create the name is still given. One object serves all the cases, so the
        // name must follow the latest attempt and not keep the path of an earlier one.
        EXPECT_TRUE(file.onGetFileName(name)) << c.name;
        EXPECT_EQ(narrow(str(name)), c.tempPath + "conference.ics");
    }
    // Only what the test put there.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.path())) {
        left.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order. The walk goes into "sub" too, so a partial file left
    // there would also be listed.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"conference.ics", "plain-file", "sub"}));
}

TEST_F(CalendarFile, EmptyTempPathWritesToTheWorkingFolder)
{
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof(saved)), nullptr);
    ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
    setTempPath("");
    FComICSFile file(L"here", L"", kStart, kEnd);
    // The working folder belongs to the whole process. Results are only collected until it is
    // restored, so that no failed check can leave the test while it is changed.
    const bool created = file.Create();
    FGStr<wchar_t> name;
    const bool named = file.onGetFileName(name);
    ASSERT_EQ(::chdir(saved), 0);
    EXPECT_TRUE(created);
    EXPECT_TRUE(named);
    // The name is relative, so it leads to the file only from the folder that was current during
    // Create; the content is read through the full path.
    EXPECT_EQ(str(name), L"conference.ics");
    EXPECT_EQ(readFile(target()), narrow(str(file.Text())));
}

// A calendar program's reader: python3-icalendar takes the fields back.
TEST_F(CalendarFile, PythonIcalendarReadsTheFile)
{
    FComICSFile file(L"Planning, Q1; all", L"Agenda:\n1. numbers\n2. plans", kStart, kEnd);
    ASSERT_TRUE(file.Create());
    const std::string out = m_dir.file("fields.txt");
    // Debian's python3, where python3-icalendar is installed.
    const std::string interpreter = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    ChildProcess python;
    ASSERT_TRUE(python.start({interpreter, std::string(KMO_SOURCE_DIR) + "/testing/ics_read.py", target(), out}, false,
                             m_dir.file("python.log")));
    // Allows a minute, and shows the script's log if it fails or does not end in time.
    ASSERT_EQ(python.wait(60000), 0) << readFile(m_dir.file("python.log"));

    std::map<std::string, std::string> fields;
    // Each line is a field name, a space and the value as hex, so a value with line feeds still
    // fits on one line: "5131" gives "Q1". A single "-" stands for an empty value.
    for (const auto& line : lines(readFile(out))) {
        const size_t space = line.find(' ');
        std::string value;
        const std::string hex = line.substr(space + 1);
        for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
            value.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        fields[line.substr(0, space)] = value;
    }
    // The UID can't be known in advance, so it is taken from the object's own text to compare with
    // what the reader found.
    std::string uid;
    for (const auto& line : lines(narrow(str(file.Text())))) {
        if (line.rfind("UID:", 0) == 0) {
            uid = line.substr(4);
        }
    }
    EXPECT_EQ(fields["events"], "1");
    // The "Z" at the end of the time in the file is read as UTC, hence the zero offset.
    EXPECT_EQ(fields["DTSTART"], "2026-12-15T09:30:00+00:00");
    EXPECT_EQ(fields["DTEND"], "2027-01-02T08:05:03+00:00");
    EXPECT_EQ(fields["SUMMARY"], "Planning, Q1; all");
    EXPECT_EQ(fields["DESCRIPTION"], "Agenda:\n1. numbers\n2. plans");
    // The alarm's -PT15M in seconds: 15 times 60, before the start.
    EXPECT_EQ(fields["TRIGGER"], "-900");
    EXPECT_EQ(fields["UID"], uid);
    // A field missing from the map reads as empty, so two missing UIDs would compare equal; this
    // check rules that out.
    EXPECT_TRUE(isGuidText(uid));
}
