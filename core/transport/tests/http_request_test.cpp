#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FComHttp.h"
#include "FComHttpCurl.h"

using namespace FSpace;

namespace {

std::wstring text(const FGStr<wchar_t>& s)
{
    return s.c_str();
}

TEST(HttpRequestTest, NewRequestHasTheDefaults)
{
    FComHttpRequest request;
    EXPECT_EQ(request.Protocol(), FComHttpRequest::Http);
    EXPECT_EQ(request.Port(), 80);
    EXPECT_EQ(text(request.Verb()), L"GET");
    EXPECT_EQ(request.TimeOut(), 25u);
    EXPECT_EQ(request.Version(), FComHttpRequest::VersionDefault);
    EXPECT_EQ(request.Server().str(), nullptr);
    EXPECT_EQ(request.ObjectName().str(), nullptr);
    EXPECT_EQ(text(request.getURL()), L"http:///");
    EXPECT_STREQ(request.TransporterId(), "");
    EXPECT_FALSE(request.isLastChunk());
    EXPECT_FALSE(request.isAborted());

    FComHttpResponse response;
    EXPECT_STREQ(response.TransporterId(), "");
    EXPECT_EQ(response.NativeErrorSource(), nullptr);
    EXPECT_EQ(response.StatusCode(), 0);
    EXPECT_EQ(response.Error(), 0);
    EXPECT_EQ(response.NativeError(), 0);
}

// Port and protocol set in order; the port that results and the URL.
struct PortCase {
    int portBefore;  // -1: not set
    FComHttpRequest::ProtocolType protocol;
    int portAfter;   // -1: not set
    unsigned short port;
    const wchar_t* url;
};

TEST(HttpRequestTest, ProtocolAdjustsOnlyDefaultPorts)
{
    const PortCase cases[] = {
        {-1, FComHttpRequest::Https, -1, 443, L"https://srv/x"},
        {-1, FComHttpRequest::Https, 8443, 8443, L"https://srv:8443/x"},
        {443, FComHttpRequest::Http, -1, 80, L"http://srv/x"},
        {80, FComHttpRequest::Https, -1, 443, L"https://srv/x"},
        {0, FComHttpRequest::Https, -1, 443, L"https://srv/x"},
        {0, FComHttpRequest::Http, -1, 80, L"http://srv/x"},
        {8080, FComHttpRequest::Https, -1, 8080, L"https://srv:8080/x"},
        {-1, FComHttpRequest::Http, 50000, 50000, L"http://srv:50000/x"},
        {-1, FComHttpRequest::Http, 443, 443, L"http://srv:443/x"},
        {-1, FComHttpRequest::Https, 80, 80, L"https://srv:80/x"},
        {-1, FComHttpRequest::Http, 0, 0, L"http://srv/x"},
    };
    for (const auto& c : cases) {
        FComHttpRequest request;
        request.Server(L"srv");
        request.ObjectName(L"/x");
        if (c.portBefore >= 0) {
            request.Port(static_cast<unsigned short>(c.portBefore));
        }
        request.Protocol(c.protocol);
        if (c.portAfter >= 0) {
            request.Port(static_cast<unsigned short>(c.portAfter));
        }
        EXPECT_EQ(request.Port(), c.port) << c.portBefore << " " << c.protocol << " " << c.portAfter;
        EXPECT_EQ(text(request.getURL()), c.url);
    }

    // A port set after HTTPS survives the switch back to HTTP.
    FComHttpRequest request;
    request.Protocol(FComHttpRequest::Https);
    request.Port(8443);
    request.Protocol(FComHttpRequest::Http);
    EXPECT_EQ(request.Port(), 8443);
}

TEST(HttpRequestTest, WrongArgumentsThrowAndChangeNothing)
{
    FComHttpRequest request;
    request.Protocol(FComHttpRequest::Https);
    request.ObjectName(L"/keep");
    request.Version(FComHttpRequest::Version11);

    struct Case {
        std::function<void()> call;
        const char* what;
        const char* where;
    };
    const Case cases[] = {
        {[&] { request.Protocol(static_cast<FComHttpRequest::ProtocolType>(3)); }, "Unknown protocol type",
         "FComHttpRequest::Protocol(FINT32)"},
        {[&] { request.Version(static_cast<FComHttpRequest::VersionType>(12)); }, "Unknown HTTP version",
         "FComHttpRequest::Version(VersionType)"},
        {[&] { request.ObjectName(L"keep"); }, "Incorrect object path (leading slash missing)",
         "FComHttpRequest::ObjectName()"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.what;
        } catch (const FException& e) {
            EXPECT_STREQ(e.what(), c.what);
            EXPECT_STREQ(e.where(), c.where);
        }
        EXPECT_EQ(request.Protocol(), FComHttpRequest::Https);
        EXPECT_EQ(request.Port(), 443);
        EXPECT_EQ(request.Version(), FComHttpRequest::Version11);
        EXPECT_EQ(text(request.ObjectName()), L"/keep");
    }
    request.ObjectName(nullptr);
    EXPECT_EQ(request.ObjectName().str(), nullptr);
    EXPECT_EQ(text(request.getURL()), L"https:///");
}

TEST(HttpRequestTest, ContentAppendsAndKeepsPosition)
{
    FComHttpRequest request;
    request.appendContent("abc", 3);
    request.setContentPosition(2);
    request.appendContent("de", 2);
    unsigned int length = 0;
    unsigned int position = 0;
    const unsigned char* data = request.getContent(length, position);
    ASSERT_EQ(length, 5u);
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "abcde");
    request.appendContent("zz", 0);
    EXPECT_EQ(request.getContentLength(), 5u);

