// Virtual-key values: the Windows virtual-key codes; keysyms: X11's
// keysymdef.h; accents: the Unicode spacing forms of the combining marks.
#include "FOCRemoteStreamKeys.h"

#include <X11/keysym.h>

namespace FSpace {

// Columns are keysym, virtual key and extended flag. The function keys count up without a gap,
// from F1 at 112 to F24 at 112 + 23 = 135. XK_Tab and XK_ISO_Left_Tab share 9, because X commonly
// reports Tab with Shift as the second keysym. The length is part of the type here and in the
// header: a surplus row does not compile, while a missing one leaves an entry of zeros.
const std::array<FOCRemoteKey, 66> kRemoteFunctionKeys = {{
    {XK_Up, 38, true},         {XK_Down, 40, true},      {XK_Left, 37, true},      {XK_Right, 39, true},
    {XK_F1, 112, false},       {XK_F2, 113, false},      {XK_F3, 114, false},      {XK_F4, 115, false},
    {XK_F5, 116, false},       {XK_F6, 117, false},      {XK_F7, 118, false},      {XK_F8, 119, false},
    {XK_F9, 120, false},       {XK_F10, 121, false},     {XK_F11, 122, false},     {XK_F12, 123, false},
    {XK_F13, 124, false},      {XK_F14, 125, false},     {XK_F15, 126, false},     {XK_F16, 127, false},
    {XK_F17, 128, false},      {XK_F18, 129, false},     {XK_F19, 130, false},     {XK_F20, 131, false},
    {XK_F21, 132, false},      {XK_F22, 133, false},     {XK_F23, 134, false},     {XK_F24, 135, false},
    {XK_Insert, 45, true},     {XK_Delete, 46, true},    {XK_Home, 36, true},      {XK_End, 35, true},
    {XK_Prior, 33, true},      {XK_Next, 34, true},      {XK_Print, 42, true},     {XK_Scroll_Lock, 145, true},
    {XK_Pause, 19, true},      {XK_Clear, 12, true},     {XK_Select, 41, true},    {XK_Execute, 43, true},
    {XK_Help, 47, true},       {XK_BackSpace, 8, false}, {XK_Tab, 9, false},       {XK_ISO_Left_Tab, 9, false},
    {XK_Return, 13, false},    {XK_Escape, 27, false},   {XK_F25, 0, false},       {XK_F26, 0, false},
    {XK_F27, 0, false},        {XK_F28, 0, false},       {XK_F29, 0, false},       {XK_F30, 0, false},
    {XK_F31, 0, false},        {XK_F32, 0, false},       {XK_F33, 0, false},       {XK_F34, 0, false},
    {XK_F35, 0, false},        {XK_Begin, 0, false},     {XK_Sys_Req, 0, false},   {XK_Break, 0, false},
    {XK_Cancel, 0, false},     {XK_Menu, 0, false},      {XK_Undo, 0, false},      {XK_Redo, 0, false},
    {XK_Find, 0, false},       {XK_Mode_switch, 0, false},
}};

// A digit's virtual key is 96 plus the digit, so 5 gives 101. These are the keysyms the pad yields
// as numbers; its navigation keysyms, such as XK_KP_Home, have no row. Divide alone carries the
// extended flag.
const std::array<FOCRemoteKey, 16> kRemoteKeypadKeys = {{
    {XK_KP_Decimal, 110, false}, {XK_KP_Multiply, 106, false}, {XK_KP_Add, 107, false},
    {XK_KP_Divide, 111, true},   {XK_KP_Enter, 13, false},     {XK_KP_Subtract, 109, false},
    {XK_KP_0, 96, false},        {XK_KP_1, 97, false},         {XK_KP_2, 98, false},
    {XK_KP_3, 99, false},        {XK_KP_4, 100, false},        {XK_KP_5, 101, false},
    {XK_KP_6, 102, false},       {XK_KP_7, 103, false},        {XK_KP_8, 104, false},
    {XK_KP_9, 105, false},
}};

// Indexed by the character code itself, so a code above 128 must be kept out before the lookup.
// Digits map to their own code, '0' to 48; letters to the code of their capital, 'a' (97) to 65.
// Capitals themselves give 0, meaning no key.
const std::array<uint16_t, 129> kUniCodeToWinKeyCode = {{
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x00
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x10
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x20
    48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 0,  0,  0,  0,  0,  0,   // 0x30 digits
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x40
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x50
    0,  65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,  // 0x60 a-o
    80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 0,  0,  0,  0,  0,   // 0x70 p-z
    0,                                                               // 0x80
}};

// Grave, circumflex and tilde have their spacing forms in ASCII; the others lie above 0x7F, so an
// accent does not always fit one byte. The circumflex is 0x005E, not the combining mark 0x0302.
const std::array<FOCDeadKeyAccent, 13> kDeadKeyAccents = {{
    {XK_dead_grave, 0x0060},      {XK_dead_acute, 0x00B4},      {XK_dead_circumflex, 0x005E},
    {XK_dead_tilde, 0x007E},      {XK_dead_macron, 0x00AF},     {XK_dead_breve, 0x02D8},
    {XK_dead_abovedot, 0x02D9},   {XK_dead_diaeresis, 0x00A8},  {XK_dead_abovering, 0x02DA},
    {XK_dead_doubleacute, 0x02DD}, {XK_dead_caron, 0x02C7},     {XK_dead_cedilla, 0x00B8},
    {XK_dead_ogonek, 0x02DB},
}};

}  // namespace FSpace
