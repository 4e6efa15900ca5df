// The listening server on its own thread, bound to 127.0.0.1, with socat
// clients connecting to it.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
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
    FUniqueFd client;
    for (int i = 0; i < 2000 && !client; ++i) {
        client = FTest::FConnectLoopback(port);
        if (!client) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_GE(client.get(), 0);
    for (int i = 0; i < 2000 && server->ConnectionCount() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server->ConnectionCount(), 1);
    server.reset();
    // The accept loop has ended and closed the listening socket.
    EXPECT_LT(FTest::FConnectLoopback(port).get(), 0);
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

namespace {

// Counts the accept attempts: each one asks for the listening socket.
class CountingServer : public FComServerSocket {
public:
    CountingServer() : FComServer(), FComServerSocket(30, 30) {}
    ~CountingServer() override
    {
        stopServer();
        while (isRunning()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    FComSocket* getNativeConnection() override
    {
        ++attempts;
        return FComServerSocket::getNativeConnection();
    }
    void onServerStarted() override { started = true; }

    std::atomic<long> attempts{0};
    std::atomic<bool> started{false};
};

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int highestOpenDescriptor()
{
    int highest = 2;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            highest = std::max(highest, std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    return highest;
}

// True once a thread of this process is blocked in accept: the server has
// closed the socket its next connection object made and waits.
bool aThreadWaitsInAccept()
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return false;
    }
    bool waiting = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/syscall";
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            long number = -1;
            if (std::fscanf(file, "%ld", &number) == 1 && (number == SYS_accept || number == SYS_accept4)) {
                waiting = true;
            }
            std::fclose(file);
        }
    }
    closedir(dir);
    return waiting;
}

// Run in a child process: the descriptor limit is lowered until none is
// free while two clients wait to be accepted. Nothing is accepted while
// none is free (the sanitizers' own checks need descriptors too). The exit code tells the
// parent the outcome; the reason goes to standard error.
int acceptWithoutFreeDescriptors()
{
    FComTransportTiming timing = FTest::FFastTransportTiming();
    timing.acceptRetryMs = 100;
    FTest::FScopedTransportTiming scoped(timing);
    const unsigned short port = FTest::FFreeLoopbackPort();
    CountingServer server;
    server.Host(L"127.0.0.1");
    server.Port(port);
    if (!server.startServer(nullptr) || !waitUntil([&] { return server.started.load(); })) {
        std::fprintf(stderr, "server did not start\n");
        return 2;
    }
    // Both paths of the loop run once before: the checks that the
    // sanitizers make on a path the first time need descriptors of their
    // own. A non-blocking listener fails the accept that follows the first
    // client's.
    const int listener = server.getNativeConnection()->socket();
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    const FUniqueFd early = FTest::FConnectLoopback(port);
    const long warm = server.attempts.load();
    const bool warmed = early && waitUntil([&] {
        return server.ConnectionCount() == 1 && server.attempts.load() > warm + 3;
    });
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) & ~O_NONBLOCK);
    if (!warmed) {
        std::fprintf(stderr, "the first client was not served\n");
        return 2;
    }
    const int clients[2] = {::socket(AF_INET, SOCK_STREAM, 0), ::socket(AF_INET, SOCK_STREAM, 0)};
    if (!waitUntil(aThreadWaitsInAccept)) {
        std::fprintf(stderr, "the server never waited in accept\n");
        return 2;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 1);
    if (clients[0] < 0 || clients[1] < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "no clients or no limit\n");
        return 2;
    }
    std::vector<int> fillers;
    for (int fd = dup(clients[0]); fd >= 0; fd = dup(clients[0])) {
        fillers.push_back(fd);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const int client : clients) {
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "client did not connect\n");
            return 2;
        }
    }
    // A client stays pending while nothing is free.
    const long before = server.attempts.load();
    if (!waitUntil([&] { return server.attempts.load() >= before + 2; })) {
        std::fprintf(stderr, "accept was not tried again\n");
        return 3;
    }
    const long start = server.attempts.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long inOneSecond = server.attempts.load() - start;
    for (const int fd : fillers) {
        close(fd);
    }
    const bool served = waitUntil([&] { return server.ConnectionCount() == 3; });
    std::fprintf(stderr, "accept attempts in one second: %ld, served: %d\n", inOneSecond, served ? 1 : 0);
    return inOneSecond <= 25 && served ? 0 : 1;
}

}  // namespace

// Without descriptors accept keeps failing while the client waits: the loop
// pauses between attempts instead of spinning, and serves the client once
// descriptors are free again.
TEST(ServerSocket, AcceptWithoutFreeDescriptorsPausesAndGoesOn)
{
    if (FTest::FTypeCheckNeedsDescriptors()) {
        GTEST_SKIP() << "UBSan's type check needs descriptors of its own; the ThreadSanitizer build runs this case";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(acceptWithoutFreeDescriptors()), ::testing::ExitedWithCode(0), "");
}
