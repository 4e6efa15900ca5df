// Invitation texts filled from a session: the coded session number, the
// order of the placeholder steps, links from the session's bases or the
// caller's templates, customer fields, and the bound on the text's growth.

#include "FComMailMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

std::wstring str(const FGStr<wchar_t>& text) { return text.str() != nullptr ? std::wstring(text.str()) : std::wstring(); }

// A session with a number, a password (given by the open request) and,
// when asked, URL bases and customer fields.
ScriptedSession invitingSession(int number, const wchar_t* password)
{
    ScriptedSession s = makeScriptedSession();
    s.session->setIdentity(number, 99, 1);
    s.session->updateState(FComSession::StateOffline);
    EXPECT_TRUE(s.session->open(L"v", L"c", 10, password, nullptr, nullptr, 0, L"mod", nullptr, nullptr));
    EXPECT_EQ(str(s.session->getPassword()), password != nullptr ? password : L"");
    return s;
}

std::wstring fill(FComSession* session, const wchar_t* body, const wchar_t* client = nullptr,
                  const wchar_t* web = nullptr, const wchar_t* info = nullptr, const wchar_t* number = nullptr)
{
    FGStr<wchar_t> out(L"previous");
    EXPECT_TRUE(FComMailMessage::prepareInvitationMessage(session, out, L"subject %1", body, client, web, info, number));
    return str(out);
}

}  // namespace

