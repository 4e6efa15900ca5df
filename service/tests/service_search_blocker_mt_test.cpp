// The blocking search under threads: request threads' hooks racing the
// caller's search, its time-out and its reads of the outcome.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FComHttpSearch.h"
#include "FComSearchBlocker.h"
#include "HttpFixture.h"
#include "RemoteBytes.h"

using namespace FSpace;
using FSpace::Testing::HttpFixture;

namespace {

using Blocker = FComSearchBlocker<FComSearchQuickestHttp>;

TEST(SearchBlockerThreads, HooksRaceSearchAndItsTimeOut)
{
    HttpFixture server;
    ASSERT_TRUE(server.start());
    // Answers that come around the 1 ms wait: some before it ends, some after.
    const std::string list = server.url("/a?status=200&body=x") + ";" + server.url("/b?status=500") + ";" +
                             server.url("/c?status=200&delay_ms=2") + ";";
    Blocker blocker(1);
    int accepted = 0;
    for (int round = 0; round < 30; ++round) {
        if (blocker.search(widenBytes(list).c_str())) {
            ++accepted;
        }
        // Reads while the request threads may still record.
        (void)blocker.succeeded();
        (void)blocker.warnings().getCount();
        (void)blocker.content().size();
        (void)blocker.failureCode();
        blocker.wait();
        // Every accepted search here ends with a winner once its threads are done.
        EXPECT_TRUE(blocker.succeeded()) << round;
    }
    EXPECT_EQ(accepted, 30);
}

TEST(SearchBlockerThreads, DirectHooksRaceAWaitingSearch)
{
    HttpFixture server;
    ASSERT_TRUE(server.start());
    Blocker blocker(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (int i = 0; i < 3; ++i) {
        reporters.emplace_back([&, i] {
            const unsigned char body[] = {'o', 'k'};
            while (!stop.load()) {
                blocker.onSearchWarning(&blocker, 500 + i, 0, L"src", L"warn");
                blocker.onSearchSucceeded(&blocker, L"http://x/", body, sizeof body);
                blocker.onSearchFailed(&blocker, 404, 0, L"src", L"fail");
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        // Wait 0: returns when this search's own end has been signalled, or
        // a reporter's hook set the signal first; either way it returns.
        EXPECT_TRUE(blocker.search(widenBytes(server.url("/d?status=200") + ";").c_str()));
        blocker.wait();
    }
    stop = true;
    for (auto& reporter : reporters) {
        reporter.join();
    }
}

}  // namespace
