// Pipes under concurrent use: many writers, handlers that answer, sends
// racing with closing connections, stops racing with new connections, and
// concurrent server sends meeting a client that does not read, and the
// accept thread at the descriptor limit.
// These cases also run under ThreadSanitizer.

#include "FComPipeMessenger.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "FLog.h"
#include "FTransferLog.h"
#include "ServiceSocket.h"
#include "TransportTestKit.h"
#include "pipe_peer.h"

using namespace FSpace;
using namespace pipetest;

namespace {

const wchar_t* const kName = L"Kmo30RemoteClient";

class PipeMt : public ::testing::Test {
protected:
    TempRoot root;
};

// Answers every piece on the connection it came from, from the read thread.
class Echo {
public:
    explicit Echo(FComMessengerPipe& pipe) : m_pipe(pipe)
    {
        pipe.DataReceived.add(new FComMessenger::DataReceivedDelegate<Echo>(this, &Echo::onData));
    }
    void onData(FComMessenger*, FComMessenger::DataReceivedArg& arg)
    {
        long written = 0;
        if (m_pipe.send(arg.sender.c_str(), arg.data.Data(), arg.data.Size(), written) == 0) {
            m_echoed += written;
        }
    }
    long echoed() const { return m_echoed.load(); }

private:
    FComMessengerPipe& m_pipe;
    std::atomic<long> m_echoed{0};
};

// A log book that holds the thread writing a line containing `holdAt` until
// a line containing `releaseAt` is written or the test lets it go; nothing
// else is kept.
class HoldingBook : public FLogBook {
public:
    HoldingBook(std::string holdAt, std::string releaseAt) : m_holdAt(std::move(holdAt)), m_releaseAt(std::move(releaseAt)) {}

    void add(const FLogRecord& record) override
    {
        std::string line;
        for (const auto& item : record.Items()) {
            line += item->toCString().c_str();
        }
        std::unique_lock<std::mutex> guard(m_lock);
        if (line.find(m_releaseAt) != std::string::npos) {
            m_released = true;
            m_changed.notify_all();
        }
        if (m_armed && line.find(m_holdAt) != std::string::npos) {
            m_armed = false;
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait_for(guard, kWait, [this] { return m_released; });
            m_holding = false;
            m_changed.notify_all();
        }
    }
    void writeStream(unsigned char, int, const void*, long) override {}
    bool getSessionTransferLog(FGStr<wchar_t>&) override { return false; }

    void arm()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_armed = true;
        m_released = false;
    }
    bool waitHolding()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, kWait, [this] { return m_holding; });
    }
    bool holding()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_holding;
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    const std::string m_holdAt;
    const std::string m_releaseAt;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_holding = false;
    bool m_released = false;
};

// Installs a log book for one scope.
class ScopedLogBook {
public:
    explicit ScopedLogBook(FRef<FLogBook> book)
    {
        LogSwitches::setDebugLogEnabled(true);
        FTransferLog::useLogBook(std::move(book));
    }
    ~ScopedLogBook()
    {
        FTransferLog::useLogBook(FRef<FLogBook>());
        LogSwitches::setDebugLogEnabled(false);
    }
    ScopedLogBook(const ScopedLogBook&) = delete;
    ScopedLogBook& operator=(const ScopedLogBook&) = delete;
};

}  // namespace

