// Connection statistics as the user interface shows them.

#include <gtest/gtest.h>

#include <cstdint>

#include "SessionStatisticsTexts.h"

using namespace FSpace;

namespace {

TEST(StatisticsTexts, ByteCountsInBinaryUnitsWithOneTruncatedDigit)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 Byte"},
        {1023, "1023 Byte"},
        {1024, "1.0 KByte"},
        {1536, "1.5 KByte"},
        {1535, "1.4 KByte"},
        {1048575, "1023.9 KByte"},
        {1048576, "1.0 MByte"},
        {1073741823, "1023.9 MByte"},
        {1073741824, "1.0 GByte"},
        {(uint64_t{5} << 30) + (uint64_t{3} << 30) / 4, "5.7 GByte"},
        {UINT64_MAX, "17179869183.9 GByte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(create_total_bytes_string(c.bytes), c.text);
        EXPECT_EQ(create_bytes_per_sec_string(c.bytes), std::string(c.text) + "/s");
    }
}

TEST(StatisticsTexts, SessionTimeAsHoursMinutesSeconds)
{
    const struct {
        int64_t milliseconds;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},
        {999, "00:00:00"},
        {3725000, "01:02:05"},
        {3725999, "01:02:05"},
        {35999000, "09:59:59"},
        {36000000, "10:00:00"},
        {359999000, "99:59:59"},
        {360000000, "100:00:00"},
        {-5000, "00:00:00"},
        {int64_t{1} << 50, "596523:14:07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        EXPECT_EQ(sessionTimeText(c.milliseconds), c.text);
    }
}

TEST(StatisticsTexts, RateIsMeasuredBetweenTwoSamples)
{
    ByteRateSampler sampler;
    // The first sample has nothing to compare with.
    EXPECT_EQ(create_bytes_per_sec_string(sampler.sample(5000, {100, 0})), "0 Byte/s");
    EXPECT_EQ(sampler.sample(7048, {102, 0}), 1024u);
    // Half a second, counted from the microseconds.
    EXPECT_EQ(sampler.sample(8048, {102, 500000}), 2000u);
    // Under a millisecond counts as one.
    EXPECT_EQ(sampler.sample(8049, {102, 500300}), 1000u);
    // A clock set back, and a total that went back, give no rate.
    EXPECT_EQ(sampler.sample(9049, {90, 0}), 1000000u);
    EXPECT_EQ(sampler.sample(10, {91, 0}), 0u);
    // After a reset the next sample starts over.
    sampler.reset();
    EXPECT_EQ(sampler.sample(1u << 30, {200, 0}), 0u);
    EXPECT_EQ(sampler.sample((1u << 30) + 10, {201, 0}), 10u);
    // The real clock: a first sample is 0, whatever the total.
    ByteRateSampler live;
    EXPECT_EQ(live.sampleNow(123456), 0u);
}

}  // namespace
