// The product permission policy between real clients of the loopback
// server: a moderator over TCP, one participant over plain HTTP and one over
// Fast HTTPS, each with the policy its session binds when it goes online.
// A sharing request reaches its participant as an access request, which it
// answers. Audio is controlled from outside on every client; the HTTP participant
// has audio controls, the Fast HTTPS one has not.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FComAccessControl.h"
#include "FComSessionPermissionKmo.h"
#include "permission_policy_support.h"
#include "permission_support.h"
#include "policy_clients_support.h"

namespace FSpace {
namespace {

using Testing::BindableLog;
using Testing::Policy;
using V = std::vector<std::string>;

class PolicyClients : public Testing::PolicyClientsTest {
protected:
    // Audio is controlled from outside everywhere; only the HTTP participant
    // has audio controls.
    void SetUp() override
    {
        join({Way::Tcp, Way::Http, Way::FastHttps},
             [](Way way, FSessionSettings& settings, FSpace::Server::LoopbackSessionMeetings::LinkProfile& profile) {
                 settings.bAudioControlsExternal = true;
                 profile.audioControls = way == Way::Http;
             });
    }

    static std::map<std::string, bool> expected(const Policy::Defaults& record, bool master,
                                                const std::map<std::string, bool>& overrides = {})
    {
        return Testing::expectedBindables(record, master, overrides);
    }
    std::map<std::string, bool> values(size_t i) { return Testing::bindableValues(policy(i)); }
};

TEST_F(PolicyClients, DefaultsReachEveryParticipantForItsRoleAndFollowTheMaster)
{
    const Policy::Defaults record = Testing::builtInDefaults();
    policy(0).loadDefaults(record);
    EXPECT_EQ(values(0), expected(record, true));
    for (size_t i = 1; i < 3; ++i) {
        // The allowances come after the settings.
        EXPECT_TRUE(wait(i, [&] {
            return values(i) == expected(record, false) && policy(i).ChatAllowed(true) &&
                   policy(i).VideoAllowed(true) && policy(i).FileboardAllowed(true);
        })) << i;
        EXPECT_FALSE(policy(i).AudioAllowed(true) || policy(i).WhiteboardAllowed(true) ||
                     policy(i).ShowcursorAllowed(true));
    }

    // An own slot of the HTTP participant changes its flags only.
    const std::string zoom = "SETTING_DESKTOPSHARING_ALLOWZOOM_CLIENT";
    policy(0).setSettingBool(Testing::wideName(zoom), ids[1], false);
    const std::map<std::string, bool> own = {{zoom, false}};
    EXPECT_TRUE(wait(1, [&] { return values(1) == expected(record, false, own); }));
    const FMStr<wchar_t> slot = Testing::wideName("SETTING_BOOL_" + zoom);
    EXPECT_TRUE(wait(2, [&] {
        return !members[2]->session->getSlotData(FComSessionSlotKey(slot.c_str(), ids[1]), true);
    }));
    EXPECT_EQ(values(2), expected(record, false));
    EXPECT_EQ(values(0), expected(record, true));

    // The moderator makes the HTTP participant a master: its next
    // participant update moves its suffixed rows to the master settings,
    // one event per changed flag, in evaluation order.
    BindableLog events(policy(1));
    const std::map<std::string, bool> before = values(1);
    const std::map<std::string, bool> after = expected(record, true, own);
    V changes;
    for (const auto& row : Testing::bindablesTable()) {
        if (before.at(row.accessor) != after.at(row.accessor)) {
            changes.push_back(row.accessor + "=" + (after.at(row.accessor) ? "1" : "0"));
        }
    }
    ASSERT_FALSE(changes.empty());
    ASSERT_TRUE(members[0]->session->setMaster(ids[1], false));
    EXPECT_TRUE(wait(1, [&] { return values(1) == after; }));
    EXPECT_EQ(events.take(), changes);
    // The others keep theirs.
    EXPECT_EQ(values(2), expected(record, false));
}

TEST_F(PolicyClients, OnlyTheModeratorSetsRolesAndAudioNeedsControls)
{
    policy(0).Active(ids[2], true);
    EXPECT_TRUE(wait(2, [&] { return policy(2).Active(0); }));
    policy(0).Active(ids[2], false);
    EXPECT_TRUE(wait(2, [&] { return !policy(2).Active(0); }));
    EXPECT_TRUE(policy(0).Active(0));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait(i, [&] { return !policy(i).Active(ids[2]); })) << i;
    }

