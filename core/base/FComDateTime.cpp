/*
 * Picks up to four digits out of a text, ignoring everything between them, and sets them as hour
 * and minute in the current time.
 */
#include "FComDateTime.h"

namespace FSpace {

bool FTimeGUIController::ServerTimeToDisplayTimeUTC(const wchar_t* text, FTime& out) {
    out.clear();
    // Only the first four digits count, so nothing is kept of a long text.
    unsigned digits[4] = {};
    int found = 0;
    for (const wchar_t* p = text; p != nullptr && *p != 0 && found < 4; ++p)
        if (*p >= L'0' && *p <= L'9') digits[found++] = static_cast<unsigned>(*p - L'0');
    if (found == 0) return false;

    // The first two digits are always the hour: "145" gives 14:05, while "930" gives hour 93,
    // which is out of range and not set.
    const unsigned hour = found == 1 ? digits[0] : digits[0] * 10 + digits[1];
    unsigned minute = 0;
    bool haveMinute = false;
    if (found == 3) {
        minute = digits[2];
        haveMinute = true;
    } else if (found == 4) {
        minute = digits[2] * 10 + digits[3];
        haveMinute = true;
    }
    if (hour <= 23) out.Hour(static_cast<unsigned char>(hour));
    if (haveMinute && minute <= 59) out.Minute(static_cast<unsigned char>(minute));

    FTime now(true);
    now.Hour(out.Hour());
    now.Minute(out.Minute());
    out = now;
    return !out.isCleared();
}

}  // namespace FSpace
