// The agent's controller while the service's thread answers and drops its
// connections and the pipe threads hand replies and failures to the main
// loop; once the service stops dropping them, the agent is registered and
// gets the status again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AgentController.h"
#include "KmoAgentTiming.h"
#include "ServiceSocket.h"
#include "TestMainLoop.h"
#include "remote_support.h"

using namespace FSpace;
using FSpace::Testing::ServiceSocket;

namespace {

using Reply = ServiceSocket::Reply;

class CountingDelegate : public AgentControllerDelegate {
public:
    void notifyRequestFailedWithError(const std::string&, int) override { ++failures; }
    void notifyServiceStatus(const OKRServiceInfo* info) override { ++(info != nullptr ? statuses : nones); }
    std::atomic<int> failures{0};
    std::atomic<int> statuses{0};
    std::atomic<int> nones{0};
};

TEST(AgentControllerThreads, RegisteredAndAnsweredAgainOnceTheServiceStopsDroppingConnections)
{
    remotetest::RemoteRoot root;
    Testing::ScopedTestMainLoop loop;
    loop->holdDelayed(true);
    ServiceSocket service;
    std::atomic<int> seen{0};
    std::atomic<bool> dropping{true};
    // Every third status request loses its connection instead of an answer.
    const ServiceSocket::Script online = ServiceSocket::onlineScript();
    service.setScript([&seen, &dropping, online](const ServiceSocket::Request& request) -> std::vector<Reply> {
        if (request.tag == "GetStatus" && ++seen % 3 == 0 && dropping) {
            return {{std::string(), Reply::Close, 0}};
        }
        return online(request);
    });
    ASSERT_TRUE(service.start());

    std::atomic<long long> offsetMs{0};
    const auto base = AgentController::Clock::now();
    auto delegate = std::make_shared<CountingDelegate>();
    std::shared_ptr<AgentController> controller =
        AgentController::create(KmoAgentTiming(), [&] { return base + std::chrono::milliseconds(offsetMs.load()); });
    controller->setControllerDelegate(delegate);
    ASSERT_TRUE(loop->post([&] { controller->start(); }));

    // Polls and timer firings race the replies and the dropped connections.
    for (int round = 0; round < 30; ++round) {
        offsetMs += 5000;
        loop->fireHeld();
        ASSERT_TRUE(loop->post([&] { controller->requestServiceStatus(); }));
    }
    ASSERT_TRUE(loop->drain());

    // Replies of a dropped or replaced connector may never come; the timer
    // polls on and rebuilds until the agent is registered and answered.
    dropping = false;
    const int before = delegate->statuses;
    bool recovered = false;
    for (int round = 0; round < 10 && !recovered; ++round) {
        offsetMs += 5000;
        loop->fireHeld();
        recovered = Testing::waitUntil(
            [&] {
                loop->drain();
                return controller->isAgentRegistered() && delegate->statuses > before;
            },
            5000);
    }
    EXPECT_TRUE(recovered) << delegate->statuses << " statuses, " << delegate->nones << " none";
    ASSERT_TRUE(loop->post([&] { controller->stop(); }));
    ASSERT_TRUE(loop->drain());
    controller.reset();
    loop->drain();
}

}  // namespace
