// Whether a Qt program's windows have a display to go to. Without one Qt
// ends the program with an abort, so each Qt program asks first and ends
// with a status of its own.
#pragma once
#include <string>

namespace FSpace::Platform {

// The status of a Qt program started to show windows where there is no display.
constexpr int NoDisplayStatus = 3;

// Empty when Qt will find a display: QT_QPA_PLATFORM names platforms
// without xcb (offscreen, for one: Qt answers for those), or DISPLAY names
// an X display that opens. Otherwise why not, for the program's message.
std::string missingQtDisplay();

}  // namespace FSpace::Platform
