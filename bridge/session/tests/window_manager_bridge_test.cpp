// The bridge's window manager: each hook of the core window manager becomes
// one dictionary for the facade's delegate, with the hook's own result.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComExtendedSession.h"
#include "FOCWindowManager.h"
#include "FSessionSettings.h"
#include "bridge_test_kit.h"

using namespace FSpace;

namespace {

using Recorder = kmo_bridge_test::RecordingWindowDelegate;

// Opens the hooks to the test, as the core manager calls them.
class HookedManager : public window_manager {
public:
    using window_manager::onSessionDestroyed;
    using window_manager::onSetError;
    using window_manager::onWindowStateChanging;
    using window_manager::window_manager;
};

// Each test calls the hooks on a manager made for the facade and reads from the recorder what came
// out at the delegate. The fixture holds its own reference to the recorder, so it can still be
// read after the facade is gone.
class WindowManagerBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        facade = FOCWindowManager::windowManagerFor(recorder);
        hooks = FRef<HookedManager>(new HookedManager(facade));
    }
    // The hooks reach the facade of the manager they were made for.
    FWindowManager::NotifyData notice(int kind, sWindowState requested, sWindowState current)
    {
        // The kind comes as a plain number, so the case tables can use the same value for the
        // input and for the expected "windowType". The exchange data stays unset unless the caller
        // adds it.
        FWindowManager::NotifyData data;
        data.eWindowType = static_cast<eWindow>(kind);
        data.requested = requested;
        data.current = current;
        return data;
    }

    FSessionSettings settings;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<FOCWindowManager> facade;
    FRef<HookedManager> hooks;
};

// A null key gives an object without entries, which is not the same as the null reference that {}
// stands for in the case table.
FRef<FWindowExchangeData> exchange(const wchar_t* key, const wchar_t* value)
{
    FRef<FWindowExchangeData> data(new FWindowExchangeData());
    if (key != nullptr) {
        data->SetValue(key, value);
    }
    return data;
}

