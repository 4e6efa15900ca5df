// The window manager on real, unconnected client sessions: the rule table
// written from its description in words, the edge cases of showing and
// closing, the session-event handlers and the permission binding.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "FRecordingWindowManager.h"
#include "FWindowManager.h"
#include "FLog.h"
#include "TransportTestKit.h"
#include "extended_session_support.h"

using namespace FSpace;
using FSpace::Testing::ExtendedClient;
using FTest::FCapturedSystemLog;
using FTest::FRecordingWindowManager;

namespace {

using Requested = std::tuple<int, int, int>;  // kind, visibility, blocking

// Drops the pointers and the current state from each proposal but keeps the order, so one
// comparison checks both what was requested and in which sequence.
std::vector<Requested> requestsOf(const std::vector<FRecordingWindowManager::Proposal>& proposals)
{
    std::vector<Requested> out;
    for (const auto& p : proposals) {
        out.emplace_back(p.kind, p.requested.iVisibility, p.requested.iBlocking);
    }
    return out;
}

// The flag decides how join failures are treated: the tests below expect a session made with true
// to close silently on some codes, and one made with false to display them.
FReference<ExtendedClient> makeSession(bool startedAsClient = true)
{
    FSessionSettings settings;
    return FReference<ExtendedClient>(new ExtendedClient(startedAsClient, settings));
}

// What the description in words says about showing a kind.
struct Words {
    std::vector<int> refusedBy;     // visible windows of these kinds refuse it
    std::vector<int> targets;       // prepared first, in this order
    // Visibility comes first, then blocking. In visibility 1 is visible and 2 invisible; in
    // blocking 1 is non-blocking and 2 blocking; 0 leaves that half as it is. So {0, 2} blocks a
    // window without hiding it, and {2, 0} hides it without touching its blocking.
    sWindowState newState;          // what the targets are changed to
    // When set, a target with a record is prepared even if it is invisible; otherwise invisible
    // targets are skipped.
    bool whateverVisibility = false;
};

// Each row is keyed by the kind being shown. Row 3, for example, says that a visible 8, 7, 1 or 10
// refuses it and that a visible 5 is hidden first. Kinds 4 and 5 have no row, so at() throws for
// them; expectedShow() is called with keys of this table only.
const std::map<int, Words>& words()
{
    static const std::map<int, Words> table = {
        {8, {{7, 1, 2, 10}, {4, 3, 5}, {0, 2}, false}},
        {7, {{1, 2, 10}, {8, 4, 3, 5}, {0, 2}, false}},
        {1, {{10}, {8, 4, 3, 5, 7, 2}, {2, 0}, false}},
        {2, {{1}, {8, 4, 3, 5, 7, 10}, {0, 2}, true}},
        {3, {{8, 7, 1, 10}, {5}, {2, 0}, false}},
        {10, {{8, 7, 1, 3}, {}, {0, 0}, false}},
        {6, {{}, {3, 8, 4, 2, 5, 7, 1, 10}, {2, 0}, false}},
    };
    return table;
}

// Includes 4 and 5, which have no row of their own but appear in the rows of others. A kind
// missing here would be left out of statesOf() and so out of the expectations.
const int kAllKinds[] = {1, 2, 3, 4, 5, 6, 7, 8, 10};

// The proposals that showing kind makes, given the states of the windows
// present; empty with refused set when it is refused.
std::vector<Requested> expectedShow(int kind, const std::map<int, sWindowState>& windows, bool& refused)
{
    refused = false;
    // The rules count only while some window is visible. With none visible, the result is the
    // single proposal for the shown kind, even if a refusing kind has an invisible record.
    bool anyVisible = false;
    for (const auto& [k, state] : windows) {
        anyVisible = anyVisible || state.iVisibility == 1;
    }
    std::vector<Requested> out;
    if (anyVisible) {
        const Words& w = words().at(kind);
        // Refusal is settled before any target is looked at, so a refused show yields no proposals
        // at all, not even preparations.
        for (int other : w.refusedBy) {
            auto found = windows.find(other);
            if (found != windows.end() && found->second.iVisibility == 1) {
                refused = true;
                return {};
            }
        }
        // The order follows the target list of the row, not the order in which the windows were
        // shown.
        for (int target : w.targets) {
            auto found = windows.find(target);
            if (found != windows.end() && (w.whateverVisibility || found->second.iVisibility == 1)) {
                out.emplace_back(target, w.newState.iVisibility, w.newState.iBlocking);
            }
        }
    }
    // The shown window comes last, after its targets. Showing 3 while 5 is visible gives {5, 2, 0}
    // and then {3, 1, 0}.
    out.emplace_back(kind, 1, 0);
    return out;
}

// Looks in one direction only, from the shown kind to the other. A caller that needs both
// directions has to ask twice. A kind without a row interacts with nothing here, hence find() and
// not at().
bool interacts(int shown, int other)
{
    auto found = words().find(shown);
    if (found == words().end()) {
        return false;
    }
    const Words& w = found->second;
    return std::count(w.refusedBy.begin(), w.refusedBy.end(), other) != 0 ||
           std::count(w.targets.begin(), w.targets.end(), other) != 0;
}

// A kind without a record is left out of the map, which keeps an absent window distinct from an
// invisible one.
std::map<int, sWindowState> statesOf(const FWindowManager& manager, FComExtendedSession* session)
{
    std::map<int, sWindowState> out;
    for (int kind : kAllKinds) {
        sWindowState state;
        if (manager.WindowRecord(session, static_cast<eWindow>(kind), state)) {
            out[kind] = state;
        }
    }
    return out;
}

// Runs each kind that has a row against each other kind in three conditions and compares the
// manager with expectedShow(). The expectation is computed from the states read back from the
// manager, so setup steps need not reach a particular state.
TEST(WindowManagerRules, ShowingFollowsTheRulesInWords)
{
    const auto session = makeSession();
    int data = 0;
    enum class Other { Visible, Invisible, Absent };
    for (const auto& [kind, ignored] : words()) {
        for (int other : kAllKinds) {
            if (other == kind) {
                continue;
            }
            // A visible window that neither the shown nor the other kind
            // touches, so that the rules apply to an invisible or absent other.
            int anchor = 0;
            // For kind 3 and other 5 the search settles on 4: 1 and 2 both touch 5, and 3 is the
            // shown kind. For kind 8 nothing qualifies, since its row names every other kind but
            // 6, and 6 touches all of them. The anchor then stays 0, and an invisible or absent
            // other leaves no window visible.
            for (int candidate : kAllKinds) {
                if (candidate != kind && candidate != other && !interacts(other, candidate) &&
                    !interacts(candidate, other) && !interacts(kind, candidate)) {
                    anchor = candidate;
                    break;
                }
            }
            for (Other how : {Other::Visible, Other::Invisible, Other::Absent}) {
                FRecordingWindowManager manager;
                manager.RegisterSession(session.get(), &data);
                if (anchor != 0) {
                    ASSERT_TRUE(manager.ShowWindow(session.get(), nullptr, static_cast<eWindow>(anchor), {}));
                }
                if (how != Other::Absent) {
                    manager.ShowWindow(session.get(), nullptr, static_cast<eWindow>(other), {});
                    // Closing leaves an invisible record behind, whereas an absent window has no
                    // record.
                    if (how == Other::Invisible) {
                        manager.CloseWindow(session.get(), static_cast<eWindow>(other));
                    }
                }
                // Taken before the show under test; clear() then drops the proposals made by the
                // setup, so that only those of that show are compared.
                const auto before = statesOf(manager, session.get());
                manager.clear();
                bool refused = false;
                const auto expected = expectedShow(kind, before, refused);
                const bool shown = manager.ShowWindow(session.get(), nullptr, static_cast<eWindow>(kind), {});
                const std::string where = "show " + std::to_string(kind) + ", other " + std::to_string(other) +
                                          " " + std::to_string(static_cast<int>(how)) + ", anchor " +
                                          std::to_string(anchor);
                EXPECT_EQ(shown, !refused) << where;
                EXPECT_EQ(requestsOf(manager.proposals()), expected) << where;
                sWindowState state;
                // The kind was not shown before on this manager, so a record can come only from
                // this call. A refused show must not leave one.
                EXPECT_EQ(manager.WindowRecord(session.get(), static_cast<eWindow>(kind), state), !refused) << where;
            }
        }
    }
}

// --- Edge cases of showing and closing ------------------------------------------

class WindowManagerCase : public ::testing::Test {
protected:
    void SetUp() override { manager.RegisterSession(session.get(), &sessionData); }

