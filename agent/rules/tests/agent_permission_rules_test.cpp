// The permission window's rules as tables: which missing permission is
// asked next, the row texts, the pre-login reports, the spacing of the
// pre-login check and the pop-up budget.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "AgentPermissionRules.h"

using namespace FSpace;
using namespace std::chrono_literals;
using Clock = AgentPermissionRules::Clock;

namespace {

constexpr int G = PermissionGranted;
constexpr int N = PermissionNotGranted;
constexpr int A = PermissionAskNext;
constexpr int U = PermissionUnknown;

// Builds rules holding the given states through the public calls alone. The first two entries go
// in as a pre-login report; the last two can only be granted, so any value but G there simply
// leaves the row unknown.
AgentPermissionRules rulesWith(const AgentPermissionStates& states)
{
    AgentPermissionRules rules;
    // begin comes first because it sets all four rows back to unknown and would wipe out whatever
    // was reported or granted before it.
    rules.begin(true);
    rules.preLoginReport(states[0], states[1]);
    if (states[2] == G) {
        rules.grant(AgentAccessibility);
    }
    if (states[3] == G) {
        rules.grant(AgentRecording);
    }
    return rules;
}

TEST(AgentPermissionRules, TheFirstMissingIsAskedNextAndTheLaterOnesUnknown)
{
    struct Row {
        AgentPermissionStates in;
        AgentPermissionStates out;
        bool haveAll;
    };
    // The first row that is not granted becomes A, and later missing rows become U even if they
    // were reported as N: {N, N, U, U} gives {A, U, U, U}. Granted rows keep G wherever they
    // stand, as in {G, G, U, G}.
    const std::vector<Row> rows{
        {{U, U, U, U}, {A, U, U, U}, false},
        {{G, G, G, G}, {G, G, G, G}, true},
        {{N, N, U, U}, {A, U, U, U}, false},
        {{G, N, U, U}, {G, A, U, U}, false},
        {{G, G, U, G}, {G, G, A, G}, false},
        {{G, G, G, U}, {G, G, G, A}, false},
        {{N, G, G, G}, {A, G, G, G}, false},
        // A state no one knows counts as missing.
        {{7, G, G, G}, {A, G, G, G}, false},
        {{G, -1, U, G}, {G, A, U, G}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.in));
        AgentPermissionRules rules = rulesWith(row.in);
        EXPECT_EQ(rules.normalise(), row.haveAll);
        EXPECT_EQ(rules.states(), row.out);
        EXPECT_EQ(rules.haveAll(), row.haveAll);
        // Once more changes nothing.
        EXPECT_EQ(rules.normalise(), row.haveAll);
        EXPECT_EQ(rules.states(), row.out);
    }
}

