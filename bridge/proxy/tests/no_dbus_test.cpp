// Proxy passwords asked without any session bus: bounded, logged, false.

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ProxyDesk.h"
#include "ProxySettings.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

TEST(ProxyNoDBus, LookupFailsWithTheLoggedError)
{
    unsetProxyEnvironment();
    ProxyDesk::home();
    TempDir nowhere("kmo-nobus");
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere.file("bus")).c_str());
    ScopedEnv display("DISPLAY", nullptr);
    LogCapture log;
    sProxyData proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = 3128;
    sProxyUser user;
    user.user = L"alice";
    EXPECT_FALSE(Tal::ProxySettings::instance()->onRequestProxyUser(proxy, user));
    EXPECT_TRUE(log.contains("Failed to read HTTP proxy password for server 127.0.0.1, account:alice, error ("))
        << log.text();
    EXPECT_TRUE(user.password.isEmpty());
}

}  // namespace
