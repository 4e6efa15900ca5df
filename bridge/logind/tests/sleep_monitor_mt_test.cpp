// The sleep monitor against python-dbusmock's logind on a private system
// bus, and against xev on a private X server for the display side.

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "LogindMock.h"
#include "PeerProcess.h"
#include "SystemSleepMonitor.h"
#include "TestMainLoop.h"
#include "TransportTestKit.h"
#include "XClients.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;
using FTest::FCapturedSystemLog;
using FTest::FTestLogBook;

namespace {

// Test double whose answers and counts a case can reach from its own thread while the monitor
// calls it on the main loop, hence the atomics. It refuses sleep until a case sets allow.
class Observer : public SystemSleepObserver {
public:
    std::atomic<bool> allow{false};
    std::atomic<int> asked{0};
    // Not atomic, unlike its neighbours, so it has to be set before addObserver makes the object
    // visible to the main loop.
    std::function<void()> onWillSleep;
    std::atomic<int> willSleep{0};
    std::atomic<int> didWake{0};

    bool canSystemSleep() override
    {
        ++asked;
        return allow.load();
    }
    void systemWillSleep() override
    {
        if (onWillSleep) {
            onWillSleep();
        }
        // Counted after the hook returns, so a reader that sees the new count knows the hook has
        // finished.
        ++willSleep;
    }
    void systemDidWakeup() override { ++didWake; }
};

// Answers canSystemSleep only.
class PlainObserver : public SystemSleepObserver {
public:
    bool canSystemSleep() override { return true; }
};

// Compares whole entries of the form what/mode, so "sleep/delay" does not match an inhibitor on
// sleep with another mode.
bool holds(LogindMock& logind, const std::string& inhibitor)
{
    const auto held = logind.inhibitors();
    return std::find(held.begin(), held.end(), inhibitor) != held.end();
}

// Counts lines, not occurrences, by plain substring. A shorter text therefore also counts the
// longer messages that begin with it, which the pointer test uses.
size_t linesWith(FTestLogBook& book, const std::string& text)
{
    const auto lines = book.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Member order matters: monitor is declared last and so destroyed first, while the main loop, the
// mock logind and the captured log it works with still exist.
struct SleepFixture {
    FCapturedSystemLog log;
    LogindMock logind;
    ScopedTestMainLoop loop;
    SystemSleepMonitor monitor;

    SleepFixture()
    {
        // This body runs after monitor is constructed but before a case adds an observer, and it
        // is the first observer that registers with logind.
        SystemSleepMonitor::Timing timing;
        // An hour is far beyond the 30-second waits, so a periodic request cannot slip in and
        // shift the refusal count a case expects.
        timing.idleRequestPeriod = std::chrono::hours(1);  // requests only when a case makes them
        SystemSleepMonitor::setTiming(timing);
    }
    // The timing is static and outlives the fixture. Going back to the defaults empties
    // idleRequestPeriod again, which the last test needs to follow logind's own period.
    ~SleepFixture() { SystemSleepMonitor::setTiming(SystemSleepMonitor::Timing()); }

    // One idle request, waited for until its answer is logged and logind
    // holds (or not) the idle inhibitor accordingly.
    void request(const std::string& answer, bool idleHeld)
    {
        // The number of answers logged so far is also the index of the next one: with two lines
        // already there, the new answer is answers[2].
        const size_t before = linesWith(log.book(), "Allowing system to sleep:");
        monitor.idleSleepRequest();
        // A failed ASSERT returns from request() alone; the calling test carries on with its next
        // line.
        ASSERT_TRUE(waitUntil([&] { return linesWith(log.book(), "Allowing system to sleep:") > before; }, 30000));
        std::vector<std::string> answers;
        for (const std::string& line : log.book().lines()) {
            if (line.find("Allowing system to sleep:") != std::string::npos) {
                answers.push_back(line);
            }
        }
        EXPECT_NE(answers[before].find(answer), std::string::npos) << answers[before];
        // A separate wait, because the answer in the log and the inhibitor list at logind need not
        // change at the same moment. It passes straight away if the state was already right, as on
        // a second refusal in a row.
        ASSERT_TRUE(waitUntil([&] { return holds(logind, "idle/block") == idleHeld; }, 30000)) << answer;
    }
};

}  // namespace

// The observer refuses throughout the first five requests. The count goes 1, 2, 3, then the fourth
// request is answered yes and sets it to 0, so the fifth is refused as request 1 again.
TEST(SleepMonitor, ThreeRefusalsThenTheFourthGoesThrough)
{
    SleepFixture f;
    ASSERT_TRUE(f.logind.ok());
    // Observers are asked only while IdleHint is true; without this, request() would wait for an
    // answer that does not come.
    ASSERT_TRUE(f.logind.setIdleHint(true));
    auto observer = std::make_shared<Observer>();
    f.monitor.addObserver(observer);
    ASSERT_TRUE(f.monitor.registered());
    // The spelling has to match the monitor's log text letter for letter.
    EXPECT_TRUE(f.log.book().contains("IORegisterForSystemPower succeded"));
    ASSERT_TRUE(waitUntil([&] { return holds(f.logind, "sleep/delay"); }, 30000));

    f.request("Allowing system to sleep: no, request: 1", true);
    f.request("Allowing system to sleep: no, request: 2", true);
    f.request("Allowing system to sleep: no, request: 3", true);
    // A yes although allow is still false: the limit on refusals overrides the observer here, and
    // the idle inhibitor is dropped.
    f.request("Allowing system to sleep: yes, request: 0", false);
    f.request("Allowing system to sleep: no, request: 1", true);
    EXPECT_TRUE(f.log.book().contains("SystemSleepMonitor: kIOMessageCanSystemSleep cancelled"));
    EXPECT_TRUE(f.log.book().contains("SystemSleepMonitor: kIOMessageCanSystemSleep allowed"));

    // Without a veto the count starts again.
    observer->allow = true;
    // The count stood at 1 after the last refusal. A granted request clears it, so the refusal
    // that follows is logged as 1 and not 2.
    f.request("Allowing system to sleep: yes, request: 0", false);
    observer->allow = false;
    f.request("Allowing system to sleep: no, request: 1", true);

    f.monitor.removeObserver(observer);
}

TEST(SleepMonitor, RegisteredExactlyWhileObserved)
{
    SleepFixture f;
    ASSERT_TRUE(f.logind.ok());
    ASSERT_TRUE(f.logind.setIdleHint(true));
    auto observer = std::make_shared<Observer>();
    auto plain = std::make_shared<PlainObserver>();
    f.monitor.addObserver(observer);
    // Adding the same pointer again must have no effect: the observer is asked once per request,
    // and a single removal below takes it out entirely.
    f.monitor.addObserver(observer);
    f.monitor.addObserver(plain);
    // One refusal outweighs any permission: plain answers true, yet the answer is no.
    f.request("Allowing system to sleep: no, request: 1", true);
    EXPECT_EQ(observer->asked.load(), 1);  // kept once

    f.monitor.removeObserver(observer);
    EXPECT_TRUE(f.monitor.registered());
    f.monitor.removeObserver(plain);
    // registered() changes within the call that removes the last observer, while logind's list is
    // polled for. That list must lose both the sleep inhibitor and the idle one left by the
    // refusal above.
    EXPECT_FALSE(f.monitor.registered());
    EXPECT_TRUE(f.log.book().contains("IODeregisterForSystemPower succeded"));
    ASSERT_TRUE(waitUntil([&] { return f.logind.inhibitors().empty(); }, 30000));

    f.monitor.addObserver(observer);
    EXPECT_TRUE(f.monitor.registered());
    ASSERT_TRUE(waitUntil([&] { return holds(f.logind, "sleep/delay"); }, 30000));
    f.monitor.removeObserver(observer);
    ASSERT_TRUE(waitUntil([&] { return f.logind.inhibitors().empty(); }, 30000));
}

TEST(SleepMonitor, SleepAndWakeFromLogind)
{
    SleepFixture f;
    ASSERT_TRUE(f.logind.ok());
    auto observer = std::make_shared<Observer>();
    auto plain = std::make_shared<PlainObserver>();
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> heldAtWillSleep;
    bool recorded = false;
    // Asks logind from inside the callback, which shows what is held while observers are still
    // being told. The query is made before taking the lock, so the waiting test thread is not
    // blocked by it.
    observer->onWillSleep = [&] {
        auto held = f.logind.inhibitors();
        std::lock_guard<std::mutex> guard(lock);
        heldAtWillSleep = held;
        recorded = true;
        changed.notify_all();
    };
    f.monitor.addObserver(observer);
    f.monitor.addObserver(plain);
    ASSERT_TRUE(waitUntil([&] { return holds(f.logind, "sleep/delay"); }, 30000));

    ASSERT_TRUE(f.logind.emitPrepareForSleep(true));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return recorded; }));
    }
    // Exactly one entry: the delay inhibitor must last until the observers have run, since logind
    // may suspend the machine once it is released.
    EXPECT_EQ(heldAtWillSleep, std::vector<std::string>{"sleep/delay"});
    // Releasing the inhibitor after the callbacks is what lets logind go ahead without waiting for
    // its delay to run out.
    ASSERT_TRUE(waitUntil([&] { return f.logind.inhibitors().empty(); }, 30000));
    EXPECT_TRUE(f.log.book().contains("SystemSleepMonitor: kIOMessageSystemWillSleep"));

    // False announces the wakeup. The delay inhibitor must then be taken anew, or the next sleep
    // would not wait for the observers.
    ASSERT_TRUE(f.logind.emitPrepareForSleep(false));
    ASSERT_TRUE(waitUntil([&] { return observer->didWake.load() == 1; }, 30000));
    ASSERT_TRUE(waitUntil([&] { return holds(f.logind, "sleep/delay"); }, 30000));
    EXPECT_TRUE(f.log.book().contains("System did wakeup"));
    EXPECT_EQ(observer->willSleep.load(), 1);
    f.monitor.removeObserver(observer);
    f.monitor.removeObserver(plain);
}