TEST(InvitationText, CodedSessionNumbers)
{
    struct Case {
        const wchar_t* number;
        const wchar_t* coded;
    } cases[] = {
        {L"123456789", L"1234567891c"},
        {L"0", L"06f"},
        // The check value is over the uncoded text; "-" itself is escaped.
        {L"987-654", L"987-2d654b3"},
        {L"12 34", L"12-203429"},
        {L"", L""},
        // The check value is escaped like any other byte: 63 + '+' = 0x6a.
        {L"+", L"-2b6a"},
        // 63 + 0xa6 = 0xe5; the byte above 0x7f stays a byte.
        {L"\u00a6", L"\u00a6e5"},
        // Narrowing keeps the low byte: U+0141 is 0x41, "A".
        {L"\u0141", L"A80"},
        // Every one of the 21 specials.
        {L"!#$%&'()*+,/:;=?@[] \\",
         L"-21-23-24-25-26-27-28-29-2a-2b-2c-2f-3a-3b-3d-3f-40-5b-5d-20-5c"
         L"7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str(FComMailMessage::codedSessionNumber(c.number)), c.coded) << std::string(c.number, c.number + wcslen(c.number));
    }
}

TEST(InvitationText, SessionNumberComesFromTheCallerOrTheSession)
{
    struct Case {
        int sessionNumber;
        const wchar_t* given;
        const wchar_t* expected;
    } cases[] = {
        {123456789, nullptr, L"123456789|pw|1234567891c|"},
        {0, nullptr, L"0|pw|06f|"},
        {-42, nullptr, L"-42|pw|-2d42d2|"},
        {123456789, L"987-654", L"987-654|pw|987-2d654b3|"},
        // An empty text stays empty, and so does its coded form.
        {123456789, L"", L"|pw||"},
    };
    for (const auto& c : cases) {
        ScriptedSession s = invitingSession(c.sessionNumber, L"pw");
        EXPECT_EQ(fill(s.session.get(), L"%1|%2|%3|%4", nullptr, nullptr, nullptr, c.given), c.expected)
            << c.sessionNumber;
    }
}

// The steps run in order, each on the text of the one before, so a value that
// holds a later placeholder has it filled and one that holds an earlier one
// keeps it.
TEST(InvitationText, PlaceholderOrder)
{
    ScriptedSession s = invitingSession(123456789, L"p%3w%1");
    s.session->setCustomerField(1, FGStr<wchar_t>(L"one[custfield2]"));
    s.session->setCustomerField(2, FGStr<wchar_t>(L"two[custfield1]"));
    s.session->setCustomerField(5, FGStr<wchar_t>(L"five"));
    const std::wstring body =
        L"A%1B%2C%3D%4E[clienturl]F[webclienturl]G[sessioninfourl]H[custfield1]I[custfield5]J[custfield3]K";
    EXPECT_EQ(fill(s.session.get(), body.c_str(), L"c/%1/%2/%3/%4[webclienturl]", L"w/%1/[custfield5]", nullptr,
                   L"12 34"),
              L"A12 34Bp12-203429w%1C12-203429DE"
              L"c/12-203429///w/12-203429/fiveF"
              L"w/12-203429/fiveGH"
              L"onetwo[custfield1]IfiveJK");
}

TEST(InvitationText, LinksFromTheSessionsBasesOrTheTemplates)
{
    const wchar_t* body = L"[clienturl] [webclienturl] [sessioninfourl]";
    struct Case {
        const char* name;
        const wchar_t* clientBase;
        const wchar_t* webBase;
        const wchar_t* infoBase;
        const wchar_t* clientTemplate;
        const wchar_t* webTemplate;
        const wchar_t* infoTemplate;
        const wchar_t* expected;
    } cases[] = {
        {"templates", L"", L"", L"", L"https://c/?s=%1&p=%2", L"https://w/%1%3%4", L"https://i/%1",
         L"https://c/?s=1234567891c&p= https://w/1234567891c https://i/1234567891c"},
        {"bases win, %1 still coded", L"https://base/%1/%1", L"https://web", L"https://info?%2", L"https://c/%1",
         L"https://w/%1", L"https://i/%1", L"https://base/1234567891c/1234567891c https://web https://info?%2"},
        {"null templates remove the links", L"", L"", L"", nullptr, nullptr, nullptr, L"  "},
        {"one base, two templates", L"", L"https://web/%1", L"", L"c%1", nullptr, L"i",
         L"c1234567891c https://web/1234567891c i"},
    };
    for (const auto& c : cases) {
        ScriptedSession s = invitingSession(123456789, L"");
        s.session->setUrlBases(c.clientBase, c.webBase, c.infoBase);
        EXPECT_EQ(fill(s.session.get(), body, c.clientTemplate, c.webTemplate, c.infoTemplate), c.expected) << c.name;
    }
}

TEST(InvitationText, CustomerFieldsAndPlainTexts)
{
    ScriptedSession s = invitingSession(5, L"");
    for (int n = 1; n <= 5; ++n) {
        s.session->setCustomerField(n, FGStr<wchar_t>((L"f" + std::to_wstring(n)).c_str()));
    }
    struct Case {
        const wchar_t* body;
        const wchar_t* expected;
    } cases[] = {
        {L"[custfield1][custfield2][custfield3][custfield4][custfield5]", L"f1f2f3f4f5"},
        {L"[custfield5][custfield5]-[CUSTFIELD1]-[custfield6]", L"f5f5-[CUSTFIELD1]-[custfield6]"},
        // The empty password removes "%2"; "%4" is always removed.
        {L"x%2y%4z", L"xyz"},
        {L"no placeholders at all: % %% %5 [clienturl", L"no placeholders at all: % %% %5 [clienturl"},
        {L"", L""},
        {nullptr, L""},
        {L"%%11", L"%51"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fill(s.session.get(), c.body), c.expected) << (c.body ? std::string(c.body, c.body + wcslen(c.body)) : "null");
    }
}

// Customer fields come from the server: fields that repeat the next field's
// placeholder would multiply the text at every step.
TEST(InvitationText, GrowthPastTheBoundIsRefused)
{
    ScriptedSession s = invitingSession(1, L"");
    std::wstring repeated;
    for (int i = 0; i < 200; ++i) {
        repeated += L"[custfield3]";
    }
    s.session->setCustomerField(1, FGStr<wchar_t>(repeated.c_str()));
    s.session->setCustomerField(2, FGStr<wchar_t>(L"x"));
    std::wstring fours;
    for (int i = 0; i < 200; ++i) {
        fours += L"[custfield4]";
    }
    s.session->setCustomerField(3, FGStr<wchar_t>(fours.c_str()));
    s.session->setCustomerField(4, FGStr<wchar_t>(std::wstring(100, L'y').c_str()));

    // 200 * 200 * 100 characters = 4 Mi, past the bound: refused, out untouched.
    FGStr<wchar_t> out(L"previous");
    EXPECT_FALSE(FComMailMessage::prepareInvitationMessage(s.session.get(), out, nullptr, L"[custfield1]", nullptr,
                                                           nullptr, nullptr, nullptr));
    EXPECT_EQ(str(out), L"previous");

    // 200 * 200 * 20 = 800 000 characters fit.
    s.session->setCustomerField(4, FGStr<wchar_t>(std::wstring(20, L'y').c_str()));
    ASSERT_TRUE(FComMailMessage::prepareInvitationMessage(s.session.get(), out, nullptr, L"[custfield1]", nullptr,
                                                          nullptr, nullptr, nullptr));
    EXPECT_EQ(out.length(), 800000);
}

TEST(InvitationText, WithoutASession)
{
    FGStr<wchar_t> out;
    ASSERT_TRUE(FComMailMessage::prepareInvitationMessage(nullptr, out, nullptr, L"%1|%2|%3|[clienturl]|[custfield1]",
                                                          L"c/%1", nullptr, nullptr, L"7"));
    EXPECT_EQ(str(out), L"7||776|c/776|");
}
