/*
 * Keeps a UTC calendar time as separate fields and converts it to and from text, seconds and one
 * packed number. Fields given to set or the constructor, or read from text by parse, pass the
 * valid* checks, while setNow fills them from the system clock. Arithmetic goes through
 * calendarSeconds to whole seconds since 1970-01-01 and comes back through FCivilFromDays. Both
 * directions count in a shifted calendar whose year begins in March, so a change to one needs the
 * matching change in the other.
 */
#include "FTypeTime.h"

#include <sys/time.h>
#include <time.h>

namespace FSpace {

namespace {

constexpr unsigned short validYear(unsigned short y) { return y >= 1600 && y <= 3000 ? y : 1970; }
constexpr unsigned char validMonth(unsigned char m) { return m >= 1 && m <= 12 ? m : 1; }
// The day is checked against 31 whatever the month, so 2023-02-31 is stored as given.
// calendarSeconds later reads it as 2023-03-03.
constexpr unsigned char validDay(unsigned char d) { return d >= 1 && d <= 31 ? d : 1; }
constexpr unsigned char validHour(unsigned char h) { return h <= 23 ? h : 0; }
constexpr unsigned char validMinSec(unsigned char v) { return v <= 59 ? v : 0; }

// The leading run of decimal digits in [p, end); wraps like the fixed-width
// accumulator it stands for.
template <typename Acc>
Acc leadingNumber(const char* p, const char* end) {
    Acc value = 0;
    // With unsigned char as Acc, "300" runs 3, 30, 44, because 300 - 256 is 44; the valid* check
    // then sees 44. A part without a leading digit gives 0.
    for (; p < end && *p >= '0' && *p <= '9'; ++p) value = static_cast<Acc>(value * 10u + static_cast<Acc>(*p - '0'));
    return value;
}

long sepCount(const char* p, const char* end, char sep) {
    long n = 0;
    for (; p < end; ++p) n += *p == sep;
    return n;
}

// Where the parts of [p, end) start after each of its two separators.
void partStarts(const char* p, const char* end, char sep, const char* starts[3]) {
    starts[0] = p;
    int n = 1;
    // The bound on n keeps writes inside starts. All three entries are set only if the range holds
    // at least two separators, which parse checks before calling.
    for (; p < end && n < 3; ++p)
        if (*p == sep) starts[n++] = p + 1;
}

long long floorDiv(long long a, long long b) {
    const long long q = a / b;
    // Division in C++ truncates toward zero, so a negative inexact quotient is lowered by one: -1
    // / 86400 becomes -1, which puts the second before 1970 on the day before. b must be positive.
    return a % b != 0 && a < 0 ? q - 1 : q;
}

// Days from 1970-01-01 to the first of month m of year y (proleptic Gregorian).
// A month outside 1-12 is carried into the year, as a calendar normalises it.
long long daysFromCivil(long long y, long long m) {
    // Month 0 gives carry -1 and becomes month 12 of the year before; month 13 gives carry 1 and
    // becomes month 1 of the next.
    const long long carry = floorDiv(m - 1, 12);
    y += carry;
    m -= carry * 12;
    // January and February count as the end of the previous year, so a leap day is the last day of
    // its year and shifts no later month.
    if (m <= 2) --y;
    const long long era = floorDiv(y, 400);
    const long long yoe = y - era * 400;
    // Days before the month in a year that starts in March: March gives 2 / 5 = 0, April 155 / 5 =
    // 31, May 308 / 5 = 61.
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 is the distance from 0000-03-01 to
    // 1970-01-01. For 1970-01-01 the sum is 4 * 146097 + 135080 = 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

// Calendar seconds of the fields with day, hour, minute and second overflow
// carried forward (day 0 is the last day of the month before).
long long calendarSeconds(const FTime& t) {
    const long long days = daysFromCivil(t.Year(), t.Month()) + t.Day() - 1;
    return days * 86400 + t.Hour() * 3600LL + t.Minute() * 60LL + t.Second();
}

}  // namespace

// Inverse of daysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is
// January 1 of 1600 + 369 + 1 = 1970.
FCivilDate FCivilFromDays(long long z) noexcept {
    z += 719468;
    const long long era = floorDiv(z, 146097);
    const long long doe = z - era * 146097;
    // Takes out the leap days counted so far, so that a plain division by 365 finds the year
    // within the era.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void FTime::set(unsigned short year, unsigned char month, unsigned char day, unsigned char hour,
                unsigned char minute, unsigned char second, unsigned short milliseconds) noexcept {
    m_year = validYear(year);
    m_month = validMonth(month);
    m_day = validDay(day);
    m_hour = validHour(hour);
    m_minute = validMinSec(minute);
    m_second = validMinSec(second);
    m_milliseconds = milliseconds >= 999 ? 999 : milliseconds;
}

FTime& FTime::operator+=(unsigned int seconds) noexcept {
    // Adding also normalises the date: 2023-02-31 plus 0 seconds becomes 2023-03-03. The sum is
    // 64-bit, so the full unsigned range of seconds fits.
    const long long total = calendarSeconds(*this) + seconds;
    const long long days = floorDiv(total, 86400);
    const long long rest = total - days * 86400;
    const FCivilDate date = FCivilFromDays(days);
    m_year = static_cast<unsigned short>(date.year);
    m_month = static_cast<unsigned char>(date.month);
    m_day = static_cast<unsigned char>(date.day);
    m_hour = static_cast<unsigned char>(rest / 3600);
    m_minute = static_cast<unsigned char>(rest / 60 % 60);
    m_second = static_cast<unsigned char>(rest % 60);
    return *this;
}

FTime::FTime(bool now) noexcept {
    if (now) setNow();
}

FTime::FTime(unsigned short year, unsigned char month, unsigned char day, unsigned char hour,
             unsigned char minute, unsigned char second, unsigned short milliseconds) noexcept
    : m_milliseconds(milliseconds >= 999 ? 999 : milliseconds),
      m_second(validMinSec(second)),
      m_minute(validMinSec(minute)),
      m_hour(validHour(hour)),
      m_day(validDay(day)),
      m_month(validMonth(month)),
      m_year(validYear(year)) {}

FTime::FTime(const char* text) { parse(FGStr<char>(text)); }
FTime::FTime(const wchar_t* text) { parse(FGStr<char>(text)); }
FTime::FTime(FStrToken<char> text) {
    // The length is tested before the character is read, so nothing past the token is touched. A
    // zero inside the token ends the text early.
    long n = 0;
    while (n < text.length() && text.data()[n] != 0) ++n;
    parse(text.data(), n);
}

FTime& FTime::operator=(const char* text) {
    parse(FGStr<char>(text));
    return *this;
}

FTime& FTime::operator=(const wchar_t* text) {
    parse(FGStr<char>(text));
    return *this;
}

FTime& FTime::operator=(const FGStr<wchar_t>& text) {
    parse(FGStr<char>(text.str()));
    return *this;
}

void FTime::parse(const FGStr<char>& text) { parse(text.str(), text.length()); }

// Read in place: the separators are counted first, and each part's number
// ends at its separator, as it would in a part cut out of the text.
void FTime::parse(const char* text, long length) {
    if (text == nullptr || length <= 0) return;
    const char* const end = text + length;
    // The shape is settled before any field is written, so a rejected text changes nothing.
    // Exactly one T also guarantees that the search below stops inside the text.
    if (sepCount(text, end, 'T') != 1) return;
    const char* tee = text;
    while (*tee != 'T') ++tee;
    if (sepCount(text, tee, '-') != 2 || sepCount(tee + 1, end, ':') != 2) return;
    const char* d[3];
    const char* c[3];
    partStarts(text, tee, '-', d);
    partStarts(tee + 1, end, ':', c);

    // Digit counts are not checked, so 2024-5-6T7:8:9 is accepted. Passing end is enough, since
    // each number stops at the first character that is not a digit; a fraction after the seconds
    // is ignored.
    m_year = validYear(static_cast<unsigned short>(leadingNumber<uint32_t>(d[0], end)));
    m_month = validMonth(leadingNumber<unsigned char>(d[1], end));
    m_day = validDay(leadingNumber<unsigned char>(d[2], end));
    m_hour = validHour(leadingNumber<unsigned char>(c[0], end));
    m_minute = validMinSec(leadingNumber<unsigned char>(c[1], end));
    m_second = validMinSec(leadingNumber<unsigned char>(c[2], end));
    m_milliseconds = 0;
}

void FTime::setNow() noexcept {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm cal{};
    const time_t secs = tv.tv_sec;
    gmtime_r(&secs, &cal);  // reentrant: every thread's log line takes the time
    // gmtime_r counts years from 1900 and months from 0, hence the two offsets.
    m_year = static_cast<unsigned short>(cal.tm_year + 1900);
    m_month = static_cast<unsigned char>(cal.tm_mon + 1);
    m_day = static_cast<unsigned char>(cal.tm_mday);
    m_hour = static_cast<unsigned char>(cal.tm_hour);
    m_minute = static_cast<unsigned char>(cal.tm_min);
    m_second = static_cast<unsigned char>(cal.tm_sec);
    m_weekday = static_cast<unsigned char>(cal.tm_wday);
    m_milliseconds = static_cast<unsigned short>(tv.tv_usec / 1000);
}

void FTime::clear() noexcept { *this = FTime(); }

bool FTime::isCleared() const noexcept {
    return m_year == 0 && m_month == 0 && m_day == 0 && m_hour == 0 && m_minute == 0 && m_second == 0 &&
           m_milliseconds == 0;
}

template <typename T>
FMStr<T> FTime::text(bool withMilliseconds) const {
    FMStr<T> s(25);
    // The separators are variables of type T because append takes a pointer to units, which lets
    // one body write both narrow and wide text.
    const T dash = '-', tee = 'T', colon = ':', dot = '.';
    s.appendValueOf(m_year, 4, false).append(&dash, 1);
    s.appendValueOf(m_month, 2, false).append(&dash, 1);
    s.appendValueOf(m_day, 2, false).append(&tee, 1);
    s.appendValueOf(m_hour, 2, false).append(&colon, 1);
    s.appendValueOf(m_minute, 2, false).append(&colon, 1);
    s.appendValueOf(m_second, 2, false);
    if (withMilliseconds) s.append(&dot, 1).appendValueOf(m_milliseconds, 3, false);
    return s;
}

FMStr<char> FTime::toCString() const { return text<char>(false); }
FMStr<wchar_t> FTime::toWString() const { return text<wchar_t>(false); }
FMStr<char> FTime::toCStringEx() const { return text<char>(true); }
FMStr<wchar_t> FTime::toWStringEx() const { return text<wchar_t>(true); }

FTime::operator FGStr<char>() const {
    const FMStr<char> s = toCString();
    return FGStr<char>(FStrToken<char>(s));
}

FTime::operator FGStr<wchar_t>() const {
    const FMStr<wchar_t> s = toWString();
    return FGStr<wchar_t>(FStrToken<wchar_t>(s));
}

FTime::operator unsigned long long() const noexcept {
    // From the low end the fields take 10, 6, 6, 5, 5 and 4 bits, with the year above them from
    // bit 36. The largest valid values fit (999 < 1024, 59 < 64, 31 < 32, 12 < 16), so no field
    // spills into the next. The weekday is left out.
    return static_cast<unsigned long long>(m_milliseconds) | static_cast<unsigned long long>(m_second) << 10 |
           static_cast<unsigned long long>(m_minute) << 16 | static_cast<unsigned long long>(m_hour) << 22 |
           static_cast<unsigned long long>(m_day) << 27 | static_cast<unsigned long long>(m_month) << 32 |
           static_cast<unsigned long long>(m_year) << 36;
}

long long FTime::operator-(const FTime& other) const noexcept {
    // Exact in integers; the values stay far below 2^53, so this equals the
    // truncated floating-point difference.
    return calendarSeconds(*this) - calendarSeconds(other);
}

}  // namespace FSpace

unsigned long long GetSystemTimeMillis() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The cast drops the part below a millisecond: 1999 microseconds count as 1 ms.
    return static_cast<unsigned long long>(static_cast<double>(tv.tv_sec) * 1000.0 +
                                           static_cast<double>(tv.tv_usec) / 1000.0);
}

unsigned int GetTickCount() {
    // The mask comes before the division, so ticks run from 0 to 429496729 and then start again at
    // 0.
    return static_cast<unsigned int>(GetSystemTimeMillis() & 0xFFFFFFFFu) / 10u;
}
