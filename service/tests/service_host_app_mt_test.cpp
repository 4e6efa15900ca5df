// The host's end of the run under threads: several service threads report
// the end at once while the main loop runs, and console-user changes reach
// the host's monitors while the signal thread shuts the host down.

#include <pthread.h>
#include <signal.h>

#include "FOSXRemoteServiceApp.h"
#include "LogCapture.h"
#include "LogindMock.h"
#include "PlatMainLoop.h"
#include "SystemConfigMonitor.h"
#include "service_support.h"

using namespace ServiceTest;

namespace {

class QuietService : public FService {
public:
    explicit QuietService(FServiceContainer& host) : FService(host) {}
    FGStr<wchar_t> ServiceName() const override { return FGStr<wchar_t>(L"KalmoRemoteService"); }
    int onServiceStart() override { return 0; }
    int onServiceStop() override { return 0; }
};

TEST(HostAppThreads, FourThreadsReportingTheEndEndTheRunOnce)
{
    ServiceRoot root;
    FService* service = nullptr;
    FOSXRemoteServiceApp app(FAppContext(), [&](FServiceContainer& host) {
        auto made = std::make_unique<QuietService>(host);
        service = made.get();
        return made;
    });
    std::atomic<bool> go{false};
    std::vector<std::thread> reporters;
    for (int i = 0; i < 4; ++i) {
        reporters.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            app.serviceTerminated(*service, 0);
        });
    }
    std::thread starter([&] {
        // Once the loop runs, all four at once.
        ASSERT_TRUE(eventually([] { return Platform::PlatMainLoop::post([] {}); }));
        go = true;
    });
    EXPECT_EQ(app.run(), 0);
    starter.join();
    for (std::thread& reporter : reporters) {
        reporter.join();
    }
    EXPECT_TRUE(app.terminated());
}

// Ends the run from its stop, as the service's own shutdown does.
class StoppingService : public QuietService {
public:
    explicit StoppingService(FServiceContainer& host) : QuietService(host), m_host(host) {}
    int onServiceStop() override
    {
        ++stops;
        m_host.serviceTerminated(*this, 0);
        return 0;
    }
    std::atomic<int> stops{0};

private:
    FServiceContainer& m_host;
};

TEST(HostAppThreads, ConsoleUserChangesWhileTheSignalThreadShutsTheHostDown)
{
    ServiceRoot root;
    LogindMock logind;
    ASSERT_TRUE(logind.ok());
    ASSERT_TRUE(logind.addSession({"c1", 120, "gdm", "greeter", "wayland", "", 900, true}));
    ASSERT_TRUE(logind.addSession({"c2", 121, "gdm", "greeter", "wayland", "", 901, false}));
    Testing::LogCapture log;
    StoppingService* service = nullptr;
    FOSXRemoteServiceApp app(FAppContext(), [&](FServiceContainer& host) {
        auto made = std::make_unique<StoppingService>(host);
        service = made.get();
        return made;
    });
    const auto seen = [&] { return log.count("LoginSessionMonitor: current console user: "); };

    // The daemon's signal thread: SIGTERM blocked and waited for, then the
    // host's shutdown (its monitors, then the service's stop).
    std::atomic<bool> waiting{false};
    std::atomic<bool> shutDown{false};
    std::thread signalThread([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        waiting = true;
        int signal = 0;
        while (::sigwait(&set, &signal) != 0) {
        }
        app.shutdown();
        shutDown = true;
    });
    // The active session flips between the two login screens until the
    // shutdown is over, so changes keep arriving while the monitors stop.
    std::thread switcher([&] {
        for (int i = 0; !shutDown.load(); ++i) {
            logind.setActiveSession(i % 2 == 0 ? "c2" : "c1");
        }
    });
    std::thread terminator([&] {
        // Several changes handled first; then the signal.
        const bool handled = eventually([&] { return waiting.load() && seen() >= 6; }, std::chrono::seconds(60));
        EXPECT_TRUE(handled) << log.text();
        EXPECT_EQ(::pthread_kill(signalThread.native_handle(), SIGTERM), 0);
    });
    EXPECT_EQ(app.run(), 0);
    terminator.join();
    signalThread.join();
    switcher.join();

    EXPECT_TRUE(app.terminated());
    EXPECT_EQ(service->stops.load(), 1);
    EXPECT_FALSE(SystemConfigMonitor::sharedInstance().running());
    EXPECT_EQ(log.count("EventThread terminiating."), 1u) << log.text();
}

}  // namespace
