// The TCP transporter on its own threads against real loopback peers: socat
// as echo server and small in-test listeners that close, reset or stay silent.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FComTransporterTcp.h"
#include "TransportTestKit.h"

using namespace FSpace;
using FTest::FRecordedEvent;
using FTest::FTestListener;
using FTest::FTestLogBook;
using FTest::FTransporterRecorder;

namespace {

using Codes = std::vector<uint32_t>;

std::string take(FComTransporter& transporter, long count)
{
    unsigned char* bytes = nullptr;
    const long got = transporter.receive(bytes, count);
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(got > 0 ? got : 0));
    delete[] bytes;
    return text;
}

bool sendText(FComTransporter& transporter, const std::string& text)
{
    return transporter.send(reinterpret_cast<const unsigned char*>(text.data()), static_cast<long>(text.size()));
}

// The recorder outlives the transporter, so it hears its last events.
struct TcpFixture : ::testing::Test {
    void make(bool graceful, int receiveTimeout = 30, int sendTimeout = 30)
    {
        transporter = std::make_unique<FComTransporterSocket>(graceful, receiveTimeout, sendTimeout);
        transporter->attachLogBook(FRef<FLogBook>(book));
        recorder.attach(*transporter);
    }
    // Connected and both loops running.
    void connectTo(unsigned short port)
    {
        ASSERT_TRUE(transporter->connect(L"127.0.0.1", port));
        ASSERT_TRUE(recorder.waitUntil([](const std::vector<FRecordedEvent>& events) {
            for (const auto& e : events) {
                if (e.type == EVENT_CONNECTED || e.type == EVENT_CONNECT_FAILED) {
                    return true;
                }
            }
            return false;
        }));
        ASSERT_TRUE(transporter->isConnected());
        ASSERT_TRUE(waitFor([&] { return transporter->isSending() && transporter->isReceiving(); }));
    }
    template <class F>
    bool waitFor(F done, int timeoutMs = 10000)
    {
        // The transporter reports states, not changes: poll in short steps.
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    bool closed() { return recorder.waitForType(EVENT_CLOSED) && waitFor([&] { return transporter->isDisconnected(); }); }

    FTest::FScopedTransportTiming timing{FTest::FFastTransportTiming()};
    FRef<FTestLogBook> book{new FTestLogBook};
    FTransporterRecorder recorder;
    std::unique_ptr<FComTransporterSocket> transporter;
};

}  // namespace

TEST_F(TcpFixture, ConnectCarryAndCloseThroughAnEchoPeer)
{
    const unsigned short port = FTest::FFreeLoopbackPort();
    auto echo = FTest::FStartSocatEcho(port);
    ASSERT_TRUE(echo);
    make(false);
    connectTo(port);
    EXPECT_FALSE(transporter->connect(L"127.0.0.1", port));
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECTED}));
    EXPECT_EQ(recorder.callbackTypes(), recorder.types());
    EXPECT_TRUE(transporter->Server() == L"127.0.0.1");
    EXPECT_EQ(transporter->Port(), port);

    ASSERT_TRUE(sendText(*transporter, "hello world!"));
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 12));
    // The echo may be back before the sending thread has reported its bytes.
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_SENT, 12));
    EXPECT_EQ(recorder.total(EVENT_TRANSMISSION_SENT), 12u);
    EXPECT_EQ(recorder.total(EVENT_TRANSMISSION_QUEUED), 12u);
    EXPECT_EQ(transporter->ReceiveQueueSize(), 12);

    unsigned char* peeked = nullptr;
    EXPECT_EQ(transporter->peek(peeked, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(peeked), 5), "hello");
    delete[] peeked;
    // Never more than is queued.
    EXPECT_EQ(transporter->peek(peeked, 100), 12);
    delete[] peeked;
    EXPECT_EQ(transporter->ReceiveQueueSize(), 12);

    EXPECT_EQ(take(*transporter, 6), "hello ");
    FComSendBuffer buffer;
    EXPECT_EQ(transporter->receive(buffer, 2), 2);
    TFBinary<unsigned char> binary;
    EXPECT_EQ(transporter->receive(binary, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.UnreadData()), 2), "wo");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(binary.Data()), 3), "rld");
    EXPECT_EQ(book->streamed(0), 12u);
    EXPECT_EQ(book->streamed(1), 12u);

    // A clone keeps the port, not the connection.
    FRef<FComTransporter> copy(transporter->clone());
    EXPECT_EQ(copy->Port(), port);
    EXPECT_TRUE(copy->isDisconnected());
    EXPECT_TRUE(copy->Server().isEmpty());

    ASSERT_TRUE(transporter->disconnect());
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECTED, EVENT_CLOSING, EVENT_CLOSED}));
    EXPECT_EQ(recorder.callbackTypes(), recorder.types());
    EXPECT_TRUE(transporter->Server().isEmpty());
    EXPECT_EQ(transporter->Port(), 0);
    EXPECT_FALSE(transporter->disconnect());
    // Unread bytes outlive the connection.
    EXPECT_EQ(transporter->ReceiveQueueSize(), 1);
    EXPECT_EQ(take(*transporter, 10), "!");
}

