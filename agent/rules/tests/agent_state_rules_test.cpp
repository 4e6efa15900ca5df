// The shell's display rules and the controller's reading of a reply, as
// tables: the start-up span, the menu enabling of each state, a failed
// start, the icons, the grey icon's pixels and the one instance check.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "AgentStateRules.h"

using namespace FSpace;
using namespace std::chrono_literals;
using Clock = AgentStateRules::Clock;

namespace {

// Names the four flags by position so the tables below stay short; the order is start, stop,
// pause, resume.
AgentMenuEnabling menu(bool start, bool stop, bool pause, bool resume)
{
    AgentMenuEnabling m;
    m.start = start;
    m.stop = stop;
    m.pause = pause;
    m.resume = resume;
    return m;
}

TEST(AgentStateRules, OfflineReadsAsInitialForFifteenSecondsAndInitialAsOfflineAfter)
{
    const Clock::time_point launch = Clock::now();
    AgentStateRules rules;
    rules.beginStartup(launch);

    // The first argument is the application state and the second the reported one; only the second
    // is reread during start-up. Ten seconds after launch, offline still shows as initial, which
    // leaves pause as the only enabled entry.
    const AgentStateRules::Shown at10 = rules.update(AppNotConnected, StateOffline, launch + 10s);
    EXPECT_EQ(at10.state, StateInitial);
    EXPECT_EQ(at10.menu, menu(false, false, true, false)) << "start and stop disabled";

    const AgentStateRules::Shown at15 = rules.update(AppNotConnected, StateOffline, launch + 15s);
    EXPECT_EQ(at15.state, StateInitial) << "at most 15 s still counts";

    const AgentStateRules::Shown at16 = rules.update(AppNotConnected, StateOffline, launch + 16s);
    EXPECT_EQ(at16.state, StateOffline);
    EXPECT_EQ(at16.menu, menu(true, false, false, false)) << "start enabled";

    EXPECT_EQ(rules.update(AppNotConnected, StateInitial, launch + 14s).state, StateInitial);
    // One millisecond past the span, initial turns into offline, so a start that never reports
    // does not look as if it were still going on.
    EXPECT_EQ(rules.update(AppNotConnected, StateInitial, launch + 15001ms).state, StateOffline);
    EXPECT_EQ(rules.update(AppNotConnected, StatePaused, launch + 1s).state, StatePaused) << "others as reported";

    // Wake begins the span again.
    rules.beginStartup(launch + 60s);
    // 61 s after launch but only 1 s into the new span, so the count runs from the latest
    // beginStartup.
    EXPECT_EQ(rules.update(AppNotConnected, StateOffline, launch + 61s).state, StateInitial);
}

TEST(AgentStateRules, TheEnablingTableOfEachShownState)
{
    struct Row {
        int state;
        bool failed;
        AgentMenuEnabling expected;
    };
    // A failed start changes the first two flags alone: start is always off and stop always on,
    // whatever the state. Pause and resume keep the state's own values, so paused goes from resume
    // only to stop and resume.
    const Row rows[] = {
        {StateOnline, false, menu(false, true, true, false)},
        {StateOffline, false, menu(true, false, false, false)},
        {StatePaused, false, menu(false, false, false, true)},
        {StateInitial, false, menu(false, false, true, false)},
        {StateStartFailed, false, menu(true, false, true, false)},
        {StateOnline, true, menu(false, true, true, false)},
        {StateOffline, true, menu(false, true, false, false)},
        {StatePaused, true, menu(false, true, false, true)},
        {StateInitial, true, menu(false, true, true, false)},
        {StateStartFailed, true, menu(false, true, true, false)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(agentMenuEnabling(row.state, row.failed), row.expected) << row.state << " failed " << row.failed;
    }
}

TEST(AgentStateRules, AFailedStartHoldsUntilOnlineOrAStop)
{
    const Clock::time_point launch = Clock::now();
    AgentStateRules rules;
    rules.beginStartup(launch);

    // A start status of -201 is the one treated as a failure here.
    AgentStateRules::Shown shown = rules.startCompleted(-201, launch + 20s);
    EXPECT_EQ(shown.state, StateStartFailed);
    EXPECT_EQ(shown.menu, menu(false, true, true, false)) << "start disabled, stop enabled";
    EXPECT_TRUE(rules.startAttemptDidFail());
    // Offline 5 s after the failed start shows as offline, so a failure does not begin a new
    // start-up span. The failure is remembered apart from the shown state, which is why the menu
    // still offers stop.
    shown = rules.update(AppNotConnected, StateOffline, launch + 25s);
    EXPECT_EQ(shown.state, StateOffline);
    EXPECT_EQ(shown.menu, menu(false, true, false, false)) << "still failed while offline";

    // Online clears it.
    rules.update(AppConnected, StateOnline, launch + 30s);
    EXPECT_FALSE(rules.startAttemptDidFail());
    // With the failure cleared, the same offline report gives the plain offline menu again.
    EXPECT_EQ(rules.update(AppNotConnected, StateOffline, launch + 35s).menu, menu(true, false, false, false));

    // So does a stop that succeeded, and a failed one does not.
    rules.startCompleted(-201, launch + 40s);
    rules.stopCompleted(5);
    EXPECT_TRUE(rules.startAttemptDidFail());
    rules.stopCompleted(0);
    EXPECT_FALSE(rules.startAttemptDidFail());

    // Any other start status begins the start-up span and shows initial.
    shown = rules.startCompleted(0, launch + 100s);
    EXPECT_EQ(shown.state, StateInitial);
    EXPECT_EQ(rules.update(AppNotConnected, StateOffline, launch + 110s).state, StateInitial);
}

TEST(AgentStateRules, TheInstanceCheckIsAskedForOnceAfterTheFirstOnline)
{
    const Clock::time_point launch = Clock::now();
    KmoAgentTiming timing;
    AgentStateRules rules(timing);
    rules.beginStartup(launch);
    // An offline report neither asks for the check nor uses up the one request.
    EXPECT_FALSE(rules.update(AppNotConnected, StateOffline, launch + 1s).checkInstances);
    const AgentStateRules::Shown first = rules.update(AppConnected, StateOnline, launch + 2s);
    EXPECT_TRUE(first.checkInstances);
    EXPECT_EQ(first.instanceCheckDelay, 500ms);
    // The mark is set by the request itself, before any check has been made. The caller must act
    // on checkImmediately-style flags at once, as later updates do not repeat them.
    EXPECT_TRUE(rules.runningInstancesChecked());
    EXPECT_FALSE(rules.update(AppConnected, StateOnline, launch + 7s).checkInstances);
    // A new start-up span, as after a wake, does not bring the request back.
    rules.beginStartup(launch + 60s);
    EXPECT_FALSE(rules.update(AppConnected, StateOnline, launch + 61s).checkInstances) << "once per run";
}

TEST(AgentStateRules, IconsByApplicationState)
{
    EXPECT_EQ(agentIconFor(AppClientRunning), AgentIcon::Controlled);
    EXPECT_EQ(agentIconFor(AppConnected), AgentIcon::Connected);
    EXPECT_EQ(agentIconFor(AppNotConnected), AgentIcon::NotConnected);
    EXPECT_STREQ(agentIconFile(AgentIcon::Controlled), "ControlledStatusIcon.png");
    EXPECT_STREQ(agentIconFile(AgentIcon::Connected), "ConnectedStatusIcon.png");
    EXPECT_STREQ(agentIconFile(AgentIcon::NotConnected), "ConnectedStatusIcon.png") << "made from the connected one";
    const Clock::time_point launch = Clock::now();
    AgentStateRules rules;
    rules.beginStartup(launch);
    // The icon follows the application state and not the shown one: at launch itself offline shows
    // as initial, yet the icon below is the not connected one.
    EXPECT_EQ(rules.update(AppClientRunning, StateOnline, launch).icon, AgentIcon::Controlled);
    EXPECT_EQ(rules.update(AppNotConnected, StateOffline, launch).icon, AgentIcon::NotConnected);
}

TEST(AgentStateRules, TheNotConnectedIconIsLightGreyWhereverTheIconIsNotTransparent)
{
    // Four bytes a pixel with the opacity last. Each pixel whose opacity is not 0 gets the colour
    // 170, 170, 170 and keeps its opacity, so even 1 is repainted in full while the edges stay as
    // soft as they were. The last two bytes make no whole pixel and must be neither changed nor
    // read past.
    std::vector<uint8_t> rgba = {
        10, 20, 30, 0,      // transparent: untouched
        10, 20, 30, 1,      // barely there
        200, 0, 50, 128,    // half
        255, 255, 255, 255, // opaque
        7, 7,               // a partial pixel
    };
    makeNotConnectedIcon(rgba);
    EXPECT_EQ(rgba, (std::vector<uint8_t>{10, 20, 30, 0, 170, 170, 170, 1, 170, 170, 170, 128, 170, 170, 170, 255,
                                          7, 7}));
}

TEST(AgentStateRules, ApplicationStatesAndLogDecisionsOfAReply)
{
    OKRServiceInfo online;
    online.status = 0;
    // A copy of the online record, so only the running client tells the two apart.
    OKRServiceInfo controlled = online;
    controlled.subProcessRunning = true;
    OKRServiceInfo paused;
    paused.status = 2;
    OKRServiceInfo offline;
    offline.status = 1;

    // A running client outranks the plain connection, though both records have status 0.
    EXPECT_EQ(agentApplicationState(&controlled), AppClientRunning);
    EXPECT_EQ(agentApplicationState(&online), AppConnected);
    EXPECT_EQ(agentApplicationState(&paused), AppNotConnected);
    // No record reads as not connected and, below, as offline, so a failed poll needs no case of
    // its own in the callers.
    EXPECT_EQ(agentApplicationState(nullptr), AppNotConnected);
    EXPECT_EQ(agentReportedState(nullptr), StateOffline);
    EXPECT_EQ(agentReportedState(&paused), StatePaused);

    // No reply within the start-up span reads as initial.
    const Clock::time_point launch = Clock::now();
    AgentStateRules rules;
    rules.beginStartup(launch);
    EXPECT_EQ(rules.update(agentApplicationState(nullptr), agentReportedState(nullptr), launch + 3s).state,
              StateInitial);

    // A missing record counts as state 0.
    EXPECT_FALSE(agentStatusChanged(&online, nullptr));
    EXPECT_FALSE(agentStatusChanged(nullptr, &online));
    EXPECT_TRUE(agentStatusChanged(&offline, nullptr));
    EXPECT_TRUE(agentStatusChanged(nullptr, &paused));
    // Only the status is compared; a client that starts or ends does not count as a change.
    EXPECT_FALSE(agentStatusChanged(&controlled, &online));

    // Zero adds no number to the text, and neither does the lowest int, -2147483648, on the next
    // line. Other codes of either sign follow in brackets.
    EXPECT_EQ(agentFailureLogText("Failed", 0), "Failed");
    EXPECT_EQ(agentFailureLogText("Failed", static_cast<int>(0x80000000u)), "Failed");
    EXPECT_EQ(agentFailureLogText("Failed", -2), "Failed (-2)");
    EXPECT_EQ(agentFailureLogText("Failed", 54), "Failed (54)");
}

}  // namespace
