// The service pipe's byte forms: the name tables, the writer's golden bytes,
// the number rule, the element cutter over every split, and the reader.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KRSCtrl.h"
#include "KRSMessage.h"
#include "KmoHostServiceCtrl.h"
#include "remote_support.h"

using namespace FSpace;

namespace {

// Folds every row, as "constant=text" and a newline, into one number, byte by byte with xor then
// multiply, wrapping at 64 bits. Each step builds on the last, so a renamed constant, a changed
// text or two swapped rows give another sum. The sums expected below hold only for this start
// value, this multiplier and this row form.
uint64_t tableChecksum(const KRSCtrl::NameRow* rows, size_t count)
{
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < count; ++i) {
        const std::string row = std::string(rows[i].constant) + "=" + rows[i].text + "\n";
        for (unsigned char c : row) {
            hash = (hash ^ c) * 1099511628211ull;
        }
    }
    return hash;
}

std::string text(const FMStr<char>& out)
{
    return std::string(out.c_str(), static_cast<size_t>(out.length()));
}

std::string narrowed(const wchar_t* wide)
{
    std::string out;
    for (; *wide != 0; ++wide) {
        out.push_back(static_cast<char>(*wide));
    }
    return out;
}

TEST(ServiceNames, TablesHoldTheVocabularyInOrder)
{
    ASSERT_EQ(KRSCtrl::ClientNameCount, 32u);
    ASSERT_EQ(KRSCtrl::ServiceNameCount, 36u);
    // One sum pins a whole table: names, texts and order. An intended change to a table needs a
    // new number here and, if rows were added or removed, a new count above.
    EXPECT_EQ(tableChecksum(KRSCtrl::ClientNames, KRSCtrl::ClientNameCount), 9391083219973574394ull);
    EXPECT_EQ(tableChecksum(KRSCtrl::ServiceNames, KRSCtrl::ServiceNameCount), 3413791211700806446ull);
    // The named constants are the tables' texts.
    const std::vector<std::pair<const char*, std::string>> constants = {
        {"Pipe_RemoteClient", narrowed(KRSCtrl::Pipe_RemoteClient)},
        {"Pipe_RemoteServer", narrowed(KRSCtrl::Pipe_RemoteServer)},
        {"Tag_GetStatus", KRSCtrl::Tag_GetStatus}, {"Tag_Status", KRSCtrl::Tag_Status},
        {"Tag_Proxy", KRSCtrl::Tag_Proxy}, {"Tag_GetServerStatus", KRSCtrl::Tag_GetServerStatus},
        {"Tag_ServerStatus", KRSCtrl::Tag_ServerStatus}, {"Tag_RegisterAgent", KRSCtrl::Tag_RegisterAgent},
        {"Tag_UnregisterAgent", KRSCtrl::Tag_UnregisterAgent}, {"Tag_RequestResult", KRSCtrl::Tag_RequestResult},
        {"Tag_ClientLauched", KRSCtrl::Tag_ClientLauched}, {"Attr_ProcessID", KRSCtrl::Attr_ProcessID},
        {"Tag_Pause", KRSCtrl::Tag_Pause}, {"Tag_Continue", KRSCtrl::Tag_Continue},
        {"Tag_RebootSystem", KRSCtrl::Tag_RebootSystem}, {"Attr_SessionID", KRSCtrl::Attr_SessionID},
        {"Attr_UserID", KRSCtrl::Attr_UserID}, {"Attr_RequestData", KRSCtrl::Attr_RequestData},
        {"Attr_StatusCode", KRSCtrl::Attr_StatusCode}, {"Attr_Name", KRSCtrl::Attr_Name},
        {"Attr_Value", KRSCtrl::Attr_Value}, {"Attr_Server", KRSCtrl::Attr_Server},
        {"Attr_Version", KRSCtrl::Attr_Version}, {"Attr_LastError", KRSCtrl::Attr_LastError},
        {"Attr_SubProcessSessions", KRSCtrl::Attr_SubProcessSessions},
        {"Attr_RemoteRegistrationName", KRSCtrl::Attr_RemoteRegistrationName}, {"Attr_Time", KRSCtrl::Attr_Time},
        {"Attr_Priority", KRSCtrl::Attr_Priority}, {"Tag_ServiceCommand", KRSCtrl::Tag_ServiceCommand},
        {"Attr_Command", KRSCtrl::Attr_Command}, {"Attr_Parameters", KRSCtrl::Attr_Parameters},
        {"Attr_Executable", KRSCtrl::Attr_Executable}, {"Tag_RemoteAccess", KRSCtrl::Tag_RemoteAccess},
        {"Attr_RemoteAccessIntervalEnabled", KRSCtrl::Attr_RemoteAccessIntervalEnabled},
        {"Attr_RemoteAccessFrom", KRSCtrl::Attr_RemoteAccessFrom},
        {"Attr_RemoteAccessUntil", KRSCtrl::Attr_RemoteAccessUntil}, {"Tag_LockedStatus", KRSCtrl::Tag_LockedStatus},
        {"Attr_Locked", KRSCtrl::Attr_Locked}, {"Cmd_ExecuteProcess", KRSCtrl::Cmd_ExecuteProcess},
    };
    auto lookup = [](const KRSCtrl::NameRow* rows, size_t count, const char* constant) -> const char* {
        for (size_t i = 0; i < count; ++i) {
            if (std::strcmp(rows[i].constant, constant) == 0) {
                return rows[i].text;
            }
        }
        return nullptr;
    };
    for (const auto& [name, value] : constants) {
        const char* client = lookup(KRSCtrl::ClientNames, KRSCtrl::ClientNameCount, name);
        const char* service = lookup(KRSCtrl::ServiceNames, KRSCtrl::ServiceNameCount, name);
        // A constant may stand in one table or both, but one in neither would otherwise slip
        // through unchecked. The null tests below are needed because comparing a std::string with
        // a null char pointer is undefined.
        ASSERT_TRUE(client != nullptr || service != nullptr) << name;
        if (client != nullptr) {
            EXPECT_EQ(value, client) << name;
        }
        if (service != nullptr) {
            EXPECT_EQ(value, service) << name;
        }
    }
    // The wire's spellings stay as the service knows them.
    EXPECT_STREQ(KRSCtrl::Tag_ClientLauched, "ClientLauched");
    EXPECT_STREQ(KRSCtrl::Attr_RemoteAccessIntervalEnabled, "RemoteIntervalEnabled");
}

