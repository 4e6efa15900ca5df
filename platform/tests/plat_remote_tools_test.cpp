// The Linux answers to a peer's elevation and restart requests: credentials
// are wiped unread, and a restart reaches logind (a stand-in on a private
// system bus) only after the local user's consent.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "LogindStandIn.h"
#include "PlatElevation.h"
#include "PlatReboot.h"

using namespace FSpace::Platform;
using namespace FSpace::Testing;

namespace {

bool allZero(const wchar_t* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != 0) {
            return false;
        }
    }
    return true;
}

// Points the system bus at the given address for the test's duration.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const std::string& address)
    {
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        m_had = old != nullptr;
        if (m_had) {
            m_old = old;
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusAddress()
    {
        if (m_had) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", m_old.c_str(), 1);
        } else {
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
        setRebootConsentHook(nullptr);
    }

private:
    bool m_had = false;
    std::string m_old;
};

}  // namespace

TEST(PlatElevation, CredentialsAreWipedAndTheInstallFails)
{
    EXPECT_TRUE(elevationIsAlreadyElevated());
    wchar_t user[] = L"admin";
    wchar_t password[] = L"s3cret-marker";
    EXPECT_EQ(elevationInstallHelper(user, password), -1);
    EXPECT_TRUE(allZero(user, std::wcslen(L"admin")));
    EXPECT_TRUE(allZero(password, std::wcslen(L"s3cret-marker")));
    // Missing texts are no error, and the answer stays a failure.
    wchar_t only[] = L"x";
    EXPECT_EQ(elevationInstallHelper(nullptr, only), -1);
    EXPECT_EQ(only[0], 0);
    EXPECT_EQ(elevationInstallHelper(nullptr, nullptr), -1);
}

TEST(PlatReboot, OnlyTheUsersConsentReachesLogind)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ok());
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    SystemBusAddress pointed(bus.address());

    // The default hook refuses; logind is never asked.
    setRebootConsentHook(nullptr);
    EXPECT_EQ(requestReboot({2, true}), RebootOutcome::Refused);
    EXPECT_TRUE(logind.rebootCalls().empty());

    // A hook that says no, having seen who asks.
    RebootRequestInfo seen{-1, true};
    setRebootConsentHook([&](const RebootRequestInfo& info) {
        seen = info;
        return false;
    });
    EXPECT_EQ(requestReboot({7, false}), RebootOutcome::Refused);
    EXPECT_EQ(seen.senderClientId, 7);
    EXPECT_FALSE(seen.senderIsMaster);
    EXPECT_TRUE(logind.rebootCalls().empty());

    // Consent: one interactive call, answered before requestReboot returns.
    setRebootConsentHook([](const RebootRequestInfo&) { return true; });
    std::string error;
    EXPECT_EQ(requestReboot({3, true}, &error), RebootOutcome::Requested) << error;
    EXPECT_EQ(logind.rebootCalls(), std::vector<bool>{true});
}

TEST(PlatReboot, AnUnreachableBusFailsWithItsReason)
{
    TempDir dir("kmo-nobus");
    ASSERT_TRUE(dir.ok());
    SystemBusAddress pointed("unix:path=" + dir.file("none"));
    setRebootConsentHook([](const RebootRequestInfo&) { return true; });
    std::string error;
    EXPECT_EQ(requestReboot({2, true}, &error), RebootOutcome::Failed);
    EXPECT_FALSE(error.empty());

    // A bus without logind on it.
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ok());
    SystemBusAddress empty(bus.address());
    setRebootConsentHook([](const RebootRequestInfo&) { return true; });
    error.clear();
    EXPECT_EQ(requestReboot({2, true}, &error), RebootOutcome::Failed);
    EXPECT_NE(error.find("logind"), std::string::npos) << error;
}
