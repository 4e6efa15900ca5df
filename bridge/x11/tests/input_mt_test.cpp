// The pointer injected from an engine thread while keys are typed and the
// keyboard layout changes under them, or while the window manager holds it.

#include <signal.h>

#include <atomic>
#include <thread>

#include "XClients.h"
#include "grabber_fixture.h"
#include "FX11GrabberInput.h"

namespace FSpace::Testing {
namespace {

// How long a case waits for what the server, openbox or xev has to do.
constexpr int kWaitMs = 60000;

class InputMt : public GrabberFixture {
protected:
    void TearDown() override
    {
        GrabberFixture::TearDown();
        FX11GrabberInput::setTiming({});
    }

    bool syncAndWaitForPointer(int x, int y)
    {
        return waitUntil(
            [&] {
                Window root = 0, child = 0;
                int rx = 0, ry = 0, wx = 0, wy = 0;
                unsigned int mask = 0;
                XQueryPointer(driver.display(), DefaultRootWindow(driver.display()), &root, &child, &rx, &ry, &wx, &wy,
                              &mask);
                return rx == x && ry == y;
            },
            kWaitMs, 10);
    }
};

TEST_F(InputMt, PointerWhileTheLayoutChanges)
{
    startSession();
    makeGrabber();
    std::atomic<bool> stop{false};
    std::thread pointer([&] {
        for (int i = 0; !stop.load(); ++i) {
            FEngineMouseData d;
            d.x = 200 + i % 300;
            d.y = 300;
            d.wheelDelta = i % 7 == 0 ? -120 : 0;
            grabber->MouseInput(d);
        }
    });
    const char* layouts[] = {"de", "us", "fr", "de"};
    for (const char* layout : layouts) {
        int code = -1;
        session.run({"setxkbmap", layout}, &code);
        EXPECT_EQ(code, 0) << layout;
        for (uint16_t vk : {uint16_t{0x5A}, uint16_t{0x59}}) {
            FEngineKeybData k;
            k.virtualKey = vk;
            k.down = 1;
            grabber->KeyboardInput(k);
            k.down = 0;
            grabber->KeyboardInput(k);
        }
        FEngineKeybData c;
        c.unicodeChar = 0x20AC;
        c.down = 1;
        grabber->KeyboardInput(c);
    }
    stop = true;
    pointer.join();
    // The last position stands once the injected moves have ended.
    FEngineMouseData d;
    d.x = 123;
    d.y = 234;
    grabber->MouseInput(d);
    EXPECT_TRUE(syncAndWaitForPointer(123, 234));
}

// openbox takes a press on a client through a synchronous grab and lets it
// on once it has seen it; the server holds the pointer's events until then
// but takes XTest's own device state at once. The press pressed again
// while its release still waits is not lost.
TEST_F(InputMt, ButtonPressedAgainWhileTheWindowManagerHoldsThePointer)
{
    FX11GrabberInput::Timing timing;
    timing.buttonTaken = std::chrono::milliseconds(kWaitMs);  // no local user holds a button
    FX11GrabberInput::setTiming(timing);
    startSession();
    makeGrabber();
    XevWatcher xev;
    ASSERT_TRUE(xev.start(session, {"-geometry", "400x300+100+100", "-event", "keyboard", "-event", "button", "-event", "focus"}));
    const auto focus = xev.waitFor("FocusIn", std::nullopt, kWaitMs);
    ASSERT_TRUE(focus) << session.logs();
    const auto [ox, oy] = driver.origin(focus->window);
    ASSERT_TRUE(refreshUntilClickAdmitted(ox + 300, oy + 250));
    auto post = [&, x = ox + 300, y = oy + 250](bool right, bool middle = false) {
        FEngineMouseData d;
        d.x = x;
        d.y = y;
        d.rightButton = right;
        d.otherButton = middle;
        grabber->MouseInput(d);
    };
    post(false);
    const pid_t manager = session.windowManagerPid();
    ASSERT_GT(manager, 0);

    ASSERT_EQ(kill(manager, SIGSTOP), 0);
    std::atomic<bool> done{false};
    std::thread viewer([&] {
        for (const bool right : {true, false, true}) {
            post(right);
        }
        done = true;
    });
    // openbox wakes once the viewer's clicks are posted, or while the viewer
    // waits for it: the time-out only narrows what the case can see.
    waitUntil([&] { return done.load(); }, 1000, 5);
    EXPECT_EQ(kill(manager, SIGCONT), 0);
    viewer.join();
    post(false);
    // A middle click ends the sequence (xev prints an event once the next one comes).
    post(false, true);
    post(false);
    ASSERT_TRUE(xev.waitFor([](const XevEvent& e) { return e.type == "ButtonPress" && e.button == 2; }, kWaitMs));
    std::vector<std::string> seen;
    for (const XevEvent& e : xev.events()) {
        if ((e.type == "ButtonPress" || e.type == "ButtonRelease") && e.button == 3) {
            seen.push_back((e.type == "ButtonPress" ? "+" : "-") + std::to_string(e.button));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"+3", "-3", "+3", "-3"}));
}

}  // namespace
}  // namespace FSpace::Testing