    TFBinary<unsigned char> copy = request.Content();
    ASSERT_EQ(copy.Size(), 5);
    EXPECT_TRUE(copy.OwnsData());
    EXPECT_NE(copy.Data(), data);
    EXPECT_EQ(std::memcmp(copy.Data(), "abcde", 5), 0);

    request.setContent("xy", 2);
    request.getContent(length, position);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(position, 0u);

    // Appending to an empty request behaves like setContent, position included.
    request.clearContent();
    request.setContentPosition(7);
    request.appendContent("q", 1);
    request.getContent(length, position);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(position, 0u);

    request.clearContent();
    EXPECT_EQ(request.getContent(length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(request.Content().Size(), 0);
}

TEST(HttpRequestTest, ManySmallAppendsKeepEveryByte)
{
    FComHttpRequest request;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        request.appendContent(&c, 1);
        expected.push_back(c);
    }
    unsigned int length = 0;
    const unsigned char* data = request.getContent(length);
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), expected);
}

TEST(HttpRequestTest, CopiesAreDeepButShareFlags)
{
    FComHttpChunked provider;
    FRef<FComHttpRequest> original = provider.createRequest();
    original->Server(L"a");
    original->setContent("123", 3);
    original->TransporterId("id-1");
    original->setIsLastChunk(true);

    FComHttpRequest copy(*original);
    original->Server(L"b");
    original->setContent("9", 1);
    EXPECT_EQ(text(copy.Server()), L"a");
    EXPECT_EQ(copy.getContentLength(), 3u);
    EXPECT_STREQ(copy.TransporterId(), "id-1");
    EXPECT_TRUE(copy.isLastChunk());
    EXPECT_EQ(copy.Provider(), &provider);
    EXPECT_EQ(copy.getAbortFlag().get(), original->getAbortFlag().get());

    FComHttpRequest assigned;
    assigned = copy;
    EXPECT_EQ(assigned.getContentLength(), 3u);
    EXPECT_EQ(assigned.getAbortFlag().get(), original->getAbortFlag().get());
    FComHttpRequest& alias = assigned;
    assigned = alias;
    EXPECT_EQ(assigned.getContentLength(), 3u);

    // Separate requests have separate abort flags.
    EXPECT_NE(FComHttpRequest().getAbortFlag().get(), original->getAbortFlag().get());
}

TEST(HttpRequestTest, ErrorTexts)
{
    const std::pair<unsigned int, const char*> cases[] = {
        {0, ""},
        {0x80000002u, "Invalid request"},
        {0x80000003u, "Invalid response"},
        {0x80000004u, "Invalid URL"},
        {0x80000005u, "Connect failed"},
        {0x80000006u, "Server not found"},
        {0x80000007u, "Unknown error error"},
        {0x80000008u, "Unsupported version"},
        {0x8000000Au, "Unknown error error"},
        {0x8000000Bu, "TimeOut error"},
        {42u, "Unknown error error"},
    };
    FComHttpResponse response;
    for (const auto& c : cases) {
        response.Error(static_cast<int>(c.first));
        EXPECT_STREQ(response.ErrorText(), c.second) << std::hex << c.first;
    }
}

TEST(HttpRequestTest, SendNeedsALivingProvider)
{
    FComHttpRequest unbound;
    try {
        unbound.send();
        ADD_FAILURE() << "send without provider";
    } catch (const FException& e) {
        EXPECT_STREQ(e.what(), "Null reference");
    }

    FRef<FComHttpRequest> request;
    {
        FRef<FComHttpBase> provider(new FComHttpChunked);
        request = provider->createRequest();
        FRef<FComHttpBase> copy(provider->clone());
        // A clone shares the flag: destroying it ends the source's requests too.
    }
    try {
        request->send();
        ADD_FAILURE() << "send after the provider was destroyed";
    } catch (const FException& e) {
        EXPECT_STREQ(e.what(), "Null reference");
    }
}

