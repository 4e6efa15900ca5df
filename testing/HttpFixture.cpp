#include "HttpFixture.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace FSpace::Testing {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

int digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string unhex(const std::string& text)
{
    std::string out;
    if (text == "-") {
        return out;
    }
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            break;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

bool run(const std::vector<std::string>& argv, const std::string& log)
{
    ChildProcess process;
    return process.start(argv, false, log) && process.wait(60000) == 0;
}

}  // namespace

bool TestCertificates::make()
{
    if (!m_dir.ok()) {
        return false;
    }
    const std::string log = m_dir.file("openssl.log");
    const std::string ext = m_dir.file("server.ext");
    writeFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n");
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    return run(with(with({"openssl", "req", "-x509"}, ecKey),
                    {"-keyout", m_dir.file("ca.key"), "-out", caFile(), "-days", "2", "-subj", "/CN=KalmoDesk Test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
               log) &&
           run(with(with({"openssl", "req"}, ecKey),
                    {"-keyout", serverKey(), "-out", m_dir.file("server.csr"), "-subj", "/CN=127.0.0.1"}),
               log) &&
           run({"openssl", "x509", "-req", "-in", m_dir.file("server.csr"), "-CA", caFile(), "-CAkey", m_dir.file("ca.key"),
                "-CAcreateserial", "-out", serverCert(), "-days", "2", "-extfile", ext},
               log) &&
           run(with(with({"openssl", "req", "-x509"}, ecKey),
                    {"-keyout", untrustedKey(), "-out", untrustedCert(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"}),
               log);
}

bool HttpFixture::Request::hasHeader(const std::string& name) const
{
    const std::string key = lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == key; });
}

std::string HttpFixture::Request::header(const std::string& name) const
{
    const std::string key = lower(name);
    for (const auto& h : headers) {
        if (lower(h.first) == key) {
            return h.second;
        }
    }
    return std::string();
}

std::string HttpFixture::scriptPath()
{
    // The script lies beside this source file; an absolute path, since a
    // build configured with a relative source folder compiles by relative
    // paths and the tests run from their own folders.
    return std::string(KMO_TESTING_DIR) + "/http_fixture.py";
}

bool HttpFixture::start(const Options& options)
{
    stop();
    unsetProxyEnvironment();
    if (!m_dir.ok()) {
        return false;
    }
    // Debian's python3 when installed: it starts far quicker than a wrapper
    // found earlier on the path.
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv = {python, scriptPath(), "--record", m_dir.file("record.txt")};
    m_tls = !options.certFile.empty();
    if (m_tls) {
        argv.insert(argv.end(), {"--cert", options.certFile, "--key", options.keyFile});
    }
    for (const auto& plugin : options.plugins) {
        argv.insert(argv.end(), {"--plugin", plugin});
    }
    if (!m_process.start(argv, true, m_dir.file("fixture.log"))) {
        return false;
    }
    std::string line;
    if (!m_process.readLine(line, 20000) || line.rfind("PORT ", 0) != 0) {
        m_process.stop();
        return false;
    }
    m_port = static_cast<unsigned short>(std::atoi(line.c_str() + 5));
    return m_port != 0;
}

void HttpFixture::stop()
{
    m_process.stop();
}

std::string HttpFixture::url(const std::string& pathAndQuery) const
{
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + pathAndQuery;
}

std::string HttpFixture::recordText() const
{
    return readFile(m_dir.file("record.txt"));
}

std::vector<HttpFixture::Request> HttpFixture::requests() const
{
    std::vector<Request> out;
    std::istringstream text(recordText());
    std::string line;
    auto find = [&](int id) -> Request* {
        for (auto& r : out) {
            if (r.id == id) {
                return &r;
            }
        }
        return nullptr;
    };
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::string kind;
        int id = 0;
        fields >> kind >> id;
        if (kind == "REQ") {
            Request r;
            r.id = id;
            std::string target;
            fields >> r.peerPort >> r.method >> target >> r.version;
            r.target = unhex(target);
            out.push_back(r);
            continue;
        }
        Request* r = find(id);
        if (!r) {
            continue;
        }
        if (kind == "HDR") {
            std::string name, value;
            fields >> name >> value;
            r->headers.emplace_back(unhex(name), unhex(value));
        } else if (kind == "BODY") {
            std::string data;
            fields >> data;
            r->hasBody = true;
            r->body = unhex(data);
        } else if (kind == "PIECE") {
            std::string data;
            fields >> data;
            r->hasBody = true;
            r->pieces.push_back(unhex(data));
            r->body += r->pieces.back();
        } else if (kind == "LAST") {
            r->lastChunk = true;
        } else if (kind == "DONE") {
            fields >> r->status;
            r->done = true;
        }
    }
    return out;
}

bool HttpFixture::waitFor(const std::function<bool(const std::vector<Request>&)>& pred, int timeoutMs) const
{
    return waitUntil([&] { return pred(requests()); }, timeoutMs);
}

}  // namespace FSpace::Testing
