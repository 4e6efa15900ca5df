/*
 * Checks the rules behind an access dialog as plain functions, with no window opened: values go
 * in, and a label, row text, frame or button set comes out to be compared. The label made from a
 * key code and modifier bits feeds the row text, where it takes the place of F11. The frame tests
 * chain centring, widening and narrowing on one display rectangle, then try the edges. The button
 * test runs through the tick and chooser combinations.
 */
#include "AccessDialogRules.h"

#include <gtest/gtest.h>

using namespace FSpace::Client;

namespace {

const SbRect FullHd{0, 0, 1920, 1080};

TEST(StopKeyLabel, ModifiersInOrderThenTheFunctionKey)
{
    struct Case {
        unsigned key;
        unsigned modifiers;
        std::optional<std::string> label;
    };
    // Codes 112 to 135 map to F1 to F24, so the number is the code minus 111: 116 gives F5. The
    // codes just outside, 111 and 136, yield no label even with a modifier held. The value 15 sets
    // all four modifier bits, and the label order stays Ctrl, Alt, Shift, Super however the bits
    // are combined.
    const Case cases[] = {
        {116, StopKeyCtrl | StopKeyShift, "Ctrl-Shift-F5"},
        {122, 0, "F11"},
        {122, 15, "Ctrl-Alt-Shift-Super-F11"},
        {122, StopKeySuper | StopKeyAlt, "Alt-Super-F11"},
        {112, 0, "F1"},
        {135, StopKeyCtrl, "Ctrl-F24"},
        {111, 0, std::nullopt},
        {136, StopKeyCtrl, std::nullopt},
        {0, 0, std::nullopt},
        {0xFFFFFFFFu, 15, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stopKeyLabel(c.key, c.modifiers), c.label) << c.key << " " << c.modifiers;
}

TEST(AccessRowText, EveryF11BecomesTheLabel)
{
    struct Case {
        std::string text;
        std::optional<std::string> label;
        std::string row;
    };
    // Key 111 has no label, so that row keeps its F11. In the third row F1 survives because only
    // the full text F11 matches.
    const Case cases[] = {
        {"Press F11 to stop", stopKeyLabel(122, 0), "Press F11 to stop"},
        {"Press F11 to stop", stopKeyLabel(122, StopKeyCtrl), "Press Ctrl-F11 to stop"},
        {"F11, F11 and F1", stopKeyLabel(116, StopKeyShift), "Shift-F5, Shift-F5 and F1"},
        {"Press F11 to stop", stopKeyLabel(111, StopKeyCtrl), "Press F11 to stop"},
        {"no key here", stopKeyLabel(122, StopKeyCtrl), "no key here"},
        {"", stopKeyLabel(122, StopKeyCtrl), ""},
        // A label holding the key again is not replaced twice.
        {"F11F11", std::string("xF11"), "xF11xF11"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accessRowText(c.text, c.label), c.row) << c.text;
}

TEST(AccessDialogFrame, CentredWidenedNarrowedAndClamped)
{
    const SbRect centred = accessDialogCentredFrame(FullHd);
    // Half of 1920 - 479 is 720.5, and the frame takes 720; vertically (1080 - 300) / 2 is 390.
    EXPECT_EQ(centred, (SbRect{720, 390, 479, 300}));
    const SbRect wide = accessDialogWidenedFrame(centred, FullHd);
    EXPECT_EQ(wide, (SbRect{601, 390, 718, 300}));
    // Widening moves x left by 119 and narrowing moves it back, 720 to 601 to 720, so the dialog
    // grows about its middle. The width returns as 480, not the 479 it started with.
    EXPECT_EQ(accessDialogNarrowedFrame(wide, FullHd), (SbRect{720, 390, 480, 300}));

    // A display that does not start at the origin.
    EXPECT_EQ(accessDialogCentredFrame(SbRect{1920, 0, 1280, 1024}), (SbRect{2320, 362, 479, 300}));

    struct Case {
        const char* what;
        SbRect frame;
        bool widen;
        SbRect out;
    };
    // The shift of 119 comes first and the clamp second: 1800 - 119 is 1681, but a width of 718
    // must end at 1920, so x becomes 1202. On the left, 50 - 119 is -69 and becomes 0.
    const Case cases[] = {
        {"widened near the right edge", {1800, 100, 480, 300}, true, {1202, 100, 718, 300}},
        {"widened left of the display", {50, 100, 480, 300}, true, {0, 100, 718, 300}},
        {"narrowed near the right edge", {1700, 100, 718, 300}, false, {1440, 100, 480, 300}},
        {"narrowed left of the display", {-300, 100, 718, 300}, false, {0, 100, 480, 300}},
        {"widened exactly to the left edge", {119, 0, 480, 300}, true, {0, 0, 718, 300}},
    };
    for (const Case& c : cases) {
        const SbRect out = c.widen ? accessDialogWidenedFrame(c.frame, FullHd) : accessDialogNarrowedFrame(c.frame, FullHd);
        EXPECT_EQ(out, c.out) << c.what;
    }
    EXPECT_EQ(clampAccessDialogFrame({-10, 5, 480, 300}, FullHd), (SbRect{0, 5, 480, 300}));
    // 1441 + 480 passes the right edge by one, while 1440 fits exactly and stays.
    EXPECT_EQ(clampAccessDialogFrame({1441, 5, 480, 300}, FullHd), (SbRect{1440, 5, 480, 300}));
    EXPECT_EQ(clampAccessDialogFrame({1440, 5, 480, 300}, FullHd), (SbRect{1440, 5, 480, 300}));
}

TEST(AccessDialogButtons, DesktopAndControlTicksWithAndWithoutTheChooser)
{
    struct Case {
        bool desktopTicked;
        bool controlTicked;
        bool chooser;
        AccessButtons buttons;  // enabled, share, share-all, applications, close chooser
    };
    // A ticked desktop with the chooser hidden offers share-all and applications; the other rows
    // offer plain share. Closing the chooser is offered only while it is shown and the desktop is
    // unticked.
    const Case cases[] = {
        {true, true, false, {true, false, true, true, false}},
        {true, true, true, {true, true, false, false, false}},
        {true, false, false, {true, false, true, true, false}},
        {true, false, true, {true, true, false, false, false}},
        {false, true, false, {true, true, false, false, false}},
        {false, true, true, {true, true, false, false, true}},
        {false, false, false, {false, true, false, false, false}},
        {false, false, true, {false, true, false, false, true}},
    };
    for (const Case& c : cases) {
        AccessTicks ticks;
        ticks.desktopRequested = true;
        ticks.desktopTicked = c.desktopTicked;
        // Either tick is enough to enable the buttons, so only the two rows with both unticked
        // expect false first.
        ticks.anyTicked = c.desktopTicked || c.controlTicked;
        ticks.chooserShown = c.chooser;
        EXPECT_EQ(accessDialogButtons(ticks), c.buttons)
            << c.desktopTicked << c.controlTicked << c.chooser;
    }
    // Without a desktop-sharing request the confirm button alone is offered.
    AccessTicks controlOnly;
    controlOnly.anyTicked = true;
    EXPECT_EQ(accessDialogButtons(controlOnly), (AccessButtons{true, true, false, false, false}));
}

}  // namespace