TEST(SleepMonitor, WakeWithoutADisplayFails)
{
    FCapturedSystemLog log;
    ScopedTestMainLoop loop;
    const char* display = std::getenv("DISPLAY");
    // Copied, because the pointer from getenv may not survive the unsetenv below.
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    SystemSleepMonitor monitor;
    EXPECT_EQ(monitor.wakeupDisplayAndPreventSleep(), -1);
    EXPECT_FALSE(monitor.declareLocalUserActivity());
    EXPECT_TRUE(log.book().contains("IOPMAssertionDeclareUserActivity failed: ffffffff"));
    if (!saved.empty()) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    }
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(monitor.preventSleepAssertionID(), 0u);
}

TEST(SleepMonitor, WakeMovesThePointerAndHoldsOneSuspension)
{
    FCapturedSystemLog log;
    XvfbSession session;
    ASSERT_TRUE(session.start(XvfbSession::Layout::Single, false));
    ::setenv("DISPLAY", session.display().c_str(), 1);
    ScopedTestMainLoop loop;
    // Holds delayed jobs until fireHeld(), so the case decides when the delays end and does not
    // depend on real time.
    loop->holdDelayed(true);

    Display* display = XOpenDisplay(session.display().c_str());
    ASSERT_NE(display, nullptr);
    XevWatcher xev;
    ASSERT_TRUE(xev.start(session, {"-root", "-event", "mouse"}));
    // xev listens once it reports a movement.
    ASSERT_TRUE(waitUntil(
        [&] {
            // The detour by (50, 50) makes each round a real movement even if the pointer already
            // stands at (100, 100), and leaves it there as the known start for the check below.
            XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, 50, 50);
            XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, 100, 100);
            // Xlib buffers requests; without the flush the server might not see the warps before
            // the wait.
            XFlush(display);
            return xev.waitFor("MotionNotify", std::make_pair(100, 100), 200).has_value();
        },
        30000));

    SystemSleepMonitor monitor;
    EXPECT_EQ(monitor.wakeupDisplayAndPreventSleep(), 0);
    EXPECT_EQ(monitor.wakeupDisplayAndPreventSleep(), 0);
    EXPECT_TRUE(log.book().contains("Wakeup display: DeclareUserActivity succeeded"));
    EXPECT_EQ(monitor.preventSleepAssertionID(), 0u);  // not before the delay
    EXPECT_EQ(loop->fireHeld(), 4u);  // two movements, two suspensions
    ASSERT_TRUE(loop->drain());

    // From (100, 100) the pointer goes 3 right and 2 up, to (103, 98), and then back, so the user
    // finds it where it was.
    ASSERT_TRUE(xev.waitFor("MotionNotify", std::make_pair(103, 98)).has_value());
    ASSERT_TRUE(xev.waitFor("MotionNotify", std::make_pair(100, 100)).has_value());
    const uint32_t held = monitor.preventSleepAssertionID();
    EXPECT_NE(held, 0u);
    // The second request replaced the first suspension: one is held.
    EXPECT_EQ(linesWith(log.book(), "IOPMAssertPreventUserIdleDisplaySleep succeeded"), 2u);
    // Two taken and one released leaves one held.
    EXPECT_EQ(linesWith(log.book(), "Allowing display to sleep. Succeeded"), 1u);

    monitor.allowDisplaySleep();
    EXPECT_EQ(monitor.preventSleepAssertionID(), 0u);
    EXPECT_EQ(linesWith(log.book(), "Allowing display to sleep. Succeeded"), 2u);
    monitor.allowDisplaySleep();  // nothing held: nothing to do
    // The shorter text would also match an outcome other than success, so a count still at 2 means
    // the second call logged no release at all.
    EXPECT_EQ(linesWith(log.book(), "Allowing display to sleep."), 2u);
    // Closed while the server still runs, as session ends later with the scope; Xlib exits the
    // process when it finds its server lost.
    XCloseDisplay(display);
    ::unsetenv("DISPLAY");
}

