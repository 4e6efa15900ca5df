// Many client sessions at once, and one client session used over and over:
// every member sees every other, and repeated meetings leave no threads
// behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

std::vector<int> liveIds(const ExtendedClient& session)
{
    std::vector<int> out;
    const FComSession::ClientList clients = session.Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        out.push_back(clients[i]->ClientId());
    }
    std::sort(out.begin(), out.end());
    return out;
}

long threadCount()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stol(line.substr(8));
        }
    }
    return -1;
}

}  // namespace

TEST(ExtendedSessionLoad, TwentyClientsInOneSessionSeeEachOther)
{
    ExtendedRoom room;
    const int id = room.meetings.openSession(L"pw", 100);
    std::vector<ExtendedMember*> all;
    for (int i = 0; i < 20; ++i) {
        ExtendedMember& m = room.add(true);
        m.session->ID(id);
        m.session->ClientName((L"member" + std::to_wstring(i)).c_str());
        m.session->ClientPassword(L"pw");
        ASSERT_TRUE(m.session->initConnection());
        // One at a time: the server numbers links in the order of their handshakes.
        ASSERT_TRUE(room.server.waitFor([&] { return room.server.linkCount() == room.layers.size(); }));
        all.push_back(&m);
    }
    for (ExtendedMember* m : all) {
        ASSERT_TRUE(m->session->waitForRecord("Joined"));
    }
    const auto session = room.meetings.session(id);
    ASSERT_TRUE(session);
    std::vector<int> ids;
    for (const auto& member : session->members) {
        ids.push_back(member.clientId);
    }
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), 20u);
    for (ExtendedMember* m : all) {
        EXPECT_TRUE(m->session->waitFor([&] { return liveIds(*m->session) == ids; })) << m->link;
    }
}

TEST(ExtendedSessionLoad, HundredMeetingsOnOneClientLeaveNoThreadsBehind)
{
    ExtendedRoom room;
    ExtendedMember& m = room.add(false);
    m.session->openOrJoinOnHandshake = false;
    ASSERT_TRUE(m.session->initConnection());
    ASSERT_TRUE(m.session->waitForRecord("Capability"));
    long baseline = -1;
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        // A moderator session opens anew each time: the open path cleared
        // the started-as-client flag for good.
        m.session->OpenOrJoinSession();
        ASSERT_TRUE(m.session->waitFor([&] { return m.session->countOf("Joined") == static_cast<size_t>(cycle + 1); }));
        ASSERT_TRUE(m.session->leave());
        ASSERT_TRUE(m.session->waitFor([&] { return m.session->State() == FComSession::StateOffline; }));
        if (cycle == 4) {
            baseline = threadCount();
        }
    }
    EXPECT_EQ(m.session->recordsWithPrefix("Opened").size(), 100u);
    EXPECT_EQ(room.received(m.link, "SessionOpen").size(), 100u);
    ASSERT_GT(baseline, 0);
    EXPECT_LE(threadCount(), baseline);
}
