#include "KmoDaemonMain.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "CNSLog.h"
#include "FSysLog.h"
#include "FSysRoot.h"
#include "OCNSThreadDump.h"
#include "PlatProcess.h"
#include "PlatProgramSwitches.h"
#include "RemoteBytes.h"

namespace FSpace {

namespace {

// The host the SIGTERM thread shuts down; empty until built and after run.
std::mutex s_appLock;
FOSXRemoteServiceApp* s_refApp = nullptr;

// Each missing folder of the path made 0755: root's folders are not
// writable by others.
void makeFolders(const std::string& path)
{
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (::mkdir(part.c_str(), 0755) == 0) {
                ::chmod(part.c_str(), 0755);
            }
        }
    }
}

// The SIGTERM handling, outside signal context: it allocates, locks, joins
// and talks to the server. Does not return.
[[noreturn]] void shutdownSignalHandler(int)
{
    CNSLog("KmoHostService: Shutdown signal received");
    {
        std::lock_guard<std::mutex> guard(s_appLock);
        if (s_refApp != nullptr) {
            s_refApp->shutdown();
        }
    }
    ::_exit(0);
}

void waitForTermination(sigset_t signals)
{
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    shutdownSignalHandler(signal);
}

std::string exceptionText(const FException& error)
{
    std::string text = "Exception";
    if (error.where() != nullptr) {
        text += " in: ";
        text += error.where();
    }
    if (error.code() != 0) {
        text += " error code: ";
        text += std::to_string(static_cast<uint32_t>(error.code()));
    }
    if (error.what() != nullptr) {
        text += " error: ";
        text += error.what();
    }
    return text;
}

const std::string Usage =
    "Usage: KmoHostService [unregistermode] [--foreground]\n"
    "The remote-access service, run in the foreground by its systemd unit\n"
    "com.kalmo.remote.KmoHostService.service (or a supervisor).\n"
    "  unregistermode   run only to unregister this computer, starting no monitors\n"
    "  --foreground     accepted for a uniform start line: it never forks away\n"
    "  -h, --help       print this text and exit\n"
    "Other words are ignored; an unknown switch ends it with status 2.\n";

}  // namespace

int KmoDaemonMain(int argc, char** argv, const FOSXRemoteServiceApp::ServiceFactory& factory)
{
    // Before the settings are read: neither needs a valid configuration.
    if (const std::optional<int> answered =
            Platform::answerProgramSwitches(argc, argv, "KmoHostService", Usage, {"--foreground"})) {
        return *answered;
    }
    ::signal(SIGCHLD, SIG_IGN);
    const std::string logFolder = FSysRoot::path("/var/log/com.kalmo.remote").c_str();
    makeFolders(logFolder);
    CNSInitLog(1, 0, "KmoHostService", logFolder.c_str());
    // The first backtrace loads the unwinder; a crash must not be the first.
    Platform::callStackSymbols();
    setThreadDumpWait(KmoServiceTiming::fromEnvironment().threadDump);

    // SIGTERM is taken by one thread alone, so every thread the service
    // starts inherits the block; one that arrives while the host is built
    // waits for that thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const FAppContext context(argc, argv);
    std::unique_ptr<FOSXRemoteServiceApp> app;
    int status = 0;
    std::string failure;
    try {
        app = std::make_unique<FOSXRemoteServiceApp>(context, factory);
        {
            std::lock_guard<std::mutex> guard(s_appLock);
            s_refApp = app.get();
        }
        std::thread(waitForTermination, signals).detach();
        installRestartHandlers();
        status = app->run();
    } catch (const FException& error) {
        failure = exceptionText(error);
        status = 100;
    } catch (...) {
        failure = "Exception in " + narrowBytes(context.Path());
        status = 101;
    }
    if (!failure.empty()) {
        CNSSysLog(3, "FOSXRemoteServiceApp terminated abnormally: %s", failure.c_str());
    }
    // The host goes here rather than among the static objects at exit: its
    // service joins threads that still log, and the log's own statics may
    // already be gone by then.
    {
        std::lock_guard<std::mutex> guard(s_appLock);
        s_refApp = nullptr;
        app.reset();
    }
    return status;
}

}  // namespace FSpace
