// The agent's controller against an in-test service on the service pipe,
// on the test main loop with its delayed jobs held (the poll and the
// delayed rebuild fire when a case says) and a clock of the case's own:
// one timer however often it starts, the poll and rebuild with the service
// gone, the 3 s registration age, stop and start, the session it names.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AgentController.h"
#include "KmoAgentTiming.h"
#include "LogCapture.h"
#include "LogindMock.h"
#include "ServiceSocket.h"
#include "TestMainLoop.h"
#include "remote_support.h"

using namespace FSpace;
using FSpace::Testing::ServiceSocket;
using namespace std::chrono_literals;

namespace {

// What the controller told its delegate, awaitable.
class RecordingDelegate : public AgentControllerDelegate {
public:
    // The text and the code are joined into one string, so failuresWith can search for a piece of
    // the text while the code stays in the record: "stale" with -5 is kept as "stale -5".
    void notifyRequestFailedWithError(const std::string& text, int code) override
    {
        note([&] { failures.push_back(text + " " + std::to_string(code)); });
    }
    void notifyServiceStatus(const OKRServiceInfo* info) override
    {
        note([&] { statuses.push_back(info != nullptr ? info->status : -1); });
    }
    // The condition runs with lock held, so it may read failures and statuses directly but must
    // not call failuresWith, which takes the same non-recursive mutex and would deadlock. The
    // result is false when the condition still fails after remotetest::kWait.
    bool wait(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, remotetest::kWait, done);
    }
    // Takes lock itself, so a caller must not hold it. A failure counts once however often the
    // piece occurs in it.
    size_t failuresWith(const std::string& piece)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const std::string& failure : failures) {
            n += failure.find(piece) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> failures;
    std::vector<int> statuses;  // -1: none

private:
    // Changes the lists under lock, so a thread in wait cannot miss a change between its check and
    // its sleep. The notification comes after the lock is released, so a woken thread does not run
    // straight into a held mutex.
    void note(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            change();
        }
        changed.notify_all();
    }
};

// The cases run on the test's thread while the controller works on the loop's, so calls that
// change its state go through onLoop. Members are destroyed in reverse order: root, declared
// first, outlives the log, the loop and the service.
class AgentControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Held before the controller exists, so no poll or rebuild can fire by real time; delayed
        // jobs wait for a case to call fireHeld.
        loop->holdDelayed(true);
        // Time stands still at base until a case moves offsetMs, which makes the ages exact. The
        // function captures the fixture, so the controller must be gone before the fixture is.
        // offsetMs is atomic because the loop may read it while the case writes.
        controller = AgentController::create(KmoAgentTiming(), [this] {
            return base + std::chrono::milliseconds(offsetMs.load());
        });
        controller->setControllerDelegate(delegate);
    }
    void TearDown() override
    {
        // Stopping happens on the loop like the other calls. The last drain runs jobs still queued
        // while the delegate, the service and the clock's offset exist.
        onLoop([&] { controller->stop(); });
        controller.reset();
        loop->drain();
    }

    // Runs work on the main loop and waits until it, and what it posted
    // without delay, has run.
    void onLoop(const std::function<void()>& work)
    {
        // A failed ASSERT leaves only onLoop, not the calling case, which then goes on.
        ASSERT_TRUE(loop->post(work));
        ASSERT_TRUE(loop->drain());
    }

    // Answers status requests with "online" and registrations with code.
    void startService(int registrationCode = 0)
    {
        // The script is set before the service starts, so not even the first request can arrive
        // without one.
        service.setScript(ServiceSocket::onlineScript(registrationCode));
        ASSERT_TRUE(service.start());
    }

    // Counts what has arrived up to now. A request still on its way is missed, so cases first wait
    // with waitForRequests and then use this to show that there were no more.
    size_t requestsTagged(const std::string& tag)
    {
        size_t n = 0;
        for (const auto& request : service.requests()) {
            n += request.tag == tag ? 1 : 0;
        }
        return n;
    }

    // Waits until the service's replies have run on the loop and done holds.
    bool settle(const std::function<bool()>& done)
    {
        // Each attempt drains first, because a reply changes the controller only when its job runs
        // on the loop. The condition itself is evaluated on the test's thread.
        return Testing::waitUntil(
            [&] {
                loop->drain();
                return done();
            },
            30000);
    }

    remotetest::RemoteRoot root;
    Testing::LogCapture log;
    Testing::ScopedTestMainLoop loop;
    ServiceSocket service;
    const AgentController::Clock::time_point base = AgentController::Clock::now();
    std::atomic<long long> offsetMs{0};
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<AgentController> controller;
};

