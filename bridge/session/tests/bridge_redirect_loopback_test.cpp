// Bridge sessions against two instances of the loopback session server: a
// participant with chat and two more services is redirected from the first
// to a session held open on the second (the old core session then ends),
// and sessions are closed while the server holds back its leave reply or
// answers nothing at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeSession.h"
#include "FOCChat.h"
#include "FOCDesktopSharingAdapter.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "LogCapture.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionSlots.h"
#include "RecordingDesktopSharing.h"
#include "RecordingSessionDelegate.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "chat_online_support.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

constexpr int kWaitMs = 60000;

using kmo_bridge_test::ParkedService;
using kmo_bridge_test::waitUntil;

// What the session controller does when told to restart desktop sharing:
// the adapter stops and starts again.
class RestartingDelegate : public RecordingSessionDelegate {
public:
    void restartDesktopSharing(const Session& session) override
    {
        RecordingSessionDelegate::restartDesktopSharing(session);
        std::shared_ptr<FOCDesktopSharingAdapter> held;
        {
            std::lock_guard<std::mutex> guard(m_adapterLock);
            held = adapter;
        }
        if (held) {
            held->stop();
            held->start();
        }
    }
    void setAdapter(std::shared_ptr<FOCDesktopSharingAdapter> made)
    {
        std::lock_guard<std::mutex> guard(m_adapterLock);
        adapter = std::move(made);
    }

private:
    std::mutex m_adapterLock;
    std::shared_ptr<FOCDesktopSharingAdapter> adapter;
};

// The link's session layer, slots and channels on one server.
void addLink(ExtendedRoom& room, LoopbackSessionSlots& slots, LoopbackSessionChannels& channels)
{
    kmo_bridge_test::addLink(room, &slots, &channels);
}

class TwoServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The second instance signs as the first: one service.
        b.server.useSignerOf(a.server);
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), a);
    }
    void TearDown() override
    {
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        EXPECT_EQ(channelsA.violations(), std::vector<std::string>());
        EXPECT_EQ(channelsB.violations(), std::vector<std::string>());
        for (ExtendedRoom* room : {&a, &b}) {
            for (ExtendedMember& m : room->members) {
                const FComSession::StateType state = m.session->State();
                if (state != FComSession::StateIdle && state != FComSession::StateDisconnected) {
                    m.session->disconnectServer();
                    EXPECT_TRUE(m.session->waitFor([&] { return m.session->State() == FComSession::StateDisconnected; }));
                }
            }
            kmo_bridge_test::releaseLayers(*room);
        }
    }

    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(20)};
    ExtendedRoom a{""};
    ExtendedRoom b{""};
    LoopbackSessionSlots slotsA{a.meetings};
    LoopbackSessionSlots slotsB{b.meetings};
    LoopbackSessionChannels& channelsA = a.meetings.channels();
    LoopbackSessionChannels& channelsB = b.meetings.channels();
    FRef<FOCSettings> settings;
};

