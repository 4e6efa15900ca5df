// The bridge session against the loopback session server: a moderator built
// from the module configuration goes online, publishes the settings slot,
// reports to its delegates and is closed through the facade; a remote
// session opens its own; every client comes in over TCP, plain HTTP or Fast
// HTTPS as "/transport" says.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeSession.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FOCWindowElement.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "FOCNotificationCenter.h"
#include "LogCapture.h"
#include "LoopbackSessionSlots.h"
#include "RecordingSessionDelegate.h"
#include "SessionQueries.h"
#include "SettingsSlot.h"
#include "extended_session_support.h"
#include "TestMainLoop.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using kmo_bridge_test::waitUntil;

using kmo_bridge_test::RecordingWindowDelegate;

// Each test runs once per way of coming in. SetUp prepares the configuration and one link, enough
// for a single client; a test with a second client adds another link before starting it.
class BridgeLoopback : public ::testing::TestWithParam<ExtendedRoom::Way> {
protected:
    void SetUp() override
    {
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        // This has to follow pointAtRoom, because it replaces values set there: the start
        // parameters for every way, and for the two relayed ways also the server list, which then
        // leads to the relay's port.
        ASSERT_TRUE(kmo_bridge_test::comeInThrough(settings->getSettingsClass(), room, GetParam(), relay));
        addLink();
        // The texts must be in place before a session starts, since the delegate is asked for them
        // on the way online. One of them holds a two-byte UTF-8 character, so a wrong conversion
        // shows.
        delegate->telcoTexts = {{"", "Dial in"}, {"7", "Einwahl \xc3\xa4"}, {"22-01", "Discagem"}};
        manager = FOCWindowManager::windowManagerFor(windows);
    }
    // The next link a bridge's client will come in on.
    void addLink() { kmo_bridge_test::addLink(room, &slots); }
    // Starts a moderator with both delegates set and returns him once his profile is written.
    // Tests that count events or change the policy need that, or the profile's own changes would
    // mix with theirs.
    std::shared_ptr<FOCSession> onlineModerator()
    {
        auto session =
            FOCSession::sessionAsMaster("moderator", "", settings, manager, FComSettingsFile::SessionSupport, "");
        session->setDelegate(delegate);
        session->setClientDelegate(clients);
        session->start();
        EXPECT_TRUE(waitUntil([&] { return session->isOnline(); }));
        // Settled: the profile is written (the Opus switch is its last step).
        EXPECT_TRUE(waitUntil([&] {
            // A snapshot is taken first, because both iterators must come from the same list.
            const auto flags = delegate->flagCalls();
            return std::any_of(flags.begin(), flags.end(), [](const auto& f) { return f.method == "opusCodecEnabled"; });
        }));
        return session;
    }

    void TearDown() override
    {
        // The sessions have to be gone before the layers lose their slots, as a closing client may
        // still use its link. The layers are detached here because slots is declared after room
        // and is destroyed before it.
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        for (auto& layer : room.layers) {
            layer->useSlots(nullptr);
        }
    }

    // The order of the members matters: slots is built from room.meetings, so room has to come
    // first.
    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(20)};
    Testing::ExtendedRoom room{};
    LoopbackSessionSlots slots{room.meetings};
    HttpRelay relay;
    FRef<FOCSettings> settings;
    std::shared_ptr<Testing::RecordingSessionDelegate> delegate = std::make_shared<Testing::RecordingSessionDelegate>();
    std::shared_ptr<RecordingClientDelegate> clients = std::make_shared<RecordingClientDelegate>();
    std::shared_ptr<RecordingWindowDelegate> windows = std::make_shared<RecordingWindowDelegate>();
    std::shared_ptr<FOCWindowManager> manager;
};

