/*
 * Pins down chunked uploads and downloads on a single thread: sendRequestChunked opens a transfer
 * or continues an upload, and receiveChunk fetches the next part of a download. The caller's
 * handle carries the state from step to step. It is null while no transfer is open, is set when
 * one starts and becomes null again when the transfer has ended. A step that fails while the
 * transfer is still running can leave the handle set, and the caller then has to call
 * closeChunkedRequest. The tests check both ends, the response of each step and what the server
 * fixture has recorded.
 */
#include <gtest/gtest.h>

#include "http_test_support.h"

using namespace FSpace;
using namespace FSpace::HttpTest;
using FSpace::Testing::HttpFixture;

namespace {

class HttpChunkedTest : public ::testing::Test {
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

    HttpFixture& fixture() { return *s_fixture; }

    // Drives a download to its end; every piece in arrival order.
    std::vector<std::string> drain(FRef<FComHttpRequest> request, void*& handle, FRef<FComHttpResponse>& last)
    {
        std::vector<std::string> pieces;
        // Ends when a step clears the handle or gives a status other than 200; the limit of 100
        // steps stops a download that never finishes. If the handle is null on entry, last stays
        // unset, so callers pass an open transfer.
        for (int steps = 0; handle && steps < 100; ++steps) {
            // The new response is empty on purpose: the step then waits for data, whereas one that
            // already holds bytes returns after a single pass.
            last = provider.receiveChunk(request, FRef<FComHttpResponse>(new FComHttpResponse), handle);
            // The step that finds the end of the transfer can succeed without any bytes, so empty
            // bodies are not counted as pieces.
            if (!body(*last).empty()) {
                pieces.push_back(body(*last));
            }
            if (last->StatusCode() != 200) {
                break;
            }
        }
        return pieces;
    }

    static HttpFixture* s_fixture;
    FComHttpChunked provider;
};

HttpFixture* HttpChunkedTest::s_fixture = nullptr;

TEST_F(HttpChunkedTest, UploadArrivesPieceByPieceAsChunkedPut)
{
    const std::string target = "/upload?id=1";
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), target, L"POST");
    void* handle = nullptr;
    // The empty piece sits in the middle because a chunk of size zero is the end mark in chunked
    // coding: written to the wire, it would cut the body off after the first piece.
    const std::vector<std::string> pieces = {"first piece", "", "second", std::string(70000, 'z')};
    size_t sent = 0;
    for (const auto& piece : pieces) {
        request->setContent(piece.data(), static_cast<unsigned int>(piece.size()));
        FRef<FComHttpResponse> response = provider.sendRequestChunked(request, handle, "up");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->StatusCode(), 200);
        EXPECT_EQ(response->Error(), 0);
        EXPECT_NE(handle, nullptr);
        // The position has reached the end of the piece, so the step did not return with a part of
        // it unsent.
        EXPECT_EQ(request->getContentPosition(), piece.size());
        // A piece is on the wire before the next one is handed over.
        if (!piece.empty()) {
            // Grows to 11, 17 and 70017 as the pieces go out. The empty piece is not waited for,
            // since it leaves the recorded body as it was.
            sent += piece.size();
            ASSERT_TRUE(fixture().waitFor([&](const auto& all) {
                for (const auto& r : all) {
                    if (r.target == target) {
                        return r.body.size() == sent;
                    }
                }
                return false;
            })) << "after " << sent << " bytes";
        }
    }
    request->setContent("last", 4);
    request->setIsLastChunk(true);
    FRef<FComHttpResponse> response = provider.sendRequestChunked(request, handle, "up");
    EXPECT_EQ(response->StatusCode(), 200);
    // The step with the last piece ends the transfer and clears the handle, unlike the four steps
    // before it.
    EXPECT_EQ(handle, nullptr);

    ASSERT_TRUE(fixture().waitFor([&](const auto& all) {
        for (const auto& r : all) {
            if (r.target == target) {
                return r.lastChunk;
            }
        }
        return false;
    }));
    const auto seen = recorded(fixture(), target);
    // The request was made with the verb POST, yet a chunked upload goes out as PUT.
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen.header("User-Agent"), "FSpace HTTP");
    // An Expect header would make the client hold the body back until the server answers 100
    // Continue.
    EXPECT_FALSE(seen.hasHeader("Expect"));
    EXPECT_EQ(seen.body, "first piecesecond" + std::string(70000, 'z') + "last");
    // The empty piece sent nothing; the first two pieces came as chunks of their own.
    ASSERT_GE(seen.pieces.size(), 3u);
    EXPECT_EQ(seen.pieces[0], "first piece");
    EXPECT_EQ(seen.pieces[1], "second");
    // Into how many chunks the large piece was split is left open, so only the last four bytes of
    // the final chunk are compared.
    EXPECT_EQ(seen.pieces.back().substr(seen.pieces.back().size() - 4), "last");
}

