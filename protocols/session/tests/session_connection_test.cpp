// The way to a server over the scripted packager: the session number, the
// redirection, the packager's connection events, and the facts of the
// connection (online test, URL, connector, server lists).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Forces the session's state without going through the connection.
void putInState(ScriptedSession& s, S::StateType state)
{
    s.session->updateState(state);
    // Clearing comes last because the forced change can itself leave a state event; cleared
    // earlier, that event would show up among the records a test expects from its own action.
    s.session->clearRecords();
}

// Runs one packager event on the packager's delivery thread and waits for it.
void raise(ScriptedSession& s, const std::function<void(IFComPackagerEventInterface*)>& event)
{
    s.packager->raiseOnThread(event);
    // The handlers run on another thread, so without this wait the checks that follow would race
    // with them.
    s.packager->waitIdle();
}

// Keeps the "Event:" and "Hook:" records in their order and drops the plain call records, so a
// test can compare the whole remaining sequence with one list.
std::vector<std::string> withoutCalls(const std::vector<std::string>& records)
{
    std::vector<std::string> out;
    for (const std::string& r : records) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test: "Call:onServerListRetrieved" is dropped, a record with "Call:" further in
        // would stay.
        if (r.rfind("Call:", 0) != 0) {
            out.push_back(r);
        }
    }
    return out;
}

TEST(SessionConnect, ConnectServerChallengesTheLeadingSignedNumber)
{
    struct Case {
        const wchar_t* text;
        int number;
    };
    // An optional minus and the digits after it count, and reading stops at the first other
    // character: "12ab" gives 12. A plus sign is not accepted, so "+5" gives 0, as do empty and
    // null. 4294967297 is 2^32 + 1 and wraps to 1 in 32 bits.
    const Case cases[] = {{L"12345", 12345}, {L"12ab", 12}, {L"-7", -7}, {L"", 0},
                          {L"-", 0},         {L"+5", 0},    {nullptr, 0}, {L"4294967297", 1}};
    for (const Case& c : cases) {
        // A new session for each text, since the records are compared as a whole and must hold
        // just this one challenge.
        ScriptedSession s = makeScriptedSession(shortTiming(5000));
        // No range serves any number: the challenge reports the number it got.
        EXPECT_FALSE(s.session->connectServer(c.text));
        const std::string n = std::to_string(c.number);
        EXPECT_EQ(s.session->recordsWithPrefix("Event:"),
                  std::vector<std::string>{"Event:OperationResult 16 -2 Invalid Session ID: " + n})
            << (c.text ? std::string(c.text, c.text + wcslen(c.text)) : "null");
        // The number is refused before the packager is asked for anything, so no connect or
        // disconnect is seen.
        EXPECT_TRUE(s.packager->connectionCalls().empty());
    }
}

TEST(SessionConnect, IsOnlineExactlyInTheStatesWithALiveConnection)
{
    ScriptedSession s = makeScriptedSession(shortTiming(5000));
    // StateOffline counts as online here: it is the state reached once the packager is connected,
    // before a session is joined. StateConnecting does not count yet, and StateLeaving still does.
    const std::pair<S::StateType, bool> cases[] = {
        {S::StateIdle, false},    {S::StateSearching, false}, {S::StateDisconnected, false},
        {S::StateConnecting, false}, {S::StateConnected, true},  {S::StateOffline, true},
        {S::StateJoining, true},  {S::StateOnline, true},     {S::StateLeaving, true},
        {S::StateError, false},
    };
    for (const auto& [state, online] : cases) {
        // One session walks through the whole table, so each answer has to follow the current
        // state and not one passed earlier.
        s.session->updateState(state);
        EXPECT_EQ(s.session->isOnline(), online) << state;
    }
}