TEST_F(TcpFixture, RefusedConnectReportsAndAllowsAnotherAttempt)
{
    const unsigned short port = FTest::FFreeLoopbackPort();
    make(false);
    ASSERT_TRUE(transporter->connect(L"127.0.0.1", port));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECT_FAILED));
    ASSERT_TRUE(waitFor([&] { return transporter->isDisconnected(); }));
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECT_FAILED}));
    EXPECT_EQ(recorder.callbackTypes(), recorder.types());
    const unsigned int error = recorder.events()[1].error;
    EXPECT_EQ(error, static_cast<unsigned int>(ECONNREFUSED));
    EXPECT_TRUE(book->contains("FComTransporterSocket\tconnect failed\t" + std::to_string(error)));
    FRef<FLogLastError> last;
    ASSERT_TRUE(book->getLastError(last, 257, pthread_t()));
    EXPECT_STREQ(last->caller.c_str(), "thread_connect");
    EXPECT_STREQ(last->callee.c_str(), "FComSocket::connect");
    EXPECT_EQ(last->code, static_cast<int>(error));

    auto echo = FTest::FStartSocatEcho(port);
    ASSERT_TRUE(echo);
    recorder.clear();
    connectTo(port);
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECTED}));
}

TEST_F(TcpFixture, TextWithoutAddressFailsWithErrorZeroAndSaysWhy)
{
    make(false);
    ASSERT_TRUE(transporter->connect(L"300.1.1.1", 80));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECT_FAILED));
    EXPECT_EQ(recorder.events()[1].error, 0u);
    EXPECT_TRUE(book->contains("FComTransporterSocket\tconnect failed: no address for\t300.1.1.1"));
}

// A server list names "host:port"; the port it names is the one connected to.
TEST_F(TcpFixture, ServerTextWithPortConnectsThere)
{
    FTestListener listener(0);
    ASSERT_TRUE(listener.ok());
    make(false);
    const std::string text = "127.0.0.1:" + std::to_string(listener.port());
    ASSERT_TRUE(transporter->connect(std::wstring(text.begin(), text.end()).c_str(), 0));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED));
    EXPECT_TRUE(listener.waitForConnections(1));
}

TEST_F(TcpFixture, UnreadableServerTextFailsWithItsReason)
{
    make(false);
    ASSERT_TRUE(transporter->connect(L"127.0.0.1:50x0", 0));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECT_FAILED));
    EXPECT_EQ(recorder.events()[1].error, static_cast<unsigned int>(EINVAL));
    EXPECT_TRUE(book->contains("FComTransporterSocket\tconnect failed: invalid server\t127.0.0.1:50x0\t"
                               "the port is not a number from 1 to 65535"));
    FRef<FLogLastError> last;
    ASSERT_TRUE(book->getLastError(last, 257, pthread_t()));
    EXPECT_STREQ(last->callee.c_str(), "invalid server address");
}

