// The root helper through which the status agent starts, stops and
// restarts the background service and runs the service's tools.
#pragma once
#include <memory>
#include <string>

#include "LaunchdController.h"
#include "PHAgent.h"
#include "PHWorkerThread.h"

namespace FSpace {

class KmoServiceWarden : public PHAgent {
public:
    static constexpr const char* Label = "com.kalmo.remote.KmoServiceWarden";
    static constexpr const char* ServiceLabel = "com.kalmo.remote.KmoHostService";

    KmoServiceWarden(std::string version, std::string buildVersion, PHPeerCheck::ConsoleUid consoleUid)
        : PHAgent(Label, std::move(version), std::move(buildVersion), std::move(consoleUid))
    {
    }
    std::unique_ptr<PHWorkerThread> createWorkerThreadForSocket(int fd) override;
};

// One connection of the warden; its commands run on its thread.
class SCWorkerThread : public PHWorkerThread {
public:
    // The largest task output answered; the rest is read and dropped.
    static constexpr size_t MaxTaskOutput = 64 * 1024;

    using PHWorkerThread::PHWorkerThread;

    bool processCommandMessage(const PHMessage& message) override;
    int32_t startService(std::string& errorText) const;
    int32_t stopService(std::string& errorText) const;

    // "<root>/var/lib/com.kalmo.remote/tools": the only folder whose
    // programs ExecuteTask runs.
    static std::string toolsFolder();
    // The real path of task when it may run as root: a regular file directly
    // in the tools folder, owned by root (a test root's owner), writable by
    // nobody else, in a folder of the same kind; else none and why.
    static std::optional<std::string> runnableTask(const std::string& task, std::string& reason);

private:
    // Runs the program with the arguments, standard output and error
    // joined; its exit status (-1 when a signal ended it). Throws when it
    // cannot be started.
    int32_t runTask(const std::string& path, const std::vector<std::string>& arguments, std::string& output) const;

    LaunchdController m_launchd;
};

}  // namespace FSpace