TEST_F(AgentControllerTest, TwoStartsMakeOneTimerAndOneRegistration)
{
    startService();
    onLoop([&] {
        // Both starts run inside one job, so no reply handed to the loop can run between them; the
        // second start meets the timer armed and the registration still unanswered.
        controller->start();
        controller->start();
    });
    ASSERT_TRUE(service.waitForRequests("GetStatus", 1));
    ASSERT_TRUE(settle([&] { return controller->isAgentRegistered(); }));
    EXPECT_EQ(loop->heldCount(), 1u) << "one poll timer";
    EXPECT_EQ(log.count("Starting status timer"), 1u);
    EXPECT_EQ(log.count("Status timer already started"), 1u);
    EXPECT_EQ(log.count("Registering service agent..."), 1u);
    EXPECT_TRUE(log.contains("Service agent registered."));
    EXPECT_EQ(requestsTagged("RegisterAgent"), 1u);
    ASSERT_TRUE(delegate->wait([&] { return !delegate->statuses.empty(); }));
    // 0 and not -1: the first report carried a service info.
    EXPECT_EQ(delegate->statuses.front(), 0);

    // The timer repeats: each firing polls once and arms the next.
    offsetMs = 5000;
    ASSERT_EQ(loop->fireHeld(), 1u);
    ASSERT_TRUE(loop->drain());
    ASSERT_TRUE(service.waitForRequests("GetStatus", 2));
    EXPECT_EQ(loop->heldCount(), 1u);
    // The clock stands at 5000 ms, past the 3000 ms registration age, so it is being registered
    // and not being young that spares the connector here.
    EXPECT_EQ(requestsTagged("RegisterAgent"), 1u) << "registered: no rebuild";
}

TEST_F(AgentControllerTest, WithTheServiceAbsentEveryPollFailsAndTheConnectorIsRebuiltOncePerPeriod)
{
    // The service was never started, so both the first status request and the registration fail.
    onLoop([&] { controller->start(); });
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(delegate->failuresWith("Failed to get RemoteService status."), 1u);
    EXPECT_EQ(delegate->failuresWith("RemoteServiceConnector: registerServiceAgent failed."), 1u);
    EXPECT_TRUE(log.contains("RemoteServiceConnector reported error: "));
    EXPECT_EQ(controller->connector(), nullptr) << "a failed connector is dropped";
    EXPECT_TRUE(controller->isRestartPending());
    EXPECT_EQ(loop->heldCount(), 2u) << "the poll and one delayed rebuild";

    // The counts run one apart: start leaves one failed poll, round 1 ends with one rebuild and
    // two failed polls, round 3 with three rebuilds and four failed polls, hence the four entries
    // of -1 below.
    for (int round = 1; round <= 3; ++round) {
        offsetMs += 5000;
        // The poll finds no connector and rebuilds; the delayed rebuild of
        // the same period then has nothing left to do.
        ASSERT_EQ(loop->fireHeld(), 2u);
        ASSERT_TRUE(loop->drain());
        EXPECT_EQ(log.count("Reregistering service agent..."), static_cast<size_t>(round)) << round;
        EXPECT_EQ(delegate->failuresWith("Failed to get RemoteService status."), static_cast<size_t>(round + 1));
        EXPECT_EQ(loop->heldCount(), 2u) << round;
    }
    // The list is read directly, so the lock is needed here. It is taken only after the last call
    // of failuresWith, which locks for itself.
    std::lock_guard<std::mutex> guard(delegate->lock);
    EXPECT_EQ(delegate->statuses, (std::vector<int>{-1, -1, -1, -1})) << "each failed poll still reports none";
}

