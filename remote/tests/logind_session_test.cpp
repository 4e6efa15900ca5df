// Login sessions and the console user from logind (dbusmock's logind on a
// private system bus), and the login records where logind lists none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "FSysInfoSession.h"
#include "LogCapture.h"
#include "LogindMock.h"
#include "RemoteBytes.h"
#include "remote_support.h"

using namespace FSpace;
using Session = Testing::LogindMock::Session;

namespace {

// Each test gets its own root, mock logind and log capture, built in that order and torn down in
// reverse. A test adds sessions to the mock and then asks the static lookups, so a session added
// later in the test changes the next answer.
class LogindSessions : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on with a mock that
    // did not come up.
    void SetUp() override { ASSERT_TRUE(logind.ok()); }
    static std::string id(const FSysInfoSession& session) { return narrowBytes(session.Id()); }
    // Gives "none" for an empty reference, which differs from "-1", the id of a record that stands
    // for no session.
    static std::string consoleId()
    {
        const FRef<FSysInfoSession> console = FSysInfoSession::getConsoleLoginSession();
        return console ? narrowBytes(console->Id()) : "none";
    }
    // The console session's id and the user it names.
    static std::string console()
    {
        const FRef<FSysInfoSession> session = FSysInfoSession::getConsoleLoginSession();
        // The space is written even when the record names no user, so such a record reads "-1 "
        // with the blank at its end.
        return session ? narrowBytes(session->Id()) + " " + narrowBytes(session->getProperty(L"WTSUserName")) : "none";
    }

    remotetest::RemoteRoot root;
    Testing::LogindMock logind;
    Testing::LogCapture log;
};

TEST_F(LogindSessions, TheActiveGraphicalSessionIsTheUsersAndTheConsoles)
{
    // The values are logind's session id, uid, user, class, type, display, leader process and
    // whether the session is active. The lookups give the leader process as the id, so c3 is found
    // as 4242. Alice's text session has to be passed over.
    ASSERT_TRUE(logind.addSession({"c2", 1001, "alice", "user", "tty", "", 4100, false}));
    ASSERT_TRUE(logind.addSession({"c3", 1001, "alice", "user", "x11", "", 4242, true}));
    ASSERT_TRUE(logind.addSession({"c4", 1002, "bob", "user", "wayland", "", 5100, false}));
    EXPECT_EQ(id(FOSXSysInfoSession::getLoginSessionForUser("alice")), "4242");
    // Bob's session is not the active one: the lookup by user does not ask for that, while the
    // console lookup below does.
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
    // Carol now has two sessions. The type says nothing here, and the display :1 alone makes this
    // one graphical.
    ASSERT_TRUE(logind.addSession({"c6", 1003, "carol", "user", "unspecified", ":1", 6200, false}));
    EXPECT_EQ(id(FOSXSysInfoSession::getLoginSessionForUser("carol")), "6200");
}

TEST_F(LogindSessions, AGreeterIsLoginwindowAndNoActiveSessionNoConsoleUser)
{
    ASSERT_TRUE(logind.addSession({"c7", 990, "gdm", "greeter", "x11", ":0", 7100, true}));
    // The greeter's account is gdm, but its class decides the name given.
    EXPECT_EQ(console(), "-1 loginwindow") << "the record without a session still names the console user";
    EXPECT_TRUE(log.contains("getConsoleLoginSession: console user: loginwindow"));
    // The greeter stays listed and only the active session goes. The console lookup then still
    // gives a record, with id -1 and an empty name, not an empty reference.
    ASSERT_TRUE(logind.setActiveSession(""));
    EXPECT_EQ(console(), "-1 ");
    EXPECT_TRUE(log.contains("getConsoleLoginSession: No console user!"));
}

