// Source: the Windows virtual-key codes of the keys a viewer sends by code,
// with the X keysyms (X11/keysymdef.h values) of the same keys.
#include "key_codes.h"

namespace FSpace {

namespace {

constexpr std::array<uint32_t, 256> makeKeyCodes()
{
    std::array<uint32_t, 256> t{};
    t[0x08] = 0xFF08;  // BackSpace
    t[0x09] = 0xFF09;  // Tab
    t[0x0C] = 0xFF0B;  // Clear
    t[0x0D] = 0xFF0D;  // Return
    t[0x10] = 0xFFE1;  // Shift_L
    t[0x11] = 0xFFE3;  // Control_L
    t[0x12] = 0xFFE9;  // Alt_L
    t[0x1B] = 0xFF1B;  // Escape
    t[0x21] = 0xFF55;  // Prior
    t[0x22] = 0xFF56;  // Next
    t[0x23] = 0xFF57;  // End
    t[0x24] = 0xFF50;  // Home
    t[0x25] = 0xFF51;  // Left
    t[0x26] = 0xFF52;  // Up
    t[0x27] = 0xFF53;  // Right
    t[0x28] = 0xFF54;  // Down
    t[0x2E] = 0xFFFF;  // Delete
    t[0x2F] = 0xFF6A;  // Help
    for (uint32_t i = 0; i < 10; ++i) {
        t[0x60 + i] = 0xFFB0 + i;  // KP_0 .. KP_9
    }
    t[0x6A] = 0xFFAA;  // KP_Multiply
    t[0x6B] = 0xFFAB;  // KP_Add
    t[0x6D] = 0xFFAD;  // KP_Subtract
    t[0x6E] = 0xFFAE;  // KP_Decimal
    t[0x6F] = 0xFFAF;  // KP_Divide
    for (uint32_t i = 0; i < 20; ++i) {
        t[0x70 + i] = 0xFFBE + i;  // F1 .. F20
    }
    return t;
}

constexpr std::array<uint16_t, 128> makeCharacters()
{
    std::array<uint16_t, 128> t{};
    for (uint16_t i = 0; i < 10; ++i) {
        t[0x30 + i] = static_cast<uint16_t>(0x30 + i);
    }
    for (uint16_t i = 0; i < 26; ++i) {
        t[0x41 + i] = static_cast<uint16_t>(0x61 + i);
    }
    return t;
}

}  // namespace

const std::array<uint32_t, 256> key_codes = makeKeyCodes();
const std::array<uint16_t, 128> winKeyCodeToUniCode = makeCharacters();

}  // namespace FSpace
