// Session controllers of real clients on the loopback session server, each
// client coming in the way "/transport" chooses (TCP, plain HTTP, Fast
// HTTPS through the test's relays): a support moderator goes online and
// publishes his settings, four participants receive them, and their joins
// and departures reach the moderator's user interface on the main loop, the
// last one with the close request.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AbstractSessionController.h"
#include "FComSettingsFile.h"
#include "FComSessionPermissionManager.h"
#include "FFLocalizedText.h"
#include "FOCAccessRequest.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "HttpRelay.h"
#include "LoopbackSessionSlots.h"
#include "RecordingDesktopSharing.h"
#include "RecordingSessionDelegate.h"
#include "RecordingSessionUIController.h"
#include "SettingsSlot.h"
#include "TestMainLoop.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "controller_meeting_kit.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using Way = ExtendedRoom::Way;

using kmo_bridge_test::waitUntil;

// The moderator's settings record with those texts and the fixture's
// dial-in entries, as the server stores it (one zero byte follows).
const char kSettingXml[] =
    "<SessionXmlInfo>"
    "<telcoInfoTexts>"
    "<LangEntry><strLangKey></strLangKey><strValue>Dial-in numbers</strValue></LangEntry>"
    "<LangEntry><strLangKey>22-01</strLangKey><strValue>N\xc3\xbameros de discagem</strValue></LangEntry>"
    "<LangEntry><strLangKey>7</strLangKey><strValue>Einwahlnummern f\xc3\xbcr G\xc3\xa4ste</strValue></LangEntry>"
    "</telcoInfoTexts>"
    "<telcoEntries>"
    "<TelCoEntry><LangCode>de</LangCode><Number>+49 30 555 0100</Number><Costs>0,09 \xe2\x82\xac pro Minute</Costs>"
    "<IsDefault>true</IsDefault><Country>\xc3\x96sterreich</Country><Language>7</Language></TelCoEntry>"
    "<TelCoEntry><LangCode>pt</LangCode><Number>+55 11 5555 0100</Number><Costs>gr\xc3\xa1tis</Costs>"
    "<IsDefault>false</IsDefault><Country>Brasil</Country><Language>22-01</Language></TelCoEntry>"
    "</telcoEntries>"
    "<strWebBrowserURL>https://meet.example.test/info?a=1&amp;b=2</strWebBrowserURL>"
    "<strWebBrowser2URL></strWebBrowser2URL>"
    "<listOldConfTexts></listOldConfTexts>"
    "<bTelcoTabVisible>false</bTelcoTabVisible>"
    "<bOldConfTabVisible>false</bOldConfTabVisible>"
    "</SessionXmlInfo>";

// Goes in at index 1 of the join script's customer fields and is expected back between the quotes
// of the telephone notice. Its escaped bytes are one UTF-8 letter, so a lossy step to or from wide
// text would show.
const char kCustomerField2[] = "Kundennummer \xc3\xa4 42";

using Member = kmo_bridge_test::ControllerMember;

