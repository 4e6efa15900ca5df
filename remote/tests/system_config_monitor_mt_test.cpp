// The configuration monitor under threads: jobs scheduled from four threads
// while changes arrive, then a stop from yet another thread, starts and
// stops from two threads at once, and changes delivered to the daemon's two
// handlers while its signal thread stops the monitor.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "FUniqueFd.h"
#include "LogCapture.h"
#include "LoginSessionMonitor.h"
#include "PeerProcess.h"
#include "PlatMainLoop.h"
#include "SystemConfigMonitor.h"

using namespace FSpace;

namespace {

class PushSource : public SystemConfigSource {
public:
    PushSource() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    Opened open(const std::vector<std::string>&, const std::vector<std::string>&) override { return Opened::Ok; }
    int descriptor() const override { return m_fd.get(); }
    void read(std::vector<std::string>& changed) override
    {
        uint64_t count = 0;
        if (::read(m_fd.get(), &count, sizeof count) == sizeof count) {
            changed.insert(changed.end(), count, "State:/Network/Service/lo/IPv4");
        }
    }
    void push() const
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_fd.get(), &one, sizeof one);
    }

private:
    FUniqueFd m_fd;
};

class Counter : public SystemConfigChangedHandler {
public:
    std::vector<std::string> handledNotificationKeys() const override { return {}; }
    std::vector<std::string> handledNotificationKeyPatterns() const override { return {"IPv4$"}; }
    void startedMonitoring(SystemConfigMonitor&, const std::string&) override { ++started; }
    void detectedConfigChange(SystemConfigMonitor&, const std::string&) override { ++changes; }
    std::string description() const override { return "Counter"; }
    std::atomic<int> started{0};
    std::atomic<int> changes{0};
};

TEST(MonitorThreads, SchedulesAndChangesBesideAStop)
{
    Testing::LogCapture log;
    std::mutex lock;
    std::vector<PushSource*> made;
    SystemConfigMonitor monitor([&](const std::vector<std::string>&, const std::vector<std::string>&) {
        std::vector<std::unique_ptr<SystemConfigSource>> sources;
        auto source = std::make_unique<PushSource>();
        {
            std::lock_guard<std::mutex> guard(lock);
            made.push_back(source.get());
        }
        sources.push_back(std::move(source));
        return sources;
    });
    auto counter = std::make_shared<Counter>();
    monitor.addConfigChangeHandler(counter);
    monitor.start();
    ASSERT_TRUE(Testing::waitUntil([&] { return counter->started.load() == 1; }, 30000, 5));
    std::atomic<int> ran{0};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (monitor.scheduleAfter(std::chrono::milliseconds(i % 3), [&] { ++ran; })) {
                    ++accepted;
                }
                std::lock_guard<std::mutex> guard(lock);
                if (!made.empty() && monitor.running()) {
                    made.back()->push();
                }
            }
        });
    }
    std::thread stopper([&] {
        Testing::waitUntil([&] { return accepted.load() > 100; }, 30000, 1);
        // The stop lets the source go: no push may reach it after.
        std::lock_guard<std::mutex> guard(lock);
        monitor.stop();
        made.clear();
    });
    for (std::thread& each : threads) {
        each.join();
    }
    stopper.join();
    EXPECT_FALSE(monitor.running());
    EXPECT_LE(ran.load(), accepted.load());
    EXPECT_GE(accepted.load(), 100);
    EXPECT_TRUE(log.contains("EventThread terminiating."));
}

TEST(MonitorThreads, StartsAndStopsFromTwoThreads)
{
    Testing::LogCapture log;
    SystemConfigMonitor monitor([](const std::vector<std::string>&, const std::vector<std::string>&) {
        std::vector<std::unique_ptr<SystemConfigSource>> sources;
        sources.push_back(std::make_unique<PushSource>());
        return sources;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                monitor.start();
                monitor.scheduleAfter(std::chrono::milliseconds(0), [] {});
                monitor.stop();
            }
        });
    }
    for (std::thread& each : threads) {
        each.join();
    }
    EXPECT_FALSE(monitor.running());
    EXPECT_EQ(log.count("EventThread running"), log.count("EventThread terminiating."));
}

