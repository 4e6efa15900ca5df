// Opening, joining, leaving and closing over the scripted packager and the
// recording tunnel: the requests' XML, the states they need and change, the
// replies to open and join, the client-to-client key with real RSA and AES,
// the session notifications, the leave and close replies, the password.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>

#include "FComRecordingPermissionManager.h"
#include "session_support.h"
#include "session_core_events.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// The argument of shortTiming is the keep-alive period in milliseconds, so 600000 puts the first
// keep-alive ten minutes away. Tests built on this helper compare the exact number and order of
// sent messages, and a shorter period would mix keep-alives into that activity.
ScriptedSession quietSession(FSessionSettings settings = FSessionSettings(),
                             FRef<FComSessionPermissionManager> permissions = nullptr)
{
    return makeScriptedSession(shortTiming(600000), TFBinary<unsigned char>(), settings, nullptr, permissions);
}

// Delivers one header as if the server had sent it and returns when the packager has nothing left
// to process. State, records and sent messages may be read right after it. Without the wait those
// checks would race with the handling of the message. It does not cover work that the handling
// moves to a thread of its own, such as the fast-tunnel connect, which needs a separate wait.
void deliverAndWait(ScriptedSession& s, const std::string& header)
{
    s.packager->deliver(makeFrame(header));
    s.packager->waitIdle();
}