struct CloseCase {
    const char* name;
    bool graceful;
    bool reset;
    Codes expected;
    unsigned int error;
};

class PeerClose : public TcpFixture, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(PeerClose, GivesTheEventsOfItsKind)
{
    const CloseCase& c = GetParam();
    FTestListener listener;
    make(c.graceful);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    if (c.reset) {
        listener.resetConnection(0);
    } else {
        listener.closeConnection(0);
    }
    ASSERT_TRUE(recorder.waitForType(c.expected.back()));
    if (c.expected.back() == EVENT_CLOSED) {
        ASSERT_TRUE(waitFor([&] { return transporter->isDisconnected(); }));
    } else {
        // The orderly end of the peer's sending ends receiving, not the connection.
        EXPECT_TRUE(transporter->isConnected());
    }
    EXPECT_EQ(recorder.types(), c.expected);
    EXPECT_EQ(recorder.callbackTypes(), c.expected);
    for (const auto& e : recorder.events()) {
        if (e.type == EVENT_ERROR) {
            EXPECT_EQ(e.error, c.error);
        }
    }
    if (c.error == FComTransporterSocket::ErrorPeerClosed) {
        FRef<FLogLastError> last;
        ASSERT_TRUE(book->getLastError(last, 257, pthread_t()));
        EXPECT_EQ(last->code, 666);
        EXPECT_STREQ(last->text.c_str(), "zero received/server stopped sending");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PeerClose,
    ::testing::Values(
        CloseCase{"OrderlyIsAnError", false, false, {1, 2, 6, 4, 5}, 666},
        CloseCase{"OrderlyEndsReceiving", true, false, {1, 2, 9}, 0},
        CloseCase{"ResetIsAnError", false, true, {1, 2, 6, 4, 5}, ECONNRESET},
        CloseCase{"ResetIsAnErrorAlsoWhenGraceful", true, true, {1, 2, 6, 4, 5}, ECONNRESET}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(TcpFixture, BothDirectionsEndedDisconnects)
{
    FTestListener listener;
    make(true);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    transporter->stopSending();
    // The write side goes down with the next pass of the send loop.
    EXPECT_TRUE(listener.waitForPeerClose(0));
    EXPECT_TRUE(transporter->isConnected());
    listener.closeConnection(0);
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.types(), (Codes{1, 2, 9, 4, 5}));
}

TEST_F(TcpFixture, SilentPeerEndsWithReceiveTimeout)
{
    FTestListener listener;
    make(false, 1, 1);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.types(), (Codes{1, 2, 6, 4, 5}));
    EXPECT_EQ(recorder.events()[2].error, 667u);
    FRef<FLogLastError> last;
    ASSERT_TRUE(book->getLastError(last, 257, pthread_t()));
    EXPECT_EQ(last->code, 667);
    EXPECT_STREQ(last->text.c_str(), "Receive timeout");
    EXPECT_TRUE(listener.waitForPeerClose(0));
}

TEST_F(TcpFixture, LargeSendGoesOutInChunks)
{
    FTestListener listener;
    make(false);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    std::string data(120000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    ASSERT_TRUE(sendText(*transporter, data));
    EXPECT_EQ(listener.readBytes(0, data.size()), data);
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_SENT, data.size()));
    std::vector<unsigned int> sizes;
    for (const auto& e : recorder.events()) {
        if (e.type == EVENT_TRANSMISSION_SENT) {
            sizes.push_back(e.size);
        }
    }
    // A blocking send hands over a whole chunk in one call.
    EXPECT_EQ(sizes, (std::vector<unsigned int>{50024, 50024, 19952}));
    EXPECT_TRUE(waitFor([&] { return transporter->PendingSendDataSize() == 0; }));
}