// Follows one moderator from start to destruction: the handshake, the telephone data, the settings
// slot, the proposed window and the traces of the close. He is built here instead of by
// onlineModerator() and has no client delegate.
TEST_P(BridgeLoopback, AModeratorGoesOnlinePublishesHisSettingsAndIsClosed)
{
    const auto session =
        FOCSession::sessionAsMaster("moderator", "", settings, manager, FComSettingsFile::SessionSupport, "");
    session->setDelegate(delegate);
    session->start();
    ASSERT_TRUE(waitUntil([&] { return session->isOnline(); }));
    // Being online does not mean that the telephone data has been reported, so it is waited for
    // separately.
    ASSERT_TRUE(waitUntil([&] { return !delegate->telcoCalls().empty(); }));

    // The handshake describes this system.
    const std::vector<std::string> handshakes = room.received(0, "CapabilityHandshake");
    // Link 0 is the one added by SetUp, and a single handshake is expected on it.
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_NE(handshakes[0].find("<strPlatform>Linux</strPlatform>"), std::string::npos) << handshakes[0];
    // The first six characters of the description, "Linux" and a blank, are cut off and written
    // out again as a literal. The check therefore fails if the description sent does not start
    // with them.
    EXPECT_NE(handshakes[0].find("<strOSDescription>Linux " +
                                 Testing::narrowOf(session::handshakeOSDesc().substr(6).c_str()) +
                                 "</strOSDescription>"),
              std::string::npos)
        << handshakes[0];
    EXPECT_NE(handshakes[0].find("kmo.engine.canpresent=true;kmo.engine.sscv2=false;kmo.client.fastpackets=true;"),
              std::string::npos)
        << handshakes[0];

    // His own telephone data, and the slot holding the same record.
    const auto call = delegate->telcoCalls().front();
    EXPECT_EQ(call.session, session);
    EXPECT_EQ(call.texts, delegate->telcoTexts);
    EXPECT_EQ(call.infoText, "");
    ASSERT_EQ(call.entries.size(), 2u);
    const int number = session->getFComSession()->SessionId().iSessionId;
    // The record reaches the server on its own time, so the test polls for the slot before looking
    // at its size.
    ASSERT_TRUE(waitUntil([&] { return slots.find(number, 0, SettingXmlSlotName).has_value(); }));
    const std::string xml = settingXmlForSlot(delegate->telcoTexts, {}, settings->getSettingsClass(), false, false);
    // The slot holds the text and a closing zero byte: a record of 100 characters is stored as 101
    // bytes.
    EXPECT_EQ(slots.find(number, 0, SettingXmlSlotName)->binaryLength, static_cast<int>(xml.size() + 1));
    const TFBinary<unsigned char> stored = session->getFComSession()->getSlotData(
        FComSessionSlotKey(SettingXmlSlotName, 0), TFBinary<unsigned char>());
    // A fatal check, because the lines below read as far as the byte at xml.size() and need the
    // buffer to be that long.
    ASSERT_EQ(stored.Size(), static_cast<long>(xml.size() + 1));
    // The text is compared without its closing zero, which is checked on its own next.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.Data()), xml.size()), xml);
    EXPECT_EQ(stored.Data()[xml.size()], 0);
    EXPECT_EQ(delegate->states().back(), FOCSession::StateOnline);
    // The session window was proposed.
    ASSERT_TRUE(waitUntil([&] { return !windows->states().empty(); }));
    // A missing key or a value of another type throws here, which GoogleTest reports as a failure.
    EXPECT_EQ(std::get<int64_t>(windows->states().front().at("windowType")), ewSession);
    EXPECT_EQ(std::get<int64_t>(windows->states().front().at("sessionId")), number);
    EXPECT_EQ(windows->states().front().count("windowExtraData"), 0u);

    // The number is kept in a local because a closed session answers 0 when asked for its id.
    const int32_t id = number;
    ASSERT_GT(id, 0);
    // The session's own log book took the process's lines; these are ours.
    Testing::LogCapture log;
    EXPECT_TRUE(session->closeSession(false));
    EXPECT_FALSE(session->isOnline());
    // closeSession returns before the session is destroyed. The destroyed window and the log line
    // are looked for only after this wait.
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(windows->destroyed(), std::vector<int32_t>{id});
    // The blank and bracket after the number keep a longer one from matching: a search for 123
    // does not accept 1234.
    EXPECT_TRUE(log.contains("Session destroyed: " + std::to_string(id) + " (")) << id;
}