    bool show(eWindow kind, void* windowData = nullptr) { return manager.ShowWindow(session.get(), windowData, kind, {}); }
    // A missing record fails the test without stopping it, and the default state is returned.
    sWindowState state(eWindow kind)
    {
        sWindowState s;
        EXPECT_TRUE(manager.WindowRecord(session.get(), kind, s)) << kind;
        return s;
    }
    FList<sWindowStateChange> changesOf(eWindow kind)
    {
        FList<sWindowStateChange> changes;
        sWindowState ignored;
        EXPECT_TRUE(manager.WindowRecord(session.get(), kind, ignored, &changes)) << kind;
        return changes;
    }

    // Members are destroyed in reverse order, so the manager goes before the session registered
    // with it and before the data it was given a pointer to.
    FReference<ExtendedClient> session = makeSession();
    int sessionData = 0;
    FRecordingWindowManager manager;
};

// A visible login window would refuse the session window. Once closed it no longer counts, and the
// show makes one proposal.
TEST_F(WindowManagerCase, WithNoVisibleWindowEveryShowIsAllowedWithoutPreparation)
{
    // A refusing kind exists but is not visible.
    ASSERT_TRUE(show(ewLogin));
    ASSERT_TRUE(manager.CloseWindow(session.get(), ewLogin));
    manager.clear();
    int windowData = 0;
    EXPECT_TRUE(show(ewSession, &windowData));
    const auto proposals = manager.proposals();
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].kind, ewSession);
    EXPECT_EQ(proposals[0].windowData, &windowData);
    EXPECT_EQ(proposals[0].sessionData, &sessionData);
    EXPECT_EQ(proposals[0].session, session.get());
    // The proposal already carries a current state for a window that was not shown before: a new
    // record starts out invisible and non-blocking.
    EXPECT_EQ(proposals[0].current, scwsInvisible_NonBlocking);
    // The request names visibility alone; the blocking half of the resulting state is the one the
    // record already had.
    EXPECT_EQ(proposals[0].requested, scwsVisible);
    EXPECT_FALSE(proposals[0].hasData);
    EXPECT_EQ(state(ewSession), scwsVisible_NonBlocking);
}

