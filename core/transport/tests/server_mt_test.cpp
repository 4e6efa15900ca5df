// The listening server on its own thread, bound to 127.0.0.1, with socat
// clients connecting to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FComServer.h"
#include "TransportTestKit.h"

using namespace FSpace;
using FTest::FRecordedEvent;
using FTest::FTransporterRecorder;

namespace {

// Records the server's hooks and keeps what onConnect hands it.
class TestServer : public FComServerSocket {
public:
    TestServer() : FComServer(), FComServerSocket(30, 30) {}
    // The hooks use this class's members: the thread must be gone before they are.
    ~TestServer() override
    {
        stopServer();
        waitUntilIdle();
    }

    void onServerStarted() override { note("started"); }
    void onServerStopped() override { note("stopped"); }
    void onServerStartupFailed() override { note("failed"); }
    void onConnect(FRef<FComTransporter> connection) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_connections.push_back(connection);
        }
        note("connect");
    }

    bool waitFor(const std::string& hook, size_t count = 1, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return seen(hook) >= count; });
    }
    std::vector<std::string> hooks()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_hooks;
    }
    std::vector<FRef<FComTransporter>> connections()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_connections;
    }
    bool waitUntilIdle()
    {
        for (int i = 0; i < 2000 && isRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !isRunning();
    }

private:
    size_t seen(const std::string& hook) const
    {
        size_t n = 0;
        for (const auto& h : m_hooks) {
            n += h == hook ? 1 : 0;
        }
        return n;
    }
    void note(const char* hook)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_hooks.push_back(hook);
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_hooks;
    std::vector<FRef<FComTransporter>> m_connections;
};

struct ServerFixture : ::testing::Test {
    void SetUp() override
    {
        port = FTest::FFreeLoopbackPort();
        server = std::make_unique<TestServer>();
        server->Host("127.0.0.1");
        server->Port(port);
    }
    void TearDown() override
    {
        clients.clear();
        if (server) {
            server->stopServer();
            server.reset();
        }
    }
    void startClients(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            clients.push_back(FTest::FStartSocatClient(port));
            ASSERT_TRUE(clients.back());
        }
        ASSERT_TRUE(server->waitFor("connect", count));
        // onConnect runs before the server keeps the connection.
        for (int i = 0; i < 2000 && server->ConnectionCount() < static_cast<int>(count); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    FTest::FScopedTransportTiming timing{FTest::FFastTransportTiming()};
    unsigned short port = 0;
    // The recorders outlive the server and its connections.
    FTransporterRecorder serverHandler;
    FTransporterRecorder connectionRecorder;
    std::vector<std::unique_ptr<FTest::FTestProcess>> clients;
    std::unique_ptr<TestServer> server;
};

}  // namespace