TEST(AgentPermissionRules, RowTextsAndTheRequestButton)
{
    struct Row {
        int state;
        const char* key;
        bool button;
    };
    // Only G and U hide the button. A shares its text with U but shows the button, so the row to
    // be asked next is told apart by the button alone. Values such as 4 and -3 behave like A.
    const std::vector<Row> rows{
        {N, "PermissionNotGranted", true}, {G, "PermissionGranted", false}, {A, "PermissionUnknown", true},
        {U, "PermissionUnknown", false},   {4, "PermissionUnknown", true},  {-3, "PermissionUnknown", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        EXPECT_STREQ(agentPermissionStateKey(row.state), row.key);
        EXPECT_EQ(agentPermissionRequestShown(row.state), row.button);
    }
    EXPECT_STREQ(agentPermissionRowKey(PreLoginAccessibility), "AccessibilityStatus");
    EXPECT_STREQ(agentPermissionRowKey(AgentAccessibility), "AccessibilityStatus");
    EXPECT_STREQ(agentPermissionRowKey(PreLoginRecording), "ScreenRecordingStatus");
    EXPECT_STREQ(agentPermissionRowKey(AgentRecording), "ScreenRecordingStatus");

    struct Text {
        const char* row;
        const char* state;
        const char* out;
    };
    // Every placeholder is replaced, and the inserted text is not searched again: a state of
    // "#State#" comes out as it went in, where a rescan would never end. An incomplete placeholder
    // such as "#Stat#" stays as plain text.
    const std::vector<Text> texts{
        {"Accessibility: #State#", "granted", "Accessibility: granted"},
        {"#State#/#State#", "no", "no/no"},
        {"#State##State#", "#State#", "#State##State#"},
        {"none here", "x", "none here"},
        {"#Stat#", "x", "#Stat#"},
        {"", "x", ""},
        {"#State#", "", ""},
    };
    for (const Text& text : texts) {
        SCOPED_TRACE(text.row);
        EXPECT_EQ(agentPermissionRowText(text.row, text.state), text.out);
    }
}

TEST(AgentPermissionRules, PreLoginReportsKeepWhatIsNotReported)
{
    AgentPermissionRules rules;
    rules.begin(true);
    // A report can cover one row only; PermissionNotReported leaves the other row at its earlier
    // value, here U.
    rules.preLoginReport(G, PermissionNotReported);
    EXPECT_EQ(rules.state(PreLoginAccessibility), G);
    EXPECT_EQ(rules.state(PreLoginRecording), U);
    rules.normalise();
    EXPECT_EQ(rules.states(), (AgentPermissionStates{G, A, U, U})) << "the next missing row is asked";

    // The new N overwrites the A that normalise had set, so a report replaces the asking mark
    // until normalise runs again.
    rules.preLoginReport(PermissionNotReported, N);
    EXPECT_EQ(rules.state(PreLoginAccessibility), G);
    EXPECT_EQ(rules.state(PreLoginRecording), N);
    // One granted row is not enough: both pre-login rows must be G.
    EXPECT_FALSE(rules.preLoginGranted());
    rules.preLoginReport(PermissionNotReported, G);
    EXPECT_TRUE(rules.preLoginGranted());

    // Without the pre-login program both count as granted, whatever is
    // reported.
    AgentPermissionRules without;
    without.begin(false);
    EXPECT_TRUE(without.preLoginGranted());
    without.preLoginReport(N, N);
    EXPECT_TRUE(without.preLoginGranted());
    // With the pre-login rows already counted as granted, the agent's own two grants complete the
    // set.
    without.grant(AgentAccessibility);
    without.grant(AgentRecording);
    EXPECT_TRUE(without.normalise());
    // A reset without the pre-login program takes back the agent's own grants but keeps the first
    // two rows at G.
    without.reset(false);
    EXPECT_EQ(without.states(), (AgentPermissionStates{G, G, U, U}));
}

TEST(AgentPermissionRules, ThePreLoginCheckIsSpacedAndAMissingAnswerTold)
{
    using Run = AgentPermissionRules::PreLoginRun;
    struct Row {
        Clock::duration since;  // after a run at zero
        Run run;
    };
    // Both limits are tested at their edges. At exactly 3 s the check may run again, one
    // millisecond earlier it may not. At exactly 6 s the answer is not yet overdue; at 6001 ms it
    // is.
    const std::vector<Row> rows{
        {0ms, Run::Skip},  {2s, Run::Skip},    {2999ms, Run::Skip}, {3s, Run::Run},
        {4s, Run::Run},    {6s, Run::Run},     {6001ms, Run::RunAfterNoAnswer},
        {60s, Run::RunAfterNoAnswer},
    };
    const Clock::time_point zero = Clock::now();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(row.since).count());
        // Fresh rules for each row, since a run moves the time from which the next one is counted.
        AgentPermissionRules rules;
        ASSERT_EQ(rules.preLoginRun(zero), Run::Run) << "the first runs";
        EXPECT_EQ(rules.preLoginRun(zero + row.since), row.run);
    }

    // A skipped check is not a run: the spacing counts from the last one.
    AgentPermissionRules rules;
    ASSERT_EQ(rules.preLoginRun(zero), Run::Run);
    EXPECT_EQ(rules.preLoginRun(zero + 2s), Run::Skip);
    // This is 3.5 s after the run at zero. Had the skipped call at 2 s counted, only 1.5 s would
    // have passed and this would be skipped too.
    EXPECT_EQ(rules.preLoginRun(zero + 3500ms), Run::Run);
    // Only 1.5 s after the run at 3.5 s, though 5 s after the first one.
    EXPECT_EQ(rules.preLoginRun(zero + 5s), Run::Skip);
    // Showing the window forgets the last run.
    rules.forgetPreLoginRun();
    EXPECT_EQ(rules.preLoginRun(zero + 5s), Run::Run);
    // A last run later than now (it cannot be on a steady clock) is no reason to wait.
    EXPECT_EQ(rules.preLoginRun(zero + 1s), Run::Run);

    // The timing fields are milliseconds. Short values show that the rules use the timing they are
    // given and not fixed limits.
    KmoAgentTiming shorter;
    shorter.preLoginSpacing = 100;
    shorter.preLoginAnswer = 200;
    AgentPermissionRules timed(shorter);
    ASSERT_EQ(timed.preLoginRun(zero), Run::Run);
    EXPECT_EQ(timed.preLoginRun(zero + 99ms), Run::Skip);
    EXPECT_EQ(timed.preLoginRun(zero + 150ms), Run::Run);
    // Counted from the run at 150 ms this is 201 ms, just over the answer limit of 200. That limit
    // starts at the last run and is not added to the spacing, which would have made it 300.
    EXPECT_EQ(timed.preLoginRun(zero + 351ms), Run::RunAfterNoAnswer);
}

