// The configuration monitor under threads: jobs scheduled from four threads
// while changes arrive, then a stop from yet another thread, and starts and
// stops from two threads at once.

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "PeerProcess.h"
#include "SystemConfigMonitor.h"

using namespace FSpace;

namespace {

class PushSource : public SystemConfigSource {
public:
    PushSource() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PushSource() override { ::close(m_fd); }
    Opened open(const std::vector<std::string>&, const std::vector<std::string>&) override { return Opened::Ok; }
    int descriptor() const override { return m_fd; }
    void read(std::vector<std::string>& changed) override
    {
        uint64_t count = 0;
        if (::read(m_fd, &count, sizeof count) == sizeof count) {
            changed.insert(changed.end(), count, "State:/Network/Service/lo/IPv4");
        }
    }
    void push() const
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
    }

private:
    int m_fd;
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
        monitor.stop();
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

}  // namespace
