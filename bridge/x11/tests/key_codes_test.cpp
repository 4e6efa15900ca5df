// The virtual-key table against Xlib's own keysym names.

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <string>

#include "key_codes.h"

namespace FSpace {
namespace {

// Folds each entry in whole, not byte by byte, with unsigned wraparound. The result depends on
// value and position, so swapping two entries changes it too.
uint64_t fnv1a(const auto& table)
{
    uint64_t h = 1469598103934665603ull;
    for (const auto v : table) {
        h ^= v;
        h *= 1099511628211ull;
    }
    return h;
}

TEST(KeyCodes, EveryEntryNamesItsKeyAndNoOtherCodeHasOne)
{
    // Keyed by virtual-key code, with the names as XStringToKeysym expects them. A code left out
    // here is required to be 0 in the table.
    std::map<int, std::string> names = {
        {0x08, "BackSpace"}, {0x09, "Tab"},        {0x0C, "Clear"},      {0x0D, "Return"},    {0x10, "Shift_L"},
        {0x11, "Control_L"}, {0x12, "Alt_L"},      {0x1B, "Escape"},     {0x21, "Prior"},     {0x22, "Next"},
        {0x23, "End"},       {0x24, "Home"},       {0x25, "Left"},       {0x26, "Up"},        {0x27, "Right"},
        {0x28, "Down"},      {0x2E, "Delete"},     {0x2F, "Help"},       {0x6A, "KP_Multiply"}, {0x6B, "KP_Add"},
        {0x6D, "KP_Subtract"}, {0x6E, "KP_Decimal"}, {0x6F, "KP_Divide"},
    };
    // 0x60 becomes KP_0 and 0x69 KP_9.
    for (int i = 0; i < 10; ++i) {
        names[0x60 + i] = "KP_" + std::to_string(i);
    }
    // The names count from 1: 0x70 becomes F1 and 0x83 F20.
    for (int i = 0; i < 20; ++i) {
        names[0x70 + i] = "F" + std::to_string(i + 1);
    }
    for (int vk = 0; vk < 256; ++vk) {
        const auto it = names.find(vk);
        if (it == names.end()) {
            // Letter and digit codes such as 0x41 land here too: they must be 0 in this table,
            // since winKeyCodeToUniCode holds their characters.
            EXPECT_EQ(key_codes[vk], 0u) << std::hex << vk;
        } else {
            // XStringToKeysym gives NoSymbol, which is 0, for a name it doesn't know, so a
            // misspelt name would expect an empty entry.
            EXPECT_EQ(key_codes[vk], XStringToKeysym(it->second.c_str())) << it->second;
        }
    }
    // The two codes that name no key here stay empty.
    EXPECT_EQ(key_codes[0xDE], 0u);
    EXPECT_EQ(key_codes[0xDF], 0u);
    EXPECT_EQ(fnv1a(key_codes), 0x144125d6b0582775ull);
}

TEST(KeyCodes, LetterAndDigitKeysGiveTheirCharacters)
{
    for (int vk = 0; vk < 128; ++vk) {
        uint16_t expected = 0;
        if (vk >= '0' && vk <= '9') {
            expected = static_cast<uint16_t>(vk);
        } else if (vk >= 'A' && vk <= 'Z') {
            // Letter codes equal the capitals' ASCII values, but the table holds the small letter:
            // 0x41 gives 0x61.
            expected = static_cast<uint16_t>(vk - 'A' + 'a');
        }
        EXPECT_EQ(winKeyCodeToUniCode[vk], expected) << vk;
    }
    EXPECT_EQ(fnv1a(winKeyCodeToUniCode), 0xfb6de56d2ce65439ull);
}

}  // namespace
}  // namespace FSpace
