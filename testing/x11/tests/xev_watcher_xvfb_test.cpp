// The xev watcher on a private Xvfb with openbox: the last event xev prints
// is seen without waiting for another one after it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "XClients.h"
#include "XvfbSession.h"

// After gtest: Xlib names a macro None.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace FSpace::Testing {
namespace {

// Drives xev with synthetic XTest input and checks that the closing event of each action is
// reported while the server stays quiet afterwards. The fixture starts the session, then xev, and
// opens its own X connection for injecting input. The test then sends one action at a time and
// waits for its last event before the next.
constexpr int kWaitMs = 60000;

class XevWatcherXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session.start()) << session.logs();
        ASSERT_TRUE(xev.start(session, {"-geometry", "400x300+100+100", "-event", "keyboard", "-event", "button",
                                        "-event", "mouse", "-event", "focus"}));
        // FocusIn shows that xev has the keyboard focus, which the key action needs, and its event
        // supplies the window's XID.
        const auto focus = xev.waitFor("FocusIn", std::nullopt, kWaitMs);
        ASSERT_TRUE(focus) << session.logs();
        display = XOpenDisplay(session.display().c_str());
        ASSERT_NE(display, nullptr);
        Window child = 0;
        // Translating the window's (0, 0) gives its real place on the root, which can differ from
        // the requested +100+100 once the manager frames it.
        XTranslateCoordinates(display, focus->window, DefaultRootWindow(display), 0, 0, &originX, &originY, &child);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when display may still be null.
        if (display != nullptr) {
            XCloseDisplay(display);
        }
        xev.stop();
    }

    XvfbSession session;
    XevWatcher xev;
    Display* display = nullptr;
    int originX = 0;
    int originY = 0;
};

// Each action's last event is awaited with nothing sent after it.
TEST_F(XevWatcherXvfb, TheLastEventPrintedIsSeen)
{
    // An offset of (150, 120) lies inside the 400x300 window; the click relies on the pointer
    // staying there after the move.
    const int x = originX + 150;
    const int y = originY + 120;
    const struct {
        const char* what;
        std::function<void()> act;
        std::function<bool(const XevEvent&)> last;
    } actions[] = {
        {"a move", [&] { XTestFakeMotionEvent(display, -1, x, y, CurrentTime); },
         [&](const XevEvent& e) { return e.type == "MotionNotify" && e.rootX == x && e.rootY == y; }},
        {"a click",
         [&] {
             XTestFakeButtonEvent(display, 1, True, CurrentTime);
             XTestFakeButtonEvent(display, 1, False, CurrentTime);
         },
         [](const XevEvent& e) { return e.type == "ButtonRelease" && e.button == 1; }},
        {"a key",
         [&] {
             XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_a), True, CurrentTime);
             XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_a), False, CurrentTime);
         },
         [](const XevEvent& e) { return e.type == "KeyRelease" && e.keysym == "a"; }},
    };
    auto seen = [&] {
        std::string types;
        for (const XevEvent& e : xev.events()) {
            types += " " + e.type;
        }
        return types;
    };
    for (const auto& action : actions) {
        action.act();
        // Sends the buffered requests and waits until the server has processed them; otherwise
        // they could stay in Xlib's buffer during the wait.
        XSync(display, False);
        ASSERT_TRUE(xev.waitFor(action.last, kWaitMs)) << action.what << "; seen:" << seen();
    }
}

}  // namespace
}  // namespace FSpace::Testing
