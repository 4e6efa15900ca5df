// The daemon's entry over a scripted service, for the tests of the entry,
// the signals and the dump. The first argument picks the script:
//   throw-fexception  the service's constructor throws FException with null fields
//   throw-runtime     it throws std::runtime_error
//   idle <n>          the service starts n idle threads, the last of them
//                     blocking SIGUSR2, and runs until SIGTERM
//   one-thread        no host: the crash handling alone, then SIGSEGV by kill
//   quit-then-segv    no host: SIGQUIT to one thread, whose log line waits on
//                     standard error's lock, then SIGSEGV to another thread
// Its log goes to standard error.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CNSLog.h"
#include "FService.h"
#include "KmoDaemonMain.h"
#include "OCNSThreadDump.h"

using namespace FSpace;

namespace {

class ScriptedService : public FService {
public:
    ScriptedService(FServiceContainer& host, int idleThreads) : FService(host), m_idle(idleThreads) {}
    ~ScriptedService() override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }

    FGStr<wchar_t> ServiceName() const override { return FGStr<wchar_t>(L"KmoTestService"); }

    int onServiceStart() override
    {
        for (int i = 0; i < m_idle; ++i) {
            const bool blockDump = i == m_idle - 1;
            m_threads.emplace_back([this, blockDump] {
                if (blockDump) {
                    sigset_t dump;
                    sigemptyset(&dump);
                    sigaddset(&dump, SIGUSR2);
                    pthread_sigmask(SIG_BLOCK, &dump, nullptr);
                }
                std::unique_lock<std::mutex> guard(m_lock);
                ++m_ready;
                m_wake.notify_all();
                m_wake.wait(guard, [this] { return m_stopping; });
            });
        }
        std::unique_lock<std::mutex> guard(m_lock);
        m_wake.wait(guard, [this] { return m_ready == m_idle; });
        CNSLog("Test daemon: %d idle threads started", m_idle);
        return 0;
    }

    int onServiceStop() override
    {
        CNSLog("Stopping service...");
        m_container.serviceTerminated(*this, 0);
        return 0;
    }

private:
    const int m_idle;
    std::mutex m_lock;
    std::condition_variable m_wake;
    int m_ready = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "one-thread") {
        CNSInitLog(1, 0, "KmoHostService", "/tmp");
        installRestartHandlers();
        ::kill(::getpid(), SIGSEGV);
        return 2;  // never reached: the handler ends the process
    }
    if (mode == "quit-then-segv") {
        CNSInitLog(1, 0, "KmoHostService", "/tmp");
        installRestartHandlers();
        // The restart line is written under stderr's stream lock.
        ::flockfile(stderr);
        std::thread quitting([] {
            ::pthread_kill(::pthread_self(), SIGQUIT);
        });
        while (!restartTriggered()) {
            std::this_thread::yield();
        }
        std::thread crashing([] { ::pthread_kill(::pthread_self(), SIGSEGV); });
        crashing.join();
        // The quitting thread now writes its line and ends the process.
        ::funlockfile(stderr);
        quitting.join();
        return 2;
    }
    const int idle = mode == "idle" && argc > 2 ? std::atoi(argv[2]) : 0;
    return KmoDaemonMain(argc, argv, [&](FServiceContainer& host) -> std::unique_ptr<FService> {
        if (mode == "throw-fexception") {
            throw FException(nullptr);
        }
        if (mode == "throw-runtime") {
            throw std::runtime_error("scripted");
        }
        return std::make_unique<ScriptedService>(host, idle);
    });
}
