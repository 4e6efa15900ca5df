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

// The sanitizers' count of bytes in use; absent from a build without one.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

size_t allocatedBytes()
{
    return __sanitizer_get_current_allocated_bytes != nullptr ? __sanitizer_get_current_allocated_bytes() : 0;
}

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

TEST(ExtendedSessionLoad, HundredMeetingsOnOneClientKeepThreadsAndMemoryFlat)
{
    ExtendedRoom room;
    // The server keeps the sessions its moderator left, counted below.
    room.meetings.setCloseWithoutModerator(false);
    ExtendedMember& m = room.add(false);
    m.session->openOrJoinOnHandshake = false;
    ASSERT_TRUE(m.session->initConnection());
    ASSERT_TRUE(m.session->waitForRecord("Capability"));
    long baseline = -1;
    size_t baselineBytes = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        // A moderator session opens anew each time: the open path cleared
        // the started-as-client flag for good.
        m.session->OpenOrJoinSession();
        ASSERT_TRUE(m.session->waitFor([&] { return m.session->countOf("Joined") == static_cast<size_t>(cycle + 1); }));
        ASSERT_TRUE(m.session->leave());
        ASSERT_TRUE(m.session->waitFor([&] { return m.session->State() == FComSession::StateOffline; }));
        // The server's record log of the link is the test's, not the client's.
        room.layers[m.link]->clearMessages();
        room.meetings.clearPushed();
        if (cycle == 4) {
            baseline = threadCount();
            baselineBytes = allocatedBytes();
        }
    }
    EXPECT_EQ(m.session->recordsWithPrefix("Opened").size(), 100u);
    EXPECT_EQ(room.meetings.sessionIds().size(), 100u);
    ASSERT_GT(baseline, 0);
    EXPECT_LE(threadCount(), baseline);
    // The server's hundred sessions live in this process too (well under a
    // kilobyte each); a meeting's key pair, buffers or participants left
    // behind would add several kilobytes a cycle.
    if (baselineBytes > 0) {
        EXPECT_LT(allocatedBytes(), baselineBytes + 256 * 1024);
    }
}
