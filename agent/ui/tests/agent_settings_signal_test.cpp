// The settings signal sent by gdbus, as any of the user's programs would,
// on a private bus.

#include <gtest/gtest.h>

#include "ui_test_kit.h"
#include <QDBusConnection>
#include <chrono>
#include <functional>

#include "AgentSettingsSignal.h"
#include "LogCapture.h"
#include "LogindStandIn.h"
#include "PeerProcess.h"

namespace FSpace::Testing {
namespace {

TEST(SettingsSignal, TheSettingsObjectOpensTheDialogAnythingElseIsIgnored)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ok());
    static int argc = 1;
    static char name[] = "agent_settings_signal_test";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    LogCapture log;
    int shown = 0;
    AgentSettingsSignal signal([&] { ++shown; });
    {
        const QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "agent");
        ASSERT_TRUE(signal.listen(connection));
    }
    // Wrong object, wrong type, extra argument, then the real one: in
    // order, so only the last counts.
    ASSERT_EQ(emitSignal(bus.address(), {"com.kalmo.remote.ShowGUIAgentSettings", "'com.kalmo.remote.Other'"}), 0);
    ASSERT_EQ(emitSignal(bus.address(), {"com.kalmo.remote.ShowGUIAgentSettings", "7"}), 0);
    ASSERT_EQ(emitSignal(bus.address(), {"com.kalmo.remote.ShowGUIAgentSettings",
                                         "'com.kalmo.remote.GUIAgentSettings'", "1"}),
              0);
    ASSERT_EQ(emitSignal(bus.address(), {"com.kalmo.remote.ShowGUIAgentSettings",
                                         "'com.kalmo.remote.GUIAgentSettings'"}),
              0);
    ASSERT_TRUE(processEventsUntil([&] { return shown >= 1; }));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(log.count("Ignored ShowGUIAgentSettings of signature"), 3u);
    QDBusConnection::disconnectFromBus("agent");
}

}  // namespace
}  // namespace FSpace::Testing
