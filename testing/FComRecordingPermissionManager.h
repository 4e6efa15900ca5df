#pragma once

// A permission manager that records what the session does with it: every
// clone it makes and every parent binding of itself and of its clones, in
// one shared log, in order ("clone 1", "bind 1 <session id>", "unbind 1",
// "end 1"; 0 is the prototype, clones count up from 1).
//
// Beside that log it records its four hooks in a second one ("joined 5",
// "setting <name> <client> <type>", "session changed", "login <error code>")
// and offers the protected list fillers and the default copy to tests.
//
// Threads: any; the logs have their own lock, never held while the session is
// called.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComSessionPermissionManager.h"

namespace FSpace::Testing {

class FComRecordingPermissionManager : public FComSessionPermissionManager {
public:
    struct Log {
        std::mutex lock;
        std::vector<std::string> lines;
        int clones = 0;
    };

    FComRecordingPermissionManager();
    ~FComRecordingPermissionManager() override;

    FComSessionPermissionManager* clone() const override;
    void setParentSession(FReference<FComSession> session) override;
    void releaseParentSession() override;

    std::vector<std::string> lines() const;
    int number() const { return m_number; }
    std::vector<std::string> hooks() const;
    void clearHooks();
    // The last login reply the hook was given.
    FComSessionUserLoginReplyArg lastLoginReply() const;
    // The last record the setting hook was given.
    SettingsArgs lastSetting() const;

    using FComSessionPermissionManager::addAutoActive;
    using FComSessionPermissionManager::addDefault;
    using FComSessionPermissionManager::AutoActive;
    using FComSessionPermissionManager::CopyAndApplyDefaults;

protected:
    void onClientJoined(int client) override;
    void onSettingChanged(SettingsArgs& args) override;
    void onSessionChanged() override;
    void onLoginReply(FComSessionUserLoginReplyArg& reply) override;

private:
    FComRecordingPermissionManager(std::shared_ptr<Log> log, int number);
    void add(const std::string& line) const;

    void hook(const std::string& line);

    std::shared_ptr<Log> m_log;
    int m_number = 0;
    mutable std::mutex m_hookLock;
    std::vector<std::string> m_hooks;
    FComSessionUserLoginReplyArg m_lastLogin;
    SettingsArgs m_lastSetting;
};

}  // namespace FSpace::Testing
