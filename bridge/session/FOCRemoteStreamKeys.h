#pragma once

// The viewer's key tables: which keys go to the sharer as Windows virtual
// keys (with the extended-key flag), keyed by the X keysym of the key, the
// characters that double as virtual keys, and the spacing accent of each
// dead key. Data only; FOCEngineRemoteStream reads them.

#include <array>
#include <cstdint>

namespace FSpace {

struct FOCRemoteKey {
    uint32_t keysym;
    uint16_t virtualKey;  // 0: the key sends nothing
    bool extended;
};

// Arrows, F1 to F24, the editing and system keys; the special keys that have
// no virtual key (F25 to F35, Begin, Sys_Req, Break, Cancel, Menu, Undo,
// Redo, Find, Mode_switch) are listed with 0.
extern const std::array<FOCRemoteKey, 66> kRemoteFunctionKeys;
// The key pad's digits and operators (KP_Equal and KP_Begin are no entries).
extern const std::array<FOCRemoteKey, 16> kRemoteKeypadKeys;
// Character code 0 to 128 -> virtual key: digits and lower-case letters.
extern const std::array<uint16_t, 129> kUniCodeToWinKeyCode;

struct FOCDeadKeyAccent {
    uint32_t keysym;
    uint16_t accent;  // the accent on its own, a spacing character
};
extern const std::array<FOCDeadKeyAccent, 13> kDeadKeyAccents;

}  // namespace FSpace
