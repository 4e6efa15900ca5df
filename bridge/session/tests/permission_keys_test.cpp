// The product policy's permissions by the user interface's text keys, as
// far as a policy bound to no session answers them.

#include <gtest/gtest.h>

#include <string>

#include "SessionPermissionKeys.h"

using namespace FSpace;

namespace {

TEST(PermissionKeys, WithoutPolicyEverythingReadsFalse)
{
    EXPECT_FALSE(getGroupPermission(nullptr, "ChatAllowed", "ActiveUser"));
    setGroupPermission(nullptr, "ChatAllowed", "ActiveUser", true);
    EXPECT_FALSE(getSessionPermission(nullptr, "ClientHasChat"));
    EXPECT_FALSE(getClientPermission(nullptr, "ClientMuted", 0));
    setClientPermission(nullptr, "ClientMuted", 0, true);
    EXPECT_FALSE(getClientPermission(nullptr, "ClientMuted", 0));
}

TEST(PermissionKeys, SessionWideKeysReadTheirOwnFlag)
{
    FOCPolicy policy(false);
    const struct {
        const char* key;
        FOCPolicy::Bindable flag;
    } flags[] = {
        {"ClientHasChat", policy.bindableClientHasChat()},
        {"ClientHasFileboard", policy.bindableClientHasFileboard()},
        {"ClientHasVideo", policy.bindableClientHasVideo()},
        {"ClientHasAudio", policy.bindableClientHasAudio()},
        {"SessionAlwaysConfirm", policy.bindableAlwaysConfirm()},
        {"ZoomAllowed", policy.bindableDesktopSharing_AllowZoom()},
        {"RenameClientsAllowed", policy.bindableRenameAllowed()},
    };
    for (const auto& on : flags) {
        SCOPED_TRACE(on.key);
        on.flag->setValue(true);
        for (const auto& f : flags) {
            EXPECT_EQ(getSessionPermission(&policy, f.key), &f == &on) << f.key;
        }
        on.flag->setValue(false);
    }
    // No flag of its own: false even when every group may use the whiteboard.
    for (const auto& f : flags) {
        f.flag->setValue(true);
    }
    policy.WhiteboardAllowed(true, true);
    policy.WhiteboardAllowed(false, true);
    for (const char* key : {"ClientHasWhiteboard", "Test", "clienthaschat", ""}) {
        EXPECT_FALSE(getSessionPermission(&policy, key)) << key;
    }
}

TEST(PermissionKeys, PerClientKeysWithoutParticipantsReadFalse)
{
    // A policy bound to no session knows no participant: every allowance
    // and mark of client 0 reads false, as do keys it does not name.
    FOCPolicy policy(false);
    policy.ChatAllowed(true, true);
    policy.ChatAllowed(false, true);
    for (const char* key : {"ChatAllowed", "ClientMuted", "ClientParked", "Test", "ClientHasChat"}) {
        EXPECT_FALSE(getClientPermission(&policy, key, 0)) << key;
    }
}

}  // namespace
