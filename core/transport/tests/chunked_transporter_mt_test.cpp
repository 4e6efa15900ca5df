// The chunked transporter on its own threads against the relay fixture: the
// long upload and download, the transfer test at the first connect, the
// transfers it closes, and the aggregator falling back to polling.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "FComTransporterAggregator.h"
#include "http_transport_support.h"

using namespace FSpace;
using namespace FSpace::HttpTransportTest;
using FTest::FRecordedEvent;
using Testing::HttpFixture;
using Testing::HttpRelay;

namespace {

using V = FComHttpRequest::VersionType;

int counterOf(const HttpFixture::Request& request)
{
    return std::stoi(HttpRelay::queryValue(request.target, "counter"));
}

// A prototype whose clones keep a port, so that an aggregator (which
// connects its clones with port 0) reaches the relay on its free port.
template <class T>
class Pinned : public T {
public:
    Pinned(unsigned short port, const wchar_t* name)
        : T(FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, QuietReceiveTimeout), m_port(port)
    {
        (void)name;
        pin();
    }
    Pinned(const Pinned& other) : T(other), m_port(other.m_port) { pin(); }
    ~Pinned() override { this->waitForDisconnection(); }
    FComTransporter* clone() const override { return new Pinned(*this); }

private:
    void pin()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        this->m_usPort = m_port;
    }
    unsigned short m_port;
};

// The provider of one transporter, keeping the transfer handles it holds
// open. When a download step has finished its transfer (and released the
// handle), it disconnects the transporter and lets the step return only
// once the abort flag is set: the disconnect landing between the release
// and the event thread's next look at the flag. A handle released twice is
// counted instead of released.
class DisconnectAfterFinishedDownload : public FComHttpChunked {
public:
    FRef<FComHttpResponse> sendRequestChunked(FRef<FComHttpRequest> request, void*& handle,
                                              const char* transporterId) override
    {
        void* const before = handle;
        FRef<FComHttpResponse> response = FComHttpChunked::sendRequestChunked(request, handle, transporterId);
        if (!before && handle) {
            hold(handle);
        } else if (before && !handle) {
            drop(before);
        }
        return response;
    }

    FRef<FComHttpResponse> receiveChunk(FRef<FComHttpRequest> request, FRef<FComHttpResponse> response,
                                        void*& handle) override
    {
        void* const before = handle;
        response = FComHttpChunked::receiveChunk(request, response, handle);
        if (before && !handle) {
            drop(before);
            if (!m_fired.exchange(true)) {
                transporter->disconnect();
                // Set by the disconnect before it joins this thread.
                m_abortSeen = waitFor([&] { return request->isAborted(); });
            }
        }
        return response;
    }

    void closeChunkedRequest(FRef<FComHttpRequest> request, void* handle) override
    {
        if (!handle) {
            return;
        }
        if (!drop(handle)) {
            ++m_releasedAgain;
            return;
        }
        FComHttpChunked::closeChunkedRequest(request, handle);
    }

    FComTransporter* transporter = nullptr;
    bool fired() const { return m_fired.load(); }
    bool abortSeen() const { return m_abortSeen.load(); }
    int releasedAgain() const { return m_releasedAgain.load(); }

private:
    void hold(void* handle)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held.push_back(handle);
    }
    bool drop(void* handle)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = std::find(m_held.begin(), m_held.end(), handle);
        if (it == m_held.end()) {
            return false;
        }
        m_held.erase(it);
        return true;
    }

    std::mutex m_lock;
    std::vector<void*> m_held;
    std::atomic<bool> m_fired{false};
    std::atomic<bool> m_abortSeen{false};
    std::atomic<int> m_releasedAgain{0};
};

}  // namespace

