// Login sessions and the console user from logind (dbusmock's logind on a
// private system bus), and the login records where logind lists none.

#include <gtest/gtest.h>

#include <string>

#include "FSysInfoSession.h"
#include "LogCapture.h"
#include "LogindMock.h"
#include "RemoteBytes.h"
#include "remote_support.h"

using namespace FSpace;
using Session = Testing::LogindMock::Session;

namespace {

class LogindSessions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(logind.ok()); }
    static std::string id(const FSysInfoSession& session) { return narrowBytes(session.Id()); }
    static std::string consoleId()
    {
        const FRef<FSysInfoSession> console = FSysInfoSession::getConsoleLoginSession();
        return console ? narrowBytes(console->Id()) : "none";
    }

    remotetest::RemoteRoot root;
    Testing::LogindMock logind;
    Testing::LogCapture log;
};

TEST_F(LogindSessions, TheActiveGraphicalSessionIsTheUsersAndTheConsoles)
{
    ASSERT_TRUE(logind.addSession({"c2", 1001, "alice", "user", "tty", "", 4100, false}));
    ASSERT_TRUE(logind.addSession({"c3", 1001, "alice", "user", "x11", "", 4242, true}));
    ASSERT_TRUE(logind.addSession({"c4", 1002, "bob", "user", "wayland", "", 5100, false}));
    EXPECT_EQ(id(FOSXSysInfoSession::getLoginSessionForUser("alice")), "4242");
    EXPECT_EQ(id(FOSXSysInfoSession::getLoginSessionForUser("bob")), "5100") << "wayland counts";
    EXPECT_EQ(consoleId(), "4242");
    EXPECT_TRUE(log.contains("getConsoleLoginSession: console user: alice"));
    FGStr<wchar_t> name;
    int uid = 0;
    ASSERT_TRUE(FOSXSysInfoSession::getConsoleUser(name, uid));
    EXPECT_EQ(narrowBytes(name), "alice");
    EXPECT_EQ(uid, 1001);
    // Every session of the account, graphical or not.
    std::vector<std::string> ids;
    for (const auto& each : FOSXSysInfoSession::getLoginSessionIdsForUser("alice")) {
        ids.push_back(narrowBytes(each));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"4100", "4242"}));
}

TEST_F(LogindSessions, ADisplayMakesAnyTypeGraphicalAndAPlainTtyIsNone)
{
    ASSERT_TRUE(logind.addSession({"c5", 1003, "carol", "user", "tty", "", 6100, false}));
    EXPECT_EQ(id(FOSXSysInfoSession::getLoginSessionForUser("carol")), "-1");
    ASSERT_TRUE(logind.addSession({"c6", 1003, "carol", "user", "unspecified", ":1", 6200, false}));
    EXPECT_EQ(id(FOSXSysInfoSession::getLoginSessionForUser("carol")), "6200");
}

TEST_F(LogindSessions, AGreeterIsLoginwindowAndNoActiveSessionNoConsoleUser)
{
    ASSERT_TRUE(logind.addSession({"c7", 990, "gdm", "greeter", "x11", ":0", 7100, true}));
    EXPECT_EQ(consoleId(), "-1");
    EXPECT_TRUE(log.contains("getConsoleLoginSession: console user: loginwindow"));
    ASSERT_TRUE(logind.setActiveSession(""));
    EXPECT_EQ(consoleId(), "-1");
    EXPECT_TRUE(log.contains("getConsoleLoginSession: No console user!"));
}

TEST_F(LogindSessions, WithoutTheUsersSessionsInLogindHerLoginRecordDecides)
{
    ASSERT_TRUE(logind.addSession({"c8", 1002, "bob", "user", "x11", "", 5200, true}));
    ASSERT_TRUE(remotetest::writeLoginRecords(
        root.file("/var/run/utmp"),
        remotetest::loginRecord(7, 3002, ":1", "alice", ":1", "2026-12-17T05:00:00,000000+00:00")));
    EXPECT_EQ(id(FOSXSysInfoSession::getLoginSessionForUser("alice")), "3002");
    std::vector<std::string> ids;
    for (const auto& each : FOSXSysInfoSession::getLoginSessionIdsForUser("alice")) {
        ids.push_back(narrowBytes(each));
    }
    EXPECT_EQ(ids, std::vector<std::string>{"3002"});
}

TEST(LogindAbsent, NoBusGivesAnEmptyReference)
{
    remotetest::RemoteRoot root;
    Testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.file("/no-bus")).c_str());
    Testing::LogCapture log;
    EXPECT_FALSE(FSysInfoSession::getConsoleLoginSession());
    EXPECT_TRUE(log.contains("getConsoleLoginSession: SCDynamicStoreCreate failed"));
    FGStr<wchar_t> name;
    int uid = 0;
    EXPECT_FALSE(FOSXSysInfoSession::getConsoleUser(name, uid));
}

}  // namespace
