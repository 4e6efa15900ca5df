// Session numbers given as text by the participant and by the server.

#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"
#include "SessionNumberText.h"

using namespace FSpace;

namespace {

// Checks the two text parsers through tables of inputs. A participant's text becomes either a
// session number or, when it starts with a lower-case r, a reservation kept whole with -1 as its
// number. A server's text becomes a number, a flag and a server name. In both, the leading digits
// count and a text without them gives 0.
TEST(SessionNumberText, ParticipantTexts)
{
    const struct {
        const wchar_t* text;
        int32_t sessionId;
        const wchar_t* reservation;
    } cases[] = {
        {L"r4711", -1, L"r4711"},
        {L"r", -1, L"r"},
        {L"12345", 12345, L""},
        {L"123ab", 123, L""},
        {L"ab12", 0, L""},
        {L"", 0, L""},
        {L"R4711", 0, L""},
        {L" 12", 0, L""},
        {L"-12", 0, L""},
        {L"2147483647", 2147483647, L""},
        {L"0002147483647x", 2147483647, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::wstring(c.text).size()));
        const SessionNumberText parsed = parseSessionNumberText(c.text);
        EXPECT_EQ(parsed.sessionId, c.sessionId);
        EXPECT_EQ(parsed.reservationId, c.reservation);
    }
}

TEST(SessionNumberText, NumbersBeyondThirtyTwoBitsGiveZeroAndAreLogged)
{
    // The first text is one past the largest int32_t; the longest would not fit 64 bits either, so
    // a wider accumulator that wraps would show here.
    for (const wchar_t* text : {L"2147483648", L"99999999999", L"99999999999999999999999999999999999999ab"}) {
        // A new capture for each text, so an earlier message cannot satisfy a later check.
        Testing::LogCapture log;
        EXPECT_EQ(parseSessionNumberText(text).sessionId, 0);
        EXPECT_TRUE(log.contains("Session number out of range")) << log.text();
    }
    Testing::LogCapture quiet;
    EXPECT_EQ(sessionNumberOf(L"2147483647"), 2147483647);
    EXPECT_FALSE(quiet.contains("out of range"));
}

TEST(SessionNumberText, RedirectTexts)
{
    const struct {
        const wchar_t* text;
        int32_t sessionId;
        bool serverGiven;
        const wchar_t* server;
    } cases[] = {
        {L"4711@srv2", 4711, true, L"srv2"},
        {L"4711", 4711, false, L""},
        {L"4711@", 4711, true, L""},
        {L"@x", 0, true, L"x"},
        {L"", 0, false, L""},
        {L"12ab34", 12, false, L""},
        {L"5@a@b", 5, true, L"a@b"},
        {L"99999999999@srv", 0, true, L"srv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::wstring(c.text).size()));
        // The first @ splits the text, so 5@a@b keeps a@b as the server. Only serverGiven tells
        // 4711@ from 4711, since both leave the server empty.
        const RedirectTarget target = parseRedirectText(c.text);
        EXPECT_EQ(target.sessionId, c.sessionId);
        EXPECT_EQ(target.serverGiven, c.serverGiven);
        EXPECT_EQ(target.server, c.server);
    }
}

}  // namespace
