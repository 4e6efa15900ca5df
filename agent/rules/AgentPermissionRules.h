#pragma once

// The permission window's arithmetic without a toolkit: the four
// permissions in the order they are shown and asked for, which of them is
// asked for next, the pop-up budget, the spacing of the pre-login check and
// the reading of the pre-login agent's reports. The Qt window applies it.
//
// Threads: an AgentPermissionRules belongs to the main loop, like the
// window that holds it; the free functions are pure.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "KmoAgentTiming.h"

namespace FSpace {

// A permission's state: granted or not, the missing one asked for next,
// or unknown (also a missing one behind the next).
enum AgentPermissionState : int {
    PermissionNotGranted = 0,
    PermissionGranted = 1,
    PermissionAskNext = 2,
    PermissionUnknown = 3,
};
// The pre-login agent's value for a permission it did not report.
constexpr int PermissionNotReported = 4;

// The shown and asked order.
enum AgentPermission : size_t {
    PreLoginAccessibility = 0,
    PreLoginRecording = 1,
    AgentAccessibility = 2,
    AgentRecording = 3,
};
constexpr size_t AgentPermissionCount = 4;
using AgentPermissionStates = std::array<int, AgentPermissionCount>;

// The agent's text key of a state's name; a state outside the four reads
// as unknown.
const char* agentPermissionStateKey(int state);
// The agent's text key of a row: accessibility or screen recording.
const char* agentPermissionRowKey(AgentPermission permission);
// A row's text: every "#State#" of the row's text replaced by the state's.
std::string agentPermissionRowText(const std::string& rowText, const std::string& stateText);
// The request button shows for a missing permission that is asked next.
bool agentPermissionRequestShown(int state);

class AgentPermissionRules {
public:
    using Clock = std::chrono::steady_clock;

    // How many times the window may show itself after launch or after the
    // user opened it.
    static constexpr int PopupBudget = 2;

    explicit AgentPermissionRules(const KmoAgentTiming& timing = KmoAgentTiming::fromEnvironment());

    // The launch's hand-over: no check yet, the full budget, states reset.
    void begin(bool preLoginAgentPresent);
    // Every state unknown. Without the pre-login program its two count as
    // granted (nothing could ask for them) and its reports are not taken.
    void reset(bool preLoginAgentPresent);
    // The first missing permission becomes the one asked next, every later
    // missing one unknown; logged before and after. Whether all are granted.
    bool normalise();

    // A probe or a request that answered yes.
    void grant(AgentPermission permission);
    // The pre-login agent's report; PermissionNotReported keeps a state.
    void preLoginReport(int accessibility, int recording);
    bool preLoginGranted() const;

    enum class PreLoginRun { Run, RunAfterNoAnswer, Skip };
    // Whether the pre-login script runs at now: not within the spacing of
    // the last run; past the answer time the missing answer is told. A run
    // is remembered as the last one.
    PreLoginRun preLoginRun(Clock::time_point now);
    // Showing the window asks afresh.
    void forgetPreLoginRun() { m_lastPreLoginRun.reset(); }

    enum class FollowUp { None, Show, Recheck };
    // What a check does last while something is missing and the budget
    // lasts: a hidden window after an earlier check shows itself, else the
    // re-check is armed. The first check after launch never shows it.
    FollowUp followUp(bool visible) const;
    void markChecked() { m_didCheck = true; }

    // The window shows: the user's request restores the budget, an
    // automatic showing uses one. Also forgets an opened settings page.
    void shown(bool resetCount);
    void openedSettings() { m_didOpenSettings = true; }

    const AgentPermissionStates& states() const { return m_states; }
    int state(AgentPermission permission) const { return m_states[permission]; }
    bool haveAll() const { return m_haveAll; }
    bool didCheck() const { return m_didCheck; }
    bool didOpenSettings() const { return m_didOpenSettings; }
    int popupBudget() const { return m_popupBudget; }

private:
    const KmoAgentTiming m_timing;
    AgentPermissionStates m_states{PermissionUnknown, PermissionUnknown, PermissionUnknown, PermissionUnknown};
    bool m_preLoginAgentPresent = true;
    bool m_haveAll = false;
    bool m_didCheck = false;
    bool m_didOpenSettings = false;
    int m_popupBudget = PopupBudget;
    std::optional<Clock::time_point> m_lastPreLoginRun;
};

}  // namespace FSpace
