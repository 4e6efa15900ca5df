#pragma once

#include <cstdint>

#include "FTypeString.h"

namespace FSpace {

// A broken-down UTC calendar time with milliseconds. Ten bytes, no virtuals:
// records hold it by value and copy it freely. The all-zero value means "no time".
// A proleptic Gregorian date.
struct FCivilDate {
    long long year;
    unsigned month;
    unsigned day;
};
// The date of a day count from 1970-01-01, in 64 bits so that any seconds
// value the platform holds converts without overflow.
FCivilDate FCivilFromDays(long long days) noexcept;

class FTime {
public:
    FTime() noexcept = default;
    // true takes the current UTC time, false gives the cleared time.
    explicit FTime(bool now) noexcept;
    FTime(const FTime&) noexcept = default;
    FTime& operator=(const FTime&) noexcept = default;
    // Out-of-range fields are replaced: year -> 1970, month/day -> 1,
    // hour/minute/second -> 0, milliseconds capped at 999.
    FTime(unsigned short year, unsigned char month, unsigned char day, unsigned char hour,
          unsigned char minute, unsigned char second, unsigned short milliseconds) noexcept;
    // Parse YYYY-MM-DDTHH:MM:SS into a cleared time.
    explicit FTime(const char* text);
    explicit FTime(const wchar_t* text);
    // The same reading of a narrow text given by length (no terminator needed).
    explicit FTime(FStrToken<char> text);

    // Parse into this time; text that does not have the shape leaves it unchanged.
    FTime& operator=(const char* text);
    FTime& operator=(const wchar_t* text);
    FTime& operator=(const FGStr<wchar_t>& text);

    void setNow() noexcept;
    // The constructor's clamps, field by field; the weekday is left as it was.
    void set(unsigned short year, unsigned char month, unsigned char day, unsigned char hour,
             unsigned char minute, unsigned char second, unsigned short milliseconds) noexcept;
    // Calendar arithmetic in UTC, whatever the local time zone; milliseconds
    // and weekday keep their values.
    FTime& operator+=(unsigned int seconds) noexcept;
    void clear() noexcept;

    unsigned short Year() const noexcept { return m_year; }
    unsigned char Month() const noexcept { return m_month; }
    unsigned char Day() const noexcept { return m_day; }
    unsigned char Hour() const noexcept { return m_hour; }
    unsigned char Minute() const noexcept { return m_minute; }
    unsigned char Second() const noexcept { return m_second; }
    unsigned short MilliSeconds() const noexcept { return m_milliseconds; }
    void Hour(unsigned char hour) noexcept { m_hour = hour > 23 ? 0 : hour; }
    void Minute(unsigned char minute) noexcept { m_minute = minute > 59 ? 0 : minute; }

    // The weekday is deliberately not looked at.
    bool isCleared() const noexcept;

    // YYYY-MM-DDTHH:MM:SS
    FMStr<char> toCString() const;
    FMStr<wchar_t> toWString() const;
    // YYYY-MM-DDTHH:MM:SS.mmm, the form of every log line.
    FMStr<char> toCStringEx() const;
    FMStr<wchar_t> toWStringEx() const;
    operator FGStr<char>() const;
    operator FGStr<wchar_t>() const;

    // Fields packed into one number that orders as the times do (for in-range fields).
    operator unsigned long long() const noexcept;
    // Whole seconds from other to this; milliseconds and weekday are ignored.
    long long operator-(const FTime& other) const noexcept;

private:
    template <typename T>
    FMStr<T> text(bool withMilliseconds) const;
    void parse(const FGStr<char>& text);
    void parse(const char* text, long length);

    // Order and widths are the value's documented layout.
    unsigned short m_milliseconds = 0;
    unsigned char m_second = 0;
    unsigned char m_minute = 0;
    unsigned char m_hour = 0;
    unsigned char m_day = 0;
    unsigned char m_weekday = 0;  // 0 = Sunday; only the clock sets it
    unsigned char m_month = 0;
    unsigned short m_year = 0;
};

static_assert(sizeof(FTime) == 10, "FTime is a ten-byte value");

// A span of time in microseconds. A copy is a plain span whatever it was
// made from.
class FTimeSpan {
public:
    FTimeSpan(const FTimeSpan& other) noexcept : m_count(other.m_count) {}
    FTimeSpan& operator=(const FTimeSpan& other) noexcept
    {
        m_count = other.m_count;
        return *this;
    }
    virtual ~FTimeSpan() = default;

    // Whole seconds, truncated toward zero (-1.5 s gives -1).
    operator long long() const noexcept { return m_count / 1000000; }
    long long Count() const noexcept { return m_count; }

protected:
    // n units of the given size; the product wraps in 64 bits, as the
    // span's arithmetic always has, without undefined behaviour.
    FTimeSpan(long long n, unsigned long long unit) noexcept
        : m_count(static_cast<long long>(static_cast<unsigned long long>(n) * unit))
    {
    }

private:
    long long m_count;
};

class FTimeSpanSeconds : public FTimeSpan {
public:
    explicit FTimeSpanSeconds(long long seconds) noexcept : FTimeSpan(seconds, 1000000ull) {}
    ~FTimeSpanSeconds() override = default;
};

class FTimeSpanMinutes : public FTimeSpan {
public:
    explicit FTimeSpanMinutes(long long minutes) noexcept : FTimeSpan(minutes, 60000000ull) {}
    ~FTimeSpanMinutes() override = default;
};

}  // namespace FSpace

// Milliseconds since 1970-01-01 00:00:00 UTC.
unsigned long long GetSystemTimeMillis();
// Ticks of 10 ms: the low 32 bits of GetSystemTimeMillis() divided by 10, so it
// wraps every 2^32 ms. Differences of two readings measure short intervals.
unsigned int GetTickCount();