TEST(HttpRequestTest, CloneSharesLivenessButNotHandlesOrHandlers)
{
    struct Listener {
        int calls = 0;
        void onProgress(FComHttpBase*, FComHttpBase::ProgressArg&) { ++calls; }
    } listener;

    FRef<FComHttpRequest> request;
    auto* provider = new FComHttpChunked;
    provider->Progress.add(new FComHttpBase::ProgressDelegate<Listener>(&listener, &Listener::onProgress));
    provider->putCachedThreadHandle(1, nullptr);
    request = provider->createRequest();
    FComHttpBase* copy = provider->clone();
    EXPECT_EQ(copy->getCachedThreadHandle(1), nullptr);

    FComHttpBase::ProgressArg arg;
    copy->Progress.raise(copy, arg);
    EXPECT_EQ(listener.calls, 0);
    provider->Progress.raise(provider, arg);
    EXPECT_EQ(listener.calls, 1);

    delete copy;
    try {
        request->send();
        ADD_FAILURE() << "the clone's destruction cleared the shared flag";
    } catch (const FException& e) {
        EXPECT_STREQ(e.what(), "Null reference");
    }
    delete provider;
}

TEST(HttpRequestTest, HandleCacheReplacesAndReturnsThePrevious)
{
    CURL* first = curl_easy_init();
    CURL* second = curl_easy_init();
    ASSERT_TRUE(first && second);
    {
        FComHttpChunked provider;
        FComHttpBase& base = provider;
        EXPECT_EQ(base.getCachedThreadHandle(7), nullptr);
        EXPECT_EQ(base.putCachedThreadHandle(7, first), nullptr);
        EXPECT_EQ(base.putCachedThreadHandle(7, second), first);
        EXPECT_EQ(base.getCachedThreadHandle(7), second);
        EXPECT_EQ(base.getCachedThreadHandle(8), nullptr);
        // The provider releases what its cache holds (the leak check sees
        // it otherwise); the replaced handle is ours again.
    }
    curl_easy_cleanup(first);
}

TEST(HttpRequestTest, SetConfigStoresNothing)
{
    FComHttpChunked provider;
    EXPECT_EQ(provider.setConfig(L"<x/>"), 0);
    EXPECT_EQ(provider.getConfig().length(), 0);
}

TEST(HttpRequestTest, DefaultConfigIsTheEnvironmentProxyAsXml)
{
    FComHttpChunked provider;
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");
    unsetenv("ftp_proxy");
    unsetenv("FTP_PROXY");
    EXPECT_EQ(provider.getDefaultConfig().length(), 0);

    setenv("http_proxy", "http://proxy.example:3128", 1);
    const FMStr<wchar_t> config = provider.getDefaultConfig();
    unsetenv("http_proxy");
    const std::wstring xml(config.c_str());
    EXPECT_NE(xml.find(L"HttpConfigurations"), std::wstring::npos) << std::string(xml.begin(), xml.end());
    EXPECT_NE(xml.find(L"proxy.example:3128"), std::wstring::npos) << std::string(xml.begin(), xml.end());
}

TEST(HttpRequestTest, DefaultConfigCarriesNoCredentials)
{
    struct Case {
        const char* variable;
        const char* value;
        const wchar_t* proxy;  // null: the value gives no configuration
    } cases[] = {
        {"http_proxy", "http://alice:pw/x7Q@proxy.one:3128", nullptr},
        {"http_proxy", "http://alice:pw%2Fx7Q@proxy.two:3128", L"proxy.two:3128"},
        {"https_proxy", "http://alice:pw?x7Q@proxy.three:8080", nullptr},
        {"HTTPS_PROXY", "http://alice:pw#x7Q@proxy.four:1", nullptr},
        {"https_proxy", "https://alice:pwx7Q@proxy.five:443/", L"proxy.five:443"},
        {"all_proxy", "socks5://alice:pwx7Q@proxy.six:1080", L"proxy.six:1080"},
    };
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy",  "ALL_PROXY",  "ftp_proxy",   "FTP_PROXY"};
    for (const auto& c : cases) {
        for (const char* name : names) {
            unsetenv(name);
        }
        setenv(c.variable, c.value, 1);
        FComHttpChunked provider;
        const FMStr<wchar_t> config = provider.getDefaultConfig();
        unsetenv(c.variable);
        const std::wstring xml(config.c_str());
        const std::string shown(xml.begin(), xml.end());
        if (c.proxy) {
            EXPECT_NE(xml.find(c.proxy), std::wstring::npos) << c.value << ": " << shown;
        } else {
            EXPECT_TRUE(xml.empty()) << c.value << ": " << shown;
        }
        for (const wchar_t* secret : {L"alice", L"x7Q"}) {
            EXPECT_EQ(xml.find(secret), std::wstring::npos) << c.value << ": " << shown;
        }
    }
}

}  // namespace
