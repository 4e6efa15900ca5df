// The direct peer attempt through the recording tunnel (which side, which
// address, port and wait, the switch, the tried flag, the participants it
// needs, accessors answered while the tunnel works) and the IPv4 text form
// of the participants' addresses.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "session_participant_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;
using Line = std::vector<std::string>;

// Relies on the address's own conversion to a wide string and narrows it one character at a time.
// The cast loses nothing for digits and dots, so a mismatch in the table comes from the address
// type and not from this helper.
std::string dotted(const FComIpAddress4& address)
{
    const FMStr<wchar_t> text = address;
    std::string out;
    for (long i = 0; i < text.length(); ++i) {
        out.push_back(static_cast<char>(text.c_str()[i]));
    }
    return out;
}

TEST(SessionDirect, Ipv4TextTable)
{
    struct Case {
        const wchar_t* text;
        unsigned char bytes[4];
        const char* back;
    };
    // Text without exactly four dot-separated parts gives all zeros, as "10.0.0" and "10.0.0.1.5"
    // show, while a bad part spoils only its own byte. Digits count up to the first other
    // character, so "1a" is 1, and both "-1" and " 1" are 0 because neither a sign nor a leading
    // blank is skipped. An empty part is 0. Too large a number keeps its low byte: 256 becomes 0
    // and 999999999999 becomes 255. Null reads like empty text.
    const Case cases[] = {
        {L"10.0.0.1", {10, 0, 0, 1}, "10.0.0.1"},
        {L"255.255.255.255", {255, 255, 255, 255}, "255.255.255.255"},
        {L"10.0.0", {0, 0, 0, 0}, "0.0.0.0"},
        {L"10.0.0.1.5", {0, 0, 0, 0}, "0.0.0.0"},
        {L"256.1.2.3", {0, 1, 2, 3}, "0.1.2.3"},
        {L"1a.2.3.4", {1, 2, 3, 4}, "1.2.3.4"},
        {L"-1.2.3.4", {0, 2, 3, 4}, "0.2.3.4"},
        {L"1..3.4", {1, 0, 3, 4}, "1.0.3.4"},
        {L"999999999999.1.1.1", {255, 1, 1, 1}, "255.1.1.1"},
        {L"...", {0, 0, 0, 0}, "0.0.0.0"},
        {L"", {0, 0, 0, 0}, "0.0.0.0"},
        {nullptr, {0, 0, 0, 0}, "0.0.0.0"},
        {L"a.b.c.d", {0, 0, 0, 0}, "0.0.0.0"},
        {L" 1.2.3.4", {0, 2, 3, 4}, "0.2.3.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.back);
        const FComIpAddress4 address(c.text);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(address.Byte(i), c.bytes[i]) << i;
        }
        EXPECT_EQ(dotted(address), c.back);
    }
}

// What one attempt depends on: own is this session's client id, participants is the list the
// server announces, direct is the switch given to the tunnel properties, and result is what the
// scripted tunnel answers when an attempt reaches it.
struct DirectSetup {
    int own;
    std::vector<ClientSpec> participants;
    bool direct = true;
    bool result = false;
};

// Builds an online session that has made no attempt yet. Identity, tunnel properties and the
// scripted answer are set before the participants arrive, so anything the list triggers would
// already see them. The log book is not cleared here, so the exact line lists in the tests also
// show that the setup logs nothing about direct connections.
ScriptedSession directSession(const DirectSetup& setup)
{
    ScriptedSession s = quietScriptedSession();
    s.session->setIdentity(11, 22, setup.own);
    s.session->setTunnelProperties(setup.direct, 6000, 3000, false, false);
    s.tunnel->scriptDirectResult(setup.result);
    s.session->updateState(S::StateJoining);
    receive(s, infoXml(setup.participants));
    // The state is set directly instead of delivering notification 4, because that notice makes
    // participant 2 try on its own. A failed attempt during setup would set the tried flag and
    // turn the test's own call into a no-op.
    s.session->updateState(S::StateOnline);
    // From here on the records and tunnel calls belong to the test alone.
    s.session->clearRecords();
    s.tunnel->clearCalls();
    return s;
}

// Picks the log entries of an attempt out of everything the session logs. An entry is a list of
// strings: the source, the text, then arguments such as address and port, which stay in the result
// so that tests can compare them.
std::vector<Line> directLines(const RecordingLogBook& book)
{
    std::vector<Line> out;
    for (const Line& line : book.lines()) {
        // The size check comes first because an entry may have a single element, and line[1] would
        // then be out of range. Both spellings are needed since find is case-sensitive, and rfind
        // with position 0 matches only at the start of the text.
        if (line.size() >= 2 && line[0] == "SessionManager" &&
            (line[1].find("direct connection") != std::string::npos ||
             line[1].find("Direct connection") != std::string::npos || line[1].rfind("Trying to connect", 0) == 0)) {
            out.push_back(line);
        }
    }
    return out;
}