TEST_F(WindowManagerCase, AVisibleKindIsNotShownAgainAndARefusedKindGetsNoRecord)
{
    int first = 0;
    int second = 0;
    ASSERT_TRUE(show(ewSession, &first));
    manager.clear();
    // A second show of a visible window returns false and does not even ask again.
    EXPECT_FALSE(show(ewSession, &second));
    EXPECT_TRUE(manager.proposals().empty());

    // The PIN window is refused while the session window is visible.
    EXPECT_FALSE(show(ewPin));
    EXPECT_TRUE(manager.proposals().empty());
    sWindowState ignored;
    EXPECT_FALSE(manager.WindowRecord(session.get(), ewPin, ignored));

    // A record keeps its first window data.
    ASSERT_TRUE(manager.CloseWindow(session.get(), ewSession));
    manager.clear();
    ASSERT_TRUE(show(ewSession, &second));
    // The second show passed other data, yet the proposal carries the pointer from the first,
    // which therefore has to stay valid as long as the record is in use.
    EXPECT_EQ(manager.proposals().at(0).windowData, &first);
}

TEST_F(WindowManagerCase, TheSessionWindowHidesTheConnectionWindowAndRestoresItWhenHidden)
{
    ASSERT_TRUE(show(ewConnecting));
    manager.clear();
    ASSERT_TRUE(show(ewSession));
    // Kind 5 is the connection window and kind 3 the session window: the target is hidden before
    // the new window is shown.
    EXPECT_EQ(requestsOf(manager.proposals()), (std::vector<Requested>{{5, 2, 0}, {3, 1, 0}}));
    EXPECT_EQ(state(ewConnecting), scwsInvisible_NonBlocking);
    const FList<sWindowStateChange> changes = changesOf(ewConnecting);
    ASSERT_EQ(changes.getCount(), 1);
    // The hidden window remembers who caused the change and its state before it. Closing the cause
    // uses this to find and undo the change.
    EXPECT_EQ(changes[0].eCause, ewSession);
    EXPECT_EQ(changes[0].previous, scwsVisible_NonBlocking);

    manager.clear();
    ASSERT_TRUE(manager.CloseWindow(session.get(), ewSession));
    // The restoration requests the whole remembered state, visible and non-blocking, so both
    // halves are set. It comes before the session window's own hiding.
    EXPECT_EQ(requestsOf(manager.proposals()), (std::vector<Requested>{{5, 1, 1}, {3, 2, 0}}));
    EXPECT_EQ(state(ewConnecting), scwsVisible_NonBlocking);
    EXPECT_EQ(state(ewSession), scwsInvisible_NonBlocking);
}

