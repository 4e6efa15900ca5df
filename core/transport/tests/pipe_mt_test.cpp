// Pipes under concurrent use: many writers, handlers that answer, sends
// racing with closing connections, and stops racing with new connections.
// These cases also run under ThreadSanitizer.

#include "FComPipeMessenger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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

}  // namespace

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