// A block handed over while its writer still fills it goes out as far as it
// is written, in its place: what was queued before it first, what was queued
// after it only once it is whole. Its bytes are written only as they are
// published, so a byte sent early would arrive as a zero.
TEST_F(TcpFixture, AFillingBlockGoesOutAsFarAsWrittenInItsPlace)
{
    FTestListener listener;
    make(false);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    constexpr long kSize = 300000;
    std::string body(kSize, '\0');
    for (long i = 0; i < kSize; ++i) {
        body[static_cast<size_t>(i)] = static_cast<char>(1 + i % 251);
    }
    auto filling = std::make_shared<FComFillingBlock>(std::make_unique<unsigned char[]>(kSize), kSize, 0);
    unsigned char* const bytes = const_cast<unsigned char*>(filling->data());
    std::fill(bytes, bytes + kSize, 0);
    ASSERT_TRUE(sendText(*transporter, "head"));
    ASSERT_TRUE(transporter->sendFilling(filling));
    ASSERT_TRUE(sendText(*transporter, "tail"));
    EXPECT_EQ(recorder.total(EVENT_TRANSMISSION_QUEUED), static_cast<unsigned int>(kSize + 8));
    EXPECT_EQ(listener.readBytes(0, 4), "head");
    long written = 0;
    for (long mark : {1L, 70000L, 200000L, kSize}) {
        std::copy(body.begin() + written, body.begin() + mark, bytes + written);
        filling->publish(mark);
        EXPECT_EQ(listener.readBytes(0, static_cast<size_t>(mark - written)),
                  body.substr(static_cast<size_t>(written), static_cast<size_t>(mark - written)))
            << mark;
        written = mark;
    }
    EXPECT_EQ(listener.readBytes(0, 4), "tail");
    EXPECT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_SENT, kSize + 8));
    EXPECT_TRUE(waitFor([&] { return transporter->PendingSendDataSize() == 0; }));
    EXPECT_TRUE(transporter->isConnected());
}

// A writer that keeps up, publishing a little at a time, still has its block
// sent in whole chunks: the send thread waits for a chunk instead of chasing
// the writer with a send per published piece.
TEST_F(TcpFixture, AFillingBlockKeptUpWithGoesOutInWholeChunks)
{
    FTestListener listener;
    make(false);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    // More than the chunks the send thread waits for at once, published in
    // the encoder's steps; read as it comes, so the socket always has room.
    constexpr long kSize = 300000;
    constexpr long kStep = 16384;
    auto filling = std::make_shared<FComFillingBlock>(std::make_unique<unsigned char[]>(kSize), kSize, 0);
    unsigned char* const bytes = const_cast<unsigned char*>(filling->data());
    for (long i = 0; i < kSize; ++i) {
        bytes[i] = static_cast<unsigned char>(1 + i % 253);
    }
    std::string received;
    std::thread reader([&] { received = listener.readBytes(0, static_cast<size_t>(kSize)); });
    ASSERT_TRUE(transporter->sendFilling(filling));
    for (long mark = kStep; mark < kSize + kStep; mark += kStep) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        filling->publish(mark);
    }
    reader.join();
    EXPECT_EQ(received, std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(kSize)));
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_SENT, kSize));
    std::vector<unsigned int> sizes;
    for (const auto& e : recorder.events()) {
        if (e.type == EVENT_TRANSMISSION_SENT) {
            sizes.push_back(e.size);
        }
    }
    EXPECT_EQ(sizes, (std::vector<unsigned int>{50024, 50024, 50024, 50024, 50024, 49880}));
}

