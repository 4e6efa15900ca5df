// The service base against a joined scripted session: its state machine as
// the session and the application drive it, the forwarding table with its
// neutral answers, and the selection of the service's own slots.

#include <gtest/gtest.h>

#include "channel_support.h"
#include "session_core_events.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;
using Svc = FComSessionService;

// Looks for the text inside every item of every recorded line, so a caller can give just the part
// of the message that matters.
bool logged(const RecordingLogBook& book, const std::string& text)
{
    for (const auto& line : book.lines()) {
        for (const auto& item : line) {
            if (item.find(text) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// Overrides just these three methods and takes the default constructor, so what the tests see
// comes from the base itself.
class Plain : public FComSessionService {
public:
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}
};

// Notes each slot that the base lets through as client id, blank and name, for example "12 Frame".
// An empty name leaves the trailing blank.
class SlotService : public ChannelService {
public:
    using ChannelService::ChannelService;
    void onServiceSlotUpdated(const FComSessionSlotKey& key) override
    {
        seen.push_back(std::to_string(key.ClientId()) + " " + narrowText(key.Name()));
    }
    std::vector<std::string> seen;
};

TEST(SessionServiceBase, ADefaultServiceWithoutSessionAnswersNeutrally)
{
    FReference<Plain> service(new Plain());
    EXPECT_TRUE(service->Guid().isCleared());
    EXPECT_EQ(service->DefaultChannel(), 0);
    EXPECT_EQ(service->State(), Svc::ServiceStopped);
    // A value that no send would hand out. It is still -3 after both refused sends, which shows
    // that a failed call leaves the caller's job number alone.
    int job = -3;
    const void* data = nullptr;
    char buffer[4];
    TFBinary<unsigned char> binary;
    EXPECT_FALSE(service->canSendData(1, 2, 3));
    EXPECT_FALSE(service->sendData(1, 2, "ab", 2, &job, 0));
    EXPECT_FALSE(service->sendData(1, "ab", 2, &job));
    EXPECT_EQ(job, -3);
    EXPECT_FALSE(service->canSendData());
    EXPECT_FALSE(service->canSendData(0u));
    EXPECT_FALSE(service->sendTunnelData(1, "ab", 2, true));
    EXPECT_FALSE(service->canSendTunnelData());
    EXPECT_FALSE(service->checkSendBuffer());
    EXPECT_FALSE(service->isCompleted(1));
    EXPECT_EQ(service->getDataSize(1), 0);
    EXPECT_FALSE(service->peekData(1, &data, 0));
    EXPECT_FALSE(service->receiveData(1, buffer, 0));
    EXPECT_FALSE(service->receiveData(1, binary, -1));
    EXPECT_FALSE(service->getClient(1));
    EXPECT_EQ(service->getPropertyNames().getCount(), 0);
    EXPECT_FALSE(service->setProperty(L"1#x", TFValueBase<FTypeId>(true)));
    EXPECT_FALSE(service->start());
    EXPECT_EQ(service->State(), Svc::ServiceStopped);
    EXPECT_FALSE(service->stop());
}

TEST(SessionServiceBase, StatesFollowTheSessionAndTheWish)
{
    ScriptedSession s = joinedSession(0);
    // Takes the joined session back to a state before online, so that the service can be attached
    // and asked to start too early.
    s.session->updateState(S::StateOffline);
    s.session->updateState(S::StateJoining);
    Journal journal;
    FReference<ChannelService> a(new ChannelService("a", 1, 3, 6, journal));
    s.session->attachService(a);
    // The call returns false because the session is not online, but the wish is remembered: going
    // online below starts the service without a second call.
    EXPECT_FALSE(a->start());
    EXPECT_EQ(a->State(), Svc::ServiceStopped);
    EXPECT_TRUE(journal.lines().empty());

    s.session->updateState(S::StateOnline);
    // The number is the service state: 3 is told before the startup call and 4, running, after it.
    // On the way down 5 comes before the shutdown call and 2, stopped, after it.
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"a service 3", "a startup", "a service 4"}));
    // False here means that there was nothing to start. The journal still holds a single startup.
    EXPECT_FALSE(a->start());
    EXPECT_EQ(journal.starting("a startup").size(), 1u);

    journal.clear();
    // Leaving stops the service but keeps the wish, so the next online state starts it again.
    s.session->updateState(S::StateLeaving);
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"a service 5", "a shutdown", "a service 2"}));
    journal.clear();
    s.session->updateState(S::StateOnline);
    EXPECT_EQ(a->State(), Svc::ServiceRunning);

    // Registering the same session again stops and restarts a wanted service.
    journal.clear();
    a->registerSession(FReference<FComSession>(s.session.get()));
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"a service 5", "a shutdown", "a service 2", "a service 3",
                                                         "a startup", "a service 4"}));
    journal.clear();
    // Unlike leaving, an explicit stop withdraws the wish, and so the next round of leaving and
    // online finds the service still stopped.
    EXPECT_TRUE(a->stop());
    EXPECT_EQ(a->State(), Svc::ServiceStopped);
    s.session->updateState(S::StateLeaving);
    s.session->updateState(S::StateOnline);
    EXPECT_EQ(a->State(), Svc::ServiceStopped);
    // The journal is declared after the session and is destroyed before it. Detaching now keeps an
    // attached service from writing to a journal that is gone.
    s.session->detachAllServices();
}