// Runs once per way of coming in. The moderator has to be added first: the cases take members[0]
// for him and everything after it for participants, in the order they joined.
class ControllerLoopback : public kmo_bridge_test::ControllerMeeting {
protected:
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/tests/fixtures/language/telco_texts.xml");
        settings = kmo_bridge_test::fixtureSettings();
        // A fatal failure in SetUp keeps the test body from running, so no case goes on without a
        // configuration.
        ASSERT_FALSE(settings.isNull());
        // This is a reference into the settings object, so the changes below are seen by whoever
        // reads the same settings later.
        Customization& config = settings->getSettingsClass();
        kmo_bridge_test::pointAtRoom(config, room);
        // The option counts for support sessions only. The presentation case inherits it switched
        // on and must stay open all the same.
        config.flagSupportCloseSessionAfterLastClient = true;
        ASSERT_TRUE(kmo_bridge_test::comeInThrough(config, room, GetParam(), relay));
        LoopbackSessionMeetings::JoinScript script;
        script.customerFields[1] = wideOf(kCustomerField2);
        room.meetings.setJoinScript(script);
    }
    // Creates, sets up and starts the session in that order, then waits until it is usable. The id
    // is compared as a signed number, so zero and values beyond the signed range both count as not
    // yet known. Callers keep the returned reference while adding further members, so add() must
    // not move the existing ones.
    Member& onlineModerator(int32_t type)
    {
        Member& m = add();
        m.session = m.controller->createMasterSessionFor_password_type_connection("moderator", "", type, "");
        m.controller->setupSession_withAppFilter(m.session, nullptr);
        m.controller->startSession();
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. After
        // a timeout the case runs on with a session that is not online.
        EXPECT_TRUE(waitUntil([&] { return m.session->isOnline(); }));
        // Its id is known once the participant list holds the local entry.
        EXPECT_TRUE(waitUntil([&] { return static_cast<int32_t>(m.session->getLocalClientId()) > 0; }));
        return m;
    }
    // Takes the password from the server's own record of the meeting, so a session with this
    // number has to exist there already: the moderator must be online first.
    Member& onlineParticipant(const std::string& name, int32_t number)
    {
        Member& m = add();
        m.session = m.controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
            name, std::to_string(number), narrowOf(room.meetings.session(number)->password.c_str()), "", "");
        m.controller->setupSession_withAppFilter(m.session, nullptr);
        m.controller->startSession();
        EXPECT_TRUE(waitUntil([&] { return m.session->isOnline(); }));
        // Its id is known once the participant list holds the local entry.
        EXPECT_TRUE(waitUntil([&] { return static_cast<int32_t>(m.session->getLocalClientId()) > 0; }));
        return m;
    }
    // The participant notices and close requests the interface heard, each
    // checked to have come on the main loop.
    std::vector<std::string> participantNotices(const Member& m, int32_t ownId)
    {
        std::vector<std::string> out;
        for (const auto& call : m.ui->calls()) {
            // A search from position 0 that returns 0 is a prefix test. It matches
            // "client_joinedSession 5 p1" whatever id and name follow, while closeSession has to
            // match in full.
            const bool notice = call.text.rfind("client_joined", 0) == 0 || call.text.rfind("client_left", 0) == 0 ||
                                call.text == "closeSession";
            // Drops the notices about the interface's own client. The spaces on both sides keep id
            // 3 from matching inside 13, and closeSession carries no id, so it passes.
            if (notice && call.text.find(" " + std::to_string(ownId) + " ") == std::string::npos) {
                out.push_back(call.text);
                EXPECT_EQ(call.thread, loop->threadId()) << call.text;
            }
        }
        return out;
    }

};

