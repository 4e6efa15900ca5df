/*
 * Pins down how setURL splits a URL into a request's protocol, port, server, credentials and
 * object name, and which of them it leaves alone. A table pairs each URL with the port the request
 * had before and the six fields expected after. The test presets known values, calls setURL and
 * reads the fields back as one Fields value, which the operators below let EXPECT_EQ compare and
 * print. A second test covers a null URL and two URLs set in a row.
 */
#include <gtest/gtest.h>

#include <string>

#include "FComHttp.h"

using namespace FSpace;

namespace {

struct Fields {
    int protocol;
    unsigned short port;
    std::wstring server, user, password, object;
};

Fields fieldsOf(const FComHttpRequest& r)
{
    return {r.Protocol(), r.Port(), r.Server().c_str(), r.Username().c_str(), r.Password().c_str(),
            r.ObjectName().c_str()};
}

bool operator==(const Fields& a, const Fields& b)
{
    return a.protocol == b.protocol && a.port == b.port && a.server == b.server && a.user == b.user &&
           a.password == b.password && a.object == b.object;
}

std::ostream& operator<<(std::ostream& out, const Fields& f)
{
    std::wstring all = f.server + L"|" + f.user + L"|" + f.password + L"|" + f.object;
    // Cuts each wide character to one byte, which is enough for the ASCII texts in the table.
    return out << f.protocol << " " << f.port << " " << std::string(all.begin(), all.end());
}

struct UrlCase {
    const wchar_t* url;
    // The earlier port matters when the URL names none: 80 turns into 443 for https and 443 into
    // 80 for http, 0 takes the scheme's default, but a custom port such as 8080 is kept.
    unsigned short portBefore;
    Fields expected;
};

// Every request starts as server "old", user "ou", password "op", object "/old".
TEST(HttpRequestUrl, FieldsOfEveryForm)
{
    // Port numbers wrap at 16 bits: 65536 becomes 0, which counts as no port and gives 443, while
    // 65537 becomes 1. Digits are read up to the first other character, so "12ab" gives 12.
    const UrlCase cases[] = {
        // Unrecognised schemes and empty texts leave everything.
        {L"", 80, {1, 80, L"old", L"ou", L"op", L"/old"}},
        {L"HTTP://h/p", 80, {1, 80, L"old", L"ou", L"op", L"/old"}},
        {L"h/p", 80, {1, 80, L"old", L"ou", L"op", L"/old"}},
        {L"ftp://h/p", 80, {1, 80, L"old", L"ou", L"op", L"/old"}},
        {L"https://h/p", 80, {2, 443, L"h", L"ou", L"op", L"/p"}},
        {L"http://h/p", 443, {1, 80, L"h", L"ou", L"op", L"/p"}},
        {L"http://h/p", 0, {1, 80, L"h", L"ou", L"op", L"/p"}},
        {L"https://h/p", 8080, {2, 8080, L"h", L"ou", L"op", L"/p"}},
        {L"http://h:8080/p", 80, {1, 8080, L"h", L"ou", L"op", L"/p"}},
        {L"https://h:0/p", 80, {2, 443, L"h", L"ou", L"op", L"/p"}},
        {L"https://h:65536/p", 80, {2, 443, L"h", L"ou", L"op", L"/p"}},
        {L"https://h:65537/p", 80, {2, 1, L"h", L"ou", L"op", L"/p"}},
        {L"https://h:12ab/p", 80, {2, 12, L"h", L"ou", L"op", L"/p"}},
        {L"https://h:x/p", 80, {2, 443, L"h", L"ou", L"op", L"/p"}},
        {L"https://h:/p", 80, {2, 443, L"h", L"ou", L"op", L"/p"}},
        {L"https://:99/p", 80, {2, 99, L"", L"ou", L"op", L"/p"}},
        {L"https://h", 80, {2, 443, L"h", L"ou", L"op", L"/"}},
        {L"https://h/p?q=1#f", 80, {2, 443, L"h", L"ou", L"op", L"/p?q=1#f"}},
        {L"https://", 80, {2, 443, L"", L"ou", L"op", L"/"}},
        {L"https:///p", 80, {2, 443, L"", L"ou", L"op", L"/p"}},
        {L"https://u:w@h/p", 80, {2, 443, L"h", L"u", L"w", L"/p"}},
        {L"https://u@h/p", 80, {2, 443, L"h", L"u", L"", L"/p"}},
        {L"https://@h/p", 80, {2, 443, L"h", L"ou", L"op", L"/p"}},
        {L"https://:w@h/p", 80, {2, 443, L"h", L"ou", L"op", L"/p"}},
        {L"https://u:w@", 80, {2, 443, L"", L"u", L"w", L"/"}},
        {L"https://u:a@b@h/p", 80, {2, 443, L"b@h", L"u", L"a", L"/p"}},
        // A "/" in the password ends the authority before user information is looked at.
        {L"https://u:a/b@h/p", 80, {2, 443, L"u", L"ou", L"op", L"/b@h/p"}},
        {L"https://%41@h/%20", 80, {2, 443, L"h", L"%41", L"", L"/%20"}},
        {L"https://u@h:8443/p?q", 80, {2, 8443, L"h", L"u", L"", L"/p?q"}},
    };
    for (const UrlCase& c : cases) {
        FComHttpRequest request;
        // These values must be in place before setURL, so that a field the URL does not touch
        // shows its old text.
        request.Port(c.portBefore);
        request.Server(L"old");
        request.Username(L"ou");
        request.Password(L"op");
        request.ObjectName(L"/old");
        request.setURL(c.url);
        EXPECT_EQ(fieldsOf(request), c.expected) << FGStr<char>(c.url).c_str();
    }
}

TEST(HttpRequestUrl, NullLeavesTheRequestAndLaterCallsKeepCredentials)
{
    FComHttpRequest request;
    request.setURL(nullptr);
    EXPECT_EQ(request.Server().str(), nullptr);
    request.setURL(L"https://u:w@h/p");
    request.setURL(L"https://other/q");
    // The second URL has no user information, so u and w from the first one stay.
    EXPECT_EQ(fieldsOf(request), (Fields{2, 443, L"other", L"u", L"w", L"/q"}));
}

}  // namespace
