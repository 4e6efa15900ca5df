// The bridge's remaining core handlers on built, started, unconnected core
// sessions: a server's redirect rebuilding the core session (the number and
// server of each redirect text, services and window-manager entry moved, the
// old session retired), access changes by action, and update information by
// kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BridgeSession.h"
#include "FOCAccessRequest.h"
#include "FOCBinaryData.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "LogCapture.h"
#include "RecordingSessionDelegate.h"
#include "bridge_test_kit.h"

using namespace FSpace;

namespace {

constexpr auto kWait = std::chrono::seconds(60);

// The std::string is copied from the temporary narrow string before that is destroyed, so the
// caller gets no pointer into freed text.
std::string narrow(const FGStr<wchar_t>& text)
{
    return FGStr<char>(text.c_str()).c_str();
}

// Prints an address with "%p" to rebuild the text expected in the DestroySession log line. The 32
// characters hold a 64-bit address: "0x", sixteen digits and the terminator need 19.
std::string pointerText(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

using kmo_bridge_test::ParkedService;

// Builds the bridge directly with create_client_session and owns it. The facade was not made by
// sessionAsClient; it serves here to carry the three recording delegates to which the bridge's
// events go.
class BridgeHandlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        // Started, the core's events reach the bridge; it finds no server.
        Customization& configuration = settings->getSettingsClass();
        configuration.strServerList = FGStr<wchar_t>();
        configuration.strServerListURL = FGStr<wchar_t>();
        configuration.strStartParametersClient = FGStr<wchar_t>(L"/transport:tcp");
        manager = FOCWindowManager::windowManagerFor({});
        // The delegates are set before the bridge is built and started, so they are in place for
        // its first events.
        facade->setDelegate(delegate);
        facade->setAccessDelegate(access);
        facade->setAutoUpdateDelegate(updates);
        bridge.reset(session::create_client_session(L"alice", L"12345", L"secret", facade, configuration,
                                                    manager->getWindowManager(), L"", L""));
        bridge->start();
    }
    void TearDown() override
    {
        // Deleting the bridge closes it if a test left it open. This has to come before the wait,
        // and while the settings, manager and delegates it was given still exist.
        bridge.reset();
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + kWait));
    }

    // Counts exact matches of the whole event text. Both iterators come from one local copy, so
    // events recorded meanwhile cannot disturb the count.
    size_t count(const std::string& event) const
    {
        const auto events = delegate->events();
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }

    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(2)};
    FRef<FOCSettings> settings;
    std::shared_ptr<FOCWindowManager> manager;
    std::shared_ptr<FOCSession> facade = std::make_shared<FOCSession>();
    std::shared_ptr<Testing::RecordingSessionDelegate> delegate = std::make_shared<Testing::RecordingSessionDelegate>();
    std::shared_ptr<Testing::RecordingAccessDelegate> access = std::make_shared<Testing::RecordingAccessDelegate>();
    std::shared_ptr<Testing::RecordingAutoUpdateDelegate> updates =
        std::make_shared<Testing::RecordingAutoUpdateDelegate>();
    // Declared last, so it is destroyed before the facade and the manager it was built with.
    std::unique_ptr<session> bridge;
};

// Runs the bridge's handler on the test's own thread, so the effects can be checked as soon as
// this returns.
void redirect(const FReference<FComExtendedSession>& core, const wchar_t* text)
{
    FComSession::RedirectReceivedArg arg;
    arg.strRedirect = FGStr<wchar_t>(text);
    core->RedirectReceived.raise(core.get(), arg);
}