TEST_P(ControllerLoopback, ASupportSessionReachesEveryInterfaceAndClosesAfterTheLastParticipant)
{
    Member& moderator = onlineModerator(FComSettingsFile::SessionSupport);
    const int32_t number = moderator.session->sessionId();
    // A session without a number reports 0, and the slot lookups and joins below all need the real
    // one.
    ASSERT_GT(number, 0);
    const int32_t moderatorId = static_cast<int32_t>(moderator.session->getLocalClientId());

    // His own telephone data, and the server's slot table holding the record.
    const auto telco = [](const std::string& infoText) {
        // The keys are ordered as strings and not as numbers: the empty default key first, then
        // "22-01", then "7", because '2' sorts before '7'.
        return "session_telcoInfoUpdated [=Dial-in numbers][22-01=N\xc3\xbameros de discagem]"
               "[7=Einwahlnummern f\xc3\xbcr G\xc3\xa4ste] '" +
               infoText + "' 2 entries";
    };
    ASSERT_TRUE(moderator.ui->waitFor([&](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.text.rfind("session_telco", 0) == 0; });
    }));
    // Comparing with a list of one element also checks that the notice came once and not
    // repeatedly up to here.
    EXPECT_EQ(moderator.ui->texts("session_telco"), std::vector<std::string>{telco(kCustomerField2)});
    ASSERT_TRUE(waitUntil([&] { return slots.find(number, 0, SettingXmlSlotName).has_value(); }));
    // sizeof of the array counts the terminating zero, so the expected length includes the zero
    // byte that ends the record. Were the constant turned into a pointer, this would compare with
    // the pointer's size.
    EXPECT_EQ(slots.find(number, 0, SettingXmlSlotName)->binaryLength, static_cast<int>(sizeof(kSettingXml)));
    // Opus is on: his own session, and the policy's switch for everybody.
    EXPECT_TRUE(waitUntil([&] { return moderator.session->isAudioProtocolSupported(); }));
    // The policy publishes its built-in defaults first, then the profile's.
    EXPECT_TRUE(waitUntil([&] {
        const auto opus = slots.find(number, 0, L"SETTING_BOOL_SETTING_CODECOPUS_ENABLED");
        // The slot being there is not enough, since the first value published may be off. The wait
        // goes on until it reads true.
        return opus && opus->boolValue;
    }));

    // Four participants, one after the other.
    std::vector<int32_t> ids;
    // Each participant is online and has its telephone data before the next one starts, which
    // fixes the order of the join notices expected at the end.
    for (const char* name : {"p1", "p2", "p3", "p4"}) {
        SCOPED_TRACE(name);
        Member& m = onlineParticipant(name, number);
        ids.push_back(static_cast<int32_t>(m.session->getLocalClientId()));
        ASSERT_TRUE(m.ui->waitFor([&](const auto& calls) {
            return std::any_of(calls.begin(), calls.end(),
                               [](const auto& c) { return c.text.rfind("session_telco", 0) == 0; });
        }));
        // The texts in identifier order, the umlauts intact, and the
        // session's customer field 2.
        EXPECT_EQ(m.ui->texts("session_telco"), std::vector<std::string>{telco(kCustomerField2)});
        // The slot's bytes as the moderator wrote them.
        const TFBinary<unsigned char> bytes = m.session->getFComSession()->getSlotData(
            FComSessionSlotKey(SettingXmlSlotName, 0), TFBinary<unsigned char>());
        // Both strings are built with an explicit length. Built from a bare pointer they would end
        // at the first zero byte, and the one closing the record would go unchecked.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.Data()), static_cast<size_t>(bytes.Size())),
                  std::string(kSettingXml, sizeof(kSettingXml)));
        // The policy's Opus switch reached the session, not the interface.
        EXPECT_TRUE(waitUntil([&] { return m.session->isAudioProtocolSupported(); }));
        EXPECT_EQ(m.ui->texts("session_opus"), std::vector<std::string>());
    }
    // Four participants and the moderator make 5. The expected list has all the joins before the
    // first departure, so nobody may leave until the moderator has counted everyone.
    ASSERT_TRUE(waitUntil([&] { return moderator.session->numberOfClients() == 5; }));

    // They leave in order; the last leaves the moderator alone.
    for (size_t i = 1; i < members.size(); ++i) {
        // Starts at 1 to pass over the moderator. The next participant leaves only after the
        // moderator heard of this one, so the departures cannot overtake each other.
        members[i].controller->shutdownSession();
        // With i = 1 one departure has been heard, with i = 4 all four. The loop index is
        // therefore also the number of notices to wait for.
        const size_t left = i;
        ASSERT_TRUE(moderator.ui->waitFor([&](const auto& calls) {
            return std::count_if(calls.begin(), calls.end(),
                                 [](const auto& c) { return c.text.rfind("client_left", 0) == 0; }) ==
                   static_cast<long>(left);
        })) << i;
    }
    // Asks for closeSession as the latest call, so it has to come after the last departure notice
    // and not merely somewhere in the list.
    ASSERT_TRUE(moderator.ui->waitFor(
        [&](const auto& calls) { return !calls.empty() && calls.back().text == "closeSession"; }));
    // What is still queued on the main loop has to be heard before the exact comparison, or a
    // surplus notice could slip past it.
    ASSERT_TRUE(loop->drain());
    std::vector<std::string> expected;
    for (size_t i = 0; i < ids.size(); ++i) {
        expected.push_back("client_joinedSession " + std::to_string(ids[i]) + " p" + std::to_string(i + 1));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        // When p3 leaves, the moderator and p4 remain, so the session stays. When p4 leaves only
        // the moderator is counted, and just that notice, at i = 3, says willClose.
        expected.push_back("client_leftSession " + std::to_string(ids[i]) + " p" + std::to_string(i + 1) +
                           (i + 1 == ids.size() ? " willClose" : " stays"));
    }
    expected.push_back("closeSession");
    EXPECT_EQ(participantNotices(moderator, moderatorId), expected);
}

