#include "HttpRelay.h"

#include "FComHttpCurl.h"

namespace FSpace::Testing {

bool HttpRelay::start(bool tls)
{
    stop();
    unsetProxyEnvironment();
    for (int attempt = 0; attempt < 5 && !m_echo; ++attempt) {
        m_echoPort = FTest::FFreeLoopbackPort();
        m_echo = FTest::FStartSocatEcho(m_echoPort);
    }
    if (!m_echo) {
        return false;
    }
    HttpFixture::Options options;
    options.plugins.push_back("http_relay");
    if (tls) {
        if (!m_certs.make()) {
            return false;
        }
        options.certFile = m_certs.serverCert();
        options.keyFile = m_certs.serverKey();
        FComHttpBase::setCaFile(m_certs.caFile().c_str());
    }
    return m_fixture.start(options) && configure("target=" + std::to_string(m_echoPort));
}

void HttpRelay::stop()
{
    m_fixture.stop();
    m_echo.reset();
}

bool HttpRelay::configure(const std::string& query)
{
    FComHttpChunked provider;
    FRef<FComHttpRequest> request = provider.createRequest();
    request->Protocol(tls() ? FComHttpRequest::Https : FComHttpRequest::Http);
    request->Server(L"127.0.0.1");
    request->Port(port());
    request->ObjectName(FGStr<wchar_t>(("/relay/config?" + query).c_str()).c_str());
    request->TimeOut(10);
    FRef<FComHttpResponse> response = provider.sendRequest(request, "relay-config");
    if (!response || response->Error() != 0 || response->StatusCode() != 200) {
        return false;
    }
    unsigned int length = 0;
    const unsigned char* body = response->getContent(length);
    return body && std::string(reinterpret_cast<const char*>(body), length) == "ok";
}

std::vector<HttpFixture::Request> HttpRelay::requests(const std::string& suffix) const
{
    std::vector<HttpFixture::Request> out;
    for (const auto& r : m_fixture.requests()) {
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(r);
        }
    }
    return out;
}

std::string HttpRelay::queryValue(const std::string& target, const std::string& name)
{
    const size_t q = target.find('?');
    if (q == std::string::npos) {
        return std::string();
    }
    size_t at = q + 1;
    while (at <= target.size()) {
        size_t end = target.find('&', at);
        if (end == std::string::npos) {
            end = target.size();
        }
        const std::string part = target.substr(at, end - at);
        const size_t eq = part.find('=');
        if (part.substr(0, eq) == name) {
            return eq == std::string::npos ? std::string() : part.substr(eq + 1);
        }
        at = end + 1;
    }
    return std::string();
}

std::vector<std::string> HttpRelay::queryNames(const std::string& target)
{
    std::vector<std::string> names;
    const size_t q = target.find('?');
    if (q == std::string::npos) {
        return names;
    }
    size_t at = q + 1;
    while (at < target.size()) {
        size_t end = target.find('&', at);
        if (end == std::string::npos) {
            end = target.size();
        }
        const std::string part = target.substr(at, end - at);
        names.push_back(part.substr(0, part.find('=')));
        at = end + 1;
    }
    return names;
}

}  // namespace FSpace::Testing
