// Proxy credentials and session tokens must reach neither the verbose HTTP
// trace nor the log. Its own program: it switches on process-wide tracing.

#include <gtest/gtest.h>

#include <dirent.h>

#include "FLogFile.h"
#include "FSysInfoPaths.h"
#include "FTransferLog.h"
#include "ProxyCallback.h"
#include "http_test_support.h"

using namespace FSpace;
using namespace FSpace::HttpTest;
using FSpace::Testing::HttpFixture;
using FSpace::Testing::ProxyCallback;

namespace {

// Joins the contents of each entry in dir whose name starts with "Transport_", in whatever order
// readdir yields them. The logbook of this test is client.txt, which fails the prefix test, so
// trace and log are judged apart. A folder that cannot be opened gives an empty string, which the
// later checks for masked text turn into a failure.
std::string findTrace(const std::string& dir)
{
    std::string text;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::string(e->d_name).rfind("Transport_", 0) == 0) {
                text += Testing::readFile(dir + "/" + e->d_name);
            }
        }
        closedir(d);
    }
    return text;
}

TEST(HttpSecretsTest, TraceAndLogHideCredentialsAndTokens)
{
    startCurlOnce();
    Testing::TempDir logDir("kmo-logs");
    ASSERT_TRUE(logDir.ok());
    // The folder has to be set before the first verbose request, because the trace file is opened
    // once per process and stays where it was opened.
    FSysInfoPaths::setUserLogDirW(FGStr<wchar_t>(logDir.path().c_str()).c_str());

    Testing::TinyProxy proxy;
    ASSERT_TRUE(proxy.start("alice", "s3cret"));
    Testing::TestCertificates certs;
    ASSERT_TRUE(certs.make());
    HttpFixture plain;
    ASSERT_TRUE(plain.start());
    HttpFixture secure;
    ASSERT_TRUE(secure.start({certs.serverCert(), certs.serverKey(), {}, {}}));
    FComHttpBase::setCaFile(certs.caFile().c_str());

    const std::string logPath = logDir.file("client.txt");
    FRef<FLogBook> book(new FLogBookFile(FGStr<wchar_t>(logPath.c_str()).c_str()));
    FTransferLog::useLogBook(book);
    LogSwitches::setDebugLogEnabled(true);
    FComHttpBase::LogVerbose = true;
    FComHttpBase::RedirectLogsToFile = true;

    ProxyCallback callback;
    // The proxy is installed without a name or password, so the first request meets a refusal and
    // the password source has to be asked. That drives the credentials through the retry path,
    // whose trace is checked below.
    callback.install(ProxyCallback::fixedProxy(L"127.0.0.1", proxy.port()));
    callback.setPasswordSource(ProxyCallback::fixedPassword(L"alice", L"s3cret"));
    FComHttpChunked provider;
    provider.attachLogBook(book);

    // A plain GET that is refused once and then sent with credentials.
    FRef<FComHttpResponse> response =
        provider.sendRequest(requestFor(provider, plain, "/recv?token=SeSsIoNtOkEn42&n=1"), "secret-get");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    // One question to the password source serves the first request.
    EXPECT_EQ(callback.userCalls(), 1);

    // A POST over a tunnel to the HTTPS fixture.
    FRef<FComHttpRequest> upload = requestFor(provider, secure, "/send?token=SeSsIoNtOkEn42", L"POST");
    upload->setContent("data", 4);
    response = provider.sendRequest(upload, "secret-post");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);

    // A chunked upload through the proxy.
    FRef<FComHttpRequest> chunked = requestFor(provider, plain, "/chunked?token=SeSsIoNtOkEn42", L"POST");
    void* handle = nullptr;
    chunked->setContent("piece", 5);
    // The first piece is also the last, so this single call completes the upload and leaves handle
    // null, as checked below.
    chunked->setIsLastChunk(true);
    response = provider.sendRequestChunked(chunked, handle, "secret-chunked");
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(handle, nullptr);
    provider.closeChunkedRequest(chunked, handle);

    // These switches are static members and outlive the provider, so they are put back by hand
    // before the two outputs are read.
    FComHttpBase::LogVerbose = false;
    FComHttpBase::RedirectLogsToFile = false;
    FTransferLog::useLogBook(FRef<FLogBook>());
    FComHttpBase::setCaFile(nullptr);

    const std::string trace = findTrace(logDir.path());
    const std::string log = Testing::readFile(logPath);
    // Both were written, with the secrets' places visible.
    EXPECT_NE(trace.find("/recv?token=***&n=1 HTTP/1.1"), std::string::npos) << trace;
    // The masked forms are looked for first. Without them the searches for the secrets below would
    // also pass on an empty or missing file.
    EXPECT_NE(trace.find("Proxy-Authorization: ***"), std::string::npos) << trace;
    EXPECT_NE(trace.find("CONNECT 127.0.0.1:"), std::string::npos) << trace;
    EXPECT_NE(log.find("token=***"), std::string::npos) << log;
    EXPECT_NE(log.find("before curl_easy_perform"), std::string::npos) << log;
    // Each string is sought in both outputs, since the trace and the logbook are written
    // separately and one could leak what the other masks.
    for (const char* secret : {"s3cret", "YWpsD1J7wwRnmtZ1", "SeSsIoNtOkEn42"}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in the trace:\n" << trace;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    }
}

}  // namespace