TEST(ServiceMessageWriter, GoldenBytes)
{
    FMStr<char> status0;
    // A request number of 0 is left out altogether, while the 7 below is written as RequestData.
    // The length counts the 13 characters and no terminator.
    KRSWriteBodiless(status0, KRSCtrl::Tag_GetStatus, 0);
    EXPECT_EQ(text(status0), "<GetStatus />");
    EXPECT_EQ(status0.length(), 13);

    FMStr<char> status7;
    KRSWriteBodiless(status7, KRSCtrl::Tag_GetStatus, 7);
    EXPECT_EQ(text(status7), "<GetStatus RequestData=\"7\" />");
    EXPECT_EQ(status7.length(), 29);

    KRSAttributes registration;
    registration.add(KRSCtrl::Attr_SessionID, "1234");
    registration.add(KRSCtrl::Attr_UserID, "alice");
    registration.add(KRSCtrl::Attr_ProcessID, "4321");
    registration.add(KRSCtrl::Attr_RequestData, "1");
    FMStr<char> agent;
    KRSWriteOpenClose(agent, KRSCtrl::Tag_RegisterAgent, registration);
    EXPECT_EQ(text(agent),
              "<RegisterAgent SessionID=\"1234\" UserID=\"alice\" ProcessID=\"4321\" RequestData=\"1\"></RegisterAgent>");

    // An empty user is no attribute; a repeated key keeps its place.
    KRSAttributes noUser;
    noUser.add(KRSCtrl::Attr_SessionID, "7");
    noUser.add(KRSCtrl::Attr_UserID, "");
    noUser.add(KRSCtrl::Attr_RequestData, "0");
    // The second SessionID replaces the value 7 but stays in first place, so 8 is written before
    // RequestData. That "0" is written too: leaving out a zero is the rule of KRSWriteBodiless,
    // not of the attribute list.
    noUser.add(KRSCtrl::Attr_SessionID, "8");
    FMStr<char> unnamed;
    KRSWriteOpenClose(unnamed, KRSCtrl::Tag_UnregisterAgent, noUser);
    EXPECT_EQ(text(unnamed), "<UnregisterAgent SessionID=\"8\" RequestData=\"0\"></UnregisterAgent>");

    KRSAttributes escaped;
    // The double quote and both angle brackets become numeric references and the ampersand its
    // named one, while the apostrophe and the two bytes above 127 pass unchanged. Values are
    // written between double quotes, so an apostrophe cannot end one.
    escaped.add(KRSCtrl::Attr_UserID, "a\"b&c<d>e'f\xc3\xa9");
    FMStr<char> marked;
    KRSWriteOpenClose(marked, KRSCtrl::Tag_ClientLauched, escaped);
    EXPECT_EQ(text(marked), "<ClientLauched UserID=\"a&#34;b&amp;c&#60;d&#62;e'f\xc3\xa9\"></ClientLauched>");
}

