#pragma once

// Shared by the HTTP transporter suites: the four transporter kinds, the
// shortened time-outs, transporters aimed at a server without connecting,
// and the relay fixture with an echo behind it.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FComHttpCurl.h"
#include "FComTransporterChunkedHttp.h"
#include "FComTransporterHttp.h"
#include "HttpRelay.h"
#include "TransportTestKit.h"

namespace FSpace::HttpTransportTest {

using Codes = std::vector<uint32_t>;

enum class Kind { Http, Https, FastHttp, FastHttps };

inline const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Http:
        return "Http";
    case Kind::Https:
        return "Https";
    case Kind::FastHttp:
        return "FastHttp";
    case Kind::FastHttps:
        return "FastHttps";
    }
    return "?";
}

inline bool isTls(Kind kind) { return kind == Kind::Https || kind == Kind::FastHttps; }
inline bool isChunked(Kind kind) { return kind == Kind::FastHttp || kind == Kind::FastHttps; }

// The receive time-out of transporters whose case is not about the
// watchdog. A chunked transporter ends its connection after this many
// seconds without a received byte, counted from the connect; a case whose
// relay answers little or nothing (a sink, idle downloads) takes several
// times longer on a loaded machine than alone, so a time-out of the order
// of the case's own length ends it there with an error it does not expect.
constexpr int QuietReceiveTimeout = 3600;

inline std::unique_ptr<FComTransporterHttp> makeTransporter(Kind kind, int receiveTimeout, const wchar_t* prefix = nullptr,
                                                            FRef<FComHttpBase> provider = FRef<FComHttpBase>())
{
    using V = FComHttpRequest::VersionType;
    switch (kind) {
    case Kind::Http:
        return std::make_unique<FComTransporterHttp>(provider, prefix, nullptr, V::VersionDefault, receiveTimeout);
    case Kind::Https:
        return std::make_unique<FComTransporterHttps>(provider, prefix, nullptr, V::VersionDefault, receiveTimeout);
    case Kind::FastHttp:
        return std::make_unique<FComTransporterChunkedHttp>(provider, prefix, nullptr, V::VersionDefault, receiveTimeout);
    case Kind::FastHttps:
        return std::make_unique<FComTransporterChunkedHttps>(provider, prefix, nullptr, V::VersionDefault,
                                                             receiveTimeout);
    }
    return nullptr;
}

inline FComHttpTransportTiming fastHttpTiming()
{
    FComHttpTransportTiming timing;
    timing.tokenTimeoutSec = 5;
    timing.tokenTimeoutHttpsSec = 5;
    timing.sendTimeoutSec = 5;
    timing.chunkedSendTimeoutSec = 5;
    timing.transferTestSendTimeoutSec = 3;
    timing.transferTestReceiveTimeoutSec = 1;
    timing.watchdogPeriodMs = 100;
    return timing;
}

class ScopedHttpTiming {
public:
    explicit ScopedHttpTiming(const FComHttpTransportTiming& timing) : m_saved(FComGetHttpTransportTiming())
    {
        FComSetHttpTransportTiming(timing);
    }
    ~ScopedHttpTiming() { FComSetHttpTransportTiming(m_saved); }

private:
    FComHttpTransportTiming m_saved;
};

inline void startCurlOnce()
{
    static const int once = [] {
        Testing::unsetProxyEnvironment();
        return FXCurlInit();
    }();
    (void)once;
}

// A transporter whose server and port are set as connect would set them,
// without connecting, so that its request builders and the transfer test
// can run on the test's thread.
template <class T>
class Aimed : public T {
public:
    using T::T;
    void aim(const wchar_t* server, unsigned short port)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        this->m_strServer = server;
        this->m_usPort = port;
    }
    FRef<FComHttpRequest> build(const wchar_t* verb, const wchar_t* name, unsigned int timeout)
    {
        return this->buildRequest(verb, FGStr<wchar_t>(name), timeout);
    }
};

inline std::string bytesOf(FComTransporter& transporter, long count)
{
    unsigned char* bytes = nullptr;
    const long got = transporter.receive(bytes, count);
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(got > 0 ? got : 0));
    delete[] bytes;
    return text;
}

inline bool sendText(FComTransporter& transporter, const std::string& text)
{
    return transporter.send(reinterpret_cast<const unsigned char*>(text.data()), static_cast<long>(text.size()));
}

inline std::string pattern(size_t size, unsigned seed = 1)
{
    std::string text(size, '\0');
    unsigned value = seed;
    for (auto& c : text) {
        value = value * 1103515245u + 12345u;
        c = static_cast<char>(value >> 16);
    }
    return text;
}

template <class F>
bool waitFor(F done, int timeoutMs = 10000)
{
    return Testing::waitUntil(done, timeoutMs, 5);
}

inline std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out.empty() ? "-" : out;
}

// TCP connections of this process to 127.0.0.1:port that are established.
inline int establishedTo(unsigned short port)
{
    std::vector<std::string> inodes;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:[", 0) == 0) {
                inodes.emplace_back(target + 8, static_cast<size_t>(n) - 9);
            }
        }
        closedir(dir);
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    char remote[16];
    std::snprintf(remote, sizeof(remote), "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (peer == remote && state == "01") {
            for (const auto& own : inodes) {
                if (own == inode) {
                    ++count;
                }
            }
        }
    }
    return count;
}

// Per test: shortened time-outs, a relay with an echo behind it, a
// recorder and a logbook.
struct RelayTest : ::testing::Test {
    void SetUp() override { startCurlOnce(); }

    // Starts the relay with short polls; false on failure (then the test fails).
    bool startRelay(bool tls)
    {
        return relay.start(tls) && relay.configure("poll_ms=300&idle_ms=500&keep_open_ms=3000&hold_ms=2000");
    }
    FComTransporterHttp& make(Kind kind, int receiveTimeout = QuietReceiveTimeout, const wchar_t* prefix = nullptr,
                              FRef<FComHttpBase> provider = FRef<FComHttpBase>())
    {
        transporter = makeTransporter(kind, receiveTimeout, prefix, provider);
        transporter->attachLogBook(FRef<FLogBook>(book));
        recorder.attach(*transporter);
        return *transporter;
    }
    bool connected()
    {
        if (!transporter->connect(L"127.0.0.1", relay.port())) {
            return false;
        }
        if (!recorder.waitUntil([](const std::vector<FTest::FRecordedEvent>& events) {
                for (const auto& e : events) {
                    if (e.type == EVENT_CONNECTED || e.type == EVENT_CONNECT_FAILED) {
                        return true;
                    }
                }
                return false;
            })) {
            return false;
        }
        return transporter->isConnected() &&
               waitFor([&] { return transporter->isSending() && transporter->isReceiving(); });
    }
    bool closed()
    {
        return recorder.waitForType(EVENT_CLOSED) && waitFor([&] { return transporter->isDisconnected(); });
    }

    FTest::FScopedTransportTiming timing{FTest::FFastTransportTiming()};
    ScopedHttpTiming httpTiming{fastHttpTiming()};
    Testing::HttpRelay relay;
    FRef<FTest::FTestLogBook> book{new FTest::FTestLogBook};
    FTest::FTransporterRecorder recorder;
    std::unique_ptr<FComTransporterHttp> transporter;
};

}  // namespace FSpace::HttpTransportTest
