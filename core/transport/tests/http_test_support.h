#pragma once

// Shared by the HTTP client suites: libcurl start-up once per program and
// requests aimed at a fixture server.

#include <gtest/gtest.h>

#include <string>

#include "FComHttpCurl.h"
#include "HttpFixture.h"
#include "LogCapture.h"

namespace FSpace::HttpTest {

inline void startCurlOnce()
{
    static const int once = [] {
        Testing::unsetProxyEnvironment();
        return FXCurlInit();
    }();
    (void)once;
}

inline FGStr<wchar_t> wide(const std::string& text)
{
    return FGStr<wchar_t>(text.c_str());
}

// A request of provider for pathAndQuery on the fixture (its scheme and port).
inline FRef<FComHttpRequest> requestFor(FComHttpBase& provider, const Testing::HttpFixture& fixture,
                                        const std::string& pathAndQuery, const wchar_t* verb = L"GET",
                                        unsigned short port = 0)
{
    FRef<FComHttpRequest> request = provider.createRequest();
    request->Protocol(fixture.tls() ? FComHttpRequest::Https : FComHttpRequest::Http);
    request->Server(L"127.0.0.1");
    request->Port(port ? port : fixture.port());
    request->ObjectName(wide(pathAndQuery).c_str());
    request->Verb(verb);
    return request;
}

inline std::string body(const FComHttpRequest& message)
{
    unsigned int length = 0;
    const unsigned char* data = message.getContent(length);
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

// The fixture's record of the one request whose target is target.
inline Testing::HttpFixture::Request recorded(const Testing::HttpFixture& fixture, const std::string& target)
{
    for (const auto& r : fixture.requests()) {
        if (r.target == target) {
            return r;
        }
    }
    ADD_FAILURE() << "no request for " << target;
    return Testing::HttpFixture::Request();
}

using Testing::LogCapture;

}  // namespace FSpace::HttpTest
