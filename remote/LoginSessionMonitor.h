#pragma once

// Starts the status agent in every graphical login session that runs none,
// some seconds after the console user changed (and once after monitoring
// began). Every call runs on the configuration monitor's event thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "LaunchdController.h"
#include "SystemConfigMonitor.h"

namespace FSpace {

class LoginSessionMonitor : public SystemConfigChangedHandler {
public:
    explicit LoginSessionMonitor(std::chrono::milliseconds delay = std::chrono::milliseconds(10000),
                                 const SystemctlTiming& timing = {});

    std::vector<std::string> handledNotificationKeys() const override { return {SystemConfigMonitor::ConsoleUserKey}; }
    std::vector<std::string> handledNotificationKeyPatterns() const override { return {}; }
    void startedMonitoring(SystemConfigMonitor& monitor, const std::string& key) override;
    void detectedConfigChange(SystemConfigMonitor& monitor, const std::string& key) override;
    std::string description() const override { return "LoginSessionMonitor"; }

    void handleLoginSessionChange(const std::string& key, SystemConfigMonitor& monitor);
    // None: no console user.
    void loginSessionChanged(const std::optional<std::string>& user);

    // The effective user's account name (at most 254 bytes), else "anonymous".
    static std::string getProcessOwnerName();

private:
    std::chrono::milliseconds m_delay;
    SystemctlTiming m_timing;
    std::optional<std::string> m_lastLoginUser;
};

}  // namespace FSpace