TEST(AgentPermissionRules, ThePopupBudget)
{
    using FollowUp = AgentPermissionRules::FollowUp;
    AgentPermissionRules rules;
    rules.begin(true);
    rules.normalise();
    // The budget counts the showings that are still allowed without the user asking.
    EXPECT_EQ(rules.popupBudget(), 2);
    // The first check never shows the window; it arms the re-check.
    EXPECT_EQ(rules.followUp(false), FollowUp::Recheck);
    rules.markChecked();
    // Asking for the follow-up spends nothing; the budget only drops when shown(false) is called,
    // so a caller must report each showing.
    EXPECT_EQ(rules.followUp(false), FollowUp::Show);
    EXPECT_EQ(rules.followUp(true), FollowUp::Recheck) << "a visible window re-checks";

    // Set before the showing so that the check below proves shown clears the mark.
    rules.openedSettings();
    rules.shown(false);
    EXPECT_EQ(rules.popupBudget(), 1);
    EXPECT_FALSE(rules.didOpenSettings());
    EXPECT_EQ(rules.followUp(false), FollowUp::Show);
    rules.shown(false);
    EXPECT_EQ(rules.popupBudget(), 0);
    EXPECT_EQ(rules.followUp(false), FollowUp::None) << "the budget is used up";
    // With the budget at zero even a visible window is no longer re-checked.
    EXPECT_EQ(rules.followUp(true), FollowUp::None);

    // The user's showing restores it.
    rules.shown(true);
    EXPECT_EQ(rules.popupBudget(), 2);
    EXPECT_EQ(rules.followUp(false), FollowUp::Show);

    // All granted: nothing follows.
    rules.preLoginReport(G, G);
    rules.grant(AgentAccessibility);
    rules.grant(AgentRecording);
    ASSERT_TRUE(rules.normalise());
    EXPECT_EQ(rules.followUp(false), FollowUp::None);

    // The hand-over starts again: no check yet, the full budget.
    rules.shown(false);
    rules.begin(true);
    EXPECT_FALSE(rules.didCheck());
    EXPECT_EQ(rules.popupBudget(), 2);
    EXPECT_EQ(rules.states(), (AgentPermissionStates{U, U, U, U}));
}

}  // namespace