// GoogleTest needs the generated names to be unique and made of letters, digits and underscores,
// so wayName() has to keep to that for each way listed here.
INSTANTIATE_TEST_SUITE_P(Transports, ControllerLoopback, ::testing::Values(Way::Tcp, Way::Http, Way::FastHttps),
                         [](const auto& info) { return kmo_bridge_test::wayName(info.param); });

// A presentation session stays open after its last participant.
class PresentationLoopback : public ControllerLoopback {};

// The derived fixture gives this case a suite of its own, so it can run on TCP alone. Deriving
// from the fixture does not bring the other suite's cases along.
TEST_P(PresentationLoopback, TheLastDepartureDoesNotCloseAPresentation)
{
    Member& moderator = onlineModerator(FComSettingsFile::SessionPresentation);
    const int32_t number = moderator.session->sessionId();
    Member& p = onlineParticipant("p1", number);
    const int32_t id = static_cast<int32_t>(p.session->getLocalClientId());
    // Without this wait the participant could leave before the moderator had counted him, and the
    // join notice expected below might be missing.
    ASSERT_TRUE(waitUntil([&] { return moderator.session->numberOfClients() == 2; }));
    p.controller->shutdownSession();
    ASSERT_TRUE(moderator.ui->waitFor([&](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.text.rfind("client_left", 0) == 0; });
    }));
    // There is no close request to wait for here, so draining the loop is what gives one sent by
    // mistake the chance to appear in the list.
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(participantNotices(moderator, static_cast<int32_t>(moderator.session->getLocalClientId())),
              (std::vector<std::string>{"client_joinedSession " + std::to_string(id) + " p1",
                                        "client_leftSession " + std::to_string(id) + " p1 stays"}));
}

INSTANTIATE_TEST_SUITE_P(Tcp, PresentationLoopback, ::testing::Values(Way::Tcp));

// The window manager's notices and the access requests between two
// clients, each with its controller, window manager and interface.
class ControllerWindows : public ControllerLoopback {
protected:
    // A participant whose join waits, as the server holds its answer back.
    Member& waitingParticipant(const std::string& name, int32_t number)
    {
        // The reply is held back before the session starts, so it cannot slip through first. This
        // holds for the whole room and lasts until the case switches it off. The member is
        // returned without waiting for it to be online, which could not happen yet.
        room.meetings.withhold("SessionConnectReply", true);
        Member& m = add();
        m.session = m.controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
            name, std::to_string(number), narrowOf(room.meetings.session(number)->password.c_str()), "", "");
        m.controller->setupSession_withAppFilter(m.session, nullptr);
        m.controller->startSession();
        return m;
    }
    static bool heard(const Member& m, const std::string& text)
    {
        // The whole text has to match here, unlike the prefix searches elsewhere, and a timeout
        // gives false instead of failing the case itself.
        return m.ui->waitFor([&](const auto& calls) {
            return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.text == text; });
        });
    }
    // The window's state as the core manager recorded it; none when it has
    // no record of it.
    static std::optional<sWindowState> recorded(const Member& m, eWindow kind)
    {
        sWindowState state;
        const FReference<FComExtendedSession> core = m.session->getFComSession();
        // The null test comes first, so the window manager is never asked about a missing core
        // session. Either way out leaves the caller with an empty result.
        if (!core || !m.controller->getWindowManager()->getWindowManager()->WindowRecord(core.get(), kind, state)) {
            return std::nullopt;
        }
        return state;
    }
};