// Rule row 8 blocks the visible session window before the login window is proposed. When that
// proposal is refused, the block must be undone at once, or the session window would stay blocked
// by a window that is not there.
TEST_F(WindowManagerCase, ARefusedLoginWindowRestoresTheBlockedSessionWindowAtOnce)
{
    ASSERT_TRUE(show(ewSession));
    manager.refuse(ewLogin);
    manager.clear();
    EXPECT_FALSE(show(ewLogin));
    EXPECT_EQ(requestsOf(manager.proposals()), (std::vector<Requested>{{3, 0, 2}, {8, 1, 0}, {3, 1, 1}}));
    EXPECT_EQ(state(ewSession), scwsVisible_NonBlocking);
    // The restoration is itself remembered with the login window as cause.
    const FList<sWindowStateChange> changes = changesOf(ewSession);
    // Still one entry: the restoration took the place of the blocking change and was not added to
    // it.
    ASSERT_EQ(changes.getCount(), 1);
    EXPECT_EQ(changes[0].eCause, ewLogin);
    EXPECT_EQ(changes[0].next, scwsVisible_NonBlocking);
    // A refused proposal leaves an invisible record, unlike a refusal by the rules, which leaves
    // none.
    EXPECT_EQ(state(ewLogin), scwsInvisible_NonBlocking);

    // Accepted: the session window stays blocked while the login window shows.
    manager.accept(ewLogin);
    manager.clear();
    ASSERT_TRUE(show(ewLogin));
    EXPECT_EQ(state(ewSession), scwsVisible_Blocking);
}

TEST_F(WindowManagerCase, ClosingUnknownAndInvisibleWindows)
{
    // The result tells an unknown window from an invisible one: without a record closing fails,
    // while closing an already hidden window succeeds and proposes nothing.
    EXPECT_FALSE(manager.CloseWindow(session.get(), ewPin));
    ASSERT_TRUE(show(ewPin));
    ASSERT_TRUE(manager.CloseWindow(session.get(), ewPin));
    manager.clear();
    EXPECT_TRUE(manager.CloseWindow(session.get(), ewPin));
    EXPECT_TRUE(manager.proposals().empty());
}

TEST_F(WindowManagerCase, AnUnregisteredSessionGetsNoProposal)
{
    const auto other = makeSession();
    EXPECT_FALSE(manager.ShowWindow(other.get(), nullptr, ewSession, {}));
    EXPECT_TRUE(manager.proposals().empty());
    // Nor a record, which nothing would ever drop.
    sWindowState ignored;
    EXPECT_FALSE(manager.WindowRecord(other.get(), ewSession, ignored));
    // The count covers all sessions of the manager, so a record filed under any other session
    // would show here too.
    EXPECT_EQ(manager.WindowCount(), 0);
}

