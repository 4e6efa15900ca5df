// The planner's rules and its list: the default start, durations, the past
// filter, the frames and columns, and the list's order, duplicates and bound.
#include "PlannerRules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FOCReservation.h"
#include "LogCapture.h"
#include "PlannerList.h"

using namespace FSpace;
using namespace FSpace::Client;

namespace {

// The process's zone for one case, restored after it.
class InZone {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the environment changes. The zone belongs to the whole process,
    // so two of these must be nested, not overlap in other ways, and no other thread may be
    // reading the environment meanwhile.
    explicit InZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        // The C library caches the zone's rules; localtime_r, unlike localtime, need not read TZ
        // again by itself, so tzset has to follow each change of the variable.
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
    // Empty when TZ was not set at all. That differs from TZ set to an empty string, so the
    // destructor removes the variable in the first case and writes the old text back in the
    // second.
    std::optional<std::string> m_old;
};

// Reads the fields as wall clock time in the zone in force, so an InZone has to exist before the
// call if the case depends on a certain zone. Month and day count from 1 here, while std::tm wants
// months from 0 and years from 1900.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second = 0)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime find out whether summer time applies; the 0 left by the
    // initialisation would claim standard time and shift summer dates by an hour.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

std::tm local(std::time_t t)
{
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

// The start is the first full hour more than 15 minutes away. At 10:44:59, 11:00 is 15 minutes and
// 1 second ahead and is taken; at 10:45:00 it is exactly 15 minutes ahead, so the answer moves to
// 12:00, the full 75 minutes.
TEST(PlannerDefaultStart, TheFullHourBetween15And75MinutesAheadOnTheLocalClock)
{
    const struct {
        int hour, minute, second;
        int startHour;
    } cases[] = {{10, 50, 0, 12}, {10, 40, 0, 11}, {10, 50, 59, 12}, {10, 45, 0, 12}, {10, 44, 59, 11}};
    // Kolkata is five and a half hours ahead of UTC, so its full hours fall on half past in UTC.
    // Rounding the raw seconds to multiples of 3600 would pass in the other two zones and give
    // 11:30 or 12:30 here.
    for (const char* zone : {"Europe/Vienna", "Asia/Kolkata", "UTC"}) {
        InZone in(zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" +
                         std::to_string(c.second));
            const std::optional<std::time_t> start =
                plannerDefaultStart(localTime(2026, 3, 12, c.hour, c.minute, c.second));
            // An ASSERT, not an EXPECT, since the next line dereferences the optional.
            ASSERT_TRUE(start);
            const std::tm t = local(*start);
            EXPECT_EQ(t.tm_mday, 12);
            EXPECT_EQ(t.tm_hour, c.startHour);
            EXPECT_EQ(t.tm_min, 0);
            EXPECT_EQ(t.tm_sec, 0);
        }
    }
}

// The remainder decides: 89 seconds are one minute and 29 seconds and give 1, while 90 leave 30
// over and give 2. Below a minute the same rule makes 29 seconds 0 and 30 seconds 1.
TEST(PlannerDuration, HalfAMinuteAndMoreRoundsUp)
{
    const std::pair<int64_t, int64_t> cases[] = {{90, 2}, {89, 1}, {29, 0}, {30, 1}, {3600, 60}, {0, 0}};
    for (const auto& [seconds, minutes] : cases)
        EXPECT_EQ(plannerDurationMinutes(seconds), minutes) << seconds;
    // Adding 30 before dividing by 60 would overflow at this input, so the result only has to stay
    // positive.
    EXPECT_GT(plannerDurationMinutes(INT64_MAX), 0);
}

// The limit is the local calendar day, not the moment. Five past midnight is almost 15 hours
// before now and stays; 23:55 is just ten minutes earlier and goes. In Vienna, an hour ahead of
// UTC in March, both fall on 11 March in UTC, so a comparison of UTC days would drop the first one
// too.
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

// In a view of 600 by 400 the frame starts at -1 and is 602 wide, one unit over on both sides.
// From 38 it reaches 350 with the controls and 370 without them, so the controls cost 20 units of
// height.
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
        // plannerColumn answers nullptr for an unknown identifier, as the last check shows with
        // "password", so the pointer is tested before its fields are read.
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->width, e.width);
        EXPECT_EQ(column->minWidth, e.min);
        EXPECT_EQ(column->maxWidth, e.max);
        EXPECT_EQ(column->resizingMask, e.mask);
    }
    EXPECT_NE(plannerColumn("delete"), nullptr);
    EXPECT_EQ(plannerColumn("password"), nullptr);
}

// --- The list ------------------------------------------------------------------