TEST_P(ControllerWindows, ThePinWindowBringsTheServersPinAndTheCloseReachesTheInterface)
{
    Member& moderator = onlineModerator(FComSettingsFile::SessionSupport);
    const int32_t number = moderator.session->sessionId();
    Member& p = waitingParticipant("p1", number);
    // The participant was the last to come in, so the newest layer is his link. The index has to
    // be taken before anybody else joins.
    const size_t link = room.layers.size() - 1;
    // The server must have the join request in hand before it answers that access is pending.
    // Exactly one request also shows that the client has not retried meanwhile.
    ASSERT_TRUE(waitUntil([&] { return room.received(link, "SessionConnect").size() == 1; }));
    room.layers.at(link)->pushRecord(
        "<XMLRPCGrantAccessPending><bNotAuthorized>1</bNotAuthorized><strAuthorizationPIN>0815 42"
        "</strAuthorizationPIN></XMLRPCGrantAccessPending>");
    ASSERT_TRUE(p.ui->waitFor([&](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(),
                           [](const auto& c) { return c.text.find("windowType=10") != std::string::npos; });
    }));
    // Only the first report of this window is compared. Later ones may carry other values, for
    // instance once the window goes away. The space within "0815 42" shows that the extra data
    // arrives whole.
    for (const std::string& text : p.ui->texts("windowManager_stateChanged")) {
        if (text.find("windowType=10") != std::string::npos) {
            EXPECT_EQ(text, "windowManager_stateChanged sessionId=" + std::to_string(number) +
                                " windowAccess=1 windowExtraData=0815 42 windowType=10 windowVisibility=1");
            break;
        }
    }
    // The PIN window is both reported and recorded as visible, in contrast to the login window in
    // the next case.
    const auto pin = recorded(p, ewPin);
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->iVisibility, 1);

    // Granted: the PIN window goes and the join is made again.
    room.meetings.withhold("SessionConnectReply", false);
    // The reply was released just before this record goes out. In the other order the renewed join
    // could meet an answer that is still held back.
    room.layers.at(link)->pushRecord(
        "<XMLRPCGrantAccessPending><bNotAuthorized>0</bNotAuthorized><strAuthorizationPIN>"
        "</strAuthorizationPIN></XMLRPCGrantAccessPending>");
    ASSERT_TRUE(waitUntil([&] { return p.session->isOnline(); }));
    EXPECT_EQ(p.session->sessionId(), number);

    // The user closes the session; its controller still holds it.
    EXPECT_TRUE(p.session->closeSession(false));
    ASSERT_TRUE(heard(p, "windowManager_sessionDestroyed " + std::to_string(number)));
    // After the close the current number is 0, while lastSessionId() keeps the old one, so a
    // notice that names the session can still be matched to it.
    EXPECT_EQ(p.session->sessionId(), 0);
    EXPECT_EQ(p.session->lastSessionId(), number);
    // The moderator's interface hears of no session but its own.
    EXPECT_EQ(moderator.ui->texts("windowManager_sessionDestroyed"), std::vector<std::string>());
}

