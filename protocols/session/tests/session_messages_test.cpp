// The message path and the dispatch frame over the scripted packager:
// record senders, every sendMessage form, received packages, the frame's
// hooks and the branches of the session core.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "FComHeaderCompression.h"
#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// The size is passed along with the text, so append does not have to look for a terminator and an
// empty text gives an empty header.
FMStr<wchar_t> wide(const std::wstring& text)
{
    FMStr<wchar_t> out;
    out.append(text.c_str(), static_cast<long>(text.size()));
    return out;
}

// One frame the session handed to the scripted packager, decoded back into its parts. The defaults
// differ from what an ordinary send yields (encoding 1, answer id 0), so a field that was not
// filled in shows up in a comparison.
struct Sent {
    std::string header;
    std::string content;
    int encoding = 0;
    int answerTo = -1;
};

// Decodes the frames recorded so far, in sending order. A frame that does not decode fails the
// test without stopping it and is still added, so the indexes here match those of sentFrames().
std::vector<Sent> sent(const FComScriptedPackager& packager)
{
    std::vector<Sent> out;
    for (const auto& frame : packager.sentFrames()) {
        Sent one;
        EXPECT_TRUE(decodeFrame(frame.bytes, one.header, one.content, &one.encoding));
        // The answer id is kept by the packager beside the bytes and is not part of what
        // decodeFrame returns.
        one.answerTo = frame.answerToId;
        out.push_back(one);
    }
    return out;
}

// A session with its thread periods long enough never to interfere.
ScriptedSession quietSession()
{
    return makeScriptedSession(shortTiming(600000));
}