// Control that ends within the delay leaves no suspension behind: the one
// still to come is not taken, and a new wake request takes it again.
TEST(SleepMonitor, SleepAllowedBeforeTheDelayEndsTakesNoSuspension)
{
    FCapturedSystemLog log;
    XvfbSession session;
    ASSERT_TRUE(session.start(XvfbSession::Layout::Single, false));
    ::setenv("DISPLAY", session.display().c_str(), 1);
    ScopedTestMainLoop loop;
    loop->holdDelayed(true);
    SystemSleepMonitor monitor;

    EXPECT_EQ(monitor.wakeupDisplayAndPreventSleep(), 0);
    monitor.allowDisplaySleep();
    // allowDisplaySleep() does not withdraw the queued jobs. Both still fire, and the suspension
    // job finds it is no longer wanted and takes nothing.
    EXPECT_EQ(loop->fireHeld(), 2u);  // the movement and the suspension
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(monitor.preventSleepAssertionID(), 0u);
    EXPECT_EQ(linesWith(log.book(), "IOPMAssertPreventUserIdleDisplaySleep succeeded"), 0u);

    EXPECT_EQ(monitor.wakeupDisplayAndPreventSleep(), 0);
    EXPECT_EQ(loop->fireHeld(), 2u);
    ASSERT_TRUE(loop->drain());
    EXPECT_NE(monitor.preventSleepAssertionID(), 0u);
    monitor.allowDisplaySleep();
    EXPECT_EQ(monitor.preventSleepAssertionID(), 0u);
    ::unsetenv("DISPLAY");
}