TEST(ServiceMessageReader, NumberRule)
{
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // The rule is one optional minus, then digits up to the first other character, with the result
    // taken modulo 2^32. For -4294967297 the digits leave 1, and minus 1 is 4294967295. A leading
    // space or plus ends the reading at once and gives 0.
    const Case cases[] = {
        {"", 0},       {"12ab", 12},         {"-3", static_cast<uint32_t>(-3)},
        {"-", 0},      {"ab", 0},            {"-5", 4294967291u},
        {"4294967295", 4294967295u},         {"4294967296", 0},  // wraps at 32 bits
        {"-4294967297", 4294967295u},        {" 7", 0},          {"+7", 0},
        {"00042", 42}, {"99999999999999999999", static_cast<uint32_t>(1661992959u)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KRSReadNumber(c.text, static_cast<long>(std::strlen(c.text))), c.expected) << c.text;
    }
    EXPECT_EQ(KRSReadNumber(nullptr, 3), 0u);
    // The length bounds the reading, not a terminator: two of the three digits are read.
    EXPECT_EQ(KRSReadNumber("123", 2), 12u);
}

// Copies each element inside the callback, so nothing here relies on the pointer after the
// callback returns. Unfinished bytes stay in the cutter, so calls with the same cutter continue
// one stream.
std::vector<std::string> cutAll(KRSElementCutter& cutter, const std::string& bytes)
{
    std::vector<std::string> out;
    cutter.append(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()),
                  [&](const char* element, long length) { out.emplace_back(element, static_cast<size_t>(length)); });
    return out;
}

TEST(ServiceElementCutter, EverySplitGivesTheSameElements)
{
    // Packed with what can mislead a cutter: text before the first element, angle brackets inside
    // quoted values, self-closed children in an open parent, a newline between elements, and a
    // close tag right behind its open tag.
    const std::string stream =
        "junk <Status Value=\"online\" Server=\"a>b\" Time='x<y'><Proxy Name=\"p\" /><Proxy Name=\"q\" /></Status>"
        "\n<RequestResult RequestData=\"3\" StatusCode=\"0\"></RequestResult><GetStatus />";
    const std::vector<std::string> expected = {
        "<Status Value=\"online\" Server=\"a>b\" Time='x<y'><Proxy Name=\"p\" /><Proxy Name=\"q\" /></Status>",
        "<RequestResult RequestData=\"3\" StatusCode=\"0\"></RequestResult>",
        "<GetStatus />",
    };
    // Runs to size() inclusive, so the first and the last round hand over one empty piece and the
    // whole stream in the other.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        KRSElementCutter cutter;
        std::vector<std::string> got = cutAll(cutter, stream.substr(0, cut));
        const std::vector<std::string> rest = cutAll(cutter, stream.substr(cut));
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got, expected) << "cut at " << cut;
        EXPECT_EQ(cutter.pending(), 0);
    }
    // Byte by byte as well.
    KRSElementCutter single;
    std::vector<std::string> got;
    for (char c : stream) {
        const std::vector<std::string> more = cutAll(single, std::string(1, c));
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, expected);
}

