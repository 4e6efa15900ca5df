// The background service's daemon. It never forks away: systemd, or a test
// supervisor, runs it in the foreground (--foreground is accepted for a
// uniform start line) and starts it again whenever it ends with status 0.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CNSLog.h"
#include "FOSXRemoteServiceApp.h"
#include "FSysLog.h"
#include "FSysRoot.h"
#include "PlatLog.h"
#include "RemoteBytes.h"

using namespace FSpace;

namespace {

std::mutex s_appLock;
FOSXRemoteServiceApp* s_app = nullptr;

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

void waitForTermination(sigset_t signals)
{
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    CNSLog("KmoHostService: Shutdown signal received");
    {
        std::lock_guard<std::mutex> guard(s_appLock);
        if (s_app != nullptr) {
            s_app->shutdown();
        }
    }
    ::_exit(0);
}

void reportAbnormalEnd(const std::string& text)
{
    Platform::sysLogAt(FSysLogBase::levelOf(FSysLogBase::Error), "FOSXRemoteServiceApp terminated abnormally: " + text);
}

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGCHLD, SIG_IGN);
    const std::string logFolder = FSysRoot::path("/var/log/com.kalmo.remote").c_str();
    makeFolders(logFolder);
    CNSInitLog(1, 0, "KmoHostService", logFolder.c_str());

    // SIGTERM is taken by one thread alone, so every thread the service
    // starts inherits the block.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const FAppContext context(argc, argv);
    std::unique_ptr<FOSXRemoteServiceApp> app;
    try {
        app = std::make_unique<FOSXRemoteServiceApp>(context);
    } catch (const FException& error) {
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
        reportAbnormalEnd(text);
        return 100;
    } catch (...) {
        std::string text = "Exception in ";
        text += narrowBytes(FAppContext::Path());
        reportAbnormalEnd(text);
        return 101;
    }
    {
        std::lock_guard<std::mutex> guard(s_appLock);
        s_app = app.get();
    }
    std::thread(waitForTermination, signals).detach();
    const int status = app->run();
    {
        std::lock_guard<std::mutex> guard(s_appLock);
        s_app = nullptr;
        app.reset();
    }
    return status;
}