TEST_F(RelayTest, UploadEndsOnlyAfterTheSendLimitAndTheNextStartsANewRequest)
{
    ASSERT_TRUE(startRelay(false));
    ASSERT_TRUE(relay.configure("sink=1"));
    make(Kind::FastHttp);
    ASSERT_TRUE(connected());
    // Pieces that each leave the queue empty count toward the limit: 96 of
    // them reach 6266880 bytes, the 97th passes 6291456 and ends the upload.
    const std::string piece = pattern(65280, 7);
    unsigned long long total = 0;
    for (int i = 0; i < 97; ++i) {
        ASSERT_TRUE(sendText(*transporter, piece));
        total += piece.size();
        ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_SENT, total, 20000)) << i;
    }
    ASSERT_TRUE(relay.fixture().waitFor([](const std::vector<HttpFixture::Request>& requests) {
        for (const auto& r : requests) {
            if (r.target.rfind("/send/", 0) == 0 && r.lastChunk) {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(sendText(*transporter, "!"));
    total += 1;
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_SENT, total));
    ASSERT_TRUE(relay.fixture().waitFor([](const std::vector<HttpFixture::Request>& requests) {
        size_t sends = 0;
        for (const auto& r : requests) {
            sends += r.target.rfind("/send/", 0) == 0 && !r.pieces.empty();
        }
        return sends == 2;
    }));

    const auto sends = relay.requests("/send/");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(counterOf(sends[0]), 1);
    EXPECT_EQ(sends[0].pieces.size(), 97u);
    // The body ended with its terminating chunk. Whether the relay's answer
    // came is not the client's to wait for: the step that sent the last
    // chunk grants it a few passes and then releases the upload all the
    // same, and a relay still reading megabytes may answer after that.
    EXPECT_TRUE(sends[0].lastChunk);
    EXPECT_EQ(counterOf(sends[1]), 2);
    EXPECT_EQ(sends[1].body, "!");
    EXPECT_FALSE(sends[1].lastChunk);
}

TEST_F(RelayTest, BurstsStayOnOneUploadUntilTheQueueEmpties)
{
    ASSERT_TRUE(startRelay(false));
    ASSERT_TRUE(relay.configure("sink=1"));
    make(Kind::FastHttp);
    ASSERT_TRUE(connected());
    // 6.5 MB in one burst: pieces that leave bytes behind do not count, so
    // the burst is not cut although it passes the limit.
    const std::string burst = pattern(6500000, 3);
    ASSERT_TRUE(sendText(*transporter, burst));
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_SENT, burst.size(), 30000));
    ASSERT_TRUE(relay.fixture().waitFor([&](const std::vector<HttpFixture::Request>& requests) {
        for (const auto& r : requests) {
            if (r.target.rfind("/send/", 0) == 0 && r.body.size() == burst.size()) {
                return true;
            }
        }
        return false;
    }));
    const auto sends = relay.requests("/send/");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_FALSE(sends[0].lastChunk);
    EXPECT_EQ(sends[0].body, burst);
    EXPECT_EQ(sends[0].pieces.size(), (burst.size() + 65279) / 65280);
    for (size_t i = 0; i + 1 < sends[0].pieces.size(); ++i) {
        EXPECT_EQ(sends[0].pieces[i].size(), 65280u);
    }
}

TEST_F(RelayTest, DownloadsWithoutBytesEndAndTheNextOneCountsOn)
{
    ASSERT_TRUE(startRelay(false));
    ASSERT_TRUE(relay.configure("idle_ms=100"));
    make(Kind::FastHttp);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(relay.fixture().waitFor([](const std::vector<HttpFixture::Request>& requests) {
        int ended = 0;
        for (const auto& r : requests) {
            ended += r.target.rfind("/recv/", 0) == 0 && r.done;
        }
        return ended >= 4;
    }));
    EXPECT_EQ(recorder.count(EVENT_TRANSMISSION_RECEIVED), 0u);
    const auto receives = relay.requests("/recv/");
    for (size_t i = 0; i < receives.size(); ++i) {
        EXPECT_EQ(counterOf(receives[i]), static_cast<int>(i + 1));
    }
    // A download that brings bytes stays open for the next ones.
    ASSERT_TRUE(relay.configure("idle_ms=3000"));
    const size_t before = relay.requests("/recv/").size();
    unsigned long long total = 0;
    for (const char* text : {"one", "two", "six"}) {
        ASSERT_TRUE(sendText(*transporter, text));
        total += 3;
        ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, total));
    }
    EXPECT_EQ(bytesOf(*transporter, 100), "onetwosix");
    EXPECT_LE(relay.requests("/recv/").size(), before + 1);
}

TEST_F(RelayTest, TransferTestRunsOncePerObject)
{
    ASSERT_TRUE(startRelay(false));
    make(Kind::FastHttp);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(connected());
        transporter->disconnect();
        ASSERT_TRUE(closed());
        recorder.clear();
    }
    EXPECT_EQ(relay.requests("/transfertest").size(), 2u);
    EXPECT_EQ(relay.requests("/gettoken/").size(), 2u);
    // A clone tests again.
    std::unique_ptr<FComTransporter> copy(transporter->clone());
    FTest::FTransporterRecorder copyRecorder;
    copyRecorder.attach(*copy);
    ASSERT_TRUE(copy->connect(L"127.0.0.1", relay.port()));
    ASSERT_TRUE(copyRecorder.waitForType(EVENT_CONNECTED));
    EXPECT_EQ(relay.requests("/transfertest").size(), 4u);
}

struct FailedTestCase {
    const char* name;
    Kind kind;
    const char* mode;
};

class FailedTransferTest : public RelayTest, public ::testing::WithParamInterface<FailedTestCase> {};

