// Redirects under threads: the user interface's queries while a core thread
// rebuilds the bridge's core session, and a close that comes while
// redirects keep arriving.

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

// Raises the redirect event on the calling thread, with the core session as its own sender. The
// tests count on the bridge having finished with the redirect when this returns: they ask for the
// new core session right after it.
void redirect(const FReference<FComExtendedSession>& core, const std::wstring& text)
{
    FComSession::RedirectReceivedArg arg;
    arg.strRedirect = FGStr<wchar_t>(text.c_str());
    core->RedirectReceived.raise(core.get(), arg);
}

class RedirectThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        // No server to go to: each started session gives up at once.
        settings->getSettingsClass().strServerList = FGStr<wchar_t>();
        settings->getSettingsClass().strServerListURL = FGStr<wchar_t>();
        settings->getSettingsClass().strStartParametersClient = FGStr<wchar_t>(L"/transport:tcp");
        facade = FOCSession::sessionAsClient("alice", "12345", "", settings, manager, "", "");
        facade->setDelegate(delegate);
        facade->start();
    }
    void TearDown() override
    {
        // Each test must have closed its facade by now. The wait runs while the fixture's members
        // still exist, so the closing work does not outlive the window manager and the delegate.
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(120)));
    }

    // Declared first and so destroyed last, after the facade and the window manager.
    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(2)};
    FRef<FOCSettings> settings;
    std::shared_ptr<FOCWindowManager> manager = FOCWindowManager::windowManagerFor({});
    std::shared_ptr<Testing::RecordingSessionDelegate> delegate = std::make_shared<Testing::RecordingSessionDelegate>();
    std::shared_ptr<FOCSession> facade;
};

TEST_F(RedirectThreads, QueriesWhileTheCoreSessionIsReplaced)
{
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::thread queries([&] {
        while (!stop.load()) {
            (void)facade->state();
            (void)facade->isOnline();
            (void)facade->getSessionType();
            (void)facade->numberOfClients();
            (void)facade->isClientMaster(facade->getLocalClientId());
            (void)facade->getSessionInformation();
            (void)facade->getClients();
            (void)facade->canRenameClient(1);
            (void)facade->isClientDead(1);
            (void)facade->getPermissionForKey_forGroup("ChatAllowed", "ActiveUser");
            (void)facade->description();
            // The local reference keeps this core session alive for the ID call, even when a
            // redirect replaces it in between.
            if (const auto core = facade->getFComSession()) {
                (void)core->ID();
                // Counts the rounds that met a core session, so that the check after the loop
                // shows the queries did run against one.
                ++answered;
            }
        }
    });
    constexpr int kRedirects = 20;
    for (int i = 0; i < kRedirects; ++i) {
        // Held until the round ends. The old session's address therefore cannot be reused for the
        // new one, and comparing the two pointers below is meaningful.
        const FReference<FComExtendedSession> core = facade->getFComSession();
        ASSERT_TRUE(core);
        // Redirects arrive on a core thread, not the one that queries.
        std::thread raiser([&] { redirect(core, std::to_wstring(20000 + i) + L"@srv" + std::to_wstring(i)); });
        raiser.join();
        EXPECT_NE(facade->getFComSession().get(), core.get());
    }
    stop.store(true);
    queries.join();
    EXPECT_GT(answered.load(), 0);
    // The last round has i = 19 and sends "20019@srv19", so the number left is 20019. After twenty
    // replacements the window manager still counts one session.
    EXPECT_EQ(facade->getFComSession()->ID(), 20000 + kRedirects - 1);
    EXPECT_EQ(manager->getWindowManager()->SessionCount(), 1);
    EXPECT_TRUE(facade->closeSession(true));
}

TEST_F(RedirectThreads, ACloseAmongRedirectsLeavesNoSessionBehind)
{
    std::atomic<bool> stop{false};
    std::atomic<int> raised{0};
    std::thread raiser([&] {
        FReference<FComExtendedSession> core = facade->getFComSession();
        while (!stop.load() && core) {
            redirect(core, L"4711@srv");
            ++raised;
            // The one after, or the last one when the facade let go.
            if (const auto next = facade->getFComSession()) {
                core = next;
            }
        }
    });
    // Lets five redirects through first, so that the close falls into a running stream and not
    // before it.
    while (raised.load() < 5) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(facade->closeSession(true));
    // The raiser is stopped only after this wait, so redirects keep coming during the closing work
    // and after it.
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(120)));
    stop.store(true);
    raiser.join();
    // No redirect made a session after the close took the bridge's last.
    EXPECT_EQ(manager->getWindowManager()->SessionCount(), 0);
    EXPECT_FALSE(facade->getFComSession());
}

}  // namespace
