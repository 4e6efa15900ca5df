#include "PlannerRules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace FSpace::Client;

namespace {

// The process's zone for one case, restored after it.
class InZone {
public:
    explicit InZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~InZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

std::time_t localTime(int year, int month, int day, int hour, int minute, int second = 0)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

std::tm local(std::time_t t)
{
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

TEST(PlannerDefaultStart, TheFullHourBetween15And75MinutesAheadOnTheLocalClock)
{
    const struct {
        int hour, minute, second;
        int startHour;
    } cases[] = {{10, 50, 0, 12}, {10, 40, 0, 11}, {10, 50, 59, 12}, {10, 45, 0, 12}, {10, 44, 59, 11}};
    for (const char* zone : {"Europe/Vienna", "Asia/Kolkata", "UTC"}) {
        InZone in(zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" +
                         std::to_string(c.second));
            const std::optional<std::time_t> start =
                plannerDefaultStart(localTime(2026, 3, 12, c.hour, c.minute, c.second));
            ASSERT_TRUE(start);
            const std::tm t = local(*start);
            EXPECT_EQ(t.tm_mday, 12);
            EXPECT_EQ(t.tm_hour, c.startHour);
            EXPECT_EQ(t.tm_min, 0);
            EXPECT_EQ(t.tm_sec, 0);
        }
    }
}

TEST(PlannerDuration, HalfAMinuteAndMoreRoundsUp)
{
    const std::pair<int64_t, int64_t> cases[] = {{90, 2}, {89, 1}, {29, 0}, {30, 1}, {3600, 60}, {0, 0}};
    for (const auto& [seconds, minutes] : cases)
        EXPECT_EQ(plannerDurationMinutes(seconds), minutes) << seconds;
    EXPECT_GT(plannerDurationMinutes(INT64_MAX), 0);
}

TEST(PlannerFilter, WithoutThePastSwitchTodayStaysAndYesterdayGoes)
{
    InZone in("Europe/Vienna");
    const std::time_t now = localTime(2026, 3, 12, 15, 0);
    const std::time_t earlierToday = localTime(2026, 3, 12, 0, 5);
    const std::time_t yesterday = localTime(2026, 3, 11, 23, 55);
    const std::time_t tomorrow = localTime(2026, 3, 13, 9, 0);
    EXPECT_TRUE(plannerListsReservation(false, earlierToday, now));
    EXPECT_FALSE(plannerListsReservation(false, yesterday, now));
    EXPECT_TRUE(plannerListsReservation(false, tomorrow, now));
    EXPECT_TRUE(plannerListsReservation(true, earlierToday, now));
    EXPECT_TRUE(plannerListsReservation(true, yesterday, now));
    // A year earlier on the same day of the year is not today.
    EXPECT_FALSE(plannerListsReservation(false, localTime(2025, 3, 12, 16, 0), now));
}

TEST(PlannerLayout, TheScrollFrameLeavesRoomForTheUserManagerControls)
{
    EXPECT_EQ(plannerScrollFrame(600, 400, true), (SbRect{-1, 38, 602, 312}));
    EXPECT_EQ(plannerScrollFrame(600, 400, false), (SbRect{-1, 38, 602, 332}));
}

TEST(PlannerLayout, TheColumnsWidthsBoundsAndMasks)
{
    const struct {
        const char* identifier;
        double width, min, max;
        int mask;
    } expected[] = {{"beginDate", 124, 0, 0, 0}, {"duration", 52, 30, 52, 2}, {"name", 142, 84, 500, 3},
                    {"comments", 92, 64, 500, 3}, {"userName", 52, 32, 112, 3}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.identifier);
        const PlannerColumn* column = plannerColumn(e.identifier);
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->width, e.width);
        EXPECT_EQ(column->minWidth, e.min);
        EXPECT_EQ(column->maxWidth, e.max);
        EXPECT_EQ(column->resizingMask, e.mask);
    }
    EXPECT_NE(plannerColumn("delete"), nullptr);
    EXPECT_EQ(plannerColumn("password"), nullptr);
}

}  // namespace
