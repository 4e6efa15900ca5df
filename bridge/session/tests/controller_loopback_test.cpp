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
#include <string>
#include <thread>
#include <vector>

#include "AbstractSessionController.h"
#include "FComSettingsFile.h"
#include "FFLocalizedText.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "HttpRelay.h"
#include "LoopbackSessionSlots.h"
#include "RecordingDesktopSharing.h"
#include "RecordingSessionUIController.h"
#include "SettingsSlot.h"
#include "TestMainLoop.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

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

const char kCustomerField2[] = "Kundennummer \xc3\xa4 42";

// One client: its controller, window manager, user interface and session.
struct Member {
    std::shared_ptr<AbstractSessionController> controller;
    std::shared_ptr<RecordingSessionUIController> ui = std::make_shared<RecordingSessionUIController>();
    std::shared_ptr<FOCSession> session;
};

class ControllerLoopback : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/tests/fixtures/language/telco_texts.xml");
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        Customization& config = settings->getSettingsClass();
        kmo_bridge_test::pointAtRoom(config, room);
        config.flagSupportCloseSessionAfterLastClient = true;
        ASSERT_TRUE(kmo_bridge_test::comeInThrough(config, room, GetParam(), relay));
        LoopbackSessionMeetings::JoinScript script;
        script.customerFields[1] = wideOf(kCustomerField2);
        room.meetings.setJoinScript(script);
    }
    void TearDown() override
    {
        for (Member& m : members) {
            m.controller->shutdownSession();
            m.ui->release();
        }
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        ASSERT_TRUE(loop->drain());
        for (auto& layer : room.layers) {
            layer->useSlots(nullptr);
        }
    }

    Member& add()
    {
        kmo_bridge_test::addLink(room, &slots);
        Member& m = members.emplace_back();
        m.controller = AbstractSessionController::initWithFeatures_settings(0, settings);
        m.controller->setUIController(m.ui);
        return m;
    }
    Member& onlineModerator(int32_t type)
    {
        Member& m = add();
        m.session = m.controller->createMasterSessionFor_password_type_connection("moderator", "", type, "");
        m.controller->setupSession_withAppFilter(m.session, nullptr);
        m.controller->startSession();
        EXPECT_TRUE(waitUntil([&] { return m.session->isOnline(); }));
        return m;
    }
    Member& onlineParticipant(const std::string& name, int32_t number)
    {
        Member& m = add();
        m.session = m.controller->createClientSessionFor_sessionID_password_joinV2Text_connection(
            name, std::to_string(number), narrowOf(room.meetings.session(number)->password.c_str()), "", "");
        m.controller->setupSession_withAppFilter(m.session, nullptr);
        m.controller->startSession();
        EXPECT_TRUE(waitUntil([&] { return m.session->isOnline(); }));
        return m;
    }
    // The participant notices and close requests the interface heard, each
    // checked to have come on the main loop.
    std::vector<std::string> participantNotices(const Member& m, int32_t ownId)
    {
        std::vector<std::string> out;
        for (const auto& call : m.ui->calls()) {
            const bool notice = call.text.rfind("client_joined", 0) == 0 || call.text.rfind("client_left", 0) == 0 ||
                                call.text == "closeSession";
            if (notice && call.text.find(" " + std::to_string(ownId) + " ") == std::string::npos) {
                out.push_back(call.text);
                EXPECT_EQ(call.thread, loop->threadId()) << call.text;
            }
        }
        return out;
    }

    ScopedTestMainLoop loop;
    RecordingDesktopSharingFactory sharing;
    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(20)};
    ExtendedRoom room{"127.0.0.1"};
    LoopbackSessionSlots slots{room.meetings};
    HttpRelay relay;
    FRef<FOCSettings> settings;
    std::deque<Member> members;
};

