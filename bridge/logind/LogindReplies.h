#pragma once

// What the sleep monitor reads of logind's replies and signals, apart from
// the bus it has them from, so that any message can be put through it.

#include <chrono>
#include <optional>

struct sd_bus_message;

namespace FSpace::LogindReplies {

// The descriptor an Inhibit reply carries, duplicated above 2 and
// close-on-exec (the message keeps its own); -1 when it carries none.
int inhibitor(sd_bus_message* reply);
// Whether the system is about to sleep, from a PrepareForSleep signal;
// none when the signal holds no boolean.
std::optional<bool> preparingForSleep(sd_bus_message* signal);
// A Properties.Get reply of IdleHint: true only for a boolean true.
bool idleHint(sd_bus_message* reply);
// The period of the idle-sleep requests from a Properties.Get reply of
// IdleActionUSec (null: none came): a second at least, a day at most
// (logind says infinity with the largest value).
std::chrono::milliseconds idleRequestPeriod(sd_bus_message* reply);
constexpr std::chrono::milliseconds MaxIdleRequestPeriod = std::chrono::hours(24);

}  // namespace FSpace::LogindReplies