// A second client joins and leaves, and the moderator's client delegate must name him both times,
// once each and in that order.
TEST_P(BridgeLoopback, JoinsAndLeavesReachTheModeratorsClientDelegate)
{
    const auto moderator = onlineModerator();
    const int number = moderator->getFComSession()->SessionId().iSessionId;
    // SetUp's link is taken by the moderator; the participant needs one of his own before he
    // starts.
    addLink();
    const auto otherManager = FOCWindowManager::windowManagerFor({});
    const auto participant = FOCSession::sessionAsClient("bob", std::to_string(number),
                                                         narrowOf(room.meetings.session(number)->password.c_str()),
                                                         settings, otherManager, "", "");
    participant->start();
    ASSERT_TRUE(waitUntil([&] { return participant->isOnline(); }));
    const int bob = participant->getFComSession()->ClientId();
    const std::string joined = "joined " + std::to_string(bob) + " bob";
    // The participant may be online before the moderator has heard of him, so the moderator's
    // delegate is polled.
    ASSERT_TRUE(waitUntil([&] {
        const auto texts = clients->texts();
        return std::find(texts.begin(), texts.end(), joined) != texts.end();
    }));
    EXPECT_EQ(moderator->numberOfClients(), 2);

    ASSERT_TRUE(participant->closeSession(true));
    ASSERT_TRUE(waitUntil([&] {
        const auto texts = clients->texts();
        // No name is compared here, so that a departure with a wrong or missing name ends the wait
        // and is then shown by the list comparison below.
        return std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("left", 0) == 0; });
    }));
    // The client count is polled too, as it need not have changed by the time the delegate is
    // told.
    EXPECT_TRUE(waitUntil([&] { return moderator->numberOfClients() == 1; }));
    // Bob's own arrival and departure, in the order raised, with his name.
    std::vector<std::string> bobs;
    for (const std::string& text : clients->texts()) {
        // The id is searched for with a blank on either side, so that 2 is found in "joined 2 bob"
        // but not in "joined 12 bob". Updates are left out because their number is not fixed.
        if (text.rfind("updated", 0) != 0 && text.find(" " + std::to_string(bob) + " ") != std::string::npos) {
            bobs.push_back(text);
        }
    }
    EXPECT_EQ(bobs, (std::vector<std::string>{joined, "left " + std::to_string(bob) + " bob"}));
    EXPECT_TRUE(moderator->closeSession(false));
}

// Ten permission changes must lead to one delayed notice. The test loop holds delayed work back,
// so the moment before the timer and the moment after it can be checked without real waiting.
TEST_P(BridgeLoopback, PermissionChangesCoalesceIntoOneNoticeWhileOnline)
{
    // The loop is in place before the moderator is made, so the changes raised by his own profile
    // fall under the held timer as well.
    ScopedTestMainLoop loop;
    loop->holdDelayed(true);
    std::vector<const void*> notified;
    std::mutex notifiedLock;
    // The observer's function refers to the list and its lock. Both are declared before it and so
    // outlive it.
    FOCScopedObserver observer(FOCSession::PermissionsChangedNotification,
                               [&](const std::string&, const FOCNotificationCenter::Object& object) {
                                   std::lock_guard<std::mutex> guard(notifiedLock);
                                   notified.push_back(object.get());
                               });
    const auto moderator = onlineModerator();
    // The profile's tabs and controls come as events too; these are the notices.
    const auto notices = [&] {
        const auto events = delegate->events();
        return std::count(events.begin(), events.end(), std::string("permissionsChanged"));
    };
    for (int i = 0; i < 10; ++i) {
        // The copied pointer keeps the session alive until the posted task has run.
        loop->post([moderator] { moderator->permissionChanged(); });
    }
    // The posted calls must all have run before the held timers are counted, or the count could be
    // taken too early.
    ASSERT_TRUE(loop->drain());
    // One timer, whatever else changed the permissions meanwhile.
    EXPECT_EQ(loop->heldCount(), 1u);
    // Nothing is told before the timer fires, not even for the first change.
    EXPECT_EQ(notices(), 0);
    // One fired timer stands for the ten posted changes and whatever the profile added.
    EXPECT_EQ(loop->fireHeld(), 1u);
    // The notice may itself be posted to the loop, so the loop is drained again before counting.
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(notices(), 1);
    {
        std::lock_guard<std::mutex> guard(notifiedLock);
        // The notification is raised once, with the moderator's facade as its object.
        EXPECT_EQ(notified, std::vector<const void*>{moderator.get()});
    }
    EXPECT_TRUE(moderator->closeSession(false));
    // Closed, the timer's firing tells nobody.
    loop->post([moderator] { moderator->permissionChanged(); });
    ASSERT_TRUE(loop->drain());
    // The number of timers fired is not checked, since a closed session may or may not have set
    // one; only the missing notice matters.
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    // The close itself may report the session's closure meanwhile: no further notice.
    EXPECT_EQ(notices(), 1);
    {
        std::lock_guard<std::mutex> guard(notifiedLock);
        EXPECT_EQ(notified, std::vector<const void*>{moderator.get()});
    }
}

