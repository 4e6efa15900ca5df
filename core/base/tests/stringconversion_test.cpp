/*
 * Checks the conversions between platform values and the core types: UTF-8 text to and from wide
 * strings, and dates to and from FTime, plus the text helper replaceEvery. Wide strings here carry
 * one UTF-8 byte per unit, not one code point, so the text tests compare raw unit values. The date
 * tests run under a fixture with an unusual local zone and take their expected values from
 * std::chrono in UTC. The conversions are checked in both directions, including malformed text and
 * years out of range.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "stringconversion.h"
#include "time_zone_fixture.h"

using namespace FSpace;
using namespace std::chrono;

namespace {

std::vector<unsigned> units(const FGStr<wchar_t>& s) {
    std::vector<unsigned> out;
    // Numbers are compared instead of characters, so a failure shows values such as 0xC3 that
    // might not print.
    for (long i = 0; i < s.length(); ++i) out.push_back(static_cast<unsigned>(s.str()[i]));
    return out;
}

std::string exText(const FTime& t) {
    const FMStr<char> s = t.toCStringEx();
    // The explicit length keeps anything the builder stored past a zero visible in the comparison.
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// The literal is split because a hex escape takes as many hex digits as follow, and the "e" would
// become part of \x9F.
const std::string kStrasse = "Stra\xC3\x9F" "e";

}  // namespace

TEST(PlatformToCore, ValidTextBecomesOneUnitPerByte) {
    struct Case {
        std::string text;
        std::vector<unsigned> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"abc", {'a', 'b', 'c'}},
        {kStrasse, {'S', 't', 'r', 'a', 0xC3, 0x9F, 'e'}},
        {"\xE2\x82\xAC", {0xE2, 0x82, 0xAC}},
        {"\xF0\x9F\x98\x80", {0xF0, 0x9F, 0x98, 0x80}},
        {"\xF4\x8F\xBF\xBF", {0xF4, 0x8F, 0xBF, 0xBF}},  // U+10FFFF, the last code point
        {std::string("ab\0cd", 5), {'a', 'b'}},           // the platform's text ends at its NUL
    };
    for (const Case& c : cases) {
        EXPECT_EQ(units(FWStringFromNSString(c.text)), c.expected) << c.text;
        EXPECT_EQ(units(FWStringWithCFString(c.text)), c.expected) << c.text;
    }
    // A default string_view has a null data pointer, which must be accepted as empty text.
    EXPECT_TRUE(FWStringFromNSString(std::string_view()).isEmpty());
}

TEST(PlatformToCore, InvalidUtf8GivesEmptyString) {
    // A single bad sequence rejects the whole text: "ok" followed by a truncated sequence gives an
    // empty string, not "ok".
    const std::string cases[] = {
        "\xC3",                  // truncated
        "\xC3\x28",              // bad continuation
        "\x80",                  // lone continuation
        "\xC0\xAF",              // overlong
        "\xE0\x80\xAF",          // overlong
        "\xF0\x80\x80\xAF",      // overlong
        "\xED\xA0\x80",          // surrogate
        "\xF4\x90\x80\x80",      // above U+10FFFF
        "\xF8\x88\x80\x80\x80",  // five-byte form
        "\xFF",
        "ok\xE2\x82",  // truncated at the end
        std::string("a\0\xFF", 3),  // checked past the NUL too
    };
    for (const std::string& c : cases) {
        EXPECT_TRUE(FWStringFromNSString(c).isEmpty()) << testing::PrintToString(c);
        EXPECT_TRUE(FWStringWithCFString(c).isEmpty()) << testing::PrintToString(c);
    }
}

TEST(CoreToPlatform, LowBytesAsUtf8) {
    const FGStr<wchar_t> strasse = FWStringFromNSString(kStrasse);
    // The word has six letters, but the sharp s takes two UTF-8 bytes and therefore two units.
    ASSERT_EQ(strasse.length(), 7);
    EXPECT_EQ(NSStringFromFWString(strasse), kStrasse);
    EXPECT_EQ(CFCreateStringFromFWString(strasse), kStrasse);
    EXPECT_EQ(NSStringFromFWStr(strasse.str()), kStrasse);

    EXPECT_EQ(NSStringFromFWString(FGStr<wchar_t>(L"plain")), "plain");
    // Bits above the low byte are dropped: U+0141 goes back as "A".
    const wchar_t high[] = {0x141, L'b', 0};
    EXPECT_EQ(NSStringFromFWStr(high), "Ab");
}

TEST(CoreToPlatform, EmptyTextGivesEmptyString) {
    const FGStr<wchar_t> empty;
    // Empty input is a success with an empty string; nullopt is kept for bytes that are not UTF-8,
    // so both the state and the value are checked.
    ASSERT_TRUE(NSStringFromFWString(empty).has_value());
    EXPECT_EQ(*NSStringFromFWString(empty), "");
    ASSERT_TRUE(CFCreateStringFromFWString(empty).has_value());
    EXPECT_EQ(*CFCreateStringFromFWString(empty), "");
    EXPECT_EQ(NSStringFromFWStr(nullptr), std::optional<std::string>(""));
    EXPECT_EQ(NSStringFromFWStr(L""), std::optional<std::string>(""));
}

TEST(CoreToPlatform, BytesThatAreNotUtf8GiveNullopt) {
    const wchar_t euroUnit[] = {0x20AC, 0};  // a code point, not UTF-8 bytes: comes back as AC
    const wchar_t loneLead[] = {L'a', 0xC3, 0};
    const wchar_t latin1[] = {0xE9, 0};
    // After the cut to low bytes, 0xAC is a lone continuation byte, 0xC3 lacks its second byte and
    // 0xE9 lacks the two that must follow it.
    for (const wchar_t* text : {euroUnit, loneLead, latin1}) {
        EXPECT_EQ(NSStringFromFWStr(text), std::nullopt);
        EXPECT_EQ(NSStringFromFWString(FGStr<wchar_t>(text)), std::nullopt);
        EXPECT_EQ(CFCreateStringFromFWString(FGStr<wchar_t>(text)), std::nullopt);
    }
}

// Calendar fields must come out in UTC whatever the local zone says.
class DateBridge : public TimeZoneTest {
protected:
    // In POSIX notation a positive offset lies west of Greenwich, so local time is UTC minus
    // 11:45. Any use of local time would shift both hours and minutes, and often the day.
    DateBridge() : TimeZoneTest("XST+11:45") {}
};

TEST_F(DateBridge, DateToTimeDropsFraction) {
    // The 750 milliseconds are floored away before the conversion sees the date; in the other
    // direction, two lines below, NSDateWithFTime has to drop them itself.
    const auto date = floor<seconds>(at(2024, 5, 6, 7, 8, 9) + milliseconds(750));
    EXPECT_EQ(exText(FTimeWithNSDate(date)), "2024-05-06T07:08:09.000");
    EXPECT_EQ(NSDateWithFTime(FTime(2024, 5, 6, 7, 8, 9, 0)), at(2024, 5, 6, 7, 8, 9));
    EXPECT_EQ(NSDateWithFTime(FTime(2024, 5, 6, 7, 8, 9, 750)), at(2024, 5, 6, 7, 8, 9));
}

TEST_F(DateBridge, EveryYearFrom1600To3000) {
    for (int y = 1600; y <= 3000; ++y) {
        // The three moments probe the start of the year, the last second before a possible leap
        // day, and a time after it.
        for (const sys_seconds date : {at(y, 1, 1, 0, 0, 0), at(y, 2, 28, 23, 59, 59), at(y, 12, 31, 12, 34, 56)}) {
            const FTime t = FTimeWithNSDate(date);
            // The expected fields come from the calendar in std::chrono, independent of the code
            // under test, and the last check converts back to the same second.
            const year_month_day ymd(floor<days>(date));
            const hh_mm_ss<seconds> hms(date - floor<days>(date));
            ASSERT_EQ(t.Year(), static_cast<int>(ymd.year())) << y;
            ASSERT_EQ(t.Month(), static_cast<unsigned>(ymd.month())) << y;
            ASSERT_EQ(t.Day(), static_cast<unsigned>(ymd.day())) << y;
            ASSERT_EQ(t.Hour(), hms.hours().count()) << y;
            ASSERT_EQ(t.Minute(), hms.minutes().count()) << y;
            ASSERT_EQ(t.Second(), hms.seconds().count()) << y;
            ASSERT_EQ(t.MilliSeconds(), 0) << y;
            ASSERT_EQ(NSDateWithFTime(t), date) << y;
        }
    }
    // Leap days of century years: 1600 and 2000 have one, 1700 and 2100 do not.
    EXPECT_EQ(exText(FTimeWithNSDate(at(1600, 2, 29, 1, 2, 3))), "1600-02-29T01:02:03.000");
    // One day after 28 February shows whether 29 February exists: in 1700 and 2100 the result must
    // be 1 March.
    EXPECT_EQ(exText(FTimeWithNSDate(at(1700, 2, 28, 0, 0, 0) + days(1))), "1700-03-01T00:00:00.000");
    EXPECT_EQ(exText(FTimeWithNSDate(at(2100, 2, 28, 0, 0, 0) + days(1))), "2100-03-01T00:00:00.000");
}

TEST_F(DateBridge, YearOutsideRangeBecomes1970) {
    struct Case {
        sys_seconds date;
        const char* expected;
    };
    // Only the year is replaced, while month, day and time are kept. 1599 and 3001 lie just
    // outside the accepted range on either side.
    const Case cases[] = {
        {at(1500, 7, 15, 12, 34, 56), "1970-07-15T12:34:56.000"},
        {at(1599, 12, 31, 23, 59, 59), "1970-12-31T23:59:59.000"},
        {at(3001, 1, 1, 0, 0, 0), "1970-01-01T00:00:00.000"},
        {at(-1, 3, 4, 5, 6, 7), "1970-03-04T05:06:07.000"},
        // 67600-01-01 (164 Gregorian cycles after 2000) would wrap into 2064 if
        // the year were narrowed to 16 bits before the check.
        {at(2000, 1, 1, 0, 0, 0) + days(164LL * 146097), "1970-01-01T00:00:00.000"},
    };
    for (const Case& c : cases) EXPECT_EQ(exText(FTimeWithNSDate(c.date)), c.expected);
}

TEST_F(DateBridge, ExtremeSecondsDoNotOverflow) {
    // These limits lie billions of years away, so the test asks for plausible fields and the
    // fallback year instead of an exact date.
    for (const long long s : {std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()}) {
        const FTime t = FTimeWithNSDate(sys_seconds(seconds(s)));
        EXPECT_GE(t.Month(), 1);
        EXPECT_LE(t.Month(), 12);
        EXPECT_GE(t.Day(), 1);
        EXPECT_LE(t.Day(), 31);
        EXPECT_LE(t.Hour(), 23);
        EXPECT_EQ(t.Year(), 1970);
    }
    // One second before the epoch must round down to the previous day; rounding towards zero would
    // leave it on 1 January 1970.
    EXPECT_EQ(exText(FTimeWithNSDate(sys_seconds(seconds(-1)))), "1969-12-31T23:59:59.000");
    EXPECT_EQ(exText(FTimeWithNSDate(sys_seconds(seconds(0)))), "1970-01-01T00:00:00.000");
}

TEST_F(DateBridge, TimeToDateCarriesLikeACalendar) {
    // February 2023 has 28 days, so day 30 runs two days over and becomes 2 March.
    EXPECT_EQ(NSDateWithFTime(FTime(2023, 2, 30, 0, 0, 0, 0)), at(2023, 3, 2, 0, 0, 0));
    EXPECT_EQ(NSDateWithFTime(FTime(1970, 1, 1, 0, 0, 0, 0)), sys_seconds(seconds(0)));
    EXPECT_EQ(NSDateWithFTime(FTime(3000, 12, 31, 23, 59, 59, 0)), at(3000, 12, 31, 23, 59, 59));
}

TEST(ReplaceEvery, EachMarkerLeftToRightAndTheValueNotSearchedAgain) {
    struct Case {
        const char* text;
        const char* marker;
        const char* value;
        const char* expected;
    };
    // In the second case the value contains the marker, so searching the inserted text again would
    // never end. In "##S#" the match starts at offset 1 and the first "#" stays. An empty marker
    // leaves the text as it is.
    const Case cases[] = {
        {"a #S# b #S#", "#S#", "on", "a on b on"},
        {"#S##S#", "#S#", "#S#x", "#S#x#S#x"},
        {"no marker", "#S#", "on", "no marker"},
        {"##S#", "#S#", "", "#"},
        {"text", "", "on", "text"},
        {"", "#S#", "on", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(replaceEvery(c.text, c.marker, c.value), c.expected);
    }
}
