// Proxy passwords asked without any session bus: bounded, logged, false.

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ProxyDesk.h"
#include "ProxySettings.h"
#include "ProxyTestKit.h"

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
    sProxyUser user;
    EXPECT_FALSE(ProxyTest::askPassword("127.0.0.1", 3128, L"alice", user));
    EXPECT_TRUE(log.contains("Failed to read HTTP proxy password for server 127.0.0.1, account:alice, error ("))
        << log.text();
    EXPECT_TRUE(user.password.isEmpty());
}

}  // namespace
