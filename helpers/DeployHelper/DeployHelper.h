// The root helper that installs, updates and removes the software for the
// installer, restarts the computer on its request and removes itself.
#pragma once
#include <memory>
#include <string>

#include "DHWorkerThread.h"
#include "PHAgent.h"

namespace FSpace {

class DeployHelper : public PHAgent {
public:
    static constexpr const char* Label = "com.kalmo.remote.DeployHelper";

    DeployHelper(std::string version, std::string buildVersion, PHPeerCheck::ConsoleUid consoleUid)
        : PHAgent(Label, std::move(version), std::move(buildVersion), std::move(consoleUid))
    {
    }
    std::unique_ptr<PHWorkerThread> createWorkerThreadForSocket(int fd) override
    {
        return std::make_unique<DHWorkerThread>(fd, version());
    }
};

}  // namespace FSpace
