// The policy's permissions by the user interface's text keys, on the
// policies of real clients of a loopback meeting: the first is the
// moderator, whose writes reach the other.

#include <gtest/gtest.h>

#include <string>

#include "SessionPermissionKeys.h"
#include "policy_clients_support.h"

using namespace FSpace;

namespace {

// Drives the text-key permission functions on the policies of two joined clients. Most tests write
// through the first client's policy, pass a fence, and then read the second client's policy to see
// what arrived. Others read the writer's own policy straight after the write, without a fence. The
// feature keys below are walked by the group test, which also looks for writes that land on a
// neighbouring key.
const char* const FeatureKeys[] = {"ChatAllowed",  "FileboardAllowed",  "VideoAllowed",
                                   "AudioAllowed", "WhiteboardAllowed", "ShowcursorAllowed"};

class PermissionKeysOnline : public Testing::PolicyClientsTest {
protected:
    // Every test gets a fixture of its own, so both clients join again and the step count
    // restarts.
    void SetUp() override { join({Way::Tcp, Way::Tcp}); }

    FOCPolicy* moderator() { return &policy(0); }
    FOCPolicy* member() { return &policy(1); }
    // A fence of its own for every step, so that each waits for its writes.
    void step()
    {
        // The counter is raised before use, giving step1, step2 and so on, so no two fences in a
        // test share a name.
        fence((L"step" + std::to_wstring(++m_steps)).c_str());
    }

private:
    int m_steps = 0;
};

TEST_F(PermissionKeysOnline, GroupAllowancesGoToTheirFeatureAndRole)
{
    for (const char* key : FeatureKeys) {
        SCOPED_TRACE(key);
        setGroupPermission(moderator(), key, "ActiveUser", true);
        setGroupPermission(moderator(), key, "PassiveUser", false);
        step();
        EXPECT_TRUE(getGroupPermission(member(), key, "ActiveUser"));
        EXPECT_FALSE(getGroupPermission(member(), key, "PassiveUser"));
        // Needs every other feature to be off for active users: those still to come must start
        // that way, and those already done were switched off at the end of their pass.
        for (const char* other : FeatureKeys) {
            if (std::string(other) != key) {
                EXPECT_FALSE(getGroupPermission(member(), other, "ActiveUser")) << other;
            }
        }
        // The swapped values show that both roles can be turned on and off, and they clear the
        // active allowance before the next key's pass.
        setGroupPermission(moderator(), key, "ActiveUser", false);
        setGroupPermission(moderator(), key, "PassiveUser", true);
        step();
        EXPECT_FALSE(getGroupPermission(member(), key, "ActiveUser"));
        EXPECT_TRUE(getGroupPermission(member(), key, "PassiveUser"));
        setGroupPermission(moderator(), key, "PassiveUser", false);
    }
    // The policy's own names for two of them.
    setGroupPermission(moderator(), "WhiteboardAllowed", "ActiveUser", true);
    // In the policy's own getters the argument is the role, true for active and false for passive,
    // so the last check shows that the passive write left the active role alone.
    setGroupPermission(moderator(), "ShowcursorAllowed", "PassiveUser", true);
    EXPECT_TRUE(moderator()->WhiteboardAllowed(true));
    EXPECT_TRUE(moderator()->ShowcursorAllowed(false));
    EXPECT_FALSE(moderator()->ShowcursorAllowed(true));
}

TEST_F(PermissionKeysOnline, NewClientsInGroupOnlyMovesOnTrue)
{
    setGroupPermission(moderator(), "NewClientsInGroup", "ActiveUser", true);
    EXPECT_TRUE(moderator()->DefaultActive());
    // Both group keys read one default, so exactly one of them is true at a time.
    EXPECT_TRUE(getGroupPermission(moderator(), "NewClientsInGroup", "ActiveUser"));
    EXPECT_FALSE(getGroupPermission(moderator(), "NewClientsInGroup", "PassiveUser"));
    // false for the active group leaves the default where it was.
    setGroupPermission(moderator(), "NewClientsInGroup", "ActiveUser", false);
    EXPECT_TRUE(moderator()->DefaultActive());
    setGroupPermission(moderator(), "NewClientsInGroup", "PassiveUser", true);
    EXPECT_FALSE(moderator()->DefaultActive());
    EXPECT_TRUE(getGroupPermission(moderator(), "NewClientsInGroup", "PassiveUser"));
    EXPECT_FALSE(getGroupPermission(moderator(), "NewClientsInGroup", "ActiveUser"));
}

TEST_F(PermissionKeysOnline, NewClientsMutedAndParkedPerGroup)
{
    // Each mark is set for a different role, so a mix-up of the two keys or the two groups would
    // fail a check below.
    setGroupPermission(moderator(), "NewClientsMuted", "PassiveUser", true);
    setGroupPermission(moderator(), "NewClientsParked", "ActiveUser", true);
    step();
    EXPECT_TRUE(member()->DefaultMuted(FOCPolicy::RolePassive));
    EXPECT_FALSE(member()->DefaultMuted(FOCPolicy::RoleActive));
    EXPECT_TRUE(member()->DefaultParked(FOCPolicy::RoleActive));
    EXPECT_FALSE(member()->DefaultParked(FOCPolicy::RolePassive));
    EXPECT_TRUE(getGroupPermission(member(), "NewClientsMuted", "PassiveUser"));
    EXPECT_FALSE(getGroupPermission(member(), "NewClientsMuted", "ActiveUser"));
    EXPECT_TRUE(getGroupPermission(member(), "NewClientsParked", "ActiveUser"));
    EXPECT_FALSE(getGroupPermission(member(), "NewClientsParked", "PassiveUser"));
}

TEST_F(PermissionKeysOnline, UnknownKeysAndGroupsReadFalseAndWriteNothing)
{
    // Both values start as true, so a wrongly accepted write would have something to change.
    moderator()->ChatAllowed(true, true);
    moderator()->DefaultActive(true);
    const struct {
        const char* key;
        const char* group;
    } ignored[] = {
        {"ChatAllowed", "activeuser"}, {"ChatAllowed", "Active"}, {"ChatAllowed", ""},
        {"chatallowed", "ActiveUser"}, {"Test", "ActiveUser"},   {"NewClientsInGroup", "passiveuser"},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(std::string(c.key) + "/" + c.group);
        EXPECT_FALSE(getGroupPermission(moderator(), c.key, c.group));
        // For NewClientsInGroup only true can move the default, so true is written there: taking
        // passiveuser for PassiveUser would turn DefaultActive off. The chat rows get false, which
        // would clear ChatAllowed.
        setGroupPermission(moderator(), c.key, c.group, c.key[0] == 'N');
        setGroupPermission(moderator(), c.key, c.group, false);
        EXPECT_TRUE(moderator()->ChatAllowed(true));
        EXPECT_TRUE(moderator()->DefaultActive());
    }
}

TEST_F(PermissionKeysOnline, PerClientKeysFollowTheParticipant)
{
    const int memberId = ids[1];
    // Puts the member in the active group, so the ActiveUser allowances written next decide what
    // it may use.
    moderator()->Active(memberId, true);
    setGroupPermission(moderator(), "ChatAllowed", "ActiveUser", true);
    // Video stays off for active users to the end, so the final check on the moderator's id cannot
    // pass through this group allowance.
    setGroupPermission(moderator(), "VideoAllowed", "ActiveUser", false);
    setClientPermission(moderator(), "ClientMuted", memberId, true);
    setClientPermission(moderator(), "ClientParked", memberId, true);
    // Not a per-client key: nothing.
    setClientPermission(moderator(), "ChatAllowed", memberId, false);
    step();
    EXPECT_TRUE(getClientPermission(moderator(), "ChatAllowed", memberId));
    EXPECT_FALSE(getClientPermission(moderator(), "VideoAllowed", memberId));
    EXPECT_TRUE(getClientPermission(moderator(), "ClientMuted", memberId));
    EXPECT_TRUE(getClientPermission(moderator(), "ClientParked", memberId));
    // The member reads its own marks as client 0.
    EXPECT_TRUE(wait(1, [&] { return getClientPermission(member(), "ClientMuted", 0); }));
    EXPECT_TRUE(getClientPermission(member(), "ClientParked", 0));
    EXPECT_FALSE(getClientPermission(member(), "Test", 0));
    // Clearing one mark must leave the other: the member is no longer muted but still parked.
    setClientPermission(moderator(), "ClientMuted", memberId, false);
    EXPECT_FALSE(getClientPermission(moderator(), "ClientMuted", memberId));
    EXPECT_TRUE(getClientPermission(moderator(), "ClientParked", memberId));
    // A moderator may use everything.
    EXPECT_TRUE(getClientPermission(member(), "VideoAllowed", ids[0]));
}

}  // namespace