TEST_P(ControllerWindows, TheLoginWindowIsReportedButNotRecorded)
{
    Member& moderator = onlineModerator(FComSettingsFile::SessionSupport);
    const int32_t number = moderator.session->sessionId();
    LoopbackSessionMeetings::Refusal refusal;
    refusal.code = 14;
    refusal.text = L"login required";
    // Set after the moderator is online and before the participant starts, so that only the
    // participant's join meets the refusal.
    room.meetings.refuse(LoopbackSessionMeetings::Request::Join, refusal);
    Member& p = add();
    p.session = p.controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
        "p1", std::to_string(number), narrowOf(room.meetings.session(number)->password.c_str()), "", "");
    p.controller->setupSession_withAppFilter(p.session, nullptr);
    p.controller->startSession();
    ASSERT_TRUE(p.ui->waitFor([&](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const auto& c) {
            return c.text.rfind("windowManager_stateChanged", 0) == 0 && c.text.find("windowType=8") != std::string::npos;
        });
    }));
    // Every report of this window is checked, not just the first, and none may carry extra data.
    for (const std::string& text : p.ui->texts("windowManager_stateChanged")) {
        if (text.find("windowType=8") != std::string::npos) {
            EXPECT_EQ(text, "windowManager_stateChanged sessionId=" + std::to_string(number) +
                                " windowAccess=1 windowType=8 windowVisibility=1");
        }
    }
    // The proposal to show it was refused: the record keeps its earlier state.
    const auto login = recorded(p, ewLogin);
    // The record must exist, otherwise the next check would have nothing to read. The report said
    // windowVisibility=1, yet the recorded visibility is something else.
    ASSERT_TRUE(login.has_value());
    EXPECT_NE(login->iVisibility, 1);
    // The refusal belongs to the room and not to this member, so it is lifted before the case
    // ends.
    room.meetings.allow(LoopbackSessionMeetings::Request::Join);
}