TEST_F(LogindSessions, AConsoleUserWithoutAGraphicalSessionIsNamedByTheRecordWithout)
{
    ASSERT_TRUE(logind.addSession({"c9", 1005, "frank", "user", "tty", "", 7400, true}));
    EXPECT_EQ(console(), "-1 frank");
    EXPECT_TRUE(log.contains("getConsoleLoginSession: console user: frank"));
}

TEST_F(LogindSessions, ALongIdIsCutAlikeInTheListAndTheSeatAndStaysTheConsoles)
{
    // 300 characters, of which the first 255 are kept. The active id has to equal a listed one, so
    // a cut on one side only would leave dave off the console.
    const std::string longId = "c" + std::string(299, '9');
    ASSERT_TRUE(logind.addSession({longId, 1004, "dave", "user", "x11", ":3", 7300, true}));
    FGStr<wchar_t> name;
    int uid = 0;
    ASSERT_TRUE(FOSXSysInfoSession::getConsoleUser(name, uid));
    EXPECT_EQ(narrowBytes(name), "dave");
    EXPECT_EQ(uid, 1004);
    std::vector<FLogindSession> listed;
    std::string active;
    ASSERT_TRUE(FLogindSessions::read(listed, active));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, longId.substr(0, 255));
    EXPECT_EQ(active, listed[0].id);
}