// A block whose writer gives up can never be completed: the bytes published
// go out, then the connection fails with a send error, as the peer could not
// read the stream on. A transporter that has ended sending takes no block.
TEST_F(TcpFixture, AnAbandonedFillingBlockEndsTheConnection)
{
    FTestListener listener;
    make(false);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    auto filling = std::make_shared<FComFillingBlock>(std::make_unique<unsigned char[]>(5000), 5000, 0);
    std::fill(const_cast<unsigned char*>(filling->data()), const_cast<unsigned char*>(filling->data()) + 5000, 'x');
    ASSERT_TRUE(transporter->sendFilling(filling));
    filling->publish(1000);
    EXPECT_EQ(listener.readBytes(0, 1000), std::string(1000, 'x'));
    filling->abandon();
    ASSERT_TRUE(closed());
    bool ended = false;
    EXPECT_EQ(listener.readUntilClose(0, ended), "");
    EXPECT_TRUE(ended);
    std::vector<unsigned int> errors;
    for (const auto& e : recorder.events()) {
        if (e.type == EVENT_ERROR) {
            errors.push_back(e.error);
        }
    }
    EXPECT_EQ(errors, std::vector<unsigned int>{EPIPE});

    transporter->stopSending();
    EXPECT_FALSE(transporter->sendFilling(std::make_shared<FComFillingBlock>(nullptr, 0, 0)));
    auto late = std::make_shared<FComFillingBlock>(std::make_unique<unsigned char[]>(10), 10, 10);
    EXPECT_FALSE(transporter->sendFilling(late));
    EXPECT_EQ(late.use_count(), 1);
}

// Handed-over blocks (kept as they are) and copied bytes between them leave
// in the order queued, whole, with the end-of-sending limit counted across them.
TEST_F(TcpFixture, HandedOverBlocksAndCopiedBytesLeaveInOrder)
{
    FTestListener listener;
    make(true);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    std::string expected;
    const std::vector<size_t> sizes = {300000, 44, 9, 70000, 5000, 1, 120000};
    for (size_t at = 0; at < sizes.size(); ++at) {
        std::string text(sizes[at], '\0');
        for (size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char>(i * 11 + at * 37 + i / 509);
        }
        expected += text;
        if (at % 3 == 1) {
            ASSERT_TRUE(sendText(*transporter, text));
        } else {
            FComSendBuffer buffer;
            buffer.write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<long>(text.size()));
            ASSERT_TRUE(transporter->send(buffer));
        }
    }
    EXPECT_EQ(transporter->execute(FComTransporterSocket::CommandShutdownSend, nullptr), 0);
    ASSERT_TRUE(sendText(*transporter, "late!"));
    bool ended = false;
    EXPECT_EQ(listener.readUntilClose(0, ended), expected);
    EXPECT_TRUE(ended);
    EXPECT_EQ(recorder.total(EVENT_TRANSMISSION_SENT), expected.size());
}

// Callers on several threads at once: a send either goes out from the
// caller's thread or waits for the send thread, never both at the same time,
// so each message arrives whole, each thread's messages in their order, and
// the sent events add up to what was queued.
TEST_F(TcpFixture, ConcurrentSendersKeepEachMessageWholeAndInOrder)
{
    FTestListener listener;
    make(false);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    constexpr int kThreads = 4;
    constexpr int kMessages = 150;
    // Mostly small bodies; every 25th one large enough to be copied outside
    // the locks, while the others queue and send around it.
    const auto bodyOf = [](int t, int m) {
        const size_t spread = static_cast<size_t>(m * 97 + t * 31);
        return m % 25 == 7 ? static_cast<size_t>(FComSendQueue::StageMinimum) + spread % 40000 : spread % 3000;
    };
    std::vector<std::thread> senders;
    size_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int m = 0; m < kMessages; ++m) {
            total += 4 + bodyOf(t, m);
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int m = 0; m < kMessages; ++m) {
                // Thread, sequence and body length, then the body repeating the thread.
                const size_t body = bodyOf(t, m);
                std::string message(4 + body, static_cast<char>('a' + t));
                message[0] = static_cast<char>(t);
                message[1] = static_cast<char>(m);
                message[2] = static_cast<char>(body & 0xFF);
                message[3] = static_cast<char>(body >> 8);
                sendText(*transporter, message);
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    const std::string got = listener.readBytes(0, total);
    ASSERT_EQ(got.size(), total);
    int next[kThreads] = {};
    for (size_t at = 0; at < got.size();) {
        ASSERT_LE(at + 4, got.size());
        const int t = static_cast<unsigned char>(got[at]);
        ASSERT_LT(t, kThreads) << "at " << at;
        EXPECT_EQ(static_cast<unsigned char>(got[at + 1]), static_cast<unsigned char>(next[t])) << "thread " << t;
        const size_t body = static_cast<unsigned char>(got[at + 2]) | static_cast<size_t>(static_cast<unsigned char>(got[at + 3])) << 8;
        ASSERT_LE(at + 4 + body, got.size());
        EXPECT_EQ(got.substr(at + 4, body), std::string(body, static_cast<char>('a' + t))) << "thread " << t;
        ++next[t];
        at += 4 + body;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kMessages) << "thread " << t;
    }
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_SENT, total));
    EXPECT_EQ(recorder.total(EVENT_TRANSMISSION_SENT), total);
    EXPECT_EQ(recorder.total(EVENT_TRANSMISSION_QUEUED), total);
    EXPECT_TRUE(waitFor([&] { return transporter->PendingSendDataSize() == 0; }));
}