TEST_P(ControllerLoopback, ASupportSessionReachesEveryInterfaceAndClosesAfterTheLastParticipant)
{
    Member& moderator = onlineModerator(FComSettingsFile::SessionSupport);
    const int32_t number = moderator.session->sessionId();
    ASSERT_GT(number, 0);
    const int32_t moderatorId = static_cast<int32_t>(moderator.session->getLocalClientId());

    // His own telephone data, and the server's slot table holding the record.
    const auto telco = [](const std::string& infoText) {
        return "session_telcoInfoUpdated [=Dial-in numbers][22-01=N\xc3\xbameros de discagem]"
               "[7=Einwahlnummern f\xc3\xbcr G\xc3\xa4ste] '" +
               infoText + "' 2 entries";
    };
    ASSERT_TRUE(moderator.ui->waitFor([&](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.text.rfind("session_telco", 0) == 0; });
    }));
    EXPECT_EQ(moderator.ui->texts("session_telco"), std::vector<std::string>{telco(kCustomerField2)});
    ASSERT_TRUE(waitUntil([&] { return slots.find(number, 0, SettingXmlSlotName).has_value(); }));
    EXPECT_EQ(slots.find(number, 0, SettingXmlSlotName)->binaryLength, static_cast<int>(sizeof(kSettingXml)));
    // Opus is on: his own session, and the policy's switch for everybody.
    EXPECT_TRUE(waitUntil([&] { return moderator.session->isAudioProtocolSupported(); }));
    // The policy publishes its built-in defaults first, then the profile's.
    EXPECT_TRUE(waitUntil([&] {
        const auto opus = slots.find(number, 0, L"SETTING_BOOL_SETTING_CODECOPUS_ENABLED");
        return opus && opus->boolValue;
    }));

    // Four participants, one after the other.
    std::vector<int32_t> ids;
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
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.Data()), static_cast<size_t>(bytes.Size())),
                  std::string(kSettingXml, sizeof(kSettingXml)));
        // The policy's Opus switch reached the session, not the interface.
        EXPECT_TRUE(waitUntil([&] { return m.session->isAudioProtocolSupported(); }));
        EXPECT_EQ(m.ui->texts("session_opus"), std::vector<std::string>());
    }
    ASSERT_TRUE(waitUntil([&] { return moderator.session->numberOfClients() == 5; }));

    // They leave in order; the last leaves the moderator alone.
    for (size_t i = 1; i < members.size(); ++i) {
        members[i].controller->shutdownSession();
        const size_t left = i;
        ASSERT_TRUE(moderator.ui->waitFor([&](const auto& calls) {
            return std::count_if(calls.begin(), calls.end(),
                                 [](const auto& c) { return c.text.rfind("client_left", 0) == 0; }) ==
                   static_cast<long>(left);
        })) << i;
    }
    ASSERT_TRUE(moderator.ui->waitFor(
        [&](const auto& calls) { return !calls.empty() && calls.back().text == "closeSession"; }));
    ASSERT_TRUE(loop->drain());
    std::vector<std::string> expected;
    for (size_t i = 0; i < ids.size(); ++i) {
        expected.push_back("client_joinedSession " + std::to_string(ids[i]) + " p" + std::to_string(i + 1));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        expected.push_back("client_leftSession " + std::to_string(ids[i]) + " p" + std::to_string(i + 1) +
                           (i + 1 == ids.size() ? " willClose" : " stays"));
    }
    expected.push_back("closeSession");
    EXPECT_EQ(participantNotices(moderator, moderatorId), expected);
}

INSTANTIATE_TEST_SUITE_P(Transports, ControllerLoopback, ::testing::Values(Way::Tcp, Way::Http, Way::FastHttps),
                         [](const auto& info) { return kmo_bridge_test::wayName(info.param); });

// A presentation session stays open after its last participant.
class PresentationLoopback : public ControllerLoopback {};

TEST_P(PresentationLoopback, TheLastDepartureDoesNotCloseAPresentation)
{
    Member& moderator = onlineModerator(FComSettingsFile::SessionPresentation);
    const int32_t number = moderator.session->sessionId();
    Member& p = onlineParticipant("p1", number);
    const int32_t id = static_cast<int32_t>(p.session->getLocalClientId());
    ASSERT_TRUE(waitUntil([&] { return moderator.session->numberOfClients() == 2; }));
    p.controller->shutdownSession();
    ASSERT_TRUE(moderator.ui->waitFor([&](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.text.rfind("client_left", 0) == 0; });
    }));
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(participantNotices(moderator, static_cast<int32_t>(moderator.session->getLocalClientId())),
              (std::vector<std::string>{"client_joinedSession " + std::to_string(id) + " p1",
                                        "client_leftSession " + std::to_string(id) + " p1 stays"}));
}

INSTANTIATE_TEST_SUITE_P(Tcp, PresentationLoopback, ::testing::Values(Way::Tcp));

}  // namespace
