// The private session's own waits: activating a window holds until the
// window manager names it in _NET_ACTIVE_WINDOW, however late that is.

#include <gtest/gtest.h>

#include <csignal>

#include "XvfbSession.h"

namespace FSpace::Testing {
namespace {

// Stops a process for the scope, as a machine too busy to run it would.
class Stopped {
public:
    explicit Stopped(pid_t pid) : m_pid(pid), m_ok(pid > 0 && kill(pid, SIGSTOP) == 0) {}
    ~Stopped() { resume(); }
    bool ok() const { return m_ok; }
    void resume()
    {
        if (m_ok) {
            kill(m_pid, SIGCONT);
            m_ok = false;
        }
    }

private:
    pid_t m_pid;
    bool m_ok;
};

// "xdotool windowactivate --sync" gives up after about 15 s and still exits
// 0, so a test must not take its status for the manager having done it.
TEST(XvfbSessionXvfb, ActivateWindowHoldsUntilTheManagerNamesTheWindow)
{
    XvfbSession session;
    ASSERT_TRUE(session.start()) << session.logs();
    ChildProcess first, second;
    ASSERT_TRUE(session.spawn(first, {"xlogo", "-title", "first", "-geometry", "100x100+100+100"}));
    ASSERT_TRUE(session.spawn(second, {"xlogo", "-title", "second", "-geometry", "100x100+400+100"}));
    const unsigned long firstId = session.waitForClient("first");
    const unsigned long secondId = session.waitForClient("second");
    ASSERT_NE(firstId, 0u) << session.logs();
    ASSERT_NE(secondId, 0u) << session.logs();

    ASSERT_TRUE(session.activateWindow(firstId));
    EXPECT_EQ(session.activeWindow(), firstId);

    // The manager cannot act: the request is not reported as done.
    Stopped manager(session.windowManagerPid());
    ASSERT_TRUE(manager.ok());
    EXPECT_FALSE(session.activateWindow(secondId, 1000));
    EXPECT_EQ(session.activeWindow(), firstId);

    // Once it runs again, the wait ends when it names the window.
    manager.resume();
    EXPECT_TRUE(session.activateWindow(secondId));
    EXPECT_EQ(session.activeWindow(), secondId);
}

}  // namespace
}  // namespace FSpace::Testing