TEST_P(FailedTransferTest, FailsEveryConnectOfTheObjectWithErrorOne)
{
    const FailedTestCase& c = GetParam();
    ASSERT_TRUE(startRelay(isTls(c.kind)));
    ASSERT_TRUE(relay.configure(std::string("mode=") + c.mode));
    make(c.kind);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(transporter->connect(L"127.0.0.1", relay.port()));
        ASSERT_TRUE(recorder.waitForType(EVENT_CONNECT_FAILED));
        ASSERT_TRUE(waitFor([&] { return transporter->isDisconnected(); }));
        EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECT_FAILED}));
        EXPECT_EQ(recorder.events().back().error, 1u);
        recorder.clear();
        // Once the server passes chunked transfers, the object still fails.
        ASSERT_TRUE(relay.configure("mode=normal"));
    }
    EXPECT_TRUE(book->contains(isTls(c.kind) ? "HTTP Chunked failed. (SSL)" : "HTTP Chunked failed."));
    EXPECT_TRUE(book->contains(std::string("mode=") + c.mode == "mode=buffering"
                                   ? "recv chunked test failed, status:\t503"
                                   : "send chunked test failed, status:\t503"));
    EXPECT_EQ(relay.requests("/gettoken/").size(), 0u);
    // Only the first connect ran the test.
    // Only the first connect ran the test; a refused upload ends it before
    // the download.
    EXPECT_EQ(relay.requests("/transfertest").size(), std::string(c.mode) == "buffering" ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FailedTransferTest,
                         ::testing::Values(FailedTestCase{"BufferingHttp", Kind::FastHttp, "buffering"},
                                           FailedTestCase{"NoChunkedUploadHttp", Kind::FastHttp, "nochunkedupload"},
                                           FailedTestCase{"BufferingHttps", Kind::FastHttps, "buffering"},
                                           FailedTestCase{"NoChunkedUploadHttps", Kind::FastHttps, "nochunkedupload"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, DestroyingAConnectedTransporterClosesItsTransfers)
{
    ASSERT_TRUE(startRelay(false));
    ASSERT_TRUE(relay.configure("idle_ms=60000"));
    make(Kind::FastHttp, 60);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(sendText(*transporter, "keep both open"));
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 14));
    // The upload and the download are open.
    EXPECT_GE(establishedTo(relay.port()), 2);
    transporter.reset();
    EXPECT_EQ(establishedTo(relay.port()), 0);
}

TEST_F(RelayTest, DisconnectRightAfterAFinishedDownloadReleasesNothingTwice)
{
    ASSERT_TRUE(startRelay(false));
    // Downloads without bytes end after 100 ms, each releasing its handle.
    ASSERT_TRUE(relay.configure("idle_ms=100"));
    auto* provider = new DisconnectAfterFinishedDownload;
    make(Kind::FastHttp, QuietReceiveTimeout, nullptr, FRef<FComHttpBase>(provider));
    provider->transporter = transporter.get();
    // The first download to end disconnects, perhaps before connected() would look.
    ASSERT_TRUE(transporter->connect(L"127.0.0.1", relay.port()));
    ASSERT_TRUE(closed());
    EXPECT_TRUE(provider->fired());
    EXPECT_TRUE(provider->abortSeen());
    EXPECT_EQ(provider->releasedAgain(), 0);
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECTED, EVENT_CLOSING, EVENT_CLOSED}));
}

// ---------------------------------------------------------------------------
// Aggregator

struct FallbackCase {
    const char* name;
    const char* mode;
    const char* expected;  // the name of the child that connects
};

class Fallback : public RelayTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, FromChunkedToPolling)
{
    const FallbackCase& c = GetParam();
    ASSERT_TRUE(startRelay(false));
    ASSERT_TRUE(relay.configure(std::string("mode=") + c.mode));
    FComTransporterAggregator::Children children;
    children.add(FRef<FComTransporter>(new Pinned<FComTransporterChunkedHttp>(relay.port(), nullptr)));
    children.add(FRef<FComTransporter>(new Pinned<FComTransporterHttp>(relay.port(), nullptr)));
    auto aggregator = std::make_unique<FComTransporterAggregator>(children);
    aggregator->attachLogBook(FRef<FLogBook>(book));
    FTest::FTransporterRecorder seen;
    seen.attach(*aggregator);

    ASSERT_TRUE(aggregator->connect(L"127.0.0.1", 0));
    ASSERT_TRUE(seen.waitForType(EVENT_CONNECTED, 1, 20000));
    EXPECT_STREQ(aggregator->Name().c_str(), c.expected);
    EXPECT_EQ(seen.count(EVENT_CONNECT_FAILED), 0u);
    const std::string data = pattern(30000, 11);
    ASSERT_TRUE(sendText(*aggregator, data));
    ASSERT_TRUE(seen.waitForTotal(EVENT_TRANSMISSION_RECEIVED, data.size(), 20000));
    EXPECT_EQ(bytesOf(*aggregator, 100000), data);

    const bool fellBack = std::string(c.expected) == "HTTP";
    EXPECT_EQ(book->contains("HTTP Chunked failed."), fellBack);
    EXPECT_EQ(relay.requests("/transfertest").empty(), false);
    const auto tokens = relay.requests("/gettoken/");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].target, fellBack ? "/gettoken/" : "/gettoken/?chunked=1");

    aggregator->disconnect();
    ASSERT_TRUE(seen.waitForType(EVENT_CLOSED, 1, 20000));
}

INSTANTIATE_TEST_SUITE_P(Modes, Fallback,
                         ::testing::Values(FallbackCase{"Normal", "normal", "Fast HTTP"},
                                           FallbackCase{"Buffering", "buffering", "HTTP"},
                                           FallbackCase{"NoChunkedUpload", "nochunkedupload", "HTTP"}),
                         [](const auto& info) { return std::string(info.param.name); });
