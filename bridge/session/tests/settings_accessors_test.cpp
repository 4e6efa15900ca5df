// The getters of the module configuration, each with its default and one
// value from a configuration, and the getters that depend on the session.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FOCSettings.h"

using namespace FSpace;

namespace {

// A session that answers as the test says.
class TestSession : public FOCSession {
public:
    // Both answers are fixed at construction, so one getter can be asked about the same session
    // type once as master and once as participant.
    TestSession(int type, bool localIsMaster) : m_type(type), m_master(localIsMaster) {}
    int getSessionType() const override { return m_type; }
    // An arbitrary id; what counts is that isClientMaster below recognises the same one.
    unsigned getLocalClientId() const override { return 7; }
    // True only for the local id, so a getter that passes any other id gets the participant's
    // answer even when the local client is the master.
    bool isClientMaster(unsigned clientId) const override { return m_master && clientId == 7; }

private:
    int m_type;
    bool m_master;
};

using Configure = std::function<void(Customization&)>;
using Getter = std::function<double(const FOCSettings&)>;

// Each getter is read twice on one object, before and after its member is changed, which covers
// the default and the configured value together.
TEST(SettingsAccessors, PlainGetters)
{
    struct Case {
        const char* name;
        // Returning double lets switches, counts, colours and fractions share one table; true and
        // false become 1 and 0.
        Getter get;
        double byDefault;
        // Changes just the members the row is about and leaves the others at their defaults.
        Configure set;
        double configured;
    };
    // The button mask works crosswise: with 4 support is off and conference on, with 1 the
    // reverse, and by default both are allowed. Some rows therefore expect the same value before
    // and after, to show that the other bit does not switch the button off. A confirmation timeout
    // of 0 is passed on as 0 and not replaced by the default of 10. Transparency is the percentage
    // divided by 100 and is not limited, so 150 gives 1.5; any range check is left to the user of
    // the value.
    const Case cases[] = {
        {"isSupportAllowed", [](const FOCSettings& s) { return s.isSupportAllowed(); }, 1,
         [](Customization& c) { c.iButtonMask = 4; }, 0},
        {"isSupportAllowed mask 1", [](const FOCSettings& s) { return s.isSupportAllowed(); }, 1,
         [](Customization& c) { c.iButtonMask = 1; }, 1},
        {"isConferenceAllowed", [](const FOCSettings& s) { return s.isConferenceAllowed(); }, 1,
         [](Customization& c) { c.iButtonMask = 1; }, 0},
        {"isConferenceAllowed mask 4", [](const FOCSettings& s) { return s.isConferenceAllowed(); }, 1,
         [](Customization& c) { c.iButtonMask = 4; }, 1},
        {"isConferencePlanningAllowed", [](const FOCSettings& s) { return s.isConferencePlanningAllowed(); }, 1,
         [](Customization& c) { c.flagNoSessionPlanner = true; }, 0},
        {"remoteClientConfirmationTimeout",
         [](const FOCSettings& s) { return s.remoteClientConfirmationTimeout(); }, 10,
         [](Customization& c) { c.iREConfirmationTimeout = 0; }, 0},
        {"remoteClientConfirmationOK", [](const FOCSettings& s) { return s.remoteClientConfirmationOK(); }, 0,
         [](Customization& c) { c.flagREConfirmationTimeoutConfirm = true; }, 1},
        {"stopKey", [](const FOCSettings& s) { return s.stopKey(); }, 122,
         [](Customization& c) { c.iStopKeyMac = 53; }, 53},
        {"stopKeyModifiers", [](const FOCSettings& s) { return s.stopKeyModifiers(); }, 0,
         [](Customization& c) { c.iStopKeyModifier = 0x180000; }, 0x180000},
        {"logPopUpDisabled", [](const FOCSettings& s) { return s.logPopUpDisabled(); }, 0,
         [](Customization& c) { c.flagNoLogPopup = true; }, 1},
        {"usePrivilegedHelper", [](const FOCSettings& s) { return s.usePrivilegedHelper(); }, 0,
         [](Customization& c) { c.flagMacUsePrivilegedHelper = true; }, 1},
        {"sendFastPackets", [](const FOCSettings& s) { return s.sendFastPackets(); }, 1,
         [](Customization& c) { c.flagSendFastPackets = false; }, 0},
        {"startAudioPlaybackOnStartup", [](const FOCSettings& s) { return s.startAudioPlaybackOnStartup(); }, 0,
         [](Customization& c) { c.flagSpeakerOnStartup = true; }, 1},
        {"transmitDesktopDefault", [](const FOCSettings& s) { return s.transmitDesktopDefault(); }, 1,
         [](Customization& c) { c.flagStdTransmitDesktop = false; }, 0},
        {"transmitNewAppsDefault", [](const FOCSettings& s) { return s.transmitNewAppsDefault(); }, 0,
         [](Customization& c) { c.flagStdTransmitNewApps = true; }, 1},
        {"transmitSideBarDefault", [](const FOCSettings& s) { return s.transmitSideBarDefault(); }, 0,
         [](Customization& c) { c.flagStdTransmitSidebar = true; }, 1},
        {"transmitTaskBarDefault", [](const FOCSettings& s) { return s.transmitTaskBarDefault(); }, 1,
         [](Customization& c) { c.flagStdTransmitTaskbar = false; }, 0},
        {"closeConferenceSessionAfterLastClient",
         [](const FOCSettings& s) { return s.closeConferenceSessionAfterLastClient(); }, 0,
         [](Customization& c) { c.flagConferenceCloseSessionAfterLastClient = true; }, 1},
        {"closeSupportSessionAfterLastClient",
         [](const FOCSettings& s) { return s.closeSupportSessionAfterLastClient(); }, 1,
         [](Customization& c) { c.flagSupportCloseSessionAfterLastClient = false; }, 0},
        {"autoLockSupportSession", [](const FOCSettings& s) { return s.autoLockSupportSession(); }, 0,
         [](Customization& c) { c.flagSupportAutoLockSession = true; }, 1},
        {"supportAlwaysConfirmAccessRequest",
         [](const FOCSettings& s) { return s.supportAlwaysConfirmAccessRequest(); }, 1,
         [](Customization& c) { c.flagSupportAlwaysConfirm = false; }, 0},
        {"conferenceAlwaysConfirmAccessRequest",
         [](const FOCSettings& s) { return s.conferenceAlwaysConfirmAccessRequest(); }, 0,
         [](Customization& c) { c.flagConferenceAlwaysConfirm = true; }, 1},
        // Colours pass unchanged, red in the low byte.
        {"desktopSharingWindowFrameColor", [](const FOCSettings& s) { return s.desktopSharingWindowFrameColor(); },
         0x0000FF00, [](Customization& c) { c.clrDesktopSharingWindowFrames = 0x00123456; }, 0x00123456},
        {"desktopSharingMonitorFrameColor", [](const FOCSettings& s) { return s.desktopSharingMonitorFrameColor(); },
         0x000000FF, [](Customization& c) { c.clrDesktopSharingMonitorFrames = 0x00FF0000; }, 0x00FF0000},
        {"desktopSharingWindowFrameSize", [](const FOCSettings& s) { return s.desktopSharingWindowFrameSize(); }, 10,
         [](Customization& c) { c.iDesktopSharingFrameBorderSize = 3; }, 3},
        {"desktopSharingWindowFrameTransparency 0",
         [](const FOCSettings& s) { return s.desktopSharingWindowFrameTransparency(); }, 0.5f,
         [](Customization& c) { c.iDesktopSharingFrameTransparencyPercent = 0; }, 0.0f},
        {"desktopSharingWindowFrameTransparency 100",
         [](const FOCSettings& s) { return s.desktopSharingWindowFrameTransparency(); }, 0.5f,
         [](Customization& c) { c.iDesktopSharingFrameTransparencyPercent = 100; }, 1.0f},
        {"desktopSharingWindowFrameTransparency 150",
         [](const FOCSettings& s) { return s.desktopSharingWindowFrameTransparency(); }, 0.5f,
         [](Customization& c) { c.iDesktopSharingFrameTransparencyPercent = 150; }, 1.5f},
        {"defaultVideoQuality", [](const FOCSettings& s) { return s.defaultVideoQuality(); }, 2,
         [](Customization& c) { c.iDefaultVideoQuality = 4; }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, since the changes made through getSettingsClass() would
        // otherwise reach the next row's default check.
        const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
        // Compares as float, which suits the transparency values. The whole numbers in the table,
        // colours included, are below 2^24 and so lose nothing in the conversion.
        EXPECT_FLOAT_EQ(c.get(*settings), c.byDefault);
        // The member is changed after the getter has already been used once, so the second read
        // also shows that the getter does not hold on to its first answer.
        c.set(settings->getSettingsClass());
        EXPECT_FLOAT_EQ(c.get(*settings), c.configured);
    }
}

// Names the getter a row is about, so that all those taking a session can share one table and one
// loop.
enum Ask { Recording, Invitation, FadeOut, VideoQuality, ColorMode };

// Passes the session on untouched, null included, so that each getter's own handling of a missing
// session is what gets tested.
double ask(const FOCSettings& s, Ask what, const FOCSession* session)
{
    switch (what) {
    // Two conditions have to hold: the server's recording flag, and the member for the session's
    // type and the client's role. With the server flag off the answer is 0 for each type tested.
    case Recording: return s.isServerRecordingAllowedForSession(session);
    // By default the master may invite in types 0 to 3 but not in type 4, and other participants
    // may not in any of them. One member for each role and type can change that.
    case Invitation: return s.isSendInvitationAllowedForSession(session);
    // Master and participant have separate members here as well. By default only type 1 answers
    // yes, and it does so for both.
    case FadeOut: return s.fadeOutMainbarAfterFirstClientAllowedFor(session);
    // One member for each type serves both roles, so the two expected columns are equal in all of
    // these rows. Type 0 answers no even when its own member is set.
    case VideoQuality: return s.videoQualitySelectionAllowedForSession(session);
    // Configured depths are brought to 8, 16 or 32: 24 comes out as 16 and 4 as 8, while 8, 16 and
    // 32 stay as they are. Type 0, an unlisted type and a null session all give 16, whatever the
    // user-defined member holds.
    case ColorMode: return s.defaultColorMode(session);
    }
    // Reached only by a value without a case above. No row expects -1, so an enumerator added
    // without its case fails the comparison instead of passing unnoticed.
    return -1;
}

// Lies outside the types in the table, which run from -1 to 5, so it cannot be mistaken for a real
// one. The -1 rows need this distance: they test an unknown type on an existing session, not a
// missing session.
constexpr int kNoSession = -100;

TEST(SettingsAccessors, GettersBySession)
{
    struct Case {
        const char* name;
        Configure set;
        Ask what;
        int type;  // kNoSession: a null session
        // Expected answer for the master, then for another participant.
        double master;
        // Not looked at when type is kNoSession, because without a session there is no role to
        // tell apart; those rows repeat the master's value here.
        double client;
    };
    // Changes nothing, so these rows pin down the built-in values and will fail if a default is
    // altered.
    const Configure defaults = [](Customization&) {};
    // Turns on the server's permission alone. The rows using it then show that the members for
    // both roles in types 0 to 4 are on by default.
    const Configure recordingOn = [](Customization& c) { c.flagServerRecording = true; };
    // As the row names show, type 0 is user-defined, 1 support, 2 presentation, 3 conference and 4
    // remote. Types -1 and 5 belong to none of these and check the way out for unknown values: no
    // for the switches, 16 for the colour depth. Several rows share a name, which is why the trace
    // below adds the type.
    const Case cases[] = {
        // Recording is off everywhere until the server allows it.
        {"recording, default", defaults, Recording, 0, 0, 0},
        {"recording, default", defaults, Recording, 1, 0, 0},
        {"recording, default", defaults, Recording, 4, 0, 0},
        {"recording on", recordingOn, Recording, -1, 0, 0},
        {"recording on", recordingOn, Recording, 0, 1, 1},
        {"recording on", recordingOn, Recording, 1, 1, 1},
        {"recording on", recordingOn, Recording, 2, 1, 1},
        {"recording on", recordingOn, Recording, 3, 1, 1},
        {"recording on", recordingOn, Recording, 4, 1, 1},
        {"recording on", recordingOn, Recording, 5, 0, 0},
        {"recording on", recordingOn, Recording, kNoSession, 0, 0},
        {"recording on, remote pair split",
         [](Customization& c) {
             c.flagServerRecording = true;
             // Only the master's member is switched off, so for type 4 the master is refused and
             // the participant still allowed. Were the two roles mixed up, the expected 0 and 1
             // would come out reversed.
             c.flagRemoteFnRecordMaster = false;
         },
         Recording, 4, 0, 1},
        {"recording on, support client off",
         [](Customization& c) {
             c.flagServerRecording = true;
             // The counterpart for type 1: here the participant loses recording and the master
             // keeps it.
             c.flagSupportFnRecordClient = false;
         },
         Recording, 1, 1, 0},
        {"invitation, default", defaults, Invitation, -1, 0, 0},
        {"invitation, default", defaults, Invitation, 0, 1, 0},
        {"invitation, default", defaults, Invitation, 1, 1, 0},
        {"invitation, default", defaults, Invitation, 2, 1, 0},
        {"invitation, default", defaults, Invitation, 3, 1, 0},
        {"invitation, default", defaults, Invitation, 4, 0, 0},
        {"invitation, default", defaults, Invitation, 5, 0, 0},
        {"invitation, default", defaults, Invitation, kNoSession, 0, 0},
        {"invitation, presentation client",
         [](Customization& c) { c.flagPresentationFnSendInvitationClient = true; }, Invitation, 2, 1, 1},
        {"invitation, remote master",
         [](Customization& c) { c.flagRemoteFnSendInvitationMaster = true; }, Invitation, 4, 1, 0},
        {"fade-out, default", defaults, FadeOut, 0, 0, 0},
        {"fade-out, default", defaults, FadeOut, 1, 1, 1},
        {"fade-out, default", defaults, FadeOut, 2, 0, 0},
        {"fade-out, default", defaults, FadeOut, 3, 0, 0},
        {"fade-out, default", defaults, FadeOut, 4, 0, 0},
        {"fade-out, default", defaults, FadeOut, 5, 0, 0},
        {"fade-out, default", defaults, FadeOut, kNoSession, 0, 0},
        {"fade-out, conference master",
         [](Customization& c) { c.flagConferenceFadeOutMainbarAfterFirstClient_Master = true; }, FadeOut, 3, 1, 0},
        {"fade-out, support client off",
         [](Customization& c) { c.flagSupportFadeOutMainbarAfterFirstClient_Client = false; }, FadeOut, 1, 1, 0},
        // Presentation has no fade-out, whatever its members hold.
        {"fade-out, presentation members on",
         [](Customization& c) {
             // Both members are on, so neither role can get its 0 from a member; the answer has to
             // come from the session type itself.
             c.flagPresentationFadeOutMainbarAfterFirstClient_Master = true;
             c.flagPresentationFadeOutMainbarAfterFirstClient_Client = true;
         },
         FadeOut, 2, 0, 0},
        {"video quality, default", defaults, VideoQuality, 1, 0, 0},
        {"video quality, default", defaults, VideoQuality, kNoSession, 0, 0},
        {"video quality, support", [](Customization& c) { c.flagSupportVideoQualitySelectionAllowed = true; },
         VideoQuality, 1, 1, 1},
        {"video quality, presentation",
         [](Customization& c) { c.flagPresentationVideoQualitySelectionAllowed = true; }, VideoQuality, 2, 1, 1},
        {"video quality, conference",
         [](Customization& c) { c.flagConferenceVideoQualitySelectionAllowed = true; }, VideoQuality, 3, 1, 1},
        {"video quality, remote", [](Customization& c) { c.flagRemoteVideoQualitySelectionAllowed = true; },
         VideoQuality, 4, 1, 1},
        {"video quality, user-defined is never asked",
         [](Customization& c) { c.flagUserdefinedVideoQualitySelectionAllowed = true; }, VideoQuality, 0, 0, 0},
        {"video quality, other type",
         [](Customization& c) { c.flagRemoteVideoQualitySelectionAllowed = true; }, VideoQuality, 5, 0, 0},
        {"colour, default", defaults, ColorMode, -1, 16, 16},
        {"colour, default", defaults, ColorMode, 0, 16, 16},
        {"colour, default", defaults, ColorMode, 1, 8, 8},
        {"colour, default", defaults, ColorMode, 2, 8, 8},
        {"colour, default", defaults, ColorMode, 3, 32, 32},
        {"colour, default", defaults, ColorMode, 4, 8, 8},
        {"colour, default", defaults, ColorMode, 5, 16, 16},
        {"colour, default", defaults, ColorMode, kNoSession, 16, 16},
        {"colour 24", [](Customization& c) { c.iSupportDefaultColorMode = 24; }, ColorMode, 1, 16, 16},
        {"colour 4", [](Customization& c) { c.iSupportDefaultColorMode = 4; }, ColorMode, 1, 8, 8},
        {"colour 32", [](Customization& c) { c.iSupportDefaultColorMode = 32; }, ColorMode, 1, 32, 32},
        {"colour 16", [](Customization& c) { c.iRemoteDefaultColorMode = 16; }, ColorMode, 4, 16, 16},
        {"colour presentation 32", [](Customization& c) { c.iPresentationDefaultColorMode = 32; }, ColorMode, 2, 32,
         32},
        {"colour conference 8", [](Customization& c) { c.iConferenceDefaultColorMode = 8; }, ColorMode, 3, 8, 8},
        {"colour user-defined is never read", [](Customization& c) { c.iUserdefinedDefaultColorMode = 32; },
         ColorMode, 0, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", type " << c.type);
        // Rows change different members, so settings shared between them would let one row's
        // change alter the next one's result.
        const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
        c.set(settings->getSettingsClass());
        // A null pointer is passed for this marker, and the loop moves on before a TestSession
        // could be built with the type -100.
        if (c.type == kNoSession) {
            EXPECT_EQ(ask(*settings, c.what, nullptr), c.master);
            continue;
        }
        // The two sessions differ only in the master answer, so any difference between the results
        // below comes from the role.
        const TestSession master(c.type, true);
        const TestSession participant(c.type, false);
        // The suffix tells which of the two roles failed, as both checks share the trace of the
        // row.
        EXPECT_EQ(ask(*settings, c.what, &master), c.master) << "master";
        EXPECT_EQ(ask(*settings, c.what, &participant), c.client) << "participant";
    }
}

// Uses the session class itself in place of the test's subclass, to check the answers it gives
// when nothing stands behind it.
TEST(SettingsAccessors, ASessionWithoutCoreSessionIsUserDefinedAndNotMaster)
{
    const FOCSession bare;
    EXPECT_EQ(bare.getSessionType(), 0);
    // Even its own local id is not the master, so such a session gets the more restricted
    // participant's answers.
    EXPECT_FALSE(bare.isClientMaster(bare.getLocalClientId()));
    const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
    // User-defined: invitations follow the client member (false).
    EXPECT_FALSE(settings->isSendInvitationAllowedForSession(&bare));
    // The depth that type 0 gives in the table above.
    EXPECT_EQ(settings->defaultColorMode(&bare), 16);
}

}  // namespace
