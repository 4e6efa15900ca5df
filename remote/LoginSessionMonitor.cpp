/*
 * Turns console user changes into starts of the status agent. Both monitor hooks end in
 * handleLoginSessionChange(), which reads the current console user and schedules
 * loginSessionChanged() after m_delay. That step keeps the last user in m_lastLoginUser, so a
 * repeated report does nothing until a log-out clears it. For a new user it matches running agents
 * to graphical sessions by uid and start time, then stops and starts agents through
 * LaunchdController. m_lastLoginUser has no lock and relies on these calls sharing one thread.
 */
#include "LoginSessionMonitor.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "CNSLog.h"
#include "FSysInfoSession.h"
#include "FSysRoot.h"
#include "RemoteBytes.h"

namespace FSpace {

namespace {

// When the process started, in clock ticks after boot (the 22nd field of its
// stat file, read after the name's closing parenthesis); none when unreadable.
std::optional<unsigned long long> startTicks(const std::string& pid)
{
    // Digits only, so that the text put into the path below can name nothing but a process
    // directory.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    std::ifstream in(std::string(FSysRoot::path("/proc").c_str()) + "/" + pid + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return std::nullopt;
    }
    // The name may itself hold spaces and parentheses, as in "12 (a) b) S 1", so only the last ")"
    // ends it.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // The rest begins with the third field, the state, hence the count from 3.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        // At most 19 digits always fit an unsigned 64-bit number, so stoull cannot throw.
        if (i == 22 && field.find_first_not_of("0123456789") == std::string::npos && field.size() < 20) {
            return std::stoull(field);
        }
    }
    return std::nullopt;
}

}  // namespace

LoginSessionMonitor::LoginSessionMonitor(std::chrono::milliseconds delay, const SystemctlTiming& timing)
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
    // The user stays none when the lookup fails or gives an empty name; the uid is only logged.
    FGStr<wchar_t> name;
    int uid = -1;
    std::optional<std::string> user;
    if (FOSXSysInfoSession::getConsoleUser(name, uid) && !name.isEmpty()) {
        user = narrowBytes(name);
    }
    CNSLog("LoginSessionMonitor: current console user: %s(%d)", user ? user->c_str() : "(null)", uid);
    // The lambda holds this, so the object must still exist when it runs. It acts on the user seen
    // now, not on the one present after the delay.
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
    // Stored before the work below, so a second report of the same user returns early even if a
    // start failed.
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
        // An agent that started before the session did serves a session
        // that has ended: its user manager outlived a log-out.
        const std::optional<unsigned long long> sessionStart = startTicks(session.pid());
        // Example: with a session start of 5000 ticks, an agent from 4200 is earlier and one from
        // 5100 is running. Equal or unreadable times count as running, so an agent is replaced
        // only on clear evidence, and one running agent outweighs any earlier ones.
        bool running = false;
        const LCProcessInfo* earlier = nullptr;
        for (const LCProcessInfo& agent : agents) {
            if (agent.userId() != uid) {
                continue;
            }
            const std::optional<unsigned long long> agentStart = startTicks(agent.pid());
            if (sessionStart && agentStart && *agentStart < *sessionStart) {
                earlier = &agent;
            } else {
                running = true;
            }
        }
        if (running) {
            continue;
        }
        std::string error;
        error.reserve(100);
        if (earlier != nullptr) {
            CNSLog("LoginSessionMonitor: agent %s of user %s is older than session pid %s: restarting it",
                   earlier->pid().c_str(), uid.c_str(), session.pid().c_str());
            // The result is not read: the start below is tried either way.
            controller.stopSystemService(LaunchdController::StatusAgentLabel, earlier->pid().c_str(), uid.c_str(),
                                         &error);
        }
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
    // getpwuid_r returns 0 with a null result when the uid has no entry, so both are checked. The
    // name lies in the local buffer and must be copied out before the return.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return std::string(found->pw_name, strnlen(found->pw_name, 254));
    }
    return "anonymous";
}

}  // namespace FSpace