// A reservation; its GUID is made from n, so the same n is the same one.
std::shared_ptr<FOCReservation> planned(unsigned n, const wchar_t* name, std::time_t begin, std::time_t end,
                                        const wchar_t* comment = L"", const wchar_t* user = L"")
{
    FComSession::ReservationType r;
    wchar_t text[40];
    // For n = 7 the text is {00000007-0000-4000-8000-000000000001}. It has 38 characters whatever
    // n is, as a 32-bit number needs at most eight hex digits, and fits the 40 wide characters
    // with its terminator.
    swprintf(text, 40, L"{%08X-0000-4000-8000-000000000001}", n);
    r.guidReservation = FGUID(text);
    r.strName = name;
    r.strComments = comment;
    r.strUsername = user;
    r.dtBegin = coreTime(std::chrono::system_clock::from_time_t(begin));
    r.dtEnd = coreTime(std::chrono::system_clock::from_time_t(end));
    return std::make_shared<FOCReservation>(r, nullptr);
}

std::vector<std::string> names(const std::vector<PlannerList::Entry>& rows)
{
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row->name());
    return out;
}

// The flag is "ascending", so false puts the latest begin first.
const std::vector<PlannerSortKey> NewestFirst{{"beginDate", false}};

// The begin alone decides: the second reservation ends at 0:30 today but began yesterday, and is
// filtered out.
TEST(PlannerList, WithoutThePastSwitchEarlierTodayStaysAndYesterdayGoesWithItBothNewestFirst)
{
    InZone in("Europe/Vienna");
    const std::time_t now = localTime(2026, 3, 12, 15, 0);
    const auto today = planned(1, L"today", localTime(2026, 3, 12, 0, 5), localTime(2026, 3, 12, 1, 0));
    const auto yesterday = planned(2, L"yesterday", localTime(2026, 3, 11, 23, 55), localTime(2026, 3, 12, 0, 30));

    PlannerList list(PlannerMaxReservations);
    EXPECT_EQ(list.add(today, now).outcome, PlannerList::Outcome::Added);
    EXPECT_EQ(list.add(yesterday, now).outcome, PlannerList::Outcome::FilteredOut);
    EXPECT_EQ(names(list.sortedRows(NewestFirst)), std::vector<std::string>{"today"});

    // Clearing also forgets the GUIDs, so "today" can be Added again below instead of being
    // AlreadyListed. It then goes in after "yesterday" yet comes out first, which shows that the
    // rows follow the sort keys and not the order of arrival.
    list.clear();
    list.setShowPast(true);
    EXPECT_EQ(list.add(yesterday, now).outcome, PlannerList::Outcome::Added);
    EXPECT_EQ(list.add(today, now).outcome, PlannerList::Outcome::Added);
    EXPECT_EQ(names(list.sortedRows(NewestFirst)), (std::vector<std::string>{"today", "yesterday"}));
}

// Identity is the GUID alone: the second copy is another object with another name and still counts
// as listed. Removing the entry frees its GUID, so the same reservation can be added once more.
TEST(PlannerList, OneReceivedTwiceIsListedOnceAndComesBackAfterItWasRemoved)
{
    const std::time_t now = std::time(nullptr);
    PlannerList list(PlannerMaxReservations);
    EXPECT_EQ(list.add(planned(7, L"a", now + 60, now + 120), now).outcome, PlannerList::Outcome::Added);
    // A second copy of the same reservation, as a repeated reply brings it.
    EXPECT_EQ(list.add(planned(7, L"a again", now + 60, now + 120), now).outcome,
              PlannerList::Outcome::AlreadyListed);
    EXPECT_EQ(list.size(), 1u);
    const std::string guid = list.sortedRows({}).front()->reservationGUID();
    EXPECT_TRUE(list.remove(guid));
    EXPECT_FALSE(list.remove(guid));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.add(planned(7, L"a", now + 60, now + 120), now).outcome, PlannerList::Outcome::Added);
}

// passDue is true just for the change that finds no pass pending, and the caller then has one pass
// to arrange. Later changes join it until sortedRows has run, which ends the pending state.
TEST(PlannerList, OnePassIsDueForABurstOfChanges)
{
    const std::time_t now = std::time(nullptr);
    PlannerList list(PlannerMaxReservations);
    EXPECT_TRUE(list.add(planned(1, L"a", now + 60, now + 120), now).passDue);
    EXPECT_FALSE(list.add(planned(2, L"b", now + 60, now + 120), now).passDue);
    EXPECT_FALSE(list.add(planned(2, L"b", now + 60, now + 120), now).passDue);
    // Clearing is a change too, but the pass from the first add is still outstanding, so no second
    // one is asked for and passPending stays true.
    EXPECT_FALSE(list.clear());
    EXPECT_TRUE(list.passPending());
    list.sortedRows({});
    EXPECT_FALSE(list.passPending());
    // A duplicate or a filtered one changes nothing and asks for no pass.
    EXPECT_TRUE(list.add(planned(3, L"c", now + 60, now + 120), now).passDue);
    list.sortedRows({});
    EXPECT_FALSE(list.add(planned(3, L"c", now + 60, now + 120), now).passDue);
    // Three days back is before today in any zone, so this case needs no InZone.
    EXPECT_FALSE(list.add(planned(4, L"old", now - 86400 * 3, now - 86400 * 3 + 60), now).passDue);
    EXPECT_FALSE(list.passPending());
}

