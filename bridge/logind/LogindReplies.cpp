/*
 * Turns raw logind messages into plain values, with a fallback for each: a message that is null or
 * of the wrong type gives -1, none, false or the shortest period instead of an error.
 */
#include "LogindReplies.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>

namespace FSpace::LogindReplies {

int inhibitor(sd_bus_message* reply)
{
    int owned = -1;
    if (reply != nullptr && sd_bus_message_read(reply, "h", &owned) >= 0 && owned >= 0) {
        return ::fcntl(owned, F_DUPFD_CLOEXEC, 3);
    }
    return -1;
}

std::optional<bool> preparingForSleep(sd_bus_message* signal)
{
    int sleeping = 0;
    if (signal == nullptr || sd_bus_message_read(signal, "b", &sleeping) < 0) {
        return std::nullopt;
    }
    return sleeping != 0;
}

bool idleHint(sd_bus_message* reply)
{
    int idle = 0;
    return reply != nullptr && sd_bus_message_enter_container(reply, 'v', "b") > 0 &&
           sd_bus_message_read_basic(reply, 'b', &idle) > 0 && idle;
}

std::chrono::milliseconds idleRequestPeriod(sd_bus_message* reply)
{
    uint64_t usec = 0;
    if (reply == nullptr || sd_bus_message_enter_container(reply, 'v', "t") <= 0 ||
        sd_bus_message_read_basic(reply, 't', &usec) <= 0) {
        usec = 0;
    }
    // Bounded before it becomes a duration: the clock's nanoseconds could
    // not hold a period added from the largest values.
    const uint64_t most = static_cast<uint64_t>(MaxIdleRequestPeriod.count());
    // 2500000 µs become 2500 ms; 0, which also stands for a failed read, becomes 1000 ms; the
    // largest 64-bit value is cut to 86400000 ms, one day.
    return std::chrono::milliseconds(std::clamp<uint64_t>(usec / 1000, 1000, most));
}

}  // namespace FSpace::LogindReplies
