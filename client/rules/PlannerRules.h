// The conference planner's decisions without Qt: a new reservation's
// default start, the duration cell, which reservations the list takes, the
// scroll view's frame and the table's columns.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "SideBarLayout.h"

namespace FSpace::Client {

// now + 4500 s with the local wall clock's minutes and seconds removed (a
// half-hour zone still starts on its own full hours); none when the local
// time cannot be told.
std::optional<std::time_t> plannerDefaultStart(std::time_t now);

// Whole minutes of a reservation lasting that many seconds: (s + 30) / 60,
// cut to an integer.
int64_t plannerDurationMinutes(int64_t seconds);

// With the past switch every reservation; else one that begins later than
// now or on today's local calendar date.
bool plannerListsReservation(bool showPast, std::time_t begin, std::time_t now);

// The list's scroll view in a tab view of width by height: room for the
// user-manager controls below it when they are shown.
SbRect plannerScrollFrame(double width, double height, bool userManagerControls);

// One column of the list, by identifier. Mask 0 is fixed, 2 user-resizable,
// 3 also shares the uniform resize; no bound is 0.
struct PlannerColumn {
    std::string_view identifier;
    double width;
    double minWidth;
    double maxWidth;
    int resizingMask;
};
inline constexpr PlannerColumn PlannerColumns[] = {
    {"beginDate", 124, 0, 0, 0}, {"duration", 52, 30, 52, 2},  {"name", 142, 84, 500, 3},
    {"comments", 92, 64, 500, 3}, {"userName", 52, 32, 112, 3}, {"delete", 0, 0, 0, 0},
};
// The column of an identifier; null for any other.
const PlannerColumn* plannerColumn(std::string_view identifier);

// The most reservations the list holds; more are dropped.
inline constexpr size_t PlannerMaxReservations = 10000;

}  // namespace FSpace::Client
