#pragma once

// A pending request of another participant for a right on this computer,
// as the user interface receives it: the access control's id of the
// request, the request's name (the first part of its state key) and the
// access control that listed it, which takes the user's answer.
//
// Threads: any; the object does not change after it is made, and the
// access control locks itself.

#include <cstdint>
#include <memory>
#include <string>

#include "FComAccessControl.h"

namespace FSpace {

class FOCAccessRequest {
public:
    FOCAccessRequest(uint32_t key, std::string name, FReference<FComAccessControl> accessControl)
        : m_uniqueKey(key), m_name(std::move(name)), m_accessControl(std::move(accessControl))
    {
    }

    uint32_t uniqueKey() const { return m_uniqueKey; }
    const std::string& name() const { return m_name; }
    const FReference<FComAccessControl>& accessControl() const { return m_accessControl; }

private:
    const uint32_t m_uniqueKey;
    const std::string m_name;
    const FReference<FComAccessControl> m_accessControl;
};

}  // namespace FSpace