// The texts are chosen so that comparing bytes would fail: capitals come before small letters
// there, which would put "Zed" ahead of "alpha" and "Bob" ahead of "alice".
TEST(PlannerList, EveryColumnSortsItsWayTextsWithoutCase)
{
    const std::time_t now = std::time(nullptr);
    PlannerList list(PlannerMaxReservations);
    // Begins, durations (10, 90, 30 minutes), names, comments and users all
    // in different orders.
    list.add(planned(1, L"beta", now + 300, now + 300 + 600, L"Zed", L"carol"), now);
    list.add(planned(2, L"Alpha", now + 100, now + 100 + 5400, L"alpha", L"Bob"), now);
    list.add(planned(3, L"gamma", now + 200, now + 200 + 1800, L"mid", L"alice"), now);
    const struct {
        PlannerSortKey key;
        std::vector<std::string> order;
    } cases[] = {
        {{"beginDate", true}, {"Alpha", "gamma", "beta"}},  {{"beginDate", false}, {"beta", "gamma", "Alpha"}},
        {{"duration", true}, {"beta", "gamma", "Alpha"}},   {{"name", true}, {"Alpha", "beta", "gamma"}},
        {{"name", false}, {"gamma", "beta", "Alpha"}},      {{"comments", true}, {"Alpha", "gamma", "beta"}},
        {{"userName", true}, {"gamma", "Alpha", "beta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.key + (c.key.ascending ? " up" : " down"));
        EXPECT_EQ(names(list.sortedRows({c.key})), c.order);
    }
    // Equal first keys fall to the second; an unknown key keeps the order.
    list.add(planned(4, L"ALPHA", now + 400, now + 400 + 60), now);
    // Without case "ALPHA" and "Alpha" are equal, so the begin decides; descending, now + 400
    // comes before now + 100.
    EXPECT_EQ(names(list.sortedRows({{"name", true}, {"beginDate", false}})),
              (std::vector<std::string>{"ALPHA", "Alpha", "beta", "gamma"}));
    // The order kept is that of the sort before, not of the adds, where "ALPHA" came last. So
    // sortedRows leaves its order in the list for the next call.
    EXPECT_EQ(names(list.sortedRows({{"password", true}})),
              (std::vector<std::string>{"ALPHA", "Alpha", "beta", "gamma"}));
}

// The loop offers five more than the bound, each with its own GUID, so five are dropped but one
// line is logged for them all.
TEST(PlannerList, TheBoundDropsFurtherReservationsAndLogsOnceAFill)
{
    FSpace::Testing::LogCapture log;
    const std::time_t now = std::time(nullptr);
    PlannerList list(PlannerMaxReservations);
    for (unsigned n = 0; n < PlannerMaxReservations + 5; ++n)
        list.add(planned(n, L"r", now + 60 + n, now + 120 + n), now);
    EXPECT_EQ(list.size(), PlannerMaxReservations);
    EXPECT_EQ(list.dropped(), 5u);
    // The duplicate check comes before the bound, so a known GUID reports AlreadyListed even when
    // the list is full. The number 99999 below must not be among those listed, which holds while
    // the bound is under 100000.
    EXPECT_EQ(list.add(planned(1, L"r", now + 61, now + 121), now).outcome, PlannerList::Outcome::AlreadyListed);
    EXPECT_EQ(list.add(planned(99999, L"r", now + 60, now + 120), now).outcome, PlannerList::Outcome::Full);
    EXPECT_EQ(log.count("further ones are dropped"), 1u);
    // A new request's replies fill the list anew and may log again.
    list.clear();
    // The condition is <=, so exactly one reservation is over the bound. The capture still holds
    // the first line, hence a count of 2.
    for (unsigned n = 0; n <= PlannerMaxReservations; ++n)
        list.add(planned(n, L"r", now + 60 + n, now + 120 + n), now);
    EXPECT_EQ(list.size(), PlannerMaxReservations);
    EXPECT_EQ(log.count("further ones are dropped"), 2u);
}

}  // namespace