TEST(SessionDirect, WhichSideWhichAddressAndWhatIsLogged)
{
    const ClientSpec first{1, L"", false, 1, L"192.0.2.7", L"10.0.0.5"};
    const ClientSpec secondSameNat{2, L"", false, 1, L"192.0.2.7", L"10.0.0.6"};
    const ClientSpec secondElsewhere{2, L"", false, 1, L"198.51.100.1", L"10.1.0.6"};
    struct Case {
        const char* name;
        DirectSetup setup;
        std::vector<std::string> tunnel;
        std::vector<Line> lines;
        bool tried;
    };
    const std::vector<Case> cases = {
        {"first listens", {1, {first, secondSameNat}, true, false},
         {"tryDirectConnection listen 6000 3000"},
         {{"SessionManager", "Trying direct connection"},
          {"SessionManager", "Trying to connect as master"},
          {"SessionManager", "Direct connection failed"}},
         true},
        {"second behind the same address takes the internal one", {2, {first, secondSameNat}, true, false},
         {"tryDirectConnection connect 10.0.0.5 6000 4000"},
         {{"SessionManager", "Trying direct connection"},
          {"SessionManager", "Trying to connect as client", "10.0.0.5", "6000"},
          {"SessionManager", "Direct connection failed"}},
         true},
        {"second elsewhere takes the external one, list order aside", {2, {secondElsewhere, first}, true, true},
         {"tryDirectConnection connect 192.0.2.7 6000 4000", "setDataForwarding 0"},
         {{"SessionManager", "Trying direct connection"},
          {"SessionManager", "Trying to connect as client", "192.0.2.7", "6000"},
          {"SessionManager", "Direct connection succeeded"}},
         false},
        {"switched off", {1, {first, secondSameNat}, false, true}, {}, {}, false},
        {"three participants", {1, {first, secondSameNat, {3}}, true, true}, {}, {}, false},
        {"ids 1 and 3", {1, {first, {3}}, true, true}, {}, {}, false},
        {"one participant", {1, {first}, true, true}, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = directSession(c.setup);
        s.session->tryDirectConnection();
        EXPECT_EQ(s.tunnel->calls(), c.tunnel);
        EXPECT_EQ(directLines(*s.book), c.lines);
        // The flag records a failed attempt only. It stays false after a success and also when the
        // conditions kept the session from trying at all.
        EXPECT_EQ(s.session->DirectTried(), c.tried);
    }
}

// Calls the attempt twice on the same session. After a failure the tried flag stops the second
// call before the tunnel and before the first log line; after a success the flag is still clear
// and the whole sequence runs again.
TEST(SessionDirect, AFailureEndsAttemptsASuccessDoesNot)
{
    for (bool result : {false, true}) {
        SCOPED_TRACE(result);
        ScriptedSession s = directSession({1, {{1}, {2}}, true, result});
        s.session->tryDirectConnection();
        // The book keeps growing while the tunnel's calls are cleared, so a repeated attempt shows
        // as twice this count and a suppressed one as the same count.
        const size_t lines = directLines(*s.book).size();
        s.tunnel->clearCalls();
        s.session->tryDirectConnection();
        if (result) {
            EXPECT_EQ(s.tunnel->calls(),
                      (std::vector<std::string>{"tryDirectConnection listen 6000 3000", "setDataForwarding 0"}));
            EXPECT_EQ(directLines(*s.book).size(), 2 * lines);
        } else {
            EXPECT_TRUE(s.tunnel->calls().empty());
            EXPECT_EQ(directLines(*s.book).size(), lines);
        }
    }
}

// The first participant starts when the second joins; any other join that
// leaves three or more closes the direct link.
TEST(SessionDirect, TheFirstParticipantStartsWhenTheSecondJoins)
{
    // The list starts with participant 1 alone, so the session lacks its peer until the update
    // brings id 2.
    ScriptedSession s = directSession({1, {{1}}, true, false});
    receive(s, updateXml({2}));
    EXPECT_EQ(s.tunnel->calls(), std::vector<std::string>{"tryDirectConnection listen 6000 3000"});
    // Taken once, so that both iterators in the search belong to the same sequence.
    const auto records = s.session->records();
    EXPECT_NE(std::find(records.begin(), records.end(), "Event:ClientJoined 2"), records.end());
    s.tunnel->clearCalls();
    // The scripted attempt has just failed, and the close is requested all the same: it follows
    // from the number of participants, not from an established link.
    receive(s, updateXml({3}));
    EXPECT_EQ(s.tunnel->calls(), std::vector<std::string>{"closeDirectConnection"});

    // The second participant does not start on another's join.
    ScriptedSession second = directSession({2, {{1}}, true, false});
    receive(second, updateXml({2}));
    EXPECT_TRUE(second.tunnel->calls().empty());
}

// While the tunnel works, other threads get the session's answers at once,
// and a second trigger does nothing.
TEST(SessionDirect, AccessorsAnswerWhileTheTunnelWorks)
{
    ScriptedSession s = directSession({1, {{1}, {2}}, true, false});
    FComSessionTestDriver* session = s.session.get();
    std::string seen;
    // Runs inside the scripted tunnel call, on the thread that called tryDirectConnection, so
    // whatever the session locks around that call is held at this moment.
    s.tunnel->duringAttempt = [&] {
        // The async policy forces a second thread. A deferred task would run on the calling
        // thread, where a recursive lock held across the tunnel call would go unnoticed.
        auto other = std::async(std::launch::async, [session] {
            std::string out = std::to_string(static_cast<int>(session->State()));
            out += " " + std::to_string(session->Clients().getCount());
            out += " " + std::to_string(session->getClient(2) ? 2 : 0);
            out += " " + std::to_string(session->ClientId());
            // Comes while the first attempt is still in progress and must return without reaching
            // the tunnel. The single entry in the call list below proves it.
            session->tryDirectConnection();
            return out;
        });
        // A wait that only a lock held across the tunnel call could exhaust.
        ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        seen = other.get();
    };
    s.session->tryDirectConnection();
    // State 40 is online, then two participants, client 2 found, and own id 1. The text stays
    // empty if the hook never ran or its assertion ended it early, so this check covers those
    // cases too.
    EXPECT_EQ(seen, "40 2 2 1");
    EXPECT_EQ(s.tunnel->calls(), std::vector<std::string>{"tryDirectConnection listen 6000 3000"});
    EXPECT_TRUE(s.session->DirectTried());
}

// The second participant tries on the notice that completes its join,
// before the step from 25 to 40; the first never does on that notice.
TEST(SessionDirect, OnlineNoticeStartsTheSecondParticipantsAttempt)
{
    for (int own : {1, 2}) {
        SCOPED_TRACE(own);
        // Built by hand instead of with directSession, because the session must still be joining
        // when the notice arrives.
        ScriptedSession s = quietScriptedSession();
        s.session->setIdentity(11, 22, own);
        s.session->setTunnelProperties(true, 6000, 3000, false, false);
        s.session->updateState(S::StateJoining);
        receive(s, infoXml({{1, L"", false, 1, L"192.0.2.7"}, {2, L"", false, 1, L"192.0.2.8"}}));
        s.tunnel->clearCalls();
        s.session->clearRecords();
        // No state has this value, so a hook that never ran cannot pass for a recorded state.
        int stateDuring = -1;
        s.tunnel->duringAttempt = [&] { stateDuring = static_cast<int>(s.session->State()); };
        receive(s, "<SessionNotification><code>4</code></SessionNotification>");
        EXPECT_EQ(s.session->State(), S::StateOnline);
        if (own == 2) {
            EXPECT_EQ(s.tunnel->calls(), std::vector<std::string>{"tryDirectConnection connect 192.0.2.7 6000 4000"});
            // The attempt sees 25 although the session is at 40 once the notice has been handled,
            // so the tunnel call happens inside the transition and code called from it must not
            // expect an online session.
            EXPECT_EQ(stateDuring, static_cast<int>(S::StateJoining));
        } else {
            EXPECT_TRUE(s.tunnel->calls().empty());
        }
    }
}

// A join reply without bUseDirect forbids the link for this session.
TEST(SessionDirect, JoinReplyCanForbidTheAttempt)
{
    ScriptedSession s = quietScriptedSession();
    s.session->setTunnelProperties(true, 6000, 3000, false, false);
    s.session->updateState(S::StateOffline);
    s.session->open(L"v", L"c", 5, L"p", nullptr, nullptr, 0, L"u", nullptr, nullptr);
    s.session->updateState(S::StateJoining);
    // The own client id starts at 0, and the reply below assigns it.
    s.session->setIdentity(4711, 0, 0);
    receive(s, "<SessionConnectReply><base><bSuccess>true</bSuccess></base><iClientId>2</iClientId>"
               "</SessionConnectReply>");
    // Participant 2 is the side that tries on notice 4. Without this id the missing attempt would
    // prove nothing.
    ASSERT_EQ(s.session->ClientId(), 2);
    // The switch was on in the tunnel properties above, so an element that is absent from the
    // reply counts as false and overrides it.
    EXPECT_FALSE(s.session->DirectConnectionAllowed());
    s.session->updateState(S::StateJoining);
    receive(s, infoXml({{1}, {2}}));
    s.tunnel->clearCalls();
    receive(s, "<SessionNotification><code>4</code></SessionNotification>");
    // Only attempts are ruled out. Other tunnel calls may follow the notice, hence the prefix test
    // instead of an empty list.
    for (const std::string& call : s.tunnel->calls()) {
        EXPECT_EQ(call.rfind("tryDirectConnection", 0), std::string::npos) << call;
    }
    EXPECT_TRUE(directLines(*s.book).empty());
}

}  // namespace
