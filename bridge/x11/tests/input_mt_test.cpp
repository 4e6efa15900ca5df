// The pointer injected from an engine thread while keys are typed and the
// keyboard layout changes under them.

#include <atomic>
#include <thread>

#include "grabber_fixture.h"

namespace FSpace::Testing {
namespace {

class InputMt : public GrabberFixture {
protected:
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
            30000, 10);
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

}  // namespace
}  // namespace FSpace::Testing
