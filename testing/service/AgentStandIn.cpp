// A status agent for the service's tests: the landed RemoteServiceConnector
// on a main loop of its own. It registers, asks for the status every poll
// period, and, as the agent controller does, counts as unregistered after a
// failed poll until a registration succeeds, registering again on a poll
// once the last attempt is older than the poll period. It starts the client
// the service asks for, and prints each step on a line of its own:
//   registered <status code> | register-failed <code> | poll ok <status> |
//   poll failed <error> | launch <executable> <arguments...> | updated
// Usage: kmo_agent_stand_in [--uid N] [--poll-ms N]

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "PlatMainLoop.h"
#include "RemoteServiceConnector.h"

using namespace FSpace;

namespace {

std::mutex g_printLock;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_printLock);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

class Agent : public RemoteServiceConnectorDelegate {
public:
    bool shouldHandleLaunchRequest(RemoteServiceConnector&, const std::string& executable,
                                   const std::vector<std::string>& arguments) override
    {
        std::string line = "launch " + executable;
        for (const std::string& argument : arguments) {
            line += " " + argument;
        }
        say(line);
        return true;
    }
    void failedWithError(RemoteServiceConnector&, int code, const std::string& description) override
    {
        say("failed " + std::to_string(code) + " " + description);
    }
    void receivedAgentRegistrationResult(RemoteServiceConnector&, const OKRRequestResult& result) override;
    void updateStatus() override { say("updated"); }
};

std::shared_ptr<RemoteServiceConnector> g_connector;
std::chrono::milliseconds g_poll{5000};
// On the main loop only.
bool g_registered = false;
std::chrono::steady_clock::time_point g_lastAttempt;

void Agent::receivedAgentRegistrationResult(RemoteServiceConnector&, const OKRRequestResult& result)
{
    g_registered = result.statusCode == 0;
    say("registered " + std::to_string(result.statusCode));
}

void sendRegistration()
{
    g_lastAttempt = std::chrono::steady_clock::now();
    const uint32_t result = g_connector->registerServiceAgent();
    if (result != 0) {
        say("register-failed " + std::to_string(result));
    }
}

void poll()
{
    if (!g_registered && std::chrono::steady_clock::now() - g_lastAttempt > g_poll) {
        sendRegistration();
    }
    g_connector->requestServiceStatus([](const OKRReply& reply, int error) {
        if (const auto* info = std::get_if<OKRServiceInfo>(&reply)) {
            say("poll ok " + std::to_string(info->status));
        } else {
            // The service may have restarted: it knows this agent no more.
            g_registered = false;
            say("poll failed " + std::to_string(error));
        }
    });
    Platform::PlatMainLoop::postAfter(g_poll, poll);
}

}  // namespace

int main(int argc, char** argv)
{
    long uid = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--uid") == 0) {
            uid = std::strtol(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--poll-ms") == 0) {
            g_poll = std::chrono::milliseconds(std::max(10L, std::strtol(argv[i + 1], nullptr, 10)));
        }
    }
    if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                     ::setuid(static_cast<uid_t>(uid)) != 0)) {
        say("setuid failed");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    auto loop = std::make_shared<Platform::PlatEventLoop>();
    Platform::PlatMainLoop::install(loop);
    g_connector = RemoteServiceConnector::create();
    g_connector->setDelegate(std::make_shared<Agent>());
    loop->post([] {
        sendRegistration();
        Platform::PlatMainLoop::postAfter(g_poll, poll);
    });
    say("started " + std::to_string(::getpid()));
    loop->run();
    return 0;
}
