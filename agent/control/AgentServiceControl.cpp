/*
 * Turns service and task requests into jobs on a serial worker and routes the helper's answers
 * back to the shell or to a waiting task. Requests pass through sendServiceCtrlCommand, which
 * captures the client, the shell and the prompt by value, so that the job touches no member of the
 * control. Answers come back through EventHandler; a task's answer is matched by the number
 * entered in m_pendingTasks before its command was queued.
 */
#include "AgentServiceControl.h"

#include "CNSLog.h"
#include "PlatMainLoop.h"
#include "ServiceCtrlClient.h"

namespace FSpace {

namespace {

// Gives an empty string for a missing key or a value of another type, so a malformed event matches
// no command name instead of throwing.
std::string textOf(const PHMessage& event, const char* key)
{
    const auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The client owns its handler; the controller may go first.
class AgentServiceControl::EventHandler : public PHAgentEventHandler {
public:
    explicit EventHandler(std::weak_ptr<AgentServiceControl> control) : m_control(std::move(control)) {}
    bool processAgentEvent(const PHMessage& event) override
    {
        // The strong reference keeps the control alive until the call returns.
        const std::shared_ptr<AgentServiceControl> control = m_control.lock();
        return control ? control->processAgentEvent(event) : false;
    }
    void processErrorEvent(const std::optional<PHError>& error) override
    {
        if (const std::shared_ptr<AgentServiceControl> control = m_control.lock()) {
            control->processErrorEvent(error);
        }
    }

private:
    const std::weak_ptr<AgentServiceControl> m_control;
};

AgentServiceControl::AgentServiceControl(std::weak_ptr<AgentServiceShell> shell, std::string prompt)
    : m_shell(std::move(shell)), m_prompt(std::move(prompt))
{
}

AgentServiceControl::~AgentServiceControl()
{
    // Joins the worker while all members still exist; the queue's own destructor then finds no
    // thread left to join.
    m_queue.stop();
}

void AgentServiceControl::startService()
{
    sendServiceCtrlCommand([](ServiceCtrlClient& client) { return client.sendStartCommand(); });
}

void AgentServiceControl::stopService()
{
    sendServiceCtrlCommand([](ServiceCtrlClient& client) { return client.sendStopCommand(); });
}

void AgentServiceControl::restartService()
{
    sendServiceCtrlCommand([](ServiceCtrlClient& client) { return client.sendRestartCommand(); });
}

void AgentServiceControl::executeTask(const std::string& task, const std::vector<std::string>& arguments,
                                      TaskCompletion completion)
{
    verifyServiceCtrlClient();
    // Stays -1 without a completion, which makes the client leave the number out. Numbered
    // requests begin at 1.
    int64_t requestId = -1;
    if (completion) {
        requestId = ++m_lastExecutedTaskId;
        // Entered before the command is queued, so the answer cannot arrive ahead of its entry.
        m_pendingTasks.emplace(requestId, std::move(completion));
    }
    sendServiceCtrlCommand([task, arguments, requestId](ServiceCtrlClient& client) {
        return client.sendExecuteCommand(task, arguments, requestId);
    });
}

void AgentServiceControl::verifyServiceCtrlClient()
{
    if (!m_client) {
        // Cannot move to the constructor: weak_from_this() is still empty there, and the handler
        // would never reach the control.
        m_client = std::make_shared<ServiceCtrlClient>(std::make_unique<EventHandler>(weak_from_this()));
    }
}

void AgentServiceControl::sendServiceCtrlCommand(Command command)
{
    verifyServiceCtrlClient();
    const std::shared_ptr<ServiceCtrlClient> client = m_client;
    const std::weak_ptr<AgentServiceShell> shell = m_shell;
    const std::string prompt = m_prompt;
    const bool queued = m_queue.post([client, shell, prompt, command = std::move(command)] {
        // An existing connection only needs its event thread checked. Without one the helper is
        // installed, and installAgent starts that thread itself.
        if (client->verifyAgentConnection()) {
            client->verifyEventThreadRunning();
        } else if (!client->installAgent(prompt)) {
            // This runs on the worker, but the shell is told on the main loop. It is locked only
            // there, so a shell that has gone by then is skipped.
            Platform::PlatMainLoop::post([shell] {
                if (const std::shared_ptr<AgentServiceShell> live = shell.lock()) {
                    live->notifyRequestFailedWithError(HelperUnavailableText, HelperUnavailableCode);
                }
            });
            return;
        }
        if (!command(*client)) {
            CNSLog("Service control command could not be sent");
        }
    });
    if (!queued) {
        CNSLog("Service control command dropped: too many commands waiting");
    }
}

bool AgentServiceControl::processAgentEvent(const PHMessage& event)
{
    if (!event.is_object() || textOf(event, "Event") != "CommandCompleted") {
        return false;
    }
    const std::string command = textOf(event, "Cmd");
    const auto found = event.find("status");
    // A missing or non-integer status counts as a failure: "status":"0" is text and gives -1.
    const int status = found != event.end() && found->is_number_integer() ? found->get<int>() : -1;
    if (status != 0) {
        if (event.contains("ErrorDetails")) {
            // Text is logged as it is, since dump() would add quotes and escapes; other values are
            // logged as JSON.
            const std::string details =
                event["ErrorDetails"].is_string() ? event["ErrorDetails"].get<std::string>() : event["ErrorDetails"].dump();
            CNSLog("Command %s failed, status: %d\nDetails: %s", command.c_str(), status, details.c_str());
        } else {
            CNSLog("Command %s failed, status: %d", command.c_str(), status);
        }
    }
    // Without a shell the three service completions are dropped, but a task result is still
    // delivered because it needs no shell.
    const std::shared_ptr<AgentServiceShell> shell = m_shell.lock();
    if (command == "StartService") {
        if (shell) {
            shell->startServiceCompletedWithStatus(status);
        }
    } else if (command == "StopService") {
        if (shell) {
            shell->stopServiceCompletedWithStatus(status);
        }
    } else if (command == "RestartService") {
        if (shell) {
            shell->restartServiceCompletedWithStatus(status);
        }
    } else if (command == "ExecuteTask") {
        executedTaskCompletedWithResult(event);
    }
    return false;
}

void AgentServiceControl::executedTaskCompletedWithResult(const PHMessage& event)
{
    const PHMessage none;
    const auto response = event.find("Response");
    // A missing or non-object response becomes a null message, and both values below are then null
    // too. The reference may point at none, which therefore has to live as long as answer.
    const PHMessage& answer = response != event.end() && response->is_object() ? *response : none;
    const PHMessage requestId = answer.is_object() ? answer.value("requestId", PHMessage()) : PHMessage();
    const PHMessage result = answer.is_object() ? answer.value("result", PHMessage()) : PHMessage();
    if (requestId.is_number_integer()) {
        const auto pending = m_pendingTasks.find(requestId.get<int64_t>());
        if (pending != m_pendingTasks.end()) {
            // Moved out and erased before the call, so the completion may itself call executeTask,
            // and a second answer with the same number is treated as unknown.
            const TaskCompletion completion = std::move(pending->second);
            m_pendingTasks.erase(pending);
            completion(result);
            return;
        }
    }
    // Answers to tasks sent without a completion end here as well, as nothing was entered for
    // them.
    CNSLog("Received response: %s for unknown request: %s", result.dump().c_str(), requestId.dump().c_str());
}

void AgentServiceControl::processErrorEvent(const std::optional<PHError>& error)
{
    if (error) {
        CNSLog("ServiceCrtlClient error: %s %d: %s", error->domain.c_str(), error->code, error->reason.c_str());
    } else {
        CNSLog("ServiceCrtlClient error: (none)");
    }
    // The client stays and reconnects on the next command.
    if (const std::shared_ptr<ServiceCtrlClient> client = m_client) {
        // Goes through the queue, so the connection is not ended in the middle of a command that
        // the worker is sending.
        m_queue.post([client] { client->terminatePrivilegedAgent(); });
    }
}

}  // namespace FSpace