    // A participant's calls write nothing.
    policy(1).Active(ids[2], true);
    policy(1).Parked(ids[1], true);
    fence(L"roles");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(policy(i).Active(ids[2])) << i;
        EXPECT_FALSE(policy(i).Parked(ids[1])) << i;
    }

    // With external audio the moderator parks and mutes only the HTTP
    // participant, which has audio controls.
    policy(0).Parked(ids[1], true);
    policy(0).Muted(ids[1], true);
    policy(0).Parked(ids[2], true);
    policy(0).Muted(ids[2], true);
    fence(L"audio");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(policy(i).Parked(ids[1]) && policy(i).Muted(ids[1])) << i;
        EXPECT_FALSE(policy(i).Parked(ids[2]) || policy(i).Muted(ids[2])) << i;
        EXPECT_FALSE(policy(i).getAccepted(Policy::ParkedKey(ids[2]))) << i;
    }
    EXPECT_TRUE(policy(1).Parked(0));
    EXPECT_FALSE(policy(2).Muted(0));
}

TEST_F(PolicyClients, SharingAndControlMarksReachEveryone)
{
    policy(0).loadDefaults(Testing::builtInDefaults());
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(wait(i, [&] { return policy(i).ChatAllowed(true); })) << i;
    }
    // A participant is asked first: the request reaches it as an access
    // request, which it accepts.
    FRef<FComAccessControl> control(new FComAccessControl(members[1]->session->StateMap()));
    Testing::AccessEventLog access(control);
    policy(0).setSharing(ids[1]);
    const std::string desktop = "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP";
    const V asked = access.take(1, kWaitMs);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), Testing::AccessEventLog::line(FComAccessControl::ActionPending, 1, desktop, 0, ids[1]));
    bool requested = false;
    EXPECT_TRUE(wait(1, [&] { return !policy(1).isSharing(0, requested) && requested; }));
    ASSERT_TRUE(control->setObjectAccepted(1, false));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait(i, [&] { return policy(i).isSharing(ids[1], requested); })) << i;
    }

    // Without confirmation from participants the next sharer is marked at
    // once and the old mark goes.
    Policy::Defaults record = Testing::builtInDefaults();
    record.flags[22] = 1;
    policy(0).loadDefaults(record);
    EXPECT_TRUE(policy(0).bindableDesktopSharing_NoConfirmation_FromClient()->Value());
    policy(0).setSharing(ids[2]);
    EXPECT_TRUE(policy(0).getAccepted(Policy::ShareDesktopKey(ids[2])));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait(i, [&] {
            bool asked = true;
            return policy(i).isSharing(ids[2], requested) && !policy(i).isSharing(ids[1], asked) && !asked;
        })) << i;
    }

    // The HTTP participant shares again, the Fast HTTPS one controls: once
    // it asks for access to the sharer's desktop it is a controller
    // everywhere, and the sharer is controlled once it grants the access.
    policy(0).setSharing(ids[1]);
    policy(0).setControlling(ids[2]);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait(i, [&] {
            return policy(i).getAccepted(Policy::ControlKey(ids[2])) && policy(i).isSharing(ids[1], requested);
        })) << i;
        EXPECT_FALSE(policy(i).isController(ids[2])) << i;
    }
    policy(2).request(Policy::AccessKey(ids[1]));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait(i, [&] { return policy(i).isController(ids[2]); })) << i;
        EXPECT_FALSE(policy(i).isController(ids[1])) << i;
        EXPECT_FALSE(policy(i).isControlled(ids[1], requested)) << i;
        EXPECT_TRUE(requested) << i;
    }
    policy(1).setAccepted(Policy::AccessKey(ids[1]), true);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait(i, [&] { return policy(i).isControlled(ids[1], requested); })) << i;
        EXPECT_TRUE(policy(i).isController(ids[2])) << i;
    }
}

}  // namespace
}  // namespace FSpace
