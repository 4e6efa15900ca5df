/*
 * Checks chunked transfers when a second thread is involved: an abort has to wake a step that is
 * blocked on the server, and one provider has to carry an upload and a download at the same time.
 * The two abort tests run the blocking step on a worker thread, keep cancelling from the test
 * thread until that step has returned, then join and inspect the response and the handle. The
 * suite shares one server fixture, so the targets differ between the tests, while the provider is
 * built afresh for each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_test_support.h"

using namespace FSpace;
using namespace FSpace::HttpTest;
using FSpace::Testing::HttpFixture;

namespace {

class HttpChunkedMtTest : public ::testing::Test {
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

    // Cancels until the call on the worker thread has returned: the step
    // registers itself only once it runs.
    template <class Cancel>
    void cancelUntil(std::atomic<bool>& returned, Cancel cancel)
    {
        // A single cancel could come before the step has registered and would then be lost, so it
        // is repeated every 10 ms. Only the worker ends the loop, by setting the flag after the
        // call under test.
        while (!returned.load()) {
            cancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static HttpFixture* s_fixture;
    FComHttpChunked provider;
};

HttpFixture* HttpChunkedMtTest::s_fixture = nullptr;

TEST_F(HttpChunkedMtTest, AbortWakesAWaitingReceiveStep)
{
    FRef<FComHttpRequest> request = requestFor(provider, *s_fixture, "/down?chunks=1,1&chunk_delay_ms=30000");
    // With no time limit set, a time-out cannot end the wait during the 30 s gap between the two
    // pieces.
    request->TimeOut(0);
    void* handle = nullptr;
    ASSERT_EQ(body(*provider.sendRequestChunked(request, handle, "d")), "a");
    ASSERT_NE(handle, nullptr);

    std::atomic<bool> returned{false};
    FRef<FComHttpResponse> response;
    std::thread worker([&] {
        response = provider.receiveChunk(request, FRef<FComHttpResponse>(new FComHttpResponse), handle);
        // Set only after response has been assigned, so the cancelling loop cannot stop while the
        // step is still running.
        returned = true;
    });
    cancelUntil(returned, [&] { provider.cancelAll(); });
    worker.join();
    // Without the abort the step would have waited for the second piece and given 200.
    EXPECT_EQ(response->StatusCode(), 522);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x8000000Au);
    EXPECT_EQ(body(*response), "");
    // A failed step leaves the transfer to its caller.
    ASSERT_NE(handle, nullptr);
    // The handle still belongs to the test here, so the transfer has to be closed explicitly.
    provider.closeChunkedRequest(request, handle);
}

TEST_F(HttpChunkedMtTest, AbortEndsTheWaitForAnUploadsAnswer)
{
    FRef<FComHttpRequest> request = requestFor(provider, *s_fixture, "/upload?delay_ms=30000&id=abort", L"POST");
    void* handle = nullptr;
    request->setContent("last", 4);
    // The body is complete with this one piece, so a single call both sends it and waits for the
    // answer that the server holds back.
    request->setIsLastChunk(true);
    std::atomic<bool> returned{false};
    FRef<FComHttpResponse> response;
    std::thread worker([&] {
        response = provider.sendRequestChunked(request, handle, "u");
        returned = true;
    });
    // Once the whole body is on the wire the step only waits for the answer.
    EXPECT_TRUE(s_fixture->waitFor([](const auto& all) {
        for (const auto& r : all) {
            if (r.target == "/upload?delay_ms=30000&id=abort") {
                return r.lastChunk;
            }
        }
        return false;
    }));
    cancelUntil(returned, [&] { provider.cancelRequest(*request); });
    worker.join();
    // Without the abort the passes after the last piece run out and report 200.
    EXPECT_EQ(response->StatusCode(), 503);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x8000000Au);
    EXPECT_STREQ(response->NativeErrorSource(), "libcurl_multi_perform");
    // The last piece was taken: the transfer is released all the same.
    EXPECT_EQ(handle, nullptr);
    provider.closeChunkedRequest(request, handle);
}

TEST_F(HttpChunkedMtTest, UploadAndDownloadRunOnTwoThreads)
{
    FRef<FComHttpRequest> upload = requestFor(provider, *s_fixture, "/duplex-up", L"POST");
    FRef<FComHttpRequest> download = requestFor(provider, *s_fixture, "/duplex-down?chunks=2,2,2,2&chunk_delay_ms=50");
    // Both variables belong to the reader until the join below, so they need no lock.
    std::string received;
    bool downOk = true;
    std::thread reader([&] {
        // The reader has a handle of its own: the two directions share the provider, but neither a
        // request nor a transfer.
        void* handle = nullptr;
        FRef<FComHttpResponse> response = provider.sendRequestChunked(download, handle, "down");
        received += body(*response);
        downOk = downOk && response->StatusCode() == 200;
        while (handle) {
            response = provider.receiveChunk(download, FRef<FComHttpResponse>(new FComHttpResponse), handle);
            received += body(*response);
            downOk = downOk && response->StatusCode() == 200;
        }
    });
    void* handle = nullptr;
    bool upOk = true;
    for (int i = 0; i < 10; ++i) {
        const std::string piece = "p" + std::to_string(i);
        upload->setContent(piece.data(), static_cast<unsigned int>(piece.size()));
        // Only the tenth piece, p9, carries the flag; set earlier, it would end the body before
        // all pieces are sent.
        upload->setIsLastChunk(i == 9);
        // After a failed step the && short-circuits, so no further piece is sent and upOk stays
        // false.
        upOk = upOk && provider.sendRequestChunked(upload, handle, "up")->StatusCode() == 200;
    }
    reader.join();
    EXPECT_TRUE(upOk);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(downOk);
    // Each piece is filled with the next letter, so 2,2,2,2 gives aabbccdd; a lost, doubled or
    // reordered piece would change the string.
    EXPECT_EQ(received, "aabbccdd");
    ASSERT_TRUE(s_fixture->waitFor([](const auto& all) {
        for (const auto& r : all) {
            if (r.target == "/duplex-up") {
                return r.lastChunk;
            }
        }
        return false;
    }));
    EXPECT_EQ(recorded(*s_fixture, "/duplex-up").body, "p0p1p2p3p4p5p6p7p8p9");
}

}  // namespace