TEST_F(BridgeHandlers, EachRedirectMovesTheBridgeAndItsServicesToANewCoreSession)
{
    // Kept for the whole test: after the loop a late redirect is raised on this session, which the
    // bridge gave up in the first round.
    const FReference<FComExtendedSession> first = bridge->sessionRef();
    std::vector<FReference<FComSessionService>> services;
    // The services are attached once, to the first session. Each round then has to carry the same
    // three objects over, and their different numbers let the Guid lookup below tell them apart.
    for (uint32_t n = 1; n <= 3; ++n) {
        services.emplace_back(new ParkedService(n));
        ASSERT_TRUE(first->attachService(services.back()));
    }
    struct Case {
        const wchar_t* text;
        int32_t number;
        const char* server;
    };
    // The number is the run of digits at the start: "12ab34" gives 12, and "@x" or an empty text
    // gives 0. 99999999999 does not fit into 32 bits and also gives 0, yet its server "big" is
    // still taken.
    const Case cases[] = {
        {L"4711@srv2", 4711, "srv2"},
        // No server: none is given to the new session.
        {L"4711", 4711, ""},
        // A bare "@" gives the empty server.
        {L"4711@", 4711, ""},
        {L"@x", 0, "x"},
        {L"", 0, ""},
        {L"12ab34", 12, ""},
        {L"99999999999@big", 0, "big"},
    };
    // Runs on across the cases, because the delegate's record is not emptied between them.
    size_t restarts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        // Holding the replaced session lets the test look at it after the redirect, and keeps its
        // address from being given to the new one.
        const FReference<FComExtendedSession> old = bridge->sessionRef();
        // A new capture for each round, so a log line from an earlier redirect cannot satisfy the
        // checks.
        Testing::LogCapture log;
        redirect(old, c.text);
        const FReference<FComExtendedSession> core = bridge->sessionRef();
        ASSERT_TRUE(core);
        ASSERT_NE(core.get(), old.get());
        EXPECT_EQ(bridge->sessionId(), c.number);
        EXPECT_EQ(core->ID(), c.number);
        EXPECT_EQ(narrow(core->RedirectedServer()), c.server);
        // The window manager holds the new session in the old one's place,
        // and was asked to destroy the old one, which it no longer knew.
        EXPECT_TRUE(manager->getWindowManager()->IsRegistered(core.get()));
        EXPECT_FALSE(manager->getWindowManager()->IsRegistered(old.get()));
        EXPECT_EQ(manager->getWindowManager()->SessionCount(), 1);
        EXPECT_TRUE(log.contains("Redirect Received!"));
        EXPECT_TRUE(log.contains("DestroySession(" + pointerText(old.get()) + ")"));
        // Every service rides on the new session, once.
        EXPECT_EQ(old->ServiceCount(), 0);
        ASSERT_EQ(core->ServiceCount(), 3);
        for (const auto& service : services) {
            // The service hands back its session as the base type, so the new core session is cast
            // to the same type before the pointers are compared.
            EXPECT_EQ(service->Session().get(), static_cast<FComSession*>(core.get()));
            EXPECT_EQ(core->getService(service->Guid()).get(), service.get());
        }
        // Exactly one restart for each redirect: one too many fails here as well as a missing one.
        EXPECT_EQ(count("restartDesktopSharing"), ++restarts);
        EXPECT_TRUE(bridge->accessControl());
    }
    // The first session's events no longer reach the bridge.
    const FReference<FComExtendedSession> current = bridge->sessionRef();
    // Had the bridge stayed subscribed to the first session, this would replace the current
    // session and add a restart.
    redirect(first, L"5555@late");
    EXPECT_EQ(bridge->sessionRef().get(), current.get());
    EXPECT_EQ(count("restartDesktopSharing"), restarts);
}

TEST_F(BridgeHandlers, AClosedBridgeIgnoresARedirect)
{
    // Taken before the close, since the bridge gives out no core session afterwards and the
    // redirect needs one to be raised on.
    const FReference<FComExtendedSession> core = bridge->sessionRef();
    ASSERT_TRUE(bridge->closeSession(false, true));
    Testing::LogCapture log;
    redirect(core, L"4711@srv2");
    EXPECT_FALSE(bridge->sessionRef());
    EXPECT_EQ(count("restartDesktopSharing"), 0u);
    EXPECT_EQ(manager->getWindowManager()->SessionCount(), 0);
}

