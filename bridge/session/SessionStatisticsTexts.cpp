#include "SessionStatisticsTexts.h"

#include <sys/time.h>

#include <cstdint>

namespace FSpace {

namespace {

std::string bytesText(uint64_t n, const char* suffix)
{
    static constexpr struct {
        uint64_t size;
        const char* name;
    } units[] = {{uint64_t{1} << 30, " GByte"}, {uint64_t{1} << 20, " MByte"}, {uint64_t{1} << 10, " KByte"}};
    for (const auto& unit : units) {
        if (n >= unit.size) {
            // The remainder is below 2^30, so times ten cannot overflow.
            const uint64_t digit = (n % unit.size) * 10 / unit.size;
            return std::to_string(n / unit.size) + "." + std::to_string(digit) + unit.name + suffix;
        }
    }
    return std::to_string(n) + " Byte" + suffix;
}

std::string twoDigits(int64_t value)
{
    std::string text(value < 10 ? 1 : 0, '0');
    return text += std::to_string(value);
}

}  // namespace

std::string create_total_bytes_string(uint64_t bytes)
{
    return bytesText(bytes, "");
}

std::string create_bytes_per_sec_string(uint64_t bytesPerSecond)
{
    return bytesText(bytesPerSecond, "/s");
}

std::string sessionTimeText(int64_t milliseconds)
{
    // Whole seconds as a 32-bit count; a negative time (a clock set back)
    // shows as zero rather than as minus signs in every field.
    int64_t s = milliseconds / 1000;
    if (s < 0) {
        s = 0;
    } else if (s > INT32_MAX) {
        s = INT32_MAX;
    }
    return twoDigits(s / 3600) + ":" + twoDigits((s / 60) % 60) + ":" + twoDigits(s % 60);
}

uint64_t ByteRateSampler::sample(uint64_t totalBytes, Time now)
{
    uint64_t rate = 0;
    if (m_last.seconds != 0) {
        const double elapsed =
            static_cast<double>(now.seconds - m_last.seconds) * 1000.0 +
            static_cast<double>(now.microseconds - m_last.microseconds) / 1000.0;
        // A clock that went back counts as no time passed.
        uint64_t milliseconds = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
        if (milliseconds == 0) {
            milliseconds = 1;
        }
        // Unsigned, as the totals only grow; a total that went back (a new
        // core session) wraps, so it is taken as no bytes.
        const uint64_t bytes = totalBytes >= m_lastBytes ? totalBytes - m_lastBytes : 0;
        rate = bytes > UINT64_MAX / 1000 ? bytes / milliseconds * 1000 : bytes * 1000 / milliseconds;
    }
    m_lastBytes = totalBytes;
    m_last = now;
    return rate;
}

uint64_t ByteRateSampler::sampleNow(uint64_t totalBytes)
{
    timeval tv {};
    ::gettimeofday(&tv, nullptr);
    return sample(totalBytes, Time{tv.tv_sec, static_cast<int32_t>(tv.tv_usec)});
}

}  // namespace FSpace
