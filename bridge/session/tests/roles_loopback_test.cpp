// Participants' roles and role changes on real clients of a loopback
// meeting: the first is the moderator.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComSessionLogger.h"
#include "FOCTypes.h"
#include "SessionQueries.h"
#include "bridge_loopback_kit.h"
#include "policy_clients_support.h"

using namespace FSpace;

namespace {

// Every test starts with three participants of its own, joined over TCP. Roles are changed and
// read from the side of member 0, and ids[n] is the client id of members[n].
class SessionRoles : public Testing::PolicyClientsTest {
protected:
    void SetUp() override { join({Way::Tcp, Way::Tcp, Way::Tcp}); }

    FComExtendedSession& moderatorSession() { return *members[0]->session; }
    int state(int clientId) { return FUserListHelper::getClientPermissionState(&moderatorSession(), clientId); }
    // Waits until the moderator's own view shows the state.
    bool becomes(int clientId, int wanted)
    {
        // The state is read again each time the condition is evaluated, because a role change
        // reaches this view some time after the call that asked for it.
        return wait(0, [&] { return state(clientId) == wanted; });
    }
};

TEST_F(SessionRoles, StatesFollowModeratorAndPolicy)
{
    // Clients 1 and 2 get opposite settings, so an answer that ignored the id would fail for one
    // of them. The moderator's own active setting is left alone, yet the state shown for it is
    // Moderator.
    policy(0).Active(ids[1], true);
    policy(0).Active(ids[2], false);
    EXPECT_TRUE(becomes(ids[0], FUserListHelper::Moderator));
    EXPECT_TRUE(becomes(ids[1], FUserListHelper::ActiveUser));
    EXPECT_TRUE(becomes(ids[2], FUserListHelper::PassiveUser));
    EXPECT_TRUE(FUserListHelper::isClientPermissionStateModerator(&moderatorSession(), ids[0]));
    EXPECT_TRUE(FUserListHelper::isClientPermissionStateActive(&moderatorSession(), ids[1]));
    EXPECT_TRUE(FUserListHelper::isClientPermissionStatePassive(&moderatorSession(), ids[2]));
    // The offset gives an id that none of the three holds, so the result is NoClient and not a
    // default role.
    EXPECT_EQ(state(ids[2] + 1000), FUserListHelper::NoClient);
}

TEST_F(SessionRoles, RoleChangesApplyTheGroupsJoinDefaults)
{
    // The two defaults are crossed on purpose: mute for active users, park for passive ones. Each
    // client must then show its own group's default and not the other's, which tells a correct
    // lookup from one that applies both.
    policy(0).DefaultMuted(FComSessionPermissionManagerKmo::RoleActive, true);
    policy(0).DefaultParked(FComSessionPermissionManagerKmo::RolePassive, true);
    ASSERT_TRUE(makeClientUser(moderatorSession(), ids[1], true));
    ASSERT_TRUE(makeClientUser(moderatorSession(), ids[2], false));
    EXPECT_TRUE(becomes(ids[1], FUserListHelper::ActiveUser));
    EXPECT_TRUE(becomes(ids[2], FUserListHelper::PassiveUser));
    EXPECT_TRUE(policy(0).Muted(ids[1]));
    EXPECT_FALSE(policy(0).Parked(ids[1]));
    EXPECT_TRUE(policy(0).Parked(ids[2]));
    EXPECT_FALSE(policy(0).Muted(ids[2]));
    // An unknown id is reported by the return value, so callers can tell it from a change that was
    // made.
    EXPECT_FALSE(makeClientUser(moderatorSession(), ids[2] + 1000, true));
}

TEST_F(SessionRoles, AModeratorMadeActiveLosesTheModeratorRoleFirst)
{
    ASSERT_TRUE(moderatorSession().setMaster(ids[1], false));
    // The wait matters: without it the next call could still find an ordinary participant, and the
    // case would go untested.
    ASSERT_TRUE(becomes(ids[1], FUserListHelper::Moderator));
    ASSERT_TRUE(makeClientUser(moderatorSession(), ids[1], true));
    // A client holding the moderator role is shown as Moderator, so ActiveUser can appear only
    // once that role has been taken away.
    EXPECT_TRUE(becomes(ids[1], FUserListHelper::ActiveUser));
}

TEST_F(SessionRoles, JoinDefaultsMuteAndParkButNeverUndo)
{
    policy(0).Active(ids[1], false);
    ASSERT_TRUE(becomes(ids[1], FUserListHelper::PassiveUser));
    // The mute is set by hand while the passive group's mute default is false. Applying the
    // defaults must park the client and leave it muted: a default of true is applied, one of false
    // is not used to lift anything.
    policy(0).Muted(ids[1], true);
    policy(0).DefaultParked(FComSessionPermissionManagerKmo::RolePassive, true);
    policy(0).DefaultMuted(FComSessionPermissionManagerKmo::RolePassive, false);
    setClientDefaultPermissions(moderatorSession(), ids[1]);
    EXPECT_TRUE(policy(0).Parked(ids[1]));
    EXPECT_TRUE(policy(0).Muted(ids[1]));
    // The moderator is left alone.
    policy(0).DefaultParked(FComSessionPermissionManagerKmo::RoleActive, true);
    // Parking is now the default for both groups, so whichever one the moderator might be counted
    // in, staying unparked shows that it was skipped.
    policy(0).DefaultParked(FComSessionPermissionManagerKmo::RolePassive, true);
    setClientDefaultPermissions(moderatorSession(), ids[0]);
    EXPECT_FALSE(policy(0).Parked(ids[0]));
}

TEST_F(SessionRoles, SharedWindowsAreLoggedForEveryone)
{
    // Two separate logs, one on the sharing side and one on another participant, show both ends of
    // the same two calls.
    FRef<FComSessionLogger> localRef(new kmo_bridge_test::EntryLog());
    FRef<FComSessionLogger> remoteRef(new kmo_bridge_test::EntryLog());
    moderatorSession().attachLogger(localRef);
    members[1]->session->attachLogger(remoteRef);
    logWindowSharingState(moderatorSession(), FGStr<wchar_t>(L"Editor \xc3\xa4"), true);
    logWindowSharingState(moderatorSession(), FGStr<wchar_t>(L"Screen 1"), false);
    const auto& seen = dynamic_cast<kmo_bridge_test::EntryLog&>(*remoteRef);
    // The entries reach the other client over the connection, so they have to be waited for,
    // whereas the sender's own log is compared straight away.
    ASSERT_TRUE(wait(1, [&] { return seen.lines().size() >= 2; }));
    const std::string me = std::to_string(ids[0]);
    // The window-sharing option, with the local and remote bits the manager adds.
    EXPECT_EQ(dynamic_cast<kmo_bridge_test::EntryLog&>(*localRef).lines(),
              (std::vector<std::string>{"4 " + me + ">" + me + " LOG_DESKTOP_SHARING_WINDOW_STARTED 1664 local [Editor \xc3\xa4]",
                                        "4 " + me + ">" + me + " LOG_DESKTOP_SHARING_WINDOW_STOPPED 1664 local [Screen 1]"}));
    // The wait accepts two or more lines; this rejects a third that has arrived by now, such as a
    // duplicate entry.
    EXPECT_EQ(seen.lines().size(), 2u);
    for (const std::string& line : seen.lines()) {
        EXPECT_NE(line.find("LOG_DESKTOP_SHARING_WINDOW_"), std::string::npos) << line;
        // The receiving side marks its entries as received, where the sender's carry the word
        // local.
        EXPECT_NE(line.find(" received"), std::string::npos) << line;
    }
}

}  // namespace
