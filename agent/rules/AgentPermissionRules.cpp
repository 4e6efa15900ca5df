/*
 * Keeps four permission states and decides from them what to ask for and when to show or check
 * again. Probes and reports write raw states, which normalise then reduces to granted, asked next
 * or unknown. Its result is stored, so haveAll and followUp do not see a later grant, report or
 * reset until normalise runs again.
 */
#include "AgentPermissionRules.h"

#include "CNSLog.h"
#include "stringconversion.h"

namespace FSpace {

const char* agentPermissionStateKey(int state)
{
    switch (state) {
    case PermissionGranted:
        return "PermissionGranted";
    case PermissionNotGranted:
        return "PermissionNotGranted";
    default:
        return "PermissionUnknown";
    }
}

const char* agentPermissionRowKey(AgentPermission permission)
{
    return permission == PreLoginAccessibility || permission == AgentAccessibility ? "AccessibilityStatus"
                                                                                     : "ScreenRecordingStatus";
}

std::string agentPermissionRowText(const std::string& rowText, const std::string& stateText)
{
    return replaceEvery(rowText, "#State#", stateText);
}

bool agentPermissionRequestShown(int state)
{
    // After normalise only PermissionAskNext passes here; a raw PermissionNotGranted would pass as
    // well.
    return state != PermissionGranted && state != PermissionUnknown;
}

AgentPermissionRules::AgentPermissionRules(const KmoAgentTiming& timing) : m_timing(timing) {}

void AgentPermissionRules::begin(bool preLoginAgentPresent)
{
    m_didCheck = false;
    m_popupBudget = PopupBudget;
    reset(preLoginAgentPresent);
}

void AgentPermissionRules::reset(bool preLoginAgentPresent)
{
    // Remembered because preLoginReport drops reports while it is false, which keeps the two
    // states below granted.
    m_preLoginAgentPresent = preLoginAgentPresent;
    m_states.fill(PermissionUnknown);
    if (!preLoginAgentPresent) {
        m_states[PreLoginAccessibility] = PermissionGranted;
        m_states[PreLoginRecording] = PermissionGranted;
    }
}

bool AgentPermissionRules::normalise()
{
    CNSLog("Updating permissions, PreLogin accessibilty=%d, recordind=%d;  GUI accessibilty=%d, recordind=%d",
           m_states[0], m_states[1], m_states[2], m_states[3]);
    m_haveAll = true;
    // m_haveAll doubles as the mark that nothing missing has been met yet, so the array order
    // decides which permission is asked for. States 1, 0, 1, 0 become 1, 2, 1, 3 and the result is
    // false. Running it again on its own output changes nothing.
    for (int& state : m_states) {
        if (state != PermissionGranted) {
            state = m_haveAll ? PermissionAskNext : PermissionUnknown;
            m_haveAll = false;
        }
    }
    CNSLog("Updated permissions, PreLogin accessibilty=%d, recording=%d;  GUI accessibilty=%d, recording=%d, "
           "have all=%d",
           m_states[0], m_states[1], m_states[2], m_states[3], m_haveAll ? 1 : 0);
    return m_haveAll;
}

void AgentPermissionRules::grant(AgentPermission permission)
{
    m_states[permission] = PermissionGranted;
}

void AgentPermissionRules::preLoginReport(int accessibility, int recording)
{
    if (!m_preLoginAgentPresent) {
        return;
    }
    if (accessibility != PermissionNotReported) {
        m_states[PreLoginAccessibility] = accessibility;
    }
    if (recording != PermissionNotReported) {
        m_states[PreLoginRecording] = recording;
    }
}

bool AgentPermissionRules::preLoginGranted() const
{
    return m_states[PreLoginAccessibility] == PermissionGranted && m_states[PreLoginRecording] == PermissionGranted;
}

AgentPermissionRules::PreLoginRun AgentPermissionRules::preLoginRun(Clock::time_point now)
{
    PreLoginRun run = PreLoginRun::Run;
    // A last run later than now is treated as no last run, so the elapsed time below is never
    // negative.
    if (m_lastPreLoginRun && *m_lastPreLoginRun <= now) {
        const Clock::duration since = now - *m_lastPreLoginRun;
        // Tested before the spacing, so a run past the answer time goes ahead whatever the spacing
        // is. Exactly the answer time does not count as late.
        if (since > std::chrono::milliseconds(m_timing.preLoginAnswer)) {
            run = PreLoginRun::RunAfterNoAnswer;
        } else if (since < std::chrono::milliseconds(m_timing.preLoginSpacing)) {
            // Returns without storing now: the spacing counts from the last real run, and frequent
            // calls cannot push the next one back.
            return PreLoginRun::Skip;
        }
    }
    m_lastPreLoginRun = now;
    return run;
}

AgentPermissionRules::FollowUp AgentPermissionRules::followUp(bool visible) const
{
    // A spent budget ends the re-checks as well as the showings. From a budget of 2, two automatic
    // showings bring it to 0, and it stays there until shown(true) or begin restores it.
    if (m_haveAll || m_popupBudget < 1) {
        return FollowUp::None;
    }
    return !visible && m_didCheck ? FollowUp::Show : FollowUp::Recheck;
}

void AgentPermissionRules::shown(bool resetCount)
{
    m_didOpenSettings = false;
    m_popupBudget = resetCount ? PopupBudget : m_popupBudget - 1;
}

}  // namespace FSpace
