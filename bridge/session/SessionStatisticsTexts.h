#pragma once

// The connection statistics of a session as the user interface shows
// them: byte counts and rates in binary units with one truncated decimal,
// and the session time as hours, minutes and seconds.

#include <cstdint>
#include <string>

namespace FSpace {

// "1023 Byte", "1.5 KByte", "1023.9 KByte", "1.0 GByte": the whole quotient
// by the largest binary unit that fits, then one digit of the remainder,
// truncated.
std::string create_total_bytes_string(uint64_t bytes);
// The same with "/s" after the unit.
std::string create_bytes_per_sec_string(uint64_t bytesPerSecond);

// "HH:MM:SS" from milliseconds: at least two digits of hours, more past 99;
// minutes and seconds two digits each.
std::string sessionTimeText(int64_t milliseconds);

// The rate between two successive samples of a growing byte total. The
// first sample after construction or reset() gives 0. One sampler is polled
// from one thread.
class ByteRateSampler {
public:
    struct Time {
        int64_t seconds = 0;
        int32_t microseconds = 0;
    };

    // Bytes per second since the previous sample; stores this one. Less than
    // a millisecond between samples counts as one.
    uint64_t sample(uint64_t totalBytes, Time now);
    // As sample(), with the current time of day.
    uint64_t sampleNow(uint64_t totalBytes);
    void reset() { m_last = Time{}; }

private:
    uint64_t m_lastBytes = 0;
    // Zero seconds: no sample yet.
    Time m_last;
};

}  // namespace FSpace
