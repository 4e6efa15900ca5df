#pragma once

// Window descriptions made by hand for the list and filter tables, and a
// display name no server answers on.

#include <optional>
#include <string>

#include "FOCWindowElements.h"

namespace FSpace {

inline const std::string kNoDisplay = ":65000";

inline FOCWindowDescription window(uint32_t id, int32_t pid, std::optional<std::string> name, int32_t level = 0,
                                   FOCRect bounds = {10, 10, 100, 100}, bool onScreen = true)
{
    FOCWindowDescription d;
    d.windowNumber = id;
    d.frameWindow = id;
    d.name = std::move(name);
    d.ownerName = "app" + std::to_string(pid);
    d.ownerPid = pid;
    d.isOnScreen = onScreen;
    d.bounds = bounds;
    d.layer = level;
    return d;
}

}  // namespace FSpace