TEST(SessionConnect, PackagerEventsRaiseTheirCodesAndMoveTheState)
{
    struct Case {
        const char* name;
        S::StateType from;
        std::function<void(IFComPackagerEventInterface*)> event;
        S::StateType to;
        std::vector<std::string> records;
    };
    // The number after StateChange is the state entered: 8 is StateConnected, 24 StateOffline, 2
    // StateDisconnected. A failure raises code 6 but leaves the state alone; only the disconnected
    // event moves it to 2, and when it is already 2 no StateChange is raised. In the connected
    // case a message goes out before the state moves to 24, so the order of the records matters.
    const Case cases[] = {
        {"connecting", S::StateConnecting, [](auto* l) { l->onPackagerConnecting(nullptr); }, S::StateConnecting,
         {"Event:ConnectionChange 4 0 srv.test"}},
        {"open", S::StateConnecting, [](auto* l) { l->onPackagerConnectionOpen(nullptr); }, S::StateConnected,
         {"Event:StateChange 8", "Hook:onServerConnected srv.test"}},
        {"connected", S::StateConnected, [](auto* l) { l->onPackagerConnected(nullptr); }, S::StateOffline,
         {"Hook:onMessageSending", "Hook:onMessageSent 1", "Event:StateChange 24", "Event:ConnectionChange 5 0 srv.test",
          "Hook:onReadyToWork"}},
        {"connect failed", S::StateOnline, [](auto* l) { l->onPackagerConnectFailed(nullptr, 77); }, S::StateOnline,
         {"Event:ConnectionChange 6 -1 ", "Hook:onServerDisconnected true"}},
        {"connection failure", S::StateOffline, [](auto* l) { l->onPackagerConnectionFailure(nullptr, 3); },
         S::StateOffline, {"Event:ConnectionChange 6 -1 ", "Hook:onServerDisconnected true"}},
        {"disconnecting", S::StateOnline, [](auto* l) { l->onPackagerDisconnecting(nullptr); }, S::StateOnline,
         {"Event:ConnectionChange 8 0 "}},
        {"disconnected after failure", S::StateOffline, [](auto* l) { l->onPackagerDisconnected(nullptr, true); },
         S::StateDisconnected,
         {"Event:StateChange 2", "Event:ConnectionChange 9 -1 ", "Hook:onServerDisconnected true"}},
        {"disconnected", S::StateOnline, [](auto* l) { l->onPackagerDisconnected(nullptr, false); },
         S::StateDisconnected,
         {"Event:StateChange 2", "Event:ConnectionChange 9 0 ", "Hook:onServerDisconnected false"}},
        {"disconnected again", S::StateDisconnected, [](auto* l) { l->onPackagerDisconnected(nullptr, false); },
         S::StateDisconnected, {"Event:ConnectionChange 9 0 ", "Hook:onServerDisconnected false"}},
        {"reconnecting", S::StateOnline, [](auto* l) { l->onPackagerReconnecting(nullptr); }, S::StateOnline,
         {"Event:ConnectionChange 16 0 srv.test", "Hook:onServerReconnecting srv.test"}},
        {"reconnected", S::StateOnline, [](auto* l) { l->onPackagerReconnected(nullptr); }, S::StateOnline,
         {"Event:ConnectionChange 17 0 ", "Hook:onServerReconnected"}},
        {"package sent", S::StateOnline, [](auto* l) { l->onPackageSent(nullptr, 5); }, S::StateOnline, {}},
    };
    for (const Case& c : cases) {
        ScriptedSession s = makeScriptedSession(shortTiming(60000));
        s.packager->setServer(L"srv.test");
        // Nonzero values, so that a reset can be told from an identity left alone. The first is
        // read back below as the session id, the third as the client id.
        s.session->setIdentity(5, 6, 7);
        if (c.from == S::StateConnected) {
            // The step into 8 records 4 as the previous state, as a real
            // connection does.
            s.session->updateState(S::StateConnecting);
            // This form names the state being left and then the state entered. If the step were
            // refused, the connected event would start from the wrong state, so the test stops
            // here.
            ASSERT_TRUE(s.session->updateState(S::StateConnecting, S::StateConnected));
            // The other branch clears inside putInState; with this line both start the event with
            // empty records.
            s.session->clearRecords();
        } else {
            putInState(s, c.from);
        }
        raise(s, c.event);
        EXPECT_EQ(withoutCalls(s.session->records()), c.records) << c.name;
        EXPECT_EQ(s.session->State(), c.to) << c.name;
        // The expectation hangs on the wording of the case names. "fail" catches "connect failed",
        // "connection failure" and "disconnected after failure"; "disconnected" catches the
        // remaining two ends of a connection. "disconnecting" and "reconnected" contain neither,
        // so they keep 5 and 7. Renaming a case can therefore change what is checked.
        const bool released = std::string(c.name).find("fail") != std::string::npos ||
                              std::string(c.name).find("disconnected") != std::string::npos;
        EXPECT_EQ(s.session->SessionId().iSessionId, released ? 0 : 5) << c.name;
        EXPECT_EQ(s.session->ClientId(), released ? 0 : 7) << c.name;
        // The events are only reported and recorded: in none of these cases does the session
        // answer with a connect or disconnect of its own.
        EXPECT_TRUE(s.packager->connectionCalls().empty()) << c.name;
    }
}

