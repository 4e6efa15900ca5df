// The finder's threads: teardown while all three searches wait on the
// fixture, and hook calls from the search and worker threads while other
// threads replace the ranges and the context.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "finder_support.h"

using namespace FSpace;
using namespace findertest;

namespace {

using FinderThreads = HostsTest;

TEST_F(FinderThreads, TeardownWhileAllThreeSearchesRunCallsNoHook)
{
    // One gate file holds all the answers, so a single open at the end lets every search go at the
    // same moment.
    const std::string held = "gate=" + s_hosts->gate("teardown");
    s_hosts->script({"* /serversv3.txt " + held, "* / " + held, "127.0.0.1 /slowcheck " + held});
    auto record = std::make_shared<HookRecord>();
    auto* finder = new TestFinder(record);
    // The fixture is shared by the whole suite and keeps the requests of earlier tests, so counts
    // are taken relative to this one.
    const size_t before = s_hosts->server().requests().size();

    ASSERT_TRUE(finder->findServers());
    // Two ranges are needed, because a single one is answered by the short cut without any
    // request. The number 0 then races the hosts of both, which gives the three race requests
    // counted below.
    finder->setRanges((L"1-5:" + wide(s_hosts->host(1)) + L";" + wide(s_hosts->host(2)) + L"\r\n6-9:" +
                       wide(s_hosts->host(3)) + L"\r\n")
                          .c_str());
    ASSERT_TRUE(finder->challengeBestServer(0));
    ASSERT_TRUE(finder->URLCheck(wide("http://" + s_hosts->host(1) + "/slowcheck").c_str(), "x"));
    // Three list requests, three race requests and the check, all held.
    ASSERT_TRUE(s_hosts->server().waitFor([&](const auto& requests) { return requests.size() >= before + 7; }));
    // Starting the searches may already have written log lines, so the log is compared with a
    // snapshot, while the hooks are expected to be empty altogether.
    const std::vector<std::wstring> logsBefore = record->logs();

    // The destructor calls stopFinder while seven requests are still waiting, so it has to end the
    // searches by itself.
    delete finder;

    EXPECT_TRUE(record->calls().empty());
    EXPECT_EQ(record->logs(), logsBefore);
    // The finder did not wait for an answer: none had been sent.
    const auto requests = s_hosts->server().requests();
    // Starts at the old count, so that finished requests of earlier tests are not looked at.
    for (size_t i = before; i < requests.size(); ++i) {
        EXPECT_FALSE(requests[i].done) << requests[i].target;
    }
    // The held answers go out to closed connections.
    s_hosts->open("teardown");
    // Checked a second time because an answer released only now could still reach a hook through a
    // thread that had survived.
    EXPECT_TRUE(record->calls().empty());
    EXPECT_EQ(record->logs(), logsBefore);
}

TEST_F(FinderThreads, HookInFlightFinishesAndNoneStartsOnceStopBegan)
{
    // The first host's 407 holds a hook; the second host fails while the
    // finder is already stopping (a different event, so nothing blocks it).
    const std::string gate = s_hosts->gate("in-flight");
    // Only the second host is gated. The first answers 407 at once, which brings its search thread
    // into the auth hook while the other still waits.
    s_hosts->script({"127.0.0.1 / status=407", "127.0.0.2 / status=503 gate=" + gate});
    auto record = std::make_shared<HookRecord>();
    auto* finder = new TestFinder(record);
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // Runs on the search thread and blocks there until released. TestFinder records the call only
    // after this handler returns, so the wait below watches "entered" instead of the record. The
    // captured locals stay valid because the teardown thread is joined before they go.
    finder->authHandler = [&](bool&) {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    };
    finder->setRanges((L"1-5:" + wide(s_hosts->host(1)) + L"\r\n6-9:" + wide(s_hosts->host(2)) + L"\r\n").c_str());
    ASSERT_TRUE(finder->challengeBestServer(0));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return entered; }));
    }
    // The finder goes on another thread while the hook still runs.
    std::thread teardown([finder] { delete finder; });
    // Reading the finder during its deletion works here because the destructor is held in
    // stopFinder by the blocked hook. The hook must therefore not be released before the last look
    // at the finder.
    ASSERT_TRUE(FSpace::Testing::waitUntil([&] { return finder->isStopping(); }, 20000));
    // Opened only once stopping is visible, so the 503 arrives in a finder that would otherwise
    // report it as a ChallengeError.
    s_hosts->open("in-flight");
    // The second host's thread has failed and ended.
    ASSERT_TRUE(FSpace::Testing::waitUntil([&] { return finder->bestServerSearch().threadsRunning() == 1; }, 20000));
    {
        // The flag changes under the lock the handler waits with, so the wake-up cannot fall
        // between its check and its wait.
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    teardown.join();
    // The hook in flight was completed and recorded, but neither the second host's failure nor the
    // end of the race was reported.
    EXPECT_EQ(record->hooks(), std::vector<std::string>{"AuthRequired"});
}