// Runs each record sender in a fixed state and compares the exact XML, the frame's fields and the
// hooks. The numbers in the case names are the states: 0 idle, 24 offline, 25 joining, 40 online.
// A sender that is not allowed in its state must return false and leave no trace.
TEST(SessionSend, RecordSendersGoldenXmlAndStates)
{
    struct Case {
        const char* name;
        S::StateType state;
        std::function<bool(S&)> send;
        const char* xml;  // null: nothing may be sent
    };
    // The three identity numbers differ, so the SessionNoop case proves which one lands in which
    // element: 5 in iSession, 6 in iSessionKey, 7 in iClientId. OpenDelay is the mirror image of
    // SessionNoop: it goes out in 24 and 25 and is refused in 40.
    const Case cases[] = {
        {"Noop in 0", S::StateIdle, [](S& s) { return s.sendNoSessionNoop(); }, "<Noop></Noop>"},
        {"Noop in 40", S::StateOnline, [](S& s) { return s.sendNoSessionNoop(); }, "<Noop></Noop>"},
        {"SessionNoop in 40", S::StateOnline, [](S& s) { return s.sendNoop(); },
         "<SessionNoop><base><iSession>5</iSession><iSessionKey>6</iSessionKey><iClientId>7</iClientId></base>"
         "</SessionNoop>"},
        {"SessionNoop in 24", S::StateOffline, [](S& s) { return s.sendNoop(); }, nullptr},
        {"Echo in 0", S::StateIdle, [](S& s) { return s.sendEcho(17); }, "<Echo><iEchoId>17</iEchoId></Echo>"},
        {"Echo negative", S::StateOnline, [](S& s) { return s.sendEcho(-3); },
         "<Echo><iEchoId>-3</iEchoId></Echo>"},
        {"OpenDelay in 24", S::StateOffline, [](S& s) { return s.sendSessionOpenDelay(); },
         "<SessionOpenDelay><iSessionId>5</iSessionId></SessionOpenDelay>"},
        {"OpenDelay in 25", S::StateJoining, [](S& s) { return s.sendSessionOpenDelay(); },
         "<SessionOpenDelay><iSessionId>5</iSessionId></SessionOpenDelay>"},
        {"OpenDelay in 40", S::StateOnline, [](S& s) { return s.sendSessionOpenDelay(); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        s.session->setIdentity(5, 6, 7);
        s.session->updateState(c.state);
        // The records are compared as a whole below, so whatever the setup recorded has to go
        // first.
        s.session->clearRecords();
        EXPECT_EQ(c.send(*s.session), c.xml != nullptr);
        const std::vector<Sent> frames = sent(*s.packager);
        if (c.xml == nullptr) {
            EXPECT_TRUE(frames.empty());
            // Not even the sending hook may have run: the state is checked before the message path
            // is entered.
            EXPECT_TRUE(s.session->records().empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].header, c.xml);
        EXPECT_EQ(frames[0].encoding, 1);
        EXPECT_EQ(frames[0].answerTo, 0);
        EXPECT_TRUE(frames[0].content.empty());
        // The number in the sent hook is the result of the send. Each case has a new session, so
        // its first message gets 1.
        EXPECT_EQ(s.session->records(), (std::vector<std::string>{"Hook:onMessageSending", "Hook:onMessageSent 1"}));
    }
}

// Without setIdentity the session number is still zero. The send is not refused for that.
TEST(SessionSend, OpenDelayBeforeAnySessionNumberSendsZero)
{
    ScriptedSession s = quietSession();
    s.session->updateState(S::StateOffline);
    ASSERT_TRUE(s.session->sendSessionOpenDelay());
    // A zero number is left out of the XML instead of being written as 0; compare the iSessionId
    // element with 5 in the test above.
    EXPECT_EQ(sent(*s.packager).at(0).header, "<SessionOpenDelay></SessionOpenDelay>");
}

// Each wide character of a header keeps its low eight bits on the wire. 0x141 becomes 0x41, the
// letter A, and 0x1E9 becomes 0xE9. 0x100 becomes a zero byte, which ends the header there, so the
// rest of the text and the closing tag are lost. An empty header still makes a frame.
TEST(SessionSend, HeaderCharactersNarrowToTheirLowByte)
{
    struct Case {
        std::wstring header;
        std::string expected;
    };
    const Case cases[] = {
        {L"<a>x</a>", "<a>x</a>"},
        {std::wstring(L"<a>") + wchar_t(0x141) + L"</a>", std::string("<a>") + char(0x41) + "</a>"},
        {std::wstring(L"<a>") + wchar_t(0x1E9) + L"</a>", std::string("<a>") + char(0xE9) + "</a>"},
        {std::wstring(L"<a>") + wchar_t(0x100) + L"rest</a>", "<a>"},
        {L"", ""},
    };
    for (const Case& c : cases) {
        ScriptedSession s = quietSession();
        FMStr<wchar_t> header = wide(c.header);
        EXPECT_EQ(s.session->sendMessage(header), 1);
        EXPECT_EQ(sent(*s.packager).at(0).header, c.expected);
    }
}

// Sends the same content through each overload on one session. The results count up from 1 to 7,
// so a form that sent twice or not at all would shift the numbers after it.
TEST(SessionSend, EveryFormCarriesItsContent)
{
    ScriptedSession s = quietSession();
    // The length is given because the third byte is zero: 4 control bytes and the 7 of "payload"
    // make 11. A form that treated the content as a C string would cut it after two bytes.
    const std::string bytes("\x01\x02\x00\x03payload", 11);
    FMStr<wchar_t> header = wide(L"<Data/>");

    EXPECT_EQ(s.session->sendMessage(header, bytes.data(), static_cast<unsigned int>(bytes.size())), 1);

    TFBinary<unsigned char> owned(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()));
    EXPECT_EQ(s.session->sendMessage(header, owned), 2);
    // The send empties the caller's buffer, so the same object cannot be used to send the content
    // a second time.
    EXPECT_EQ(owned.Size(), 0);
    EXPECT_EQ(owned.Data(), nullptr);

    // A view of bytes the buffer does not own is copied, never freed.
    std::string viewed = bytes;
    TFBinary<unsigned char> view;
    // The last argument, false, leaves the bytes with the string. If the send took them over as it
    // may with an owned buffer, the string's memory would be freed twice.
    view.setData(reinterpret_cast<unsigned char*>(viewed.data()), static_cast<long>(viewed.size()), false);
    EXPECT_EQ(s.session->sendMessage(header, view), 3);
    // The view is emptied like an owned buffer, while the bytes it pointed to must be unchanged.
    EXPECT_EQ(view.Size(), 0);
    EXPECT_EQ(viewed, bytes);

    S::Fifo whole;
    whole.write(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()));
    EXPECT_EQ(s.session->sendMessage(header, whole), 4);
    // Sending reads the fifo to its end and also gives up its storage, hence no unread bytes and
    // no allocation.
    EXPECT_EQ(whole.UnreadSize(), 0);
    EXPECT_EQ(whole.Allocated(), 0);

    S::Fifo partly;
    partly.write(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()));
    // Four of the 11 bytes are read beforehand, so the send may carry just the remaining 7,
    // "payload". That is the substr(4) in the expected list.
    EXPECT_EQ(partly.consume(4), 4);
    EXPECT_EQ(s.session->sendMessage(header, partly), 5);
    EXPECT_EQ(partly.UnreadSize(), 0);
    EXPECT_EQ(partly.Allocated(), 0);
    // The read position stood at 4 before the send. It has to return to 0 along with the storage,
    // or later writes would start from a stale offset.
    EXPECT_EQ(partly.ReadPosition(), 0);

    // An empty fifo and a null pointer with length 0 are both valid content: each still produces a
    // numbered frame, with nothing after the header.
    S::Fifo empty;
    EXPECT_EQ(s.session->sendMessage(header, empty), 6);
    EXPECT_EQ(s.session->sendMessage(header, nullptr, 0u), 7);

    // The frames are read after all the source buffers were emptied, so the packager's copies must
    // not depend on them. Frame i belongs to the send that returned i + 1.
    const std::vector<Sent> frames = sent(*s.packager);
    ASSERT_EQ(frames.size(), 7u);
    const std::string expected[] = {bytes, bytes, bytes, bytes, bytes.substr(4), "", ""};
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].header, "<Data/>");
        EXPECT_EQ(frames[i].content, expected[i]);
        EXPECT_EQ(frames[i].answerTo, 0);
    }
}