TEST_F(HttpChunkedTest, EmptyLastPieceOnlyEndsTheBody)
{
    const std::string target = "/upload?id=2";
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), target, L"POST");
    void* handle = nullptr;
    request->setContent("only", 4);
    EXPECT_EQ(provider.sendRequestChunked(request, handle, "up")->StatusCode(), 200);
    // A null pointer with length zero is accepted as content; together with the flag it asks only
    // for the end of the body.
    request->setContent(nullptr, 0);
    request->setIsLastChunk(true);
    EXPECT_EQ(provider.sendRequestChunked(request, handle, "up")->StatusCode(), 200);
    EXPECT_EQ(handle, nullptr);
    ASSERT_TRUE(fixture().waitFor([&](const auto&) { return recorded(fixture(), target).done; }));
    const auto seen = recorded(fixture(), target);
    // The list still has one entry: the empty last piece reached the server as the end mark, not
    // as a chunk with data.
    EXPECT_EQ(seen.pieces, std::vector<std::string>{"only"});
    EXPECT_TRUE(seen.lastChunk);
}

TEST_F(HttpChunkedTest, UploadRefusedByTheServerGives503)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/upload?id=3&status=500", L"POST");
    void* handle = nullptr;
    request->setContent("x", 1);
    request->setIsLastChunk(true);
    FRef<FComHttpResponse> response = provider.sendRequestChunked(request, handle, "up");
    // The server's 500 is not passed on: an upload answered with an error status is reported as
    // 503. The plain sendRequest differs here, as it gives the server's status unchanged.
    EXPECT_EQ(response->StatusCode(), 503);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x8000000Au);
    EXPECT_STREQ(response->NativeErrorSource(), "libcurl_multi_perform");
    EXPECT_STREQ(response->ErrorText(), "Unknown error error");
    // The transfer is over in spite of the failure, so nothing is left for the caller to close.
    EXPECT_EQ(handle, nullptr);
}

TEST_F(HttpChunkedTest, DownloadDeliversEveryByteOnceInSteps)
{
    // Pieces of 5, 5 and 6 bytes, filled with a, b and c, come 150 ms apart, so the first step can
    // return before the second piece has arrived.
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/down?chunks=5,5,6&chunk_delay_ms=150");
    void* handle = nullptr;
    FRef<FComHttpResponse> first = provider.sendRequestChunked(request, handle, "down");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->StatusCode(), 200);
    EXPECT_EQ(body(*first), "aaaaa");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(first->Provider(), &provider);

    FRef<FComHttpResponse> last;
    const auto pieces = drain(request, handle, last);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(last->StatusCode(), 200);
    std::string all;
    for (const auto& p : pieces) {
        all += p;
    }
    EXPECT_EQ(all, "bbbbbcccccc");
    // The remaining 11 bytes have to come from at least two steps; a provider that collected the
    // download up to its end would give one.
    EXPECT_GE(pieces.size(), 2u);
}

