// How the input side reaches a helper that posts keys for it, without
// knowing the session bridge that provides one. A provider registers itself
// while it is in use; without one, keys go through XTest.
#pragma once
#include <cstdint>
#include <memory>

namespace FSpace {

class FKeyEventHelper {
public:
    virtual ~FKeyEventHelper() = default;
    // Whether the helper's connection is up (may connect; blocks the caller).
    virtual bool verifyAgentConnection() = 0;
    // A key by its code ("vk"), pressed or released.
    virtual bool sendKeyCodeEvent(uint32_t keyCode, bool keyDown) = 0;
    // A character by its code ("uc"), pressed or released.
    virtual bool sendCharCodeEvent(uint32_t charCode, bool keyDown) = 0;

    // The registered helper, empty when none is. Any thread.
    static std::shared_ptr<FKeyEventHelper> current();
    static void setCurrent(std::shared_ptr<FKeyEventHelper> helper);
};

}  // namespace FSpace
