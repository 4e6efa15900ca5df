/*
 * Stateless calculations on plain values: no widget is touched, and the caller applies the
 * returned labels, frames and button states. Widening and narrowing shift the frame by opposite
 * amounts and share one clamp.
 */
#include "AccessDialogRules.h"

#include "stringconversion.h"

namespace FSpace::Client {

namespace {
constexpr double NarrowWidth = 480;
constexpr double WideWidth = 718;
// Half of 718 - 480, so a 480 wide window keeps its centre when widened, unless the clamp moves
// it.
constexpr double ChooserShift = 119;
constexpr unsigned FirstFunctionKey = 112;  // F1
constexpr unsigned LastFunctionKey = 135;   // F24
}  // namespace

// Code 122 with modifiers 3 gives "Ctrl-Alt-F11": 122 - 111 is 11.
std::optional<std::string> stopKeyLabel(unsigned keyCode, unsigned modifiers)
{
    if (keyCode < FirstFunctionKey || keyCode > LastFunctionKey)
        return std::nullopt;
    std::string label;
    if (modifiers & StopKeyCtrl)
        label += "Ctrl-";
    if (modifiers & StopKeyAlt)
        label += "Alt-";
    if (modifiers & StopKeyShift)
        label += "Shift-";
    if (modifiers & StopKeySuper)
        label += "Super-";
    // No Fn setting exists here: the Fn part stays empty.
    return label + "F" + std::to_string(keyCode - (FirstFunctionKey - 1));
}

std::string accessRowText(const std::string& text, const std::optional<std::string>& stopKeyLabel)
{
    if (!stopKeyLabel)
        return text;
    return replaceEvery(text, "F11", *stopKeyLabel);
}

SbRect accessDialogCentredFrame(const SbRect& display)
{
    return {display.x + (display.width - NarrowWidth) * 0.5, display.y + (display.height - 300) * 0.5,
            NarrowWidth - 1, 300};
}

// Only x changes; y, width and height pass through.
SbRect clampAccessDialogFrame(const SbRect& frame, const SbRect& display)
{
    SbRect out = frame;
    if (display.x > out.x)
        out.x = display.x;
    else if (out.x + out.width > display.x + display.width)
        out.x = display.x + display.width - out.width;
    return out;
}

SbRect accessDialogWidenedFrame(const SbRect& frame, const SbRect& display)
{
    // At x 50 on a display starting at 0, 50 - 119 is -69 and is clamped to 0; narrowing then
    // gives 119, not the old 50.
    return clampAccessDialogFrame({frame.x - ChooserShift, frame.y, WideWidth, frame.height}, display);
}

SbRect accessDialogNarrowedFrame(const SbRect& frame, const SbRect& display)
{
    return clampAccessDialogFrame({frame.x + ChooserShift, frame.y, NarrowWidth, frame.height}, display);
}

AccessButtons accessDialogButtons(const AccessTicks& ticks)
{
    AccessButtons buttons;
    // Enabling depends on the ticks alone, visibility on the branches below.
    buttons.shareEnabled = ticks.anyTicked;
    if (ticks.desktopRequested && ticks.desktopTicked) {
        buttons.shareVisible = ticks.chooserShown;
        buttons.shareAllVisible = !ticks.chooserShown;
        buttons.applicationVisible = !ticks.chooserShown;
    } else {
        buttons.shareVisible = true;
        // With no ticked desktop request the chooser has no use, so a window still widened is to
        // be narrowed.
        buttons.closeChooser = ticks.chooserShown;
    }
    return buttons;
}

}  // namespace FSpace::Client
