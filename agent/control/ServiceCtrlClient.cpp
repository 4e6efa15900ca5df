/*
 * Builds the JSON commands for the service-control helper and hands them to the base client, whose
 * sendMessage result is returned to the caller. Each message names its command under "Cmd", and
 * AgentServiceControl compares the same names in the answers, so the two must change together.
 */
#include "ServiceCtrlClient.h"

#include "CNSLog.h"

namespace FSpace {

ServiceCtrlClient::ServiceCtrlClient(std::unique_ptr<PHAgentEventHandler> handler)
    : PHAgentClient(std::move(handler), HelperPath, false)
{
}

bool ServiceCtrlClient::installAgent(const std::string& prompt)
{
    CNSLog("Installing privileged helper %s, authorization prompt: %s", HelperLabel, prompt.c_str());
    const int32_t result = installPrivilegedAgent(HelperLabel, nullptr, nullptr, &prompt);
    startEventThread();
    return result == PHInstallSucceeded;
}

bool ServiceCtrlClient::sendStartCommand()
{
    CNSLog("Sending start service command");
    return sendMessage(PHMessage{{"Cmd", "StartService"}});
}

bool ServiceCtrlClient::sendStopCommand()
{
    CNSLog("Sending stop service command");
    return sendMessage(PHMessage{{"Cmd", "StopService"}});
}

bool ServiceCtrlClient::sendRestartCommand()
{
    CNSLog("Sending restart service command");
    return sendMessage(PHMessage{{"Cmd", "RestartService"}});
}

bool ServiceCtrlClient::sendExecuteCommand(const std::string& task, const std::vector<std::string>& arguments,
                                           int64_t requestId)
{
    CNSLog("Sending launch command");
    // The arguments travel as a JSON array, not as one joined line, so an argument such as "a b"
    // stays whole.
    PHMessage message{{"Cmd", "ExecuteTask"}, {"task", task}, {"args", arguments}};
    if (requestId >= 0) {
        message["requestId"] = requestId;
    }
    return sendMessage(message);
}

}  // namespace FSpace