TEST_F(FinderThreads, StopFinderIsIdempotentAndRefusesNewWork)
{
    TestFinder finder;
    // Stopped twice here and a third time by the destructor.
    finder.stopFinder();
    finder.stopFinder();
    // With two ranges a race for 1 would normally start, so the refusal below comes from the stop
    // and not from missing ranges.
    finder.setRanges(L"1-2:a\r\n3-4:b\r\n");
    EXPECT_FALSE(finder.findServers());
    EXPECT_FALSE(finder.challengeBestServer(1));
    EXPECT_FALSE(finder.URLCheck(L"http://127.0.0.1:1/", ""));
    // Refused work is shown by the return value alone, without even a ChallengeInvalid.
    EXPECT_TRUE(finder.record->calls().empty());
    EXPECT_FALSE(*finder.Existence());
}

TEST_F(FinderThreads, HooksFromSearchThreadsWhileOthersReplaceRangesAndContext)
{
    s_hosts->script({"127.0.0.1 / status=503", "127.0.0.2 / status=200", "127.0.0.3 / status=404",
                     "* /serversv3.txt body=" + hex("1-5:" + s_hosts->host(1) + ";" + s_hosts->host(2) + "\r\n6-9:" +
                                                    s_hosts->host(3) + "\r\n")});
    TestFinder finder;
    const std::wstring ranges = L"1-5:" + wide(s_hosts->host(1)) + L";" + wide(s_hosts->host(2)) + L";" +
                                wide(s_hosts->host(3)) + L"\r\n6-9:x\r\n";
    std::atomic<bool> done{false};
    std::thread other([&] {
        FComSessionFinder::ConnectionContextType context;
        int n = 0;
        while (!done.load()) {
            finder.setRanges(ranges.c_str());
            // The user alternates between "a" and "b", so every pass brings a context that differs
            // from the one before and has a value to push into the searches.
            context.ProxyUser((n++ % 2) ? L"a" : L"b");
            finder.ConnectionContext(context);
            (void)finder.ranges();
            (void)finder.ConnectionContext().ProxyUser();
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(finder.findServers());
    ASSERT_TRUE(finder.record->waitFor("ListRetrieved"));
    const int rounds = 4;
    for (int round = 1; round <= rounds; ++round) {
        // A search that still runs would refuse a new start, so each round begins only when all
        // three are idle.
        ASSERT_TRUE(finder.waitIdle());
        ASSERT_TRUE(finder.challengeBestServer(3));
        // The record counts calls since the start, so round 2 waits for the second
        // ChallengeFinished and not for a new one.
        ASSERT_TRUE(finder.record->waitFor("ChallengeFinished", round));
        ASSERT_TRUE(finder.findServers());
        // One more than the round, because the first list was retrieved before the loop.
        ASSERT_TRUE(finder.record->waitFor("ListRetrieved", round + 1));
    }
    // The other thread uses the finder by reference, so it is stopped and joined before the
    // results are read and the finder goes out of scope.
    done = true;
    other.join();
    ASSERT_TRUE(finder.waitIdle());
    for (const auto& finished : finder.record->of("ChallengeFinished")) {
        // Every race has to end well, whatever ranges and context it happened to read.
        EXPECT_FALSE(finished.flag);
        EXPECT_EQ(finished.text, L"127.0.0.2");
        EXPECT_NE(finished.thread, std::this_thread::get_id());
    }
    for (const auto& retrieved : finder.record->of("ListRetrieved")) {
        EXPECT_NE(retrieved.thread, std::this_thread::get_id());
    }
}

}  // namespace
