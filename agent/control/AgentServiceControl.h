#pragma once

// Starting, stopping and restarting the background service through the
// service-control helper, and the helper's completions routed to the shell.
// The helper client is made on the first command and kept; verifying,
// installing and sending run on one worker thread, in turn.
//
// Threads: every member runs on the main loop, where the helper's events
// and errors arrive too and where the shell is told; only the queued
// helper work runs on the worker.
//
// Lifetime: held in a std::shared_ptr; the client's event handler reaches
// it weakly. Destruction stops the worker first (a job that runs is waited
// for, queued ones are dropped).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentSerialQueue.h"
#include "PHAgentClient.h"

namespace FSpace {

class ServiceCtrlClient;

// The shell's completion entries and its failure report; on the main loop.
class AgentServiceShell {
public:
    virtual ~AgentServiceShell() = default;
    virtual void startServiceCompletedWithStatus(int status) = 0;
    virtual void stopServiceCompletedWithStatus(int status) = 0;
    virtual void restartServiceCompletedWithStatus(int status) = 0;
    virtual void notifyRequestFailedWithError(const std::string& text, int code) = 0;
};

class AgentServiceControl : public std::enable_shared_from_this<AgentServiceControl> {
public:
    using TaskCompletion = std::function<void(const PHMessage& result)>;
    using Command = std::function<bool(ServiceCtrlClient&)>;

    static constexpr const char* HelperUnavailableText =
        "Can't start/stop service, priviliged helper tool not available";
    static constexpr int HelperUnavailableCode = -2;

    // prompt: the authorization text given to each installation.
    AgentServiceControl(std::weak_ptr<AgentServiceShell> shell, std::string prompt);
    ~AgentServiceControl();
    AgentServiceControl(const AgentServiceControl&) = delete;
    AgentServiceControl& operator=(const AgentServiceControl&) = delete;

    void startService();
    void stopService();
    void restartService();
    // With a completion, the result reaches it when the helper answers.
    void executeTask(const std::string& task, const std::vector<std::string>& arguments,
                     TaskCompletion completion = nullptr);

    void verifyServiceCtrlClient();
    // Runs command on the worker once the helper is usable.
    void sendServiceCtrlCommand(Command command);

    // The helper's events; always false.
    bool processAgentEvent(const PHMessage& event);
    void processErrorEvent(const std::optional<PHError>& error);
    void executedTaskCompletedWithResult(const PHMessage& event);

    std::shared_ptr<ServiceCtrlClient> client() const { return m_client; }
    size_t pendingTaskCount() const { return m_pendingTasks.size(); }

private:
    class EventHandler;

    const std::weak_ptr<AgentServiceShell> m_shell;
    const std::string m_prompt;
    std::shared_ptr<ServiceCtrlClient> m_client;
    std::map<int64_t, TaskCompletion> m_pendingTasks;
    int64_t m_lastExecutedTaskId = 0;
    // Last, so that it stops before the members its jobs use go.
    AgentSerialQueue m_queue;
};

}  // namespace FSpace
