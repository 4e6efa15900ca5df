// Downloads queued from several threads at once, and from the queue's own
// handlers: every id is given once and reported once, in queueing order.
// These cases also run under ThreadSanitizer.

#include "FComDownload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "HttpFixture.h"
#include "download_reports.h"

using namespace FSpace;
using FSpace::Testing::HttpFixture;
using namespace downloadtest;

TEST(DownloadMt, ManyThreadsQueueAndEveryDownloadIsReportedOnceInOrder)
{
    HttpFixture server;
    ASSERT_TRUE(server.start());
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    Reports reports;
    std::atomic<int> fromHandler{0};
    {
        FComDownload queue;
        reports.attach(queue);
        reports.after = [&](FComDownload* sender, const Reports::Report& r) {
            if (r.id == kThreads * kEach) {
                fromHandler = sender->addDownload(widen(server.url("/again?status=404")).c_str());
            }
        };
        std::vector<std::thread> threads;
        std::vector<std::vector<int>> ids(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    ids[t].push_back(queue.addDownload(widen(server.url("/mt?len=" + std::to_string(100 * t + i))).c_str()));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        std::set<int> unique;
        for (const auto& list : ids) {
            unique.insert(list.begin(), list.end());
            EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        }
        EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
        EXPECT_EQ(*unique.begin(), 1);
        EXPECT_EQ(*unique.rbegin(), kThreads * kEach);
        ASSERT_TRUE(reports.waitForReports(kThreads * kEach));
    }
    // The destructor waited for the download the handler queued as well.
    const auto finals = reports.finals();
    for (size_t i = 0; i < finals.size(); ++i) {
        EXPECT_EQ(finals[i].id, static_cast<int>(i) + 1);
    }
    EXPECT_EQ(fromHandler.load(), kThreads * kEach + 1);
    EXPECT_EQ(finals.size(), static_cast<size_t>(kThreads * kEach + 1));
}
