// The connector under concurrent use: requests from eight threads while the
// service keeps dropping its connections. Every block is completed exactly
// once, by its reply, its failed send or the broken connection.
// These cases also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "RemoteServiceConnector.h"
#include "ServiceSocket.h"
#include "TestMainLoop.h"
#include "remote_support.h"

using namespace FSpace;
using FSpace::Testing::ServiceSocket;

TEST(ServiceConnectorThreads, EveryBlockCompletesOnceWhileConnectionsBreak)
{
    remotetest::RemoteRoot root;
    Testing::ScopedTestMainLoop loop;
    ServiceSocket service;
    service.setScript([](const ServiceSocket::Request& request) -> std::vector<ServiceSocket::Reply> {
        if (request.tag != "GetStatus") {
            return {};
        }
        return {{ServiceSocket::element("Status", {{"RequestData", request.attribute("RequestData")}, {"Value", "online"}}),
                 ServiceSocket::Reply::Whole, 0}};
    });
    ASSERT_TRUE(service.start());
    auto connector = RemoteServiceConnector::create();

    constexpr int kThreads = 8;
    constexpr int kRequests = 40;
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, int> calls;  // block number -> times called
    int total = 0;
    std::atomic<int> wrongThread{0};
    const std::thread::id loopThread = loop->threadId();

    std::atomic<bool> requesting{true};
    std::thread closer([&] {
        size_t seen = 0;
        while (requesting.load()) {
            // Drops every connection after each few requests it got.
            if (service.waitFor([&](const auto&, const auto& requests) { return requests.size() >= seen + 5 || !requesting.load(); },
                                std::chrono::milliseconds(200))) {
                seen = service.requests().size();
                service.closeAll();
            }
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                const int number = t * kRequests + i;
                const std::thread::id caller = std::this_thread::get_id();
                connector->requestServiceStatus([&, number, caller](const OKRReply& reply, int error) {
                    const std::thread::id here = std::this_thread::get_id();
                    // A reply or a broken connection on the main loop, a
                    // failed send at once on the caller.
                    if (here != loopThread && !(here == caller && error < 0)) {
                        ++wrongThread;
                    }
                    if ((error == 0) != std::holds_alternative<OKRServiceInfo>(reply)) {
                        ++wrongThread;
                    }
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        ++calls[number];
                        ++total;
                    }
                    changed.notify_all();
                });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    requesting = false;
    closer.join();
    // What is still waiting hears of the last break.
    service.stop();
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, remotetest::kWait, [&] { return total >= kThreads * kRequests; }))
            << total << " of " << kThreads * kRequests;
    }
    ASSERT_TRUE(loop->drain());
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(calls.size(), static_cast<size_t>(kThreads * kRequests));
    for (const auto& entry : calls) {
        EXPECT_EQ(entry.second, 1) << "block " << entry.first;
    }
    EXPECT_EQ(wrongThread.load(), 0);
    connector->close();
}
