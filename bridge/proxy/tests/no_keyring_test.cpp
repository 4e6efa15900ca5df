// Proxy passwords asked of a session bus without a secret service: bounded,
// logged, false.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ProxyDesk.h"
#include "ProxySettings.h"
#include "ProxyTestKit.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

TEST(ProxyNoKeyring, LookupFailsWithTheLoggedError)
{
    unsetProxyEnvironment();
    ProxyDesk desk;
    ASSERT_TRUE(desk.startBus(false));
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    LogCapture log;
    sProxyUser user;
    EXPECT_FALSE(ProxyTest::askPassword("127.0.0.1", 3128, L"alice", user));
    EXPECT_TRUE(log.contains("Failed to read HTTP proxy password for server 127.0.0.1, account:alice, error ("))
        << log.text();
    sProxyUser anyone;
    EXPECT_FALSE(ProxyTest::askPassword("127.0.0.1", 3128, L"", anyone));
    EXPECT_TRUE(log.contains("Failed to read HTTP proxy password, error (")) << log.text();
    EXPECT_TRUE(anyone.password.isEmpty());
}

}  // namespace
