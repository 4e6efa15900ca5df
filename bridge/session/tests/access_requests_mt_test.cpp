// Answers to an access request racing the close of the session that raised
// it: every answer either reaches the live access control or returns false,
// and none started after the close returned gets through.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FComSessionPermissionManager.h"
#include "FOCAccessRequest.h"
#include "bridge_events_fixture.h"

using namespace FSpace;

namespace {

using kmo_bridge_test::waitUntil;

// The moderator asks for the participant's desktop.
class AccessAnswersUnderThreads : public kmo_bridge_test::BridgeEvents {};

TEST_F(AccessAnswersUnderThreads, AnswersRacingTheCloseNeverOutliveIt)
{
    meet();
    std::shared_ptr<FOCSession>& owner = participant;
    const std::shared_ptr<FOCSession>& asker = moderator;
    const int ownerId = owner->getFComSession()->ClientId();
    ASSERT_TRUE(waitUntil([&] { return asker->numberOfClients() == 2; }));

    using Manager = FComSessionPermissionManager;
    const Manager::PermissionKey key = Manager::Key_EveryoneAccessToClient(
        FGUID(FStrToken<wchar_t>(L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}")), L"SHAREDESKTOP", ownerId);
    asker->getFComSession()->PermissionManager()->request(key);
    ASSERT_TRUE(waitUntil([&] { return !access->requests().empty(); }));
    const std::shared_ptr<FOCAccessRequest> request = access->requests().front();

    std::atomic<bool> closed{false};
    std::atomic<int> answered{0};
    std::atomic<int> lateSuccesses{0};
    std::vector<std::thread> answerers;
    for (int t = 0; t < 4; ++t) {
        answerers.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                const bool afterClose = closed.load();
                bool ok = false;
                switch ((t + i) % 4) {
                case 0:
                    ok = request->accept();
                    break;
                case 1:
                    ok = request->acceptAlways();
                    break;
                case 2:
                    ok = request->reject();
                    break;
                default:
                    ok = static_cast<bool>(request->accessControl());
                    break;
                }
                ++answered;
                if (afterClose && ok) {
                    ++lateSuccesses;
                }
                if (afterClose && i % 50 == 0) {
                    break;
                }
            }
        });
    }
    // The close comes while the answers are under way.
    ASSERT_TRUE(waitUntil([&] { return answered.load() >= 8; }));
    EXPECT_TRUE(owner->closeSession(false));
    closed.store(true);
    for (auto& t : answerers) {
        t.join();
    }
    EXPECT_EQ(lateSuccesses.load(), 0);
    EXPECT_FALSE(request->accept());
    // The facade and its bridge go while the request is still held.
    owner.reset();
    EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_FALSE(request->reject());
    EXPECT_TRUE(asker->closeSession(false));
}

}  // namespace
