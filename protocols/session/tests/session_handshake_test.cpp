// The capability handshake over the scripted packager: what goes out on the
// step from connected to offline, and what the server's reply sets.

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Asks the running system because the release differs from machine to machine, so the expected
// handshake text cannot be a constant.
std::string osDescription()
{
    utsname name{};
    EXPECT_EQ(uname(&name), 0);
    return std::string("Linux ") + name.release;
}

// Brings the session from 4 through 8 to 24 as the packager's events do.
void connect(ScriptedSession& s)
{
    // The events are raised on the packager's thread, so the state is read only after waitIdle. A
    // failed assertion in here leaves this helper only, and the calling test continues.
    s.session->updateState(S::StateConnecting);
    s.packager->raiseOnThread([](auto* l) { l->onPackagerConnectionOpen(nullptr); });
    s.packager->raiseOnThread([](auto* l) { l->onPackagerConnected(nullptr); });
    s.packager->waitIdle();
    ASSERT_EQ(s.session->State(), S::StateOffline);
}

void reply(ScriptedSession& s, const std::string& capabilities, const std::string& version = "9.1")
{
    // The capabilities are pasted into the XML as they are, so they must not contain markup
    // characters. The version comes back in the reply event, which is why tests look for 9.1
    // there.
    s.packager->deliver(makeFrame("<CapabilityHandshakeReply><strVersion>" + version + "</strVersion><strCapabilities>" +
                                  capabilities + "</strCapabilities></CapabilityHandshakeReply>"));
    s.packager->waitIdle();
}

TEST(SessionHandshake, SentOnceOnTheStepIntoOfflineBeforeTheStateEvent)
{
    FSessionSettings settings;
    settings.bServerRecording = true;
    ScriptedSession s = makeScriptedSession(shortTiming(60000), {}, settings);
    connect(s);
    const std::vector<std::string> headers = sentHeaders(*s.packager);
    ASSERT_EQ(headers.size(), 1u);
    // The whole message is compared, so the order of the capabilities is fixed as well. The last
    // one, the request for recording, follows from the setting made above.
    EXPECT_EQ(headers[0], "<CapabilityHandshake><strCapabilities>kmo.engine.canpresent=true;kmo.engine.sscv2=false;"
                          "kmo.client.fastpackets=true;kmo.session.requestserverrecording=true;</strCapabilities>"
                          "<strPlatform>Linux</strPlatform><strOSDescription>" +
                              osDescription() + "</strOSDescription></CapabilityHandshake>");
    // Sent before any subscriber hears of 24.
    const auto records = s.session->records();
    const auto sent = std::find(records.begin(), records.end(), "Hook:onMessageSending");
    const auto state = std::find(records.begin(), records.end(), "Event:StateChange 24");
    ASSERT_NE(sent, records.end());
    ASSERT_NE(state, records.end());
    // The position in the records stands for the order in time: the sending hook has to come
    // before the state event.
    EXPECT_LT(sent - records.begin(), state - records.begin());
}

TEST(SessionHandshake, NoneOnOtherStepsIntoOffline)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    connect(s);
    s.packager->clearSent();
    // A refused join (25 to 41 to 24), then the plain setter from 40; the
    // latter leaves "connected" as the previous state, and still sends none.
    ASSERT_TRUE(s.session->updateState(S::StateOffline, S::StateJoining));
    // The form with two states names the expected current state first and the new one second, and
    // its result tells whether the step was taken. The single-state form used further down just
    // sets the state.
    ASSERT_TRUE(s.session->updateState(S::StateJoining, S::StateLeaving));
    ASSERT_TRUE(s.session->updateState(S::StateLeaving, S::StateOffline));
    s.session->updateState(S::StateOnline);
    s.session->updateState(S::StateOffline);
    ScriptedSession t = makeScriptedSession(shortTiming(60000));
    t.session->updateState(S::StateConnected);
    t.session->updateState(S::StateOffline);
    EXPECT_TRUE(sentHeaders(*s.packager).empty());
    EXPECT_TRUE(sentHeaders(*t.packager).empty());
    // A new connection sends it again.
    s.session->updateState(S::StateConnecting);
    s.packager->raiseOnThread([](auto* l) { l->onPackagerConnectionOpen(nullptr); });
    s.packager->raiseOnThread([](auto* l) { l->onPackagerConnected(nullptr); });
    s.packager->waitIdle();
    // The sent list was cleared after the first connection, so the one message here belongs to the
    // new connection.
    ASSERT_EQ(sentHeaders(*s.packager).size(), 1u);
    EXPECT_EQ(sentHeaders(*s.packager)[0].rfind("<CapabilityHandshake>", 0), 0u);
}

