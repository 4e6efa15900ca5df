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
#include "FComSettingsFile.h"
#include "FOCAccessRequest.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionSlots.h"
#include "RecordingSessionDelegate.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using kmo_bridge_test::waitUntil;

class AccessAnswersUnderThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        kmo_bridge_test::grantCredit(room, channels);
    }
    void TearDown() override
    {
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        kmo_bridge_test::releaseLayers(room);
    }
    std::shared_ptr<FOCSession> online(std::shared_ptr<FOCSession> session)
    {
        session->start();
        EXPECT_TRUE(waitUntil([&] { return session->isOnline(); }));
        return session;
    }

    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(20)};
    ExtendedRoom room{""};
    // The access states travel in the session's slots.
    LoopbackSessionSlots slots{room.meetings};
    LoopbackSessionChannels channels{room.meetings};
    FRef<FOCSettings> settings;
    std::shared_ptr<FOCWindowManager> managerA = FOCWindowManager::windowManagerFor({});
    std::shared_ptr<FOCWindowManager> managerB = FOCWindowManager::windowManagerFor({});
    std::shared_ptr<RecordingAccessDelegate> access = std::make_shared<RecordingAccessDelegate>();
};

TEST_F(AccessAnswersUnderThreads, AnswersRacingTheCloseNeverOutliveIt)
{
    kmo_bridge_test::addLink(room, &slots, &channels);
    const auto asker =
        online(FOCSession::sessionAsMaster("b", "", settings, managerB, FComSettingsFile::SessionSupport, ""));
    const int number = asker->getFComSession()->SessionId().iSessionId;
    kmo_bridge_test::addLink(room, &slots, &channels);
    auto owner = FOCSession::sessionAsClient("a", std::to_string(number),
                                             narrowOf(room.meetings.session(number)->password.c_str()), settings,
                                             managerA, "", "");
    owner->setAccessDelegate(access);
    online(owner);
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
