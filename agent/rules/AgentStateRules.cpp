/*
 * Turns service replies and start or stop results into the state, menu and icon to show. A reply
 * is first reduced to a service state and an application state, which update combines with the
 * start-up span and the remembered failed start. That failure outlasts the call that set it and
 * changes the menu until the service is online or a stop succeeds.
 */
#include "AgentStateRules.h"

namespace FSpace {

namespace {

// The start's code for an agent job that is already loaded.
constexpr int StartFailedStatus = -201;
constexpr uint8_t NotConnectedGrey = 170;

}  // namespace

AgentMenuEnabling agentMenuEnabling(int shownState, bool startAttemptDidFail)
{
    AgentMenuEnabling menu;
    // States are compared by number: above StateInitial lies StateStartFailed, and above
    // StatePaused also StateInitial. When update gets StateStartFailed it sets the flag first, so
    // start is off while stop and pause are on.
    menu.start = (shownState == StateOffline || shownState > StateInitial) && !startAttemptDidFail;
    menu.stop = shownState == StateOnline || startAttemptDidFail;
    menu.pause = shownState == StateOnline || shownState > StatePaused;
    menu.resume = shownState == StatePaused;
    return menu;
}

AgentIcon agentIconFor(int appState)
{
    switch (appState) {
    case AppClientRunning:
        return AgentIcon::Controlled;
    case AppConnected:
        return AgentIcon::Connected;
    default:
        return AgentIcon::NotConnected;
    }
}

const char* agentIconFile(AgentIcon icon)
{
    // NotConnected gets the connected file too, as its grey copy is made from that image.
    return icon == AgentIcon::Controlled ? "ControlledStatusIcon.png" : "ConnectedStatusIcon.png";
}

void makeNotConnectedIcon(std::vector<uint8_t>& rgba)
{
    for (size_t at = 0; at + 4 <= rgba.size(); at += 4) {
        if (rgba[at + 3] != 0) {
            rgba[at] = NotConnectedGrey;
            rgba[at + 1] = NotConnectedGrey;
            rgba[at + 2] = NotConnectedGrey;
        }
    }
}

int agentReportedState(const OKRServiceInfo* reply)
{
    return reply != nullptr ? reply->status : StateOffline;
}

int agentApplicationState(const OKRServiceInfo* reply)
{
    if (reply == nullptr || reply->status != StateOnline) {
        return AppNotConnected;
    }
    return reply->subProcessRunning ? AppClientRunning : AppConnected;
}

bool agentStatusChanged(const OKRServiceInfo* reply, const OKRServiceInfo* last)
{
    const int now = reply != nullptr ? reply->status : 0;
    const int before = last != nullptr ? last->status : 0;
    return now != before;
}

std::string agentFailureLogText(const std::string& text, int code)
{
    // Codes 0 and -2147483648 leave the text alone, while -201 appends " (-201)".
    if ((static_cast<uint32_t>(code) & 0x7fffffffu) == 0) {
        return text;
    }
    return text + " (" + std::to_string(code) + ")";
}

AgentStateRules::AgentStateRules(const KmoAgentTiming& timing) : m_timing(timing) {}

void AgentStateRules::beginStartup(Clock::time_point now)
{
    m_startupTime = now;
}

AgentStateRules::Shown AgentStateRules::update(int appState, int serviceState, Clock::time_point now)
{
    Shown shown;
    const bool starting = now - m_startupTime <= std::chrono::milliseconds(m_timing.startup);
    shown.state = serviceState;
    // During the span offline is shown as initial, and after it initial is shown as offline. Only
    // the shown state is altered; the other branches test the reported one.
    if (serviceState == StateOffline && starting) {
        shown.state = StateInitial;
    } else if (serviceState == StateInitial && !starting) {
        shown.state = StateOffline;
    } else if (serviceState == StateOnline) {
        m_startAttemptDidFail = false;
        if (!m_runningInstancesChecked) {
            m_runningInstancesChecked = true;
            shown.checkInstances = true;
            shown.instanceCheckDelay = std::chrono::milliseconds(m_timing.instanceCheck);
        }
    } else if (serviceState == StateStartFailed) {
        m_startAttemptDidFail = true;
    }
    // Has to follow the branches above, which may just have set or cleared the failed start.
    shown.menu = agentMenuEnabling(shown.state, m_startAttemptDidFail);
    shown.icon = agentIconFor(appState);
    return shown;
}

AgentStateRules::Shown AgentStateRules::startCompleted(int status, Clock::time_point now)
{
    if (status == StartFailedStatus) {
        return update(AppNotConnected, StateStartFailed, now);
    }
    // Must come before update: with an earlier span run out, StateInitial would be shown as
    // offline. A failed start remembered from before is not cleared here.
    beginStartup(now);
    return update(AppNotConnected, StateInitial, now);
}

void AgentStateRules::stopCompleted(int status)
{
    if (status == 0) {
        m_startAttemptDidFail = false;
    }
}

}  // namespace FSpace
