/*
 * Answers questions about the configuration from the embedded record, without changing it. The
 * plain getters return one member, at most converted, inverted or masked. The getters that take a
 * session first handle a null one, then pick the member by session type, and where the record has
 * a Master and a Client variant, byRole picks between them by asking the session whether the local
 * participant is its master. Nothing is cached, so an answer follows the session's type and role
 * at the moment of the call.
 */
#include "FOCSettings.h"

namespace FSpace {

namespace {

// The values must equal the numbers that getSessionType() returns, since the switches below
// compare them directly. A number outside this list reaches the default branch of each switch and
// gets the restrictive or neutral answer.
enum SessionType { Userdefined = 0, Support = 1, Presentation = 2, Conference = 3, Remote = 4 };

bool localIsMaster(const FOCSession& session)
{
    return session.isClientMaster(session.getLocalClientId());
}

// The Master member for the session's master, the Client member otherwise.
bool byRole(const FOCSession& session, const FValue<bool, FTypeBool>& master, const FValue<bool, FTypeBool>& client)
{
    // Both members arrive by reference and the role is looked up on each call, so after a change
    // of master the next call already answers with the other member.
    return localIsMaster(session) ? master.Value() : client.Value();
}

}  // namespace

bool FOCSettings::isSupportAllowed() const
{
    // The mask holds independent bits: a value of 5 (binary 101) allows both support and
    // conference, 4 allows conference alone, and 2 allows neither of them.
    return (m_oSettingClass.iButtonMask.Value() & 0x1) != 0;
}

bool FOCSettings::isConferenceAllowed() const
{
    return (m_oSettingClass.iButtonMask.Value() & 0x4) != 0;
}

bool FOCSettings::isConferencePlanningAllowed() const
{
    // The stored flag is a prohibition, so it is inverted: planning is allowed while the flag is
    // false.
    return !m_oSettingClass.flagNoSessionPlanner.Value();
}

unsigned FOCSettings::remoteClientConfirmationTimeout() const
{
    // The number is passed on in the unit of the file. The cast does no range check, so a negative
    // entry would come out as a very large unsigned value.
    return static_cast<unsigned>(m_oSettingClass.iREConfirmationTimeout.Value());
}

bool FOCSettings::remoteClientConfirmationOK() const
{
    return m_oSettingClass.flagREConfirmationTimeoutConfirm;
}

unsigned FOCSettings::stopKey() const
{
    return static_cast<unsigned>(m_oSettingClass.iStopKeyMac.Value());
}

unsigned FOCSettings::stopKeyModifiers() const
{
    return static_cast<unsigned>(m_oSettingClass.iStopKeyModifier.Value());
}

bool FOCSettings::logPopUpDisabled() const
{
    return m_oSettingClass.flagNoLogPopup;
}

bool FOCSettings::usePrivilegedHelper() const
{
    return m_oSettingClass.flagMacUsePrivilegedHelper;
}

bool FOCSettings::sendFastPackets() const
{
    return m_oSettingClass.flagSendFastPackets;
}

bool FOCSettings::startAudioPlaybackOnStartup() const
{
    return m_oSettingClass.flagSpeakerOnStartup;
}

bool FOCSettings::transmitDesktopDefault() const
{
    return m_oSettingClass.flagStdTransmitDesktop;
}

bool FOCSettings::transmitNewAppsDefault() const
{
    return m_oSettingClass.flagStdTransmitNewApps;
}

bool FOCSettings::transmitSideBarDefault() const
{
    return m_oSettingClass.flagStdTransmitSidebar;
}

bool FOCSettings::transmitTaskBarDefault() const
{
    return m_oSettingClass.flagStdTransmitTaskbar;
}

bool FOCSettings::closeConferenceSessionAfterLastClient() const
{
    return m_oSettingClass.flagConferenceCloseSessionAfterLastClient;
}

bool FOCSettings::closeSupportSessionAfterLastClient() const
{
    return m_oSettingClass.flagSupportCloseSessionAfterLastClient;
}

bool FOCSettings::autoLockSupportSession() const
{
    return m_oSettingClass.flagSupportAutoLockSession;
}

bool FOCSettings::supportAlwaysConfirmAccessRequest() const
{
    return m_oSettingClass.flagSupportAlwaysConfirm;
}

bool FOCSettings::conferenceAlwaysConfirmAccessRequest() const
{
    return m_oSettingClass.flagConferenceAlwaysConfirm;
}

unsigned FOCSettings::desktopSharingWindowFrameColor() const
{
    return static_cast<unsigned>(m_oSettingClass.clrDesktopSharingWindowFrames.Value());
}

unsigned FOCSettings::desktopSharingMonitorFrameColor() const
{
    return static_cast<unsigned>(m_oSettingClass.clrDesktopSharingMonitorFrames.Value());
}

unsigned FOCSettings::desktopSharingWindowFrameSize() const
{
    return static_cast<unsigned>(m_oSettingClass.iDesktopSharingFrameBorderSize.Value());
}

float FOCSettings::desktopSharingWindowFrameTransparency() const
{
    // Dividing by 100.0 rather than 100 keeps the fraction: 35 gives 0.35, where an integer
    // division would give 0. A stored 150 gives 1.5, so a caller that needs an alpha has to limit
    // the range, as FOCSharingDefaultsFromSettings does.
    return static_cast<float>(m_oSettingClass.iDesktopSharingFrameTransparencyPercent.Value() / 100.0);
}

unsigned FOCSettings::defaultVideoQuality() const
{
    return static_cast<unsigned>(m_oSettingClass.iDefaultVideoQuality.Value());
}

bool FOCSettings::isServerRecordingAllowedForSession(const FOCSession* session) const
{
    const Customization& c = m_oSettingClass;
    // The null test must come first, as the session is dereferenced below. flagServerRecording is
    // the master switch: while it is off, the members per type and role are not consulted. With it
    // on, a Support session whose local participant is not master is answered by
    // flagSupportFnRecordClient.
    if (!session || !c.flagServerRecording.Value()) {
        return false;
    }
    switch (session->getSessionType()) {
    case Userdefined: return byRole(*session, c.flagUserdefinedFnRecordMaster, c.flagUserdefinedFnRecordClient);
    case Support: return byRole(*session, c.flagSupportFnRecordMaster, c.flagSupportFnRecordClient);
    case Presentation: return byRole(*session, c.flagPresentationFnRecordMaster, c.flagPresentationFnRecordClient);
    case Conference: return byRole(*session, c.flagConferenceFnRecordMaster, c.flagConferenceFnRecordClient);
    case Remote: return byRole(*session, c.flagRemoteFnRecordMaster, c.flagRemoteFnRecordClient);
    default: return false;
    }
}

bool FOCSettings::isSendInvitationAllowedForSession(const FOCSession* session) const
{
    const Customization& c = m_oSettingClass;
    if (!session) {
        return false;
    }
    // Unlike recording, invitations have no overall switch; the member for type and role decides
    // alone.
    switch (session->getSessionType()) {
    case Userdefined:
        return byRole(*session, c.flagUserdefinedFnSendInvitationMaster, c.flagUserdefinedFnSendInvitationClient);
    case Support: return byRole(*session, c.flagSupportFnSendInvitationMaster, c.flagSupportFnSendInvitationClient);
    case Presentation:
        return byRole(*session, c.flagPresentationFnSendInvitationMaster, c.flagPresentationFnSendInvitationClient);
    case Conference:
        return byRole(*session, c.flagConferenceFnSendInvitationMaster, c.flagConferenceFnSendInvitationClient);
    case Remote: return byRole(*session, c.flagRemoteFnSendInvitationMaster, c.flagRemoteFnSendInvitationClient);
    default: return false;
    }
}

bool FOCSettings::fadeOutMainbarAfterFirstClientAllowedFor(const FOCSession* session) const
{
    const Customization& c = m_oSettingClass;
    if (!session) {
        return false;
    }
    // Support and conference have members for this; user-defined, presentation and remote sessions
    // get false whatever the file says.
    switch (session->getSessionType()) {
    case Support:
        return byRole(*session, c.flagSupportFadeOutMainbarAfterFirstClient_Master,
                      c.flagSupportFadeOutMainbarAfterFirstClient_Client);
    case Conference:
        return byRole(*session, c.flagConferenceFadeOutMainbarAfterFirstClient_Master,
                      c.flagConferenceFadeOutMainbarAfterFirstClient_Client);
    default: return false;
    }
}

bool FOCSettings::videoQualitySelectionAllowedForSession(const FOCSession* session) const
{
    const Customization& c = m_oSettingClass;
    if (!session) {
        return false;
    }
    // The role plays no part here, so master and client get the same answer. A user-defined
    // session falls to the default and gets false.
    switch (session->getSessionType()) {
    case Support: return c.flagSupportVideoQualitySelectionAllowed;
    case Presentation: return c.flagPresentationVideoQualitySelectionAllowed;
    case Conference: return c.flagConferenceVideoQualitySelectionAllowed;
    case Remote: return c.flagRemoteVideoQualitySelectionAllowed;
    default: return false;
    }
}

int FOCSettings::defaultColorMode(const FOCSession* session) const
{
    const Customization& c = m_oSettingClass;
    if (!session) {
        return 16;
    }
    int stored = 0;
    switch (session->getSessionType()) {
    case Support: stored = c.iSupportDefaultColorMode; break;
    case Presentation: stored = c.iPresentationDefaultColorMode; break;
    case Conference: stored = c.iConferenceDefaultColorMode; break;
    case Remote: stored = c.iRemoteDefaultColorMode; break;
    // User-defined and unknown types return at once, so the mapping below sees just values read
    // from the record.
    default: return 16;
    }
    // Reduces the stored depth to 8, 16 or 32: 4 is raised to 8, 32 stays, and values such as 0,
    // 16 or 24 end as 16.
    if (stored == 4 || stored == 8) {
        return 8;
    }
    return stored == 32 ? 32 : 16;
}

}  // namespace FSpace