TEST_F(TwoServers, ARedirectedParticipantKeepsItsServicesChatAndWindows)
{
    const int number = 43210;
    LoopbackSessionMeetings::PreOpened onA{number, L"pw", {}, 0};
    // Core texts hold UTF-8 bytes, one to a wide unit.
    LoopbackSessionMeetings::PreOpened onB{number, L"pw", {L"", wideOf("held on B \xc3\xa4"), L"", L"", L""}, 0};
    ASSERT_TRUE(a.meetings.openSession(onA));
    ASSERT_TRUE(b.meetings.openSession(onB));
    // A number that is taken, or out of range, opens nothing.
    EXPECT_FALSE(b.meetings.openSession(onB));
    EXPECT_FALSE(b.meetings.openSession(LoopbackSessionMeetings::PreOpened{9999, L"pw", {}, 0}));

    // A peer already in the session on B, with its chat.
    ExtendedMember& peer = b.add(true);
    b.layers[peer.link]->useSlots(&slotsB);
    b.layers[peer.link]->useChannels(&channelsB);
    peer.session->ID(number);
    peer.session->ClientName(L"peer");
    peer.session->ClientPassword(L"pw");
    ASSERT_TRUE(peer.session->initConnection());
    ASSERT_TRUE(peer.session->waitForRecord("Joined", kWaitMs));
    const auto peerFacade = std::make_shared<FOCSession>();
    const auto peerHeard = std::make_shared<RecordingChatDelegate>();
    FOCChat peerChat(peerFacade, FReference<FComSession>(peer.session.get()));
    peerChat.setDelegate(peerHeard);
    peerChat.start();

    // The participant on A: chat, two services, a desktop-sharing adapter.
    addLink(a, slotsA, channelsA);
    RecordingDesktopSharingFactory sharing;
    const auto delegate = std::make_shared<RestartingDelegate>();
    const auto windowManager = FOCWindowManager::windowManagerFor({});
    const auto participant =
        FOCSession::sessionAsClient("pat", std::to_string(number), "pw", settings, windowManager, "", "");
    participant->setDelegate(delegate);
    const auto adapter = FOCDesktopSharingAdapter::objectWithSession_applicationFilter(participant, nullptr);
    ASSERT_TRUE(adapter);
    delegate->setAdapter(adapter);
    adapter->start();
    participant->start();
    ASSERT_TRUE(waitUntil([&] { return participant->isOnline(); }));
    FReference<FComExtendedSession> first = participant->getFComSession();
    const auto heard = std::make_shared<RecordingChatDelegate>();
    FOCChat chat(participant, FReference<FComSession>(first.get()));
    chat.setDelegate(heard);
    chat.start();
    std::vector<FReference<FComSessionService>> services{FReference<FComSessionService>(new ParkedService(1)),
                                                         FReference<FComSessionService>(new ParkedService(2))};
    for (const auto& service : services) {
        ASSERT_TRUE(first->attachService(service));
    }
    ASSERT_EQ(first->ServiceCount(), 3);
    FWindowManager& core = *windowManager->getWindowManager();
    sWindowState window;
    ASSERT_TRUE(waitUntil([&] { return core.WindowRecord(first.get(), ewSession, window); }));
    int sessionOnA = 0;
    int clientOnA = 0;
    ASSERT_TRUE(a.meetings.membership(0, sessionOnA, clientOnA));
    EXPECT_EQ(sessionOnA, number);
    ASSERT_TRUE(waitUntil([&] { return static_cast<int>(participant->getLocalClientId()) == clientOnA; }));

    // B's link for the redirected participant; then A sends it there.
    addLink(b, slotsB, channelsB);
    const std::string target = std::to_string(number) + "@" + b.server.address();
    a.meetings.pushHeader(0, "<Redirect><strRedirect>" + target + "</strRedirect></Redirect>");
    ASSERT_TRUE(waitUntil([&] {
        const auto now = participant->getFComSession();
        return now && now.get() != first.get() && participant->isOnline() &&
               now->State() == FComSession::StateOnline;
    }));
    const FReference<FComExtendedSession> second = participant->getFComSession();
    ASSERT_TRUE(b.meetings.waitFor([&] {
        const auto held = b.meetings.session(number);
        return held && held->members.size() == 2;
    }, kWaitMs));
    EXPECT_EQ(narrowOf(second->CustomerField(2)), "held on B \xc3\xa4");
    // The id the new server gave, not the one kept from A.
    ASSERT_TRUE(waitUntil([&] { return !second->LocalClient().isNull(); }));
    EXPECT_EQ(static_cast<int>(participant->getLocalClientId()), second->ClientId());

    // All three services moved, and chat still carries text both ways.
    EXPECT_EQ(first->ServiceCount(), 0);
    ASSERT_EQ(second->ServiceCount(), 3);
    for (const auto& service : services) {
        EXPECT_EQ(service->Session().get(), static_cast<FComSession*>(second.get()));
    }
    chat.sendText_toUser("after the move", 0);
    ASSERT_TRUE(waitUntil([&] { return !peerHeard->heard().empty(); }));
    EXPECT_EQ(peerHeard->heard().front()->textMsg(), "after the move");
    EXPECT_EQ(peerHeard->heard().front()->clientId(), second->ClientId());
    peerChat.sendText_toUser("welcome", 0);
    ASSERT_TRUE(waitUntil([&] { return heard->heard().size() >= 2; }));
    EXPECT_EQ(heard->heard().back()->textMsg(), "welcome");
    // A private text names its addressee from the session the meeting is in now.
    const int32_t peerId = static_cast<int32_t>(peer.session->ClientId());
    ASSERT_TRUE(waitUntil([&] { return bool(second->getClient(peerId)); }));
    chat.sendText_toUser("just you", peerId);
    ASSERT_TRUE(waitUntil([&] { return heard->heard().size() >= 3; }));
    EXPECT_EQ(heard->heard().back()->textMsg(), "just you");
    EXPECT_EQ(heard->heard().back()->clientName(), "peer");

    // The adapter was restarted once; the window records follow the session.
    EXPECT_EQ(std::dynamic_pointer_cast<RecordingDesktopSharing>(adapter)->names(),
              (std::vector<std::string>{"start", "stop", "start"}));
    EXPECT_TRUE(core.WindowRecord(second.get(), ewSession, window));
    EXPECT_FALSE(core.WindowRecord(first.get(), ewSession, window));
    EXPECT_TRUE(core.IsRegistered(second.get()));
    EXPECT_FALSE(core.IsRegistered(first.get()));
    // A saw the old link close.
    ASSERT_TRUE(a.server.waitFor([&] { return !a.server.linkEnds(0).empty(); }, kWaitMs));
    EXPECT_EQ(a.server.linkEnds(0), std::vector<std::string>{"closed"});

    // Once the test lets the old core session go it ends, with its threads,
    // though the chat made on it runs on: the chat holds only the new one.
    char address[32];
    std::snprintf(address, sizeof address, "%lx",
                  reinterpret_cast<unsigned long>(static_cast<FComSession*>(first.get())));
    const std::string ended = std::string("~FComSession(") + address + ") completed";
    // Made after the new core session, which took the process log for its own.
    LogCapture log;
    first = nullptr;
    EXPECT_TRUE(waitUntil([&] { return log.contains(ended); })) << ended;
    chat.sendText_toUser("still here", 0);
    EXPECT_TRUE(waitUntil([&] {
        const auto got = peerHeard->heard();
        return !got.empty() && got.back()->textMsg() == "still here";
    }));

    chat.stop();
    chat.shutdown();
    peerChat.stop();
    peerChat.shutdown();
    EXPECT_TRUE(participant->closeSession(false));
}