// A packager that refuses a message makes sendMessage return 0 and the record senders return
// false.
TEST(SessionSend, RefusingPackagerGivesZeroEverywhere)
{
    ScriptedSession s = quietSession();
    s.packager->refuseSends(true);
    // Online is needed for sendNoop: in a state that forbids it, it would return false without
    // reaching the packager, and the hook counts below would be 6.
    s.session->updateState(S::StateOnline);
    s.session->clearRecords();
    FMStr<wchar_t> header = wide(L"<X/>");
    TFBinary<unsigned char> bytes(reinterpret_cast<const unsigned char*>("ab"), 2);
    S::Fifo fifo;
    fifo.write(reinterpret_cast<const unsigned char*>("cd"), 2);
    EXPECT_EQ(s.session->sendMessage(header), 0);
    EXPECT_EQ(s.session->sendMessage(header, "x", 1u), 0);
    EXPECT_EQ(s.session->sendMessage(header, bytes), 0);
    EXPECT_EQ(s.session->sendMessage(header, fifo), 0);
    EXPECT_FALSE(s.session->sendNoop());
    EXPECT_FALSE(s.session->sendNoSessionNoop());
    EXPECT_FALSE(s.session->sendEcho(1));
    // Four sendMessage calls and three record senders make 7. The sent hook also runs for a
    // refused message, with 0 as its number, so the two hooks stay paired.
    EXPECT_EQ(s.session->countOf("Hook:onMessageSent 0"), 7u);
    EXPECT_EQ(s.session->countOf("Hook:onMessageSending"), 7u);
}

// Passwords are blanked in the log line while the message itself goes out unaltered.
TEST(SessionSend, SendLogMasksSecrets)
{
    ScriptedSession s = quietSession();
    FMStr<wchar_t> header = wide(L"<Login><user>u</user><pwd>hunter2</pwd><strPassword>x</strPassword></Login>");
    s.session->sendMessage(header);
    const auto lines = s.book->linesStarting("SessionManager", "Sending message: ");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].size(), 3u);
    // The masked elements keep their tags and lose their text; the user name is not masked. The
    // header is the third field, after the logger's name and the fixed text.
    EXPECT_EQ(lines[0][2], "<Login><user>u</user><pwd></pwd><strPassword></strPassword></Login>");
    // The wire keeps what was sent.
    EXPECT_NE(sent(*s.packager).at(0).header.find("hunter2"), std::string::npos);
}

