// The bridge's access, restart and update handlers between real clients of
// the loopback session server: a moderator's request for a participant's
// desktop and its end reach the participant's access delegate, a restart
// request only its delegate, and an update the join was refused for reaches
// the update delegate with the package's bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FComHttp.h"
#include "FComSessionPermissionManager.h"
#include "FComSettingsFile.h"
#include "FEncSettings.h"
#include "FOCAccessRequest.h"
#include "FOCBinaryData.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionSlots.h"
#include "PlatReboot.h"
#include "RecordingSessionDelegate.h"
#include "RemoteTools.h"
#include "UpdatePackageFixture.h"
#include "bridge_events_fixture.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

const wchar_t* const kEngine = L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}";

using kmo_bridge_test::waitUntil;

using kmo_bridge_test::BridgeEvents;

TEST_F(BridgeEvents, ARequestForTheDesktopAndItsEndReachTheAccessDelegate)
{
    meet();
    const int p = participant->getFComSession()->ClientId();
    using Manager = FComSessionPermissionManager;
    // The key names the engine, the object and the client whose desktop is wanted, here the
    // participant. The moderator uses the same key to ask, to look for the answer and to write the
    // end.
    const Manager::PermissionKey key =
        Manager::Key_EveryoneAccessToClient(FGUID(FStrToken<wchar_t>(kEngine)), L"SHAREDESKTOP", p);
    // The delegate's text holds the engine's GUID in braces, a hash sign and the object name; the
    // client id p of the key does not appear in it.
    const std::string name = "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP";
    moderator->getFComSession()->PermissionManager()->request(key);
    // Listed, then shown pending again under the same id, as the access
    // control reports it.
    ASSERT_TRUE(waitUntil([&] { return access->texts().size() >= 2; }));
    EXPECT_EQ(access->texts(), (std::vector<std::string>{"request 1 " + name, "request 1 " + name}));
    const auto request = access->requests().front();
    ASSERT_TRUE(request->accessControl());

    // The user's answer goes through the request's access control; the
    // moderator's next write of the key ends the request.
    ASSERT_TRUE(request->accessControl()->setObjectAccepted(request->uniqueKey(), false));
    // The answer is given on the participant's side and has to travel to the moderator, so his
    // write must wait until his own permission manager shows the key as accepted.
    ASSERT_TRUE(waitUntil([&] { return moderator->getFComSession()->PermissionManager()->getAccepted(key); }));
    moderator->getFComSession()->PermissionManager()->setActive(key);
    ASSERT_TRUE(waitUntil([&] { return access->texts().size() >= 3; }));
    // The end carries the same id and name as the request, which is how a delegate can match the
    // two.
    EXPECT_EQ(access->texts().back(), "revoke 1 " + name);
    EXPECT_TRUE(participant->closeSession(false));
    EXPECT_TRUE(moderator->closeSession(false));
}

TEST_F(BridgeEvents, ARestartRequestReachesTheDelegateAndRestartsNothing)
{
    std::atomic<int> asked{0};
    // The hook stands where a restart would ask for consent. It counts the calls and refuses, so a
    // request that took this path would show in the count without restarting the test machine.
    Platform::setRebootConsentHook([&](const Platform::RebootRequestInfo&) {
        ++asked;
        return false;
    });
    meet();
    participant->startRemoteCommandListener();
    const int p = participant->getFComSession()->ClientId();
    const int m = moderator->getFComSession()->ClientId();
    {
        RemoteTools tools;
        tools.Session(FReference<FComSession>(moderator->getFComSession().get()));
        ASSERT_TRUE(tools.rebootClient(p));
        ASSERT_TRUE(waitUntil([&] {
            const auto events = delegate->events();
            return std::find(events.begin(), events.end(), "rebootRequest " + std::to_string(m)) != events.end();
        }));
        // The session reference is dropped while the moderator is still online and before tools
        // leaves its scope, so the closes below find no remote tools attached to him.
        tools.Session(FReference<FComSession>());
    }
    const auto events = delegate->events();
    // The wait above ends at the first matching event; the exact count also catches a request
    // reported twice.
    EXPECT_EQ(std::count(events.begin(), events.end(), "rebootRequest " + std::to_string(m)), 1);
    EXPECT_EQ(asked.load(), 0);
    // The hook refers to the local counter and has to be removed before that goes out of scope.
    Platform::setRebootConsentHook({});
    EXPECT_TRUE(participant->closeSession(false));
    EXPECT_TRUE(moderator->closeSession(false));
}

TEST_F(BridgeEvents, AnUpdateTheJoinWasRefusedForArrivesWithItsBytes)
{
    UpdatePackageFixture updates;
    ASSERT_TRUE(updates.start());
    FComHttpBase::setCaFile(updates.caFile().c_str());
    FEncSettings::set(FEncSettings::UpdateSigningKey, updates.key().publicKeyHex().c_str());
    std::string package;
    // The shifted term changes the pattern every 128 bytes, so the package does not simply repeat
    // after 256: byte 0 is 0, while byte 256 is the low byte of 33536, also 0, combined with 2,
    // giving 2. Misplaced blocks and a cut at a zero byte both show in the comparison.
    for (int i = 0; i < 200000; ++i) {
        package.push_back(static_cast<char>((i * 131) ^ (i >> 7)));
    }
    ASSERT_TRUE(updates.publish("setup.app", package));
    const int number = room.meetings.openSession(L"pw");
    // The refusal names setup.exe although only setup.app is published. The texts expected below
    // show that the client fetches setup.app instead.
    room.meetings.refuse(LoopbackSessionMeetings::Request::Join,
                         LoopbackSessionMeetings::Refusal{6, L"update required", wideOf(updates.url("setup.exe")), -1});
    addLink();
    const auto updatesHeard = std::make_shared<RecordingAutoUpdateDelegate>();
    const auto joiner =
        FOCSession::sessionAsClient("pat", std::to_string(number), "pw", settings, managerB, "", "");
    joiner->setAutoUpdateDelegate(updatesHeard);
    joiner->start();
    // Any last text other than a begin or a progress ends the wait, so a failed download is shown
    // by the comparison below instead of running into the timeout.
    ASSERT_TRUE(waitUntil([&] {
        const auto texts = updatesHeard->texts();
        return !texts.empty() && texts.back().rfind("begin", 0) != 0 && texts.back() != "progress";
    }));
    // Progress comes as the network gives it, possibly not at all.
    std::vector<std::string> texts = updatesHeard->texts();
    std::erase(texts, "progress");
    const std::string fetched = updates.url("setup.app");
    EXPECT_EQ(texts, (std::vector<std::string>{"begin " + fetched, "finished " + std::to_string(package.size())}));
    const auto data = updatesHeard->data();
    ASSERT_TRUE(data);
    // The length is passed explicitly because the package contains zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), package);
    for (const auto& [received, total] : updatesHeard->progress()) {
        EXPECT_LE(received, total);
    }
    EXPECT_TRUE(joiner->closeSession(false));
    room.meetings.allow(LoopbackSessionMeetings::Request::Join);
    // Waited for here as well as in TearDown: the update server is a local of this test and is
    // gone before TearDown runs, and the key and CA file are reset next.
    EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    FEncSettings::set(FEncSettings::UpdateSigningKey, nullptr);
    FComHttpBase::setCaFile("");
}

}  // namespace
