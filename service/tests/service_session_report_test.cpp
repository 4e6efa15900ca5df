// The login sessions' state values: nine per session in list order, the
// connection kind from the session's properties or the service's client
// records, the withdrawal after a log-out, and which addresses are local.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KmoStateReport.h"
#include "state_report_support.h"

using namespace StateReportTest;

namespace {

// The order is part of what is tested: sessionPairs joins entry i here with value i, and the
// log-out test builds its withdrawal lines from the same sequence.
const wchar_t* const Names[] = {L"ID",           L"Username",       L"Userdomain",
                                L"Type",         L"ClientName",     L"ComputerName",
                                L"InitialProgram", L"InitialProgramDescription", L"UserDisplayName"};

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// Copies the report into plain wide-string pairs, so that one comparison covers keys, values and
// order together.
Pairs pairsOf(const KmoStateValues& values)
{
    Pairs pairs;
    for (const auto& value : values) {
        pairs.emplace_back(value.key.c_str(), value.value.c_str());
    }
    return pairs;
}

// The nine values of one session in their order.
Pairs sessionPairs(const std::wstring& id, const std::wstring& user, const std::wstring& type = L"",
                   const std::wstring& client = L"", const std::wstring& computer = L"")
{
    // The positions follow Names. The fixed empty texts stand for the domain, the initial program,
    // its description and the display name: such keys are expected in the report with an empty
    // value, not left out.
    const std::wstring values[] = {id, user, L"", type, client, computer, L"", L"", L""};
    Pairs pairs;
    // The bound has to equal the length of both Names and values; a tenth name needs all three
    // changed.
    for (size_t i = 0; i < 9; ++i) {
        pairs.emplace_back(L"Session[" + id + L"]." + Names[i], values[i]);
    }
    return pairs;
}

// Returns the first match. An absent key gives "(missing)", so a test that expects an empty value
// fails when the key itself is not there.
std::wstring valueOf(const Pairs& pairs, const std::wstring& key)
{
    for (const auto& pair : pairs) {
        if (pair.first == key) {
            return pair.second;
        }
    }
    return L"(missing)";
}

// Holds one service over a scripted login list, scripted adapters and a clock that moves only when
// a test moves it. Tests change the inputs first and then ask for the values.
struct SessionReport : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n")));
        platform.setStateReaderClock(&clock);
        service = std::make_unique<ReportingService>(host, platform);
    }
    // Replaces the whole list, so a log-out is played by passing a list without that session.
    void sessions(std::vector<FSysInfoSession> list)
    {
        platform.change([&list](ProbePlatform::Probes& p) { p.sessions = std::move(list); });
    }
    // Adds one client record. The process value is 4242 each time, so records differ only in their
    // session number and name.
    void client(int session, const wchar_t* name)
    {
        _KmoProcessInfo info;
        info.m_value = 4242;
        service->addSubProcess(info, SubProcess::ClientInSession, session, name, L"");
    }
    Pairs values() { return pairsOf(service->sessionStateValues()); }

    // Members are destroyed in reverse order: the service goes first, while the clock, host,
    // platform and root it was set up with still exist.
    ServiceRoot root;
    ProbePlatform platform;
    ServiceTestContainer host{root};
    SteppedClock clock;
    std::unique_ptr<ReportingService> service;
};

}  // namespace

TEST_F(SessionReport, TwoLoginsGiveEighteenValuesInListOrder)
{
    sessions({loginSession(L"501", L"alice"), loginSession(L"733", L"bob")});
    Pairs expected = sessionPairs(L"501", L"alice");
    const Pairs second = sessionPairs(L"733", L"bob");
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(values(), expected);
    // With nobody logged in the report is empty, rather than nine keys with blank values.
    sessions({});
    EXPECT_TRUE(values().empty());
}

TEST_F(SessionReport, ClientRecordsMakeTheSessionKalmosTheLaterDeciding)
{
    sessions({loginSession(L"501", L"alice", {{L"WTSClientProtocolType", L"ICA"}}), loginSession(L"733", L"bob"),
              loginSession(L"12ab", L"carol")});
    // Before any client record exists, the session's own protocol property passes through as its
    // type.
    EXPECT_EQ(valueOf(values(), L"Session[501].Type"), L"ICA");
    client(-1, L"console-user");  // the console's id is -1 here: no session matches
    client(501, L"uid-1000");
    client(733, L"uid-1001");
    client(501, L"uid-1002");
    client(12, L"uid-1003");
    const Pairs pairs = values();
    EXPECT_EQ(valueOf(pairs, L"Session[501].Type"), L"Kalmo");
    // Session 501 has two records, uid-1000 and then uid-1002; the later one gives the name. Its
    // type has also changed from ICA to Kalmo, so a record outranks that property.
    EXPECT_EQ(valueOf(pairs, L"Session[501].ClientName"), L"uid-1002");
    // A client record fills only the client name; the computer name stays empty.
    EXPECT_EQ(valueOf(pairs, L"Session[501].ComputerName"), L"");
    EXPECT_EQ(valueOf(pairs, L"Session[733].ClientName"), L"uid-1001");
    // "12ab" is the number 12 for matching; its keys keep the whole text.
    EXPECT_EQ(valueOf(pairs, L"Session[12ab].ID"), L"12ab");
    EXPECT_EQ(valueOf(pairs, L"Session[12ab].Type"), L"Kalmo");
    EXPECT_EQ(valueOf(pairs, L"Session[12ab].ClientName"), L"uid-1003");
}