// A suspension held when its X server goes: letting it go ends the
// connection that held it, never the program (Xlib's own handling of a lost
// server exits the process).
TEST(SleepMonitor, ASuspensionWhoseServerWentIsLetGo)
{
    FCapturedSystemLog log;
    // Held by pointer so that the server can be ended in mid-test, while the monitor still has its
    // connection.
    auto session = std::make_unique<XvfbSession>();
    ASSERT_TRUE(session->start(XvfbSession::Layout::Single, false));
    ::setenv("DISPLAY", session->display().c_str(), 1);
    ScopedTestMainLoop loop;
    loop->holdDelayed(true);
    SystemSleepMonitor monitor;

    EXPECT_EQ(monitor.wakeupDisplayAndPreventSleep(), 0);
    EXPECT_EQ(loop->fireHeld(), 2u);
    ASSERT_TRUE(loop->drain());
    // Fatal on failure, since without a held suspension the rest would not exercise the lost
    // connection.
    ASSERT_NE(monitor.preventSleepAssertionID(), 0u);

    session.reset();
    monitor.allowDisplaySleep();
    EXPECT_EQ(monitor.preventSleepAssertionID(), 0u);
    // The release counts as succeeded even though the server is gone: the suspension belonged to
    // the connection and ended with it.
    EXPECT_EQ(linesWith(log.book(), "Allowing display to sleep. Succeeded"), 1u);
    // Asked again without a server: the wake fails and holds nothing. The
    // gone server's number may already be another suite's, so the display
    // named is one no server of the test kit takes.
    ::setenv("DISPLAY", ":65534", 1);
    EXPECT_EQ(monitor.wakeupDisplayAndPreventSleep(), -1);
    EXPECT_EQ(monitor.preventSleepAssertionID(), 0u);
    ::unsetenv("DISPLAY");
}

// Without a fixed period the requests follow logind's IdleActionUSec (at
// least a second apart, so a tiny value cannot make them spin).
TEST(SleepMonitor, IdleRequestsComeByThemselvesWhileIdle)
{
    // Built without SleepFixture, whose one-hour period would keep the periodic request from
    // coming within the wait.
    FCapturedSystemLog log;
    LogindMock logind;
    ScopedTestMainLoop loop;
    ASSERT_TRUE(logind.ok());
    ASSERT_TRUE(logind.setIdleHint(true));
    SystemSleepMonitor monitor;
    auto observer = std::make_shared<Observer>();
    monitor.addObserver(observer);
    // No idleSleepRequest() call precedes this, so the line can only come from the monitor's own
    // periodic request. The search covers the whole log, so later requests do not hide it.
    ASSERT_TRUE(waitUntil([&] { return log.book().contains("Allowing system to sleep: no, request: 1"); }, 30000));
    ASSERT_TRUE(waitUntil([&] { return holds(logind, "idle/block"); }, 30000));
    monitor.removeObserver(observer);
    ASSERT_TRUE(waitUntil([&] { return logind.inhibitors().empty(); }, 30000));
}
