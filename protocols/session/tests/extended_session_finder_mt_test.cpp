// A client session that finds its server as the client program does: the
// server list from the three update hosts, then the race among the session
// servers' probe ports, then the link on port 5000 of the winner.

#include <gtest/gtest.h>

#include "FComSessionFinder.h"
#include "LoopbackSessionProbe.h"
#include "extended_session_support.h"
#include "finder_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using findertest::HostsFixture;
using findertest::hex;
using findertest::wide;

namespace {

struct RaceSetUp {
    RaceSetUp()
    {
        EXPECT_TRUE(hosts.start());
        FComSessionFinder::setUpdateHostTemplate(wide("127.0.0.%num%:" + std::to_string(hosts.port())).c_str());
        for (LoopbackSessionProbe* probe : {&slower, &faster, &failing}) {
            EXPECT_TRUE(probe->start());
        }
        slower.script(300, 200);
        faster.script(0, 200);
        failing.script(0, 503);
    }
    ~RaceSetUp() { FComSessionFinder::setUpdateHostTemplate(nullptr); }

    // Two ranges, so that the finder races their hosts.
    std::string list() const
    {
        return "10000-49999:" + slower.host() + ";" + faster.host() + "\r\n50000-99999:" + failing.host() + "\r\n";
    }

    HostsFixture hosts;
    LoopbackSessionProbe slower{"127.0.0.2"};
    LoopbackSessionProbe faster{"127.0.0.3"};
    LoopbackSessionProbe failing{"127.0.0.4"};
};

}  // namespace

TEST(ExtendedSessionFinder, ModeratorFindsTheQuickestServerAndOpens)
{
    RaceSetUp race;
    // The winner answers only once the other range's host was asked too.
    race.faster.answerAfter(&race.failing);
    race.hosts.script({"* /serversv3.txt body=" + hex(race.list())});
    ExtendedRoom room("127.0.0.3");
    ExtendedMember& m = room.add(false, room.settings(), L"");
    ASSERT_TRUE(m.session->initConnection());
    ASSERT_TRUE(m.session->waitForRecord("Joined"));
    EXPECT_EQ(m.session->recordsWithPrefix("Challenged"), std::vector<std::string>{"Challenged 0 127.0.0.3"});
    EXPECT_EQ(m.session->recordsWithPrefix("Opened").size(), 1u);
    EXPECT_EQ(narrowOf(m.session->Server()), "127.0.0.3");
    // The list came from an update host; each probe was asked.
    EXPECT_GE(race.hosts.requestsFor("/serversv3.txt"), 1);
    EXPECT_FALSE(race.faster.requests().empty());
    EXPECT_FALSE(race.failing.requests().empty());
}

TEST(ExtendedSessionFinder, NoServerListEndsTheSearch)
{
    RaceSetUp race;
    race.hosts.script({"* /serversv3.txt status=404"});
    ExtendedRoom room("127.0.0.3");
    ExtendedMember& m = room.add(false, room.settings(), L"");
    ASSERT_TRUE(m.session->initConnection());
    ASSERT_TRUE(m.session->waitForRecord("Change 256 -1"));
    EXPECT_TRUE(m.session->waitFor([&] { return m.session->State() == FComSession::StateIdle; }));
    EXPECT_EQ(race.hosts.requestsFor("/serversv3.txt"), 3);
    EXPECT_TRUE(m.session->recordsWithPrefix("Challenged").empty());
    EXPECT_EQ(room.server.linkCount(), 0u);
}

TEST(ExtendedSessionFinder, TeardownDuringTheRaceReturns)
{
    RaceSetUp race;
    race.hosts.script({"* /serversv3.txt body=" + hex(race.list())});
    // No probe answers before the session is gone.
    race.slower.script(600000, 200);
    race.faster.script(600000, 200);
    race.failing.script(600000, 503);
    ExtendedRoom room("127.0.0.3");
    ExtendedMember& m = room.add(false, room.settings(), L"");
    ASSERT_TRUE(m.session->initConnection());
    ASSERT_TRUE(m.session->waitFor([&] {
        return !race.slower.requests().empty() && !race.faster.requests().empty() && !race.failing.requests().empty();
    }));
    FReference<ExtendedClient> session = m.session;
    m.session = nullptr;
    room.members.clear();
    // The last reference: the finder's race threads end with the session.
    session = nullptr;
    EXPECT_EQ(room.server.linkCount(), 0u);
}
