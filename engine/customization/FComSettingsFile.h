#pragma once

// Turns the module configuration's block for the kind of session being
// opened into that session's defaults: a record of 148 flags that the
// product permission policy publishes to every participant, whether new
// participants start active, and the default colour mode.
//
// The object keeps its own copy of the configuration, taken when it is made:
// later changes to the application's record do not reach a session that is
// already set up.
//
// Threads: the thread of the session object that owns it. It takes no lock
// of its own; the policy and the session guard their state.

#include "FComSession.h"
#include "FComSessionPermissionKmo.h"
#include "KmoCustomization.h"

namespace FSpace {

class FComSettingsFile {
public:
    using Policy = FComSessionPermissionManagerKmo;

    // The kind of session; the same numbers select a profile block.
    enum SessionType : int {
        SessionUserDefined = 0,
        SessionSupport = 1,
        SessionPresentation = 2,
        SessionConference = 3,
        SessionRemote = 4,
    };

    explicit FComSettingsFile(const Customization& settings);
    virtual ~FComSettingsFile();
    FComSettingsFile(const FComSettingsFile&) = delete;
    FComSettingsFile& operator=(const FComSettingsFile&) = delete;

    // The type named by strProfile: an exact, case-sensitive match of
    // "support" gives support, "conference" and "presentation" give
    // conference; anything else, empty included, gives user-defined.
    // (Configuration files in use rely on "presentation" selecting the
    // conference profile.)
    SessionType getSettingsSessionType() const;
    // The configuration this file was made from.
    const Customization& configuration() const { return m_settings; }

    // On the master only: publishes the built-in record, then for support,
    // conference and remote the profile's record (and, for the first two,
    // the default-active flag and the "DEFCOLORMODE" slot). Returns when
    // published or when there is nothing to do: no session, no manager, a
    // manager that is not the product policy (logged), no local participant
    // or no master permission. Writes outside the in-session state are lost.
    void prepareSessionPermission(FReference<FComSession> session, SessionType type);

    // Publishes the built-in record through policy when the session's local
    // participant holds the master permission. Uses no state of ours.
    static void prepareDefaultSettings(FReference<FComSession> session, FRef<Policy> policy);

    // Refreshes the per-profile blocks from the kept copy.
    void initProfileSettingsFromXMLSettings();

    // The record of a session without a profile.
    static Policy::Defaults builtInDefaults();

private:
    // What one profile contributes: the bytes of its chain (others unused),
    // the default-active flag and the default colour mode.
    struct ProfileBlock {
        Policy::Defaults flags;
        bool newUsersActive = false;
        int defaultColorMode = 0;
    };
    enum Profile : int { ProfileSupport = 0, ProfileConference = 1, ProfileRemote = 2, ProfileCount = 3 };

    // Copies the bytes profile's chain sets from its block into record.
    void applyChain(Profile profile, Policy::Defaults& record) const;

    const Customization m_settings;
    ProfileBlock m_blocks[ProfileCount];
};

}  // namespace FSpace
