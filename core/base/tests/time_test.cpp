/*
 * Pins down how FTime stores, prints, parses, packs and subtracts times, together with the clock
 * functions and the conversion of server time texts. The helpers build on FTime itself: exText()
 * prints a time with its milliseconds, and unixSeconds() uses FTime subtraction, so the clock
 * tests rely on what the difference test proves. The parsing table sends its texts through narrow,
 * wide, string object and counted token input and expects them to agree. Clock tests take a
 * reading before and after the call and require the result to lie between them. Those that could
 * confuse local time with UTC run in a zone far from it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <string>
#include <vector>

#include "FComDateTime.h"
#include "FTypeTime.h"
#include "time_zone_fixture.h"

using namespace FSpace;

namespace {

// Takes length() instead of stopping at a zero, so a builder whose length disagrees with its text
// fails the comparison.
std::string text(const FMStr<char>& s) { return std::string(s.c_str(), static_cast<size_t>(s.length())); }
std::wstring text(const FMStr<wchar_t>& s) { return std::wstring(s.c_str(), static_cast<size_t>(s.length())); }
std::string exText(const FTime& t) { return text(t.toCStringEx()); }

// Seconds since 1970 of t's fields, through the time's own difference.
long long unixSeconds(const FTime& t) { return t - FTime(1970, 1, 1, 0, 0, 0, 0); }

// Rounded down to whole seconds, because the difference of two FTime values ignores milliseconds.
long long nowSeconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

// Reads the weekday from the object's memory; byte 6 is its place in the layout that
// FieldsLieInDocumentedOrder checks.
unsigned char weekdayByte(const FTime& t) {
    unsigned char bytes[sizeof(FTime)];
    std::memcpy(bytes, &t, sizeof bytes);
    return bytes[6];
}

// Local time must never leak into UTC fields; run under a zone far from UTC.
class FTimeUtc : public TimeZoneTest {
protected:
    // In a POSIX zone text a minus sign means east of Greenwich, so local time is 9.5 hours ahead
    // of UTC. The half hour makes a leak show in the minutes as well as in the hours.
    FTimeUtc() : TimeZoneTest("XST-09:30") {}
};

}  // namespace

TEST(FTimeValue, ClearedTimeHasZeroTexts) {
    for (const FTime& t : {FTime(false), FTime()}) {
        EXPECT_TRUE(t.isCleared());
        EXPECT_EQ(text(t.toCString()), "0000-00-00T00:00:00");
        EXPECT_EQ(text(t.toCStringEx()), "0000-00-00T00:00:00.000");
        EXPECT_EQ(text(t.toWString()), L"0000-00-00T00:00:00");
        EXPECT_EQ(text(t.toWStringEx()), L"0000-00-00T00:00:00.000");
        EXPECT_EQ(static_cast<unsigned long long>(t), 0u);
    }
}

TEST(FTimeValue, FieldsLieInDocumentedOrder) {
    const FTime t(2024, 5, 6, 7, 8, 9, 750);
    unsigned char bytes[sizeof(FTime)];
    std::memcpy(bytes, &t, sizeof bytes);
    // Numbers lie low byte first: 750 is 0x02EE, stored as EE 02, and 2024 is 0x07E8, stored as E8
    // 07. Between them come second, minute, hour, day, weekday and month. The weekday is 0
    // although 6 May 2024 was a Monday: this constructor does not work it out.
    const unsigned char expected[10] = {0xEE, 0x02, 9, 8, 7, 6, 0, 5, 0xE8, 0x07};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));
}

TEST(FTimeValue, OnlyWeekdaySetStillCleared) {
    // One byte is set at a time: isCleared() has to ignore the weekday and notice each of the
    // other bytes.
    unsigned char bytes[sizeof(FTime)] = {};
    bytes[6] = 3;
    FTime t;
    std::memcpy(static_cast<void*>(&t), bytes, sizeof bytes);
    EXPECT_TRUE(t.isCleared());
    for (size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 6) continue;
        unsigned char one[sizeof(FTime)] = {};
        one[i] = 1;
        FTime u;
        std::memcpy(static_cast<void*>(&u), one, sizeof one);
        EXPECT_FALSE(u.isCleared()) << "byte " << i;
    }
}

TEST(FTimeValue, FieldConstructorReplacesOutOfRange) {
    struct Case {
        unsigned short y;
        unsigned char mo, d, h, mi, s;
        unsigned short ms;
        const char* expected;
    };
    // A bad field is replaced by itself and the others are kept. A year outside 1600 to 3000
    // becomes 1970, a bad month or day 1, a bad hour, minute or second 0, and milliseconds are
    // capped at 999. So 1599 with month 6 gives 1970-06.
    const Case cases[] = {
        {2024, 13, 0, 24, 60, 60, 1000, "2024-01-01T00:00:00.999"},
        {2021, 3, 4, 5, 6, 7, 8, "2021-03-04T05:06:07.008"},
        {2021, 12, 31, 23, 59, 59, 998, "2021-12-31T23:59:59.998"},
        {2021, 2, 31, 0, 0, 0, 999, "2021-02-31T00:00:00.999"},  // day not checked against the month
        {1599, 6, 15, 1, 2, 3, 4, "1970-06-15T01:02:03.004"},
        {3001, 6, 15, 1, 2, 3, 4, "1970-06-15T01:02:03.004"},
        {1600, 1, 1, 0, 0, 0, 0, "1600-01-01T00:00:00.000"},
        {3000, 1, 1, 0, 0, 0, 0, "3000-01-01T00:00:00.000"},
        {0, 0, 32, 255, 255, 255, 65535, "1970-01-01T00:00:00.999"},
    };
    for (const Case& c : cases) EXPECT_EQ(exText(FTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms)), c.expected);
}

TEST(FTimeValue, TextFormsAgree) {
    const FTime t(1987, 6, 5, 4, 3, 2, 1);
    EXPECT_EQ(text(t.toCString()), "1987-06-05T04:03:02");
    EXPECT_EQ(text(t.toWString()), L"1987-06-05T04:03:02");
    EXPECT_EQ(text(t.toCStringEx()), "1987-06-05T04:03:02.001");
    EXPECT_EQ(text(t.toWStringEx()), L"1987-06-05T04:03:02.001");
    // The conversions to string objects give the short form, without milliseconds.
    const FGStr<char> narrow = t;
    const FGStr<wchar_t> wide = t;
    EXPECT_STREQ(narrow.c_str(), "1987-06-05T04:03:02");
    EXPECT_STREQ(wide.c_str(), L"1987-06-05T04:03:02");
}

TEST(FTimeValue, TextBuildersNeverGrow) {
    const FTime t(2999, 12, 31, 23, 59, 59, 999);
    // The longest form, yyyy-mm-ddThh:mm:ss.mmm, has 23 characters and so fits into 25 with its
    // terminator. Another capacity would mean that the builder had allocated again.
    EXPECT_EQ(t.toCString().capacity(), 25);
    EXPECT_EQ(t.toWString().capacity(), 25);
    EXPECT_EQ(t.toCStringEx().capacity(), 25);
    EXPECT_EQ(t.toWStringEx().capacity(), 25);
}

TEST(FTimeValue, HourAndMinuteSetters) {
    FTime t(2020, 1, 1, 5, 6, 7, 0);
    t.Hour(23);
    t.Minute(59);
    EXPECT_EQ(exText(t), "2020-01-01T23:59:07.000");
    // Out of range, so only the field being set falls back to 0, as in the field constructor.
    t.Hour(24);
    t.Minute(60);
    EXPECT_EQ(exText(t), "2020-01-01T00:00:07.000");
}

TEST(FTimeParse, Texts) {
    // Each text is parsed into this base time; "unchanged" cases must keep it whole.
    const FTime base(1999, 9, 9, 9, 9, 9, 123);
    const char* unchanged = "1999-09-09T09:09:09.123";
    struct Case {
        const char* text;
        const char* expected;
    };
    // A text needs exactly one capital T, with three parts split by '-' before it and three split
    // by ':' after it; otherwise the time is not touched at all. A part counts up to its first
    // non-digit, and one without leading digits is 0, so "30.456Z" gives second 30 and drops the
    // fraction. Bad fields are then replaced as in the field constructor. Month 258 becomes 258 -
    // 256 = 2, and year 67136 becomes 67136 - 65536 = 1600.
    const Case cases[] = {
        {"2021-03-04T05:06:07", "2021-03-04T05:06:07.000"},
        {"2021-3-4T5:6:7", "2021-03-04T05:06:07.000"},
        {"2024-02-30T10:20:30.456Z", "2024-02-30T10:20:30.000"},
        {"abc-02-03T04:05:06", "1970-02-03T04:05:06.000"},
        {"-02-03T04:05:06", "1970-02-03T04:05:06.000"},
        {"2024-13-32T24:60:60", "2024-01-01T00:00:00.000"},
        {"2024-0-0T1:2:3", "2024-01-01T01:02:03.000"},
        {"2024-258-03T04:05:06", "2024-02-03T04:05:06.000"},   // fields are taken modulo 256
        {"67136-01-01T00:00:00", "1600-01-01T00:00:00.000"},   // year kept to 16 bits
        {"2024x-02y-03zT04a:05b:06c", "2024-02-03T04:05:06.000"},
        {"2024--T::", "2024-01-01T00:00:00.000"},
        {"2024-02-03", unchanged},
        {"", unchanged},
        {"T", unchanged},
        {"2024-02-03T04:05:06T", unchanged},
        {"2024-02-03TT04:05:06", unchanged},
        {"2024-02T04:05:06", unchanged},
        {"2024-02-03-01T04:05:06", unchanged},
        {"2024-02-03T04:05", unchanged},
        {"2024-02-03T04:05:06:07", unchanged},
        {"2024-02-03t04:05:06", unchanged},
    };
    for (const Case& c : cases) {
        FTime t = base;
        t = c.text;
        EXPECT_EQ(exText(t), c.expected) << c.text;

        FTime w = base;
        const std::wstring wide(c.text, c.text + std::strlen(c.text));
        w = wide.c_str();
        EXPECT_EQ(exText(w), c.expected) << "wide " << c.text;

        FTime g = base;
        g = FGStr<wchar_t>(wide.c_str());
        EXPECT_EQ(exText(g), c.expected) << "FGStr " << c.text;

        // By length, inside a longer text whose rest would change the reading
        // if it were read past the end; and cut at an inner zero.
        const size_t length = std::strlen(c.text);
        const std::string longer = std::string(c.text) + "7T8:9-1-2";
        // Compared with FTime(c.text) and not with c.expected: a constructor starts from a cleared
        // time, so "unchanged" means something else here than in the assignments above.
        EXPECT_EQ(exText(FTime(FStrToken<char>(longer.data(), static_cast<long>(length)))), exText(FTime(c.text)))
            << "token " << c.text;
        std::string zeroed = std::string(c.text) + '\0' + "T1:2:3";
        // The length given covers the zero and the tail. Without the cut at the zero, the second T
        // would make every valid text unreadable.
        EXPECT_EQ(exText(FTime(FStrToken<char>(zeroed.data(), static_cast<long>(zeroed.size())))),
                  exText(FTime(c.text)))
            << "token with zero " << c.text;
    }
    FTime n = base;
    // The cast picks the overload. A null text is treated like an unreadable one and leaves the
    // time as it was.
    n = static_cast<const char*>(nullptr);
    EXPECT_EQ(exText(n), unchanged);
    n = static_cast<const wchar_t*>(nullptr);
    EXPECT_EQ(exText(n), unchanged);
}

TEST(FTimeParse, ConstructorsStartCleared) {
    // There is no earlier value to keep, so a text that assignment would ignore leaves the new
    // time cleared.
    EXPECT_TRUE(FTime("2024-02-03").isCleared());
    EXPECT_TRUE(FTime("").isCleared());
    EXPECT_TRUE(FTime(L"").isCleared());
    EXPECT_TRUE(FTime(static_cast<const char*>(nullptr)).isCleared());
    EXPECT_EQ(exText(FTime("2021-03-04T05:06:07")), "2021-03-04T05:06:07.000");
    EXPECT_EQ(exText(FTime(L"2021-03-04T05:06:07")), "2021-03-04T05:06:07.000");
}

TEST(FTimeParse, WideTextIsNarrowedByLowByte) {
    // U+0154 narrows to 'T', U+0132 to '2': the reader sees the low bytes.
    const wchar_t text[] = {L'2', L'0', 0x132, L'1', L'-', L'0', L'1', L'-', L'0', L'2', 0x154,
                            L'0', L'3', L':', L'0', L'4', L':', L'0', L'5', 0};
    EXPECT_EQ(exText(FTime(text)), "2021-01-02T03:04:05.000");
}

TEST(FTimeParse, TextRoundTrip) {
    const FTime times[] = {FTime(1600, 1, 1, 0, 0, 0, 0), FTime(2024, 2, 29, 23, 59, 59, 999),
                           FTime(3000, 12, 31, 12, 30, 45, 500)};
    for (const FTime& t : times) {
        const FTime back(text(t.toCString()).c_str());
        // Parsing sets milliseconds to 0, so the time read back is compared with the same fields
        // and 0 milliseconds, not with t.
        EXPECT_EQ(static_cast<unsigned long long>(back),
                  static_cast<unsigned long long>(FTime(t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(), 0)));
        const FTime backEx(text(t.toWStringEx()).c_str());
        EXPECT_EQ(text(backEx.toCString()), text(t.toCString()));
        EXPECT_EQ(backEx.MilliSeconds(), 0);
    }
}

TEST(FTimeArithmetic, PackedLayout) {
    // The year starts at bit 36, the month at 32, day 27, hour 22, minute 16, second 10, and
    // milliseconds fill the low ten bits. Here 0x7e8 is 2024, the next digit is month 5, and the
    // remaining 0x31c826ee holds 6, 7, 8, 9 and 750.
    EXPECT_EQ(static_cast<unsigned long long>(FTime(2024, 5, 6, 7, 8, 9, 750)), 0x7e8531c826eeULL);
    EXPECT_EQ(static_cast<unsigned long long>(FTime(1600, 1, 1, 0, 0, 0, 1)), (1600ULL << 36) | (1ULL << 32) | (1ULL << 27) | 1);
}

TEST(FTimeArithmetic, PackedOrdersAsTimes) {
    // Some neighbours put a full lower field just before a step in a higher one, such as 999
    // milliseconds before second 1. A field that spilled into the next would break the order.
    const FTime ascending[] = {
        FTime(1600, 1, 1, 0, 0, 0, 0),      FTime(1600, 1, 1, 0, 0, 0, 999),   FTime(1600, 1, 1, 0, 0, 1, 0),
        FTime(1600, 1, 1, 0, 59, 59, 999),  FTime(1600, 1, 1, 23, 0, 0, 0),    FTime(1600, 1, 31, 0, 0, 0, 0),
        FTime(1600, 12, 1, 0, 0, 0, 0),     FTime(2024, 12, 31, 23, 59, 59, 999), FTime(3000, 1, 1, 0, 0, 0, 0),
    };
    for (size_t i = 1; i < std::size(ascending); ++i)
        EXPECT_LT(static_cast<unsigned long long>(ascending[i - 1]), static_cast<unsigned long long>(ascending[i])) << i;
}

TEST(FTimeArithmetic, DifferenceInWholeSeconds) {
    struct Case {
        FTime a, b;
        long long expected;
    };
    // From 28 February 2024 23:59:59 to 1 March is one second plus the whole of the 29th: 1 +
    // 86400 = 86401. From 1600 to 1970 there are 370 years of 365 days plus 90 leap days, 135140
    // days, times 86400. Milliseconds are dropped before subtracting, so 1.000 minus 0.999 gives a
    // full second.
    const Case cases[] = {
        {FTime(2024, 3, 1, 0, 0, 0, 0), FTime(2024, 2, 28, 23, 59, 59, 0), 86401},  // leap year
        {FTime(2023, 3, 1, 0, 0, 0, 0), FTime(2023, 2, 28, 0, 0, 0, 0), 86400},
        {FTime(2024, 2, 28, 23, 59, 59, 0), FTime(2024, 3, 1, 0, 0, 0, 0), -86401},
        {FTime(2024, 1, 1, 0, 0, 0, 999), FTime(2024, 1, 1, 0, 0, 0, 0), 0},  // milliseconds ignored
        {FTime(2024, 1, 1, 0, 0, 1, 0), FTime(2024, 1, 1, 0, 0, 0, 999), 1},
        {FTime(1970, 1, 1, 0, 0, 0, 0), FTime(1600, 1, 1, 0, 0, 0, 0), 11676096000LL},
        {FTime(3000, 12, 31, 23, 59, 59, 0), FTime(1600, 1, 1, 0, 0, 0, 0), 44211311999LL},
        {FTime(2001, 9, 9, 1, 46, 40, 0), FTime(1970, 1, 1, 0, 0, 0, 0), 1000000000},
        {FTime(2023, 2, 30, 0, 0, 0, 0), FTime(2023, 3, 2, 0, 0, 0, 0), 0},  // day past month end carries
    };
    for (const Case& c : cases) EXPECT_EQ(c.a - c.b, c.expected) << exText(c.a) << " - " << exText(c.b);
}

TEST_F(FTimeUtc, NowIsUtcClock) {
    const long long before = nowSeconds();
    const FTime t(true);
    const long long after = nowSeconds();
    const long long secs = unixSeconds(t);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    EXPECT_LE(t.MilliSeconds(), 999);
    EXPECT_GE(t.Year(), 2024);
    // 1970-01-01 was a Thursday; 0 is Sunday.
    const long long days = secs / 86400;
    // Day 0 must give 4, the Thursday, hence the offset. Day 3 gives (3 + 4) % 7 = 0, a Sunday.
    EXPECT_EQ(weekdayByte(t), static_cast<unsigned char>((days + 4) % 7));

    FTime s(2000, 1, 1, 0, 0, 0, 0);
    s.setNow();
    EXPECT_GE(unixSeconds(s), before);
    EXPECT_FALSE(s.isCleared());
}

TEST(FTimeClock, SystemMillisAndTicks) {
    using namespace std::chrono;
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const unsigned long long m1 = GetSystemTimeMillis();
    const unsigned int tick = GetTickCount();
    const unsigned long long m2 = GetSystemTimeMillis();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(m1, static_cast<unsigned long long>(before));
    EXPECT_LE(m2, static_cast<unsigned long long>(after));
    EXPECT_LE(m1, m2);
    const unsigned int lo1 = static_cast<unsigned int>(m1), lo2 = static_cast<unsigned int>(m2);
    // The tick count is the low 32 bits of the millisecond clock divided by 10, so it cannot
    // exceed 4294967295 / 10 = 429496729.
    EXPECT_LE(tick, 429496729u);
    if (lo1 <= lo2) {  // no 32-bit wrap between the readings
        EXPECT_GE(tick, lo1 / 10);
        EXPECT_LE(tick, lo2 / 10);
    }
}

namespace {

struct ServerCase {
    const wchar_t* text;
    bool ok;
    unsigned char hour, minute;
};

}  // namespace

TEST_F(FTimeUtc, ServerTimeToDisplayTimeUTC) {
    // The rows fit a reader that gathers the digits 0-9, whatever stands between them, and takes
    // two for the hour and two for the minute. "9:30" is then 930: hour 93 is out of range and
    // becomes 0, and the minute is the remaining 0. "12:5" gives 12 and 5. Only a text without
    // digits fails.
    const ServerCase cases[] = {
        {L"09:30", true, 9, 30},     {L"9:30", true, 0, 0},      {L"14:30", true, 14, 30},
        {L"1430", true, 14, 30},     {L"14h30", true, 14, 30},   {L"7", true, 7, 0},
        {L"23", true, 23, 0},        {L"24", true, 0, 0},        {L"12:5", true, 12, 5},
        {L"12:75", true, 12, 0},     {L"25:45", true, 0, 45},    {L"12:34:56", true, 12, 34},
        {L"T00:00Z", true, 0, 0},    {L"", false, 0, 0},         {nullptr, false, 0, 0},
        {L"abc", false, 0, 0},       {L"\x0661\x0662", false, 0, 0},  // only 0-9 are digits
    };
    for (const ServerCase& c : cases) {
        // Starts with other fields filled in, so a failed call has to clear the time and cannot
        // pass by leaving it alone.
        FTime out(2001, 2, 3, 4, 5, 6, 7);
        const FTime before(true);
        const bool ok = FTimeGUIController::ServerTimeToDisplayTimeUTC(c.text, out);
        const FTime after(true);
        const std::string label = c.text ? std::string(c.text, c.text + std::wcslen(c.text)) : "(null)";
        EXPECT_EQ(ok, c.ok) << label;
        if (!c.ok) {
            EXPECT_TRUE(out.isCleared()) << label;
            continue;
        }
        EXPECT_EQ(out.Hour(), c.hour) << label;
        EXPECT_EQ(out.Minute(), c.minute) << label;
        // Today's UTC date and the current second, whichever side of a tick the call fell.
        const auto sameDateAndSecond = [&](const FTime& now) {
            return out.Year() == now.Year() && out.Month() == now.Month() && out.Day() == now.Day() &&
                   out.Second() == now.Second();
        };
        EXPECT_TRUE(sameDateAndSecond(before) || sameDateAndSecond(after)) << label << " " << exText(out);
    }
}