TEST(SessionConnect, ConnectedEventLogsItsTwoRecords)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.session->updateState(S::StateConnecting);
    // The order is needed: the open event takes the session from StateConnecting to
    // StateConnected, and only from there does the connected event lead on to StateOffline and
    // write the two records.
    raise(s, [](auto* l) { l->onPackagerConnectionOpen(nullptr); });
    raise(s, [](auto* l) { l->onPackagerConnected(nullptr); });
    std::vector<std::vector<std::string>> single;
    for (const auto& line : s.book->lines()) {
        // Records with further fields, such as a state number, are passed over; only those made of
        // a single text are compared.
        if (line.size() == 1) {
            single.push_back(line);
        }
    }
    EXPECT_EQ(single, (std::vector<std::vector<std::string>>{{"Changing state from connected to offline"}, {"Succeeded"}}));
}

TEST(SessionConnect, ConnectedOutsideConnectedDisconnectsAndKeepsTheState)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    putInState(s, S::StateConnecting);
    raise(s, [](auto* l) { l->onPackagerConnected(nullptr); });
    // The session asks the packager to disconnect and waits for its report: the state stays as it
    // was, and neither an event nor a message goes out, unlike the normal step to StateOffline.
    EXPECT_EQ(s.packager->connectionCalls(), std::vector<std::string>{"disconnect"});
    EXPECT_EQ(s.session->State(), S::StateConnecting);
    EXPECT_TRUE(s.session->recordsWithPrefix("Event:").empty());
    EXPECT_TRUE(sentHeaders(*s.packager).empty());
    // The disconnection that follows sets 2.
    raise(s, [](auto* l) { l->onPackagerDisconnected(nullptr, false); });
    EXPECT_EQ(s.session->State(), S::StateDisconnected);
}

TEST(SessionConnect, ConnectionOpenedOutsideConnectingIsLoggedAndChangesNothing)
{
    for (S::StateType state : {S::StateIdle, S::StateSearching, S::StateOffline, S::StateOnline}) {
        ScriptedSession s = makeScriptedSession(shortTiming(60000));
        putInState(s, state);
        raise(s, [](auto* l) { l->onPackagerConnectionOpen(nullptr); });
        EXPECT_EQ(s.session->State(), state);
        EXPECT_TRUE(s.session->recordsWithPrefix("Event:").empty());
        EXPECT_TRUE(s.session->recordsWithPrefix("Hook:onServerConnected").empty());
        const auto lines = s.book->linesStarting("SessionManager", "Connection opened in state");
        ASSERT_EQ(lines.size(), 1u);
        // The field at index 2 holds the state in decimal, for example 24 for StateOffline.
        EXPECT_EQ(lines[0].at(2), std::to_string(state));
        // StateOffline and StateOnline are left out of this second step; for the idle and
        // searching states the refused open means the connected event finds no StateConnected and
        // ends the connection.
        if (state != S::StateOffline && state != S::StateOnline) {
            // Not in 8: the connected event then disconnects.
            raise(s, [](auto* l) { l->onPackagerConnected(nullptr); });
            EXPECT_EQ(s.packager->connectionCalls(), std::vector<std::string>{"disconnect"});
            EXPECT_EQ(s.session->State(), state);
        }
    }
}

