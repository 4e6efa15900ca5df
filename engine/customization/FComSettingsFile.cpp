/*
 * Builds the default permission bytes of support, conference and remote sessions from the
 * customization record and publishes them in the session's policy. prepareSessionPermission()
 * drives it: it loads the built-in defaults, fills m_blocks from the settings, reads the policy's
 * record back, lays the rows of the session's profile over it and loads the result. The table
 * kChain steers both the filling and the laying over, so the two agree on which bytes a profile
 * sets. None of this happens unless the local client holds the master permission.
 */
#include "FComSettingsFile.h"

#include <cwchar>

#include "CNSLog.h"
#include "FComSessionSlot.h"

namespace FSpace {

namespace {

using Policy = FComSessionPermissionManagerKmo;
using Flag = FMemberOf<bool> Customization::*;

// Where a byte of a profile's record comes from.
struct Cell {
    // BuiltIn is the kind of a default-made cell and means that the profile leaves the byte alone.
    enum Kind : unsigned char { BuiltIn, Member, Constant };
    Kind kind = BuiltIn;
    // Set for the Member kind and null otherwise, so the kind has to be checked before it is
    // applied to the settings.
    Flag member = nullptr;
    bool value = false;
};

constexpr Cell member(Flag flag) { return {Cell::Member, flag, false}; }
constexpr Cell constant(bool value) { return {Cell::Constant, nullptr, value}; }
constexpr Cell builtIn() { return {}; }

// One byte of the record as support, conference and remote sessions set it.
struct ChainRow {
    // Index into the flags of the policy's record.
    int byte;
    // Indexed with the Profile values, so the order support, conference, remote has to match that
    // enumeration.
    Cell profile[3];
};

// Rows whose member has the same name after the profile word in all three
// profiles, and rows the remote profile leaves at the built-in value.
#define KMO_ALL(byte, tail)                                                                   \
    {                                                                                         \
        byte,                                                                                 \
        {                                                                                     \
            member(&Customization::flagSupport##tail), member(&Customization::flagConference##tail), \
                member(&Customization::flagRemote##tail)                                      \
        }                                                                                     \
    }
// KMO_NOT_REMOTE(141, AlwaysConfirm) reads flagSupportAlwaysConfirm and
// flagConferenceAlwaysConfirm and gives the remote profile a builtIn() cell, so byte 141 of a
// remote record stays as the policy returned it.
#define KMO_NOT_REMOTE(byte, tail)                                                            \
    {                                                                                         \
        byte,                                                                                 \
        {                                                                                     \
            member(&Customization::flagSupport##tail), member(&Customization::flagConference##tail), builtIn() \
        }                                                                                     \
    }

// A row overrides the built-in value in both directions: byte 44 is built in as 1, yet a support
// session gets 0 there when flagSupportBarSessionMaster is false. A byte without a row, such as 0
// or 39, keeps its built-in 1 in the three profiles. Each byte has one row; with two, the later
// one would win.
const ChainRow kChain[] = {
    KMO_ALL(4, AllowZoomMaster),
    KMO_ALL(5, AllowZoomClient),
    KMO_ALL(6, AllowRemoteZoomMaster),
    KMO_ALL(7, AllowRemoteZoomClient),
    KMO_ALL(20, AutoShareFirstClient),
    KMO_ALL(21, AutoShareMaster),
    KMO_ALL(22, ShareNoConfirmationFromClient),
    KMO_ALL(23, ShareNoConfirmationFromMaster),
    KMO_ALL(24, AutoControlAll),
    KMO_ALL(25, AutoControlMaster),
    KMO_ALL(26, ControlNoConfirmationFromClient),
    KMO_ALL(27, ControlNoConfirmationFromMaster),
    // Only a support session lets the master change the desktop state.
    {28, {constant(true), constant(false), constant(false)}},
    {29, {constant(false), constant(false), constant(false)}},
    // The transmit-desktop member starts transmission in support sessions
    // and filters it in the others.
    {30, {member(&Customization::flagSupportTransmitDesktop), constant(true), constant(true)}},
    {31, {constant(true), member(&Customization::flagConferenceTransmitDesktop),
          member(&Customization::flagRemoteTransmitDesktop)}},
    KMO_ALL(32, TransmitMonitor),
    KMO_ALL(33, SidebarPositionVisibleMaster),
    KMO_ALL(34, SidebarPositionVisibleClient),
    KMO_NOT_REMOTE(35, ResetClipboardMaster),
    KMO_NOT_REMOTE(36, ResetClipboardClient),
    KMO_ALL(37, DesktopSharingFramesEnabled),
    KMO_NOT_REMOTE(38, DesktopSharingWindowLogEnabled),
    // Copied as they stand, not inverted.
    KMO_ALL(42, BarQuickstartMaster_Disabled),
    KMO_ALL(43, BarQuickstartClient_Disabled),
    KMO_ALL(44, BarSessionMaster),
    KMO_ALL(45, BarSessionClient),
    KMO_ALL(48, BarChatMaster),
    KMO_ALL(49, BarChatClient),
    KMO_ALL(50, BarFileboardMaster),
    KMO_ALL(51, BarFileboardClient),
    KMO_ALL(52, BarVideoMaster),
    KMO_ALL(53, BarVideoClient),
    KMO_ALL(54, BarMyVideoMaster),
    KMO_ALL(55, BarMyVideoClient),
    KMO_ALL(56, BarAudioMaster),
    KMO_ALL(57, BarAudioClient),
    KMO_ALL(58, BarInformationMaster),
    KMO_ALL(59, BarInformationClient),
    KMO_ALL(60, BarDesktopsharingMaster),
    KMO_ALL(61, BarDesktopsharingClient),
    KMO_ALL(62, BarConferenceMaster),
    KMO_ALL(63, BarConferenceClient),
    KMO_ALL(64, BarMonitorMaster),
    KMO_ALL(65, BarMonitorClient),
    KMO_ALL(66, BarUsersMaster),
    KMO_ALL(67, BarUsersClient),
    KMO_NOT_REMOTE(72, BarTelcoMaster),
    KMO_NOT_REMOTE(73, BarTelcoClient),
    KMO_ALL(82, CloseSessionAfterLastClient),
    KMO_ALL(83, FadeOutMainbarAfterFirstClient_Master),
    KMO_ALL(84, FadeOutMainbarAfterFirstClient_Client),
    KMO_ALL(97, FiletransferNoConfirmationFromMaster),
    KMO_ALL(98, FiletransferNoConfirmationFromClient),
    KMO_ALL(102, VideoAutoShareMaster),
    KMO_ALL(103, VideoAutoShareClient),
    KMO_ALL(104, VideoQualitySelectionAllowed),
    // The whiteboard, audio and cursor allowances of the active role.
    {106, {constant(true), constant(true), constant(true)}},
    {107, {constant(true), constant(true), constant(true)}},
    {108, {constant(true), constant(true), constant(true)}},
    KMO_ALL(109, FnNewSessionMaster),
    KMO_ALL(110, FnNewSessionClient),
    KMO_ALL(111, FnJoinSessionMaster),
    KMO_ALL(112, FnJoinSessionClient),
    KMO_ALL(113, FnFiletransferMaster),
    KMO_ALL(114, FnFiletransferClient),
    KMO_ALL(115, FnPortmapperMaster),
    KMO_ALL(116, FnPortmapperClient),
    KMO_ALL(117, FnWhiteboardMaster),
    KMO_ALL(118, FnWhiteboardClient),
    KMO_ALL(119, FnSendInvitationMaster),
    KMO_ALL(120, FnSendInvitationClient),
    KMO_ALL(121, FnSysinfoMaster),
    KMO_ALL(122, FnSysinfoClient),
    KMO_ALL(123, FnPerformanceMaster),
    KMO_ALL(124, FnPerformanceClient),
    KMO_ALL(125, FnRemoteRestartMaster),
    KMO_ALL(126, FnRemoteRestartClient),
    KMO_ALL(127, FnRecordMaster),
    KMO_ALL(128, FnRecordClient),
    KMO_ALL(129, FnLockscreenMaster),
    KMO_ALL(130, FnLockscreenClient),
    KMO_ALL(131, FnFilterDesktopMaster),
    KMO_ALL(132, FnFilterDesktopClient),
    KMO_ALL(133, FnChoosePresentatorMaster),
    KMO_ALL(134, FnChoosePresentatorClient),
    KMO_ALL(135, FnChooseControllerMaster),
    KMO_ALL(136, FnChooseControllerClient),
    KMO_ALL(137, InitZoom),
    // The remote profile's members of these rows are not applied.
    KMO_NOT_REMOTE(141, AlwaysConfirm),
    KMO_NOT_REMOTE(142, CodecOpusEnabled),
    KMO_NOT_REMOTE(143, RenameAllowedMaster),
    KMO_NOT_REMOTE(144, RenameAllowedClient),
    KMO_NOT_REMOTE(146, UseAeroGrabber),
    KMO_ALL(147, DisableVisualEffects),
};

#undef KMO_ALL
#undef KMO_NOT_REMOTE

// The bytes that are 1 in the record of a session without a profile.
constexpr int kBuiltInOnes[] = {0,  2,  4,  5,  6,  8,  10, 12, 14, 16, 17, 18, 19, 39, 41, 44, 45, 48, 49, 50, 51,
                                52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 74, 75, 76, 77, 78, 80, 85, 87, 89, 91, 93,
                                95, 99, 101, 105};

bool holdsMaster(FComSession& session)
{
    // A session without a local client yet counts as not holding the permission.
    const FRef<FComSession::Client> local = session.LocalClient();
    return local && local->hasPermission(FComSession::PermissionMaster);
}

}  // namespace

FComSettingsFile::FComSettingsFile(const Customization& settings) : m_settings(settings) {}

FComSettingsFile::~FComSettingsFile() = default;

// Compares the whole name with regard to case, so "Support" gives SessionUserDefined just like an
// empty or unknown name. "presentation" is treated as a conference. SessionRemote is never
// returned; a caller that wants it has to pass it to prepareSessionPermission() itself.
FComSettingsFile::SessionType FComSettingsFile::getSettingsSessionType() const
{
    const wchar_t* profile = m_settings.strProfile.Value().c_str();
    if (profile == nullptr || profile[0] == L'\0') {
        return SessionUserDefined;
    }
    if (std::wcscmp(profile, L"conference") == 0 || std::wcscmp(profile, L"presentation") == 0) {
        return SessionConference;
    }
    if (std::wcscmp(profile, L"support") == 0) {
        return SessionSupport;
    }
    return SessionUserDefined;
}

FComSessionPermissionManagerKmo::Defaults FComSettingsFile::builtInDefaults()
{
    Policy::Defaults record;
    // Sets just the listed bytes, for example 0 and 2 but not 1; the others stay as a new record
    // has them.
    for (int byte : kBuiltInOnes) {
        record.flags[byte] = 1;
    }
    return record;
}

void FComSettingsFile::prepareDefaultSettings(FReference<FComSession> session, FRef<Policy> policy)
{
    // Repeats the checks of prepareSessionPermission(), so a direct call without a session, a
    // policy or the master permission also changes nothing.
    if (!session || !policy || !holdsMaster(*session)) {
        return;
    }
    policy->loadDefaults(builtInDefaults());
}

void FComSettingsFile::initProfileSettingsFromXMLSettings()
{
    for (int p = 0; p < ProfileCount; ++p) {
        ProfileBlock& block = m_blocks[p];
        // Starts from a fresh block so that nothing from an earlier call remains.
        block = ProfileBlock();
        for (const ChainRow& row : kChain) {
            const Cell& cell = row.profile[p];
            if (cell.kind == Cell::Member) {
                // Reads the settings member the cell points to. For row 30 that is
                // flagSupportTransmitDesktop in the support pass, while the conference and remote
                // passes take the constant branch and store 1.
                block.flags.flags[row.byte] = (m_settings.*cell.member).Value() ? 1 : 0;
            } else if (cell.kind == Cell::Constant) {
                block.flags.flags[row.byte] = cell.value ? 1 : 0;
            }
        }
    }
    // The remote block gets neither value here, which is why the remote case in
    // prepareSessionPermission() returns before they are used.
    m_blocks[ProfileSupport].newUsersActive = m_settings.flagSupportNewUsersActive.Value();
    m_blocks[ProfileSupport].defaultColorMode = m_settings.iSupportDefaultColorMode.Value();
    m_blocks[ProfileConference].newUsersActive = m_settings.flagConferenceNewUsersActive.Value();
    m_blocks[ProfileConference].defaultColorMode = m_settings.iConferenceDefaultColorMode.Value();
}

void FComSettingsFile::applyChain(Profile profile, Policy::Defaults& record) const
{
    for (const ChainRow& row : kChain) {
        // Has to skip the same cells as the filling loop: their bytes in the block were never set
        // from the settings, and copying them would overwrite what the record already holds.
        if (row.profile[profile].kind != Cell::BuiltIn) {
            record.flags[row.byte] = m_blocks[profile].flags.flags[row.byte];
        }
    }
}

void FComSettingsFile::prepareSessionPermission(FReference<FComSession> session, SessionType type)
{
    if (!session) {
        return;
    }
    const FRef<FComSessionPermissionManager> manager = session->PermissionManager();
    if (!manager) {
        return;
    }
    // Gives null when the manager is of another type; the session then gets no defaults, and the
    // log line is the sole sign of it.
    const FRef<Policy> policy = FRef<Policy>::dynamicFrom(manager);
    if (!policy) {
        CNSLog("prepareSessionPermission: the session's permission manager is not the product policy, no defaults "
               "published");
        return;
    }
    if (!holdsMaster(*session)) {
        return;
    }
    // The built-in defaults go in first, because the record read back below is the base for the
    // profile's rows.
    prepareDefaultSettings(session, policy);
    initProfileSettingsFromXMLSettings();
    Policy::Defaults record;
    // A local copy: changes to it reach the policy with the loadDefaults() calls further down.
    policy->getDefaults(record);

    Profile profile;
    switch (type) {
    case SessionSupport:
        profile = ProfileSupport;
        break;
    case SessionConference:
        profile = ProfileConference;
        break;
    case SessionRemote:
        // Remote sessions get just the flag bytes; DefaultActive and the DEFCOLORMODE slot stay
        // untouched.
        applyChain(ProfileRemote, record);
        policy->loadDefaults(record);
        return;
    default:
        // Other types, SessionUserDefined among them, keep the built-in defaults loaded above; the
        // blocks were filled but are not applied.
        return;
    }
    applyChain(profile, record);
    policy->DefaultActive(m_blocks[profile].newUsersActive);
    // The colour mode is no part of the flag record, so it travels in a session slot of its own.
    session->setSlotData(FComSessionSlotKey(L"DEFCOLORMODE", 0), m_blocks[profile].defaultColorMode);
    // Replaces the built-in defaults loaded at the start with the finished record of the profile.
    policy->loadDefaults(record);
}

}  // namespace FSpace
