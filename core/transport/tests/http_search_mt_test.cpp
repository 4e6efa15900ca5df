// Searches under thread pressure: cancels and new searches back to back,
// searches started from the Completed handler, and the search's operations
// called from several threads while candidates report. These cases also run
// under ThreadSanitizer.

#include "FComHttpSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "HttpFixture.h"
#include "http_search_events.h"

using namespace FSpace;
using FSpace::Testing::HttpFixture;
using namespace searchtest;

namespace {

// One server is shared by the whole suite. The query string of each URL scripts the status, delay
// and body of its answer.
class HttpSearchMt : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new HttpFixture;
        ASSERT_TRUE(s_server->start());
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    static std::string url(const std::string& query) { return s_server->url("/mt?" + query); }

    static HttpFixture* s_server;
};

HttpFixture* HttpSearchMt::s_server = nullptr;

size_t count(const std::vector<std::string>& kinds, const char* kind)
{
    return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

}  // namespace

TEST_F(HttpSearchMt, CancelsAndNewSearchesBackToBackEachEndOnce)
{
    constexpr int kRounds = 8;
    Events events;
    FComSearchQuickestHttp search;
    events.attach(search);
    // Delays of 20 s keep these candidates from answering before their round is cancelled.
    const std::wstring slow = widen(url("delay_ms=20000") + ";" + url("delay_ms=20000&status=404") + ";" +
                                    url("delay_ms=20000&body=late"));
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(search.search(slow.c_str()));
        EXPECT_TRUE(search.cancel());
    }
    ASSERT_TRUE(search.search(widen(url("status=500") + ";" + url("delay_ms=100&body=last")).c_str()));
    // The recorder is shared by all rounds, so this waits for 8 Canceled plus 1 Completed, 9 ends
    // in total.
    ASSERT_TRUE(events.waitForEnd(kRounds + 1));
    search.wait();

    const auto kinds = events.kinds();
    EXPECT_EQ(count(kinds, "Canceled"), static_cast<size_t>(kRounds));
    EXPECT_EQ(count(kinds, "Completed"), 1u);
    EXPECT_EQ(count(kinds, "Failed"), 0u);
    const auto won = events.of("Succeeded");
    ASSERT_EQ(won.size(), 1u);
    EXPECT_EQ(won[0].content, "last");
    // The 500 normally reports before the answer that is 100 ms late, but it is not forced to. A
    // second Warning would have come from the 404 of a cancelled round.
    EXPECT_LE(events.of("Warning").size(), 1u);
    EXPECT_TRUE(events.of("Completed")[0].found);
}

TEST_F(HttpSearchMt, CompletedHandlerStartsTheNextSearch)
{
    constexpr int kChain = 5;
    Events events;
    FComSearchQuickestHttp search;
    // Starts at 1 for the search the test itself starts; the handler adds the other four.
    std::atomic<int> started{1};
    std::atomic<int> refused{0};
    const std::wstring list = widen(url("body=a") + ";" + url("status=404") + ";" + url("body=b"));
    // Added by hand instead of through attach, so only Completed is recorded and busyAtRaise stays
    // false.
    search.Completed.add(new FComSearch::SearchCompletedDelegate<Events>(&events, &Events::onCompleted));
    struct Chain {
        FComSearchQuickestHttp* search;
        const std::wstring* list;
        std::atomic<int>* started;
        std::atomic<int>* refused;
        void onCompleted(FComSearch*, bool&)
        {
            if (started->load() < kChain) {
                if (search->search(list->c_str())) {
                    ++*started;
                } else {
                    ++*refused;
                }
            }
        }
    } chain{&search, &list, &started, &refused};
    search.Completed.add(new FComSearch::SearchCompletedDelegate<Chain>(&chain, &Chain::onCompleted));
    ASSERT_TRUE(search.search(list.c_str()));
    ASSERT_TRUE(events.waitForEnd(kChain));
    // chain is declared after search and so destroyed before it, which is why the search threads
    // must be finished before the test returns.
    search.wait();
    EXPECT_EQ(started.load(), kChain);
    EXPECT_EQ(refused.load(), 0) << "the busy flag is clear when Completed is raised";
    EXPECT_EQ(events.of("Completed").size(), static_cast<size_t>(kChain));
}

TEST_F(HttpSearchMt, OperationsFromOtherThreadsWhileCandidatesReport)
{
    Events events;
    FComSearchQuickestHttp search;
    events.attach(search);
    std::atomic<bool> stop{false};
    std::vector<std::thread> pokers;
    for (int t = 0; t < 3; ++t) {
        // The results are ignored. What counts is that these reads and writes overlap with the
        // search's own threads; setProxyUser, for instance, replaces the text that getProxyUser
        // reads in the other pokers.
        pokers.emplace_back([&] {
            while (!stop.load()) {
                search.Busy();
                search.CurrentRequest();
                search.threadsRunning();
                search.setProxyUser(L"user");
                search.getProxyUser();
                std::this_thread::yield();
            }
        });
    }
    std::string list;
    // Even candidates answer 503 and odd ones 404, after 0, 20, 40, 60, 80 and 100 ms, so the
    // reports are spread out while the pokers run. The last ";" leaves an empty piece, which the
    // search skips.
    for (int i = 0; i < 6; ++i) {
        list += url("delay_ms=" + std::to_string(20 * i) + "&status=" + std::to_string(i % 2 ? 404 : 503)) + ";";
    }
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(search.search(widen(list).c_str()));
        // Ends add up over the rounds, so round 0 waits for 1, round 1 for 2 and round 2 for 3.
        ASSERT_TRUE(events.waitForEnd(static_cast<size_t>(round) + 1));
        search.wait();
    }
    stop = true;
    // The pokers use search and stop by reference, so they have to be joined before either goes
    // out of scope.
    for (auto& poker : pokers) {
        poker.join();
    }
    // Three rounds of six failing candidates give 18 warnings, and each round ends in one Failed.
    EXPECT_EQ(events.of("Warning").size(), 18u);
    EXPECT_EQ(events.of("Failed").size(), 3u);
}
