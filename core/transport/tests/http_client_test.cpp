/*
 * Covers whole requests over HTTP and HTTPS: what the server sees, what the response carries and
 * which certificates are accepted. sendRequest blocks until the transfer is over. A server's
 * status is passed through with error 0, while a transfer without a usable answer gives error
 * 0x80000003, with status 408 after a time-out and 0 otherwise. The plain tests share one server;
 * the HTTPS tests share two, of which only one has a certificate issued by the test CA. The CA
 * file is a static setting, so its value carries over between tests unless it is set again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "FSysRoot.h"
#include "http_test_support.h"

using namespace FSpace;
using namespace FSpace::HttpTest;
using FSpace::Testing::HttpFixture;

namespace {

class HttpClientTest : public ::testing::Test {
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

    static HttpFixture* s_fixture;
    FComHttpChunked provider;
};

HttpFixture* HttpClientTest::s_fixture = nullptr;

TEST_F(HttpClientTest, GetCarriesTheUserAgentAndCollectsTheBody)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/plain?body=hello");
    FRef<FComHttpResponse> response = provider.sendRequest(request, "T1");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(response->Error(), 0);
    EXPECT_EQ(response->NativeError(), 0);
    EXPECT_EQ(body(*response), "hello");
    EXPECT_STREQ(response->TransporterId(), "T1");
    // sendRequest writes the id into the caller's own request as well, whereas send() leaves the
    // original untouched.
    EXPECT_STREQ(request->TransporterId(), "T1");
    EXPECT_EQ(response->Provider(), &provider);

    // The server records the target with its query, so the lookup needs the full string.
    const auto seen = recorded(fixture(), "/plain?body=hello");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.header("User-Agent"), "FSpace HTTP");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(fixture().port()));
}

TEST_F(HttpClientTest, SendGoesThroughTheProviderWithNoId)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/via-send?body=sent");
    FRef<FComHttpResponse> response = request->send();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(body(*response), "sent");
    // send() takes no id, so the response carries the fixed text NoId.
    EXPECT_STREQ(response->TransporterId(), "NoId");
    // The provider worked on a copy.
    EXPECT_STREQ(request->TransporterId(), "");
}

// Verb of the request, what the server sees, whether the answer body lands in the response.
struct VerbCase {
    const wchar_t* verb;
    // Also given for verbs that end up as a GET, to show that their content is not sent.
    const char* content;
    const char* method;
    // False for a POST, whose answer is not stored in the response. The POST with empty content is
    // false too, although it goes out as a GET.
    bool bodyKept;
};

TEST_F(HttpClientTest, OnlyPostIsPostedEverythingElseIsAGet)
{
    const VerbCase cases[] = {
        {L"POST", "payload-1", "POST", false},
        {L"post", "payload-2", "POST", false},
        {L"PoSt", "payload-3", "POST", false},
        // An empty POST body turns the request back into a GET.
        {L"POST", "", "GET", false},
        {L"POSTS", "payload-4", "GET", true},
        {L"POS", "payload-5", "GET", true},
        {L"PUT", "payload-6", "GET", true},
        {L"DELETE", "payload-7", "GET", true},
        {L"", "payload-8", "GET", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives the nine cases the targets /verb0 to /verb8, so each finds its own
        // record on the shared server.
        const std::string target = "/verb" + std::to_string(n++) + "?body=answer";
        FRef<FComHttpRequest> request = requestFor(provider, fixture(), target, c.verb);
        request->setContent(c.content, static_cast<unsigned int>(std::strlen(c.content)));
        FRef<FComHttpResponse> response = provider.sendRequest(request, "verbs");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->StatusCode(), 200) << target;
        EXPECT_EQ(body(*response), c.bodyKept ? "answer" : "") << target;

        const auto seen = recorded(fixture(), target);
        EXPECT_EQ(seen.method, c.method) << target;
        if (std::string(c.method) == "POST") {
            EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
            EXPECT_EQ(seen.body, c.content);
        } else {
            // Content set on a request that becomes a GET is dropped without an error.
            EXPECT_EQ(seen.body, "") << target;
        }
        EXPECT_FALSE(seen.hasHeader("Expect")) << target;
        EXPECT_FALSE(seen.hasHeader("Transfer-Encoding")) << target;
    }
}

TEST_F(HttpClientTest, StatusesPassThroughAndTheBodyIsKept)
{
    for (int status : {201, 204, 404, 500, 503}) {
        // A 204 answer must not have a body, so none is asked for and an empty one is expected.
        const std::string target = "/status?status=" + std::to_string(status) + (status == 204 ? "" : "&body=err");
        FRef<FComHttpResponse> response = provider.sendRequest(requestFor(provider, fixture(), target), "s");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->StatusCode(), status);
        // An error status is still a complete answer and leaves Error at 0, unlike the chunked
        // steps, which turn a 500 into 503 or 522.
        EXPECT_EQ(response->Error(), 0);
        EXPECT_EQ(body(*response), status == 204 ? "" : "err");
    }
}

TEST_F(HttpClientTest, LargeBodyArrivesWhole)
{
    FRef<FComHttpResponse> response =
        provider.sendRequest(requestFor(provider, fixture(), "/big?len=3000000"), "big");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    // libcurl hands over a body of this size in many parts, so comparing the whole string shows
    // that they are joined without loss.
    EXPECT_EQ(body(*response), std::string(3000000, 'x'));
}

TEST_F(HttpClientTest, TimeOutGives408AndInvalidResponse)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/slow?delay_ms=4000");
    // The limit is given in seconds: 1 runs out well before the answer, which comes after 4000 ms.
    request->TimeOut(1);
    FRef<FComHttpResponse> response = provider.sendRequest(request, "slow");
    ASSERT_TRUE(response);
    // The client sets this status itself, as no answer has arrived. It is what tells a time-out
    // from other failures, since the error code is the same and NativeError stays 0.
    EXPECT_EQ(response->StatusCode(), 408);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x80000003u);
    EXPECT_STREQ(response->ErrorText(), "Invalid response");
    EXPECT_EQ(response->NativeError(), 0);
}

TEST_F(HttpClientTest, ZeroTimeOutSetsNoLimit)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/zero?delay_ms=1200&body=late");
    // If 0 were taken as a limit that has already run out, this request would give 408 instead of
    // the answer after 1.2 s.
    request->TimeOut(0);
    FRef<FComHttpResponse> response = provider.sendRequest(request, "zero");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(body(*response), "late");
}

TEST_F(HttpClientTest, RefusedConnectionIsInvalidResponseWithoutStatus)
{
    // Nothing listens on a free port, so the connection fails before any HTTP is exchanged.
    const unsigned short closed = Testing::freeLoopbackPort();
    FRef<FComHttpResponse> response =
        provider.sendRequest(requestFor(provider, fixture(), "/nothing", L"GET", closed), "refused");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 0);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x80000003u);
    EXPECT_EQ(response->NativeError(), 0);
}

TEST_F(HttpClientTest, CancelWithNothingRunningChangesNothing)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/after-cancel?body=fine");
    // A cancel is not remembered: it concerns only requests that are running, so the one sent
    // afterwards goes through and its abort flag stays unset.
    provider.cancelAll();
    provider.cancelRequest(*request);
    FRef<FComHttpResponse> response = provider.sendRequest(request, "c");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(body(*response), "fine");
    EXPECT_FALSE(request->isAborted());
}

TEST_F(HttpClientTest, CachedHandleIsPerThreadAndReleased)
{
    FRef<FComHttpRequest> request = requestFor(provider, fixture(), "/cached?body=from-cache");
    request->TransporterId("cache");
    // With true the handle is kept in the cache for the calling thread; with false the caller has
    // to close it.
    void* handle = provider.getThreadEasyHandle(request, true);
    ASSERT_NE(handle, nullptr);
    // The cache is looked up by the pthread id as a number, hence the cast.
    const auto self = static_cast<unsigned long long>(pthread_self());
    EXPECT_EQ(provider.getCachedThreadHandle(self), handle);
    // A second call on the same thread hands out the same handle unchanged.
    EXPECT_EQ(provider.getThreadEasyHandle(request, true), handle);

    void* other = nullptr;
    // The thread is joined within the same statement, so other is set before it is compared. The
    // first handle still exists, so a different address means a different handle.
    std::thread([&] { other = provider.getThreadEasyHandle(request, true); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, handle);

    // The cached handle carries the session options and performs requests.
    FComHttpResponse response;
    EXPECT_FALSE(provider.initRequestForHandle(request, handle, false));
    // curl_easy_setopt is variadic and does not convert its argument, so the pointer is cast to
    // void* here. The response must live until the transfer has finished.
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_WRITEDATA, static_cast<void*>(&response));
    ASSERT_EQ(curl_easy_perform(static_cast<CURL*>(handle)), CURLE_OK);
    EXPECT_EQ(body(response), "from-cache");
    EXPECT_EQ(recorded(fixture(), "/cached?body=from-cache").header("User-Agent"), "FSpace HTTP");

    // An uncached handle stays out of the cache.
    void* loose = provider.getThreadEasyHandle(request, false);
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(provider.getCachedThreadHandle(self), handle);
    // This handle is not in the cache, so releaseCachedHandles would not reach it and it is closed
    // on its own.
    provider.closeChunkedRequest(request, loose);

    provider.releaseCachedHandles();
    EXPECT_EQ(provider.getCachedThreadHandle(self), nullptr);
    // A second release (the destructor's) must not touch the handles again.
    provider.releaseCachedHandles();
}

TEST_F(HttpClientTest, ProviderWithoutProxyIgnoresTheEnvironment)
{
    // A proxy variable that points nowhere must not be used.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    setenv("no_proxy", "", 1);
    FRef<FComHttpResponse> response =
        provider.sendRequest(requestFor(provider, fixture(), "/no-env-proxy?body=direct"), "env");
    // Cleaned up before the first assertion, because a failed ASSERT leaves the test at once and
    // the variables would then affect later tests.
    Testing::unsetProxyEnvironment();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(body(*response), "direct");
}

class HttpsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        startCurlOnce();
        // The certificates are made first, since both servers need their files to start.
        s_certs = new Testing::TestCertificates;
        ASSERT_TRUE(s_certs->make());
        s_trusted = new HttpFixture;
        ASSERT_TRUE(s_trusted->start({s_certs->serverCert(), s_certs->serverKey(), {}, {}}));
        s_untrusted = new HttpFixture;
        // The second server differs only in its certificate, which the test CA did not issue.
        ASSERT_TRUE(s_untrusted->start({s_certs->untrustedCert(), s_certs->untrustedKey(), {}, {}}));
    }
    static void TearDownTestSuite()
    {
        // The setting outlives this suite, so it is cleared before the object that provides the CA
        // file goes away.
        FComHttpBase::setCaFile(nullptr);
        delete s_trusted;
        delete s_untrusted;
        delete s_certs;
    }
    // Repeated before each test, because some tests clear or replace the file.
    void SetUp() override { FComHttpBase::setCaFile(s_certs->caFile().c_str()); }

    static Testing::TestCertificates* s_certs;
    static HttpFixture* s_trusted;
    static HttpFixture* s_untrusted;
    FComHttpChunked provider;
};

Testing::TestCertificates* HttpsClientTest::s_certs = nullptr;
HttpFixture* HttpsClientTest::s_trusted = nullptr;
HttpFixture* HttpsClientTest::s_untrusted = nullptr;

TEST_F(HttpsClientTest, TrustedCertificateSucceedsOverHttp11)
{
    FRef<FComHttpRequest> request = requestFor(provider, *s_trusted, "/secure?body=tls");
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // It makes sure that the request really goes over TLS.
    EXPECT_EQ(std::wstring(request->getURL().c_str()).rfind(L"https://127.0.0.1:", 0), 0u);
    FRef<FComHttpResponse> response = provider.sendRequest(request, "tls");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(response->Error(), 0);
    EXPECT_EQ(body(*response), "tls");
    // Over TLS, client and server could agree on HTTP/2 during the handshake, so the version is
    // checked here as well.
    EXPECT_EQ(recorded(*s_trusted, "/secure?body=tls").version, "HTTP/1.1");
}

TEST_F(HttpsClientTest, UntrustedCertificateFails)
{
    FRef<FComHttpResponse> response =
        provider.sendRequest(requestFor(provider, *s_untrusted, "/secure?body=never"), "rogue");
    ASSERT_TRUE(response);
    // A rejected certificate looks like a refused connection to the caller: status 0 and the same
    // error code.
    EXPECT_EQ(response->StatusCode(), 0);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x80000003u);
    EXPECT_EQ(body(*response), "");
    // The handshake has to fail before the request is sent, so the server must have no record of
    // this target.
    for (const auto& r : s_untrusted->requests()) {
        EXPECT_NE(r.target, "/secure?body=never");
    }
}

TEST_F(HttpsClientTest, WithoutTheTestCaTheServerIsNotTrusted)
{
    // Undoes SetUp for this test. The defaults do not know the test CA, so the server that was
    // accepted above is now refused.
    FComHttpBase::setCaFile(nullptr);
    FRef<FComHttpResponse> response =
        provider.sendRequest(requestFor(provider, *s_trusted, "/secure?body=system-ca"), "sys");
    ASSERT_TRUE(response);
    EXPECT_EQ(static_cast<unsigned int>(response->Error()), 0x80000003u);
    EXPECT_EQ(response->StatusCode(), 0);
}

// A program on a temporary root verifies with that root's system bundle; a
// file set by the program still wins.
TEST_F(HttpsClientTest, UnderARootPrefixTheRootsSystemBundleVerifies)
{
    Testing::TempDir root("kmo-ca-root");
    ASSERT_TRUE(root.ok());
    const std::string folder = root.path() + "/etc/ssl/certs";
    const std::string bundle = folder + "/ca-certificates.crt";
    std::filesystem::create_directories(folder);
    // The prefix ends in a slash, while the paths expected below have just one at that place, so
    // joining them must not double it.
    Testing::ScopedEnv prefix(FSysRoot::EnvironmentVariable, (root.path() + "/").c_str());
    const struct {
        const char* name;
        bool bundled;  // the test CA is the root's bundle
        // True if setCaFile names the test CA, which then takes precedence over the root's bundle.
        bool caFileSet;
        HttpFixture* server;
        // The expected outcome: status 200 with the body if true, status 0 with an error and an
        // empty body if false.
        bool trusted;
    } cases[] = {
        {"root bundle holds the test CA", true, false, s_trusted, true},
        {"root bundle, server the CA did not issue", true, false, s_untrusted, false},
        {"root without a bundle", false, false, s_trusted, false},
        {"a set file over a root without a bundle", false, true, s_trusted, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Removes what the case before may have left, so that a root without a bundle really has
        // none. Removing a file that does not exist is not an error here.
        std::filesystem::remove(bundle);
        if (each.bundled) {
            ASSERT_TRUE(Testing::writeFile(bundle, Testing::readFile(s_certs->caFile())));
        }
        FComHttpBase::setCaFile(each.caFileSet ? s_certs->caFile().c_str() : nullptr);
        // The root's path is reported even when no file is there. A missing bundle is not replaced
        // by that of the real system, which is why the third case has to fail.
        EXPECT_EQ(std::string(FComHttpBase::getCaFile().c_str()), each.caFileSet ? s_certs->caFile() : bundle);
        // A set file switches the folder off, so certificates in the root's folder cannot add to
        // what the file allows.
        EXPECT_EQ(std::string(FComHttpBase::getCaFolder().c_str()), each.caFileSet ? "" : folder);
        FRef<FComHttpResponse> response =
            provider.sendRequest(requestFor(provider, *each.server, "/secure?body=rooted"), "root");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->StatusCode(), each.trusted ? 200 : 0);
        EXPECT_EQ(response->Error() == 0, each.trusted);
        EXPECT_EQ(body(*response), each.trusted ? "rooted" : "");
    }
}

TEST(HttpCaSettings, WithoutARootPrefixTheSystemsOwnAreLibcurls)
{
    Testing::ScopedEnv prefix(FSysRoot::EnvironmentVariable, nullptr);
    FComHttpBase::setCaFile(nullptr);
    // An empty path means that neither the program nor a root prefix has made a choice, which
    // leaves libcurl's defaults in place.
    EXPECT_TRUE(FComHttpBase::getCaFile().isEmpty());
    EXPECT_TRUE(FComHttpBase::getCaFolder().isEmpty());
    // Only the stored path is compared and no request is made, so the file need not exist.
    FComHttpBase::setCaFile("/opt/ca.pem");
    EXPECT_EQ(std::string(FComHttpBase::getCaFile().c_str()), "/opt/ca.pem");
    EXPECT_TRUE(FComHttpBase::getCaFolder().isEmpty());
    // Cleared again, since the static setting would otherwise stay in force for tests that run
    // later in the same process.
    FComHttpBase::setCaFile(nullptr);
}

}  // namespace
