// The X event thread's work queue and the connections' error handling
// against a real server.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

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

// The thread also watches other descriptors (the window reader's
// connection): a watch is called on the thread while its descriptor is
// readable, and never again once removed or once it answered false.
TEST(EventThreadTest, ReadableWatchesRunOnTheThreadUntilRemovedOrDone)
{
    XvfbSession session;
    ASSERT_TRUE(session.start(XvfbSession::Layout::Single, false)) << session.logs();
    auto thread = FX11EventThread::start(session.display());
    ASSERT_TRUE(thread);
    int kept[2], once[2];
    ASSERT_EQ(pipe2(kept, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(once, O_NONBLOCK | O_CLOEXEC), 0);
    std::atomic<int> bytes{0}, keptCalls{0}, onceCalls{0}, offThread{0};
    const uint64_t id = thread->addReadableWatch(kept[0], [&] {
        offThread += thread->isCurrentThread() ? 0 : 1;
        char buffer[16];
        for (ssize_t n; (n = ::read(kept[0], buffer, sizeof(buffer))) > 0;) {
            bytes += static_cast<int>(n);
        }
        ++keptCalls;
        return true;
    });
    // Leaves its byte unread: a watch still polled would be called again
    // at every turn of the thread.
    thread->addReadableWatch(once[0], [&] {
        ++onceCalls;
        return false;
    });
    ASSERT_EQ(::write(kept[1], "abc", 3), 3);
    ASSERT_EQ(::write(once[1], "x", 1), 1);
    ASSERT_TRUE(waitUntil([&] { return bytes == 3 && onceCalls == 1; }, 10000));
    EXPECT_EQ(offThread, 0);

    thread->removeReadableWatch(id);
    thread->runAndWait([] {});
    const int calls = keptCalls;
    ASSERT_EQ(::write(kept[1], "d", 1), 1);
    // Two turns of the thread, each past its poll.
    thread->runAndWait([] {});
    thread->runAndWait([] {});
    EXPECT_EQ(keptCalls, calls);
    EXPECT_EQ(onceCalls, 1);
    char left = 0;
    EXPECT_EQ(::read(kept[0], &left, 1), 1);
    EXPECT_EQ(left, 'd');
    thread.reset();
    for (int fd : {kept[0], kept[1], once[0], once[1]}) {
        ::close(fd);
    }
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
    EXPECT_FALSE(first.open(session.display()));
}
