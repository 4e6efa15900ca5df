#pragma once

// The session server's HTTP side on 127.0.0.1 (http_relay.py inside the
// fixture server): tokens, sends, long polls, streaming receives and the
// chunked transfer test, relayed to a socat echo as the byte server.

#include <memory>
#include <string>
#include <vector>

#include "HttpFixture.h"
#include "TransportTestKit.h"

namespace FSpace::Testing {

class HttpRelay {
public:
    HttpRelay() = default;
    ~HttpRelay() { stop(); }
    HttpRelay(const HttpRelay&) = delete;
    HttpRelay& operator=(const HttpRelay&) = delete;

    // With tls the relay speaks HTTPS with a certificate of a test CA, which
    // becomes the HTTP client's CA file.
    bool start(bool tls = false);
    void stop();
    // Ends the byte server: every session's connection closes.
    void stopEcho() { m_echo.reset(); }

    // GET /relay/config?<query> (see http_relay.py); true on its "ok".
    bool configure(const std::string& query);

    unsigned short port() const { return m_fixture.port(); }
    unsigned short echoPort() const { return m_echoPort; }
    bool tls() const { return m_fixture.tls(); }
    const HttpFixture& fixture() const { return m_fixture; }
    std::vector<HttpFixture::Request> requests() const { return m_fixture.requests(); }
    // Requests whose path (before "?") ends with suffix, in arrival order.
    std::vector<HttpFixture::Request> requests(const std::string& suffix) const;

    // The value of one query parameter of a target, as it stands.
    static std::string queryValue(const std::string& target, const std::string& name);
    // The names of a target's query parameters in order.
    static std::vector<std::string> queryNames(const std::string& target);

private:
    TestCertificates m_certs;
    HttpFixture m_fixture;
    std::unique_ptr<FTest::FTestProcess> m_echo;
    unsigned short m_echoPort = 0;
};

}  // namespace FSpace::Testing
