// The grabber's keys with the key-event helper switched on: they reach the
// helper's socket in order, and none reaches the X server.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FKeyEventHelper.h"
#include "HelperSocketServer.h"
#include "TaskRelayClient.h"
#include "TestMainLoop.h"
#include "helper_test_kit.h"
// Last: Xlib defines None and Bool as macros.
#include "FOCApplicationFilter.h"
#include "FOCSharingDefaults.h"
#include "XvfbSession.h"
#include "osx_grabber.h"

namespace FSpace {
namespace {

using kmo_helper_test::HelperRoot;
using kmo_helper_test::ShortHelperTiming;
using Testing::HelperSocketServer;

// Drives the grabber's KeyboardInput on a private display and reads back what the helper's socket
// got. The server must be listening and the helper switched on before the grabber gets its first
// key, and the switch goes off again at the end because it is process-wide.
TEST(GrabberKeysThroughTheHelper, KeysAndCharactersArriveAsFramesInOrder)
{
    Testing::XvfbSession session;
    ASSERT_TRUE(session.start(Testing::XvfbSession::Layout::Single, false)) << session.logs();
    HelperRoot root;
    ShortHelperTiming timing;
    Testing::ScopedTestMainLoop loop;
    root.carry(TaskRelayClient::HelperPath, "com.kalmo.tools.TaskRelay", "1.0");
    HelperSocketServer server("com.kalmo.tools.TaskRelay");
    ASSERT_TRUE(server.start());
    TaskRelayClient::useDispatcherTool(true);

    auto filter = FOCApplicationFilter::defaultFilter();
    filter->initWithDefaultSettings(true, FOCSharingDefaults{}, session.display());
    {
        FRef<osx_grabber> grabber(new osx_grabber(filter, session.display()));
        ASSERT_TRUE(grabber->connected());
        // Each call fills a fresh FEngineKeybData, so a key's code never lingers in a character
        // event, where virtualKey is 0 and unicodeChar carries the value.
        auto key = [&](uint16_t vk, bool down, uint16_t c = 0) {
            FEngineKeybData k;
            k.virtualKey = vk;
            k.down = down ? 1 : 0;
            k.unicodeChar = c;
            grabber->KeyboardInput(k);
        };
        key(0x11, true);      // Control_L
        key(0x43, true);      // c, by its character's key
        // This one call yields two frames: 99 goes up first, then 65507, although no release of
        // 0x43 is ever passed in.
        key(0x11, false);     // c let go first
        key(0, true, 0x20AC); // a character: pressed and released
        // Seven is one version request, two presses, two releases and the two halves of the
        // character. The wait sits inside the block so the grabber still lives while the frames
        // arrive.
        ASSERT_TRUE(server.waitForFrames(7));
    }
    std::vector<std::string> bodies;
    for (const auto& frame : server.frames()) {
        bodies.push_back(frame.body);
    }
    // The codes sent are X keysyms rather than the virtual keys passed in: 0x11 becomes 0xFFE3,
    // which is 65507, and 0x43 becomes 99, the lower-case c.
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          "{\"Ctrl\":\"getVersion\"}",
                          "{\"Event\":\"KI\",\"down\":true,\"vk\":65507}",
                          "{\"Event\":\"KI\",\"down\":true,\"vk\":99}",
                          "{\"Event\":\"KI\",\"down\":false,\"vk\":99}",
                          "{\"Event\":\"KI\",\"down\":false,\"vk\":65507}",
                          "{\"Event\":\"KIU\",\"down\":true,\"uc\":8364}",
                          "{\"Event\":\"KIU\",\"down\":false,\"uc\":8364}",
                      }));
    TaskRelayClient::useDispatcherTool(false);
}

}  // namespace
}  // namespace FSpace
