// The controlled sharer's stop key on a private Xvfb with openbox: while it
// is held the key goes to the stop key and nowhere else, with CapsLock and
// NumLock too; released, the focused xev gets it again. Keys are typed with
// XTest on a connection of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "FX11StopKey.h"
#include "LogCapture.h"
#include "XClients.h"
#include "PeerProcess.h"
#include "XvfbSession.h"
// Last: Xlib defines None and Bool.
#include "FX11EventThread.h"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace FSpace::Testing {
namespace {

TEST(StopKeyTables, FunctionKeysAndWindowsModifiers)
{
    struct KeyCase {
        unsigned stopKey;
        std::optional<unsigned long> keysym;
    };
    const KeyCase keys[] = {{112, XK_F1}, {116, XK_F5},      {122, XK_F11},     {123, XK_F12},
                            {111, std::nullopt}, {124, std::nullopt}, {0, std::nullopt}, {0x7B00, std::nullopt}};
    for (const KeyCase& c : keys) {
        EXPECT_EQ(FX11StopKey::keysymFor(c.stopKey), c.keysym) << c.stopKey;
    }
    struct ModifierCase {
        unsigned windows;
        unsigned mask;
    };
    const ModifierCase modifiers[] = {{0, 0u},
                                      {1, Mod1Mask},
                                      {2, ControlMask},
                                      {4, ShiftMask},
                                      {8, Mod4Mask},
                                      {15, Mod1Mask | ControlMask | ShiftMask | Mod4Mask},
                                      {16, 0u}};
    for (const ModifierCase& c : modifiers) {
        EXPECT_EQ(FX11StopKey::modifierMask(c.windows), c.mask) << c.windows;
    }
}

class StopKeyXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session.start()) << session.logs();
        ASSERT_TRUE(xev.start(session, {"-geometry", "300x200+50+50", "-event", "keyboard", "-event", "focus"}));
        ASSERT_TRUE(xev.waitFor("FocusIn", std::nullopt, 30000)) << session.logs();
        typist = XOpenDisplay(session.display().c_str());
        ASSERT_NE(typist, nullptr);
        events = FX11EventThread::start(session.display());
        ASSERT_TRUE(events);
    }
    void TearDown() override
    {
        xev.stop();
        events.reset();
        if (typist != nullptr) {
            XCloseDisplay(typist);
        }
    }

    // Presses and releases the key with the modifier keys held around it.
    void type(KeySym key, std::initializer_list<KeySym> held = {})
    {
        for (KeySym m : held) {
            XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, m), True, CurrentTime);
        }
        XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, key), True, CurrentTime);
        XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, key), False, CurrentTime);
        for (KeySym m : held) {
            XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, m), False, CurrentTime);
        }
        XSync(typist, False);
    }
    // Whether xev reports a press of keysym before it reports a press of
    // the marker key typed after it.
    bool xevGot(const std::string& keysym, KeySym marker, const std::string& markerName)
    {
        type(marker);
        const auto seen = xev.waitFor(
            [&](const XevEvent& e) { return e.type == "KeyPress" && (e.keysym == keysym || e.keysym == markerName); });
        EXPECT_TRUE(seen) << "xev saw neither " << keysym << " nor the marker";
        if (seen && seen->keysym == keysym) {
            EXPECT_TRUE(xev.waitFor([&](const XevEvent& e) { return e.type == "KeyPress" && e.keysym == markerName; }));
            return true;
        }
        return false;
    }

    XvfbSession session;
    XevWatcher xev;
    Display* typist = nullptr;
    std::shared_ptr<FX11EventThread> events;
    std::atomic<int> pressed{0};
};

