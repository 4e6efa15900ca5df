// The framework in one process: the accept loop on one thread, twenty
// clients (this very program, recorded as the helper's client) on others,
// their workers ending while the idle timer fires. And one connection read
// on one thread while a send on another fails.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <thread>

#include "FUniqueFd.h"
#include "PHAgent.h"
#include "PHPeerCheck.h"
#include "PHProtocolHandler.h"
#include "PeerProcess.h"

namespace FSpace {
namespace {

class AnsweringWorker : public PHWorkerThread {
public:
    using PHWorkerThread::PHWorkerThread;
    bool processCommandMessage(const PHMessage& message) override
    {
        notifyCommand(message.at("Cmd"), 0, PHMessage(""), std::nullopt);
        return true;
    }
};

class AnsweringAgent : public PHAgent {
public:
    using PHAgent::PHAgent;
    std::unique_ptr<PHWorkerThread> createWorkerThreadForSocket(int fd) override
    {
        return std::make_unique<AnsweringWorker>(fd, version());
    }
    // Runs on the loop's thread once it listens, before its first wait.
    std::function<void()> listening;
    int checkInWithLaunchDaemon() override
    {
        const int fd = PHAgent::checkInWithLaunchDaemon();
        if (fd >= 0 && listening) {
            listening();
        }
        return fd;
    }
};

FUniqueFd connectTo(const std::string& path)
{
    FUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return FUniqueFd();
    }
    return fd;
}

TEST(HelperAgentLoop, TwentyClientsWhileTheIdleTimerFiresAndWorkersEnd)
{
    // A client of another uid would need to be seat0's user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "served as root only";
    }
    Testing::TempDir root("kmoph");
    ASSERT_TRUE(root.ok());
    ::chmod(root.path().c_str(), 0755);
    Testing::ScopedEnv prefix("KMO_ROOT_PREFIX", root.path().c_str());
    const std::string label = "com.kalmo.remote.TestHelper";
    std::filesystem::create_directories(root.path() + "/usr/lib/kalmo/helpers");
    std::ofstream(root.path() + "/usr/lib/kalmo/helpers/" + label + ".bundle")
        << "AuthorizedClientSHA256=" << PHFileSha256(std::string("/proc/self/exe")).value_or("") << "\n";

    PHHelperTiming timing;
    timing.idle = 20;
    AnsweringAgent agent(label, "1.2.3", "1.2.3.4", [] { return std::optional<uid_t>(); }, timing);
    // The first connection holds the loop until the others are done. It is
    // made before the loop's first idle wait: a client that came only once
    // the socket is seen could come after a 20 ms time-out on a busy machine.
    FUniqueFd first;
    std::atomic<bool> held{false};
    agent.listening = [&] {
        first = connectTo(agent.socketPath());
        held = first.get() >= 0;
    };
    int32_t status = -1;
    std::thread loop([&] { status = agent.runMainLoop(); });
    EXPECT_TRUE(Testing::waitUntil([&] { return held.load(); }, 30000, 2));
    if (!held) {
        loop.join();
        return;
    }

    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back([&, i] {
            PHClientProtocolHandler client(-1, false);
            if (client.connectPrivilegedAgent(label) != std::optional<std::string>("1.2.3")) {
                return;
            }
            for (int n = 0; n < 5; ++n) {
                const std::string command = "C" + std::to_string(i) + "-" + std::to_string(n);
                if (!client.sendMessage(PHMessage{{"Cmd", command}})) {
                    return;
                }
                const std::optional<PHMessage> reply = client.readMessage();
                if (reply && (*reply)["Cmd"] == command && (*reply)["status"] == 0) {
                    answered.fetch_add(1);
                }
            }
            client.sendMessage(PHMessage{{"Ctrl", "bye"}});
            client.readMessage();
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered.load(), 100);
    EXPECT_GE(agent.workerThreadCount(), 1);
    first.reset();
    loop.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(agent.workerThreadCount(), 0);
}

// The agent client reads its events on one thread and sends its commands on
// another, through one handler. A send that fails (the peer reads no more)
// must end the read as well, and must not close the descriptor under it.
TEST(HelperConnection, ASendThatFailsEndsTheReadBesideIt)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    FSpace::FUniqueFd peer(pair[1]);
    PHProtocolHandler handler(pair[0], false);
    ASSERT_EQ(shutdown(peer.get(), SHUT_RD), 0);
    std::atomic<pid_t> reader{0};
    auto read = std::async(std::launch::async, [&] {
        reader = ::gettid();
        return handler.readMessage().has_value();
    });
    // The read blocks once its thread sleeps (or it sleeps on the way
    // there): either way it must end.
    EXPECT_TRUE(Testing::waitUntil(
        [&] { return reader != 0 && Testing::procStatState("/proc/self/task/" + std::to_string(reader) + "/stat") == 'S'; },
        30000, 1));
    EXPECT_FALSE(handler.sendBody("{\"Cmd\":\"Install\"}"));
    EXPECT_FALSE(handler.isConnected());
    const bool ended = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the read went on after the failed send";
    // Lets a read that went on end, so that the case itself ends.
    peer.reset();
    EXPECT_FALSE(read.get());
}

// A report on one thread holds the delegate until its call returns: another
// thread that clears the delegate (an event thread stopping before it is
// destroyed) waits for it, and the old delegate is never called after.
TEST(HelperConnection, ClearingTheDelegateWaitsForAReportUnderWay)
{
    class HeldDelegate : public PHConnectionDelegate {
    public:
        std::promise<void> entered;
        std::shared_future<void> release;
        std::atomic<int> calls{0};
        void connctionFailedWithError(PHProtocolHandler&, const PHError&) override
        {
            if (calls.fetch_add(1) == 0) {
                entered.set_value();
                release.wait();
            }
        }
        void connectionClosed(PHProtocolHandler&) override { calls.fetch_add(1); }
    };
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    PHProtocolHandler handler(pair[0], false);
    std::promise<void> releaser;
    HeldDelegate delegate;
    delegate.release = releaser.get_future().share();
    handler.setDelegate(&delegate);
    auto report = std::async(std::launch::async, [&] { handler.reportError("held", 1); });
    delegate.entered.get_future().wait();
    auto clear = std::async(std::launch::async, [&] { handler.setDelegate(nullptr); });
    // A clear that did not wait returns at once; one that waits cannot.
    EXPECT_EQ(clear.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the delegate was let go while a report to it was under way";
    releaser.set_value();
    report.get();
    clear.get();
    handler.reportError("after", 1);
    EXPECT_EQ(delegate.calls.load(), 1);
    close(pair[1]);
}

}  // namespace
}  // namespace FSpace
