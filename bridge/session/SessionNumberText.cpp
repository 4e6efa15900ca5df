/*
 * Reads session numbers and redirect targets out of text; both parsers take their number from one
 * digit reader.
 */
#include "SessionNumberText.h"

#include <limits>

#include "CNSLog.h"

namespace FSpace {

int32_t sessionNumberOf(std::wstring_view text)
{
    constexpr int64_t largest = std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    bool tooLarge = false;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            break;
        }
        value = value * 10 + (c - L'0');
        if (value > largest) {
            // Stop growing: any longer run of digits stays out of range.
            tooLarge = true;
            // Pinned at 2,147,483,648, the next digit gives at most 21,474,836,489, which is well
            // inside 64 bits.
            value = largest + 1;
        }
    }
    if (tooLarge) {
        CNSLog("Session number out of range, taken as 0");
        return 0;
    }
    return static_cast<int32_t>(value);
}

SessionNumberText parseSessionNumberText(std::wstring_view text)
{
    SessionNumberText parsed;
    // Only a lower-case "r" marks a reservation; "R4711" goes to the digit reader and gives
    // session 0.
    if (!text.empty() && text.front() == L'r') {
        parsed.reservationId = std::wstring(text);
    } else {
        parsed.sessionId = sessionNumberOf(text);
    }
    return parsed;
}

RedirectTarget parseRedirectText(std::wstring_view text)
{
    RedirectTarget target;
    // The reader stops at the "@", so "4711@host" gives 4711 without cutting the text first.
    target.sessionId = sessionNumberOf(text);
    const size_t at = text.find(L'@');
    if (at != std::wstring_view::npos) {
        target.serverGiven = true;
        target.server = std::wstring(text.substr(at + 1));
    }
    return target;
}

}  // namespace FSpace
