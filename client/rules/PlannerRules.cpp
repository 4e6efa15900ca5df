/*
 * Answers the planner's questions from plain values, without stored state. Calendar decisions use
 * the process's local time zone, and the arithmetic on large times is bounded before it can
 * overflow.
 */
#include "PlannerRules.h"

#include <limits>

namespace FSpace::Client {

std::optional<std::time_t> plannerDefaultStart(std::time_t now)
{
    constexpr std::time_t Ahead = 4500;
    if (now > std::numeric_limits<std::time_t>::max() - Ahead)
        return std::nullopt;
    const std::time_t ahead = now + Ahead;
    std::tm local{};
    if (localtime_r(&ahead, &local) == nullptr)
        return std::nullopt;
    // The wall clock's minutes and seconds, whatever the zone's offset.
    return ahead - std::time_t(local.tm_min) * 60 - local.tm_sec;
}

int64_t plannerDurationMinutes(int64_t seconds)
{
    // Keeps the rounding below from overflowing. Otherwise 89 s gives 119 / 60 = 1 minute and 90 s
    // gives 2.
    if (seconds > std::numeric_limits<int64_t>::max() - 30)
        return std::numeric_limits<int64_t>::max() / 60;
    return (seconds + 30) / 60;
}

bool plannerListsReservation(bool showPast, std::time_t begin, std::time_t now)
{
    if (showPast || begin > now)
        return true;
    std::tm b{};
    std::tm n{};
    if (localtime_r(&begin, &b) == nullptr || localtime_r(&now, &n) == nullptr)
        return false;
    // The day number repeats each year, so the year must match too. A reservation begun at 9:00 is
    // thus still listed at 15:00.
    return b.tm_year == n.tm_year && b.tm_yday == n.tm_yday;
}

SbRect plannerScrollFrame(double width, double height, bool userManagerControls)
{
    return {-1, 38, width + 2, height - (userManagerControls ? 88 : 68)};
}

const PlannerColumn* plannerColumn(std::string_view identifier)
{
    for (const PlannerColumn& column : PlannerColumns)
        if (column.identifier == identifier)
            return &column;
    return nullptr;
}

}  // namespace FSpace::Client
