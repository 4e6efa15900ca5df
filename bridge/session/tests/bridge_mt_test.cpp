// Bridge sessions under threads: many facades closed at once while the
// window manager raises events and other threads query them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FComSessionReaper.h"
#include "FComSettingsFile.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "FOCNotificationCenter.h"
#include "RecordingSessionDelegate.h"
#include "TestMainLoop.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"

using namespace FSpace;

namespace {

// Puts session facades under concurrent calls and checks the end state rather than any one
// interleaving. Helper threads query facades or raise events while others close them or report
// permission changes, with atomics and mutexes carrying the shared flags and handles. A close has
// two steps: closeSession on the facade, then the static waitForClosedSessions, which takes a
// deadline and tells whether the closing work ended in time. That wait is shared by the process,
// so every test calls it before it finishes and leaves no closing work to the next.
TEST(BridgeSessionThreads, EightClosesAtOnceUnderEventsAndQueries)
{
    // Sets the length of a waiting round. A close that needs fifty of them takes 100 ms at 2 ms
    // each.
    const kmo_bridge_test::ShortRounds rounds(std::chrono::milliseconds(2));
    FRef<FOCSettings> settings = kmo_bridge_test::fixtureSettings();
    ASSERT_FALSE(settings.isNull());
    // No server to go to: each started session gives up at once.
    settings->getSettingsClass().strServerList = FGStr<wchar_t>();
    settings->getSettingsClass().strServerListURL = FGStr<wchar_t>();
    settings->getSettingsClass().strStartParametersClient = FGStr<wchar_t>(L"/transport:tcp");
    // One window manager serves all eight sessions, so a single SessionCount at the end covers
    // them all.
    const auto manager = FOCWindowManager::windowManagerFor({});
    const auto delegate = std::make_shared<Testing::RecordingSessionDelegate>();

    // Filled completely before any thread starts and only read afterwards, which is why the
    // threads walk it without a lock.
    std::vector<std::shared_ptr<FOCSession>> sessions;
    for (int i = 0; i < 8; ++i) {
        sessions.push_back(FOCSession::sessionAsClient("user" + std::to_string(i), std::to_string(20000 + i), "",
                                                       settings, manager, "", ""));
        // Set before start, so that an error raised while starting is recorded too.
        sessions.back()->setDelegate(delegate);
        sessions.back()->start();
    }

    std::atomic<bool> stop{false};
    std::thread events([&] {
        FWindowManager& core = *manager->getWindowManager();
        // The bound ends the loop even if stop is never set; stop only cuts it short.
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            // Tab 12 with true is what the delegate records as "tab 12 visible", the text compared
            // at the end.
            FWindowManager::TabWindowArg arg{12, true};
            core.TabWindow.raise(&core, arg);
        }
    });
    std::thread queries([&] {
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            // The results are dropped because any state may be the right one in the middle of a
            // close; what counts is that the calls can overlap it.
            for (const auto& s : sessions) {
                (void)s->state();
                (void)s->getSessionType();
                (void)s->numberOfClients();
                (void)s->getFComSession();
                (void)s->sessionId();
                (void)s->getLocalClient();
            }
        }
    });

    std::atomic<int> closed{0};
    std::vector<std::thread> closers;
    for (const auto& s : sessions) {
        // The session pointer is captured by value, so each closer holds its own reference; the
        // counter is captured by reference and outlives the joins below.
        closers.emplace_back([&closed, s] {
            if (s->closeSession(true)) {
                ++closed;
            }
        });
    }
    for (auto& t : closers) {
        t.join();
    }
    EXPECT_EQ(closed.load(), 8);
    EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(120)));
    // Set only after the wait, so that events and queries can still overlap the end of the
    // sessions and not just the closeSession calls.
    stop.store(true);
    events.join();
    queries.join();

    EXPECT_EQ(manager->getWindowManager()->SessionCount(), 0);
    for (const auto& s : sessions) {
        // A closed facade gives up its core session, and a second close returns false. That is why
        // the count of true results above is exactly one for each session.
        EXPECT_FALSE(s->getFComSession());
        EXPECT_FALSE(s->closeSession(true));
    }
    // Tabs raised while a session was open reached the delegate.
    const auto seen = delegate->events();
    // An empty list passes as well: whether a raise meets an open session depends on timing. The
    // rfind at position 0 tests for a prefix, so the text after "errorDialog" may vary.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const std::string& e) {
        return e == "tab 12 visible" || e.rfind("errorDialog", 0) == 0;
    }));
}

