// The hot key on Qt's xcb platform under a private X server, pressed by
// xdotool as a user would.

#include <gtest/gtest.h>

#include "ui_test_kit.h"
#include <chrono>
#include <cstdlib>
#include <functional>

#include "AgentHotKey.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "XvfbSession.h"

// Last: Xlib's macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace FSpace::Testing {
namespace {

// One server and one application for the program.
XvfbSession& server()
{
    static XvfbSession* session = [] {
        auto* made = new XvfbSession;
        EXPECT_TRUE(made->start());
        ::setenv("DISPLAY", made->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "agent_hot_key_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        return made;
    }();
    return *session;
}

int xdotool(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child;
    if (!child.start(argv, false)) {
        return -1;
    }
    return child.wait(30000);
}

TEST(HotKey, APressCallsBackAlsoWithNumLockOn)
{
    ASSERT_TRUE(server().running());
    int pressed = 0;
    AgentHotKey key([&] { ++pressed; });
    ASSERT_TRUE(key.registerHotKey());
    ASSERT_EQ(xdotool({"key", "ctrl+super+Up"}), 0);
    ASSERT_TRUE(processEventsUntil([&] { return pressed == 1; }));

    ASSERT_EQ(xdotool({"key", "Num_Lock"}), 0);
    ASSERT_EQ(xdotool({"key", "ctrl+super+Up"}), 0);
    EXPECT_TRUE(processEventsUntil([&] { return pressed == 2; }));
    ASSERT_EQ(xdotool({"key", "Num_Lock"}), 0);

    // Without both modifiers the key is not ours.
    ASSERT_EQ(xdotool({"key", "ctrl+Up", "ctrl+super+Up"}), 0);
    // Events come in order: a counted ctrl+Up would show before.
    EXPECT_TRUE(processEventsUntil([&] { return pressed >= 3; }));
    EXPECT_EQ(pressed, 3);
    key.unregisterHotKey();
    EXPECT_FALSE(key.registered());
}

TEST(HotKey, AKeyAnotherClientGrabbedFirstIsRefused)
{
    ASSERT_TRUE(server().running());
    LogCapture log;
    Display* other = XOpenDisplay(server().display().c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_Up), ControlMask | Mod4Mask, DefaultRootWindow(other), True,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    AgentHotKey key([] {});
    EXPECT_FALSE(key.registerHotKey());
    EXPECT_FALSE(key.registered());
    EXPECT_TRUE(log.contains("RegisterEventHotKey failed: 10"));

    // Once the other lets go, the key is ours.
    XCloseDisplay(other);
    EXPECT_TRUE(key.registerHotKey());
}

}  // namespace
}  // namespace FSpace::Testing
