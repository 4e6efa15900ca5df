// The viewers' Windows virtual-key codes as X keysyms, and the characters of
// the letter and digit keys.
#pragma once

#include <array>
#include <cstdint>

namespace FSpace {

// Virtual-key code -> X keysym; 0 where the code names no key of ours.
extern const std::array<uint32_t, 256> key_codes;
// Virtual-key code -> character of the digit and letter keys; 0 for others.
extern const std::array<uint16_t, 128> winKeyCodeToUniCode;

}  // namespace FSpace