// Real clients: the handlers run on the core threads while another thread
// queries both sessions, and both close at once.
TEST(BridgeSessionThreads, OnlineSessionsQueriedWhileTheyJoinLeaveAndClose)
{
    const kmo_bridge_test::ShortRounds rounds(std::chrono::milliseconds(20));
    // Declared before the settings, managers and sessions, so it is destroyed after them.
    Testing::ExtendedRoom room{};
    FRef<FOCSettings> settings = kmo_bridge_test::fixtureSettings();
    ASSERT_FALSE(settings.isNull());
    kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
    // One link for each of the two clients, the moderator and the participant.
    kmo_bridge_test::addLink(room);
    kmo_bridge_test::addLink(room);
    const auto delegate = std::make_shared<Testing::RecordingSessionDelegate>();
    const auto clients = std::make_shared<Testing::RecordingClientDelegate>();
    const auto managerA = FOCWindowManager::windowManagerFor({});
    const auto managerB = FOCWindowManager::windowManagerFor({});

    const auto moderator =
        FOCSession::sessionAsMaster("moderator", "", settings, managerA, FComSettingsFile::SessionSupport, "");
    moderator->setDelegate(delegate);
    moderator->setClientDelegate(clients);
    std::atomic<bool> stop{false};
    std::shared_ptr<FOCSession> participant;
    // Guards the participant pointer, which this thread assigns while the query thread reads it.
    // The moderator pointer is const and set before that thread starts, so it needs no lock.
    std::mutex participantLock;
    std::thread queries([&] {
        while (!stop.load()) {
            std::shared_ptr<FOCSession> other;
            {
                // Only the copy is made under the lock. The queries then run without it, and the
                // copy keeps the facade alive meanwhile; it is null until the participant has been
                // made.
                std::lock_guard<std::mutex> guard(participantLock);
                other = participant;
            }
            for (const auto& s : {moderator, other}) {
                if (s) {
                    (void)s->state();
                    (void)s->numberOfClients();
                    (void)s->isClientMaster(s->getLocalClientId());
                    (void)s->isMasterSession();
                    (void)s->getLocalClient();
                    (void)s->getSharingClient();
                    (void)s->sessionIdAsString();
                    (void)s->getDisplayNameOfClient(static_cast<int32_t>(s->getLocalClientId()));
                    (void)s->sharedWindowLogEnabled();
                    (void)s->getClients();
                    (void)s->getSessionInformation();
                    (void)s->canRenameClient(1);
                    (void)s->isClientActive(1);
                    (void)s->getPermissionWithKey_forClient("ClientMuted", 0);
                    (void)s->participant();
                    (void)s->serverURL();
                }
            }
            std::this_thread::yield();
        }
    });
    moderator->start();
    // Polls every 5 ms for up to 60 s. The condition is tested once more after the loop, so one
    // that came true during the last sleep still counts.
    const auto waitUntil = [](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    ASSERT_TRUE(waitUntil([&] { return moderator->isOnline(); }));
    // Read only once the moderator is online; the participant needs this number to join, and the
    // room looks up the password by it.
    const int number = moderator->getFComSession()->SessionId().iSessionId;
    {
        // Held until the delegate is set, so the query thread never sees a participant without
        // one.
        std::lock_guard<std::mutex> guard(participantLock);
        participant = FOCSession::sessionAsClient(
            "bob", std::to_string(number), Testing::narrowOf(room.meetings.session(number)->password.c_str()),
            settings, managerB, "", "");
        participant->setDelegate(delegate);
    }
    participant->start();
    // Waits for both sides: the participant is online, and the moderator counts two clients,
    // itself and bob.
    ASSERT_TRUE(waitUntil([&] { return participant->isOnline() && moderator->numberOfClients() == 2; }));

    std::thread closeA([&] { EXPECT_TRUE(moderator->closeSession(true)); });
    std::thread closeB([&] { EXPECT_TRUE(participant->closeSession(true)); });
    closeA.join();
    closeB.join();
    EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    // The queries go on until both closes have ended, so they also cover the leaving.
    stop.store(true);
    queries.join();
    EXPECT_EQ(managerA->getWindowManager()->SessionCount(), 0);
    EXPECT_EQ(managerB->getWindowManager()->SessionCount(), 0);
    const auto texts = clients->texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "joined 1 moderator"), texts.end());
}

