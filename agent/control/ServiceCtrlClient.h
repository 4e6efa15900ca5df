#pragma once

// The agent's client of the service-control helper: installs or updates
// the helper on first use (polkit asks for an administrator) and sends it
// the start, stop, restart and task commands. Blocking: used from the
// service control's worker thread only, never from the main loop.

#include <memory>
#include <string>
#include <vector>

#include "PHAgentClient.h"

namespace FSpace {

class ServiceCtrlClient : public PHAgentClient {
public:
    // The carried helper below "<root>/usr/libexec/kalmo/" and its label.
    static constexpr const char* HelperPath = "KmoServiceWarden";
    static constexpr const char* HelperLabel = "com.kalmo.remote.KmoServiceWarden";

    explicit ServiceCtrlClient(std::unique_ptr<PHAgentEventHandler> handler);

    // Installs or updates the helper, then starts the event thread (also
    // after a failed installation). True only when the helper runs with the
    // carried version. prompt: the authorization text, logged (polkit shows
    // its policy's own message).
    bool installAgent(const std::string& prompt);

    bool sendStartCommand();
    bool sendStopCommand();
    bool sendRestartCommand();
    // requestId < 0: sent without one (nobody waits for the result).
    bool sendExecuteCommand(const std::string& task, const std::vector<std::string>& arguments, int64_t requestId);
};

}  // namespace FSpace
