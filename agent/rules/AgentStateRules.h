#pragma once

// The status agent's arithmetic without a toolkit: which service state the
// shell shows for the one reported, which menu entries that enables, which
// icon an application state takes, and the controller's application state
// and log decisions for a status reply. The Qt classes apply the results.
//
// Threads: an AgentStateRules belongs to the main loop, like the shell
// that holds it; the free functions are pure.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "KmoAgentTiming.h"
#include "OKRObjects.h"

namespace FSpace {

// Service states as shown: the service's own four and the shell's "start
// failed". Application states: connected, not connected, client running.
enum AgentServiceState : int { StateOnline = 0, StateOffline = 1, StatePaused = 2, StateInitial = 3, StateStartFailed = 4 };
enum AgentAppState : int { AppConnected = 0, AppNotConnected = 1, AppClientRunning = 2 };

// The menu entries the state enables; the status, log-file, settings,
// permissions and hide entries are always enabled.
struct AgentMenuEnabling {
    bool start = false;
    bool stop = false;
    bool pause = false;
    bool resume = false;  // the continue entry
    bool operator==(const AgentMenuEnabling& other) const = default;
};
AgentMenuEnabling agentMenuEnabling(int shownState, bool startAttemptDidFail);

// The status icon's image. Qt has no template or dimmed image, so the not
// connected state always takes the grey copy of the connected icon.
enum class AgentIcon { Connected, Controlled, NotConnected };
AgentIcon agentIconFor(int appState);
// The file names of the two shipped images, beside the bundle texts.
const char* agentIconFile(AgentIcon icon);
// The grey copy made from the connected icon, in place: every pixel of
// non-zero alpha becomes (170, 170, 170) with its alpha kept (light grey
// drawn source-atop). rgba: straight (not premultiplied) RGBA, 4 bytes a
// pixel; a trailing partial pixel is left alone.
void makeNotConnectedIcon(std::vector<uint8_t>& rgba);

// The controller's reading of a status reply (null: none could be had).
int agentReportedState(const OKRServiceInfo* reply);
int agentApplicationState(const OKRServiceInfo* reply);
// Whether the reply's state differs from the last one's (a missing record
// counts as state 0), which the controller logs.
bool agentStatusChanged(const OKRServiceInfo* reply, const OKRServiceInfo* last);
// A request failure's log line: the text alone when the code without its
// top bit is 0, else "text (code)".
std::string agentFailureLogText(const std::string& text, int code);

// The shell's state: the start-up span, the failed start, the one
// instance check.
class AgentStateRules {
public:
    using Clock = std::chrono::steady_clock;

    explicit AgentStateRules(const KmoAgentTiming& timing = KmoAgentTiming::fromEnvironment());

    struct Shown {
        int state = StateInitial;
        AgentMenuEnabling menu;
        AgentIcon icon = AgentIcon::NotConnected;
        // Run the check for other instances after this delay, once per run.
        bool checkInstances = false;
        std::chrono::milliseconds instanceCheckDelay{0};
    };

    // Launch, wake and a start that did not fail begin the start-up span.
    void beginStartup(Clock::time_point now);
    // The state shown for the reported one at now, and what it enables.
    Shown update(int appState, int serviceState, Clock::time_point now);
    // A start completion: -201 shows start failed, any other status
    // begins the start-up span and shows initial.
    Shown startCompleted(int status, Clock::time_point now);
    // A stop completion: 0 forgets a failed start.
    void stopCompleted(int status);

    bool startAttemptDidFail() const { return m_startAttemptDidFail; }
    bool runningInstancesChecked() const { return m_runningInstancesChecked; }

private:
    const KmoAgentTiming m_timing;
    Clock::time_point m_startupTime{};
    bool m_startAttemptDidFail = false;
    bool m_runningInstancesChecked = false;
};

}  // namespace FSpace
