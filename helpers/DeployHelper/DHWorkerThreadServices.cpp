#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "CNSLog.h"
#include "DHWorkerThread.h"
#include "FSysRoot.h"
#include "PHSpawn.h"
#include "PlatFiles.h"
#include "PlatProcess.h"
#include "PrefsPlist.h"
#include "RemoteAppSuitePrefs.h"

namespace FSpace {

namespace {

constexpr const char* ServiceLabel = "com.kalmo.remote.KmoHostService";
constexpr const char* AgentLabel = "com.kalmo.remote.KmoStatusAgent";
constexpr size_t MaxGuidFile = 64 * 1024;

bool commandHas(const LCProcessInfo& process, const char* part)
{
    return process.command().find(part) != std::string::npos;
}

// Ends the task: SIGTERM, then SIGKILL when it has not gone after killAfter.
void terminateTask(pid_t pid, unsigned int killAfter)
{
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(killAfter);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

void DHWorkerThread::notePreLoginSkipped()
{
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        CNSLog("KmoPreLoginAgent is not part of this system: its steps are skipped");
    }
}

bool DHWorkerThread::stopRunningServices()
{
    const std::vector<LCProcessInfo> processes = m_launchd.findRunningProcessesMatching("com.kalmo", nullptr);
    if (processes.empty()) {
        CNSLog("No Services to stop");
    }
    for (const LCProcessInfo& process : processes) {
        if (commandHas(process, "KmoStatusAgent")) {
            std::string error;
            m_launchd.stopSystemService(AgentLabel, process.pid().c_str(), process.userId().c_str(), &error);
        } else if (commandHas(process, "KmoPreLoginAgent")) {
            notePreLoginSkipped();
        }
    }
    for (const LCProcessInfo& process : processes) {
        if (commandHas(process, "KmoHostService")) {
            std::string error;
            m_launchd.stopSystemService(ServiceLabel, process.pid().c_str(), process.userId().c_str(), &error);
            break;
        }
    }
    return m_launchd.stopAllInstancesOfApp("KalmoDesk");
}

int32_t DHWorkerThread::startInstalledServices()
{
    bool failed = false;
    bool rebootNeeded = false;
    std::string error;
    if (m_launchd.startDaemon(ServiceLabel, &error) != 0) {
        CNSLog("Failed to start %s: %s", ServiceLabel, error.c_str());
        failed = true;
    }
    const std::optional<std::vector<LCProcessInfo>> sessions = m_launchd.getLoginSessionInfo();
    if (!sessions || sessions->empty()) {
        // Without a login session nobody needs an agent; the pre-login one is not ours.
        notePreLoginSkipped();
    } else {
        for (const LCProcessInfo& session : *sessions) {
            if (session.userId().empty() || session.userId() == "0") {
                continue;
            }
            error.clear();
            const int result =
                m_launchd.startAgent(AgentLabel, session.userId().c_str(), session.pid().c_str(), &error);
            if (result == -201) {
                rebootNeeded = true;
            } else if (result != 0) {
                CNSLog("Failed to start %s for user %s: %s", AgentLabel, session.userId().c_str(), error.c_str());
                failed = true;
            }
        }
    }
    return failed ? -1 : rebootNeeded ? -201 : 0;
}

std::string DHWorkerThread::registeredGuid()
{
    const std::string folder = FSysRoot::path("/var/lib/com.kalmo.remote").c_str();
    std::string contents;
    PrefsValue root;
    std::string error;
    if (Platform::readTrustedFile(folder, "RemoteGuid.plist", MaxGuidFile, contents) &&
        PrefsPlist::parse(contents.data(), contents.size(), root, error)) {
        if (const PrefsValue* guid = root.type == PrefsValue::Dict ? root.find("RemoteGuid") : nullptr) {
            if (const std::optional<std::string> text = PrefsPlist::text(*guid); text && !text->empty()) {
                return *text;
            }
        }
    }
    RemoteAppSuitePrefs shared("com.kalmo.remote");
    return shared.stringForKey("RemoteGuid").value_or("");
}

bool DHWorkerThread::unregisterService()
{
    if (registeredGuid().empty()) {
        CNSLog("KmoHostService was not registered.");
        return true;
    }
    const std::string program = instBinDir + "/KmoHostService";
    struct stat status{};
    if (::stat(program.c_str(), &status) != 0) {
        CNSLog("KmoHostService not unregistered, executable not found");
        return true;
    }
    // argv[0] the service's label, as its unit starts it.
    pid_t task = -1;
    const int error = PHSpawn(program, {ServiceLabel, "unregistermode"}, -1, task);
    if (error != 0) {
        std::string stack;
        OCAppendStackTrace(Platform::callStackSymbols(), 0, stack);
        CNSLog("Failed to unregister service, exception: %s\n%s", std::strerror(error), stack.c_str());
        return false;
    }
    CNSLog("Launching unregister task: %s", program.c_str());
    const auto start = std::chrono::steady_clock::now();
    bool unregistered = false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.unregisterPoll));
        if (registeredGuid().empty()) {
            CNSLog("Service successfully unregistered: %s", "KmoHostService");
            unregistered = true;
            break;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(m_timing.unregisterTimeout)) {
            CNSLog("unregister task timed out: %s", "KmoHostService");
            break;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.unregisterGrace));
    terminateTask(task, m_timing.killAfter);
    return unregistered;
}

void DHWorkerThread::clearAppSuiteData()
{
    RemoteAppSuitePrefs shared("com.kalmo.remote");
    shared.removeAllValues();
    shared.setBool(true, "ShowStatusBarMenu");
}

}  // namespace FSpace