TEST_F(TcpFixture, EndOfSendingWithNothingQueuedShutsDownAtOnce)
{
    FTestListener listener;
    make(true);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    EXPECT_EQ(transporter->execute(FComTransporterSocket::CommandShutdownSend, nullptr), 0);
    bool ended = false;
    EXPECT_EQ(listener.readUntilClose(0, ended), "");
    EXPECT_TRUE(ended);
    EXPECT_TRUE(transporter->isConnected());
}

TEST_F(TcpFixture, EndOfSendingLetsTheQueuedBytesGoFirst)
{
    FTestListener listener;
    make(true);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    ASSERT_TRUE(sendText(*transporter, "0123456789"));
    EXPECT_EQ(transporter->execute(FComTransporterSocket::CommandShutdownSend, nullptr), 0);
    // Queued after the command: never sent.
    ASSERT_TRUE(sendText(*transporter, "late!"));
    bool ended = false;
    EXPECT_EQ(listener.readUntilClose(0, ended), "0123456789");
    EXPECT_TRUE(ended);
}

TEST_F(TcpFixture, BytesQueuedBeforeConnectAreDiscarded)
{
    FTestListener listener;
    make(false);
    ASSERT_TRUE(sendText(*transporter, "stale"));
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    ASSERT_TRUE(sendText(*transporter, "x"));
    EXPECT_EQ(listener.readBytes(0, 6, 300), "x");
}

TEST_F(TcpFixture, PreparedToDisconnectOnlyDisconnectEndsIt)
{
    FTestListener listener;
    make(false);
    connectTo(listener.port());
    ASSERT_TRUE(transporter->prepareToDisconnect());
    EXPECT_EQ(transporter->State(), 4);
    EXPECT_FALSE(transporter->isConnected());
    EXPECT_FALSE(transporter->isDisconnected());
    EXPECT_FALSE(transporter->connect(L"127.0.0.1", listener.port()));
    ASSERT_TRUE(transporter->disconnect());
    ASSERT_TRUE(closed());
    // The loops ended quietly: no error between connected and closing.
    EXPECT_EQ(recorder.types(), (Codes{1, 2, 4, 5}));
}

TEST_F(TcpFixture, DisconnectWhileTheConnectHookRuns)
{
    FComTransportTiming slow = FTest::FFastTransportTiming();
    slow.connectTimeoutMs = 300;
    FTest::FScopedTransportTiming slowConnect(slow);
    FTestListener silent(0, false, 0);
    silent.fillBacklog();
    // The connect thread is held where its hook has failed: the teardown
    // joins it, so it stays disconnecting, and its closing comes first.
    FRef<FTest::FHoldingLogBook> lines(new FTest::FHoldingLogBook(", invoking disconnect"));
    FTest::FDebugLinesInto debug{FRef<FLogBook>(lines)};
    make(false);
    ASSERT_TRUE(transporter->connect(L"127.0.0.1", silent.port()));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTING));
    ASSERT_TRUE(transporter->disconnect());
    EXPECT_TRUE(transporter->isDisconnecting());
    EXPECT_TRUE(recorder.waitForType(EVENT_CLOSING));
    lines->release();
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CLOSING, EVENT_CONNECT_FAILED, EVENT_CLOSED}));
}