// A participant refused for a wrong password joins with the right one
// (repeatJoinWithPassword) and is then redirected to the session held on
// B: the new core session joins with the password the participant gave
// last, not with the one it was made with.
TEST_F(TwoServers, ARedirectAfterARejoinWithAnotherPasswordJoinsWithIt)
{
    const int number = 43211;
    ASSERT_TRUE(a.meetings.openSession(LoopbackSessionMeetings::PreOpened{number, L"pw", {}, 0}));
    ASSERT_TRUE(b.meetings.openSession(LoopbackSessionMeetings::PreOpened{number, L"pw", {}, 0}));
    addLink(a, slotsA, channelsA);
    const auto delegate = std::make_shared<RecordingSessionDelegate>();
    const auto participant = FOCSession::sessionAsClient("pat", std::to_string(number), "wrong", settings,
                                                         FOCWindowManager::windowManagerFor({}), "", "");
    participant->setDelegate(delegate);
    participant->start();
    auto refused = [&] {
        const auto events = delegate->events();
        return std::any_of(events.begin(), events.end(),
                           [](const std::string& e) { return e.rfind("errorDialog", 0) == 0; });
    };
    ASSERT_TRUE(waitUntil(refused)) << ::testing::PrintToString(delegate->events());
    EXPECT_FALSE(participant->isOnline());
    EXPECT_TRUE(a.meetings.session(number)->members.empty());

    participant->repeatJoinWithPassword("pw");
    ASSERT_TRUE(waitUntil([&] { return participant->isOnline(); }));
    const FReference<FComExtendedSession> first = participant->getFComSession();

    addLink(b, slotsB, channelsB);
    const std::string target = std::to_string(number) + "@" + b.server.address();
    a.meetings.pushHeader(0, "<Redirect><strRedirect>" + target + "</strRedirect></Redirect>");
    EXPECT_TRUE(waitUntil([&] {
        const auto now = participant->getFComSession();
        return now && now.get() != first.get() && now->State() == FComSession::StateOnline;
    })) << ::testing::PrintToString(delegate->events());
    EXPECT_TRUE(b.meetings.waitFor([&] {
        const auto held = b.meetings.session(number);
        return held && held->members.size() == 1;
    }, kWaitMs));
    EXPECT_TRUE(participant->closeSession(true));
}

