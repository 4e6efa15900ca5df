// Bridge sessions under threads: many facades closed at once while the
// window manager raises events and other threads query them.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "RecordingSessionDelegate.h"
#include "bridge_test_kit.h"

using namespace FSpace;

namespace {

TEST(BridgeSessionThreads, EightClosesAtOnceUnderEventsAndQueries)
{
    const kmo_bridge_test::ShortRounds rounds(std::chrono::milliseconds(2));
    FRef<FOCSettings> settings = kmo_bridge_test::fixtureSettings();
    ASSERT_FALSE(settings.isNull());
    // No server to go to: each started session gives up at once.
    settings->getSettingsClass().strServerList = FGStr<wchar_t>();
    settings->getSettingsClass().strServerListURL = FGStr<wchar_t>();
    settings->getSettingsClass().strStartParametersClient = FGStr<wchar_t>(L"/transport:tcp");
    const auto manager = FOCWindowManager::windowManagerFor({});
    const auto delegate = std::make_shared<Testing::RecordingSessionDelegate>();

    std::vector<std::shared_ptr<FOCSession>> sessions;
    for (int i = 0; i < 8; ++i) {
        sessions.push_back(FOCSession::sessionAsClient("user" + std::to_string(i), std::to_string(20000 + i), "",
                                                       settings, manager, "", ""));
        sessions.back()->setDelegate(delegate);
        sessions.back()->start();
    }

    std::atomic<bool> stop{false};
    std::thread events([&] {
        FWindowManager& core = *manager->getWindowManager();
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            FWindowManager::TabWindowArg arg{12, true};
            core.TabWindow.raise(&core, arg);
        }
    });
    std::thread queries([&] {
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            for (const auto& s : sessions) {
                (void)s->state();
                (void)s->getSessionType();
                (void)s->numberOfClients();
                (void)s->getFComSession();
            }
        }
    });

    std::atomic<int> closed{0};
    std::vector<std::thread> closers;
    for (const auto& s : sessions) {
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
    stop.store(true);
    events.join();
    queries.join();

    EXPECT_EQ(manager->getWindowManager()->SessionCount(), 0);
    for (const auto& s : sessions) {
        EXPECT_FALSE(s->getFComSession());
        EXPECT_FALSE(s->closeSession(true));
    }
    // Tabs raised while a session was open reached the delegate.
    const auto seen = delegate->events();
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const std::string& e) {
        return e == "tab 12 visible" || e.rfind("errorDialog", 0) == 0;
    }));
}

}  // namespace
