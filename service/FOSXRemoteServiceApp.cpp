/*
 * Hosts one service inside the process: the constructor builds it with a reference back to this
 * host, run() turns an event loop, and the service calls the container methods for paths, child
 * processes and power operations. Ending is indirect: shutdown() only asks the service to stop,
 * and the loop quits when serviceTerminated() posts a job to it, after which run() returns. The
 * operations give 0 on success and NotAvailable on failure.
 */
#include "FOSXRemoteServiceApp.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "CNSLog.h"
#include "FSysRoot.h"
#include "KmoChildProcess.h"
#include "LoginSessionMonitor.h"
#include "PlatMainLoop.h"
#include "PlatProcess.h"
#include "RemoteBytes.h"
#include "RemoteServiceSettings.h"
#include "SystemConfigMonitor.h"

namespace FSpace {

namespace {

// Serves the log lines only; the child gets the vector itself. Words are not quoted, so {"-h",
// "now"} and {"-h now"} read the same.
std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) {
            text += " ";
        }
        text += word;
    }
    return text;
}

}  // namespace

// Gives a directory despite the name: no file name is appended, unlike in the configuration
// counterpart below.
FGStr<wchar_t> getServiceLogFilePath(FService& service)
{
    const FGStr<wchar_t> name = service.ServiceName();
    return FOSXSystemConfig::getInstance().getServiceLogDirectory(name.c_str());
}

FGStr<wchar_t> getServiceConfigFilePath(FService& service, const wchar_t* file)
{
    const FGStr<wchar_t> name = service.ServiceName();
    FGStr<wchar_t> path = FOSXSystemConfig::getInstance().getServiceConfigDirectory(name.c_str());
    path.append(L"/");
    // A null file leaves the folder path with its trailing slash.
    path.append(FStrToken<wchar_t>(file != nullptr ? file : L""));
    return path;
}

// The service is built in the body, after the context and the loop, because its constructor
// already receives this host and may call back into it. It is also the last member declared, so it
// is destroyed first, while the loop and the flags still exist.
FOSXRemoteServiceApp::FOSXRemoteServiceApp(const FAppContext& context, const ServiceFactory& factory)
    : m_context(context), m_loop(std::make_shared<Platform::PlatEventLoop>())
{
    if (factory) {
        m_service = factory(*this);
    } else {
        m_service = std::make_unique<KmoHostService>(*this);
    }
}

FOSXRemoteServiceApp::~FOSXRemoteServiceApp()
{
    Platform::PlatMainLoop::uninstall(m_loop);
}

int FOSXRemoteServiceApp::run()
{
    // Installed before the service starts, so a quit posted during onServiceStart() is queued and
    // takes effect once the loop runs.
    Platform::PlatMainLoop::install(m_loop);
    m_service->onServiceStart();
    // A factory's service of another type gives null here and is treated as not in unregister
    // mode, so it gets the monitors.
    const auto* host = dynamic_cast<KmoHostService*>(m_service.get());
    if (host != nullptr && host->isUnregisterMode()) {
        CNSLog("Running to unregister only");
    } else {
        startMonitors();
    }
    m_loop->run();
    // Their thread would outlive the host that started them.
    stopMonitors();
    return 0;
}

// A failure is logged and goes no further: the service keeps running without monitors.
void FOSXRemoteServiceApp::startMonitors()
{
    try {
        const KmoServiceTiming& timing = KmoServiceTiming::fromEnvironment();
        SystemConfigMonitor& monitor = SystemConfigMonitor::sharedInstance();
        monitor.addConfigChangeHandler(
            std::make_shared<LoginSessionMonitor>(std::chrono::milliseconds(timing.loginCheck)));
        monitor.addConfigChangeHandler(
            std::make_shared<NetworkChangeMonitor>(std::chrono::milliseconds(timing.networkRestart)));
        monitor.start();
        // Set only after start() has returned, so stopMonitors() does nothing after a failed
        // start.
        m_monitoring = true;
    } catch (const std::exception& error) {
        // A C++ exception carries no stack of its own: the one logged is
        // where it was caught.
        std::string trace;
        for (const std::string& line : Platform::callStackSymbols()) {
            trace += '\n';
            trace += line;
        }
        CNSLog("Failed to start SystemConfigMonitor: %s  stack trace: %s", error.what(), trace.c_str());
    } catch (...) {
        // Any other object thrown cannot be described.
        CNSLog("Failed to start SystemConfigMonitor: unknown exception");
    }
}

void FOSXRemoteServiceApp::stopMonitors()
{
    // Both shutdown() and the end of run() come here; the exchange tests and clears in one step,
    // so only the first caller stops the shared monitor.
    if (m_monitoring.exchange(false)) {
        SystemConfigMonitor::sharedInstance().stop();
    }
}

void FOSXRemoteServiceApp::shutdown()
{
    stopMonitors();
    m_service->onServiceStop();
}

FGStr<wchar_t> FOSXRemoteServiceApp::getServiceLogFilePath(FService& service) const
{
    return FSpace::getServiceLogFilePath(service);
}