// Asks the facade the same questions online, after the other client has left, and after its own
// close, when each has to give its empty answer without a session behind it.
TEST_P(BridgeLoopback, QueriesAnswerFromTheOnlineSessionAndNoneOnceClosed)
{
    const auto moderator = onlineModerator();
    // Held separately so that the facade's answers can be compared with those of the core session.
    const FReference<FComExtendedSession> core = moderator->getFComSession();
    const int number = core->SessionId().iSessionId;
    addLink();
    const auto participant = FOCSession::sessionAsClient("bob", std::to_string(number),
                                                         narrowOf(room.meetings.session(number)->password.c_str()),
                                                         settings, FOCWindowManager::windowManagerFor({}), "", "");
    participant->start();
    ASSERT_TRUE(waitUntil([&] { return participant->isOnline(); }));
    // Known once the participant list holds the local entry.
    ASSERT_TRUE(waitUntil([&] { return static_cast<int32_t>(participant->getLocalClientId()) > 0; }));
    // An unknown local id comes back as -1 in an unsigned value, which is 4294967295 and would
    // pass a test for being above 0. Cast to int32_t it is -1 again and fails it, so the wait
    // above lasts until a real id is there.
    const int32_t bob = static_cast<int32_t>(participant->getLocalClientId());
    ASSERT_GT(bob, 0);
    // The participant's own list and the moderator's are filled separately; this waits for the
    // moderator's.
    ASSERT_TRUE(waitUntil([&] { return moderator->getClient(bob) != nullptr; }));

    EXPECT_TRUE(moderator->isMasterSession());
    EXPECT_FALSE(participant->isMasterSession());
    EXPECT_EQ(moderator->getLocalClientId(), static_cast<unsigned>(core->ClientId()));
    const auto local = moderator->getLocalClient();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->clientId(), core->ClientId());
    EXPECT_TRUE(local->isMaster());
    EXPECT_EQ(local->userName(), "moderator");
    ASSERT_TRUE(moderator->getClient(bob));
    EXPECT_EQ(moderator->getClient(bob)->userName(), "bob");
    EXPECT_FALSE(moderator->getClient(bob)->isMaster());
    // With two clients in the meeting, an id 1000 above Bob's belongs to nobody. An unknown client
    // gives a null pointer here and no value for the display name, not an empty name.
    EXPECT_EQ(moderator->getClient(bob + 1000), nullptr);
    EXPECT_EQ(moderator->getDisplayNameOfClient(bob), std::optional<std::string>("bob"));
    EXPECT_EQ(moderator->getDisplayNameOfClient(bob + 1000), std::nullopt);
    EXPECT_EQ(moderator->sessionId(), number);
    EXPECT_EQ(participant->sessionId(), number);
    EXPECT_EQ(moderator->sessionIdAsString(), std::to_string(number));
    // Nobody has started sharing, so there is no sharing client although two are present.
    EXPECT_EQ(moderator->getSharingClient(), nullptr);
    // The policy's sharing settings, as the policy holds them.
    const FRef<FComSessionPermissionManagerKmo> policy = productPolicy(*core);
    ASSERT_TRUE(policy);
    // Compared with the policy's own values and not with literals, so the test holds whatever the
    // profile sets.
    EXPECT_EQ(moderator->mustResetClipboardWhenControlled(), policy->bindableDesktopSharing_ResetClipboard()->Value());
    EXPECT_EQ(moderator->sharedWindowFramesEnabled(), policy->bindableDesktopSharing_WindowFramesEnabled()->Value());
    EXPECT_EQ(moderator->sharedWindowLogEnabled(), policy->bindableDesktopSharing_WindowLogEnabled()->Value());
    // The recording request goes to the server and the state follows it.
    moderator->setServerSideRecordState(true);
    // Read without a wait: the new state has to be visible as soon as the setter returns.
    EXPECT_TRUE(moderator->getServerSideRecordState());
    moderator->setServerSideRecordState(false);
    EXPECT_FALSE(moderator->getServerSideRecordState());

    // Bob leaves: the session no longer names him.
    ASSERT_TRUE(participant->closeSession(true));
    // Closing the participant changes his own answer at once, while the moderator learns of it
    // later and is polled.
    EXPECT_EQ(participant->sessionIdAsString(), "Invalid");
    ASSERT_TRUE(waitUntil([&] { return moderator->numberOfClients() == 1; }));
    // The name is no longer given for an id that was valid a moment ago; names are not kept for
    // clients who have left.
    EXPECT_EQ(moderator->getDisplayNameOfClient(bob), std::nullopt);

    ASSERT_TRUE(moderator->closeSession(false));
    EXPECT_FALSE(moderator->isMasterSession());
    // The same -1 as before the local client is known, so callers have a single value to test for.
    EXPECT_EQ(moderator->getLocalClientId(), static_cast<unsigned>(-1));
    EXPECT_EQ(moderator->getLocalClient(), nullptr);
    EXPECT_EQ(moderator->numberOfClients(), 0);
    EXPECT_EQ(moderator->sessionId(), 0);
    EXPECT_EQ(moderator->sessionIdAsString(), "Invalid");
    EXPECT_FALSE(moderator->getServerSideRecordState());
    // Once closed, the sharing settings all read false, whatever the policy said while online.
    EXPECT_FALSE(moderator->mustResetClipboardWhenControlled());
    EXPECT_FALSE(moderator->sharedWindowFramesEnabled());
    EXPECT_FALSE(moderator->sharedWindowLogEnabled());
}