TEST_F(WindowManagerCase, ReplacingMovesSubscriptionsEntryAndRecords)
{
    ASSERT_TRUE(show(ewSession));
    const auto successor = makeSession(false);
    int newData = 0;
    EXPECT_TRUE(manager.ReplaceSession(session.get(), successor.get(), &newData));
    EXPECT_FALSE(manager.IsRegistered(session.get()));
    EXPECT_TRUE(manager.IsRegistered(successor.get()));
    sWindowState moved;
    EXPECT_TRUE(manager.WindowRecord(successor.get(), ewSession, moved));
    EXPECT_EQ(moved, scwsVisible_NonBlocking);

    // The old session's events no longer reach the manager; the new one's do.
    manager.clear();
    FComSession::StateType offline = FComSession::StateDisconnected;
    // The moved window is still visible, so a subscription left on the old session would produce a
    // hide proposal here.
    session->StateChange.raise(session.get(), offline);
    EXPECT_TRUE(manager.proposals().empty());
    successor->StateChange.raise(successor.get(), offline);
    EXPECT_EQ(requestsOf(manager.proposals()), (std::vector<Requested>{{3, 2, 0}}));
    // The window was shown under the old session's data, but its proposals now carry the data
    // given with the replacement.
    EXPECT_EQ(manager.proposals().at(0).sessionData, &newData);

    // An old session never registered: false, but the subscriptions moved.
    const auto stray = makeSession();
    const auto third = makeSession();
    EXPECT_FALSE(manager.ReplaceSession(stray.get(), third.get(), &newData));
    EXPECT_FALSE(manager.IsRegistered(third.get()));
    FComSession::ErrorArg error;
    error.operation = 5;
    // The third session has no entry, yet its error is displayed: the event subscriptions do not
    // depend on the registration.
    third->Error.raise(third.get(), error);
    EXPECT_EQ(manager.displayErrors().size(), 1u);
    EXPECT_EQ(manager.ReplaceSession(third.get(), stray.get(), &newData), false);
    // Hands the subscriptions on from the stray session to the fixture's, so that none stay on the
    // two local sessions, which end before the manager does.
    manager.ReplaceSession(stray.get(), session.get(), &sessionData);
    // An unconnected session goes at once, before its object does.
    EXPECT_TRUE(manager.DestroySession(successor.get(), true, true));
}

// Hiding an error is recorded as a display entry too, with show false and empty key and text. The
// second call shows the numbers turned into a message key while the extra text passes through
// unchanged.
TEST_F(WindowManagerCase, ErrorDisplaysRaisedDirectly)
{
    manager.hideSessionError();
    manager.displaySessionError(FErrorController::eaSessionError, 4, 16, L"extra");
    const auto errors = manager.displayErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_FALSE(errors[0].show);
    EXPECT_EQ(errors[0].action, 3);
    EXPECT_EQ(errors[0].mode, 3);
    EXPECT_EQ(errors[0].key, "");
    EXPECT_EQ(errors[0].text, "");
    EXPECT_TRUE(errors[1].show);
    EXPECT_EQ(errors[1].key, "ERROR_SESSIONLOCKED");
    EXPECT_EQ(errors[1].text, "extra");
}

TEST_F(WindowManagerCase, RemoteAccessRejectedStaysSet)
{
    EXPECT_FALSE(manager.RemoteAccessRejected());
    manager.remoteAccessWasRejected();
    // The second call shows that the flag is set and not toggled.
    manager.remoteAccessWasRejected();
    EXPECT_TRUE(manager.RemoteAccessRejected());
}