// Copies one char into one wchar_t with no decoding, which is right for ASCII such as hexadecimal
// digits. Text with multi-byte characters would come out wrong.
std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Lower-case hexadecimal, two digits a byte, written here independently.
std::string hexOf(const unsigned char* data, long size)
{
    // The upper four bits are written first, so the byte 0xAB becomes "ab". A size of zero skips
    // the loop and gives an empty string.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (long i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string hexOf(const TFBinary<unsigned char>& bytes)
{
    return hexOf(bytes.Data(), bytes.Size());
}

// Selects the log lines whose first item is "SessionManager" and whose second item equals the
// given text in full, not just as a prefix. Each hit is returned from its second item onwards,
// joined with "|": the items SessionManager, "<SessionOpenReply> CustomerField 2" and "two" become
// "<SessionOpenReply> CustomerField 2|two". Callers can thus check the number of such lines as
// well as their arguments.
std::vector<std::string> logItems(const ScriptedSession& s, const std::string& second)
{
    std::vector<std::string> out;
    for (const auto& line : s.book->lines()) {
        if (line.size() >= 2 && line[0] == "SessionManager" && line[1] == second) {
            std::string joined;
            // Starts at 1 to leave out the "SessionManager" item, which is the same in each line
            // selected here. The separator is put in front of items from index 2 on, so the result
            // does not begin with "|".
            for (size_t i = 1; i < line.size(); ++i) {
                joined += (i > 1 ? "|" : "") + line[i];
            }
            out.push_back(joined);
        }
    }
    return out;
}

// Reduces the driver's records to raised events and the onSession hooks, in the order they
// happened. Records such as Hook:onMessageSent, Hook:onMessageProcessed and Hook:try2senddata are
// dropped, so an expected list holds just what a user of the session would notice. Tests that need
// the dropped records read them from the driver directly.
std::vector<std::string> eventsAndHooks(const FComSessionTestDriver& driver)
{
    std::vector<std::string> out;
    for (const std::string& r : driver.records()) {
        // rfind with start position 0 can match at the very beginning only, which makes it a test
        // for a prefix.
        if (r.rfind("Event:", 0) == 0 || r.rfind("Hook:onSession", 0) == 0) {
            out.push_back(r);
        }
    }
    return out;
}

// A GUID that differs from the zero GUID, which the session sends when none was set. Expected
// texts are built with its own toCString, so they follow whatever spelling that method has.
const FGUID GuidA(0x11111111u, 0x2222, 0x3333, 0x4444, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

// --- Requests -----------------------------------------------------------------------

TEST(SessionOpenJoin, RequestsGoldenXml)
{
    // Each row runs one request on a new session and compares the whole XML, so the order of the
    // members and the absence of unset ones are checked too. The second open row shows the rule
    // for unset values: null strings and zero numbers leave their members out, while
    // bIsRemoteEdition, guidREService and iEncryptionType are written even so.
    struct Case {
        const char* name;
        S::StateType state;
        // A function and not a plain argument list, since some rows must set properties or make an
        // earlier request before the one that is compared.
        std::function<bool(S&)> request;
        // "%K" stands for the session's public key in hexadecimal.
        std::string xml;
    };
    const Case cases[] = {
        {"open", S::StateOffline,
         [](S& s) {
             // The user name "ann" is missing from the expected XML because SessionOpen has no
             // member for it. The session keeps it for the join that follows, as the short-form
             // join row and the OpenReply test show.
             return s.open(L"3.20.0040", L"15.1", 10, L"pw", L"lu", L"lp", 4711, L"ann", L"lock", L"xRes");
         },
         "<SessionOpen><strVersion>3.20.0040</strVersion><strClientVersion>15.1</strClientVersion>"
         "<iMaxClients>10</iMaxClients><strSessionPassword>pw</strSessionPassword>"
         "<bIsRemoteEdition>false</bIsRemoteEdition><guidREService>{00000000-0000-0000-0000-000000000000}</guidREService>"
         "<strLogonUsername>lu</strLogonUsername><strLogonPassword>lp</strLogonPassword>"
         "<iDesiredSessionId>4711</iDesiredSessionId><iEncryptionType>1</iEncryptionType>"
         "<strLockKey>lock</strLockKey><strReservation>xRes</strReservation></SessionOpen>"},
        {"open, remote-access", S::StateOffline,
         [](S& s) {
             // Both properties must be set before open, which writes them as bIsRemoteEdition and
             // guidREService. The row above leaves them untouched and gets false and the zero
             // GUID.
             s.IsRESession(true);
             s.REClientGUID(GuidA);
             return s.open(L"v", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
         },
         "<SessionOpen><strVersion>v</strVersion><bIsRemoteEdition>true</bIsRemoteEdition><guidREService>" +
             std::string(GuidA.toCString().c_str()) +
             "</guidREService><iEncryptionType>1</iEncryptionType></SessionOpen>"},
        {"join", S::StateOffline,
         [](S& s) { return s.join(7, L"3.20", L"15.1", L"ann", L"pw", true, true, L"part"); },
         "<SessionConnect><iSessionId>7</iSessionId><strSessionPassword>pw</strSessionPassword>"
         "<strSessionUsername>ann</strSessionUsername><strVersion>3.20</strVersion>"
         "<strClientVersion>15.1</strClientVersion><bOmitOptionalUpdate>true</bOmitOptionalUpdate>"
         "<strRSAPK>%K</strRSAPK><bJoinAsMaster>true</bJoinAsMaster><strParticipant>part</strParticipant>"
         "<strCountryID>DE</strCountryID><iCodecOpusFrameSize>20</iCodecOpusFrameSize>"
         "<iCodecG722FrameSize>30</iCodecG722FrameSize></SessionConnect>"},
        {"join, short form after open", S::StateOffline,
         [](S& s) {
             // The short join takes the password "opw" and the user "ou" from this open, but its
             // own versions v2 and c2 replace v1 and c1. The join is allowed straight away because
             // open leaves the state at 24 until its reply comes.
             s.open(L"v1", L"c1", 0, L"opw", nullptr, nullptr, 0, L"ou", nullptr, nullptr);
             return s.join(8, L"v2", L"c2", false);
         },
         "<SessionConnect><iSessionId>8</iSessionId><strSessionPassword>opw</strSessionPassword>"
         "<strSessionUsername>ou</strSessionUsername><strVersion>v2</strVersion><strClientVersion>c2</strClientVersion>"
         "<bOmitOptionalUpdate>false</bOmitOptionalUpdate><strRSAPK>%K</strRSAPK><bJoinAsMaster>false</bJoinAsMaster>"
         "<strCountryID>DE</strCountryID><iCodecOpusFrameSize>20</iCodecOpusFrameSize>"
         "<iCodecG722FrameSize>30</iCodecG722FrameSize></SessionConnect>"},
        {"repeatJoin", S::StateOffline,
         [](S& s) {
             // The repeat takes the session number, versions, user, password and participant from
             // this join. The two flags are not simply copied: false and true are passed here,
             // while the repeated request is expected to carry bOmitOptionalUpdate true and
             // bJoinAsMaster false. The null second argument of repeatJoin leaves the participant
             // "who" in place.
             s.join(9, L"v", L"c", L"u", L"p", false, true, L"who");
             return s.repeatJoin(true, nullptr);
         },
         "<SessionConnect><iSessionId>9</iSessionId><strSessionPassword>p</strSessionPassword>"
         "<strSessionUsername>u</strSessionUsername><strVersion>v</strVersion><strClientVersion>c</strClientVersion>"
         "<bOmitOptionalUpdate>true</bOmitOptionalUpdate><strRSAPK>%K</strRSAPK><bJoinAsMaster>false</bJoinAsMaster>"
         "<strParticipant>who</strParticipant>"
         "<strCountryID>DE</strCountryID><iCodecOpusFrameSize>20</iCodecOpusFrameSize>"
         "<iCodecG722FrameSize>30</iCodecG722FrameSize></SessionConnect>"},
        {"leave", S::StateOnline, [](S& s) { return s.leave(); },
         "<SessionDisconnect><base><iSession>5</iSession><iSessionKey>6</iSessionKey><iClientId>7</iClientId></base>"
         "</SessionDisconnect>"},
        {"close", S::StateOnline, [](S& s) { return s.close(); },
         "<SessionClose><base><iSession>5</iSession><iSessionKey>6</iSessionKey><iClientId>7</iClientId></base>"
         "</SessionClose>"},
        {"tunnel connected", S::StateJoining, [](S& s) { return s.sendTunnelConnectedNotification(); },
         "<SessionTunnelConnected><base><iSession>5</iSession><iSessionKey>6</iSessionKey><iClientId>7</iClientId>"
         "</base></SessionTunnelConnected>"},
        {"set password", S::StateOnline, [](S& s) { return s.setPassword(L"new pw"); },
         "<SessionSetPassword><base><iSession>5</iSession><iSessionKey>6</iSessionKey><iClientId>7</iClientId></base>"
         "<pwd>new pw</pwd></SessionSetPassword>"},
    };
    // The three settings reach the wire in the join alone: strJoinValue as strCountryID, the Opus
    // and G722 frame sizes as iCodecOpusFrameSize and iCodecG722FrameSize. Distinct values (20 and
    // 30) would show the two sizes being swapped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FSessionSettings settings;
        settings.strJoinValue = L"DE";
        settings.iOpusFrameSize = 20;
        settings.iG722FrameSize = 30;
        ScriptedSession s = quietSession(settings);
        // The three different numbers appear in the base element as iSession 5, iSessionKey 6 and
        // iClientId 7, so a mix-up between them would be seen. Open and join have no base element
        // and ignore them.
        s.session->setIdentity(5, 6, 7);
        // Puts the session into the row's state directly, with no exchange with the server, so a
        // leave can be tested without a join before it.
        s.session->updateState(c.state);
        EXPECT_TRUE(c.request(*s.session));
        std::string expected = c.xml;
        // The key belongs to this session object and cannot be written into the table, so the
        // placeholder is filled in here. Rows without a key leave find at npos and are compared as
        // they are.
        const size_t key = expected.find("%K");
        if (key != std::string::npos) {
            expected.replace(key, 2, hexOf(s.session->PublicKey()));
        }
        const std::vector<std::string> headers = sentHeaders(*s.packager);
        // back() on an empty vector is undefined, hence the ASSERT that ends the test first. The
        // last header is the one compared because the rows with a preparing open or join send two
        // messages.
        ASSERT_FALSE(headers.empty());
        EXPECT_EQ(headers.back(), expected);
    }
}

TEST(SessionOpenJoin, PublicKeyTextIsTwoLowerCaseDigitsPerByteOfAReadableKey)
{
    ScriptedSession s = quietSession();
    s.session->updateState(S::StateOffline);
    ASSERT_TRUE(s.session->join(7, L"v", L"c", false));
    // The member is read out of the sent XML, so the checks below apply to what really goes on the
    // wire and not to a separately made text.
    const std::string text = xmlMember(sentHeaders(*s.packager).at(0), "strRSAPK");
    const TFBinary<unsigned char> key = s.session->PublicKey();
    // Two digits a byte also means that leading zeros are kept: a byte 0x05 must appear as "05".
    // Dropping a zero would shift the digits behind it when the other side decodes them in pairs.
    ASSERT_EQ(text.size(), static_cast<size_t>(2 * key.Size()));
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Decoding and then deserializing is the way the key takes at the receiving side, so this
    // closes the circle: the text must give back bytes that can be read as a public key.
    const TFBinary<unsigned char> decoded = S::decodeHexText(widen(text).c_str());
    FEncCryptRsa::PublicKeyType read;
    EXPECT_NO_THROW(read.deserialize(decoded.Data(), decoded.Size()));
}

TEST(SessionOpenJoin, HexadecimalTextOfPeers)
{
    struct Case {
        const wchar_t* text;
        std::vector<int> bytes;
    };
    // Digits are read in pairs in either case, so "0aFf" gives 10 and 255. A character that is no
    // digit counts as 0: "zz7F" gives 0 and 127. An odd digit at the end is dropped: "abc" gives
    // 171 (0xAB) and "a" gives nothing. U+0141 has the low byte of "A" and must still count as 0,
    // giving 1 and not 161. That literal is split in two because the escape would otherwise
    // swallow the "1".
    const Case cases[] = {
        {L"0aFf", {10, 255}}, {L"0g", {0}},   {L"", {}},           {nullptr, {}},
        {L"a", {}},           {L"abc", {171}}, {L"zz7F", {0, 127}}, {L"\x141" L"1", {1}},
    };
    for (const Case& c : cases) {
        const TFBinary<unsigned char> out = S::decodeHexText(c.text);
        // The values are widened to int so that a failed comparison prints numbers. An empty
        // result has equal begin and end pointers and gives an empty vector.
        std::vector<int> got(out.Data(), out.Data() + out.Size());
        EXPECT_EQ(got, c.bytes) << (c.text != nullptr ? narrowText(FGStr<wchar_t>(c.text)) : "null");
    }
}

TEST(SessionOpenJoin, RequestsRefusedOutsideTheirStates)
{
    // A request needs a fitting session state and a packager in state 4. Each row breaks one of
    // the two: rows with another packager state use a session state in which the request would be
    // accepted, and the others keep the packager at 4. A refusal can therefore be put down to a
    // single cause.
    struct Case {
        const char* name;
        S::StateType state;
        int packagerState;
        std::function<bool(S&)> request;
    };
    auto open = [](S& s) { return s.open(L"v", L"c", 1, L"p", nullptr, nullptr, 0, L"u", nullptr, nullptr); };
    auto join = [](S& s) { return s.join(7, L"v", L"c", L"u", L"p", false, false, nullptr); };
    auto leave = [](S& s) { return s.leave(); };
    auto close = [](S& s) { return s.close(); };
    // Open, join and this request pass a password, so the check for an empty password after the
    // refusal shows that nothing of the arguments was stored.
    auto password = [](S& s) { return s.setPassword(L"x"); };
    auto tunnel = [](S& s) { return s.sendTunnelConnectedNotification(); };
    const Case cases[] = {
        {"open in 25", S::StateJoining, 4, open},     {"open in 40", S::StateOnline, 4, open},
        {"open unconnected", S::StateOffline, 3, open}, {"join in 40", S::StateOnline, 4, join},
        {"join in 8", S::StateConnected, 4, join},     {"join unconnected", S::StateOffline, 2, join},
        {"leave in 25", S::StateJoining, 4, leave},    {"leave in 41", S::StateLeaving, 4, leave},
        {"leave unconnected", S::StateOnline, 5, leave}, {"close in 24", S::StateOffline, 4, close},
        {"close unconnected", S::StateOnline, 3, close}, {"password in 24", S::StateOffline, 4, password},
        {"password in 25", S::StateJoining, 4, password}, {"tunnel in 24", S::StateOffline, 4, tunnel},
        {"tunnel in 41", S::StateLeaving, 4, tunnel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        s.session->updateState(c.state);
        s.packager->setState(c.packagerState);
        // Setting the state above raises a StateChange event of its own. It has to be removed
        // here, or the check for empty records would fail on the set-up and not on the request.
        s.session->clearRecords();
        // A refused request must leave no trace: nothing sent, no event or hook, the same state,
        // and in the case of open no creator flag, no session key and no password. The conditions
        // thus have to be checked before the first argument is stored, because a later open or
        // join would otherwise start from half-changed data.
        EXPECT_FALSE(c.request(*s.session));
        EXPECT_EQ(s.packager->sentCount(), 0u);
        EXPECT_TRUE(s.session->records().empty());
        EXPECT_EQ(s.session->State(), c.state);
        EXPECT_FALSE(s.session->isCreator());
        EXPECT_EQ(s.session->SessionKeyBytes().Size(), 0);
        EXPECT_TRUE(s.session->getPassword().isEmpty());
    }
}

TEST(SessionOpenJoin, StateStepsOfRequestsAndFailedSends)
{
    // Describes one request from its starting state to its end. With refuse set the packager
    // rejects the send, and manager sets IsREManager. The last two fields are the state and the
    // session number expected afterwards, the number being 5 before the request.
    struct Case {
        const char* name;
        S::StateType state;
        bool refuse;
        bool manager;
        std::function<bool(S&)> request;
        bool result;
        std::vector<std::string> events;
        S::StateType after;
        int sessionId;
    };
    auto join = [](S& s) { return s.join(7, L"v", L"c", L"u", L"p", false, false, nullptr); };
    // Join, leave and close change the state before they send and take the change back when the
    // send fails. A failed join ends in 24 with the session number 0, even when it began in 25,
    // while a failed leave or close returns to 40 and keeps the number 5. A manager's close is
    // sent without a state change. Open stays in 24, since its step to 25 comes with the reply.
    const Case cases[] = {
        {"join from 24", S::StateOffline, false, false, join, true, {"Event:StateChange 25"}, S::StateJoining, 7},
        {"join again in 25", S::StateJoining, false, false, join, true, {}, S::StateJoining, 7},
        {"join, send fails", S::StateOffline, true, false, join, false,
         {"Event:StateChange 25", "Event:StateChange 24"}, S::StateOffline, 0},
        {"join in 25, send fails", S::StateJoining, true, false, join, false, {"Event:StateChange 24"},
         S::StateOffline, 0},
        {"leave", S::StateOnline, false, false, [](S& s) { return s.leave(); }, true, {"Event:StateChange 41"},
         S::StateLeaving, 5},
        {"leave, send fails", S::StateOnline, true, false, [](S& s) { return s.leave(); }, false,
         {"Event:StateChange 41", "Event:StateChange 40"}, S::StateOnline, 5},
        {"close", S::StateOnline, false, false, [](S& s) { return s.close(); }, true, {"Event:StateChange 41"},
         S::StateLeaving, 5},
        {"close, manager", S::StateOnline, false, true, [](S& s) { return s.close(); }, true, {}, S::StateOnline, 5},
        {"close, send fails", S::StateOnline, true, false, [](S& s) { return s.close(); }, false,
         {"Event:StateChange 41", "Event:StateChange 40"}, S::StateOnline, 5},
        {"open keeps 24", S::StateOffline, false, false,
         [](S& s) { return s.open(L"v", L"c", 1, L"p", nullptr, nullptr, 0, L"u", nullptr, nullptr); }, true, {},
         S::StateOffline, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        s.session->setIdentity(5, 6, 7);
        s.session->IsREManager(c.manager);
        s.session->updateState(c.state);
        s.packager->refuseSends(c.refuse);
        // Drops the StateChange event caused by the set-up, so that the expected list begins with
        // the request's own first event.
        s.session->clearRecords();
        EXPECT_EQ(c.request(*s.session), c.result);
        EXPECT_EQ(eventsAndHooks(*s.session), c.events);
        EXPECT_EQ(s.session->State(), c.after);
        EXPECT_EQ(s.session->SessionId().iSessionId, c.sessionId);
    }
}

// Moves the session to 24 when it reaches 41, as the server's exclusion
// notice does when it arrives while the request is being sent.
struct ExcludedWhileSending {
    // Registers itself on the session's StateChange event for its own lifetime and keeps a plain
    // reference to the session. It must therefore be declared after the session in a test, so that
    // it is destroyed first and can still take itself off.
    explicit ExcludedWhileSending(FComSessionTestDriver& session) : m_session(session)
    {
        m_session.StateChange.add(new FEventDelegate<ExcludedWhileSending, S, S::StateType>(
            this, &ExcludedWhileSending::onState));
    }
    ~ExcludedWhileSending()
    {
        // The delegate passed to remove is a new object naming the same target and method, not the
        // pointer that was given to add.
        m_session.StateChange.remove(new FEventDelegate<ExcludedWhileSending, S, S::StateType>(
            this, &ExcludedWhileSending::onState));
    }
    // Runs inside the session's own change to 41 and calls updateState again from there. The inner
    // call raises the event a second time with 24, which does not match the condition, so the
    // nesting ends after one level.
    void onState(S*, S::StateType& state)
    {
        if (state == S::StateLeaving) {
            m_session.updateState(S::StateOffline);
        }
    }
    FComSessionTestDriver& m_session;
};

TEST(SessionOpenJoin, FailedSendDoesNotBringAnExcludedSessionBackOnline)
{
    // Traced for leave: the state goes from 40 to 41, the listener moves it on to 24, and then the
    // packager refuses the send. The step back to 40 may be taken only if the state is still 41.
    // An unconditional step back would add a third event, 40, and show a session as online that
    // the server has already excluded.
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "leave");
        ScriptedSession s = quietSession();
        s.session->updateState(S::StateOnline);
        s.packager->refuseSends(true);
        ExcludedWhileSending exclusion(*s.session);
        s.session->clearRecords();
        EXPECT_FALSE(close ? s.session->close() : s.session->leave());
        EXPECT_EQ(s.session->State(), S::StateOffline);
        EXPECT_EQ(s.session->recordsWithPrefix("Event:StateChange"),
                  (std::vector<std::string>{"Event:StateChange 41", "Event:StateChange 24"}));
    }
}

TEST(SessionOpenJoin, OpenMakesTheKeyAndMarksTheCreator)
{
    // The four combinations separate what open does regardless from what depends on encryption.
    // The creator flag, the 32-byte key, the password and the participant are there in each of
    // them, even when the send is refused, so they are set before the send and not taken back.
    // Streams exist, and reach the tunnel, with encryption on alone.
    for (bool encryption : {true, false}) {
        for (bool refuse : {false, true}) {
            SCOPED_TRACE(std::string(encryption ? "encrypted" : "plain") + (refuse ? ", refused" : ""));
            ScriptedSession s = quietSession();
            if (!encryption) {
                // Client-to-client encryption is on in a new session. The server capability
                // semiencryption=true switches it off, so this reply has to be handled before open
                // decides whether to make the streams.
                deliverAndWait(s, "<CapabilityHandshakeReply><strCapabilities>kmo.server.semiencryption=true;"
                                  "</strCapabilities></CapabilityHandshakeReply>");
            }
            ASSERT_EQ(s.session->UseClient2ClientEncryption(), encryption);
            s.session->updateState(S::StateOffline);
            s.packager->refuseSends(refuse);
            s.tunnel->clearCalls();
            EXPECT_EQ(s.session->open(L"v", L"c", 3, L"pw", nullptr, nullptr, 0, L"u", nullptr, L"Xabc"), !refuse);
            EXPECT_TRUE(s.session->isCreator());
            EXPECT_EQ(s.session->SessionKeyBytes().Size(), 32);
            EXPECT_EQ(narrowText(s.session->getPassword()), "pw");
            // The reservation text becomes the participant as a whole, with its leading "X" kept.
            EXPECT_EQ(narrowText(s.session->getParticipant()), "Xabc");
            EXPECT_EQ(static_cast<bool>(s.session->EncryptingStream()), encryption);
            EXPECT_EQ(s.tunnel->calls(),
                      encryption ? std::vector<std::string>{"setEncryptor streams"} : std::vector<std::string>{});
        }
    }
    // A reservation text beginning with another letter leaves the participant alone.
    ScriptedSession s = quietSession();
    s.session->updateState(S::StateOffline);
    s.session->join(1, L"v", L"c", L"u", L"p", false, false, L"kept");
    // The join moved the session to 25, where open is refused. Without this step back to 24 the
    // open below would do nothing, and the participant would stay "kept" for the wrong reason.
    s.session->updateState(S::StateOffline);
    s.session->open(L"v", L"c", 3, L"pw", nullptr, nullptr, 0, L"u", nullptr, L"rabc");
    EXPECT_EQ(narrowText(s.session->getParticipant()), "kept");
}

TEST(SessionOpenJoin, JoinParticipantText)
{
    // Null and the empty string mean different things for the participant: null keeps the text of
    // the last join, so the second request still says "first", while an empty string erases it and
    // the member disappears from the XML. The joins can follow one another directly because a join
    // is also allowed in 25.
    ScriptedSession s = quietSession();
    s.session->updateState(S::StateOffline);
    s.session->join(1, L"v", L"c", L"u", L"p", false, false, L"first");
    s.session->join(1, L"v", L"c", L"u", L"p", false, false, nullptr);
    s.session->join(1, L"v", L"c", L"u", L"p", false, false, L"");
    const std::vector<std::string> headers = sentHeaders(*s.packager);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(xmlMember(headers[0], "strParticipant"), "first");
    EXPECT_EQ(xmlMember(headers[1], "strParticipant"), "first");
    EXPECT_EQ(headers[2].find("<strParticipant>"), std::string::npos);
    EXPECT_TRUE(s.session->getParticipant().isEmpty());
}

// --- Open reply -----------------------------------------------------------------------

TEST(SessionOpenJoin, OpenReply)
{
    // The successful reply carries an error text on purpose. In state 24 the text is ignored,
    // whereas in a wrong state it comes out in the event "Error 4 -2 e", which shows that the text
    // is passed on there.
    const std::string success = "<SessionOpenReply><base><bSuccess>true</bSuccess><strError>e</strError></base>"
                                "<iSessionId>4711</iSessionId><iMaxClients>12</iMaxClients></SessionOpenReply>";
    struct Case {
        const char* name;
        S::StateType state;
        std::string header;
        std::vector<std::string> events;
        bool creator;
        size_t sent;
    };
    // The 4 in the events marks the open operation. Its result is 0 for success, -1 for a refusal
    // by the server and -2 for a success that arrives in a state other than 24. On a refusal the
    // server's own code and text, 3 and "full", are found in the Error event and not in the
    // result. One message is expected after a success in 24, the join that the session sends by
    // itself.
    const Case cases[] = {
        {"success in 24", S::StateOffline, success,
         {"Event:StateChange 25", "Hook:onSessionOpened 4711 12", "Event:OperationResult 4 0 OPEN request succeeded"},
         true, 1},
        {"success in 25", S::StateJoining, success,
         {"Event:OperationResult 4 -2 OPEN request failed due to a programming error", "Event:Error 4 -2 e"}, true, 0},
        {"success in 40", S::StateOnline, success,
         {"Event:OperationResult 4 -2 OPEN request failed due to a programming error", "Event:Error 4 -2 e"}, true, 0},
        {"refused", S::StateOffline,
         "<SessionOpenReply><base><strError>full</strError><iErrorCode>3</iErrorCode></base></SessionOpenReply>",
         {"Event:OperationResult 4 -1 OPEN request has failed (rejected by server)", "Event:Error 4 3 full"}, false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        s.session->updateState(S::StateOffline);
        // These values must come back in the automatic join, since the reply brings nothing but
        // the session number and the number of clients. The state is set after the call because
        // open needs 24.
        s.session->open(L"v9", L"c9", 12, L"pw", nullptr, nullptr, 0, L"ann", nullptr, nullptr);
        s.session->updateState(c.state);
        s.session->clearRecords();
        // Removes the open request, so that the number of headers below counts what the reply
        // caused.
        s.packager->clearSent();
        // Only the reply sets the creator flag in these cases.
        deliverAndWait(s, c.header);
        EXPECT_EQ(eventsAndHooks(*s.session), c.events);
        EXPECT_TRUE(s.session->isCreator());
        const std::vector<std::string> headers = sentHeaders(*s.packager);
        ASSERT_EQ(headers.size(), c.sent);
        // The automatic join combines the number from the reply, 4711, with the versions, user and
        // password given to open. It asks to omit an optional update and does not ask for the
        // master role.
        if (c.sent == 1) {
            EXPECT_EQ(xmlMember(headers[0], "iSessionId"), "4711");
            EXPECT_EQ(xmlMember(headers[0], "strVersion"), "v9");
            EXPECT_EQ(xmlMember(headers[0], "strClientVersion"), "c9");
            EXPECT_EQ(xmlMember(headers[0], "strSessionUsername"), "ann");
            EXPECT_EQ(xmlMember(headers[0], "strSessionPassword"), "pw");
            EXPECT_EQ(xmlMember(headers[0], "bOmitOptionalUpdate"), "true");
            EXPECT_EQ(xmlMember(headers[0], "bJoinAsMaster"), "false");
            EXPECT_EQ(s.session->SessionId().iSessionId, 4711);
            // The join went out before the hook and the result.
            const auto records = s.session->records();
            // Both iterators come from the same local copy of the records, which makes comparing
            // them valid. If the send record were missing, sentAt would be the end and the
            // comparison would fail. A missing hook has already been caught by the comparison of
            // the events above.
            const auto sentAt = std::find(records.begin(), records.end(), "Hook:onMessageSent 2");
            const auto openedAt = std::find(records.begin(), records.end(), "Hook:onSessionOpened 4711 12");
            EXPECT_LT(sentAt, openedAt);
        }
    }
    // A refusal before any open leaves the creator flag clear.
    ScriptedSession s = quietSession();
    // The reply has no bSuccess member, and a missing one counts as false. The session takes it as
    // a refusal even though no open was made before.
    deliverAndWait(s, "<SessionOpenReply><base><iErrorCode>3</iErrorCode></base></SessionOpenReply>");
    EXPECT_FALSE(s.session->isCreator());
    EXPECT_EQ(logItems(s, "<SessionOpenReply> notifies a failure during the last open-request"),
              (std::vector<std::string>{"<SessionOpenReply> notifies a failure during the last open-request|0"}));
}

// --- Join reply -----------------------------------------------------------------------

std::string joinReply(const std::string& members)
{
    // Wraps the given members in a join reply that reports success. Refused replies need a base
    // element with an error code and are written out in their tests.
    return "<SessionConnectReply><base><bSuccess>true</bSuccess></base>" + members + "</SessionConnectReply>";
}

TEST(SessionOpenJoin, AcceptedJoinStoresWhatTheServerGives)
{
    ScriptedSession s = quietSession();
    // Direct links are off until the tunnel properties allow them.
    EXPECT_FALSE(s.session->DirectConnectionAllowed());
    // The first argument permits direct links on this side. The reply must permit them too, so
    // after the join below the session allows them because both sides agree.
    s.session->setTunnelProperties(true, 5005, 3000, false, false);
    s.session->updateState(S::StateOffline);
    // This open has already made the key and handed the streams to the tunnel. The reply below
    // needs no strAESEncrypted for that reason, and the tunnel calls compared after it contain no
    // setEncryptor.
    s.session->open(L"v", L"c", 1, L"p", nullptr, nullptr, 0, L"u", nullptr, nullptr);
    s.session->updateState(S::StateJoining);
    // The join reply has no member for the session number, so 4711 has to be known beforehand. The
    // session key and the client number start at 0 and must be filled from the reply with 99 and
    // 3.
    s.session->setIdentity(4711, 0, 0);
    s.tunnel->clearCalls();
    s.session->clearRecords();
    // Customer field 4 is left out between 3 and 5. The checks expect an empty field 4 and "five"
    // in field 5, so the fields are stored by the number in their name and not by their position
    // in the reply.
    deliverAndWait(s, joinReply("<iSessionKey>99</iSessionKey><iClientId>3</iClientId>"
                                "<iMaxSendBuffer>65536</iMaxSendBuffer><dtSessionCreateTime>2026-12-16T10:00:00"
                                "</dtSessionCreateTime><dtJoinTime>2026-12-16T10:00:30</dtJoinTime>"
                                "<strClientURL>http://c/</strClientURL><strWebclientURL>http://w/</strWebclientURL>"
                                "<strCustomerField1>one</strCustomerField1><strCustomerField2>two</strCustomerField2>"
                                "<strCustomerField3>three</strCustomerField3>"
                                "<strCustomerField5>five</strCustomerField5><guidFastTunnel>" +
                                std::string(GuidA.toCString().c_str()) +
                                "</guidFastTunnel><bUseDirect>true</bUseDirect>"));
    // An accepted join does not bring the session online yet. It stays in 25 until the server
    // sends the notification with code 4.
    EXPECT_EQ(s.session->State(), S::StateJoining);
    EXPECT_EQ(s.session->ClientId(), 3);
    EXPECT_EQ(s.session->SessionId().iSessionKey, 99);
    EXPECT_EQ(s.session->MaxBufferSize(), 65536u);
    // Nothing has been sent against the buffer yet, so the available size starts at the full size
    // that the server granted.
    EXPECT_EQ(s.session->AvailableBufferSize(), 65536);
    EXPECT_EQ(narrowText(s.session->getClientUrlBase()), "http://c/");
    EXPECT_EQ(narrowText(s.session->getWebclientUrlBase()), "http://w/");
    EXPECT_TRUE(s.session->getSessioninfoUrlBase().isEmpty());
    EXPECT_EQ(narrowText(s.session->CustomerField(1)), "one");
    EXPECT_EQ(narrowText(s.session->CustomerField(2)), "two");
    EXPECT_EQ(narrowText(s.session->CustomerField(3)), "three");
    EXPECT_TRUE(s.session->CustomerField(4).isEmpty());
    EXPECT_EQ(narrowText(s.session->CustomerField(5)), "five");
    EXPECT_TRUE(s.session->CustomerField(6).isEmpty());
    // The server's 30 seconds into the session, plus the local time since.
    EXPECT_GE(s.session->SessionTime(), 30000);
    EXPECT_GE(s.session->SessionTimeLocal(), 0);
    // The local time leaves out the head start taken from the reply. Between 10:00:00 and 10:00:30
    // lie 30000 ms, so the session time stays ahead of the local one by about that much.
    EXPECT_LT(s.session->SessionTimeLocal(), s.session->SessionTime());
    EXPECT_TRUE(s.session->DirectConnectionAllowed());
    EXPECT_EQ(s.tunnel->calls(),
              (std::vector<std::string>{"setSessionId 4711", "setClientId 3",
                                        std::string("setConversationGUID ") + GuidA.toCString().c_str(),
                                        "setDataForwarding 1"}));
    EXPECT_EQ(eventsAndHooks(*s.session), (std::vector<std::string>{"Event:OperationResult 16 0 JOIN request succeeded"}));
    EXPECT_EQ(logItems(s, "<SessionOpenReply> CustomerField 2"),
              (std::vector<std::string>{"<SessionOpenReply> CustomerField 2|two"}));

    // The server can forbid the direct link, never allow it again; an
    // empty member empties its base.
    s.session->updateState(S::StateJoining);
    deliverAndWait(s, joinReply("<strClientURL>http://c2/</strClientURL>"));
    EXPECT_FALSE(s.session->DirectConnectionAllowed());
    EXPECT_TRUE(s.session->getWebclientUrlBase().isEmpty());
    s.session->updateState(S::StateJoining);
    deliverAndWait(s, joinReply("<bUseDirect>true</bUseDirect>"));
    EXPECT_FALSE(s.session->DirectConnectionAllowed());
}

TEST(SessionOpenJoin, JoinReplyInTheWrongStateStoresNothing)
{
    // In these three states no join is waiting for an answer. The reply carries a session key, a
    // client number, a buffer size, an address and an encrypted key. Each of them must be ignored,
    // so the identity stays 5, 6, 7 and the tunnel gets no call. What remains is a result of -2
    // and a log line that ends with the state number.
    for (S::StateType state : {S::StateOffline, S::StateOnline, S::StateLeaving}) {
        SCOPED_TRACE(static_cast<int>(state));
        ScriptedSession s = quietSession();
        s.session->setIdentity(5, 6, 7);
        s.session->updateState(state);
        s.session->clearRecords();
        s.tunnel->clearCalls();
        deliverAndWait(s, joinReply("<iSessionKey>99</iSessionKey><iClientId>3</iClientId>"
                                    "<iMaxSendBuffer>100</iMaxSendBuffer><strClientURL>u</strClientURL>"
                                    "<strAESEncrypted>00</strAESEncrypted>"));
        EXPECT_EQ(eventsAndHooks(*s.session),
                  (std::vector<std::string>{"Event:OperationResult 16 -2 JOIN request has failed due to a programming "
                                            "error"}));
        EXPECT_EQ(s.session->ClientId(), 7);
        EXPECT_EQ(s.session->SessionId().iSessionKey, 6);
        EXPECT_EQ(s.session->MaxBufferSize(), 0u);
        EXPECT_TRUE(s.session->getClientUrlBase().isEmpty());
        EXPECT_TRUE(s.tunnel->calls().empty());
        EXPECT_EQ(s.session->State(), state);
        EXPECT_EQ(logItems(s, "<SessionConnectReply> notifies a successful join-request, but the session was not in "
                              "the correct state:"),
                  (std::vector<std::string>{"<SessionConnectReply> notifies a successful join-request, but the session "
                                            "was not in the correct state:|" +
                                            std::to_string(static_cast<int>(state))}));
    }
}

TEST(SessionOpenJoin, RefusedJoins)
{
    // What a refusal does depends on the state and on the code. In 25 the session goes through 41
    // to 24 and reports the server's code, with 0 turned into -1 so that a failure is not read as
    // success. Code 6 asks for an update and gives no result event. In other states a refusal
    // leads to the error state 1024 without an Error event, except code 6, which changes nothing.
    struct Case {
        const char* name;
        S::StateType state;
        int code;
        std::vector<std::string> events;
        S::StateType after;
    };
    const char* refused = "JOIN request has failed (rejected by server)";
    const Case cases[] = {
        {"code 0", S::StateJoining, 0,
         {"Event:StateChange 41", "Event:StateChange 24", "Event:Error 16 0 no", std::string("Event:OperationResult 16 -1 ") + refused},
         S::StateOffline},
        {"code 5", S::StateJoining, 5,
         {"Event:StateChange 41", "Event:StateChange 24", "Event:Error 16 5 no", std::string("Event:OperationResult 16 5 ") + refused},
         S::StateOffline},
        {"code 12", S::StateJoining, 12,
         {"Event:StateChange 41", "Event:StateChange 24", "Event:Error 16 12 no", std::string("Event:OperationResult 16 12 ") + refused},
         S::StateOffline},
        {"code 6", S::StateJoining, 6,
         {"Event:StateChange 41", "Event:StateChange 24", "Event:SessionUpdateRequired http://upd.example/u.dmg"},
         S::StateOffline},
        {"code 5 in 40", S::StateOnline, 5,
         {"Event:StateChange 1024", std::string("Event:OperationResult 16 5 ") + refused}, S::StateError},
        {"code 6 in 40", S::StateOnline, 6, {}, S::StateOnline},
        {"code 0 in 24", S::StateOffline, 0,
         {"Event:StateChange 1024", std::string("Event:OperationResult 16 -1 ") + refused}, S::StateError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        s.session->UpdateServerAddress(L"upd.example");
        s.session->updateState(c.state);
        s.session->clearRecords();
        deliverAndWait(s, "<SessionConnectReply><base><strError>no</strError><iErrorCode>" + std::to_string(c.code) +
                              "</iErrorCode></base><strUpdateUrl>/u.dmg</strUpdateUrl></SessionConnectReply>");
        EXPECT_EQ(eventsAndHooks(*s.session), c.events);
        EXPECT_EQ(s.session->State(), c.after);
        if (c.after == S::StateError) {
            EXPECT_EQ(logItems(s, "<SessionConnectReply> notifies a successful join-request and the session was not "
                                  "in the correct state:")
                          .size(),
                      1u);
        }
    }
}

TEST(SessionOpenJoin, UpdateAddresses)
{
    struct Case {
        const char* url;  // null: no member
        const char* address;
    };
    const Case cases[] = {
        {"http://dl.example/u.dmg", "http://dl.example/u.dmg"},
        {"https://dl.example/u.dmg", "https://dl.example/u.dmg"},
        {"/u.dmg", "http://upd.example/u.dmg"},
        {"HTTP://dl.example/u.dmg", "http://upd.exampleHTTP://dl.example/u.dmg"},
        {"http:/", "http://upd.examplehttp:/"},
        {nullptr, "http://upd.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url != nullptr ? c.url : "none");
        ScriptedSession s = quietSession();
        s.session->UpdateServerAddress(L"upd.example");
        s.session->updateState(S::StateJoining);
        deliverAndWait(s, std::string("<SessionConnectReply><base><iErrorCode>6</iErrorCode></base>") +
                              (c.url != nullptr ? std::string("<strUpdateUrl>") + c.url + "</strUpdateUrl>" : "") +
                              "</SessionConnectReply>");
        EXPECT_EQ(s.session->recordsWithPrefix("Event:SessionUpdateRequired"),
                  (std::vector<std::string>{std::string("Event:SessionUpdateRequired ") + c.address}));
        // An update request takes the place of the join's result, so a caller waiting for the
        // result has to watch SessionUpdateRequired as well.
        EXPECT_TRUE(s.session->recordsWithPrefix("Event:OperationResult").empty());
    }
}

// --- The client-to-client key ----------------------------------------------------------

// The bytes a stream yields for one write.
std::string throughStreams(FEncByteStream& encoder, FEncByteStream& decoder, const std::string& plain)
{
    long count = 0;
    // A refused write is returned as a text of its own, so that a failed comparison tells it apart
    // from a stream that accepted the data and yielded nothing.
    if (encoder.write(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<long>(plain.size()), count) !=
        0) {
        return "<write refused>";
    }
    // Both buffers are read once with no loop, so the plain text and its encrypted form have to
    // fit into 4096 bytes. The short words used in these tests do.
    unsigned char cipher[4096];
    long cipherCount = 0;
    encoder.read(cipher, sizeof cipher, cipherCount);
    decoder.write(cipher, cipherCount, count);
    unsigned char out[4096];
    long outCount = 0;
    decoder.read(out, sizeof out, outCount);
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(outCount));
}

TEST(SessionOpenJoin, KeyPassesFromCreatorToJoinerThroughThePermit)
{
    // Two independent sessions play creator and joiner, and the test carries the messages between
    // them as the server would. The joiner's public key travels in its join request, the creator
    // answers with its session key encrypted under that public key, and the joiner receives it in
    // the join reply. Afterwards both must hold the same key and understand each other's streams.
    ScriptedSession creator = quietSession();
    creator.session->setIdentity(4711, 1, 1);
    // Permitting direct links here is what makes the permit below say bUseDirect true.
    creator.session->setTunnelProperties(true, 5005, 3000, false, false);
    creator.session->updateState(S::StateOffline);
    creator.session->open(L"v", L"c", 5, L"p", nullptr, nullptr, 0, L"u", nullptr, nullptr);
    creator.session->updateState(S::StateOnline);

    ScriptedSession joiner = quietSession();
    joiner.session->updateState(S::StateOffline);
    ASSERT_TRUE(joiner.session->join(4711, L"v", L"c", L"u2", L"p", false, false, nullptr));
    const std::string pk = xmlMember(sentHeaders(*joiner.packager).at(0), "strRSAPK");

    // Drops the creator's own open request, so the permit is the single message left to compare.
    creator.packager->clearSent();
    deliverAndWait(creator, "<ClientRequestingJoin><identifier>9</identifier><strRSAPK>" + pk +
                                "</strRSAPK></ClientRequestingJoin>");
    const std::vector<std::string> permits = sentHeaders(*creator.packager);
    ASSERT_EQ(permits.size(), 1u);
    const std::string wrapped = xmlMember(permits[0], "strAESEncrypted");
    // 1024 bits are 128 bytes, and at two digits a byte that makes 256 characters. OAEP padding is
    // random, so the digits differ from run to run. The expected permit is therefore put together
    // with the text that was just read from it.
    EXPECT_EQ(wrapped.size(), 256u);  // one 1024-bit OAEP block
    EXPECT_EQ(permits[0], "<ClientPermitJoin><base><iSession>4711</iSession><iSessionKey>1</iSessionKey>"
                          "<iClientId>1</iClientId></base><identifier>9</identifier><strAESEncrypted>" +
                              wrapped + "</strAESEncrypted><bUseDirect>true</bUseDirect></ClientPermitJoin>");

    joiner.tunnel->clearCalls();
    deliverAndWait(joiner, joinReply("<iClientId>2</iClientId><strAESEncrypted>" + wrapped +
                                     "</strAESEncrypted><strSessionAppVersion>3.20.0040</strSessionAppVersion>"));
    // The creator's key is compared with what the joiner decrypted with its private key. The
    // ASSERT stops here if they differ, since the stream checks below could not succeed then.
    ASSERT_EQ(hexOf(joiner.session->SessionKeyBytes()), hexOf(creator.session->SessionKeyBytes()));
    // Position 3 follows the calls for the session number, the client number and the conversation
    // GUID. at() throws if the list is shorter.
    EXPECT_EQ(joiner.tunnel->calls().at(3), "setEncryptor streams");
    EXPECT_EQ(joiner.session->recordsWithPrefix("Event:OperationResult"),
              (std::vector<std::string>{"Event:OperationResult 16 0 JOIN request succeeded"}));
    // What one encrypts the other reads, both ways.
    EXPECT_EQ(throughStreams(*creator.session->EncryptingStream(), *joiner.session->DecryptingStream(), "hello"),
              "hello");
    EXPECT_EQ(throughStreams(*joiner.session->EncryptingStream(), *creator.session->DecryptingStream(), "back"),
              "back");
    // The tunnel holds the same streams.
    EXPECT_EQ(joiner.tunnel->Encryptor().get(), joiner.session->EncryptingStream().get());

    // A later join reply of the same session does not take a key again.
    const std::string before = hexOf(joiner.session->SessionKeyBytes());
    // The second reply carries "00ff", which is no valid encrypted key. If the session tried to
    // take it, the key both sides already use would be lost or replaced.
    joiner.session->updateState(S::StateJoining);
    deliverAndWait(joiner, joinReply("<strAESEncrypted>00ff</strAESEncrypted>"));
    EXPECT_EQ(hexOf(joiner.session->SessionKeyBytes()), before);
}

TEST(SessionOpenJoin, JoinerWithoutAUsableKey)
{
    // A key wrapped for the joiner whose plaintext is not of an AES size.
    struct Case {
        // Separates two kinds of failure. With fatal set the session ends in the error state and
        // disconnects. Otherwise the join succeeds with streams that let nothing through, and
        // unusable says that a log line tells of it.
        const char* name;
        std::string aes;  // "%W5": five bytes wrapped under the joiner's key
        const char* version;
        bool fatal;
        bool unusable;
    };
    // An empty key is fatal if the session's version is 3.20.0040 or later, as 4.0 shows. For
    // 3.19.9999, 3.10.0100 and a missing version the join goes on with blocked streams. A key that
    // is present but cannot be used is not fatal, even with 3.20.0040: "00112233" cannot be
    // decrypted, and the five-byte key decrypts but has the wrong length.
    const Case cases[] = {
        {"empty key, 3.20.0040", "", "3.20.0040", true, false},
        {"empty key, 4.0", "", "4.0", true, false},
        {"empty key, 3.19.9999", "", "3.19.9999", false, true},
        {"empty key, 3.10.0100", "", "3.10.0100", false, true},
        {"empty key, no version", "", "", false, true},
        {"undecryptable", "00112233", "3.20.0040", false, true},
        {"wrong size", "%W5", "3.20.0040", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        s.session->updateState(S::StateJoining);
        std::string aes = c.aes;
        if (aes == "%W5") {
            FEncCryptRsa::PublicKeyType key;
            // The five bytes have to be encrypted for this very session, whose key pair is made at
            // run time. RSA then decrypts them without an error and the length check alone can
            // reject them, since an AES key has 16, 24 or 32 bytes.
            const TFBinary<unsigned char> pk = s.session->PublicKey();
            key.deserialize(pk.Data(), pk.Size());
            FEncCryptRsa rsa(key);
            TFBinary<unsigned char> wrapped;
            ASSERT_EQ(rsa.encode("12345", 5, wrapped), 0);
            aes = hexOf(wrapped);
        }
        s.session->clearRecords();
        deliverAndWait(s, joinReply((aes.empty() ? "" : "<strAESEncrypted>" + aes + "</strAESEncrypted>") +
                                    "<strSessionAppVersion>" + c.version + "</strSessionAppVersion>"));
        // The handling stops half-way here: the join gets no result event, the message is not
        // reported as processed, no attempt to send data follows and no streams are made. The
        // application learns of the failure through the state 1024 and the connection event.
        if (c.fatal) {
            EXPECT_EQ(eventsAndHooks(*s.session),
                      (std::vector<std::string>{"Event:StateChange 1024", "Event:ConnectionChange 256 -1 "}));
            EXPECT_EQ(s.packager->connectionCalls(), (std::vector<std::string>{"disconnect"}));
            EXPECT_EQ(s.session->countOf("Hook:onMessageProcessed 0 true"), 0u);
            EXPECT_EQ(s.session->countOf("Hook:try2senddata"), 0u);
            EXPECT_FALSE(s.session->EncryptingStream());
            continue;
        }
        EXPECT_EQ(s.session->recordsWithPrefix("Event:OperationResult"),
                  (std::vector<std::string>{"Event:OperationResult 16 0 JOIN request succeeded"}));
        // The session has streams even without a usable key, and these refuse data, so nothing
        // leaves unencrypted. The ASSERT protects the calls through the pointer below.
        ASSERT_TRUE(s.session->EncryptingStream());
        // Nothing passes: the encrypting stream refuses, the decrypting one yields nothing.
        long count = 0;
        EXPECT_NE(s.session->EncryptingStream()->write(reinterpret_cast<const unsigned char*>("secret"), 6, count), 0);
        // The 32 bytes are two AES blocks, the bytes after the first three being zero. The
        // decrypting stream therefore has whole blocks to work on, and an empty result cannot be
        // explained by an incomplete block.
        const unsigned char cipher[32] = {1, 2, 3};
        s.session->DecryptingStream()->write(cipher, sizeof cipher, count);
        unsigned char out[64];
        long outCount = 0;
        s.session->DecryptingStream()->read(out, sizeof out, outCount);
        EXPECT_EQ(outCount, 0);
        EXPECT_EQ(logItems(s, "Client-to-client key unusable").size(), c.unusable ? 1u : 0u);
    }
}

TEST(SessionOpenJoin, CreatorRecordingDecidesEncryption)
{
    // The first three fields are what the local setting, the server and the creator say about
    // recording on the server, the others what must result. The creator's capability, if present,
    // overrides the local flag.
    struct Case {
        const char* name;
        bool recording;
        const char* serverCaps;
        const char* creatorCaps;
        bool recordingAfter;
        bool encryptionAfter;
        bool logged;
    };
    // When the creator records, recording goes on and client-to-client encryption goes off. When
    // it does not, the local flag is cleared and encryption stays on. A creator that says nothing
    // about recording changes neither. If the server forces recording, the creator's "false" is
    // ignored, and recording and encryption are both on. The log line is written when the
    // creator's word changed the flags.
    const Case cases[] = {
        {"creator records", false, "", "kmo.session.requestserverrecording=true;", true, false, true},
        {"creator does not", true, "", "kmo.session.requestserverrecording=false;", false, true, true},
        {"creator silent", false, "", "kmo.other=true;", false, true, false},
        {"forced by the server", false, "kmo.server.forceserverrecording=true;kmo.server.semiencryption=false;",
         "kmo.session.requestserverrecording=false;", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FSessionSettings settings;
        settings.bServerRecording = c.recording;
        ScriptedSession s = quietSession(settings);
        // The server's capabilities must be handled before the join reply, which reads them to
        // decide whether the creator has a say. The semiencryption=false added here keeps
        // encryption available, so a later loss of it comes from the recording flag.
        deliverAndWait(s, std::string("<CapabilityHandshakeReply><strCapabilities>") + c.serverCaps +
                              "kmo.server.semiencryption=false;</strCapabilities></CapabilityHandshakeReply>");
        s.session->updateState(S::StateJoining);
        // A creator with semi-encryption sends no key; no version skips the test.
        deliverAndWait(s, joinReply(std::string("<strCreatorCaps>") + c.creatorCaps + "</strCreatorCaps>"));
        EXPECT_EQ(s.session->ServerSideRecordingFlag(), c.recordingAfter);
        EXPECT_EQ(s.session->UseClient2ClientEncryption(), c.encryptionAfter);
        EXPECT_EQ(static_cast<bool>(s.session->EncryptingStream()), c.encryptionAfter);
        size_t lines = 0;
        // This message is the first item of its log line and not the second behind
        // "SessionManager", so logItems would not find it and the lines are counted by hand. The
        // test for an empty line protects the access to line[0].
        for (const auto& line : s.book->lines()) {
            lines += !line.empty() && line[0] == "Modifying server side recording flags due to creator flags";
        }
        EXPECT_EQ(lines, c.logged ? 1u : 0u);
    }
}

TEST(SessionOpenJoin, AnsweringJoinRequests)
{
    // One key pair serves the whole table. The test keeps the private half and can thus open the
    // permits in the way a real newcomer would.
    FEncCryptRsa newcomer(1024);
    const std::string pk = hexOf(newcomer.PublicKey().serialize());
    struct Case {
        const char* name;
        std::string request;
        bool encryption;
        int permits;
        bool keyInside;
        const char* log;  // a log line expected, or null
    };
    // Identifiers of 0 and below get no answer. From 1 on a permit is sent even if the session key
    // cannot go with it, because encryption is off or the public key is missing or unreadable. The
    // strAESEncrypted member is then left out. An unreadable key is logged, and a null in the log
    // column means that the row checks no log line.
    const Case cases[] = {
        {"identifier 0", "<identifier>0</identifier><strRSAPK>" + pk + "</strRSAPK>", true, 0, false, nullptr},
        {"identifier -5", "<identifier>-5</identifier><strRSAPK>" + pk + "</strRSAPK>", true, 0, false, nullptr},
        {"a key", "<identifier>4</identifier><strRSAPK>" + pk + "</strRSAPK>", true, 1, true, nullptr},
        {"upper-case digits", "<identifier>4</identifier><strRSAPK>" + [&] {
             // The session writes lower-case digits but must read a peer's upper-case ones as
             // well. toupper needs a value in the range of unsigned char, hence the cast.
             std::string up = pk;
             for (char& ch : up) {
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             }
             return up;
         }() + "</strRSAPK>",
         true, 1, true, nullptr},
        {"encryption off", "<identifier>4</identifier><strRSAPK>" + pk + "</strRSAPK>", false, 1, false, nullptr},
        {"no key", "<identifier>4</identifier>", true, 1, false, nullptr},
        {"corrupt key", "<identifier>4</identifier><strRSAPK>" + pk.substr(0, 100) + "</strRSAPK>", true, 1, false,
         "<ClientRequestingJoin> the joining client's key is not readable"},
        {"no hexadecimal", "<identifier>4</identifier><strRSAPK>zzzzzzzz</strRSAPK>", true, 1, false,
         "<ClientRequestingJoin> the joining client's key is not readable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        if (!c.encryption) {
            deliverAndWait(s, "<CapabilityHandshakeReply><strCapabilities>kmo.server.semiencryption=true;"
                              "</strCapabilities></CapabilityHandshakeReply>");
        }
        s.session->setIdentity(3, 4, 1);
        s.session->setTunnelProperties(true, 5005, 3000, false, false);
        s.session->updateState(S::StateOffline);
        // The open makes the session key that the permits carry. Its request is cleared
        // afterwards, so the sent messages counted below are answers to the join request.
        s.session->open(L"v", L"c", 5, L"p", nullptr, nullptr, 0, L"u", nullptr, nullptr);
        s.packager->clearSent();
        deliverAndWait(s, "<ClientRequestingJoin>" + c.request + "</ClientRequestingJoin>");
        const std::vector<std::string> sent = sentHeaders(*s.packager);
        ASSERT_EQ(sent.size(), static_cast<size_t>(c.permits));
        if (c.log != nullptr) {
            EXPECT_EQ(logItems(s, c.log).size(), 1u);
        }
        if (c.permits == 0) {
            continue;
        }
        EXPECT_EQ(xmlMember(sent[0], "identifier"), "4");
        const std::string wrapped = xmlMember(sent[0], "strAESEncrypted");
        // Without a key the whole permit is compared, which shows that the member is absent and
        // not merely empty.
        if (!c.keyInside) {
            EXPECT_EQ(sent[0], "<ClientPermitJoin><base><iSession>3</iSession><iSessionKey>4</iSessionKey>"
                               "<iClientId>1</iClientId></base><identifier>4</identifier><bUseDirect>true</bUseDirect>"
                               "</ClientPermitJoin>");
            continue;
        }
        const TFBinary<unsigned char> bytes = S::decodeHexText(widen(wrapped).c_str());
        TFBinary<unsigned char> key;
        // The permit is opened with the newcomer's private key and the content compared with the
        // session's own key. The ASSERT ends the test if decryption fails, since the output would
        // mean nothing then.
        ASSERT_EQ(newcomer.decode(bytes.Data(), bytes.Size(), key), 0);
        EXPECT_EQ(hexOf(key), hexOf(s.session->SessionKeyBytes()));
    }
}

// A request that comes once the leave is on the wire gets no answer: the
// server has let the client go when the answer would reach it.
TEST(SessionOpenJoin, JoinRequestsAreAnsweredUntilTheLeave)
{
    FEncCryptRsa newcomer(1024);
    const std::string request = "<ClientRequestingJoin><identifier>4</identifier><strRSAPK>" +
                                hexOf(newcomer.PublicKey().serialize()) + "</strRSAPK></ClientRequestingJoin>";
    // The session here has not opened anything, so the first two rows also show that a plain
    // member answers join requests, both while joining and when online.
    const struct {
        const char* name;
        S::StateType state;
        bool leave;
        std::vector<std::string> roots;  // of the records sent, in order
    } cases[] = {
        {"joining", S::StateJoining, false, {"ClientPermitJoin"}},
        {"online", S::StateOnline, false, {"ClientPermitJoin"}},
        {"leaving", S::StateOnline, true, {"SessionDisconnect"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        s.session->setIdentity(3, 4, 2);
        s.session->updateState(c.state);
        s.packager->clearSent();
        // The leave comes after the sent list was cleared, so its SessionDisconnect is recorded.
        // Being the single entry in that row, it shows that no permit followed.
        if (c.leave) {
            ASSERT_TRUE(s.session->leave());
        }
        deliverAndWait(s, request);
        std::vector<std::string> roots;
        for (const std::string& header : sentHeaders(*s.packager)) {
            // Cuts the name of the root element out of the header. In "<ClientPermitJoin><base>"
            // the first ">" stands at 17, so 16 characters are taken from position 1, which is
            // "ClientPermitJoin".
            roots.push_back(header.substr(1, header.find('>') - 1));
        }
        EXPECT_EQ(roots, c.roots);
        const std::string unanswered = "<ClientRequestingJoin> not answered: the session is being left";
        EXPECT_EQ(logItems(s, unanswered),
                  c.leave ? std::vector<std::string>{unanswered + "|4"} : std::vector<std::string>());
    }
}

TEST(SessionOpenJoin, FastTunnel)
{
    for (bool connects : {true, false}) {
        SCOPED_TRACE(connects ? "connects" : "fails");
        ScriptedSession s = quietSession();
        // The outcome has to be chosen before the reply is delivered, because the reply itself
        // starts the connect.
        s.tunnel->scriptFastTunnel(connects);
        s.session->setIdentity(4711, 0, 0);
        s.session->updateState(S::StateJoining);
        s.tunnel->clearCalls();
        deliverAndWait(s, joinReply("<iClientId>2</iClientId><strFastTunnelServer>127.0.0.1</strFastTunnelServer>"
                                    "<iFastTunnelPort>5555</iFastTunnelPort>"));
        // The connect runs on its own thread: its outcome is waited for.
        if (connects) {
            // The two outcomes end differently, so each is awaited by its own last sign: a success
            // sends SessionTunnelConnected, a failure makes the session disconnect the packager.
            // The 20000 ms are an upper limit, and the wait returns as soon as the sign is there.
            ASSERT_TRUE(s.packager->waitForSent(1, 20000));
        } else {
            ASSERT_TRUE(s.packager->waitForConnectionCalls(1, 20000));
        }
        std::vector<std::string> calls = s.tunnel->calls();
        ASSERT_GE(calls.size(), 5u);
        // The first three calls set the session number, the client number and the conversation
        // GUID and are checked in AcceptedJoinStoresWhatTheServerGives. The size check above makes
        // the erase valid.
        calls.erase(calls.begin(), calls.begin() + 3);
        // Data forwarding is switched on with the reply and bridges the time until the fast tunnel
        // stands. It goes off again after a successful connect. After a failed one it stays as it
        // is, and the connection is given up.
        std::vector<std::string> expected = {"setEncryptor streams", "setDataForwarding 1",
                                             "connectFastTunnel 127.0.0.1 5555 10000"};
        if (connects) {
            expected.push_back("setDataForwarding 0");
        }
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(s.session->FastTunnelConnected(), connects);
        const std::vector<std::string> sent = sentHeaders(*s.packager);
        if (connects) {
            ASSERT_EQ(sent.size(), 1u);
            // The identity has a session key of 0, and iSessionKey is missing from the base
            // element, so zero numbers are left out there too.
            EXPECT_EQ(sent[0], "<SessionTunnelConnected><base><iSession>4711</iSession><iClientId>2</iClientId></base>"
                               "</SessionTunnelConnected>");
            EXPECT_TRUE(s.packager->connectionCalls().empty());
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(s.packager->connectionCalls(), (std::vector<std::string>{"disconnect"}));
        }
    }
}

// --- Notifications, leave and close replies ----------------------------------------------

TEST(SessionOpenJoin, Notifications)
{
    struct Case {
        int code;
        bool manager;
        S::StateType state;
        std::vector<std::string> events;
        const char* log;  // second item of the line, or null for none
        S::StateType after;
        size_t sent;
    };
    // Code 0 is sent back at once. Code 1 takes the client out of the session, but a manager keeps
    // its state and gets no Closure event. Codes 2, 3, 5 and 7 just report, with the overflow
    // warning giving -1 as its first number where 5 and 7 repeat their code. Codes 6, -1 and 11
    // are passed over without an event or a log line. Code 4 has a test of its own.
    const Case cases[] = {
        {0, false, S::StateOnline, {}, "<SessionNotification> has notified a No-Op code which will be repeated immediately",
         S::StateOnline, 1},
        {1, false, S::StateLeaving, {"Event:StateChange 24", "Hook:onSessionLeft", "Event:Closure 1 1 Session closed"},
         "<SessionNotification> has notified, that this client was excluded from the session", S::StateOffline, 0},
        {1, true, S::StateOnline, {"Hook:onSessionLeft"},
         "<SessionNotification> has notified, that this client was excluded from the session", S::StateOnline, 0},
        {2, false, S::StateOnline, {"Hook:onSessionClosed"},
         "<SessionNotification> has notified, that the session has been closed", S::StateOnline, 0},
        {3, false, S::StateOnline, {"Event:Closure -1 3 Buffer overflow"},
         "<SessionNotification> has notified a buffer overflow warning", S::StateOnline, 0},
        {5, false, S::StateOnline, {"Event:Closure 5 5 Session expired"},
         "<SessionNotification> has notified, that the running session has expired / timed out", S::StateOnline, 0},
        {7, false, S::StateOnline, {"Event:Closure 7 7 Client kicked"},
         "<SessionNotification> has notified, that the local client was kicked by the server or master client",
         S::StateOnline, 0},
        {6, false, S::StateOnline, {}, nullptr, S::StateOnline, 0},
        {-1, false, S::StateOnline, {}, nullptr, S::StateOnline, 0},
        {11, false, S::StateOnline, {}, nullptr, S::StateOnline, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ScriptedSession s = quietSession();
        s.session->setIdentity(5, 6, 7);
        s.session->IsREManager(c.manager);
        s.session->updateState(c.state);
        s.session->clearRecords();
        deliverAndWait(s, "<SessionNotification><code>" + std::to_string(c.code) + "</code></SessionNotification>");
        EXPECT_EQ(eventsAndHooks(*s.session), c.events);
        EXPECT_EQ(s.session->State(), c.after);
        EXPECT_EQ(s.packager->sentCount(), c.sent);
        // Codes without a meaning for the session must be marked as processed too, and once, just
        // like the known ones.
        EXPECT_EQ(s.session->countOf("Hook:onMessageProcessed 0 true"), 1u);
        size_t sessionLines = 0;
        for (const auto& line : s.book->lines()) {
            // Counts the log lines that begin with the notification's name, whatever follows. A
            // row that expects no line would thus also notice an unexpected text, which a search
            // for one fixed message could not.
            sessionLines += line.size() >= 2 && line[0] == "SessionManager" &&
                            line[1].rfind("<SessionNotification>", 0) == 0;
        }
        EXPECT_EQ(sessionLines, c.log != nullptr ? 1u : 0u);
        if (c.log != nullptr) {
            EXPECT_EQ(logItems(s, c.log).size(), 1u);
        }
        if (c.code == 1) {
            // The session data went in both cases.
            EXPECT_EQ(s.session->SessionId().iSessionId, 0);
            EXPECT_EQ(s.session->ClientId(), 0);
        }
    }
}

// What a state-change listener finds when the state turns offline: a join
// it starts then sets the session number anew, which nothing may clear
// afterwards.
struct SessionIdAtOffline {
    S* session = nullptr;
    // The value -1 cannot come from the session in this test, so it shows that the listener did
    // not see the state turn offline. A default of 0 would look like the expected result.
    int seen = -1;
    void onChange(FComSession*, S::StateType& state)
    {
        if (state == S::StateOffline)
            seen = session->SessionId().iSessionId;
    }
};

TEST(SessionOpenJoin, TheLeaveNoticeClearsTheSessionBeforeTheStateTurnsOffline)
{
    // Declared before the session and so destroyed after it. The session keeps a delegate that
    // points to this object and is not removed, so the object has to live longer.
    SessionIdAtOffline watch;
    ScriptedSession s = quietSession();
    watch.session = s.session.get();
    s.session->StateChange.add(
        new FEventDelegate<SessionIdAtOffline, FComSession, S::StateType>(&watch, &SessionIdAtOffline::onChange));
    s.session->setIdentity(5, 6, 7);
    s.session->updateState(S::StateLeaving);
    deliverAndWait(s, "<SessionNotification><code>1</code></SessionNotification>");
    ASSERT_EQ(s.session->State(), S::StateOffline);
    // The identity was 5, 6, 7 when the notice came. Reading 0 inside the event proves that the
    // data was cleared first. In the other order the listener would see 5, and a join started from
    // it would have its new number wiped out afterwards.
    EXPECT_EQ(watch.seen, 0);
}

// The flags the log manager gives a received entry: they show whether it
// knows the local client id.
struct FlagLogger : FComSessionLogger {
    // Keeps the flags of a log entry and ignores the rest, since the mark for the local client is
    // all that is looked at. The mutex lets the entry be written on another thread than the one
    // reading the list.
    void writeLogEntry(int32_t, int, int, FGStr<wchar_t>, uint32_t flags, FGStr<wchar_t>, FGStr<wchar_t>,
                       FList<FGStr<wchar_t>>, bool) override
    {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(flags);
    }
    std::mutex lock;
    std::vector<uint32_t> seen;
};

// Feeds one entry into the session as if the given client had sent it and returns the flags with
// which it reached the logger. Comparing them with the local client's number shows whether the log
// manager knows that number.
uint32_t flagsOfAnEntryFrom(S& session, int source, int guidByte)
{
    auto* logger = new FlagLogger();
    // The temporary reference ends with this statement. The raw pointer is still used below and
    // relies on the session holding the attached logger.
    session.attachLogger(FRef<FComSessionLogger>(logger));
    const FGUID id(static_cast<unsigned>(guidByte), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    session.onLogEntryReceived(id, S::ServiceDesktopSharing, source, 0, FGStr<wchar_t>(L"K"),
                               static_cast<S::LogEntryOptionFlags>(0), FGStr<wchar_t>(), FGStr<wchar_t>(),
                               FList<FGStr<wchar_t>>());
    std::lock_guard<std::mutex> guard(logger->lock);
    return logger->seen.empty() ? 0xFFFFFFFFu : logger->seen.back();
}

TEST(SessionOpenJoin, OnlineNotificationBindsAClonedPermissionManager)
{
    struct Case {
        S::StateType state;
        std::vector<std::string> managerLines;
        bool kept;
        std::vector<std::string> events;
    };
    // The prototype is cloned and the clone bound to session 4711 before the state is tested. If
    // the session was not in 25, the clone is unbound and ended again and no manager becomes
    // active. Undoing both steps matters, because a clone left bound would keep its hold on the
    // session.
    const Case cases[] = {
        {S::StateJoining, {"clone 1", "bind 1 4711"}, true, {"Event:StateChange 40", "Hook:onSessionJoined"}},
        {S::StateOffline, {"clone 1", "bind 1 4711", "unbind 1", "end 1"}, false, {}},
        {S::StateOnline, {"clone 1", "bind 1 4711", "unbind 1", "end 1"}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        auto* prototype = new FComRecordingPermissionManager();
        // This reference keeps the prototype alive through the iteration, so its recorded lines
        // can be read through the raw pointer after the session has used it.
        FRef<FComSessionPermissionManager> held(prototype);
        ScriptedSession s = quietSession(FSessionSettings(), held);
        s.session->setIdentity(4711, 1, 2);
        s.session->updateState(c.state);
        s.session->clearRecords();
        deliverAndWait(s, "<SessionNotification><code>4</code></SessionNotification>");
        EXPECT_EQ(prototype->lines(), c.managerLines);
        EXPECT_EQ(static_cast<bool>(s.session->PermissionManager()), c.kept);
        EXPECT_EQ(eventsAndHooks(*s.session), c.events);
        const char* line = c.kept ? "<SessionNotification> successfully turned the session object into \"online\" state"
                                  : "<SessionNotification> failed to turn the session object into \"online\" state, "
                                    "Current state is";
        const std::vector<std::string> logged = logItems(s, line);
        // There must be exactly one line before logged[0] is read. The failure text has the
        // current state appended as a further item, for example "|24" in the offline row.
        ASSERT_EQ(logged.size(), 1u);
        if (!c.kept) {
            EXPECT_EQ(logged[0], std::string(line) + "|" + std::to_string(static_cast<int>(c.state)));
        }
        // The log manager knows the local client in both cases: an entry
        // from client 2 is marked as this client's own.
        EXPECT_EQ(flagsOfAnEntryFrom(*s.session, 2, 1) & S::FlagFromLocalClient, S::FlagFromLocalClient);
        // Leaving releases the active manager.
        s.session->releaseSessionData();
        EXPECT_FALSE(s.session->PermissionManager());
    }
}

TEST(SessionOpenJoin, LeaveAndCloseReplies)
{
    const std::string ok = "<base><bSuccess>true</bSuccess></base>";
    const std::string no = "<base><strError>busy</strError><iErrorCode>9</iErrorCode></base>";
    const std::string leaveFailed = "Event:OperationResult 32 -1 LEAVE request has failed (rejected by server)";
    const std::string closeFailed = "Event:OperationResult 8 -1 CLOSE request has failed (rejected by server)";
    struct Case {
        const char* name;
        S::StateType state;
        std::string header;
        std::vector<std::string> events;
        S::StateType after;
    };
    // The 32 in the events stands for leave and the 8 for close. A success does not change the
    // state, since leaving 41 is the task of the notification with code 1. A refusal in 41 brings
    // the session back to 40. The result reports -1 for it, while the Error event carries the
    // server's 9 and "busy". In 25 a refused leave gives the result alone, and a success there is
    // reported as -2.
    const Case cases[] = {
        {"leave ok in 41", S::StateLeaving, "<SessionDisconnectReply>" + ok + "</SessionDisconnectReply>",
         {"Event:OperationResult 32 0 LEAVE request succeeded"}, S::StateLeaving},
        {"leave ok in 24", S::StateOffline, "<SessionDisconnectReply>" + ok + "</SessionDisconnectReply>",
         {"Event:OperationResult 32 0 LEAVE request succeeded"}, S::StateOffline},
        {"leave ok in 40", S::StateOnline, "<SessionDisconnectReply>" + ok + "</SessionDisconnectReply>",
         {"Event:OperationResult 32 0 LEAVE request succeeded"}, S::StateOnline},
        {"leave ok in 25", S::StateJoining, "<SessionDisconnectReply>" + ok + "</SessionDisconnectReply>",
         {"Event:OperationResult 32 -2 LEAVE request has failed due to a programming error"}, S::StateJoining},
        {"leave refused in 41", S::StateLeaving, "<SessionDisconnectReply>" + no + "</SessionDisconnectReply>",
         {"Event:StateChange 40", "Event:Error 32 9 busy", leaveFailed}, S::StateOnline},
        {"leave refused in 24", S::StateOffline, "<SessionDisconnectReply>" + no + "</SessionDisconnectReply>",
         {"Event:Error 32 9 busy", leaveFailed}, S::StateOffline},
        {"leave refused in 25", S::StateJoining, "<SessionDisconnectReply>" + no + "</SessionDisconnectReply>",
         {leaveFailed}, S::StateJoining},
        {"close ok in 41", S::StateLeaving, "<SessionCloseReply>" + ok + "</SessionCloseReply>",
         {"Event:OperationResult 8 0 CLOSE request succeeded"}, S::StateLeaving},
        {"close ok in 40", S::StateOnline, "<SessionCloseReply>" + ok + "</SessionCloseReply>",
         {"Event:OperationResult 8 0 CLOSE request succeeded"}, S::StateOnline},
        {"close ok in 2", S::StateDisconnected, "<SessionCloseReply>" + ok + "</SessionCloseReply>",
         {"Event:OperationResult 8 -2 CLOSE request has failed due to a programming error"}, S::StateDisconnected},
        {"close refused in 41", S::StateLeaving, "<SessionCloseReply>" + no + "</SessionCloseReply>",
         {"Event:StateChange 40", "Event:Error 8 9 busy", closeFailed}, S::StateOnline},
        {"close refused in 24", S::StateOffline, "<SessionCloseReply>" + no + "</SessionCloseReply>",
         {"Event:Error 8 9 busy", closeFailed}, S::StateOffline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        s.session->updateState(c.state);
        s.session->clearRecords();
        deliverAndWait(s, c.header);
        EXPECT_EQ(eventsAndHooks(*s.session), c.events);
        EXPECT_EQ(s.session->State(), c.after);
    }
}

TEST(SessionOpenJoin, LeaveThenNotificationThenReply)
{
    // The reply to a leave and the notice of exclusion can arrive in either order. If the notice
    // is first, the state is already 24 when the reply comes, and the reply must still count as a
    // success. The same events are expected in both runs, with just the place of the result
    // differing, and both end offline with the session number 0.
    for (bool replyFirst : {true, false}) {
        SCOPED_TRACE(replyFirst ? "reply first" : "notification first");
        ScriptedSession s = quietSession();
        s.session->setIdentity(5, 6, 7);
        s.session->updateState(S::StateOnline);
        s.session->clearRecords();
        ASSERT_TRUE(s.session->leave());
        const std::string reply = "<SessionDisconnectReply><base><bSuccess>true</bSuccess></base></SessionDisconnectReply>";
        const std::string gone = "<SessionNotification><code>1</code></SessionNotification>";
        deliverAndWait(s, replyFirst ? reply : gone);
        deliverAndWait(s, replyFirst ? gone : reply);
        std::vector<std::string> expected = {"Event:StateChange 41"};
        const std::vector<std::string> left = {"Event:StateChange 24", "Hook:onSessionLeft",
                                               "Event:Closure 1 1 Session closed"};
        const std::string result = "Event:OperationResult 32 0 LEAVE request succeeded";
        if (replyFirst) {
            expected.push_back(result);
            expected.insert(expected.end(), left.begin(), left.end());
        } else {
            expected.insert(expected.end(), left.begin(), left.end());
            expected.push_back(result);
        }
        EXPECT_EQ(eventsAndHooks(*s.session), expected);
        EXPECT_EQ(s.session->State(), S::StateOffline);
        EXPECT_EQ(s.session->SessionId().iSessionId, 0);
    }
}

// --- The password ---------------------------------------------------------------------

TEST(SessionOpenJoin, PasswordChangesSettledByTheirReplies)
{
    const std::string ok = "<SessionSetPasswordReply><base><bSuccess>true</bSuccess></base></SessionSetPasswordReply>";
    const std::string no = "<SessionSetPasswordReply><base><iErrorCode>4</iErrorCode></base></SessionSetPasswordReply>";
    struct Case {
        const char* name;
        std::vector<const wchar_t*> changes;
        std::vector<std::string> replies;
        std::vector<std::string> passwords;  // after each reply
    };
    // A new password holds from the moment it is sent, and replies settle the open changes in the
    // order they were made. With "old", then "a", then "b": if "a" is accepted and "b" refused,
    // the password is "b" after the first reply and falls back to "a". If both are refused, it
    // stays "b" at first, because "b" is still open, and then returns to "old". A reply with no
    // open change does nothing.
    const Case cases[] = {
        {"refused", {L"new"}, {no}, {"old"}},
        {"accepted", {L"new"}, {ok}, {"new"}},
        {"first refused, second accepted", {L"a", L"b"}, {no, ok}, {"b", "b"}},
        {"first accepted, second refused", {L"a", L"b"}, {ok, no}, {"b", "a"}},
        {"both refused", {L"a", L"b"}, {no, no}, {"b", "old"}},
        {"a reply without a change", {}, {ok}, {"old"}},
        {"emptied", {nullptr}, {ok}, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        s.session->updateState(S::StateOffline);
        s.session->open(L"v", L"c", 5, L"old", nullptr, nullptr, 0, L"u", nullptr, nullptr);
        s.session->updateState(S::StateOnline);
        for (const wchar_t* change : c.changes) {
            ASSERT_TRUE(s.session->setPassword(change));
            // The check comes before the first reply is delivered and shows that the change is
            // visible at once. A null change is read back as an empty text.
            EXPECT_EQ(narrowText(s.session->getPassword()), narrowText(FGStr<wchar_t>(change)));
        }
        for (size_t i = 0; i < c.replies.size(); ++i) {
            deliverAndWait(s, c.replies[i]);
            // The passwords of a row run parallel to its replies, and the index in the message
            // tells which reply went wrong.
            EXPECT_EQ(narrowText(s.session->getPassword()), c.passwords[i]) << i;
        }
    }
    // A change the packager refuses keeps the password and is never settled.
    ScriptedSession s = quietSession();
    s.session->updateState(S::StateOffline);
    s.session->open(L"v", L"c", 5, L"old", nullptr, nullptr, 0, L"u", nullptr, nullptr);
    s.session->updateState(S::StateOnline);
    s.packager->refuseSends(true);
    EXPECT_FALSE(s.session->setPassword(L"lost"));
    s.packager->refuseSends(false);
    ASSERT_TRUE(s.session->setPassword(L"next"));
    deliverAndWait(s, ok);
    EXPECT_EQ(narrowText(s.session->getPassword()), "next");
    // The log lines carry no password.
    EXPECT_EQ(logItems(s, "<SessionSetPasswordReply> has notified a successful password-change operation").size(), 1u);
    for (const auto& line : s.book->lines()) {
        for (const auto& item : line) {
            if (item.rfind("Sending message", 0) != 0 && item.find("<pwd>") == std::string::npos) {
                EXPECT_EQ(item.find("next"), std::string::npos);
            }
        }
    }
}

TEST(SessionOpenJoin, UseReservation)
{
    struct Case {
        const char* name;
        S::StateType state;
        bool cleared;
        std::vector<std::string> sent;
        const char* password;
    };
    const std::string base = "<base><iSession>5</iSession><iSessionKey>6</iSessionKey><iClientId>7</iClientId></base>";
    // Binding sends two messages, first the reservation's password and then its GUID. The zero
    // GUID means release: the password message goes out without a pwd member and the session's
    // password becomes empty. Outside a session nothing is sent and the old password stays.
    const Case cases[] = {
        {"bind", S::StateOnline, false,
         {"<SessionSetPassword>" + base + "<pwd>rpw</pwd></SessionSetPassword>",
          "<UseReservation>" + base + "<guidReservation>" + GuidA.toCString().c_str() + "</guidReservation></UseReservation>"},
         "rpw"},
        {"release", S::StateOnline, true,
         {"<SessionSetPassword>" + base + "</SessionSetPassword>",
          "<UseReservation>" + base + "<guidReservation>{00000000-0000-0000-0000-000000000000}</guidReservation></UseReservation>"},
         ""},
        {"outside a session", S::StateOffline, false, {}, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietSession();
        s.session->updateState(S::StateOffline);
        s.session->open(L"v", L"c", 5, L"old", nullptr, nullptr, 0, L"u", nullptr, nullptr);
        // The identity is set after the open and appears in the base element of both messages.
        s.session->setIdentity(5, 6, 7);
        s.session->updateState(c.state);
        s.packager->clearSent();
        S::ReservationType reservation;
        if (!c.cleared) {
            reservation.guidReservation = GuidA;
        }
        // The password is filled in for the release row too. The expected empty password there
        // shows that a reservation without a GUID has its password ignored.
        reservation.strPassword = L"rpw";
        EXPECT_EQ(s.session->useReservation(reservation), !c.sent.empty());
        EXPECT_EQ(sentHeaders(*s.packager), c.sent);
        EXPECT_EQ(narrowText(s.session->getPassword()), c.password);
    }
}

// --- Shutdown -------------------------------------------------------------------------

TEST(SessionOpenJoin, ShutdownStopsThreadsAndSearches)
{
    ScriptedSession s = makeScriptedSession(shortTiming(1));
    s.session->updateState(S::StateOffline);
    // Two keep-alives prove that the thread is running before it is stopped. Without this wait the
    // test could pass with a thread that had not started yet.
    ASSERT_TRUE(s.packager->waitForKeepAlives(2, 20000));
    s.session->shutdown();
    // The counts are taken after shutdown has returned. A keep-alive sent later would change the
    // first one and show a thread still at work.
    const int keepAlives = s.packager->keepAliveCount();
    const size_t sent = s.packager->sentCount();
    // The finder starts nothing once stopped.
    EXPECT_FALSE(s.session->findServers());
    // The existence flag reads false from here on, so code that holds on to it can tell that the
    // session has been shut down. The second shutdown below must be harmless.
    EXPECT_FALSE(*s.session->Existence());
    s.session->shutdown();
    // A keep-alive period is 1 ms: had the thread survived, the next
    // request's send would follow keep-alives; none came between.
    ASSERT_TRUE(s.session->sendEcho(1));
    const std::vector<int> activity = s.packager->activity();
    EXPECT_EQ(s.packager->keepAliveCount(), keepAlives);
    EXPECT_EQ(s.packager->sentCount(), sent + 1);
    // The activity list names a sent message by its number counted from 0. With, say, 3 messages
    // sent before, the echo is number 3, which equals the count taken earlier. Being the last
    // entry, it has no later activity behind it.
    EXPECT_EQ(activity.back(), static_cast<int>(sent));
}

// The packager events that end a connection.
using ConnectionEndEvent = std::pair<const char*, std::function<void(IFComPackagerEventInterface*)>>;
// Three ways in which a connection can end: it was not established, it failed, or it was lost. The
// tests below expect the same release of references from each. The events are raised with a null
// packager, so the session's handlers have to do without that argument.
const ConnectionEndEvent connectionEndEvents[] = {
    {"connect failed", [](auto* l) { l->onPackagerConnectFailed(nullptr, 77); }},
    {"connection failure", [](auto* l) { l->onPackagerConnectionFailure(nullptr, 77); }},
    {"lost", [](auto* l) { l->onPackagerDisconnected(nullptr, true); }},
};

// An online session with an active permission manager, which holds it.
ScriptedSession onlineWithManager()
{
    // The session is brought online in the regular way, by the notification with code 4 arriving
    // in 25, because that step clones and binds the permission manager. Setting the state to 40
    // directly would leave the session without an active manager. From then on session and manager
    // hold each other, and this circle has to be broken when the connection ends.
    ScriptedSession s =
        quietSession(FSessionSettings(), FRef<FComSessionPermissionManager>(new FComSessionPermissionManager()));
    s.session->setIdentity(4711, 1, 2);
    s.session->updateState(S::StateJoining);
    deliverAndWait(s, "<SessionNotification><code>4</code></SessionNotification>");
    return s;
}

// A failed or lost connection releases the active permission manager, which
// holds the session: when the manager's reference was the last, the session
// ends after the event, on the packager's thread, and the packager on the
// reaper's.
TEST(SessionOpenJoin, TheManagersLastReferenceOutlivesTheConnectionEvent)
{
    for (const auto& [name, event] : connectionEndEvents) {
        SCOPED_TRACE(name);
        ScriptedSession s = onlineWithManager();
        // The tests depend on the manager's reference. Without it the session would already end
        // when the test drops its own reference below, before the event is raised.
        ASSERT_TRUE(s.session->PermissionManager());
        // The packager's pointer is fetched before the session's reference is given up. It stays
        // valid because the manager still keeps the session, and with it the packager, alive.
        FComScriptedPackager* packager = s.packager;
        s.session = nullptr;  // the manager's reference is the last now
        packager->raiseOnThread(event);
        // If the circle between session and manager were not broken, the packager would live on
        // and this wait would run into its limit of 20000 ms.
        EXPECT_TRUE(FComScriptedPackager::waitForNoneLive(20000));
    }
}

// A holder that lets go once the end is reported holds the last reference:
// the event keeps none of its own by then, so the session ends on the
// holder's thread (its end waits for the event), not on the packager's after
// the holder has moved on.
TEST(SessionOpenJoin, AHolderThatLetsGoOnTheReportedEndHoldsTheLastReference)
{
    for (const auto& [name, event] : connectionEndEvents) {
        SCOPED_TRACE(name);
        // The number of live packagers is counted across sessions. One left from the iteration
        // before would falsify the count of 0 that is checked at the end.
        ASSERT_TRUE(FComScriptedPackager::waitForNoneLive(20000));  // ours will be the only one
        ScriptedSession s = onlineWithManager();
        ASSERT_TRUE(s.session->PermissionManager());
        ASSERT_EQ(s.session.getRefCount(), 2);  // ours and the manager's
        // Written by the callback on the event's thread and read here, hence atomic. The start
        // value of -1 would show that the callback had not run.
        std::atomic<int64_t> holdersAtReport{-1};
        // The callback captures a plain pointer, since a counted reference in it would raise the
        // very number that is being measured and would also keep the session alive.
        FComSessionTestDriver* raw = s.session.get();
        raw->onDisconnected = [raw, &holdersAtReport](bool) { holdersAtReport = raw->getRefCount(); };
        s.packager->raiseOnThread(event);
        ASSERT_TRUE(s.session->waitForRecord("Hook:onServerDisconnected true", 20000));
        // One holder is left at this moment, the test itself. A count of 2 would mean that the
        // manager or the event still held the session when the end was reported.
        EXPECT_EQ(holdersAtReport.load(), 1);
        // Gives up the last reference, so the session and its packager end within this statement.
        // That is why the count can be checked on the next line without a wait, and why the
        // callback cannot run any more once holdersAtReport goes out of scope.
        s.session = nullptr;
        EXPECT_EQ(FComScriptedPackager::liveCount(), 0U);
    }
}

}  // namespace