TEST(SessionHandshake, ReplyFlags)
{
    struct Case {
        const char* name;
        bool mediaServerOff;
        bool serverRecording;
        std::string capabilities;
        bool recording, locked, forced, noMediaServer, c2c, refuse, multi, fast, cancelable;
    };
    // Recording is on when the setting or the server asks for it; forcing also locks it and
    // cancels the switched-off media server. Semi-encryption follows the server's value or, if
    // none is given, the recording flag, and turns client-to-client encryption off. The session
    // refuses when semi-encryption meets neither recording nor a media server, which is the third
    // row. Flag values ignore case, so TRUE and True count, but 1, yes and " true" with a leading
    // blank do not.
    const Case cases[] = {
        {"nothing", false, false, "", false, false, false, false, true, false, false, false, false},
        {"forced recording", true, false, "kmo.server.forceserverrecording=true;", true, true, true, false, false,
         false, false, false, false},
        {"semi without recording or media server", true, false, "kmo.server.semiencryption=true;", false, false,
         false, true, false, true, false, false, false},
        {"semi with media server", false, false, "kmo.server.semiencryption=true;", false, false, false, false, false,
         false, false, false, false},
        {"semi by default under recording", true, true, "", true, false, false, true, false, false, false, false,
         false},
        {"semi refused in any case", true, true, "kmo.server.semiencryption=false;", true, false, false, true, true,
         false, false, false, false},
        {"the three server flags", false, false,
         "kmo.server.multiconnections=TRUE;kmo.server.fastpackets=true;kmo.server.cancelabledownload=True;", false,
         false, false, false, true, false, true, true, true},
        {"only true is true", false, false,
         "kmo.server.multiconnections=1;kmo.server.fastpackets=yes;kmo.server.forceserverrecording= true;", false,
         false, false, false, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        FSessionSettings settings;
        settings.bMediaServerOff = c.mediaServerOff;
        settings.bServerRecording = c.serverRecording;
        ScriptedSession s = makeScriptedSession(shortTiming(60000), {}, settings);
        connect(s);
        // Drops the events of connecting, so the reply must account for exactly one event below.
        s.session->clearRecords();
        reply(s, c.capabilities);
        EXPECT_EQ(s.session->recordsWithPrefix("Event:"),
                  std::vector<std::string>{std::string("Event:CapabilityHandshakeReply 9.1 ") +
                                           (c.refuse ? "refuse" : "accept") + (c.multi ? " multi" : " single")})
            << c.name;
        EXPECT_EQ(s.session->ServerSideRecordingFlag(), c.recording) << c.name;
        EXPECT_EQ(s.session->ServerRecordingLocked(), c.locked) << c.name;
        EXPECT_EQ(s.session->ServerRecordingForced(), c.forced) << c.name;
        EXPECT_EQ(s.session->NoMediaServer(), c.noMediaServer) << c.name;
        EXPECT_EQ(s.session->UseClient2ClientEncryption(), c.c2c) << c.name;
        EXPECT_EQ(s.session->ServerMultiConnections(), c.multi) << c.name;
        EXPECT_EQ(s.session->ServerSupportsFastPackets(), c.fast) << c.name;
        EXPECT_EQ(s.session->ServerCancelableDownload(), c.cancelable) << c.name;
        const auto lines = s.book->lines();
        const std::vector<std::string> forcedLine{"Server side recording forced by server"};
        EXPECT_EQ(std::count(lines.begin(), lines.end(), forcedLine), c.forced ? 1 : 0) << c.name;
        // The message counts as processed even in the row where the session answers with refuse.
        EXPECT_EQ(s.session->countOf("Hook:onMessageProcessed 0 true"), 1u) << c.name;
    }
}

TEST(SessionHandshake, LockedRecordingStaysLockedAndEachReplySetsTheRest)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    connect(s);
    reply(s, "kmo.server.forceserverrecording=true;kmo.server.fastpackets=true;");
    // An empty reply resets the forced and fast-package flags to false but does not release the
    // lock that the first reply set.
    reply(s, "");
    EXPECT_TRUE(s.session->ServerRecordingLocked());
    EXPECT_FALSE(s.session->ServerRecordingForced());
    EXPECT_FALSE(s.session->ServerSupportsFastPackets());
    // Recording stays on, so semi-encryption defaults to on.
    EXPECT_FALSE(s.session->UseClient2ClientEncryption());
    // The next handshake asks for recording.
    s.packager->clearSent();
    s.session->updateState(S::StateConnecting);
    s.packager->raiseOnThread([](auto* l) { l->onPackagerConnectionOpen(nullptr); });
    s.packager->raiseOnThread([](auto* l) { l->onPackagerConnected(nullptr); });
    s.packager->waitIdle();
    ASSERT_EQ(sentHeaders(*s.packager).size(), 1u);
    // The request now comes from the recording that the server forced earlier, since this test
    // never set it in the settings.
    EXPECT_NE(sentHeaders(*s.packager)[0].find("kmo.session.requestserverrecording=true;"), std::string::npos);
}