TEST(WindowExchangeData, ValuesByKey)
{
    FWindowExchangeData data;
    FGStr<wchar_t> value(L"untouched");
    EXPECT_FALSE(data.GetValue(L"PIN", value));
    // A failed lookup leaves the caller's value as it was.
    EXPECT_EQ(FRecordingWindowManager::narrow(value), "untouched");
    data.SetValue(L"PIN", L"0815");
    // Setting a key again replaces its value, so the lookup finds 4711 and not 0815.
    data.SetValue(L"PIN", L"4711");
    ASSERT_TRUE(data.GetValue(L"PIN", value));
    EXPECT_EQ(FRecordingWindowManager::narrow(value), "4711");
}

// --- Session-event handlers ----------------------------------------------------

TEST_F(WindowManagerCase, JoinFailuresOfAParticipantCloseWithoutADisplay)
{
    for (int code : {-2, 1, 4, 5}) {
        // Reset on each pass, so that the check below proves the handler stored this code and did
        // not find one left by the pass before.
        session->LastJoinError(0);
        FComSession::OperationResultArg arg;
        arg.operation = FComSession::OperationJoin;
        arg.result = code;
        session->OperationResult.raise(session.get(), arg);
        EXPECT_EQ(session->LastJoinError(), code);
    }
    EXPECT_TRUE(manager.displayErrors().empty());

    // Other codes, and other operations.
    FComSession::OperationResultArg other;
    other.operation = FComSession::OperationJoin;
    // Of the three results raised here only this one is displayed: code 2 is not among the silent
    // ones, the next has code 5 but is not a join, and the last is a join with result 0.
    other.result = 2;
    session->OperationResult.raise(session.get(), other);
    other.operation = FComSession::OperationOpen;
    other.result = 5;
    session->OperationResult.raise(session.get(), other);
    other.operation = FComSession::OperationJoin;
    other.result = 0;
    session->OperationResult.raise(session.get(), other);
    const auto errors = manager.displayErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(std::make_tuple(errors[0].action, errors[0].reason, errors[0].code), std::make_tuple(1, -1, 2));
}

TEST(WindowManagerHandlers, JoinFailuresOfACreatorAreDisplayed)
{
    const auto creator = makeSession(false);
    FRecordingWindowManager manager;
    manager.RegisterSession(creator.get(), nullptr);
    // The same four codes as for the participant, but here each is displayed, in order, and the
    // last join error stays untouched.
    for (int code : {-2, 1, 4, 5}) {
        FComSession::OperationResultArg arg;
        arg.operation = FComSession::OperationJoin;
        arg.result = code;
        creator->OperationResult.raise(creator.get(), arg);
    }
    const auto errors = manager.displayErrors();
    ASSERT_EQ(errors.size(), 4u);
    const int codes[] = {-2, 1, 4, 5};
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(std::make_tuple(errors[i].show, errors[i].action, errors[i].reason, errors[i].code),
                  std::make_tuple(true, 1, -1, codes[i]));
    }
    EXPECT_EQ(errors[0].key, "ERROR_INVALIDSESSIONID");
    EXPECT_EQ(creator->LastJoinError(), 0);
}