// Nothing in the client makes a remote session yet; the one made here opens
// a session of its own on the server it names, as a remote edition.
TEST_P(BridgeLoopback, ARemoteSessionOpensItsOwnSessionOnTheServerItNames)
{
    // Over TCP the session names the room's server itself; for the relayed ways it has to name the
    // relay's address on this machine, since the transport is fixed by the start parameters.
    const std::string server =
        GetParam() == ExtendedRoom::Way::Tcp ? room.server.address() : "127.0.0.1:" + std::to_string(relay.port());
    // An arbitrary but recognisable GUID, looked for again in the open request below.
    const FGUID remote(FStrToken<char>("{11223344-5566-7788-99aa-bbccddeeff00}"));
    Testing::LogCapture log;
    const auto session = FOCSession::remoteSessionForServer(server, remote, FGUID(), "desk", settings, manager);
    ASSERT_TRUE(session);
    EXPECT_TRUE(log.contains("FOCSession init as remote session: " + server));
    // Written once the session's log book takes the process's lines.
    EXPECT_NE(session->getSessionTransferLog().find("FOCSession initialized as remote session: FOCSession(0, 0x"),
              std::string::npos);

    session->setDelegate(delegate);
    session->start();
    ASSERT_TRUE(waitUntil([&] { return session->isOnline(); }));
    const int number = session->sessionId();
    ASSERT_GT(number, 0);
    EXPECT_TRUE(session->isMasterSession());
    EXPECT_EQ(session->getSessionType(), FComSettingsFile::SessionRemote);
    // The session reports the server exactly as it was named to it, which for a relayed way is the
    // relay's address.
    EXPECT_EQ(session->getSessionInformation().at("ServerAdress"), server);
    const auto held = room.meetings.session(number);
    ASSERT_TRUE(held);
    // A fatal check, because the next line reads the first member.
    ASSERT_EQ(held->members.size(), 1u);
    // The client that opens the session is its only member and has id 1.
    EXPECT_EQ(held->members[0].clientId, 1);
    const std::vector<std::string> opens = room.received(0, "SessionOpen");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_NE(opens[0].find("<bIsRemoteEdition>true</bIsRemoteEdition>"), std::string::npos) << opens[0];
    // Searched for without braces, so only the digits of the GUID have to match.
    EXPECT_NE(opens[0].find("11223344-5566-7788-99aa-bbccddeeff00"), std::string::npos) << opens[0];
    EXPECT_TRUE(session->closeSession(true));
}