TEST(SessionConnect, AuthRequestReachesTheSubscribersWithTheCallersFlag)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    for (bool initial : {true, false}) {
        s.session->clearRecords();
        // Taken off so that nothing but the recording sees the flag, which must then come back
        // with the value it went in with.
        s.session->onAuthRequired = nullptr;
        bool flag = initial;
        // The lambda refers to the local flag, so waitIdle must return before the flag is read or
        // goes out of scope.
        s.packager->raiseOnThread([&](auto* l) { l->onPackagerRequiresInfo(nullptr, PROPERTY_PROXY_DATA, flag); });
        s.packager->waitIdle();
        EXPECT_EQ(flag, initial);
        EXPECT_EQ(s.session->recordsWithPrefix("Event:"),
                  std::vector<std::string>{std::string("Event:ServerAuthRequired ") + (initial ? "true" : "false")});
    }
    // A subscriber that changes the flag changes the caller's.
    s.session->onAuthRequired = [](bool& cancel) { cancel = !cancel; };
    bool flag = true;
    s.packager->raiseOnThread([&](auto* l) { l->onPackagerRequiresInfo(nullptr, PROPERTY_PROXY_DATA, flag); });
    s.packager->waitIdle();
    EXPECT_FALSE(flag);
    // Two requests from the loop and one from the inverting subscriber; clearRecords empties the
    // session's records, not the log book.
    EXPECT_EQ(s.book->linesStarting("SessionManager", "Server challenge - Auth required").size(), 3u);
}

TEST(SessionConnect, InitConnectionStartsOneSearchAndReachesTheSingleServer)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    // The range 1-2 does not contain 77, yet the session connects: with a single server in the
    // list the number does not decide.
    s.session->ServerList(L"1-2:only.server.test\r\n");
    s.session->setSessionNumber(L"77");
    ASSERT_TRUE(s.session->initConnection());
    // The first call has already started the search, so a second one is refused and adds no second
    // StateChange 1 to the events below.
    EXPECT_FALSE(s.session->initConnection());
    // The search goes on after initConnection returns. ServerListRetrieved is the last event
    // expected, so waiting for it lets the full sequence be compared without a race.
    ASSERT_TRUE(s.session->waitForRecord("Event:ServerListRetrieved false", 20000));
    EXPECT_EQ(s.packager->connectionCalls(), std::vector<std::string>{"connect only.server.test"});
    EXPECT_EQ(s.session->countOf("Call:onServerListRetrieved"), 1u);
    EXPECT_EQ(s.session->recordsWithPrefix("Event:"),
              (std::vector<std::string>{"Event:StateChange 1", "Event:StateChange 4", "Event:ConnectionChange 1 0 ",
                                        "Event:ServerChallenged false only.server.test []",
                                        "Event:ServerListRetrieved false"}));
    EXPECT_EQ(s.session->State(), S::StateConnecting);
    EXPECT_EQ(s.session->PrevState(), S::StateSearching);
    EXPECT_FALSE(s.session->initConnection());
}

TEST(SessionConnect, InitConnectionClearsTheLastErrors)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.bookRef->setLastError(65536, "FComSessionFinder", "x", 1, "old");
    putInState(s, S::StateOnline);
    // The call is refused in StateOnline, but the old error is gone all the same: the errors are
    // cleared even when no connection is started.
    EXPECT_FALSE(s.session->initConnection());
    EXPECT_TRUE(s.bookRef->getLastErrors().isEmpty());
    EXPECT_TRUE(s.session->recordsWithPrefix("Event:").empty());
}

TEST(SessionConnect, RedirectionReplacesTheListForAnyNumber)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.session->ServerList(L"20000-29999:a.test;b.test\r\n30000-39999:c.test\r\n");
    s.session->RedirectedServer(L"redirected.test:443");
    // 12345 lies in the range of the replacing list, 5 and -1 lie outside it, and all three
    // connect to the redirected server.
    for (int number : {12345, 5, -1}) {
        s.packager->clearSent();
        EXPECT_TRUE(s.session->openConnection(number));
        EXPECT_EQ(std::wstring(s.session->ServerList().c_str()), L"10000-99999:redirected.test:443\r\n");
    }
    // clearSent leaves the connection calls in place, so they add up to one connect for each of
    // the three numbers.
    EXPECT_EQ(s.packager->connectionCalls(),
              std::vector<std::string>(3, "connect redirected.test:443"));

    // An empty redirection is forgotten and leaves the next list alone.
    ScriptedSession t = makeScriptedSession(shortTiming(60000));
    t.session->ServerList(L"20000-29999:a.test\r\n30000-39999:c.test\r\n");
    t.session->RedirectedServer(L"x.test");
    t.session->RedirectedServer(L"");
    EXPECT_TRUE(t.session->RedirectedServer().isEmpty());
    // With the redirection gone the list decides again: 5 lies in neither of the two ranges, so
    // nothing is connected and the list stays as set.
    EXPECT_FALSE(t.session->openConnection(5));
    EXPECT_EQ(std::wstring(t.session->ServerList().c_str()), L"20000-29999:a.test\r\n30000-39999:c.test\r\n");
    t.session->RedirectedServer(nullptr);
    EXPECT_FALSE(t.session->openConnection(5));
    EXPECT_TRUE(t.packager->connectionCalls().empty());
}