TEST_F(SessionReport, RdpSessionsAndTheirClientAddress)
{
    platform.scriptAdapters({{"10.20.30.40", "eth0", "02:00:00:00:00:0a"}});
    struct Case {
        const wchar_t* address;
        const wchar_t* type;
    };
    const Case cases[] = {{L"TCP: 127.0.0.1", L"RDP-Kalmo"}, {L"127.0.0.1", L"RDP"},
                          {L"TCP: 10.20.30.40", L"RDP-Kalmo"}, {L"TCP: 10.20.30.41", L"RDP"},
                          {L"TCP:127.0.0.1", L"RDP"},          {L"", L"RDP"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sessions({loginSession(L"501", L"alice",
                               {{L"WTSClientProtocolType", L"RDP"},
                                {L"WTSClientName", L"laptop"},
                                {L"WTSClientAddress", c.address},
                                {L"WTSDomainName", L"HOME"}})});
        client(501, L"uid-1000");  // an RDP session keeps its kind
        const Pairs pairs = values();
        EXPECT_EQ(valueOf(pairs, L"Session[501].Type"), c.type);
        EXPECT_EQ(valueOf(pairs, L"Session[501].ComputerName"), L"laptop");
        // Neither the record's uid-1000 nor the property's "laptop" appears here: for RDP the
        // property goes to ComputerName.
        EXPECT_EQ(valueOf(pairs, L"Session[501].ClientName"), L"");
        EXPECT_EQ(valueOf(pairs, L"Session[501].Userdomain"), L"HOME");
    }
}

TEST_F(SessionReport, OnlyTheLocalHostAndAdapterAddressesAreLocal)
{
    platform.scriptAdapters({{"192.168.7.9", "eth0", "02:00:00:00:00:0b"}});
    for (const wchar_t* address : {L"::1", L"localhost", L"10.0.0.1", L"127.0.0.2", L""}) {
        EXPECT_FALSE(service->isLocalIP(FGStr<wchar_t>(address))) << address;
    }
    EXPECT_TRUE(service->isLocalIP(FGStr<wchar_t>(L"127.0.0.1")));
    EXPECT_TRUE(service->isLocalIP(FGStr<wchar_t>(L"192.168.7.9")));
}

TEST_F(SessionReport, AdaptersAreReadAgainOnlyAfterTenMinutes)
{
    platform.scriptAdapters({{"10.1.2.3", "eth0", ""}});
    // This first question reads the adapters and starts the ten minutes.
    EXPECT_TRUE(service->isLocalIP(FGStr<wchar_t>(L"10.1.2.3")));
    platform.scriptAdapters({{"10.4.5.6", "eth0", ""}});
    EXPECT_FALSE(service->isLocalIP(FGStr<wchar_t>(L"10.4.5.6")));
    // 599 seconds still answer from the old list; one more second makes 600, and the list is read
    // again at exactly that age.
    clock.advance(599 * 1000);
    EXPECT_FALSE(service->isLocalIP(FGStr<wchar_t>(L"10.4.5.6")));
    clock.advance(1000);
    EXPECT_TRUE(service->isLocalIP(FGStr<wchar_t>(L"10.4.5.6")));
    // The new list replaces the old one instead of adding to it.
    EXPECT_FALSE(service->isLocalIP(FGStr<wchar_t>(L"10.1.2.3")));
    // A list that cannot be read leaves only the local host for ten minutes.
    platform.scriptAdapters({{"10.7.7.7", "eth0", ""}}, true);
    clock.advance(600 * 1000);
    EXPECT_FALSE(service->isLocalIP(FGStr<wchar_t>(L"10.4.5.6")));
    platform.scriptAdapters({{"10.7.7.7", "eth0", ""}});
    EXPECT_FALSE(service->isLocalIP(FGStr<wchar_t>(L"10.7.7.7")));
    clock.advance(600 * 1000);
    EXPECT_TRUE(service->isLocalIP(FGStr<wchar_t>(L"10.7.7.7")));
}

TEST_F(SessionReport, LogoutWithdrawsTheSessionsNineKeys)
{
    sessions({loginSession(L"501", L"alice"), loginSession(L"733", L"bob")});
    service->replyGood();
    // The reader has to be waiting on the stepped clock before the first tick.
    ASSERT_TRUE(clock.waitForReader());
    service->takeUpdates();
    service->onServiceConnect(L"enable(1):session", L"");
    ASSERT_TRUE(clock.tick());
    auto states = service->takeStates();
    ASSERT_EQ(states.size(), 1u);
    // Two sessions with nine keys each give 18 added entries, all in one message.
    EXPECT_EQ(std::count(states[0].begin(), states[0].end(), L'+'), 18);
    sessions({loginSession(L"501", L"alice")});
    ASSERT_TRUE(clock.tick(2));
    std::wstring withdrawn;
    for (const wchar_t* name : Names) {
        // A withdrawal is a minus sign and the key without a value. Lines are joined by CR LF,
        // with none after the last.
        withdrawn += std::wstring(withdrawn.empty() ? L"" : L"\r\n") + L"-Session[733]." + name;
    }
    // Comparing with a one-element list also proves that the unchanged session 501 sends nothing
    // again.
    EXPECT_EQ(service->takeStates(), std::vector<std::wstring>{withdrawn});
    sessions({});
    ASSERT_TRUE(clock.tick(2));
    states = service->takeStates();
    ASSERT_EQ(states.size(), 1u);
    // rfind with position 0 tests only the start of the text. Session 501 was still reported until
    // now, so its keys are withdrawn in turn.
    EXPECT_EQ(states[0].rfind(L"-Session[501].ID\r\n", 0), 0u);
}