// Switches the window log off and on through the policy and compares the complete list of entries,
// so that an extra or a missing entry fails as well as a wrong one.
TEST_P(BridgeLoopback, SharedWindowsAndScreensAreLoggedWhileTheWindowLogIsOn)
{
    const auto moderator = onlineModerator();
    const FReference<FComExtendedSession> core = moderator->getFComSession();
    // The reference keeps the logger alive; log below is only a view of the same object for
    // reading its lines.
    FRef<FComSessionLogger> logRef(new kmo_bridge_test::EntryLog());
    moderator->attachLogger(logRef);
    const auto& log = dynamic_cast<kmo_bridge_test::EntryLog&>(*logRef);
    const FRef<FComSessionPermissionManagerKmo> policy = productPolicy(*core);
    ASSERT_TRUE(policy);
    // The four windows cover the ways an entry names its subject: a title is put in brackets after
    // the application's name, while a missing title and an empty one both leave the application's
    // name alone.
    const FOCWindowElement titled(11, std::string("notes \xc3\xa4.txt"), true, 42, "gedit", 0, 0, true, FOCRect(), 1.0);
    const FOCWindowElement untitled(12, std::nullopt, true, 42, "xterm", 0, 0, true, FOCRect(), 1.0);
    const FOCWindowElement mail(13, std::string("Mail"), true, 43, "Finder", 0, 0, true, FOCRect(), 1.0);
    const FOCWindowElement emptyName(14, std::string(), true, 43, "Finder", 0, 0, true, FOCRect(), 1.0);

    // The setting as the moderator's profile publishes it, and the policy's
    // flags recomputed from it as after a profile.
    const auto windowLog = [&](bool on) {
        // Returns true once the facade reports the wanted state. Writing the setting alone is not
        // enough: applyValues() recomputes the flag the facade reads.
        FMStr<wchar_t> name;
        // The second argument is the length of the name, 40 characters, and has to change with it.
        name.append(L"SETTING_DESKTOPSHARINGWINDOW_LOG_ENABLED", 40);
        policy->setSettingBool(name, 0, on);
        policy->applyValues();
        return waitUntil([&] { return moderator->sharedWindowLogEnabled() == on; });
    };
    // Switched off explicitly, so the first part does not depend on what the profile has set.
    ASSERT_TRUE(windowLog(false));
    moderator->logWindow_isShared(titled, true);
    moderator->logScreen_isShared("Monitor 2", true);
    // Both a window and a screen were reported, and neither may leave an entry while the setting
    // is off.
    EXPECT_EQ(log.lines(), std::vector<std::string>());

    ASSERT_TRUE(windowLog(true));
    moderator->logWindow_isShared(titled, true);
    moderator->logWindow_isShared(untitled, false);
    moderator->logScreen_isShared("Monitor 2", false);
    moderator->logWindow_isShared(mail, true);
    moderator->logWindow_isShared(emptyName, true);
    const std::string me = std::to_string(core->ClientId());
    // An entry reads: service id, source and target client, message key, flags, origin, then the
    // parameters in brackets. The moderator is both source and target, so with id 1 it begins with
    // "4 1>1".
    const std::string entry = "4 " + me + ">" + me + " LOG_DESKTOP_SHARING_WINDOW_";
    // The flag passed to the log calls picks the key: true gives STARTED and false gives STOPPED,
    // for windows and screens alike. The screen's entry holds its name as passed.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{entry + "STARTED 1664 local [gedit(notes \xc3\xa4.txt)]",
                                                     entry + "STOPPED 1664 local [xterm]",
                                                     entry + "STOPPED 1664 local [Monitor 2]",
                                                     entry + "STARTED 1664 local [Finder(Mail)]",
                                                     entry + "STARTED 1664 local [Finder]"}));
    // Closed, nothing is written.
    ASSERT_TRUE(moderator->closeSession(false));
    moderator->logScreen_isShared("Monitor 1", true);
    // Still the five entries from above, although the setting was on when the session closed.
    EXPECT_EQ(log.lines().size(), 5u);
}

// The way's name becomes the end of each test's name, so a failure shows the transport it happened
// on. GoogleTest accepts only letters, digits and underscores there, which the names from wayName
// keep to.
INSTANTIATE_TEST_SUITE_P(Transports, BridgeLoopback,
                         ::testing::Values(ExtendedRoom::Way::Tcp, ExtendedRoom::Way::Http,
                                           ExtendedRoom::Way::FastHttps),
                         [](const auto& info) { return kmo_bridge_test::wayName(info.param); });

}  // namespace