// Reads pushes from a descriptor the case owns, so that pushing never
// touches a source the monitor's end has let go; each push is the console
// user's key and a network key.
class TwoKeySource : public SystemConfigSource {
public:
    explicit TwoKeySource(int fd) : m_fd(fd) {}
    Opened open(const std::vector<std::string>&, const std::vector<std::string>&) override { return Opened::Ok; }
    int descriptor() const override { return m_fd; }
    void read(std::vector<std::string>& changed) override
    {
        uint64_t count = 0;
        if (::read(m_fd, &count, sizeof count) == sizeof count) {
            for (uint64_t i = 0; i < count && i < 64; ++i) {
                changed.push_back(SystemConfigMonitor::ConsoleUserKey);
                changed.push_back("State:/Network/Service/eth0/IPv4");
            }
        }
    }

private:
    const int m_fd;
};

TEST(MonitorThreads, ChangesReachTheDaemonsHandlersWhileTheSignalThreadStops)
{
    Testing::LogCapture log;
    // No system bus: the console user is read as none at once.
    Testing::TempDir dir{"kmo-monitor-mt"};
    Testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str());
    // The daemon's main loop, on a thread of its own.
    auto loop = std::make_shared<Platform::PlatEventLoop>();
    ASSERT_TRUE(Platform::PlatMainLoop::install(loop));
    std::thread mainThread([&] { loop->run(); });

    FUniqueFd pushes(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_GE(pushes.get(), 0);
    SystemConfigMonitor monitor([&](const std::vector<std::string>&, const std::vector<std::string>&) {
        std::vector<std::unique_ptr<SystemConfigSource>> sources;
        sources.push_back(std::make_unique<TwoKeySource>(pushes.get()));
        return sources;
    });
    monitor.addConfigChangeHandler(std::make_shared<LoginSessionMonitor>(std::chrono::milliseconds(0)));
    // The restart it posts is due long after this case.
    monitor.addConfigChangeHandler(std::make_shared<NetworkChangeMonitor>(std::chrono::hours(1)));
    monitor.start();
    EXPECT_TRUE(Testing::waitUntil([&] { return log.contains("LoginSessionMonitor: current user: "); }, 30000, 5));

    // The signal thread: SIGTERM blocked and waited for, then the stop and
    // the end of the main loop, as the daemon's does.
    std::atomic<bool> waiting{false};
    std::atomic<bool> stopped{false};
    std::thread signalThread([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        waiting = true;
        int signal = 0;
        while (::sigwait(&set, &signal) != 0) {
        }
        monitor.stop();
        stopped = true;
        loop->post([&] { loop->quit(); });
    });
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; ++t) {
        pushers.emplace_back([&] {
            for (int i = 0; i < 500 && !stopped.load(); ++i) {
                const uint64_t one = 1;
                [[maybe_unused]] const ssize_t written = ::write(pushes.get(), &one, sizeof one);
                std::this_thread::yield();
            }
        });
    }
    // Threads run from here on: a failed wait must not skip their joins.
    EXPECT_TRUE(Testing::waitUntil([&] { return waiting.load(); }, 30000, 1));
    EXPECT_TRUE(Testing::waitUntil(
        [&] { return log.count("received change notification: State:/Network/Service/eth0/IPv4") >= 20; }, 30000, 1));
    EXPECT_EQ(::pthread_kill(signalThread.native_handle(), SIGTERM), 0);
    signalThread.join();
    for (std::thread& each : pushers) {
        each.join();
    }
    mainThread.join();
    Platform::PlatMainLoop::uninstall(loop);
    pushes.reset();

    EXPECT_FALSE(monitor.running());
    EXPECT_EQ(log.count("EventThread terminiating."), 1u);
    // One restart asked for; every later change found it requested.
    EXPECT_EQ(log.count(", restarting in 3600 seconds"), 1u);
    EXPECT_GE(log.count(", restart already requested"), 19u);
}

}  // namespace