TEST_F(WindowManagerCase, ConnectionChanges)
{
    LogSwitches::setDebugLogEnabled(true);
    FCapturedSystemLog log;
    // Raises a connection change by its number, directly on this thread, so its effects can be
    // checked right after the call.
    auto change = [&](int type, int value) {
        FComSession::ConnectionChangeArg arg;
        arg.connection = static_cast<FComSession::ConnectionType>(type);
        arg.value = value;
        session->ConnectionChange.raise(session.get(), arg);
    };
    change(18, 0);
    EXPECT_TRUE(log.book().contains("Reconnect Failed - no valid operation!"));
    EXPECT_TRUE(manager.displayErrors().empty());
    // This change depends on the session's log book: the same call is made again below, once an
    // error has been logged, and is then displayed.
    change(9, 0);  // no logged error: nothing
    EXPECT_TRUE(manager.displayErrors().empty());
    change(256, 77);
    change(17, 0);
    // The switch is not tied to this fixture, so it is put back for the tests that follow.
    LogSwitches::setDebugLogEnabled(false);

    FRef<FLogBook> book = session->createLogbook();
    ASSERT_TRUE(book);
    book->setLastError(3, "test", "link", 10054, "connection reset");
    // Read before the changes are raised, to compare with the text that the two later displays
    // carry.
    const std::string sessionText = FRecordingWindowManager::narrow(session->getSessionErrorStr());
    change(9, 0);
    change(16, 0);

    const auto errors = manager.displayErrors();
    // In order these come from changes 256, 17, 9 and 16. The 18 and the first 9 added nothing,
    // and 17 gave an entry that hides.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(std::make_tuple(errors[0].action, errors[0].reason, errors[0].code), std::make_tuple(1, 0, 77));
    EXPECT_FALSE(errors[1].show);
    EXPECT_EQ(errors[1].mode, 3);
    EXPECT_EQ(std::make_tuple(errors[2].action, errors[2].reason, errors[2].code, errors[2].key),
              std::make_tuple(3, 0, 0, std::string("ERROR_CONNECTION_LOST")));
    EXPECT_EQ(errors[2].text, sessionText);
    EXPECT_EQ(std::make_tuple(errors[3].action, errors[3].key, errors[3].mode),
              std::make_tuple(2, std::string("ERROR_RECONNECTING"), 3));
    EXPECT_EQ(errors[3].text, sessionText);
}

TEST_F(WindowManagerCase, AJoinTextFailureShowsTheInvitationError)
{
    ASSERT_FALSE(session->JoinV2Text(L"no invitation here", false));
    // The failed text join leaves this mark on the session, and the fatal error raised below is
    // then shown as an invitation error. The value 5 of the change does not reach the display,
    // whose code is -1.
    ASSERT_TRUE(session->isJoinV2TextFailure());
    FComSession::ConnectionChangeArg arg;
    arg.connection = FComSession::ConnectionFatalError;
    arg.value = 5;
    session->ConnectionChange.raise(session.get(), arg);
    const auto errors = manager.displayErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(std::make_tuple(errors[0].action, errors[0].reason, errors[0].code, errors[0].mode),
              std::make_tuple(0, -1, -1, 2));
}

// One kind of event takes three routes: the general display while no window is visible, the
// connection window while that is visible, and the login window for operation 0 with reason 14.
TEST_F(WindowManagerCase, ErrorsGoToTheLoginWindowTheConnectionWindowOrTheDisplay)
{
    auto error = [&](int code, int reason, const wchar_t* text) {
        FComSession::ErrorArg arg;
        arg.operation = code;
        arg.reason = reason;
        arg.text.appendValueOf(text);
        session->Error.raise(session.get(), arg);
    };
    error(5, 0, L"full");
    auto errors = manager.displayErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(std::make_tuple(errors[0].action, errors[0].reason, errors[0].code, errors[0].key, errors[0].text),
              std::make_tuple(1, 0, 5, std::string("ERROR_SESSIONFULL"), std::string("full")));

    ASSERT_TRUE(show(ewConnecting));
    error(2, 3, L"password");
    // Still the one from before: the error went to the visible connection window instead of the
    // general display.
    EXPECT_EQ(manager.displayErrors().size(), 1u);
    const auto set = manager.setErrors();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].session, session.get());
    EXPECT_EQ(set[0].sessionData, &sessionData);
    EXPECT_EQ(std::make_tuple(set[0].show, set[0].code, set[0].reason, set[0].mode, set[0].text),
              std::make_tuple(true, 2, 3, 4, std::string("password")));
    EXPECT_EQ(set[0].key, "ERROR_PASSWORDREQUIRED");

    manager.clear();
    error(0, 14, L"login");
    // On this route the reason, not the operation, is kept as the last join error.
    EXPECT_EQ(session->LastJoinError(), 14);
    EXPECT_TRUE(manager.displayErrors().empty());
    EXPECT_TRUE(manager.setErrors().empty());
    // The login window blocks the visible connection window, then shows.
    EXPECT_EQ(requestsOf(manager.proposals()), (std::vector<Requested>{{5, 0, 2}, {8, 1, 0}}));
}