FGStr<wchar_t> FOSXRemoteServiceApp::getServiceConfigFilePath(FService& service, const wchar_t* file) const
{
    return FSpace::getServiceConfigFilePath(service, file);
}

// The code is ignored, so run() returns 0 whatever the service reports. terminated() turns true
// before the loop has quit.
void FOSXRemoteServiceApp::serviceTerminated(FService&, int)
{
    m_terminated = true;
    // Queued, so what the main loop already holds still runs; refused
    // once the loop has quit. The job holds the loop weakly: a loop that
    // never runs would otherwise keep itself alive through its own queue.
    const std::weak_ptr<Platform::PlatEventLoop> weak = m_loop;
    m_loop->post([weak] {
        if (const std::shared_ptr<Platform::PlatEventLoop> loop = weak.lock()) {
            loop->quit();
        }
    });
}

unsigned int FOSXRemoteServiceApp::performSystemReboot(FService& service)
{
    return performSystemShutdownOrRestart(service, true);
}

unsigned int FOSXRemoteServiceApp::performSystemShutdown(FService& service)
{
    return performSystemShutdownOrRestart(service, false);
}

unsigned int FOSXRemoteServiceApp::performSystemShutdownOrRestart(FService&, bool restart)
{
    const std::string program = FSysRoot::path("/sbin/shutdown").c_str();
    // A reboot passes true and gives "-r now"; a shutdown passes false and gives "-h now".
    const std::vector<std::string> arguments{restart ? "-r" : "-h", "now"};
    CNSLog("Launching shutdown command: %s, with args: %s", program.c_str(), joined(arguments).c_str());
    KmoChildProcess command;
    if (const int error = command.start(program, arguments, KmoChildProcess::Output::Error)) {
        CNSLog("Failed to launch: %s, exception:%s", program.c_str(), std::strerror(error));
        return NotAvailable;
    }
    // The status is not waited for: with SIGCHLD ignored the system reaps it.
    const std::string error = command.readOutput(32768);
    if (!error.empty()) {
        CNSLog("Shutdown task returned error: %s", error.c_str());
        return NotAvailable;
    }
    return 0;
}

// Logout is not offered by this host: the session is ignored.
unsigned int FOSXRemoteServiceApp::performSessionLogout(FService&, unsigned long long)
{
    return NotAvailable;
}

// The result tells only whether the launch worked. Even with wait set, the program's own exit
// status is not looked at, and 0 is returned once it has ended.
unsigned int FOSXRemoteServiceApp::startProcessForService(FService& service, const wchar_t* program,
                                                          const FList<FGStr<wchar_t>>& arguments,
                                                          const wchar_t* logText, bool wait)
{
    const std::string path = narrowBytes(program);
    std::vector<std::string> words;
    words.reserve(256);
    for (const FGStr<wchar_t>& argument : arguments) {
        words.push_back(narrowBytes(argument));
    }
    CNSDbgLog("Launching task: %s with args: %s", path.c_str(), joined(words).c_str());
    std::string launcher = path;
    std::vector<std::string> launcherWords = words;
    // systemd sets this variable for the services it starts; when it is missing or empty the
    // program is launched directly.
    const char* invocation = std::getenv("INVOCATION_ID");
    if (invocation != nullptr && *invocation != 0) {
        // A scope of its own: the installer it starts stops this service,
        // whose control group would take the installer with it.
        if (const int error = KmoChildProcess::executable(path)) {
            CNSLog("Failed to launch: %s, exception:%s", path.c_str(), std::strerror(error));
            return NotAvailable;
        }
        launcher = FSysRoot::path("/usr/bin/systemd-run").c_str();
        // The process id and the atomic counter keep unit names apart: in process 812 the first
        // task is kmo-task-812-1, the next kmo-task-812-2. The "--" ends systemd-run's own
        // options, so arguments starting with a dash reach the program. With --scope the command
        // runs in the foreground, so waiting for the launcher also waits for the program.
        launcherWords = {"--scope", "--quiet", "--collect",
                         "--unit=kmo-task-" + std::to_string(::getpid()) + "-" + std::to_string(++m_tasks), "--",
                         path};
        launcherWords.insert(launcherWords.end(), words.begin(), words.end());
    }
    KmoChildProcess task;
    if (const int error = task.start(launcher, launcherWords)) {
        CNSLog("Failed to launch: %s, exception:%s", launcher.c_str(), std::strerror(error));
        return NotAvailable;
    }
    const FGStr<wchar_t> text(logText != nullptr ? logText : L"");
    {
        // Recorded before the wait, so a long task shows in the service's log while it still runs.
        FLogRecord record;
        record << text << "Executed." << (wait ? "Waiting." : "");
        service.addLogRecord(record);
    }
    if (wait) {
        task.waitForEnd();
        FLogRecord record;
        record << text << "Terminated.";
        service.addLogRecord(record);
    }
    return 0;
}

}  // namespace FSpace
