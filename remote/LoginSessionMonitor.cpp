#include "LoginSessionMonitor.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "CNSLog.h"
#include "FSysInfoSession.h"
#include "RemoteBytes.h"

namespace FSpace {

LoginSessionMonitor::LoginSessionMonitor(std::chrono::milliseconds delay, const LaunchdTiming& timing)
    : m_delay(delay), m_timing(timing)
{
}

void LoginSessionMonitor::startedMonitoring(SystemConfigMonitor& monitor, const std::string& key)
{
    handleLoginSessionChange(key, monitor);
}

void LoginSessionMonitor::detectedConfigChange(SystemConfigMonitor& monitor, const std::string& key)
{
    handleLoginSessionChange(key, monitor);
}

void LoginSessionMonitor::handleLoginSessionChange(const std::string&, SystemConfigMonitor& monitor)
{
    FGStr<wchar_t> name;
    int uid = -1;
    std::optional<std::string> user;
    if (FOSXSysInfoSession::getConsoleUser(name, uid) && !name.isEmpty()) {
        user = narrowBytes(name);
    }
    CNSLog("LoginSessionMonitor: current console user: %s(%d)", user ? user->c_str() : "(null)", uid);
    monitor.scheduleAfter(m_delay, [this, user] { loginSessionChanged(user); });
}

void LoginSessionMonitor::loginSessionChanged(const std::optional<std::string>& user)
{
    CNSLog("LoginSessionMonitor: current user: %s", user ? user->c_str() : "(null)");
    if (!user || *user == "loginwindow") {
        // A log-out: the same user's next login is a new session that needs its agent.
        m_lastLoginUser.reset();
        return;
    }
    if (user == m_lastLoginUser) {
        return;
    }
    m_lastLoginUser = user;
    const LaunchdController controller(m_timing);
    const std::vector<LCProcessInfo> agents = controller.findRunningProcessesMatching("KmoStatusAgent", nullptr);
    const std::optional<std::vector<LCProcessInfo>> sessions = controller.getLoginSessionInfo();
    if (!sessions) {
        return;
    }
    for (const LCProcessInfo& session : *sessions) {
        const std::string uid = session.userId();
        if (uid.empty() || uid == "0") {
            continue;
        }
        bool running = false;
        for (const LCProcessInfo& agent : agents) {
            running = running || agent.userId() == uid;
        }
        if (running) {
            continue;
        }
        std::string error;
        error.reserve(100);
        const std::string pid = session.pid();
        if (controller.startAgent(LaunchdController::StatusAgentLabel, uid.c_str(), pid.c_str(), &error) != 0) {
            CNSLog("LoginSessionMonitor: failed to start agent for user: %s, pid: %s, error: %s", uid.c_str(),
                   pid.c_str(), error.c_str());
        }
    }
}

std::string LoginSessionMonitor::getProcessOwnerName()
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return std::string(found->pw_name, strnlen(found->pw_name, 254));
    }
    return "anonymous";
}

}  // namespace FSpace
