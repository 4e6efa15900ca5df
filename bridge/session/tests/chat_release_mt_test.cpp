// A chat facade that was shut down lets its session go: once the client has
// left, nothing but its owner holds the session, so the session, its links
// and every thread they started (server search, transporter teardown, the
// link's reaper) end with it. Under the thread checker a session kept alive
// by its chat shows as threads that ended and were never joined.

#include <gtest/gtest.h>

#include "chat_online_support.h"

using namespace FSpace;

namespace {

using Testing::ChatOnline;

TEST_F(ChatOnline, ShutDownChatsLeaveTheirSessionsToTheirOwners)
{
    chats[0]->sendText_toUser("bye", 0);
    ASSERT_TRUE(heardCount(1, 1));
    ASSERT_TRUE(heardCount(2, 1));
    for (auto& chat : chats) {
        chat->stop();
        chat->shutdown();
    }
    chats.clear();
    for (size_t i = members.size(); i-- > 0;) {
        Testing::ExtendedClient& member = *members[i]->session;
        ASSERT_TRUE(member.disconnectServer()) << i;
        ASSERT_TRUE(member.waitFor([&] { return member.State() == FComSession::StateDisconnected; }, kWaitMs))
            << i;
    }
    policies.clear();
    // The room's reference is the last one.
    for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_TRUE(wait(i, [&] { return members[i]->session.getRefCount() == 1; }))
            << i << ": " << members[i]->session.getRefCount();
    }
}

}  // namespace