TEST(ServiceElementCutter, StrayAndUnfinishedPieces)
{
    KRSElementCutter cutter;
    // A stray close tag, a declaration and a comment are skipped.
    EXPECT_EQ(cutAll(cutter, "</Status><?xml version=\"1.0\"?><!-- x --><A />"), std::vector<std::string>{"<A />"});
    // Half an element waits.
    EXPECT_TRUE(cutAll(cutter, "<Status Value=\"onl").empty());
    EXPECT_GT(cutter.pending(), 0);
    EXPECT_EQ(cutAll(cutter, "ine\"></Status>"), std::vector<std::string>{"<Status Value=\"online\"></Status>"});
}

TEST(ServiceElementCutter, BoundDropsWhatNeverCompletes)
{
    KRSElementCutter cutter;
    std::string open = "<Status Value=\"x\">";
    // The text alone is as long as the bound, so together with the open tag before it the element
    // must exceed it. The close tag never arrives, and without a bound the buffer would grow with
    // the stream.
    open += std::string(KRSElementCutter::MaxPending, 'a');
    EXPECT_TRUE(cutAll(cutter, open).empty());
    EXPECT_EQ(cutter.drops(), 1);
    EXPECT_LT(cutter.pending(), KRSElementCutter::MaxPending);
    // After a drop the cutter starts afresh with the next element.
    cutter = KRSElementCutter();
    EXPECT_TRUE(cutAll(cutter, std::string(5 * 1024 * 1024, '<')).empty());
    EXPECT_LT(cutter.pending(), KRSElementCutter::MaxPending);
    KRSElementCutter fresh;
    EXPECT_TRUE(cutAll(fresh, "<A x=\"" + std::string(70000, 'b')).empty());
    EXPECT_EQ(fresh.drops(), 1);
    // The tail of the dropped tag begins with a quote. After the drop it is skipped as stray text;
    // taken as the start of a quoted value, it would swallow the element behind it.
    EXPECT_EQ(cutAll(fresh, "\" /><B />"), std::vector<std::string>{"<B />"});
}

TEST(ServiceElementCutter, ABareLessThanInATagStartsTheTagAgain)
{
    // A tag that never ended would otherwise swallow the element after it.
    KRSElementCutter cutter;
    // Only a less-than sign outside quotes starts the tag again: the junk before A is thrown away,
    // while the one in A's quoted value is kept as data.
    EXPECT_EQ(cutAll(cutter, "<junk without end<A x=\"<1>\"/><B></B>"),
              (std::vector<std::string>{"<A x=\"<1>\"/>", "<B></B>"}));
    // Inside an open element the abandoned tag does not count as a child that needs closing, so
    // the close of C still ends C. Its bytes remain in the element, which is handed on as it came.
    EXPECT_EQ(cutAll(cutter, "<C><broken <D/></C>"), std::vector<std::string>{"<C><broken <D/></C>"});
    EXPECT_EQ(cutAll(cutter, "<" + std::string(60000, 'g')), std::vector<std::string>{});
    EXPECT_EQ(cutAll(cutter, "<E/>"), std::vector<std::string>{"<E/>"});
}