TEST(SessionConnect, ServerListsComeBackInTheirTextForm)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.session->ServerList(L"10000-99999:one.test;two.test");
    // The text is rebuilt from the parsed list, so the line end missing from the input appears
    // here.
    EXPECT_EQ(std::wstring(s.session->ServerList().c_str()), L"10000-99999:one.test;two.test\r\n");
    EXPECT_EQ(std::wstring(s.session->UpdateServerList().c_str()),
              std::wstring(FComSessionFinder::getDefaultInitServerList().c_str()));
    // An empty list that was set stays empty; the default list is given only while none has been
    // set.
    s.session->UpdateServerList(L"");
    EXPECT_EQ(std::wstring(s.session->UpdateServerList().c_str()), L"");
    s.session->UpdateServerList(L"http://u.test/list.txt;");
    EXPECT_EQ(std::wstring(s.session->UpdateServerList().c_str()), L"http://u.test/list.txt;");
}

TEST(SessionConnect, ServerUrlByConnectionTypeAndPort)
{
    struct Case {
        int type;
        unsigned short port;
        const wchar_t* url;
    };
    // Type 1 gives host and port, with 5005 standing in for port 0. Type 2 puts https in front.
    // Type 3 puts http in front and leaves port 0 out. Type -1 gives an empty text, and the
    // unlisted type 7 the bare host.
    const Case cases[] = {
        {-1, 443, L""},
        {1, 0, L"srv.test:5005"},
        {1, 5938, L"srv.test:5938"},
        {2, 443, L"https://srv.test:443"},
        {3, 0, L"http://srv.test"},
        {3, 8080, L"http://srv.test:8080"},
        {7, 0, L"srv.test"},
    };
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.packager->setServer(L"srv.test");
    for (const Case& c : cases) {
        s.session->scriptLocalClientType(c.type);
        s.packager->setPort(c.port);
        EXPECT_EQ(std::wstring(s.session->ServerURL().c_str()), c.url) << c.type << " " << c.port;
    }
}

TEST(SessionConnect, ConnectorNamesTheTransporterAndTheTunnelKind)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    s.packager->setTransporterName("TCP Socket");
    // Only 1 and 2 add a suffix; 0 and the unlisted 3 leave the transporter's name alone.
    const std::pair<int, const char*> cases[] = {
        {0, "TCP Socket"}, {1, "TCP Socket/P2P"}, {2, "TCP Socket/Tunnel"}, {3, "TCP Socket"}};
    for (const auto& [type, text] : cases) {
        s.tunnel->scriptConnType(type);
        EXPECT_STREQ(s.session->Connector().c_str(), text);
    }
    // An empty transporter name does not suppress the suffix, which keeps its slash.
    s.packager->setTransporterName("");
    s.tunnel->scriptConnType(1);
    EXPECT_STREQ(s.session->Connector().c_str(), "/P2P");
}

TEST(SessionConnect, DetachingTheLogBookDetachesThePackagers)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    EXPECT_EQ(s.session->LogBook().get(), s.bookRef.get());
    s.session->detachLogBook();
    // Detaching at the session must reach the packager too, or it would go on holding a log book
    // its session has let go.
    EXPECT_FALSE(s.packager->attachedLogBook());
    EXPECT_FALSE(s.session->LogBook());
}

TEST(SessionConnect, CloseConnectionDisconnectsThePackager)
{
    ScriptedSession s = makeScriptedSession(shortTiming(60000));
    EXPECT_TRUE(s.session->disconnectServer());
    EXPECT_TRUE(s.session->closeConnection());
    // Both calls come down to the same packager disconnect. The second is passed on as well, and
    // both succeed though no connection was opened.
    EXPECT_EQ(s.packager->connectionCalls(), (std::vector<std::string>{"disconnect", "disconnect"}));
}

}  // namespace