TEST(SessionServiceBase, AFailedStartupStaysFailedAndIsLogged)
{
    ScriptedSession s = joinedSession(0);
    Journal journal;
    FReference<ChannelService> a(new ChannelService("a", 1, 3, 6, journal));
    // Set before the start, so that the first and only startup call reports failure and the state
    // goes from 3 to 0, failed.
    a->startupResult.store(false);
    s.session->attachService(a);
    EXPECT_FALSE(a->start());
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"a service 3", "a startup", "a service 0"}));
    EXPECT_EQ(a->State(), Svc::ServiceFailed);
    // A failed service neither stops nor starts with the session. Each change is only logged, with
    // autoStart 0 for leaving and 1 for online.
    s.session->updateState(S::StateLeaving);
    EXPECT_TRUE(logged(*s.book, "Error in FComSessionService::onSessionStateChange, eState:41, autoStart:0"));
    s.session->updateState(S::StateOnline);
    EXPECT_TRUE(logged(*s.book, "Error in FComSessionService::onSessionStateChange, eState:40, autoStart:1"));
    EXPECT_EQ(a->State(), Svc::ServiceFailed);
    // Still one startup, so going online again did not retry it.
    EXPECT_EQ(journal.starting("a startup").size(), 1u);
    s.session->detachAllServices();
}

TEST(SessionServiceBase, ForwardingUsesTheDefaultChannelAndPrioritySix)
{
    // 15 of credit: above half the grant of 20, below the 16 a pass needs,
    // so queued bytes stay where they were put.
    ScriptedSession s = joinedSession(20);
    // Takes 5 from the grant of 20, which leaves the 15 described above.
    s.session->changeAvailableBufferSize(-5);
    Journal journal;
    FReference<ChannelService> a(new ChannelService("a", 1, 7, 4, journal));
    // Started before it has a session, so this only records the wish. Attaching to the session,
    // which is already online, then starts the service at once.
    a->start();
    s.session->attachService(a);
    ASSERT_EQ(a->State(), Svc::ServiceRunning);

    EXPECT_TRUE(a->canSendData());
    int job = 0;
    // The short form fills in channel 7, the service's default, and priority 6, not the priority 4
    // given to the constructor. The 4 bytes therefore show up under 6 and nothing under 5.
    ASSERT_TRUE(a->sendData(2, "abcd", 4, &job));
    EXPECT_EQ(job, 1);
    EXPECT_EQ(s.session->LocalSendBufferSize(5), 0);
    EXPECT_EQ(s.session->LocalSendBufferSize(6), 4);
    EXPECT_TRUE(a->canSendData());  // its own priority 4 is still free
    ASSERT_TRUE(a->sendData(2, 9, "ef", 2, &job, 2));
    EXPECT_EQ(s.session->LocalSendBufferSize(2), 2);
    // The 2 bytes waiting at priority 2 go ahead of the service's own 4 and block it, which the
    // bytes at 6 did not. Priority 1 comes before both, so asking for it still succeeds.
    EXPECT_FALSE(a->canSendData());
    EXPECT_TRUE(a->canSendData(1u));
    EXPECT_TRUE(a->canSendData(2, 9, 100));
    EXPECT_FALSE(a->isCompleted(1));

    // The queued bytes go with credit; the first on channel 7.
    s.session->changeAvailableBufferSize(1000);
    s.session->try2senddata();
    const std::vector<SentData> sent = sentData(*s.packager);
    ASSERT_EQ(sent.size(), 2u);
    // Channel 9 goes first although it was queued second, because its priority 2 comes before the
    // 6 of the bytes on channel 7.
    EXPECT_EQ(sent[0].channel, 9);
    EXPECT_EQ(sent[1].channel, 7);
    EXPECT_TRUE(a->isCompleted(1));

    receive(s, "<SessionData><iSourceClientId>5</iSourceClientId><iChannelId>7</iChannelId><iDataLen>3</iDataLen>"
               "</SessionData>",
            "xyz");
    // The data came in on channel 7, the default channel, so the form without a channel finds its
    // 3 bytes.
    EXPECT_EQ(a->getDataSize(5), 3);
    const void* peek = nullptr;
    EXPECT_TRUE(a->peekData(5, &peek, 3));
    TFBinary<unsigned char> out;
    // Peeking has not taken the data, so it can still be received. The length -1 asks for all that
    // is waiting, here 3 bytes.
    EXPECT_TRUE(a->receiveData(5, out, -1));
    EXPECT_EQ(out.Size(), 3);

    // Stopped: the running-only forms answer neutrally, the others still ask.
    EXPECT_TRUE(a->stop());
    EXPECT_FALSE(a->sendData(2, "abcd", 4, &job));
    EXPECT_FALSE(a->canSendData(2, 9, 100));
    EXPECT_FALSE(a->isCompleted(99));
    EXPECT_EQ(a->getDataSize(5, 7), 0);
    EXPECT_TRUE(a->canSendData(1u));
    EXPECT_TRUE(a->checkSendBuffer());
    EXPECT_EQ(s.session->LocalSendBufferSize(12), 0);
    s.session->detachAllServices();
}