TEST(ServiceElementReader, AttributesAndChildren)
{
    KRSElement element;
    const std::string bytes =
        "<Status Value=\"online\" Value=\"paused\" Server=\"s&amp;1&#34;&#60;&#62;\" Version='2'>"
        "<Proxy Name=\"a\" Value=\"active\" /><Other /><Proxy Name=\"b\" Value=\"inactive\" /></Status>";
    ASSERT_TRUE(element.load(bytes.data(), static_cast<long>(bytes.size())));
    EXPECT_EQ(element.name, "Status");
    EXPECT_EQ(element.attribute("Value"), "online");  // the first of two
    EXPECT_EQ(element.attribute("Server"), "s&1\"<>");
    EXPECT_EQ(element.attribute("Version"), "2");
    EXPECT_EQ(element.attribute("Missing"), "");
    // Children of other names are kept too, so Other takes index 1 and b is at 2. The size is
    // asserted first because the lines below index into the vector.
    ASSERT_EQ(element.children.size(), 3u);
    EXPECT_EQ(element.children[0].attribute("Name"), "a");
    EXPECT_EQ(element.children[2].attribute("Value"), "inactive");

    // The last one is a well-formed open tag without its close, which fails as well. Only the
    // return value is checked, not what a failed load leaves in element.
    for (const char* broken : {"", "<", "plain text", "<A", "<A x=\"1\">"}) {
        EXPECT_FALSE(element.load(broken, static_cast<long>(std::strlen(broken)))) << broken;
    }
}

// The pipe client's reading of whole elements, without a connection.
class ElementDispatch : public ::testing::Test {
protected:
    // Goes straight to handleElement, past the cutter, so each call must bring one whole element
    // unless the test means to send a broken one.
    void feed(const std::string& element) { ctrl.handleElement(element.data(), static_cast<long>(element.size())); }

    remotetest::RemoteRoot root;
    KmoHostServiceCtrl ctrl{false};
    // Bound to ctrl, so it has to be declared after it: members are built in this order and
    // destroyed in reverse.
    remotetest::CtrlEvents events{ctrl};
};

TEST_F(ElementDispatch, StatusValues)
{
    struct Case {
        const char* element;
        int status;
        uint32_t requestID;
    };
    // Online is 0, offline 1 and paused 2. The text must match exactly: another case, a trailing
    // space, an empty or a missing value all read as offline. RequestData follows the number rule,
    // so -5 arrives as 4294967296 - 5 = 4294967291, and a missing one as 0.
    const Case cases[] = {
        {"<Status Value=\"online\"></Status>", 0, 0},
        {"<Status Value=\"paused\" RequestData=\"9\"></Status>", 2, 9},
        {"<Status Value=\"offline\"></Status>", 1, 0},
        {"<Status Value=\"Online\"></Status>", 1, 0},
        {"<Status Value=\"online \"></Status>", 1, 0},
        {"<Status></Status>", 1, 0},
        {"<Status Value=\"\" RequestData=\"-5\" />", 1, 4294967291u},
    };
    for (const Case& c : cases) {
        feed(c.element);
    }
    ASSERT_EQ(events.statuses.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(events.statuses[i].status, cases[i].status) << cases[i].element;
        EXPECT_EQ(events.statuses[i].requestID, cases[i].requestID) << cases[i].element;
    }
}