// The client's read thread marks the messenger idle a moment before it
// returns. A new receive started in that moment must not leave the old
// thread running on its own (it would outlive the messenger): it waits for
// it. The old thread is held right after it went idle; the new receive may
// return only once it has let go.
TEST_F(PipeMt, ReceiveStartedWhileTheOldReadThreadEndsWaitsForIt)
{
    FRef<HoldingBook> book(new HoldingBook("Leaving read thread from pipe", "waiting for the ending read thread"));
    ScopedLogBook scoped(book);
    // A service of the tests' own, so that no reader but the client's
    // writes the line the book holds at.
    Testing::ServiceSocket service;
    ASSERT_TRUE(service.start());
    Recorder events;
    FComMessengerPipe client(false, false);
    events.attach(client);
    ASSERT_EQ(client.open(kName), 0);
    ASSERT_EQ(client.beginReceive(), 0);
    ASSERT_TRUE(service.waitFor([](const auto& connections, const auto&) { return connections.size() == 1; }));

    book->arm();
    // The service drops the connection: the client's reader raises the
    // close, goes idle and is held on its last log line.
    service.closeAll();
    ASSERT_TRUE(events.waitForErrors(1));
    ASSERT_TRUE(book->waitHolding());
    EXPECT_FALSE(client.isReceiving());

    ASSERT_EQ(client.open(kName), 0);
    std::atomic<bool> heldAtReturn{true};
    std::atomic<int> began{-1};
    std::thread restart([&] {
        began = client.beginReceive();
        heldAtReturn = book->holding();
        // Whatever happened, the old thread must not stay held.
        book->release();
    });
    restart.join();
    EXPECT_EQ(began.load(), 0);
    EXPECT_FALSE(heldAtReturn.load()) << "the receive returned while the old read thread still ran";
    EXPECT_TRUE(client.isReceiving());
    client.close();
    service.stop();
}

TEST_F(PipeMt, ManyWritersKeepTheirOwnOrderAndGetTheirOwnEchoes)
{
    constexpr int kClients = 6;
    constexpr int kMessages = 60;
    FComMessengerPipe server(true, false);
    Echo echo(server);
    ASSERT_EQ(server.open(kName), 0);
    ASSERT_EQ(server.beginReceive(), 0);

    std::vector<std::unique_ptr<Recorder>> events;
    std::vector<std::unique_ptr<FComMessengerPipe>> clients;
    for (int i = 0; i < kClients; ++i) {
        events.push_back(std::make_unique<Recorder>());
    }
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<FComMessengerPipe>(false, false));
        events[i]->attach(*clients[i]);
        ASSERT_EQ(clients[i]->open(kName), 0);
        ASSERT_EQ(clients[i]->beginReceive(), 0);
    }
    std::vector<std::vector<std::string>> messages(kClients);
    std::vector<std::string> sent(kClients);
    std::vector<std::thread> writers;
    for (int i = 0; i < kClients; ++i) {
        for (int m = 0; m < kMessages; ++m) {
            messages[i].push_back("<m c=\"" + std::to_string(i) + "\" n=\"" + std::to_string(m) + "\"/>" +
                                  pattern(50 + (97 * m) % 900, m));
            sent[i] += messages[i].back();
        }
        writers.emplace_back([&, i] {
            for (const std::string& message : messages[i]) {
                long written = 0;
                EXPECT_EQ(sendText(*clients[i], nullptr, message, written), 0);
                EXPECT_EQ(written, static_cast<long>(message.size()));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(events[i]->waitForBytes(sent[i].size())) << i;
        EXPECT_EQ(events[i]->allBytes(), sent[i]) << i;
    }
    server.close();
    for (auto& client : clients) {
        client->close();
    }
}

TEST_F(PipeMt, SendsRaceWithConnectionsComingAndGoing)
{
    Recorder serverEvents;
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    ASSERT_EQ(server.open(kName), 0);
    ASSERT_EQ(server.beginReceive(), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> sends{0};
    // Broadcasts and sends to every number a connection may get.
    std::thread sender([&] {
        const std::string bytes = pattern(300);
        while (!stop.load()) {
            long written = 0;
            server.send(nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), 300, written);
            for (int fd = 3; fd < 40; ++fd) {
                const std::wstring target = std::to_wstring(fd);
                server.send(target.c_str(), reinterpret_cast<const unsigned char*>(bytes.data()), 300, written);
            }
            ++sends;
        }
    });
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; ++t) {
        churn.emplace_back([&] {
            for (int round = 0; round < 25; ++round) {
                Recorder events;
                FComMessengerPipe client(false, false);
                events.attach(client);
                if (client.open(kName) != 0) {
                    ADD_FAILURE() << "open failed";
                    return;
                }
                EXPECT_EQ(client.beginReceive(), 0);
                EXPECT_EQ(sendText(client, nullptr, "hi"), 0);
                if (round % 2 == 0) {
                    events.waitForBytes(1);
                }
                client.close();
            }
        });
    }
    for (auto& thread : churn) {
        thread.join();
    }
    stop = true;
    sender.join();
    EXPECT_GT(sends.load(), 0);
    EXPECT_TRUE(server.isReceiving());
    server.close();
    EXPECT_FALSE(server.isReceiving());
}

TEST_F(PipeMt, StopsRaceWithNewConnections)
{
    std::atomic<bool> stop{false};
    FComMessengerPipe server(true, false);
    std::thread connector([&] {
        while (!stop.load()) {
            FComMessengerPipe client(false, false);
            if (client.open(kName) == 0) {
                sendText(client, nullptr, "x");
            }
        }
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(server.open(kName), 0);
        ASSERT_EQ(server.beginReceive(), 0);
        std::this_thread::yield();
        EXPECT_EQ(server.close(), 0);
        EXPECT_FALSE(server.isReceiving());
    }
    stop = true;
    connector.join();
}

TEST_F(PipeMt, ClientClosesWhileItsServerFloodsIt)
{
    Recorder serverEvents;
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    ASSERT_EQ(server.open(kName), 0);
    ASSERT_EQ(server.beginReceive(), 0);
    for (int round = 0; round < 10; ++round) {
        Recorder events;
        FComMessengerPipe client(false, false);
        events.attach(client);
        ASSERT_EQ(client.open(kName), 0);
        ASSERT_EQ(client.beginReceive(), 0);
        serverEvents.clear();
        ASSERT_EQ(sendText(client, nullptr, "flood me"), 0);
        ASSERT_TRUE(serverEvents.waitForBytes(8));
        const std::wstring sender = widen(serverEvents.pieces().back().sender);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            const std::string bytes = pattern(4000);
            while (!stop.load()) {
                if (sendText(server, sender.c_str(), bytes) != 0) {
                    break;
                }
            }
        });
        ASSERT_TRUE(events.waitForBytes(20000));
        EXPECT_EQ(client.close(), 0);
        EXPECT_FALSE(client.isReceiving());
        stop = true;
        flood.join();
        EXPECT_TRUE(events.errors().empty());
    }
    server.close();
}

