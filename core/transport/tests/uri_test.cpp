/*
 * Checks how FComUri splits an address into scheme, host, port and path and joins it again, and
 * how FComMaskSecrets() blanks token values. A table drives the parsing: SplitsAndJoins parses
 * each row, compares the pieces with it and then expects a copy and an assigned object to read
 * alike. The single tests cover what one parse of a new object cannot show, such as a second parse
 * into a filled object and self-assignment.
 */
#include "FComUri.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace FSpace;

namespace {

// Relies on c_str() giving a valid pointer even where str() is null, as an absent host is compared
// with L"" through it.
std::wstring text(const FGStr<wchar_t>& s)
{
    return s.c_str();
}

// hostAbsent and pathAbsent stand for a null str(), which text() cannot tell from an empty string.
// Reading the port stops at the first character that is no digit, and the value is kept in 16
// bits: 99999 becomes 99999 - 65536 = 34463, and 65536 becomes 0. Joining leaves a port of 0 out.
// The host ends at the first colon after the user information, which turns "[::1]:8080" into host
// "[" and port 0.
struct ParseCase {
    const wchar_t* input;
    bool empty;  // operator!
    const wchar_t* scheme;
    const wchar_t* host;
    unsigned short port;
    const wchar_t* pathAndQuery;
    const wchar_t* absolute;
    bool hostAbsent;
    bool pathAbsent;
};

// Each row: what a new object holds after parsing the input.
const ParseCase kParseCases[] = {
    {nullptr, true, L"", L"", 0, L"", L"//", true, true},
    {L"", true, L"", L"", 0, L"", L"//", true, true},
    {L"no slashes here", true, L"", L"", 0, L"", L"//", true, true},
    {L"//host/path", true, L"", L"", 0, L"", L"//", true, true},
    {L"http://", false, L"http:", L"", 0, L"", L"http://", true, true},
    {L"https://user:pw@example.com:8443/a/b?x=1&y=2#frag", false, L"https:", L"example.com", 8443,
     L"/a/b?x=1&y=2#frag", L"https://user:pw@example.com:8443/a/b?x=1&y=2#frag", false, false},
    {L"http://example.com", false, L"http:", L"example.com", 0, L"", L"http://example.com", false, true},
    {L"http:///only/path", false, L"http:", L"", 0, L"/only/path", L"http:///only/path", true, false},
    {L"http://h:8080/", false, L"http:", L"h", 8080, L"/", L"http://h:8080/", false, false},
    {L"http://h:99999/", false, L"http:", L"h", 34463, L"/", L"http://h:34463/", false, false},
    {L"http://h:65536/", false, L"http:", L"h", 0, L"/", L"http://h/", false, false},
    {L"http://h:80ab/", false, L"http:", L"h", 80, L"/", L"http://h:80/", false, false},
    {L"http://h:ab80/", false, L"http:", L"h", 0, L"/", L"http://h/", false, false},
    {L"http://h:/", false, L"http:", L"h", 0, L"/", L"http://h/", false, false},
    // A host part that starts with ":" reads the port, but joining drops it with the host.
    {L"http://:81/p", false, L"http:", L"", 81, L"/p", L"http:///p", true, false},
    {L"http://[::1]:8080/p", false, L"http:", L"[", 0, L"/p", L"http://[/p", false, false},
    {L"a/b://host/p", false, L"a/b:", L"host", 0, L"/p", L"a/b://host/p", false, false},
    {L"HtTp://Host/P", false, L"HtTp:", L"Host", 0, L"/P", L"HtTp://Host/P", false, false},
    {L"http://host?q=1", false, L"http:", L"host?q=1", 0, L"", L"http://host?q=1", false, true},
    {L"http://host:12?q/p", false, L"http:", L"host", 12, L"/p", L"http://host:12/p", false, false},
    {L"http://a@b@c:1:2/p", false, L"http:", L"b@c", 1, L"/p", L"http://a@b@c:1/p", false, false},
    {L"ftp://@host/p", false, L"ftp:", L"host", 0, L"/p", L"ftp://host/p", false, false},
};

// Names the case by its input in the test list.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << '"' << (c.input ? FGStr<char>(c.input).c_str() : "(null)") << '"';
}

class UriParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UriParse, SplitsAndJoins)
{
    const ParseCase& c = GetParam();
    FComUri uri(c.input);
    EXPECT_EQ(!uri, c.empty);
    EXPECT_EQ(text(uri.Scheme()), c.scheme);
    EXPECT_EQ(text(uri.Host()), c.host);
    EXPECT_EQ(uri.Host().str() == nullptr, c.hostAbsent);
    EXPECT_EQ(uri.Port(), c.port);
    EXPECT_EQ(text(uri.PathAndQuery()), c.pathAndQuery);
    EXPECT_EQ(uri.PathAndQuery().str() == nullptr, c.pathAbsent);
    EXPECT_EQ(text(uri.AbsoluteUri()), c.absolute);

    // A copy reads alike through every accessor.
    FComUri copy(uri);
    // Starts empty so that the assignment, not the copy constructor, has to bring the pieces over.
    FComUri assigned;
    assigned = uri;
    for (const FComUri* other : {&copy, &assigned}) {
        EXPECT_EQ(!*other, !uri);
        EXPECT_EQ(text(other->Scheme()), text(uri.Scheme()));
        EXPECT_EQ(text(other->Host()), text(uri.Host()));
        EXPECT_EQ(other->Port(), uri.Port());
        EXPECT_EQ(text(other->PathAndQuery()), text(uri.PathAndQuery()));
        EXPECT_EQ(text(other->AbsoluteUri()), text(uri.AbsoluteUri()));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UriParse, ::testing::ValuesIn(kParseCases));

TEST(UriTest, UserInformationKeepsItsColonAndJoinsBack)
{
    // The user information is cut off at the @ before a colon is taken for the port, so its own
    // colons do not count.
    FComUri uri(L"http://bob:se:cret@h:1/x");
    EXPECT_EQ(text(uri.Host()), L"h");
    EXPECT_EQ(uri.Port(), 1);
    EXPECT_EQ(text(uri.AbsoluteUri()), L"http://bob:se:cret@h:1/x");
}

TEST(UriTest, SecondParseReplacesEveryPieceOrKeepsAll)
{
    // Filled with user, port and query, none of which the second address has, so a piece left over
    // would show in the joined text.
    FComUri uri(L"https://u@first:444/one?q");
    FComUri::parse(L"http://second/two", uri);
    EXPECT_EQ(text(uri.AbsoluteUri()), L"http://second/two");
    EXPECT_EQ(uri.Port(), 0);

    // No usable pair of slashes: the first result stays.
    EXPECT_FALSE(FComUri::parse(L"not a url", uri));
    EXPECT_FALSE(FComUri::parse(L"//at/start", uri));
    EXPECT_EQ(text(uri.AbsoluteUri()), L"http://second/two");

    // Only a scheme: everything else is reset.
    EXPECT_TRUE(FComUri::parse(L"x://", uri));
    EXPECT_EQ(text(uri.AbsoluteUri()), L"x://");
    EXPECT_EQ(uri.Host().str(), nullptr);
}

TEST(UriTest, SelfAssignmentChangesNothing)
{
    FComUri uri(L"http://h:5/p?q");
    FComUri& alias = uri;
    // Source and target are one object: an assignment that frees its strings before copying them
    // would lose the address.
    uri = alias;
    EXPECT_EQ(text(uri.AbsoluteUri()), L"http://h:5/p?q");
}

struct MaskCase {
    const char* input;
    const char* expected;
};

// The name matches in upper or lower case and as the end of a longer one, as in access_token. The
// value runs to the next &, space, # or the end and becomes ***, even when it is empty.
TEST(UriTest, MaskSecretsHidesEveryTokenValue)
{
    const MaskCase cases[] = {
        {"/recv?token=abc123&n=1", "/recv?token=***&n=1"},
        {"GET /s?a=1&TOKEN=zz HTTP/1.1", "GET /s?a=1&TOKEN=*** HTTP/1.1"},
        {"token=x#frag token=y", "token=***#frag token=***"},
        {"token=", "token=***"},
        {"no secret", "no secret"},
        {"access_token=q", "access_token=***"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(FComMaskSecrets(c.input).c_str(), c.expected) << c.input;
    }
    EXPECT_EQ(std::wstring(FComMaskSecrets(L"http://h/r?token=W").c_str()), L"http://h/r?token=***");
    // The cast picks the narrow overload; null gives an empty string.
    EXPECT_STREQ(FComMaskSecrets(static_cast<const char*>(nullptr)).c_str(), "");
}

}  // namespace
