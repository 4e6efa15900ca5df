#pragma once

#include "FTypeTime.h"

namespace FSpace {

class FTimeGUIController {
public:
    // Reads a loose server time such as "14:30", "1430" or "14h30" into today's
    // UTC date with that hour and minute (current seconds kept). A field out of
    // range reads 0. false, with out cleared, when the text holds no digit.
    static bool ServerTimeToDisplayTimeUTC(const wchar_t* text, FTime& out);
};

}  // namespace FSpace
