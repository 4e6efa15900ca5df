// The core members that only the service uses: time arithmetic for file
// dates, the temporary folder, narrow builders in log records, library loading.

#include <gtest/gtest.h>

#include <string>

#include "FLibrary.h"
#include "FLog.h"
#include "FSysInfoPaths.h"
#include "FTypeTime.h"
#include "PeerProcess.h"
#include "time_zone_fixture.h"

using namespace FSpace;

namespace {

class ServiceTime : public TimeZoneTest {
protected:
    // In a POSIX zone string the minus sign means east of UTC, so local time is nine and a half
    // hours ahead. A calculation that mixed local time with UTC would be off by that much.
    ServiceTime() : TimeZoneTest("XST-09:30") {}
};

std::string fields(const FTime& t)
{
    return std::string(t.toCStringEx().c_str());
}

// A field out of range falls back to a fixed value instead of carrying over: month 13 becomes 1,
// hour 24 becomes 0, and years 1599 and 3001 become 1970, while 1000 milliseconds are cut to 999.
// The day is checked only against 1 to 31, so 31 February stays.
TEST_F(ServiceTime, SetClampsEachFieldAndKeepsTheWeekday)
{
    struct Case {
        unsigned short y;
        unsigned char mo, d, h, mi, s;
        unsigned short ms;
        const char* expected;
    } cases[] = {
        {2024, 13, 0, 24, 7, 8, 1000, "2024-01-01T00:07:08.999"},
        {1599, 12, 31, 23, 59, 59, 998, "1970-12-31T23:59:59.998"},
        {3001, 2, 32, 0, 60, 60, 999, "1970-02-01T00:00:00.999"},
        {3000, 2, 31, 5, 0, 0, 0, "3000-02-31T05:00:00.000"},
        {1600, 0, 1, 0, 0, 0, 0, "1600-01-01T00:00:00.000"},
    };
    for (const Case& c : cases) {
        FTime t(true);
        // Reads the weekday straight from byte 6 of the object, which ties this test to the memory
        // layout of FTime. The byte must be the same after set, although the date has changed.
        const unsigned char weekday = reinterpret_cast<const unsigned char*>(&t)[6];
        t.set(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
        EXPECT_EQ(fields(t), c.expected);
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(&t)[6], weekday);
    }
}

// The largest unsigned value has to reach the year 2106, so the seconds must not pass through a
// signed 32-bit number. The last row starts before 1970 and crosses a leap February: 31 + 29 days
// make the 60 that lead to 1 March 1600.
TEST_F(ServiceTime, AddingSecondsIsUtcCalendarArithmetic)
{
    struct Case {
        const char* start;
        unsigned int seconds;
        const char* expected;
    } cases[] = {
        {"1970-01-01T00:00:00", 86400, "1970-01-02T00:00:00.000"},
        {"1970-01-01T00:00:00", 0, "1970-01-01T00:00:00.000"},
        {"1970-01-01T00:00:00", 1700000000, "2023-11-14T22:13:20.000"},
        {"1970-01-01T00:00:00", 4294967295u, "2106-02-07T06:28:15.000"},
        {"2024-02-28T23:59:59", 1, "2024-02-29T00:00:00.000"},
        {"2023-02-28T23:59:59", 1, "2023-03-01T00:00:00.000"},
        {"2000-12-31T23:00:00", 3600, "2001-01-01T00:00:00.000"},
        {"1600-01-01T00:00:00", 86400 * 60, "1600-03-01T00:00:00.000"},
    };
    for (const Case& c : cases) {
        FTime t(c.start);
        t += c.seconds;
        EXPECT_EQ(fields(t), c.expected) << c.start << " + " << c.seconds;
    }
    // Whole seconds leave the milliseconds alone: 61 seconds make 00:01:01 and .123 stays.
    FTime withMs(1970, 1, 1, 0, 0, 0, 123);
    withMs += 61;
    EXPECT_EQ(fields(withMs), "1970-01-01T00:01:01.123");
}

TEST(ServiceTempFolder, EnvironmentOrTmpWithOneSeparator)
{
    // A null value stands for an unset variable, which gives /tmp/ just as an empty one does. A
    // separator is added only where none ends the path, and a relative path with ".." in it is
    // passed on unresolved.
    struct Case {
        const char* value;
        const wchar_t* expected;
    } cases[] = {
        {nullptr, L"/tmp/"},
        {"", L"/tmp/"},
        {"/var/x/", L"/var/x/"},
        {"/var/x", L"/var/x/"},
        {"rel/../y", L"rel/../y/"},
    };
    for (const Case& c : cases) {
        Testing::ScopedEnv env("TMPDIR", c.value);
        EXPECT_EQ(FSysInfoPaths::getTempFolderW(), c.expected);
        // The builder form must give the same path as the std::wstring form above.
        const FMStr<wchar_t> built = FSysInfoPaths::getTempFolder();
        EXPECT_EQ(std::wstring(built.c_str(), static_cast<size_t>(built.length())), c.expected);
    }
}

TEST(ServiceLogRecord, NarrowBuilderAddsOneTextItem)
{
    FMStr<char> built;
    built.appendValueOf("abc");
    FLogRecord record;
    // The empty builder still adds an item, with empty text, so the record counts 2 and the
    // positions of later items do not shift.
    record << FMStr<char>() << built;
    ASSERT_EQ(record.Count(), 2);
    EXPECT_EQ(record.itemAt(0)->Type(), FTypeString);
    EXPECT_STREQ(record.itemAt(0)->toCString().c_str(), "");
    EXPECT_EQ(record.itemAt(1)->Type(), FTypeString);
    EXPECT_STREQ(record.itemAt(1)->toCString().c_str(), "abc");
}

TEST(ServiceLibrary, LoadYieldsNoFunctionAndTheResourceRecordsItsRequest)
{
    // Starts as a non-null pointer that is never called, so finding null afterwards proves that
    // load wrote to it.
    int (*entry)() = reinterpret_cast<int (*)()>(&FLibrary::load);
    EXPECT_EQ(FLibrary::load(L"Kernel32", L"WTSGetActiveConsoleSessionId", entry), 0);
    EXPECT_EQ(entry, nullptr);

    int marker = 0;
    // The marker only supplies an address to recognise. The entry is null by now, as load left it,
    // and the resource still reports status 1.
    const FLibraryResource resource(L"lib", L"fn", &marker, entry);
    EXPECT_EQ(resource.LibraryName(), L"lib");
    EXPECT_EQ(resource.FunctionName(), L"fn");
    EXPECT_EQ(resource.Handle(), &marker);
    EXPECT_EQ(resource.Entry(), nullptr);
    EXPECT_EQ(resource.Status(), 1);
}

}  // namespace