// --- Receiving and the frame -----------------------------------------------------

void deliverAndWait(ScriptedSession& s, const std::string& content, int32_t id = 0)
{
    // The package is handled on the packager's delivery thread.
    s.packager->deliver(content, id);
    // Records and log lines may be compared once the packager is idle; before that the handler
    // could still be adding to them.
    s.packager->waitIdle();
}

// Fixes the order of the frame around a handler: the received hook, the handler's own event, the
// processed hook with the outcome, and last the chance to send waiting data.
TEST(SessionReceive, EchoReplyHooksInOrder)
{
    ScriptedSession s = quietSession();
    // The package id is 9 while the hooks below report 0, so the number in the hooks is not the
    // package id.
    deliverAndWait(s, makeFrame("<EchoReply><iEchoId>17</iEchoId></EchoReply>"), 9);
    EXPECT_EQ(s.session->records(),
              (std::vector<std::string>{"Hook:onMessageReceived 0", "Event:EchoReplyReceived 17",
                                        "Hook:onMessageProcessed 0 true", "Hook:try2senddata"}));
    const auto lines = s.book->linesStarting("SessionManager", "Processing received message: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at(2), "<EchoReply><iEchoId>17</iEchoId></EchoReply>");
}

TEST(SessionReceive, UnknownAndRootlessHeaders)
{
    struct Case {
        std::string header;
        std::string name;
    };
    // Root names are matched with their case, so "sessionopenreply" and "ECHOREPLY" count as
    // unknown although they differ from real records in case alone. A header without a root
    // element is logged with an empty name.
    const Case cases[] = {
        {"<NoSuchRecord><a>1</a></NoSuchRecord>", "NoSuchRecord"},
        {"<sessionopenreply/>", "sessionopenreply"},
        {"<ECHOREPLY><iEchoId>3</iEchoId></ECHOREPLY>", "ECHOREPLY"},
        {"not xml at all", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        ScriptedSession s = quietSession();
        deliverAndWait(s, makeFrame(c.header, "c"));
        // An unknown header is not an error that stops the frame: the processed hook reports false
        // and the sending step still follows.
        EXPECT_EQ(s.session->records(),
                  (std::vector<std::string>{"Hook:onMessageReceived 0", "Hook:onMessageProcessed 0 false",
                                            "Hook:try2senddata"}));
        const auto lines = s.book->linesStarting("SessionManager", "An unknown XML header has been received:");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], (std::vector<std::string>{"SessionManager", "An unknown XML header has been received:",
                                                      c.name}));
    }
}

// The received side masks as well: the PIN loses its text, and the neighbouring flag stays
// readable.
TEST(SessionReceive, ReceivedLogMasksSecrets)
{
    ScriptedSession s = quietSession();
    deliverAndWait(s, makeFrame("<XMLRPCGrantAccessPending><bNotAuthorized>1</bNotAuthorized>"
                                "<strAuthorizationPIN>4711</strAuthorizationPIN></XMLRPCGrantAccessPending>"));
    const auto lines = s.book->linesStarting("SessionManager", "Processing received message: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at(2), "<XMLRPCGrantAccessPending><bNotAuthorized>1</bNotAuthorized>"
                              "<strAuthorizationPIN></strAuthorizationPIN></XMLRPCGrantAccessPending>");
}