TEST(SessionServiceBase, TunnelDataGoesOnTheDefaultChannelInEveryState)
{
    ScriptedSession s = joinedSession(1000000);
    Journal journal;
    FReference<ChannelService> a(new ChannelService("a", 1, 7, 4, journal));
    s.session->attachService(a);
    // The service was never started. It can still use the tunnel, which asks for the session and
    // not for a running service.
    ASSERT_NE(a->State(), Svc::ServiceRunning);
    FRef<FComSessionTunnel> tunnel = s.session->Tunnel();
    ASSERT_TRUE(s.session->canSendTunnelData());
    EXPECT_TRUE(a->canSendTunnelData());

    // Reliable packets are numbered; the unconfirmed kind is not.
    const int before = tunnel->LastPacketId();
    // The number is compared with the one read before, since joining may already have used some.
    // The reliable packet adds one and the unreliable one adds nothing.
    EXPECT_TRUE(a->sendTunnelData(2, "abcd", 4, true));
    EXPECT_EQ(tunnel->LastPacketId(), before + 1);
    EXPECT_TRUE(a->sendTunnelData(2, "ef", 2, false));
    EXPECT_EQ(tunnel->LastPacketId(), before + 1);
    s.session->detachAllServices();
}

TEST(SessionServiceBase, OnlyTheServicesOwnSlotsReachIt)
{
    ScriptedSession s = joinedSession(0);
    Journal journal;
    // Both services share channel 3 and priority 6 and differ only in their GUID, so only the GUID
    // can decide which slots reach them.
    FReference<SlotService> a(new SlotService("a", 0x1234, 3, 6, journal));
    FReference<SlotService> b(new SlotService("b", 0x5678, 3, 6, journal));
    s.session->attachService(a);
    s.session->attachService(b);
    const std::wstring guid(a->Guid().toWString().c_str());
    // A slot name has the form client id, hash, GUID, colon, name. Only the first and the fifth
    // fit: the others lack the GUID, the client id or the hash, or have an empty GUID.
    const std::vector<std::wstring> names = {L"12#" + guid + L":Frame", L"-3#x", L"#" + guid + L":y", L"nohash",
                                             L"4#" + guid + L":", L"5#:z"};
    for (const std::wstring& name : names) {
        s.session->notifyPropertyChanged(name.c_str());
    }
    // The fifth name has nothing after the colon and still counts, giving "4 ". The second service
    // is told of the same six changes and lets none through.
    EXPECT_EQ(a->seen, (std::vector<std::string>{"12 Frame", "4 "}));
    EXPECT_TRUE(b->seen.empty());
    s.session->detachAllServices();
}

}  // namespace