TEST_F(ServerFixture, AcceptsClientsAsTcpServerTransporters)
{
    ASSERT_TRUE(server->startServer(&serverHandler));
    ASSERT_TRUE(server->waitFor("started"));
    EXPECT_FALSE(server->startServer(&serverHandler));
    startClients(2);
    EXPECT_EQ(server->ConnectionCount(), 2);

    const FGStr<wchar_t> peerName = FComSocket().IP2hostwname(htonl(INADDR_LOOPBACK));
    for (const auto& connection : server->connections()) {
        EXPECT_STREQ(connection->Name().c_str(), "TCP Server");
        EXPECT_TRUE(connection->isConnected());
        // Connected, but its user starts the loops.
        EXPECT_FALSE(connection->isReceiving());
        EXPECT_FALSE(connection->isSending());
        EXPECT_TRUE(connection->Server() == peerName);
        EXPECT_NE(connection->Port(), 0);
        EXPECT_NE(connection->Port(), port);
    }

    // The first connection carries bytes once started: the client echoes them.
    FRef<FComTransporter> first = server->connections()[0];
    connectionRecorder.attach(*first);
    EXPECT_TRUE(first->startReceiving());
    EXPECT_TRUE(first->startSending());
    const unsigned char ping[] = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE(first->send(ping, 4));
    ASSERT_TRUE(connectionRecorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 4))
        << ::testing::PrintToString(connectionRecorder.types(true)) << ::testing::PrintToString(connectionRecorder.callbackTypes(true));
    unsigned char* bytes = nullptr;
    ASSERT_EQ(first->receive(bytes, 10), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "ping");
    delete[] bytes;
    // The server's handler hears the connection too.
    EXPECT_TRUE(serverHandler.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 4));

    ASSERT_TRUE(server->stopServer());
    EXPECT_FALSE(server->stopServer());
    ASSERT_TRUE(server->waitFor("stopped"));
    EXPECT_TRUE(server->waitUntilIdle());
    // Stopping disconnects the kept connections, after taking every event
    // handler off them (callback handlers stay).
    for (const auto& connection : server->connections()) {
        for (int i = 0; i < 2000 && !connection->isDisconnected(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(connection->isDisconnected());
    }
    EXPECT_EQ(serverHandler.count(EVENT_CLOSING), 0u);
    EXPECT_EQ(connectionRecorder.count(EVENT_CLOSING), 0u);
    EXPECT_EQ(server->ConnectionCount(), 2);
    EXPECT_EQ(server->hooks(), (std::vector<std::string>{"started", "connect", "connect", "stopped"}));
}

TEST_F(ServerFixture, NoCloseOnStopKeepsTheConnections)
{
    server->setNoCloseConnectionsOnStop(true);
    ASSERT_TRUE(server->startServer(nullptr));
    ASSERT_TRUE(server->waitFor("started"));
    startClients(2);
    ASSERT_TRUE(server->stopServer());
    ASSERT_TRUE(server->waitFor("stopped"));
    EXPECT_TRUE(server->waitUntilIdle());
    for (const auto& connection : server->connections()) {
        EXPECT_TRUE(connection->isConnected());
    }
}

TEST_F(ServerFixture, StopWakesABlockedAccept)
{
    ASSERT_TRUE(server->startServer(&serverHandler));
    ASSERT_TRUE(server->waitFor("started"));
    EXPECT_TRUE(server->isRunning());
    ASSERT_TRUE(server->stopServer());
    ASSERT_TRUE(server->waitFor("stopped"));
    EXPECT_TRUE(server->waitUntilIdle());
    EXPECT_EQ(server->ConnectionCount(), 0);
    EXPECT_EQ(server->hooks(), (std::vector<std::string>{"started", "stopped"}));
    // The port is free again.
    FTest::FTestListener after(port);
    EXPECT_TRUE(after.ok());
}

TEST_F(ServerFixture, BusyPortFailsTheStartup)
{
    FTest::FTestListener occupant(port);
    ASSERT_TRUE(occupant.ok());
    ASSERT_TRUE(server->startServer(&serverHandler));
    ASSERT_TRUE(server->waitFor("failed"));
    EXPECT_TRUE(server->waitUntilIdle());
    EXPECT_EQ(server->hooks(), std::vector<std::string>{"failed"});
    // It may be started again once the thread has ended.
    EXPECT_TRUE(server->startServer(&serverHandler));
    EXPECT_TRUE(server->waitFor("failed", 2));
}

TEST(ServerSocket, DestroyingARunningServerStopsIt)
{
    FTest::FScopedTransportTiming timing(FTest::FFastTransportTiming());
    const unsigned short port = FTest::FFreeLoopbackPort();
    auto server = std::make_unique<FComServerSocket>(30, 30);
    server->Host(L"127.0.0.1");
    server->Port(port);
    ASSERT_TRUE(server->startServer(nullptr));
    int client = -1;
    for (int i = 0; i < 2000 && client < 0; ++i) {
        client = FTest::FConnectLoopback(port);
        if (client < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_GE(client, 0);
    for (int i = 0; i < 2000 && server->ConnectionCount() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server->ConnectionCount(), 1);
    server.reset();
    // The accept loop has ended and closed the listening socket.
    EXPECT_LT(FTest::FConnectLoopback(port), 0);
    close(client);
}

TEST(ServerBase, ItsThreadReportsStartedThenStopped)
{
    struct Base : FComServer {
        void onServerStarted() override { order.push_back(1); }
        void onServerStopped() override { order.push_back(2); }
        std::vector<int> order;
    } server;
    ASSERT_TRUE(server.startServer(nullptr));
    for (int i = 0; i < 2000 && server.isRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(server.isRunning());
    EXPECT_EQ(server.order, (std::vector<int>{1, 2}));
}