// The age limit is 3000 ms from the registration at 0: a request at 2900 keeps the connector, one
// at 3100 replaces it. The connectors are told apart by comparing pointers.
TEST_F(AgentControllerTest, ARegistrationOlderThanThreeSecondsRebuildsAndAReplacedConnectorOnlyLogs)
{
    // Registrations are answered with 1, so the connection works but the agent stays unregistered
    // and the age rule applies.
    startService(1);
    onLoop([&] { controller->start(); });
    ASSERT_TRUE(settle([&] { return log.contains("Service agent registeration failed, status: 1"); }));
    // Holding a reference keeps the first connector alive after its replacement. Its address
    // therefore cannot be reused by the second, which would spoil the comparison, and it can still
    // be passed to failedWithError below.
    const std::shared_ptr<RemoteServiceConnector> first = controller->connector();
    ASSERT_NE(first, nullptr);

    offsetMs = 2900;
    onLoop([&] { controller->requestServiceStatus(); });
    // The first status request came from start, the second from the call just made.
    ASSERT_TRUE(service.waitForRequests("GetStatus", 2));
    EXPECT_EQ(controller->connector(), first);
    EXPECT_EQ(requestsTagged("RegisterAgent"), 1u);

    offsetMs = 3100;
    onLoop([&] { controller->requestServiceStatus(); });
    ASSERT_TRUE(service.waitForRequests("RegisterAgent", 2));
    EXPECT_NE(controller->connector(), first);
    EXPECT_EQ(log.count("Reregistering service agent..."), 1u);

    const std::shared_ptr<RemoteServiceConnector> second = controller->connector();
    // Reports an error by hand in the name of the replaced connector. It must reach neither the
    // delegate nor the current connector, and must not schedule a rebuild.
    onLoop([&] { controller->failedWithError(*first, -5, "stale"); });
    EXPECT_TRUE(log.contains("RemoteServiceConnector reported error: -5, stale"));
    EXPECT_EQ(delegate->failuresWith("RemoteServiceConnector: stale"), 0u);
    EXPECT_EQ(controller->connector(), second);
    EXPECT_FALSE(controller->isRestartPending());
}

TEST_F(AgentControllerTest, AfterStopAndStartTheFirstTimerPollRebuildsAndRegisters)
{
    startService();
    onLoop([&] { controller->start(); });
    ASSERT_TRUE(settle([&] { return controller->isAgentRegistered(); }));

    onLoop([&] { controller->stop(); });
    ASSERT_TRUE(service.waitForRequests("UnregisterAgent", 1));
    EXPECT_FALSE(controller->isAgentRegistered());
    EXPECT_FALSE(controller->isRunning());
    // Kept so that the checks can show that stop and the next start leave the same connector in
    // place and that only the poll replaces it.
    const std::shared_ptr<RemoteServiceConnector> closed = controller->connector();

    onLoop([&] { controller->start(); });
    // The second registration and status request do reach the service through the closed
    // connector, but their answers change nothing in the controller.
    ASSERT_TRUE(service.waitForRequests("RegisterAgent", 2));
    ASSERT_TRUE(service.waitForRequests("GetStatus", 2));
    ASSERT_TRUE(loop->drain());
    EXPECT_FALSE(controller->isAgentRegistered()) << "the closed connector delivers nothing";
    EXPECT_EQ(controller->connector(), closed);

    // The stopped poll's timer fires to no effect; the new one rebuilds.
    offsetMs = 5000;
    ASSERT_EQ(loop->fireHeld(), 2u);
    ASSERT_TRUE(service.waitForRequests("RegisterAgent", 3));
    ASSERT_TRUE(settle([&] { return controller->isAgentRegistered(); }));
    EXPECT_NE(controller->connector(), closed);
    // One registration from the first start, one sent through the closed connector, one from the
    // rebuild.
    EXPECT_EQ(requestsTagged("RegisterAgent"), 3u);
    EXPECT_EQ(loop->heldCount(), 1u);
}

TEST_F(AgentControllerTest, PauseAndContinueReportTheStatusOrTheFailure)
{
    startService();
    // The controller is not started here, so no timer runs and the single status comes from the
    // pause alone.
    onLoop([&] { controller->requestServicePause(); });
    ASSERT_TRUE(service.waitForRequests("Pause", 1));
    ASSERT_TRUE(settle([&] {
        // The condition reads the list on the test's thread and must lock by hand; the one after
        // the service's stop uses failuresWith, which locks itself.
        std::lock_guard<std::mutex> guard(delegate->lock);
        return delegate->statuses.size() == 1;
    }));
    service.stop();
    onLoop([&] { controller->requestServiceContinue(); });
    ASSERT_TRUE(settle([&] { return delegate->failuresWith("Failed to get RemoteService status.") == 1; }));
    EXPECT_TRUE(controller->connector() != nullptr) << "a pause or continue leaves the connector alone";
}