TEST_F(ElementDispatch, StatusTextsAndProxies)
{
    feed("<Status Value=\"online\" Server=\"srv\" LastError=\"e&#34;\" Version=\"15.1\" RemoteRegistrationName=\"desk\">"
         "<Proxy Name=\"p1\" Value=\"active\" /><Proxy Name=\"p2\" Value=\"inactive\" /></Status>");
    ASSERT_EQ(events.statuses.size(), 1u);
    const auto& s = events.statuses[0];
    EXPECT_EQ(s.server, L"srv");
    EXPECT_EQ(s.lastError, L"e\"");
    EXPECT_EQ(s.version, L"15.1");
    EXPECT_EQ(s.registration, L"desk");
    EXPECT_EQ(s.proxyNames, (std::vector<std::wstring>{L"p1", L"p2"}));
    EXPECT_EQ(s.proxyActive, (std::vector<bool>{true, false}));
    // Bytes above 127 widen unit by unit, never sign-extended.
    feed("<Status Server=\"\xc3\xa9\"></Status>");
    ASSERT_EQ(events.statuses.size(), 2u);
    EXPECT_EQ(events.statuses[1].server, std::wstring({wchar_t(0xc3), wchar_t(0xa9)}));
}

TEST_F(ElementDispatch, OtherElements)
{
    feed("<RequestResult RequestData=\"4\" StatusCode=\"-1\"></RequestResult>");
    // Still reported, with request number 0, rather than ignored for its missing attributes.
    feed("<RequestResult></RequestResult>");
    feed("<ServerStatus RequestData=\"2\" Value=\"up\" LastError=\"none\" />");
    feed("<ServiceCommand Command=\"ExecuteProcess\" Executable=\"&#34;/a b.app&#34;\" Parameters=\"/sessionid:1\">"
         "</ServiceCommand>");
    // Ignored: the status request, unknown names, broken bytes.
    feed("<GetStatus />");
    feed("<Unknown Value=\"online\" />");
    feed("<Status");
    ASSERT_EQ(events.results.size(), 2u);
    EXPECT_EQ(events.results[0].requestID, 4u);
    EXPECT_EQ(events.results[0].statusCode, 4294967295u);
    EXPECT_EQ(events.results[1].requestID, 0u);
    ASSERT_EQ(events.proxies.size(), 1u);
    EXPECT_EQ(events.proxies[0].first, 2u);
    EXPECT_EQ(events.proxies[0].second, L"up");
    ASSERT_EQ(events.commands.size(), 1u);
    EXPECT_EQ(events.commands[0], (std::vector<std::wstring>{L"ExecuteProcess", L"\"/a b.app\"", L"/sessionid:1"}));
    // The unknown element carries the value "online", which must not pass for a status: the
    // element's name decides.
    EXPECT_TRUE(events.statuses.empty());
}

TEST(SubProcessSessions, Matching)
{
    struct Case {
        const wchar_t* text;
        int32_t own;
        bool running;
        const wchar_t* user;
    };
    // Items are session:user, separated by commas. The first one whose session is the own number
    // or -1 wins: with 777, "501:alice,-1:bob" gives bob, and in "777:x,-1:bob" the earlier x
    // wins. The session is read up to the first character that is no digit, so 12ab is 12.
    const Case cases[] = {
        {L"501:alice,-1:bob", 777, true, L"bob"},
        {L"501:alice,777:carol", 777, true, L"carol"},
        {L"777:x,-1:bob", 777, true, L"x"},  // the first match counts
        {L"", 777, false, L""},
        {L",,", 777, false, L""},
        {L"777", 777, true, L""},           // no ':' gives an empty user
        {L"501:alice", 777, false, L""},
        {L"501:a:b", 501, true, L"a:b"},    // the first ':' splits
        {L":ghost", 0, true, L"ghost"},     // an empty session reads 0
        {L"12ab:eve", 12, true, L"eve"},
        {L"501:alice", -1, false, L""},     // no own session: only -1 items
    };
    for (const Case& c : cases) {
        _KRServiceInfo info;
        // Filled beforehand, so the cases that expect an empty user prove that the parser clears
        // the old name instead of leaving it.
        info.subProcessUser = L"stale";
        KmoHostServiceCtrl::parseSubProcessSessions(info, FGStr<wchar_t>(c.text), c.own);
        EXPECT_EQ(info.subProcessRunning, c.running) << c.text;
        EXPECT_EQ(std::wstring(info.subProcessUser.c_str()), c.user) << c.text;
    }
}

}  // namespace