TEST_F(LogindSessions, WithoutTheUsersSessionsInLogindHerLoginRecordDecides)
{
    // Logind answers and lists bob, so it is alice's absence from its list, not a failed call,
    // that sends the lookup to the records.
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

namespace {

// One listed session as "id user host type console".
std::vector<std::string> describe(const FList<FSysInfoSession>& list)
{
    std::vector<std::string> out;
    for (const FSysInfoSession& session : list) {
        out.push_back(narrowBytes(session.Id()) + " " + narrowBytes(session.getProperty(L"WTSUserName")) + " " +
                      narrowBytes(session.Host()) + " " + std::to_string(session.Type()) +
                      (session.IsConsole() ? " console" : ""));
        EXPECT_EQ(session.getProperties().getCount(), 1) << "the user's name alone";
        EXPECT_TRUE(session.getProperty(L"WTSClientAddress").isEmpty());
    }
    return out;
}

bool setRemoteHost(const std::string& session, const char* host)
{
    sd_bus* bus = nullptr;
    const std::string path = "/org/freedesktop/login1/session/" + session;
    // The && chain skips the property call when the bus cannot be opened; bus is then still null,
    // which sd_bus_flush_close_unref accepts, so one exit serves both outcomes. The session id
    // goes into the object path unescaped, which suits plain ids such as c23.
    const bool ok = sd_bus_open_system(&bus) >= 0 &&
                    sd_bus_set_property(bus, "org.freedesktop.login1", path.c_str(), "org.freedesktop.login1.Session",
                                        "RemoteHost", nullptr, "s", host) >= 0;
    sd_bus_flush_close_unref(bus);
    return ok;
}

}  // namespace

TEST_F(LogindSessions, EveryGraphicalUserSessionInListOrderWithItsLeader)
{
    ASSERT_TRUE(logind.addSession({"c21", 1001, "alice", "user", "x11", ":0", 4300, true}));
    ASSERT_TRUE(logind.addSession({"c22", 990, "gdm", "greeter", "x11", ":1", 4400, false}));
    ASSERT_TRUE(logind.addSession({"c23", 1002, "bob", "user", "x11", ":2", 4500, false}));
    ASSERT_TRUE(logind.addSession({"c24", 1003, "carol", "user", "tty", "", 4600, false}));
    ASSERT_TRUE(setRemoteHost("c23", "desk.example"));
    // Login records: alice's is left to logind, dave has none there.
    ASSERT_TRUE(remotetest::writeLoginRecords(
        root.file("/var/run/utmp"),
        remotetest::loginRecord(7, 3001, ":0", "alice", ":0", "2026-12-17T05:00:00,000000+00:00") +
            remotetest::loginRecord(7, 3101, ":5", "dave", ":5", "2026-12-17T05:01:00,000000+00:00") +
            remotetest::loginRecord(7, 3102, "pts/3", "dave", "", "2026-12-17T05:02:00,000000+00:00")));
    std::vector<FLogindSession> listed;
    std::string active;
    ASSERT_TRUE(FLogindSessions::read(listed, active));
    std::vector<std::string> expected;
    // The expected order is taken from logind's own list, so the test does not depend on the order
    // in which the mock returns its sessions. The greeter and carol's tty add nothing here.
    for (const FLogindSession& session : listed) {
        if (session.name == "alice") {
            // Her host is empty although her display is :0. The host is the session's remote host,
            // which the test set for c23 alone.
            expected.push_back("4300 alice  7");
        } else if (session.name == "bob") {
            expected.push_back("4500 bob desk.example 7");
        }
    }
    ASSERT_EQ(expected.size(), 2u) << "logind lists both";
    // Records come after logind's sessions. Dave's :5 counts, his pts/3 with no host does not, and
    // alice's 3001 is left out because logind already has her.
    expected.push_back("3101 dave :5 7");
    EXPECT_EQ(describe(FSysInfoSession::getSessions(nullptr)), expected);
    for (const char* line : {"Login session: user:alice, pid:4300, host: , type: 7\n",
                             "Login session: user:bob, pid:4500, host: desk.example, type: 7\n",
                             "Login session: user:dave, pid:3101, host: :5, type: 7\n"}) {
        EXPECT_EQ(log.count(line), 1u) << line;
    }
    EXPECT_EQ(describe(FSysInfoSession::getSessions(L"bob")), expected) << "the user is not looked at";
}

TEST(LogindAbsent, WithoutABusTheGraphicalLoginRecordsOfEveryUser)
{
    remotetest::RemoteRoot root;
    Testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.file("/no-bus")).c_str());
    EXPECT_EQ(FSysInfoSession::getSessions(nullptr).getCount(), 0) << "no records either";
    ASSERT_TRUE(remotetest::writeLoginRecords(
        root.file("/var/run/utmp"),
        remotetest::loginRecord(7, 3001, ":0", "alice", ":0", "2026-12-17T05:00:00,000000+00:00") +
            remotetest::loginRecord(7, 3002, "pts/1", "alice", ":0", "2026-12-17T05:00:30,000000+00:00") +
            remotetest::loginRecord(7, 3003, "pts/2", "bob", "10.0.0.9", "2026-12-17T05:01:00,000000+00:00") +
            remotetest::loginRecord(8, 3004, ":1", "carol", ":1", "2026-12-17T05:02:00,000000+00:00") +
            remotetest::loginRecord(7, 3005, ":1", "erin", "", "2026-12-17T05:03:00,000000+00:00")));
    // 3002 sits on a pts line but its host :0 makes it graphical; 3005 has no host and counts by
    // its line :1. Bob's network login and carol's dead process drop out, and alice appears twice
    // because records are not merged by user.
    EXPECT_EQ(describe(FSysInfoSession::getSessions(nullptr)),
              (std::vector<std::string>{"3001 alice :0 7", "3002 alice :0 7", "3005 erin  7"}));
}

TEST(LogindAbsent, NoBusGivesAnEmptyReference)
{
    remotetest::RemoteRoot root;
    Testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.file("/no-bus")).c_str());
    Testing::LogCapture log;
    // Empty, not a record with id -1, so a caller can tell an unreachable bus from a console
    // without a user.
    EXPECT_FALSE(FSysInfoSession::getConsoleLoginSession());
    EXPECT_TRUE(log.contains("getConsoleLoginSession: SCDynamicStoreCreate failed"));
    FGStr<wchar_t> name;
    int uid = 0;
    EXPECT_FALSE(FOSXSysInfoSession::getConsoleUser(name, uid));
}

}  // namespace