// The event thread that meets the peer's close starts a teardown: it marks
// the teardown as running, then starts its thread. Held in between, it has
// not yet started that thread when the owner deletes the transporter; the
// destructor waits for that teardown instead of leaving the event thread a
// deleted transporter to start it on.
TEST_F(TcpFixture, DestructionWaitsForATeardownTheEventThreadIsStarting)
{
    FRef<FTest::FHoldingLogBook> lines(new FTest::FHoldingLogBook("starting _thread_disconnect"));
    FTest::FDebugLinesInto debug{FRef<FLogBook>(lines)};
    FTestListener listener;
    make(false);
    connectTo(listener.port());
    ASSERT_TRUE(listener.waitForConnections(1));
    // Nothing is sent, so only the event thread sees the close.
    listener.closeConnection(0);
    ASSERT_TRUE(lines->waitHeld());
    EXPECT_TRUE(transporter->isDisconnecting());

    std::atomic<bool> destroyed{false};
    std::thread owner([&] {
        transporter.reset();
        destroyed.store(true);
    });
    // Either the destructor returns under the held event thread (the fault)
    // or it says it waits for the teardown.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!destroyed.load() && !lines->contains("waitForDisconnection, waiting for the running teardown") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(destroyed.load());
    lines->release();
    owner.join();
    EXPECT_TRUE(destroyed.load());
    // The teardown ran to its end before the destructor returned.
    EXPECT_EQ(recorder.types(), (Codes{1, 2, 6, 4, 5}));
    EXPECT_TRUE(lines->contains("disconnect request ignored, already disconnecting"));
}

TEST_F(TcpFixture, SelfDeletingTransporterSaysSoLast)
{
    const unsigned short port = FTest::FFreeLoopbackPort();
    auto echo = FTest::FStartSocatEcho(port);
    ASSERT_TRUE(echo);
    FTest::FCapturedSystemLog log;
    // Nobody holds it by reference: it deletes itself.
    auto* owned = new FComTransporterSocket(false, 30, 30);
    owned->Properties().set(PROPERTY_DELETE_AFTER_DISCONNECT, TFValueBase<FTypeId>(true));
    recorder.attach(*owned);
    ASSERT_TRUE(owned->connect(L"127.0.0.1", port));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED));
    const unsigned long address = reinterpret_cast<unsigned long>(static_cast<FComTransporter*>(owned));
    ASSERT_TRUE(owned->disconnect());
    ASSERT_TRUE(recorder.waitForType(EVENT_DELETING));
    char line[128];
    std::snprintf(line, sizeof line, "_thread_disconnect(3): Transporter already deleted: %lx", address);
    ASSERT_TRUE(log.book().waitFor(line));
    EXPECT_EQ(recorder.types(), (Codes{1, 2, 4, 5, 12}));
    // Event 12 has no callback.
    EXPECT_EQ(recorder.callbackTypes(), (Codes{1, 2, 4, 5}));
}

TEST(TcpTransporterPort5000, PortZeroMeansTheDefaultPort)
{
    FTest::FPortLock lock(5000);
    FTestListener listener(5000);
    ASSERT_TRUE(listener.ok());
    FTransporterRecorder recorder;
    FComTransporterSocket transporter(false, 30, 30);
    recorder.attach(transporter);
    ASSERT_TRUE(transporter.connect(L"127.0.0.1", 0));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED));
    EXPECT_EQ(transporter.Port(), 5000);
    EXPECT_TRUE(listener.waitForConnections(1));
}
