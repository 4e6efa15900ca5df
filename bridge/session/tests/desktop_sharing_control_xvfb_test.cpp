// The desktop-sharing control on a private Xvfb: a change of the server's
// monitors reaches the facade's delegate once.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// The session headers first: Xlib defines None and Bool.
#include "FComSettingsFile.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "bridge_test_kit.h"
#include "desktop_sharing_delegate.h"
#include "FOCDesktopSharing.h"
#include "X11SharingDesktop.h"
#include "PeerProcess.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

TEST(DesktopSharingControlXvfb, AMonitorChangeNotifiesTheDelegateOnce)
{
    XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.logs();
    X11SharingDesktop desktop(xvfb.display());
    FRef<FOCSettings> settings = kmo_bridge_test::fixtureSettings();
    ASSERT_FALSE(settings.isNull());
    auto session = FOCSession::sessionAsMaster("moderator", "", settings, FOCWindowManager::windowManagerFor({}),
                                               FComSettingsFile::SessionSupport, "");
    const auto sharing = FOCDesktopSharing::objectWithSession_applicationFilter(session, desktop.filter());
    const auto delegate = std::make_shared<RecordingDesktopSharingDelegate>();
    sharing->setDelegate(delegate);
    sharing->start();

    int code = -1;
    xvfb.run({"xrandr", "--setmonitor", "KMO-X", "960/254x1080/286+0+0", "none"}, &code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(waitUntil([&] { return sharing->control().reconfigurations() >= 1; }, 20000));
    // Whatever else the server sends about this change comes before the
    // next request's reply: a round trip later the count still holds.
    xvfb.run({"xrandr", "--listmonitors"}, &code);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sharing->control().reconfigurations(), 1);
    EXPECT_EQ(delegate->lines(), std::vector<std::string>{"displays"});

    // Stopped: changes go unheard.
    sharing->stop();
    xvfb.run({"xrandr", "--delmonitor", "KMO-X"}, &code);
    xvfb.run({"xrandr", "--listmonitors"}, &code);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sharing->control().reconfigurations(), 1);
}

}  // namespace
