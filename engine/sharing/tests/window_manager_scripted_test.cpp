// DestroySession against a packager that never reports its disconnection:
// the wait for the disconnected state runs out and the session is cut off.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "FComExtendedSession.h"
#include "FComRecordingTunnel.h"
#include "FComScriptedPackager.h"
#include "FRecordingWindowManager.h"
#include "TransportTestKit.h"

using namespace FSpace;
using namespace FSpace::Testing;
using FTest::FCapturedSystemLog;
using FTest::FRecordingWindowManager;

namespace {

// The scripted packager holding the session's transporter, as the real one does.
class OwningScriptedPackager : public FComScriptedPackager {
public:
    explicit OwningScriptedPackager(FComTransporter* transporter) : m_transporter(transporter) {}

private:
    FRef<FComTransporter> m_transporter;
};

// A client session on the scripted packager, with its connection changes kept.
class ScriptedClient : public FComExtendedSession {
public:
    using Self = ScriptedClient;

    // components() runs before the base class is built, which works because it is static and
    // touches no member. The subscription comes before startSessionThreads(), so a change raised
    // by those threads is not missed.
    explicit ScriptedClient(FSessionSettings& settings)
        : FComExtendedSession(L"scripted", false, settings, components())
    {
        ConnectionChange.add(new FEventDelegate<Self, FComSession, ConnectionChangeArg>(this, &Self::onChange));
        startSessionThreads();
    }
    ~ScriptedClient() override
    {
        // The threads stop while m_lock and m_changes still exist. Both are gone by the time the
        // base destructor runs, and onChange() uses them.
        stopSessionThreads();
        // The delegate passed here is a new object, so the match rests on its target and method,
        // not on its address.
        ConnectionChange.remove(new FEventDelegate<Self, FComSession, ConnectionChangeArg>(this, &Self::onChange));
    }

    // The cast holds because the factory in components() builds an OwningScriptedPackager whatever
    // arguments it gets.
    FComScriptedPackager& packager() { return static_cast<FComScriptedPackager&>(*Packager()); }
    // As a connection to a server would.
    void enterState(StateType state) { updateState(state); }
    std::vector<int> changes() const
    {
        // onChange() may run on a session thread, so callers get a copy made under the lock and
        // not a reference.
        std::lock_guard<std::mutex> guard(m_lock);
        return m_changes;
    }

private:
    static FComSessionComponents components()
    {
        FComSessionComponents c = deferredThreads();
        c.packager = [](FComTransporter* transporter, FRef<FEncProvider>, bool) {
            return FRef<IFComPackager>(new OwningScriptedPackager(transporter));
        };
        c.tunnel = [] { return FRef<FComSessionTunnel>(new FComRecordingTunnel()); };
        return c;
    }
    void onChange(FComSession*, ConnectionChangeArg& arg)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_changes.push_back(arg.connection);
    }

    mutable std::mutex m_lock;
    std::vector<int> m_changes;
};

TEST(WindowManagerScripted, AWithheldDisconnectionIsForcedAfterItsRounds)
{
    struct Case {
        bool shortWait;
        // The trailing comma in each text fixes the end of the number: "wait limit: 2," is not
        // found in "wait limit: 20,".
        const char* limit;
    };
    for (const Case c : {Case{true, "wait limit: 2,"}, Case{false, "wait limit: 102,"}}) {
        FSessionSettings settings;
        FReference<ScriptedClient> session(new ScriptedClient(settings));
        FRecordingWindowManager manager(std::chrono::milliseconds(10));
        manager.RegisterSession(session.get(), nullptr);
        // Takes the session out of the idle state, in which DestroySession would drop it at once
        // without any wait, as the next test shows.
        session->enterState(FComSession::StateConnected);

        FCapturedSystemLog log;
        ASSERT_TRUE(manager.DestroySession(session.get(), c.shortWait, true));
        EXPECT_TRUE(log.book().contains(c.limit)) << c.limit;
        EXPECT_TRUE(log.book().contains("FWindowManager::DestroySession: forcing disconnect, state: ")) << c.limit;
        EXPECT_EQ(session->State(), FComSession::StateDisconnected);
        const auto changes = session->changes();
        // The list is searched and not compared as a whole, so other changes raised during the
        // wait do not matter.
        EXPECT_NE(std::find(changes.begin(), changes.end(), 9), changes.end()) << c.limit;
        const auto calls = session->packager().connectionCalls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "disconnect"), calls.end()) << c.limit;
        // The forced path still runs the destruction hook, exactly once, unlike the immediate path
        // below.
        EXPECT_EQ(manager.destroyed().size(), 1u);
    }
}

TEST(WindowManagerScripted, AnIdleOrDisconnectedSessionGoesAtOnceWithoutTheHook)
{
    for (const FComSession::StateType state : {FComSession::StateIdle, FComSession::StateDisconnected}) {
        FSessionSettings settings;
        FReference<ScriptedClient> session(new ScriptedClient(settings));
        FRecordingWindowManager manager(std::chrono::milliseconds(10));
        int data = 0;
        manager.RegisterSession(session.get(), &data);
        ASSERT_TRUE(manager.ShowWindow(session.get(), nullptr, ewConnecting, {}));
        // A new session is already idle, so only the disconnected case has to be driven there, by
        // way of connected.
        if (state != FComSession::StateIdle) {
            session->enterState(FComSession::StateConnected);
            session->enterState(state);
        }
        // This message is looked for on standard output, not in the captured system log that the
        // forced path is checked against.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(manager.DestroySession(session.get(), false, true)) << state;
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "FWindowManager::DestroySession state is Uninit or Disconnected"),
                  std::string::npos)
            << state;
        EXPECT_TRUE(manager.destroyed().empty()) << state;
        EXPECT_FALSE(manager.IsRegistered(session.get())) << state;
        EXPECT_EQ(manager.WindowCount(), 0) << state;
        EXPECT_TRUE(session->packager().connectionCalls().empty()) << state;
        // Unsubscribed: a later error reaches the manager no more.
        FComSession::ErrorArg error;
        error.operation = 5;
        // The local reference keeps the session alive after DestroySession, so its event can still
        // be raised. A subscription left behind would show up as a display error.
        session->Error.raise(session.get(), error);
        EXPECT_TRUE(manager.displayErrors().empty()) << state;
    }
}

}  // namespace
