// The X event thread's work queue and the connections' error handling
// against a real server.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "FUniqueFd.h"
#include "FX11Connection.h"
#include "FX11EventThread.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;

TEST(EventThreadTest, WorkRunsInOrderOnTheThreadAndWaitingFromItselfRunsInline)
{
    XvfbSession session;
    ASSERT_TRUE(session.start(XvfbSession::Layout::Single, false)) << session.logs();
    auto thread = FX11EventThread::start(session.display());
    ASSERT_TRUE(thread);
    std::mutex lock;
    std::vector<int> seen[2];
    std::atomic<int> offThread{0};
    const auto poster = [&](int which) {
        for (int i = 0; i < 500; ++i) {
            thread->post([&, which, i] {
                if (!thread->isCurrentThread()) {
                    ++offThread;
                }
                std::lock_guard<std::mutex> guard(lock);
                seen[which].push_back(i);
            });
        }
    };
    std::thread a(poster, 0), b(poster, 1);
    a.join();
    b.join();
    bool nested = false;
    ASSERT_TRUE(thread->runAndWait([&] {
        // Waiting from the thread itself must not wait for itself.
        EXPECT_TRUE(thread->runAndWait([&] { nested = true; }));
    }));
    EXPECT_TRUE(nested);
    EXPECT_EQ(offThread, 0);
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), 500u);
        for (int i = 0; i < 500; ++i) {
            EXPECT_EQ(list[i], i);
        }
    }
}

// The thread also runs periodic tasks (taking in the window reader's events
// between refreshes): on the thread, again after each period, and never
// again once removed or once one answered false.
TEST(EventThreadTest, PeriodicTasksRunOnTheThreadUntilRemovedOrDone)
{
    XvfbSession session;
    ASSERT_TRUE(session.start(XvfbSession::Layout::Single, false)) << session.logs();
    // The counters outlive the thread: its tasks run until it is gone.
    std::atomic<int> keptCalls{0}, onceCalls{0}, laterCalls{0}, offThread{0};
    auto thread = FX11EventThread::start(session.display());
    ASSERT_TRUE(thread);
    const auto period = std::chrono::milliseconds(5);
    const uint64_t id = thread->addPeriodicTask(period, [&] {
        offThread += thread->isCurrentThread() ? 0 : 1;
        ++keptCalls;
        return true;
    });
    thread->addPeriodicTask(period, [&] {
        ++onceCalls;
        return false;
    });
    ASSERT_TRUE(waitUntil([&] { return keptCalls >= 3 && onceCalls >= 1; }, 10000));
    EXPECT_EQ(offThread, 0);

    thread->removePeriodicTask(id);
    thread->runAndWait([] {});
    const int calls = keptCalls;
    // Many periods pass, as a task added now shows.
    thread->addPeriodicTask(period, [&] {
        ++laterCalls;
        return true;
    });
    ASSERT_TRUE(waitUntil([&] { return laterCalls >= 5; }, 10000));
    EXPECT_EQ(keptCalls, calls);
    EXPECT_EQ(onceCalls, 1);
}

TEST(EventThreadTest, ProtocolErrorsAreCountedPerConnectionAndEndNothing)
{
    XvfbSession session;
    ASSERT_TRUE(session.start(XvfbSession::Layout::Single, false)) << session.logs();
    FX11Connection first, second;
    ASSERT_TRUE(first.open(session.display()));
    ASSERT_TRUE(second.open(session.display()));
    // A request about a window that does not exist: BadWindow.
    XWindowAttributes attributes;
    EXPECT_FALSE(XGetWindowAttributes(first.display(), 0x7FFFFFF, &attributes));
    XMapWindow(first.display(), 0x7FFFFFE);
    XSync(first.display(), False);
    EXPECT_EQ(first.errorCount(), 2u);
    EXPECT_EQ(first.lastErrorCode(), BadWindow);
    EXPECT_EQ(second.errorCount(), 0u);
    EXPECT_TRUE(first.alive());
    EXPECT_NE(first.atom("WM_NAME"), static_cast<Atom>(None));
    // The server gone: the connection is lost, its calls answer empty.
    session.killServer();
    XSync(first.display(), False);
    EXPECT_FALSE(first.alive());
    EXPECT_EQ(first.atom("WM_NAME"), static_cast<Atom>(None));
    first.close();
    // Not the lost server's name: Xvfb servers of other tests may take that
    // number the moment it is free. A TCP display on a port bound here and
    // never listened on refuses every connection.
    const FUniqueFd refusing(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(refusing.get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(refusing.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(refusing.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    ASSERT_GE(port, 6000);
    EXPECT_FALSE(first.open("127.0.0.1:" + std::to_string(port - 6000)));
    EXPECT_FALSE(first.alive());
}