TEST_F(WindowManagerBridge, StateChangesBecomeDictionaries)
{
    // The two numbers of a window state are visibility and access. A requested 0 means "take the
    // current value", separately for each: {0, 2} over {1, 1} gives visibility 1 and access 2. The
    // hook's result and the sending are separate columns because the login window is reported to
    // the delegate and still refused.
    struct Case {
        const char* name;
        int kind;
        sWindowState requested, current;
        FRef<FWindowExchangeData> data;
        bool result, sent;
        int64_t visibility, access;
        const char* extra;  // null: no "windowExtraData" key
    };
    // If either value is 0 in both states, nothing is sent and the hook answers false, even when
    // the other value is set. Kind 10 always carries extra data: the "PIN" entry, or "NOPIN" when
    // the exchange data or that entry is absent. Kind 4 gets no such key even if a PIN is
    // supplied.
    const Case cases[] = {
        {"both visibilities 0", 3, {0, 2}, {0, 1}, {}, false, false, 0, 0, nullptr},
        {"both accesses 0", 3, {1, 0}, {2, 0}, {}, false, false, 0, 0, nullptr},
        {"visibility from the current state", 3, {0, 2}, {1, 1}, {}, true, true, 1, 2, nullptr},
        {"access from the current state", 3, {2, 0}, {1, 1}, {}, true, true, 2, 1, nullptr},
        {"login window reported, refused", 8, {1, 2}, {0, 0}, {}, false, true, 1, 2, nullptr},
        {"PIN without exchange data", 10, {1, 2}, {0, 0}, {}, true, true, 1, 2, "NOPIN"},
        {"PIN without the key", 10, {1, 2}, {0, 0}, exchange(L"Other", L"x"), true, true, 1, 2, "NOPIN"},
        {"PIN with its value", 10, {1, 2}, {0, 0}, exchange(L"PIN", L"482 913"), true, true, 1, 2, "482 913"},
        {"other kind ignores a PIN", 4, {1, 1}, {0, 0}, exchange(L"PIN", L"1"), true, true, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        FWindowManager::NotifyData data = notice(c.kind, c.requested, c.current);
        data.data = c.data;
        EXPECT_EQ(hooks->onWindowStateChanging(data), c.result);
        if (!c.sent) {
            EXPECT_TRUE(recorder->states().empty());
            continue;
        }
        // This must be a fatal check, as front() on an empty list is undefined. A count of exactly
        // one also catches a change reported twice.
        ASSERT_EQ(recorder->states().size(), 1u);
        // The whole dictionary is compared, so a surplus or missing key fails as well as a wrong
        // value. The session id is 0 because the notice names no session.
        FOCDictionary expected{{"windowType", int64_t{c.kind}},
                               {"windowVisibility", c.visibility},
                               {"windowAccess", c.access},
                               {"sessionId", int64_t{0}}};
        if (c.extra != nullptr) {
            expected.emplace("windowExtraData", std::string(c.extra));
        }
        EXPECT_EQ(recorder->states().front(), expected);
    }
}

TEST_F(WindowManagerBridge, ADestroyedSessionIsReportedUnlessItsJoinFailed)
{
    FReference<FComExtendedSession> joined(new FComExtendedSession(L"pw", true, settings));
    FReference<FComExtendedSession> failed(new FComExtendedSession(L"pw", true, settings));
    // A join error other than 0 is what marks this session as one that never got in.
    failed->LastJoinError(9);
    // The failed session goes first, so the empty list proves it was left out. Afterwards the
    // single id 0 can only come from the joined one. The hook answers true for both.
    EXPECT_TRUE(hooks->onSessionDestroyed(failed.get(), nullptr));
    EXPECT_TRUE(recorder->destroyed().empty());
    EXPECT_TRUE(hooks->onSessionDestroyed(joined.get(), nullptr));
    EXPECT_EQ(recorder->destroyed(), std::vector<int32_t>{0});
}

TEST_F(WindowManagerBridge, OnlyErrorsWithoutADialogOfTheirOwnReachTheDelegate)
{
    // The reason and the code differ in the rows that matter, so a mix-up of the two would show.
    struct Case {
        const char* name;
        int mode;
        const wchar_t* text;
        int reason, code;
        const char* errorText;  // null: nothing sent
    };
    // Only dkNone reaches the delegate; the three dialog modes send nothing. An empty text is
    // replaced by the code in decimal, not by the reason: reason 3 with code -2 gives "-2", and
    // code 0 still gives "0".
    const Case cases[] = {
        {"empty text gives the code", FErrorController::dkNone, L"", 3, -2, "-2"},
        {"code 0", FErrorController::dkNone, L"", 0, 0, "0"},
        {"text kept", FErrorController::dkNone, L"Server full", 7, 12, "Server full"},
        {"modal", FErrorController::dkModal, L"x", 1, 1, nullptr},
        {"join text", FErrorController::dkModalJoinText, L"x", 1, 1, nullptr},
        {"modeless", FErrorController::dkModeless, L"x", 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is shared by all rows, so without this the count of one below would fail
        // from the second sent row on.
        recorder->clear();
        FWindowManager::DisplayErrorArg arg;
        arg.desc.iMode = c.mode;
        arg.desc.strDescription = c.text;
        arg.desc.iReason = c.reason;
        arg.desc.iCode = c.code;
        hooks->onSetError(nullptr, arg, nullptr);
        if (c.errorText == nullptr) {
            EXPECT_TRUE(recorder->errors().empty());
            continue;
        }
        ASSERT_EQ(recorder->errors().size(), 1u);
        EXPECT_EQ(recorder->errors().front(), (FOCDictionary{{"ErrorText", std::string(c.errorText)},
                                                           {"Reason", int64_t{c.reason}},
                                                           {"Code", int64_t{c.code}}}));
    }
}

TEST_F(WindowManagerBridge, AfterTheFacadeIsGoneEveryHookKeepsItsResult)
{
    // Drops the fixture's reference while the manager made for the facade lives on. The hooks must
    // then cope with a facade that no longer exists.
    facade.reset();
    FWindowManager::NotifyData pin = notice(10, {1, 2}, {0, 0});
    // The results are those of the case table with a living facade: true for kind 10, false for
    // the login window. They do not depend on anyone listening.
    EXPECT_TRUE(hooks->onWindowStateChanging(pin));
    FWindowManager::NotifyData login = notice(8, {1, 2}, {0, 0});
    EXPECT_FALSE(hooks->onWindowStateChanging(login));
    FReference<FComExtendedSession> joined(new FComExtendedSession(L"pw", true, settings));
    EXPECT_TRUE(hooks->onSessionDestroyed(joined.get(), nullptr));
    FWindowManager::DisplayErrorArg arg;
    // dkNone is the mode that would be delivered, so the empty error list below really shows that
    // the facade is gone and not that the mode was filtered.
    arg.desc.iMode = FErrorController::dkNone;
    hooks->onSetError(nullptr, arg, nullptr);
    EXPECT_TRUE(recorder->states().empty());
    EXPECT_TRUE(recorder->destroyed().empty());
    EXPECT_TRUE(recorder->errors().empty());
}

}  // namespace