TEST_F(StopKeyXvfb, HeldTheKeyReachesOnlyTheStopKeyAlsoWithCapsLockAndNumLock)
{
    FX11StopKey key(events, XK_F11, 0, [&] { pressed.fetch_add(1); });
    ASSERT_TRUE(key.grab());
    EXPECT_TRUE(key.grabbed());
    const std::vector<unsigned> masks = key.grabMasks();
    ASSERT_EQ(masks.size(), 4u);
    EXPECT_EQ(masks[0], 0u);
    EXPECT_EQ(masks[1], static_cast<unsigned>(LockMask));
    EXPECT_NE(masks[2], 0u);
    EXPECT_EQ(masks[3], LockMask | masks[2]);

    type(XK_F11);
    ASSERT_TRUE(waitUntil([&] { return pressed.load() == 1; }, 10000));
    EXPECT_FALSE(xevGot("F11", XK_a, "a"));

    // CapsLock on: still the stop key's.
    type(XK_Caps_Lock);
    type(XK_F11);
    ASSERT_TRUE(waitUntil([&] { return pressed.load() == 2; }, 10000));
    type(XK_Caps_Lock);
    // NumLock on.
    type(XK_Num_Lock);
    type(XK_F11);
    ASSERT_TRUE(waitUntil([&] { return pressed.load() == 3; }, 10000));
    type(XK_Num_Lock);
    EXPECT_FALSE(xevGot("F11", XK_b, "b"));

    // Another modifier is not the stop key: the press goes to the focus.
    type(XK_F11, {XK_Control_L});
    EXPECT_TRUE(xev.waitFor([](const XevEvent& e) { return e.type == "KeyPress" && e.keysym == "F11"; }));

    key.release();
    EXPECT_FALSE(key.grabbed());
    EXPECT_TRUE(key.grabMasks().size() == 4u);
    type(XK_F11);
    EXPECT_TRUE(xev.waitFor([](const XevEvent& e) { return e.type == "KeyPress" && e.keysym == "F11"; }));
    EXPECT_EQ(pressed.load(), 3);
}

TEST_F(StopKeyXvfb, AllFourModifiersAreNeededAndTheKeyIsLetGoAtDestruction)
{
    {
        FX11StopKey key(events, XK_F5, FX11StopKey::modifierMask(15), [&] { pressed.fetch_add(1); });
        ASSERT_TRUE(key.grab());
        const unsigned all = Mod1Mask | ControlMask | ShiftMask | Mod4Mask;
        for (unsigned mask : key.grabMasks()) {
            EXPECT_EQ(mask & all, all) << mask;
        }
        type(XK_F5, {XK_Alt_L, XK_Control_L, XK_Shift_L, XK_Super_L});
        ASSERT_TRUE(waitUntil([&] { return pressed.load() == 1; }, 10000));
        // Without them it is an ordinary key.
        type(XK_F5);
        EXPECT_TRUE(xev.waitFor([](const XevEvent& e) { return e.type == "KeyPress" && e.keysym == "F5"; }));
        EXPECT_EQ(pressed.load(), 1);
    }
    // Destroyed while held: the grab went with it.
    type(XK_F5, {XK_Alt_L, XK_Control_L, XK_Shift_L, XK_Super_L});
    EXPECT_TRUE(xev.waitFor([](const XevEvent& e) { return e.type == "KeyPress" && e.keysym == "F5"; }));
    EXPECT_EQ(pressed.load(), 1);
}

TEST_F(StopKeyXvfb, AKeyAnotherClientHoldsIsRefusedWithTheXError)
{
    // Another client holds plain F11 already.
    XGrabKey(typist, XKeysymToKeycode(typist, XK_F11), 0, DefaultRootWindow(typist), False, GrabModeAsync,
             GrabModeAsync);
    XSync(typist, False);
    LogCapture log;
    FX11StopKey key(events, XK_F11, 0, [&] { pressed.fetch_add(1); });
    EXPECT_FALSE(key.grab());
    EXPECT_FALSE(key.grabbed());
    EXPECT_TRUE(log.contains("RegisterEventHotKey failed: a")) << log.text();  // BadAccess
    // None of the four stayed: with CapsLock the key reaches the focus.
    XUngrabKey(typist, XKeysymToKeycode(typist, XK_F11), 0, DefaultRootWindow(typist));
    XSync(typist, False);
    type(XK_Caps_Lock);
    type(XK_F11);
    type(XK_Caps_Lock);
    EXPECT_TRUE(xev.waitFor([](const XevEvent& e) { return e.type == "KeyPress" && e.keysym == "F11"; }));
    EXPECT_EQ(pressed.load(), 0);
}

}  // namespace
}  // namespace FSpace::Testing
