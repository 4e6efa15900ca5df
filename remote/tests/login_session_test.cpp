// Login sessions from login-record files made by utmpdump and checked with
// who, under a temporary root, on a private system bus without logind.

#include <gtest/gtest.h>

#include <string>

#include "FSysInfoSession.h"
#include "LogindStandIn.h"
#include "RemoteBytes.h"
#include "remote_support.h"

using namespace FSpace;
using remotetest::loginRecord;

namespace {

class LoginSessions : public ::testing::Test {
protected:
    void write(const std::string& records)
    {
        ASSERT_TRUE(remotetest::writeLoginRecords(path(), records));
        // The file is what the system's own reader sees.
        Testing::ChildProcess who;
        ASSERT_TRUE(who.start({"who", path()}, true));
        std::string line;
        ASSERT_TRUE(who.readLine(line, 30000));
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(who.wait(30000), 0);
    }
    std::string path() const { return root.file("/var/run/utmp"); }

    remotetest::RemoteRoot root;
    // The machine's own logind, if one runs, is not asked.
    Testing::PrivateSystemBus bus;
    Testing::ScopedEnv busAddress{"DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str()};
};

const char* const kT1 = "2026-12-17T05:00:00,000000+00:00";
const char* const kT2 = "2026-12-17T05:05:00,000000+00:00";
const char* const kT3 = "2026-12-17T05:05:00,000001+00:00";

TEST_F(LoginSessions, PerUserLookupTakesTheFirstGraphicalRecord)
{
    write(loginRecord(7, 3001, "pts/1", "alice", "10.0.0.2", kT1) +  // terminal: never
          loginRecord(7, 3002, ":1", "alice", ":1", kT1) + loginRecord(7, 3003, ":2", "alice", ":2", kT2) +
          loginRecord(8, 3004, ":3", "bob", ":3", kT2) +             // a dead process: no login
          loginRecord(7, 3005, "tty7", "bob", ":0", kT1));           // display named by the host
    const FSysInfoSession alice = FOSXSysInfoSession::getLoginSessionForUser("alice");
    EXPECT_EQ(narrowBytes(alice.Id()), "3002");
    EXPECT_EQ(narrowBytes(alice.Host()), ":1");
    EXPECT_FALSE(alice.IsConsole());
    EXPECT_EQ(alice.Type(), 0);
    EXPECT_EQ(narrowBytes(alice.getProperty(L"WTSUserName")), "alice");

    EXPECT_EQ(narrowBytes(FOSXSysInfoSession::getLoginSessionForUser("bob").Id()), "3005");

    for (const char* nobody : {"carol", "alic", "alice2", ""}) {
        const FSysInfoSession none = FOSXSysInfoSession::getLoginSessionForUser(nobody);
        EXPECT_EQ(narrowBytes(none.Id()), "-1") << nobody;
        EXPECT_TRUE(none.IsConsole()) << nobody;
        EXPECT_TRUE(none.getProperty(L"WTSUserName").isEmpty()) << nobody;
    }
    EXPECT_EQ(narrowBytes(FOSXSysInfoSession::getLoginSessionForUser(nullptr).Id()), "-1");
}

TEST_F(LoginSessions, LoginwindowIsNeverLookedUp)
{
    write(loginRecord(7, 3100, ":0", "loginwindow", ":0", kT1));
    const FSysInfoSession session = FOSXSysInfoSession::getLoginSessionForUser("loginwindow");
    EXPECT_EQ(narrowBytes(session.Id()), "-1");
    EXPECT_TRUE(session.IsConsole());
    // Counted as any user's graphical login by the newest lookup.
    const FRef<FSysInfoSession> last = FOSXSysInfoSession::getLastLoginSession();
    ASSERT_TRUE(last);
    EXPECT_EQ(narrowBytes(last->getProperty(L"WTSUserName")), "loginwindow");
}

TEST_F(LoginSessions, NewestGraphicalLoginOfAnyUser)
{
    write(loginRecord(7, 4001, ":1", "alice", ":1", kT1) + loginRecord(7, 4002, ":2", "bob", ":2", kT3) +
          loginRecord(7, 4003, ":3", "carol", ":3", kT3) +          // same time: the earlier record wins
          loginRecord(7, 4004, "pts/1", "dave", "10.0.0.9", "2026-12-17T06:00:00,000000+00:00"));
    const FRef<FSysInfoSession> last = FSysInfoSession::getLastLoginSession();
    ASSERT_TRUE(last);
    EXPECT_EQ(narrowBytes(last->Id()), "4002");
    EXPECT_EQ(last->Type(), 7);
    EXPECT_FALSE(last->IsConsole());
    EXPECT_EQ(narrowBytes(last->getProperty(L"WTSUserName")), "bob");
}

TEST_F(LoginSessions, NoRecordsGiveNothing)
{
    write(loginRecord(7, 5001, "pts/1", "alice", "10.0.0.2", kT1));
    EXPECT_FALSE(FOSXSysInfoSession::getLastLoginSession());
    EXPECT_EQ(narrowBytes(FOSXSysInfoSession::getLoginSessionForUser("alice").Id()), "-1");
    // A missing file as well.
    ASSERT_EQ(::unlink(path().c_str()), 0);
    EXPECT_FALSE(FOSXSysInfoSession::getLastLoginSession());
    EXPECT_EQ(narrowBytes(FOSXSysInfoSession::getOwnSession().Id()), "-1");
    // Still named by its account: the service checks agents against it.
    EXPECT_EQ(narrowBytes(FOSXSysInfoSession::getOwnSession().getProperty(L"WTSUserName")), remotetest::ownUserName());
}

TEST_F(LoginSessions, FullWidthFieldsAndACutFile)
{
    // A user name that fills its whole field has no NUL after it.
    const std::string longName(32, 'u');
    write(loginRecord(7, 6001, ":1", longName, ":1", kT1) + loginRecord(7, 6002, ":2", "zed", ":2", kT2));
    const FSysInfoSession full = FOSXSysInfoSession::getLoginSessionForUser(longName.c_str());
    EXPECT_EQ(narrowBytes(full.Id()), "6001");
    EXPECT_EQ(narrowBytes(full.getProperty(L"WTSUserName")), longName);

    // Cut inside the second record: the whole first one is still read.
    std::string bytes = Testing::readFile(path());
    ASSERT_GT(bytes.size(), 400u);
    bytes.resize(bytes.size() - 100);
    ASSERT_TRUE(Testing::writeFile(path(), bytes));
    EXPECT_EQ(narrowBytes(FOSXSysInfoSession::getLoginSessionForUser(longName.c_str()).Id()), "6001");
    EXPECT_EQ(narrowBytes(FOSXSysInfoSession::getLoginSessionForUser("zed").Id()), "-1");
    const FRef<FSysInfoSession> last = FOSXSysInfoSession::getLastLoginSession();
    ASSERT_TRUE(last);
    EXPECT_EQ(narrowBytes(last->Id()), "6001");
}

TEST_F(LoginSessions, OwnSessionIsTheEffectiveUsers)
{
    const std::string user = remotetest::ownUserName();
    ASSERT_FALSE(user.empty());
    write(loginRecord(7, 7001, ":0", "someoneelse", ":0", kT1) + loginRecord(7, 7002, ":5", user, ":5", kT1));
    EXPECT_EQ(narrowBytes(FOSXSysInfoSession::getOwnSession().Id()), "7002");

    // Asked again, it follows the records as they are now.
    write(loginRecord(7, 7003, ":6", user, ":6", kT2));
    EXPECT_EQ(narrowBytes(FOSXSysInfoSession::getOwnSession().Id()), "7003");
    ASSERT_EQ(::unlink(path().c_str()), 0);
    EXPECT_EQ(narrowBytes(FOSXSysInfoSession::getOwnSession().Id()), "-1");
}

TEST(SessionValue, PropertiesAndCopies)
{
    FSysInfoSession session(L"12", L"host", L"", 7, false);
    EXPECT_TRUE(session.getProperty(L"WTSUserName").isEmpty());
    session.addProperty(L"WTSUserName", L"alice");
    session.addProperty(L"WTSUserName", L"bob");
    EXPECT_EQ(narrowBytes(session.getProperty(L"WTSUserName")), "bob");
    EXPECT_TRUE(session.getProperty(L"wtsusername").isEmpty());  // names compare exactly
    FSysInfoSession copy(session);
    copy.addProperty(L"WTSUserName", L"carol");
    copy.addProperty(L"Other", L"x");
    EXPECT_EQ(narrowBytes(session.getProperty(L"WTSUserName")), "bob");
    EXPECT_TRUE(session.getProperty(L"Other").isEmpty());
    EXPECT_EQ(narrowBytes(copy.getProperty(L"WTSUserName")), "carol");
    EXPECT_EQ(narrowBytes(copy.Id()), "12");
}

}  // namespace
