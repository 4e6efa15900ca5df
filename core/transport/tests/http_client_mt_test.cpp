/*
 * Checks plain, unchunked requests while other threads cancel or send through the same provider. A
 * worker thread blocks in the request, and the test thread cancels only after the server has
 * recorded it, so that the abort meets a running transfer. An aborted request gives status 0 and
 * error 0x80000003, while requests that the cancel does not concern must still end with 200. The
 * server fixture is shared by the suite, so the targets differ: a request is found by its full
 * target, query included.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http_test_support.h"

using namespace FSpace;
using namespace FSpace::HttpTest;
using FSpace::Testing::HttpFixture;

namespace {

class HttpClientMtTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        startCurlOnce();
        s_fixture = new HttpFixture;
        ASSERT_TRUE(s_fixture->start());
    }
    static void TearDownTestSuite()
    {
        delete s_fixture;
        s_fixture = nullptr;
    }

    // Waits until the server has recorded a request with exactly this target and returns the
    // result of that wait. A delayed request is recorded before its answer goes out, which leaves
    // the caller time to cancel it.
    static bool arrived(const std::string& target)
    {
        return s_fixture->waitFor([&](const auto& all) {
            for (const auto& r : all) {
                if (r.target == target) {
                    return true;
                }
            }
            return false;
        });
    }

    static HttpFixture* s_fixture;
    FComHttpChunked provider;
};

HttpFixture* HttpClientMtTest::s_fixture = nullptr;

TEST_F(HttpClientMtTest, CancelAllAbortsARunningRequest)
{
    // The n part only keeps this target apart from that of the next test, which hangs in the same
    // way.
    const std::string target = "/hang?delay_ms=30000&n=1";
    FRef<FComHttpRequest> request = requestFor(provider, *s_fixture, target);
    FRef<FComHttpResponse> response;
    std::thread worker([&] { response = provider.sendRequest(request, "abort"); });
    ASSERT_TRUE(arrived(target));
    // One call is enough here, because the request is known to be running.
    provider.cancelAll();
    worker.join();
    ASSERT_TRUE(response);
    // Not the fixture's late 200, not a time-out: an abort.
    EXPECT_EQ(response->StatusCode(), 0);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x80000003u);
    EXPECT_TRUE(request->isAborted());
}

TEST_F(HttpClientMtTest, CancelRequestAbortsOnlyTheRequestMadeFromIt)
{
    const std::string slowTarget = "/hang?delay_ms=30000&n=2";
    // The answer takes 1.5 s so that this request is still running when the other one is
    // cancelled.
    const std::string otherTarget = "/short?delay_ms=1500&body=done";
    FRef<FComHttpRequest> slow = requestFor(provider, *s_fixture, slowTarget);
    FRef<FComHttpRequest> other = requestFor(provider, *s_fixture, otherTarget);
    FRef<FComHttpResponse> slowResponse;
    FRef<FComHttpResponse> otherResponse;
    // send() hands the provider a copy; the copy shares the original's flag.
    std::thread first([&] { slowResponse = slow->send(); });
    std::thread second([&] { otherResponse = other->send(); });
    ASSERT_TRUE(arrived(slowTarget));
    ASSERT_TRUE(arrived(otherTarget));
    provider.cancelRequest(*slow);
    first.join();
    second.join();
    EXPECT_EQ(slowResponse->StatusCode(), 0);
    EXPECT_EQ(static_cast<unsigned int>(slowResponse->Error()), 0x80000003u);
    EXPECT_EQ(otherResponse->StatusCode(), 200);
    EXPECT_EQ(otherResponse->Error(), 0);
    EXPECT_EQ(body(*otherResponse), "done");
}

TEST_F(HttpClientMtTest, CancelOnAnotherProviderChangesNothing)
{
    FComHttpChunked stranger;
    const std::string target = "/short?delay_ms=1000&body=kept&n=3";
    FRef<FComHttpRequest> request = requestFor(provider, *s_fixture, target);
    FRef<FComHttpResponse> response;
    std::thread worker([&] { response = provider.sendRequest(request, "kept"); });
    ASSERT_TRUE(arrived(target));
    stranger.cancelAll();
    // This is the very request that is running, but through the other provider; a cancel must not
    // reach beyond the provider it is called on.
    stranger.cancelRequest(*request);
    worker.join();
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(body(*response), "kept");
}

TEST_F(HttpClientMtTest, ManyThreadsShareOneProvider)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 5;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the threads run; what is captured
        // by reference lives until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Every request asks for an answer of its own, such as t3i2 for thread 3 and round
                // 2, so a body that ends up in the wrong response is not counted.
                const std::string answer = "t" + std::to_string(t) + "i" + std::to_string(i);
                FRef<FComHttpRequest> request = requestFor(provider, *s_fixture, "/many?body=" + answer);
                FRef<FComHttpResponse> response = provider.sendRequest(request, "many");
                if (response && response->StatusCode() == 200 && body(*response) == answer) {
                    ++good;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