// The service knows the agent by the leader of its own logind session,
// else of its user's active graphical one.
TEST_F(AgentControllerTest, TheRegistrationNamesTheLogindSessionsLeader)
{
    Testing::LogindMock logind;
    ASSERT_TRUE(logind.ok());
    const uid_t uid = ::geteuid();
    const std::string user = remotetest::ownUserName();
    // The process belongs to no session yet, so the active graphical session c7 with leader 4321
    // is chosen over the inactive tty session c8.
    ASSERT_TRUE(logind.addSession({"c7", uid, user, "user", "x11", ":0", 4321, true}));
    ASSERT_TRUE(logind.addSession({"c8", uid, user, "user", "tty", "", 777, false}));
    startService();

    onLoop([&] { controller->start(); });
    ASSERT_TRUE(service.waitForRequests("RegisterAgent", 1));
    EXPECT_EQ(service.requests().front().attribute("SessionID"), "4321") << "a user unit's process: the active one";

    // Once the process is placed in c8, its leader 777 wins, although that session is neither
    // active nor graphical.
    ASSERT_TRUE(logind.setSessionOfProcess(static_cast<uint32_t>(::getpid()), "c8"));
    onLoop([&] { controller->sendRegistration(); });
    ASSERT_TRUE(service.waitForRequests("RegisterAgent", 2));
    std::vector<std::string> sessions;
    for (const auto& request : service.requests()) {
        // Status requests may lie between the two registrations, so only the tag RegisterAgent
        // counts.
        if (request.tag == "RegisterAgent") {
            sessions.push_back(request.attribute("SessionID"));
        }
    }
    EXPECT_EQ(sessions, (std::vector<std::string>{"4321", "777"})) << "the process's own session first";
}

TEST(AgentTiming, NamesWithinTheBoundReplaceTheirValues)
{
    struct Case {
        std::string text;
        unsigned int poll, registrationAge, rebuild, startup;
    };
    // 5000, 3000, 5000 and 15000 are the values that remain when an entry is refused. Empty
    // entries are skipped, 0 is accepted, and the bound of 86400000 is included while 86400001 is
    // refused. A refused entry leaves the others alone, but a text longer than MaxText is refused
    // whole: the last row's poll=1 has no effect.
    const Case cases[] = {
        {"", 5000, 3000, 5000, 15000},
        {"poll=100,rebuild=200", 100, 3000, 200, 15000},
        {",,registrationAge=7,,startup=0,", 5000, 7, 5000, 0},
        {"poll=86400000", 86400000, 3000, 5000, 15000},
        {"poll=86400001,rebuild=12a,startup=,unknown=5,=9,registrationAge", 5000, 3000, 5000, 15000},
        {"poll=12345678901", 5000, 3000, 5000, 15000},
        {"poll=1" + std::string(KmoAgentTiming::MaxText, ','), 5000, 3000, 5000, 15000},
    };
    for (const Case& c : cases) {
        const KmoAgentTiming timing = KmoAgentTiming::parse(c.text);
        EXPECT_EQ(timing.poll, c.poll) << c.text;
        EXPECT_EQ(timing.registrationAge, c.registrationAge) << c.text;
        EXPECT_EQ(timing.rebuild, c.rebuild) << c.text;
        EXPECT_EQ(timing.startup, c.startup) << c.text;
    }
    // These are the four names the table leaves out, each with its own value so that a mix-up
    // would show.
    const KmoAgentTiming all = KmoAgentTiming::parse(
        "instanceCheck=1,permissionRecheck=2,preLoginAnswer=3,preLoginSpacing=4");
    EXPECT_EQ(all.instanceCheck, 1u);
    EXPECT_EQ(all.permissionRecheck, 2u);
    EXPECT_EQ(all.preLoginAnswer, 3u);
    EXPECT_EQ(all.preLoginSpacing, 4u);
}

}  // namespace