// Permission changes from many threads at once start one timer at most;
// its firing, with the session not online, tells nobody.
TEST(BridgeSessionThreads, PermissionBurstsFromManyThreadsHoldOneTimer)
{
    Testing::ScopedTestMainLoop loop;
    // Keeps delayed jobs back until fireHeld, so the timers can be counted without depending on
    // the clock.
    loop->holdDelayed(true);
    std::atomic<int> notices{0};
    FOCScopedObserver observer(FOCSession::PermissionsChangedNotification,
                               [&](const std::string&, const FOCNotificationCenter::Object&) { ++notices; });
    FRef<FOCSettings> settings = kmo_bridge_test::fixtureSettings();
    ASSERT_FALSE(settings.isNull());
    const auto facade =
        FOCSession::sessionAsClient("alice", "4711", "", settings, FOCWindowManager::windowManagerFor({}), "", "");
    const auto delegate = std::make_shared<Testing::RecordingSessionDelegate>();
    facade->setDelegate(delegate);
    // Each round makes 4 x 200 = 800 calls and must leave one held timer. The later rounds show
    // that a timer which has fired lets the next burst start a new one.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> changers;
        for (int t = 0; t < 4; ++t) {
            changers.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    facade->permissionChanged();
                    (void)facade->isOnline();
                }
            });
        }
        for (auto& changer : changers) {
            changer.join();
        }
        // Work the calls left on the loop has to run before the held timers are counted.
        ASSERT_TRUE(loop->drain());
        EXPECT_EQ(loop->heldCount(), 1u) << round;
        EXPECT_EQ(loop->fireHeld(), 1u);
        // Lets anything the firing queued run too, so that a late notice would show in the zero
        // counts below.
        ASSERT_TRUE(loop->drain());
    }
    EXPECT_EQ(notices.load(), 0);
    const auto events = delegate->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("permissionsChanged")), 0);
    EXPECT_TRUE(facade->closeSession(false));
    EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
}

// A packager a core session left to the reaper (it ended on the packager's
// own thread) belongs to the close: the program's wait covers it.
TEST(BridgeSessionThreads, TheWaitForClosedSessionsCoversThePackagersStillEnding)
{
    // Shared with the job, which may outlive a failed case.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool running = false;
        bool open = false;
    };
    const auto gate = std::make_shared<Gate>();
    FComSessionReaper::hand([gate] {
        std::unique_lock<std::mutex> guard(gate->lock);
        gate->running = true;
        gate->changed.notify_all();
        // The wait releases the lock, which lets the test take it to read running and set open.
        // The 60 s limit ends the job even if the test returned early.
        gate->changed.wait_for(guard, std::chrono::seconds(60), [&] { return gate->open; });
    });
    {
        std::unique_lock<std::mutex> guard(gate->lock);
        // The job must be running before the short wait below, so that its false result comes from
        // a job in progress. The predicate also covers a notify sent before this wait began.
        ASSERT_TRUE(gate->changed.wait_for(guard, std::chrono::seconds(60), [&] { return gate->running; }));
    }
    // The gate is still shut, so the 50 ms run out with the job unfinished and the wait reports
    // false.
    EXPECT_FALSE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    {
        std::lock_guard<std::mutex> guard(gate->lock);
        gate->open = true;
    }
    gate->changed.notify_all();
    EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
}

}  // namespace
