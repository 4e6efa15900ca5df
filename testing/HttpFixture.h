#pragma once

// The loopback HTTP/HTTPS fixture server (http_fixture.py) as the tests
// drive it: started on a free 127.0.0.1 port, its record of requests read
// back, stopped by its process id.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "PeerProcess.h"

namespace FSpace::Testing {

// Test certificates made by openssl at test time: a CA, a server
// certificate it issued for IP 127.0.0.1, and a self-signed one for the
// same address that the CA did not issue.
class TestCertificates {
public:
    bool make();

    std::string caFile() const { return m_dir.file("ca.crt"); }
    std::string serverCert() const { return m_dir.file("server.crt"); }
    std::string serverKey() const { return m_dir.file("server.key"); }
    std::string untrustedCert() const { return m_dir.file("rogue.crt"); }
    std::string untrustedKey() const { return m_dir.file("rogue.key"); }

private:
    TempDir m_dir{"kmo-certs"};
};

class HttpFixture {
public:
    struct Options {
        std::string certFile;  // with keyFile: serve HTTPS
        std::string keyFile;
        std::vector<std::string> plugins;
        // Further loopback addresses served at the same port.
        std::vector<std::string> alsoListen;
    };

    // One request as the server saw it.
    struct Request {
        int id = 0;
        int peerPort = 0;
        std::string method;
        std::string target;
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers;
        bool hasBody = false;
        std::string body;                 // Content-Length body, or the chunks joined
        std::vector<std::string> pieces;  // chunks of a chunked body, in arrival order
        bool lastChunk = false;
        bool done = false;
        int status = 0;
        std::string local;  // the address the request came in on

        // Case-insensitive name; the first match.
        bool hasHeader(const std::string& name) const;
        std::string header(const std::string& name) const;
    };

    HttpFixture() = default;
    ~HttpFixture() { stop(); }

    bool start(const Options& options = Options());
    void stop();

    unsigned short port() const { return m_port; }
    bool tls() const { return m_tls; }
    // "http(s)://127.0.0.1:<port>" followed by pathAndQuery.
    std::string url(const std::string& pathAndQuery) const;

    std::vector<Request> requests() const;
    // Waits until pred holds for the record.
    bool waitFor(const std::function<bool(const std::vector<Request>&)>& pred, int timeoutMs = 10000) const;
    // A file beside the record, where plugins read their scripts.
    std::string controlFile(const std::string& name) const { return m_dir.file(name); }
    // The record file as written (hex fields), for greps.
    std::string recordText() const;

    static std::string scriptPath();

private:
    TempDir m_dir{"kmo-fixture"};
    ChildProcess m_process;
    unsigned short m_port = 0;
    bool m_tls = false;
};

}  // namespace FSpace::Testing