TEST_F(HttpChunkedTest, DownloadEndingWithAnErrorStatusGives522)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/down?status=500&chunks=3&end_delay_ms=200");
    void* handle = nullptr;
    FRef<FComHttpResponse> first = provider.sendRequestChunked(request, handle, "down");
    // The server has already answered 500, but a step that delivers bytes still gives 200. The
    // error shows only in the step in which the transfer ends.
    EXPECT_EQ(first->StatusCode(), 200);
    EXPECT_EQ(body(*first), "aaa");
    ASSERT_NE(handle, nullptr);
    FRef<FComHttpResponse> response = provider.receiveChunk(request, FRef<FComHttpResponse>(new FComHttpResponse), handle);
    EXPECT_EQ(response->StatusCode(), 522);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x8000000Au);
    EXPECT_STREQ(response->NativeErrorSource(), "libcurl_multi_perform");
    EXPECT_EQ(body(*response), "");
    // Here the server has finished the transfer, so even the failed step releases it; after an
    // abort or a time-out the handle would stay set.
    EXPECT_EQ(handle, nullptr);
}

TEST_F(HttpChunkedTest, DownloadEndingWithoutMoreBytesIsReleased)
{
    // The two bytes come at once and the end of the body 200 ms later, so the second step meets
    // the end without any data.
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/down?chunks=2&end_delay_ms=200");
    void* handle = nullptr;
    EXPECT_EQ(body(*provider.sendRequestChunked(request, handle, "down")), "aa");
    FRef<FComHttpResponse> response = provider.receiveChunk(request, FRef<FComHttpResponse>(new FComHttpResponse), handle);
    // Finding only the end of the body counts as a success, not as an error.
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(response->Error(), 0);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(HttpChunkedTest, DownloadWithLastChunkFlagIsReleasedAfterTheFirstStep)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/down?chunks=4,4&chunk_delay_ms=100");
    // On a download the flag says that one step is enough: the transfer is released with it, and
    // the second piece of 4 bytes is never delivered.
    request->setIsLastChunk(true);
    void* handle = nullptr;
    FRef<FComHttpResponse> response = provider.sendRequestChunked(request, handle, "down");
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(body(*response), "aaaa");
    EXPECT_EQ(handle, nullptr);
}

TEST_F(HttpChunkedTest, ResponseHoldingBytesReturnsAfterOnePass)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/down?chunks=1,1&chunk_delay_ms=20000");
    request->TimeOut(2);
    void* handle = nullptr;
    EXPECT_EQ(body(*provider.sendRequestChunked(request, handle, "down")), "a");
    ASSERT_NE(handle, nullptr);
    // Waiting for the next piece would run into the 2 s limit and fail.
    FRef<FComHttpResponse> held(new FComHttpResponse);
    held->setContent("xyz", 3);
    FRef<FComHttpResponse> response = provider.receiveChunk(request, held, handle);
    // The step returns the very response that was passed in, with its three bytes kept.
    EXPECT_EQ(response.get(), held.get());
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(response->Error(), 0);
    EXPECT_EQ(body(*response), "xyz");
    EXPECT_NE(handle, nullptr);
    provider.closeChunkedRequest(request, handle);
}

TEST_F(HttpChunkedTest, StepTimeOutFailsButKeepsTheTransfer)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/down?delay_ms=20000");
    // The limit of 1 s runs out long before the server's answer, which is delayed by 20 s.
    request->TimeOut(1);
    void* handle = nullptr;
    FRef<FComHttpResponse> response = provider.sendRequestChunked(request, handle, "slow");
    EXPECT_EQ(response->StatusCode(), 503);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x8000000Au);
    // A time-out ends the step but not the transfer, so the handle stays set and the caller can
    // try another step or close it.
    EXPECT_NE(handle, nullptr);

    FRef<FComHttpResponse> next = provider.receiveChunk(request, FRef<FComHttpResponse>(new FComHttpResponse), handle);
    // The same time-out gives 522 from a receiving step and 503 from a sending one, so the status
    // tells which kind of step failed.
    EXPECT_EQ(next->StatusCode(), 522);
    EXPECT_NE(handle, nullptr);
    provider.closeChunkedRequest(request, handle);
}

