#pragma once

// The client's module configuration: one Customization record, filled from
// "moduleconfig.xml" or left at its built-in defaults, and the answers the
// user interface and the session code read from it.
//
// Threads: an object is made and published once at start-up; its getters
// only read and may be called from any thread afterwards.
// enableVerboseTransportLog is the one writer and runs on the main thread.

#include <cstddef>
#include <mutex>

#include "FTypeRef.h"
#include "KmoCustomization.h"

namespace FSpace {

class FOCSession;

class FOCSettings {
public:
    // Largest configuration file read; a full file is about 50 KB.
    static constexpr size_t MaxFileSize = 16u << 20;

    // Every member at its built-in default.
    FOCSettings();
    virtual ~FOCSettings();
    FOCSettings(const FOCSettings&) = delete;
    FOCSettings& operator=(const FOCSettings&) = delete;

    // Reads "<directory>/<name>.<type>" when directory is an existing
    // folder, else the resource "<name>.<type>" in the sub-folder directory
    // of the resources folder <root prefix>/usr/share/kalmo. The file and
    // its folder must be no symbolic link, owned by root or the caller and
    // not writable by group or others, and the file at most MaxFileSize.
    // Empty (logged) when the file is missing, refused, unreadable, empty
    // or does not parse.
    static FRef<FOCSettings> objectForResource(const char* name, const char* type, const char* directory);
    // The members read from the bytes of a file; no bytes give the defaults.
    // Empty, with "Failed to parse settings file" logged, when the text (up
    // to its first NUL byte) does not parse.
    static FRef<FOCSettings> fromData(const void* data, size_t length);
    // A new object with the built-in defaults.
    static FRef<FOCSettings> defaultSettings();

    // The process-wide instance: empty until published.
    static void useSharedSettings(const FRef<FOCSettings>& settings);
    static FRef<FOCSettings> sharedSettings();

    // The embedded record itself, valid as long as this object lives.
    Customization& getSettingsClass() { return m_oSettingClass; }
    const Customization& getSettingsClass() const { return m_oSettingClass; }

    void isRemoteClient(bool remoteClient) { m_isRemoteClient = remoteClient; }
    bool isRemoteClient() const { return m_isRemoteClient; }

    // Sets flagTransporterLogVerbose and sends the HTTP transport's log to
    // its file. Copies of the record made before keep the old value.
    void enableVerboseTransportLog();

    // Plain getters: one member each, unchanged unless said otherwise.
    bool isSupportAllowed() const;     // bit 0 of iButtonMask
    bool isConferenceAllowed() const;  // bit 2 of iButtonMask
    bool isConferencePlanningAllowed() const;  // not flagNoSessionPlanner
    unsigned remoteClientConfirmationTimeout() const;
    bool remoteClientConfirmationOK() const;
    unsigned stopKey() const;
    unsigned stopKeyModifiers() const;
    bool logPopUpDisabled() const;
    bool usePrivilegedHelper() const;
    bool sendFastPackets() const;
    bool startAudioPlaybackOnStartup() const;
    bool transmitDesktopDefault() const;
    bool transmitNewAppsDefault() const;
    bool transmitSideBarDefault() const;
    bool transmitTaskBarDefault() const;
    bool closeConferenceSessionAfterLastClient() const;
    bool closeSupportSessionAfterLastClient() const;
    bool autoLockSupportSession() const;
    bool supportAlwaysConfirmAccessRequest() const;
    bool conferenceAlwaysConfirmAccessRequest() const;
    unsigned desktopSharingWindowFrameColor() const;
    unsigned desktopSharingMonitorFrameColor() const;
    unsigned desktopSharingWindowFrameSize() const;
    // iDesktopSharingFrameTransparencyPercent / 100, not clamped.
    float desktopSharingWindowFrameTransparency() const;
    unsigned defaultVideoQuality() const;

    // Getters by the session's profile and the local participant's role;
    // a null session gives false (16 for the colour depth).
    bool isServerRecordingAllowedForSession(const FOCSession* session) const;
    bool isSendInvitationAllowedForSession(const FOCSession* session) const;
    bool fadeOutMainbarAfterFirstClientAllowedFor(const FOCSession* session) const;
    bool videoQualitySelectionAllowedForSession(const FOCSession* session) const;
    // Bits per pixel: a stored 4 or 8 gives 8, 32 gives 32, anything else
    // (and user-defined sessions) 16.
    int defaultColorMode(const FOCSession* session) const;

private:
    Customization m_oSettingClass;
    bool m_isRemoteClient = false;

    static std::mutex s_sharedLock;
    static FRef<FOCSettings> s_sharedSettings;
};

}  // namespace FSpace

// Whoever includes the settings gets the session as before; the session holds
// its settings and needs them complete to release them.
#include "FOCSession.h"