TEST(SessionHandshake, ChannelTransportersAfterTheEventUnlessHttpIsRefused)
{
    struct Case {
        const char* transporter;
        bool allowHttp;
        bool multi;
        bool connects;
    };
    // Only the exact names "HTTP" and "Fast HTTP" are held back, and only while the setting
    // disallows them. The comparison respects case, so "http" connects, and so do the HTTPS names
    // and an empty name. The last row shows that the setting alone is not enough: the server must
    // offer multiple connections.
    const Case cases[] = {
        {"HTTP", false, true, false},       {"HTTP", true, true, true},   {"Fast HTTP", false, true, false},
        {"Fast HTTP", true, true, true},    {"HTTPS", false, true, true}, {"Fast HTTPS", false, true, true},
        {"http", false, true, true},        {"TCP Socket", false, true, true}, {"", false, true, true},
        {"TCP Socket", true, false, false},
    };
    for (const Case& c : cases) {
        FSessionSettings settings;
        settings.bMultiChannelsWithHttp = c.allowHttp;
        ScriptedSession s = makeScriptedSession(shortTiming(60000), {}, settings);
        s.packager->setTransporterName(c.transporter);
        connect(s);
        // Starts as true so that the check below also fails if the event never comes.
        bool connectedBeforeEvent = true;
        s.session->onCapabilityReply = [&](S::CapabilityHandshakeReplyArg&) {
            connectedBeforeEvent = !s.packager->connectionCalls().empty();
        };
        reply(s, c.multi ? "kmo.server.multiconnections=true;" : "");
        EXPECT_FALSE(connectedBeforeEvent) << c.transporter;
        EXPECT_EQ(s.packager->connectionCalls(),
                  c.connects ? std::vector<std::string>{"connectChannelTransporters"} : std::vector<std::string>{})
            << c.transporter << " " << c.allowHttp;
        // The handler refers to a local variable that is destroyed before the session, so it is
        // removed while both still exist.
        s.session->onCapabilityReply = nullptr;
    }
}

TEST(SessionHandshake, SubscriberCanWithdrawTheMultipleConnections)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.packager->setTransporterName("TCP Socket");
    connect(s);
    // The argument is passed by reference and read again after the event, so a subscriber's change
    // decides whether the channels are connected.
    s.session->onCapabilityReply = [](S::CapabilityHandshakeReplyArg& arg) { arg.multiConnections = false; };
    reply(s, "kmo.server.multiconnections=true;");
    EXPECT_TRUE(s.packager->connectionCalls().empty());
    // The withdrawal affects only the connecting. What the server announced stays recorded in the
    // session.
    EXPECT_TRUE(s.session->ServerMultiConnections());
    s.session->onCapabilityReply = nullptr;
}

}  // namespace