// Broadcasts and targeted sends from several threads at once, with one client
// that never reads: every message reaches every reading client whole (never
// interleaved with another), and the one that does not read is dropped
// instead of holding the senders.
TEST_F(PipeMt, ConcurrentServerSendsStayWholeAndDropAClientThatDoesNotRead)
{
    constexpr int kReaders = 3;
    constexpr int kSenders = 4;
    constexpr int kMessages = 12;
    constexpr size_t kLength = 30000;
    FComTransportTiming timing = FTest::FFastTransportTiming();
    timing.pipeSendTimeoutMs = 300;
    FTest::FScopedTransportTiming scoped(timing);

    Recorder serverEvents;
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    ASSERT_EQ(server.open(kName), 0);
    ASSERT_EQ(server.beginReceive(), 0);

    // Clients say hello so that the server knows each before the sends start.
    std::vector<std::unique_ptr<Recorder>> events;
    std::vector<std::unique_ptr<FComMessengerPipe>> clients;
    std::vector<std::wstring> senders;
    for (int i = 0; i <= kReaders; ++i) {
        events.push_back(std::make_unique<Recorder>());
        clients.push_back(std::make_unique<FComMessengerPipe>(false, false));
        events[i]->attach(*clients[i]);
        ASSERT_EQ(clients[i]->open(kName), 0);
        // The last one never reads.
        if (i < kReaders) {
            ASSERT_EQ(clients[i]->beginReceive(), 0);
        }
        const std::string hello = "hello" + std::to_string(i);
        ASSERT_EQ(sendText(*clients[i], nullptr, hello), 0);
        ASSERT_TRUE(serverEvents.waitFor([&](const std::vector<Recorder::Piece>& pieces, const std::vector<int>&) {
            return !pieces.empty() && pieces.back().bytes == hello;
        }));
        senders.push_back(widen(serverEvents.pieces().back().sender));
    }

    // A message: its sender and number, then bytes that follow from them.
    auto message = [](int sender, int n) {
        std::string text = "<" + std::to_string(sender) + ":" + std::to_string(n) + ">";
        text += pattern(kLength - text.size(), static_cast<unsigned>(sender * 100 + n));
        return text;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kMessages; ++n) {
                // Sender 0 writes to the first reader alone; the others to all.
                const std::string text = message(t, n);
                const int result = sendText(server, t == 0 ? senders[0].c_str() : nullptr, text);
                EXPECT_EQ(result, 0) << t << ":" << n;
            }
        });
    }
    // The client that does not read hears its connection end; the server says why.
    ASSERT_TRUE(serverEvents.waitForErrors(1));
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(serverEvents.errors(), std::vector<int>{ETIMEDOUT});

    for (int i = 0; i < kReaders; ++i) {
        SCOPED_TRACE(i);
        const size_t expected = kLength * kMessages * (i == 0 ? kSenders : kSenders - 1);
        ASSERT_TRUE(events[i]->waitForBytes(expected));
        const std::string bytes = events[i]->allBytes();
        ASSERT_EQ(bytes.size(), expected);
        std::vector<int> next(kSenders, 0);
        for (size_t at = 0; at < bytes.size(); at += kLength) {
            const size_t colon = bytes.find(':', at);
            const int sender = std::stoi(bytes.substr(at + 1, colon - at - 1));
            ASSERT_TRUE(sender >= 0 && sender < kSenders) << at;
            ASSERT_EQ(bytes.compare(at, kLength, message(sender, next[sender])), 0) << "message at " << at;
            ++next[sender];
        }
        for (int t = (i == 0 ? 0 : 1); t < kSenders; ++t) {
            EXPECT_EQ(next[t], kMessages) << t;
        }
        EXPECT_TRUE(events[i]->errors().empty());
    }
    server.close();
    for (auto& client : clients) {
        client->close();
    }
}