TEST_F(HttpChunkedTest, HandleErrors)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/none");
    void* handle = nullptr;
    FRef<FComHttpResponse> response = provider.receiveChunk(request, FRef<FComHttpResponse>(new FComHttpResponse), handle);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x80000002u);
    EXPECT_STREQ(response->NativeErrorSource(), "receiveChunk: no request handle");
    // The status stays 0 because the call stops before it has any transfer to ask.
    EXPECT_EQ(response->StatusCode(), 0);

    // An easy handle without multi handle: receiving refuses it, closing cleans it up alone.
    void* loose = provider.getThreadEasyHandle(request, false);
    ASSERT_NE(loose, nullptr);
    response = provider.receiveChunk(request, FRef<FComHttpResponse>(new FComHttpResponse), loose);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x8000000Au);
    EXPECT_STREQ(response->NativeErrorSource(), "receiveChunk: no libcurl multi_handle");
    // A handle that is not null is taken as a transfer to continue, so an easy handle that no
    // chunked step has opened is refused here too.
    response = provider.sendRequestChunked(request, loose, "loose");
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x8000000Au);
    EXPECT_STREQ(response->NativeErrorSource(), "libcurl");
    EXPECT_EQ(response->StatusCode(), 0);
    provider.closeChunkedRequest(request, loose);
    // Closing has to accept null, because a finished transfer leaves the caller's handle null.
    provider.closeChunkedRequest(request, nullptr);
}

TEST_F(HttpChunkedTest, ClosingAnOpenUploadAndDownload)
{
    FRef<FComHttpRequest> upload = requestFor(provider, fixture(), "/upload?id=4", L"POST");
    FRef<FComHttpRequest> download = requestFor(provider, fixture(), "/down?chunks=1,1&chunk_delay_ms=20000");
    void* up = nullptr;
    void* down = nullptr;
    upload->setContent("p", 1);
    EXPECT_EQ(provider.sendRequestChunked(upload, up, "u")->StatusCode(), 200);
    EXPECT_EQ(provider.sendRequestChunked(download, down, "d")->StatusCode(), 200);
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    // The upload keeps its request alive for the read callback.
    upload = nullptr;
    // The upload's own reference is gone, so the download's request is passed instead; the call
    // has to find the upload through the handle.
    provider.closeChunkedRequest(download, up);
    provider.closeChunkedRequest(download, down);
}

TEST_F(HttpChunkedTest, ChunkedBothWaysOverHttps)
{
    Testing::TestCertificates certs;
    ASSERT_TRUE(certs.make());
    HttpFixture secure;
    ASSERT_TRUE(secure.start({certs.serverCert(), certs.serverKey(), {}, {}}));
    // The CA file is a static setting, not one of the provider, so it is set before the first
    // request and cleared at the end to keep it from later tests.
    FComHttpBase::setCaFile(certs.caFile().c_str());

    FRef<FComHttpRequest> upload = requestFor(provider, secure, "/tls-upload", L"POST");
    void* handle = nullptr;
    upload->setContent("one", 3);
    EXPECT_EQ(provider.sendRequestChunked(upload, handle, "tls")->StatusCode(), 200);
    // The second piece is held back until the first is recorded, since the pieces are compared one
    // by one below.
    ASSERT_TRUE(secure.waitFor([](const auto& all) { return !all.empty() && all.back().pieces.size() == 1; }));
    upload->setContent("two", 3);
    upload->setIsLastChunk(true);
    EXPECT_EQ(provider.sendRequestChunked(upload, handle, "tls")->StatusCode(), 200);
    EXPECT_EQ(handle, nullptr);
    ASSERT_TRUE(secure.waitFor([](const auto& all) { return !all.empty() && all.back().lastChunk; }));
    EXPECT_EQ(recorded(secure, "/tls-upload").pieces, (std::vector<std::string>{"one", "two"}));

    FRef<FComHttpRequest> download = requestFor(provider, secure, "/tls-down?chunks=3,3&chunk_delay_ms=100");
    // The same variable can serve the download because the finished upload has set it back to
    // null.
    FRef<FComHttpResponse> first = provider.sendRequestChunked(download, handle, "tls");
    EXPECT_EQ(body(*first), "aaa");
    FRef<FComHttpResponse> last;
    const auto rest = drain(download, handle, last);
    EXPECT_EQ(rest, std::vector<std::string>{"bbb"});
    EXPECT_EQ(handle, nullptr);
    FComHttpBase::setCaFile(nullptr);
}

}  // namespace