// The moderator of a support session alone on A.
class CloseOnA : public TwoServers {
protected:
    std::shared_ptr<FOCSession> onlineModerator(const std::shared_ptr<FOCWindowManager>& manager)
    {
        addLink(a, slotsA, channelsA);
        auto moderator =
            FOCSession::sessionAsMaster("moderator", "", settings, manager, FComSettingsFile::SessionSupport, "");
        moderator->start();
        EXPECT_TRUE(waitUntil([&] { return moderator->isOnline(); }));
        return moderator;
    }
};

TEST_F(CloseOnA, TheCloseReturnsAtOnceAndEndsWhenTheLeaveReplyComes)
{
    // One round of an hour: only the session's own states end the waits.
    FOCBridgeTiming hour;
    hour.windowManagerRound = std::chrono::hours(1);
    FOCBridgeTiming::replace(hour);
    const auto manager = FOCWindowManager::windowManagerFor({});
    const auto moderator = onlineModerator(manager);
    ASSERT_TRUE(moderator->isOnline());
    const int number = moderator->getFComSession()->SessionId().iSessionId;
    a.meetings.holdBack("SessionDisconnectReply");
    a.meetings.holdBack("SessionNotification");

    LogCapture log;
    ASSERT_TRUE(moderator->closeSession(false));
    // Returned, while the closer thread waits for the reply the server holds.
    EXPECT_FALSE(moderator->isOnline());
    ASSERT_TRUE(a.server.waitFor([&] { return !a.server.linkEnds(0).empty(); }, kWaitMs));
    EXPECT_EQ(a.server.linkEnds(0), std::vector<std::string>{"leave"});
    EXPECT_FALSE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));

    // The reply, then the notice that takes the session offline.
    EXPECT_EQ(a.meetings.release("SessionDisconnectReply"), 1u);
    EXPECT_EQ(a.meetings.release("SessionNotification"), 1u);
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    // The link was closed by then, without a close command.
    EXPECT_EQ(a.server.linkEnds(0), (std::vector<std::string>{"leave", "closed"}));
    EXPECT_TRUE(log.contains("Session destroyed: " + std::to_string(number) + " (")) << number;
}

TEST_F(CloseOnA, WithASilentServerTheCloseEndsAfterItsRounds)
{
    const auto manager = FOCWindowManager::windowManagerFor({});
    const auto moderator = onlineModerator(manager);
    ASSERT_TRUE(moderator->isOnline());
    const int number = moderator->getFComSession()->SessionId().iSessionId;
    a.server.setSilent(true);

    LogCapture log;
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(moderator->closeSession(false));
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    // Fifty rounds of 20 ms for the leave the server never confirms.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(50 * 20));
    EXPECT_TRUE(log.contains("Session destroyed: " + std::to_string(number) + " (")) << number;
    EXPECT_EQ(manager->getWindowManager()->SessionCount(), 0);
    a.server.setSilent(false);
}

}  // namespace