TEST_F(WindowManagerCase, AFailedChallengeListsItsServers)
{
    FComSession::ServerChallengedArg arg;
    arg.m_bFailed = true;
    session->ServerChallenged.raise(session.get(), arg);
    // The argument is reused, so the list grows from empty to two names. The third raise still
    // holds both but is not marked as failed, and adds no display.
    arg.m_lstErrors.add(FGStr<wchar_t>(L"a"));
    arg.m_lstErrors.add(FGStr<wchar_t>(L"b"));
    session->ServerChallenged.raise(session.get(), arg);
    arg.m_bFailed = false;
    session->ServerChallenged.raise(session.get(), arg);
    const auto errors = manager.displayErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(std::make_tuple(errors[0].action, errors[0].reason, errors[0].code, errors[0].key, errors[0].text),
              std::make_tuple(1, -1, -1, std::string("ERROR_CONNECTING"), std::string()));
    // Each name is preceded by a line break, so an empty list gives an empty text and not a stray
    // break.
    EXPECT_EQ(errors[1].text, "\r\na\r\nb");
}

TEST_F(WindowManagerCase, APendingGrantShowsThePinWindowWithItsPin)
{
    FComSession::GrantAccessPendingArg arg;
    // This flag picks the direction: true shows the PIN window and passes the PIN on with the
    // proposal, false closes it again.
    arg.bNotAuthorized = true;
    arg.strAuthorizationPIN = L"0815";
    session->GrantAccessPending.raise(session.get(), arg);
    auto proposals = manager.proposals();
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].kind, ewPin);
    EXPECT_EQ(proposals[0].pin, "0815");
    EXPECT_EQ(state(ewPin), scwsVisible_NonBlocking);

    manager.clear();
    arg.bNotAuthorized = false;
    session->GrantAccessPending.raise(session.get(), arg);
    EXPECT_EQ(requestsOf(manager.proposals()), (std::vector<Requested>{{10, 2, 0}}));
}

// Going offline proposes hiding for the visible windows one by one. The first refusal ends the
// round and leaves the later windows as they are.
TEST_F(WindowManagerCase, OfflineHidesTheVisibleWindowsUntilTheFirstRefusal)
{
    ASSERT_TRUE(show(ewConnecting));
    ASSERT_TRUE(show(ewKind4));
    ASSERT_TRUE(show(ewKind6));  // hides both
    ASSERT_TRUE(manager.CloseWindow(session.get(), ewKind6));  // restores both
    manager.clear();
    FComSession::StateType offline = FComSession::StateDisconnected;
    session->StateChange.raise(session.get(), offline);
    // Kind 5 comes before kind 4, the order in which they were first shown. Kind 6 has a record
    // too but is already invisible, so it is passed over.
    EXPECT_EQ(requestsOf(manager.proposals()), (std::vector<Requested>{{5, 2, 0}, {4, 2, 0}}));

    ASSERT_TRUE(show(ewConnecting));
    ASSERT_TRUE(show(ewKind4));
    manager.refuse(ewConnecting);
    manager.clear();
    session->StateChange.raise(session.get(), offline);
    EXPECT_EQ(requestsOf(manager.proposals()), (std::vector<Requested>{{5, 2, 0}}));
    // The refusal of the connection window came first, so this one was not asked and stays
    // visible.
    EXPECT_EQ(state(ewKind4), scwsVisible_NonBlocking);
}

TEST_F(WindowManagerCase, EnteringTheSessionShowsTheSessionWindowOnce)
{
    FComSession::StateType online = FComSession::StateOnline;
    session->StateChange.raise(session.get(), online);
    // An unconnected session has no permission manager: nothing is bound.
    EXPECT_EQ(manager.BoundPermissionCount(), 0);
    EXPECT_EQ(requestsOf(manager.proposals()), (std::vector<Requested>{{3, 1, 0}}));
    manager.clear();
    // Raising the same state again finds the session window already visible and proposes nothing.
    session->StateChange.raise(session.get(), online);
    EXPECT_TRUE(manager.proposals().empty());
}

}  // namespace