TEST_P(ControllerWindows, ARequestForTheDesktopIsAnsweredThroughTheRequest)
{
    // B, the moderator, asks for A's desktop.
    Member& b = onlineModerator(FComSettingsFile::SessionSupport);
    Member& a = onlineParticipant("a", b.session->sessionId());
    const auto access = std::make_shared<RecordingAccessDelegate>();
    // The delegate has to be in place before the first request, or askFor() would wait for a
    // notice that nobody recorded.
    a.session->setAccessDelegate(access);
    const int aId = static_cast<int>(a.session->getLocalClientId());
    ASSERT_TRUE(waitUntil([&] { return b.session->numberOfClients() == 2; }));

    using Manager = FComSessionPermissionManager;
    const FRef<Manager> asker = b.session->getFComSession()->PermissionManager();
    auto keyFor = [&](const wchar_t* engine) {
        // The key joins engine, permission name and A's client id. The same engine gives an equal
        // key on each call, so the steps below can build it anew instead of keeping it.
        return Manager::Key_EveryoneAccessToClient(FGUID(FStrToken<wchar_t>(engine)), L"SHAREDESKTOP", aId);
    };
    // B asks; the request A's delegate hears for that name (the access
    // control may report a new request twice, under one key).
    auto askFor = [&](const Manager::PermissionKey& key, const std::string& name) {
        asker->request(key);
        std::shared_ptr<FOCAccessRequest> found;
        EXPECT_TRUE(waitUntil([&] {
            // The texts are copied before the requests. As the recorder holds one request per
            // text, in the same order, the second list is at least as long and requests[i] stays
            // within it, even if a notice arrives between the two calls.
            const auto texts = access->texts();
            const auto requests = access->requests();
            for (size_t i = 0; i < texts.size(); ++i) {
                if (texts[i].rfind("request ", 0) == 0 && requests[i]->name() == name) {
                    // The search does not stop at the first match, so the newest request of that
                    // name is taken.
                    found = requests[i];
                }
            }
            return found != nullptr;
        }));
        // Null after a timeout, so each caller asserts on the result before using it.
        return found;
    };
    // One engine per step, indexes 0 to 4. A grant or refusal is bound to its key, so no step
    // finds an answer left over from an earlier one.
    const wchar_t* engines[] = {L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}", L"{00000001-0000-0000-0000-000000000001}",
                                L"{00000001-0000-0000-0000-000000000002}", L"{00000001-0000-0000-0000-000000000003}",
                                L"{00000001-0000-0000-0000-000000000004}"};
    auto nameOf = [](const wchar_t* engine) { return "GUID:" + narrowOf(engine) + "#SHAREDESKTOP"; };

    // Accepted once.
    const auto once = askFor(keyFor(engines[0]), nameOf(engines[0]));
    ASSERT_NE(once, nullptr);
    ASSERT_TRUE(once->accept());
    // Acceptance has two visible effects on B's side, the grant set and the request cleared, and
    // the wait needs both at once.
    EXPECT_TRUE(waitUntil([&] { return asker->getAccepted(keyFor(engines[0])) && !asker->getRequested(keyFor(engines[0])); }));

    // Rejected.
    const auto refused = askFor(keyFor(engines[1]), nameOf(engines[1]));
    ASSERT_NE(refused, nullptr);
    ASSERT_TRUE(refused->reject());
    // The cleared request is the only sign that the rejection arrived, so it is awaited first.
    // Before that, a missing grant would prove nothing.
    EXPECT_TRUE(waitUntil([&] { return !asker->getRequested(keyFor(engines[1])); }));
    EXPECT_FALSE(asker->getAccepted(keyFor(engines[1])));

    // Accepted always: asked again, B is granted without A's delegate hearing of it.
    const auto always = askFor(keyFor(engines[2]), nameOf(engines[2]));
    ASSERT_NE(always, nullptr);
    ASSERT_TRUE(always->acceptAlways());
    EXPECT_TRUE(waitUntil([&] { return asker->getAccepted(keyFor(engines[2])) && !asker->getRequested(keyFor(engines[2])); }));
    // Takes the present grant back. Otherwise the wait after the second request could be satisfied
    // by the old one.
    asker->setAccepted(keyFor(engines[2]), false);
    // Only the length of this copy is used later, as the position from which no new request for
    // this engine may appear.
    const std::vector<std::string> heardBefore = access->texts();
    asker->request(keyFor(engines[2]));
    EXPECT_TRUE(waitUntil([&] { return asker->getAccepted(keyFor(engines[2])) && !asker->getRequested(keyFor(engines[2])); }));

    // Withdrawn by B: A's delegate hears it revoked.
    const auto withdrawn = askFor(keyFor(engines[3]), nameOf(engines[3]));
    ASSERT_NE(withdrawn, nullptr);
    asker->cancelRequest(keyFor(engines[3]));
    // The unique key ties the expected line to this very request, so a revocation of another one
    // would not satisfy the wait.
    const std::string revoked = "revoke " + std::to_string(withdrawn->uniqueKey()) + " " + nameOf(engines[3]);
    ASSERT_TRUE(waitUntil([&] {
        const auto texts = access->texts();
        return std::find(texts.begin(), texts.end(), revoked) != texts.end();
    }));
    // An answer to a request that was withdrawn is turned down and reported as false.
    EXPECT_FALSE(withdrawn->accept());

    // Pending while A closes: the answer comes too late.
    const auto late = askFor(keyFor(engines[4]), nameOf(engines[4]));
    ASSERT_NE(late, nullptr);
    const std::vector<std::string> texts = access->texts();
    // Skips what was heard before the second request for engines[2] and expects no request for it
    // in the rest. Two further requests have been heard by now, so a late report had time to show
    // up. The offset is valid because the recorded texts only grow during this case.
    EXPECT_EQ(std::count_if(texts.begin() + static_cast<long>(heardBefore.size()), texts.end(),
                            [&](const std::string& t) {
                                return t.rfind("request ", 0) == 0 && t.find(nameOf(engines[2])) != std::string::npos;
                            }),
              0);
    // Shows that the request could still be answered before the close, so the false results below
    // come from the closing and not from an earlier cause.
    ASSERT_TRUE(late->accessControl());
    EXPECT_TRUE(a.session->closeSession(false));
    EXPECT_FALSE(late->accessControl());
    EXPECT_FALSE(late->accept());
    EXPECT_FALSE(late->acceptAlways());
    EXPECT_FALSE(late->reject());
    // None of the late answers may leave a grant behind on B's side.
    EXPECT_FALSE(asker->getAccepted(keyFor(engines[4])));
}

// Three cases on three ways make nine runs. The cases of the base fixture's suite are not repeated
// here.
INSTANTIATE_TEST_SUITE_P(Transports, ControllerWindows, ::testing::Values(Way::Tcp, Way::Http, Way::FastHttps),
                         [](const auto& info) { return kmo_bridge_test::wayName(info.param); });

}  // namespace