// Each bad package is followed by a good one on the same session, which proves that receiving goes
// on.
TEST(SessionReceive, BadPackagesAreDroppedAndTheNextIsProcessed)
{
    struct Case {
        const char* name;
        std::string content;
        bool logged;
    };
    // The last column tells whether the drop is logged. Content that cannot be read as a frame is;
    // an encoding value of 3 and an empty package are dropped without this line.
    const Case cases[] = {
        {"no frame", "\x05garbage", true},
        {"length beyond the content", std::string("\xFF\x00\x00\x00\x04\x00\x01\x00<a/>", 12), true},
        {"encoding 3", makeFrame("<EchoReply><iEchoId>1</iEchoId></EchoReply>", "",
                                 static_cast<FComMessage::EncodingType>(3)),
         false},
        {"empty content", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        // There is no wait here: the wait after the second package covers both.
        s.packager->deliver(c.content, 33);
        deliverAndWait(s, makeFrame("<EchoReply><iEchoId>2</iEchoId></EchoReply>"));
        EXPECT_EQ(s.session->recordsWithPrefix("Event:"), std::vector<std::string>{"Event:EchoReplyReceived 2"});
        // One received hook for two packages: the bad one is dropped before the frame's hooks
        // start.
        EXPECT_EQ(s.session->countOf("Hook:onMessageReceived 0"), 1u);
        const auto lines =
            s.book->linesStarting("SessionManager", "Dropping a package without a valid message frame");
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u);
            // The line names the package id and the content size, for instance 33 and 8 for the
            // first case.
            EXPECT_EQ(lines[0].at(2), "33");
            EXPECT_EQ(lines[0].at(3), std::to_string(c.content.size()));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// The header is expanded before dispatch and before logging, so both see the plain XML.
TEST(SessionReceive, CompressedHeaderArrivesExpanded)
{
    ScriptedSession s = quietSession();
    FComMessage message(FComMessage::EncodingPlain);
    message.Header("<EchoReply><iEchoId>44</iEchoId></EchoReply>");
    FComMessageEncoder encoder(true);
    encoder.encode(message);
    // If the encoder had left this header plain, the checks below would pass without any expansion
    // having taken place, so the test stops here in that case.
    ASSERT_EQ(message.Encoding(), FComMessage::EncodingCompressed);
    FRef<TFBinary<unsigned char>> frame = message.serialize();
    // The size is passed because the frame is binary and may contain zero bytes.
    deliverAndWait(s, std::string(reinterpret_cast<const char*>(frame->Data()), static_cast<size_t>(frame->Size())));
    EXPECT_EQ(s.session->recordsWithPrefix("Event:"), std::vector<std::string>{"Event:EchoReplyReceived 44"});
    const auto lines = s.book->linesStarting("SessionManager", "Processing received message: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at(2), "<EchoReply><iEchoId>44</iEchoId></EchoReply>");
}

// The reply is known, so it is processed with true, but it raises no event, leaves state and
// client id alone and sends nothing.
TEST(SessionReceive, VersionInfoReplyChangesNothing)
{
    ScriptedSession s = quietSession();
    s.session->setIdentity(3, 4, 5);
    s.session->updateState(S::StateOnline);
    s.session->clearRecords();
    deliverAndWait(s, makeFrame("<SessionVersionInfoReply><strVersion>9</strVersion></SessionVersionInfoReply>"));
    EXPECT_EQ(s.session->records(), (std::vector<std::string>{"Hook:onMessageReceived 0",
                                                              "Hook:onMessageProcessed 0 true", "Hook:try2senddata"}));
    EXPECT_EQ(s.session->State(), S::StateOnline);
    EXPECT_EQ(s.session->ClientId(), 5);
    EXPECT_EQ(s.packager->sentCount(), 0u);
}

// Each reply leads to exactly one log line of its own and to nothing else: no answer and no change
// of state.
TEST(SessionReceive, RepliesToInSessionRequestsLogTheirLines)
{
    struct Case {
        std::string xml;
        std::vector<std::string> line;
    };
    // A reply succeeds when bSuccess is 1. If the element is absent it counts as a failure, and
    // absent details are logged as code 0 and an empty text, as for the bare
    // SessionSetUsernameReply. The failed password change logs its code 12 but not the error text
    // "hidden".
    const Case cases[] = {
        {"<SessionLockReply><base><bSuccess>0</bSuccess><strError>x</strError><iErrorCode>3</iErrorCode></base>"
         "</SessionLockReply>",
         {"<SessionLockReply> has notified a failure in the requested session-lock operation", "3", "x"}},
        {"<SessionLockReply><base><bSuccess>1</bSuccess></base></SessionLockReply>",
         {"<SessionLockReply> has notified a successful session-lock operation"}},
        {"<SessionSetMasterReply><base><bSuccess>1</bSuccess></base></SessionSetMasterReply>",
         {"<SessionSetMasterReply> was successful"}},
        {"<SessionSetMasterReply><base><iErrorCode>8</iErrorCode><strError>no</strError></base>"
         "</SessionSetMasterReply>",
         {"<SessionSetMasterReply> has failed", "8", "no"}},
        {"<SessionSetPasswordReply><base><bSuccess>0</bSuccess><strError>hidden</strError>"
         "<iErrorCode>12</iErrorCode></base></SessionSetPasswordReply>",
         {"<SessionSetPasswordReply> has notified a failure during slot update", "Error: ", "12"}},
        {"<SessionSetPasswordReply><base><bSuccess>1</bSuccess></base></SessionSetPasswordReply>",
         {"<SessionSetPasswordReply> has notified a successful password-change operation"}},
        {"<SessionSetUsernameReply><base><bSuccess>1</bSuccess></base></SessionSetUsernameReply>",
         {"<SessionSetUsernameReply> has notified a successful username-change operation"}},
        {"<SessionSetUsernameReply/>",
         {"<SessionSetUsernameReply> has notified a failure during username-change operation", "0", ""}},
        {"<SessionDisconnectClientReply><base><bSuccess>1</bSuccess></base></SessionDisconnectClientReply>",
         {"<SessionDisconnectClientReply> was successful"}},
        {"<SessionDisconnectClientReply><base><iErrorCode>-4</iErrorCode></base></SessionDisconnectClientReply>",
         {"<SessionDisconnectClientReply> has failed", "-4", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        ScriptedSession s = quietSession();
        s.session->updateState(S::StateOnline);
        s.session->clearRecords();
        deliverAndWait(s, makeFrame(c.xml));
        std::vector<std::vector<std::string>> replyLines;
        for (const auto& line : s.book->lines()) {
            // The reply lines are recognised by a text that begins with the record's name. The
            // general "Processing received message" line has the XML in its next field and so is
            // not picked up.
            if (line.size() >= 2 && line[0] == "SessionManager" && line[1].rfind("<Session", 0) == 0) {
                // The logger's name is cut off, which leaves the text and its arguments as listed
                // in the cases.
                replyLines.push_back(std::vector<std::string>(line.begin() + 1, line.end()));
            }
        }
        EXPECT_EQ(replyLines, std::vector<std::vector<std::string>>{c.line});
        EXPECT_EQ(s.session->countOf("Hook:onMessageProcessed 0 true"), 1u);
        EXPECT_EQ(s.packager->sentCount(), 0u);
        EXPECT_EQ(s.session->State(), S::StateOnline);
    }
}

// While online a keep-alive is answered with one of the session's own. While joining it is
// accepted, so still processed with true, but nothing is sent back.
TEST(SessionReceive, SessionNoopIsAnsweredOnlyOnline)
{
    for (S::StateType state : {S::StateOnline, S::StateJoining}) {
        ScriptedSession s = quietSession();
        s.session->setIdentity(1, 2, 3);
        s.session->updateState(state);
        deliverAndWait(s, makeFrame("<SessionNoop><base><iSession>1</iSession></base></SessionNoop>"));
        const std::vector<std::string> headers = sentHeaders(*s.packager);
        if (state == S::StateOnline) {
            ASSERT_EQ(headers.size(), 1u);
            // The start of the header is enough here; the full XML of this record is compared in
            // the record sender test.
            EXPECT_EQ(headers[0].rfind("<SessionNoop>", 0), 0u);
        } else {
            EXPECT_TRUE(headers.empty());
        }
        EXPECT_EQ(s.session->countOf("Hook:onMessageProcessed 0 true"), 1u);
    }
}

// The reply needs no session, so it is reported in each of these states, the error state included.
// A missing id is reported as 0.
TEST(SessionReceive, EchoReplyInAnyStateAndWithoutId)
{
    for (S::StateType state : {S::StateIdle, S::StateOffline, S::StateOnline, S::StateError}) {
        ScriptedSession s = quietSession();
        s.session->updateState(state);
        deliverAndWait(s, makeFrame("<EchoReply><iEchoId>17</iEchoId></EchoReply>"));
        deliverAndWait(s, makeFrame("<EchoReply/>"));
        // The narrower prefix keeps the state change events of the setup out of the comparison.
        EXPECT_EQ(s.session->recordsWithPrefix("Event:Echo"),
                  (std::vector<std::string>{"Event:EchoReplyReceived 17", "Event:EchoReplyReceived 0"}));
    }
}

// An empty target is processed without effect: no event, and the old-join flag stays false. The
// second message, on the same session, then shows that a real target sets the flag and is
// reported.
TEST(SessionReceive, RedirectSetsOldJoinOnlyWithATarget)
{
    ScriptedSession s = quietSession();
    deliverAndWait(s, makeFrame("<Redirect><strRedirect></strRedirect></Redirect>"));
    EXPECT_FALSE(s.session->getOldJoin());
    EXPECT_TRUE(s.session->recordsWithPrefix("Event:Redirect").empty());
    EXPECT_EQ(s.session->countOf("Hook:onMessageProcessed 0 true"), 1u);

    deliverAndWait(s, makeFrame("<Redirect><strRedirect>srv2.example:443</strRedirect></Redirect>"));
    EXPECT_TRUE(s.session->getOldJoin());
    EXPECT_EQ(s.session->recordsWithPrefix("Event:Redirect"),
              std::vector<std::string>{"Event:RedirectReceived srv2.example:443"});
}

// An exception from a subscriber is caught within the frame: it is logged with the record's name
// and its own text, and the delivery thread lives on.
TEST(SessionReceive, ThrowingSubscriberIsLoggedAndTheNextMessageHandled)
{
    ScriptedSession s = quietSession();
    std::atomic<int> calls{0};
    s.session->onEchoReply = [&] {
        // fetch_add returns the count before the call, so the first reply throws and the second
        // passes. The counter is atomic because the subscriber runs on the delivery thread.
        if (calls.fetch_add(1) == 0) {
            throw std::runtime_error("subscriber failed");
        }
    };
    deliverAndWait(s, makeFrame("<EchoReply><iEchoId>1</iEchoId></EchoReply>"));
    deliverAndWait(s, makeFrame("<EchoReply><iEchoId>2</iEchoId></EchoReply>"));
    // The first reply has no event entry because the exception came before it was recorded. Its
    // processed hook says false, and the sending step still runs.
    EXPECT_EQ(s.session->records(),
              (std::vector<std::string>{"Hook:onMessageReceived 0", "Hook:onMessageProcessed 0 false",
                                        "Hook:try2senddata", "Hook:onMessageReceived 0", "Event:EchoReplyReceived 2",
                                        "Hook:onMessageProcessed 0 true", "Hook:try2senddata"}));
    const auto lines = s.book->linesStarting("SessionManager", "Exception while processing message:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"SessionManager", "Exception while processing message:",
                                                  "EchoReply", "subscriber failed"}));
}

// The session must survive its own handler: the dispatch holds a reference until it is done, so
// dropping the test's reference in the middle is allowed.
TEST(SessionReceive, LastReferenceReleasedInAHandlerOnTheReceiveThread)
{
    ScriptedSession s = quietSession();
    // Both raw pointers are taken beforehand, because the handler clears s.session.
    FComScriptedPackager* packager = s.packager;
    FComSessionTestDriver* raw = s.session.get();
    std::atomic<bool> released{false};
    raw->onEchoReply = [&] {
        s.session = nullptr;  // the test's reference was the last but the dispatch's own
        // Set after the reference is gone, so once the test thread sees it, the handler no longer
        // writes s.session and it can be read below.
        released = true;
    };
    // deliverAndWait would be wrong here: its waitIdle could touch a packager that is already
    // being destroyed along with the session.
    packager->deliver(makeFrame("<EchoReply><iEchoId>1</iEchoId></EchoReply>"));
    // The packager now ends on the reaper's thread; wait until the handler ran.
    while (!released.load()) {
        // The handler refers to locals of this test, so the test must not return before it has
        // run.
        std::this_thread::yield();
    }
    EXPECT_FALSE(s.session);
    // The packager ends on the reaper's thread, not on its delivery thread.
    EXPECT_TRUE(FComScriptedPackager::waitForNoneLive(20000));
}

}  // namespace
