#pragma once

// Where the system's configuration lives, and the logging and remote-access
// choices that apply: the administrator's flags from the service's
// "settings.xml", which decide what the user may change, combined with the
// user's values in the shared preference file.

#include <ctime>
#include <optional>
#include <string>

#include "FTypeString.h"
#include "FTypeTime.h"

namespace FSpace {

class RemoteAppSuitePrefs;

class FOSXSystemConfig {
public:
    virtual ~FOSXSystemConfig() = default;
    // "<root>/etc/kalmo/<name>"; "<root>/etc/kalmo" for an empty name.
    virtual FGStr<wchar_t> getServiceConfigDirectory(const wchar_t* name);
    // The user's log folder, whatever the name.
    virtual FGStr<wchar_t> getServiceLogDirectory(const wchar_t* name);
    static FOSXSystemConfig& getInstance();
};

// Meant for one thread at a time (the programs use it on their main
// thread); setLastClientProcessInfo only writes to the thread-safe store.
class RemoteServiceSettings {
public:
    // The largest "settings.xml" read.
    static constexpr size_t MaxSettingsFileSize = 16u << 20;

    // What the administrator's flags leave the user.
    struct AdminFlags {
        bool canChangeTransferLog = false;
        bool canChangeSessionLog = false;
        bool canChangeAccessInterval = false;
        bool canPauseService = false;
    };
    // The flags of a "settings.xml" text; none when no root element parses.
    static std::optional<AdminFlags> scanSettingsFile(const std::string& contents);

    // The process's settings on the shared store, loaded on first use.
    static RemoteServiceSettings& sharedSettings();
    // Loads at once.
    explicit RemoteServiceSettings(RemoteAppSuitePrefs& prefs);

    // Reloads the flags when "settings.xml" is newer than at the last load,
    // then reads the user's values.
    RemoteServiceSettings& updateSettings();

    bool changeTransferLogAllowed() const { return m_canChangeTransferLog; }
    bool changeSessionLogAllowed() const { return m_canChangeSessionLog; }
    bool changeRemoteAccessIntervalAllowed() const { return m_canChangeAccessInterval; }
    bool pauseServiceAllowed() const { return m_canPauseService; }
    bool transferLogEnabled() const { return m_transferLogEnabled; }
    bool sessionLogEnabled() const { return m_sessionLogEnabled; }
    bool showStatusBarMenu() const { return m_showStatusBarMenu; }
    FTime remoteAccessIntervalBegin() const { return m_accessIntervalBegin; }
    FTime remoteAccessIntervalEnd() const { return m_accessIntervalEnd; }
    // Checked on first use when no refresh has set it.
    std::string sessionLogPath();

    // A session-log folder to use: path, else the administrator's folder,
    // else the shared default; a missing folder is created 0700 (a failure
    // is logged and the path still returned).
    std::string verifySessionLogPath(const std::string& path);

    // Each stores only while the user may change it.
    void setTransferLogEnabled(bool enabled);
    void setSessionLogEnabled(bool enabled, const std::string& path);
    void setRemoteAccessIntervalBegin(const FTime& begin, const FTime& end);
    void setShowStatusBarMenu(bool show);
    void setLastClientProcessInfo(const std::string& info);

    const std::string& settingsFile() const { return m_settingsFile; }

private:
    void loadSettingsFile();

    RemoteAppSuitePrefs& m_prefs;
    std::string m_settingsFile;
    std::optional<timespec> m_settingsLastModified;
    bool m_canChangeTransferLog = false;
    bool m_canChangeSessionLog = false;
    bool m_canChangeAccessInterval = false;
    bool m_canPauseService = false;
    bool m_transferLogEnabled = false;
    bool m_sessionLogEnabled = false;
    bool m_showStatusBarMenu = false;
    std::optional<std::string> m_sessionLogPath;
    FTime m_accessIntervalBegin;
    FTime m_accessIntervalEnd;
};

}  // namespace FSpace