TEST_F(PipeMt, AcceptFailingForLackOfDescriptorsWaitsAndGoesOn)
{
    if (FTest::FTypeCheckNeedsDescriptors()) {
        GTEST_SKIP() << "UBSan's type check needs descriptors of its own; the ThreadSanitizer build runs this case";
    }
    constexpr unsigned int kRetryMs = 20;
    FComTransportTiming timing = FTest::FFastTransportTiming();
    timing.acceptRetryMs = kRetryMs;
    FTest::FScopedTransportTiming scoped(timing);
    FTest::FCapturedSystemLog systemLog;
    Recorder events;
    FComMessengerPipe server(true, false);
    events.attach(server);
    ASSERT_EQ(server.open(kName), 0);
    ASSERT_EQ(server.beginReceive(), 0);
    // Made before the limit is lowered: afterwards nothing can be opened. The
    // first is taken by the accept already waiting (it holds its descriptor
    // number from before); the second finds the limit.
    const FUniqueFd first(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const FUniqueFd second(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(first.get(), 0);
    ASSERT_GE(second.get(), 0);
    const std::string path = root.socket("Kmo30RemoteClient");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const int connected = ::connect(first.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                          ::connect(second.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // Many more failures than the six that used to end the listener.
    const bool failedOften = events.waitFor([](const std::vector<Recorder::Piece>&, const std::vector<int>& errors) {
        return errors.size() >= 12;
    });
    const auto errors = events.errors();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(failedOften);
    for (int error : errors) {
        EXPECT_EQ(error, EMFILE);
    }
    // Every retry waited its pause: no spinning at the limit.
    const long pauses = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / kRetryMs;
    EXPECT_LE(static_cast<long>(errors.size()), pauses + 2) << "accept retried without waiting";
    EXPECT_TRUE(systemLog.book().contains("FComMessengerPipe:: accept error: 24"));
    EXPECT_FALSE(systemLog.book().contains("too many accept failures"));

    // Descriptors are back: the client that waited in the backlog is served.
    EXPECT_TRUE(server.isReceiving());
    ASSERT_EQ(::send(second.get(), "late", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(events.waitFor([](const std::vector<Recorder::Piece>& pieces, const std::vector<int>&) {
        return !pieces.empty() && pieces.back().bytes == "late";
    }));
}

