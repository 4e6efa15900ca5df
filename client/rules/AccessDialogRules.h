// The access-request dialog's arithmetic: the stop key's label, the row
// texts, where the window goes on the display and which buttons it offers.
#pragma once
#include "SideBarLayout.h"

#include <optional>
#include <string>

namespace FSpace::Client {

// Modifier bits of the stop key, as the settings store them.
enum StopKeyModifier : unsigned {
    StopKeyAlt = 1,
    StopKeyCtrl = 2,
    StopKeyShift = 4,
    StopKeySuper = 8,
};

// "Ctrl-Alt-Shift-Super-F11" style: the set modifiers in that order, then
// the function key. Only F1 (112) to F24 (135) have a label: any other code,
// which may come from the server, gives none.
std::optional<std::string> stopKeyLabel(unsigned keyCode, unsigned modifiers);

// A request's row: every "F11" of the language text becomes the label when
// there is one.
std::string accessRowText(const std::string& text, const std::optional<std::string>& stopKeyLabel);

// The narrow window, centred on the display: 479 wide (a pixel short of the
// 480 the centring assumes) and 300 high.
SbRect accessDialogCentredFrame(const SbRect& display);
// The window widened for the application chooser (718, growing to the
// left) and narrowed back (480); both kept on the display.
SbRect accessDialogWidenedFrame(const SbRect& frame, const SbRect& display);
SbRect accessDialogNarrowedFrame(const SbRect& frame, const SbRect& display);
// Moves a frame of that width inside the display's left and right edges.
SbRect clampAccessDialogFrame(const SbRect& frame, const SbRect& display);

// What the list's ticks say about the buttons.
struct AccessTicks {
    bool desktopRequested = false;  // the desktop-sharing request is listed
    bool desktopTicked = false;     // ... and ticked
    bool anyTicked = false;         // desktop sharing or control is ticked
    bool chooserShown = false;      // the window is widened for the chooser
};
struct AccessButtons {
    bool shareEnabled = false;  // confirm and share-all
    bool shareVisible = false;
    bool shareAllVisible = false;
    bool applicationVisible = false;
    bool closeChooser = false;  // narrow the window back
    bool operator==(const AccessButtons&) const = default;
};
AccessButtons accessDialogButtons(const AccessTicks& ticks);

}  // namespace FSpace::Client