TEST_F(BridgeHandlers, AccessChangesReachTheAccessDelegateByAction)
{
    const FReference<FComAccessControl> control = bridge->accessControl();
    ASSERT_TRUE(control);
    struct Case {
        int action;
        const char* expected;  // empty: no call
    };
    // Action 1 is a request and 2 a revocation. The first row comes twice because a repeated
    // request must be reported again, not merged with the one before. Actions 0 and 3 reach no
    // delegate, and of these only 3 leaves the log line about an unknown action.
    const Case cases[] = {{1, "request 5 o#p"}, {1, "request 5 o#p"}, {2, "revoke 5 o#p"}, {0, ""}, {3, ""}};
    const FComSessionStateKey key = makeStateKey(L"o#p", 3, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        Testing::LogCapture log;
        // The delegate's texts pile up over the rounds, so each round checks the growth: by one
        // for a call, by none for an ignored action.
        const size_t before = access->texts().size();
        FComAccessControl::AccessChangedArg arg{key, c.action, 5};
        control->AccessChanged.raise(control.get(), arg);
        const auto texts = access->texts();
        if (c.expected[0] == 0) {
            EXPECT_EQ(texts.size(), before);
        } else {
            ASSERT_EQ(texts.size(), before + 1);
            EXPECT_EQ(texts.back(), c.expected);
            // The request object must lead back to the very access control that raised the change,
            // so that an answer goes to the right one.
            EXPECT_EQ(access->requests().back()->accessControl().get(), control.get());
        }
        EXPECT_EQ(log.contains("Unknown Action in Access Control: 3"), c.action == 3);
    }
    // Closed, the bridge lets its access control go.
    ASSERT_TRUE(bridge->closeSession(false, true));
    EXPECT_FALSE(bridge->accessControl());
}

TEST_F(BridgeHandlers, UpdateInformationReachesTheUpdateDelegateByKind)
{
    const FReference<FComExtendedSession> core = bridge->sessionRef();
    // Three bytes, which is where the 3 in the expected "finished 3" comes from.
    FOCBinaryData::Buffer package(new TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>("pkg"), 3));
    struct Case {
        int32_t kind;
        const char* expected;  // empty: no call
    };
    // The expected texts show what each kind passes on: 1 and 5 the text, 2 the two byte counts, 3
    // the size of the package, 4 the reason and the text. Kind 6 is unknown and is only logged.
    const Case cases[] = {
        {1, "begin https://u/setup.app"}, {2, "progress"}, {3, "finished 3"}, {4, "failed -5 bad"},
        {5, "rejected bad"},              {6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Testing::LogCapture log;
        const size_t before = updates->texts().size();
        // All fields are filled for every kind, so a handler that reads a field not meant for its
        // kind shows up in the text.
        FComDownloadSession::AutoUpdateInfoArg arg;
        arg.kind = c.kind;
        arg.text = FGStr<wchar_t>(c.kind == 1 ? L"https://u/setup.app" : L"bad");
        arg.reason = -5;
        arg.data = package;
        arg.total = 300;
        arg.received = 100;
        core->AutoUpdateInfo.raise(core.get(), arg);
        const auto texts = updates->texts();
        if (c.expected[0] == 0) {
            EXPECT_EQ(texts.size(), before);
            EXPECT_TRUE(log.contains("Update info ignored: 6"));
        } else {
            ASSERT_EQ(texts.size(), before + 1);
            EXPECT_EQ(texts.back(), c.expected);
        }
    }
    // Received, then total; the package is handed on without a copy.
    EXPECT_EQ(updates->progress(), (std::vector<std::pair<uint32_t, uint32_t>>{{100u, 300u}}));
    ASSERT_TRUE(updates->data());
    EXPECT_EQ(updates->data()->bytes(), package->Data());
}

}  // namespace
