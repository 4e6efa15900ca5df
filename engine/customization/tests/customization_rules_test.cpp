// The session-start decisions taken from the module configuration.

#include <gtest/gtest.h>

#include <string>

#include "CustomizationRules.h"

using namespace FSpace;

namespace {

// Zero and negative sizes give the limit of 2000, and a positive size passes unchanged: -5 becomes
// 2000, while 1 stays 1.
TEST(CustomizationRules, UploadLimit)
{
    const std::pair<int, int> cases[] = {{0, 2000}, {-5, 2000}, {1, 1}, {250, 250}};
    for (const auto& [stored, limit] : cases) {
        Customization settings;
        settings.iFileboardFileSizeMaxMB = stored;
        EXPECT_EQ(maxUploadFileSizeMB(settings), limit) << stored;
    }
    // An untouched configuration gives the same limit as a stored zero.
    EXPECT_EQ(maxUploadFileSizeMB(Customization()), 2000);
}

// Makes a std::wstring so that EXPECT_EQ compares characters; two wchar_t pointers would be
// compared by address.
std::wstring text(const FGStr<wchar_t>& value)
{
    return value.c_str();
}

// Each case gives two results: the address to update the list from and the list taken at once.
// When the restricted address wins, the configured list is dropped: "a;b" turns into an empty list
// in the first case, but is kept when the same settings start a client session.
TEST(CustomizationRules, ServerListAtSessionStart)
{
    struct Case {
        const wchar_t* restricted;
        const wchar_t* url;
        const wchar_t* list;
        bool startedAsClient;
        const wchar_t* updateUrl;
        const wchar_t* taken;
    };
    const Case cases[] = {
        // The restricted address wins for a session not started as a client.
        {L"https://r.test/list", L"https://u.test/list", L"a;b", false, L"https://r.test/list", L""},
        // A client session ignores it.
        {L"https://r.test/list", L"https://u.test/list", L"a;b", true, L"https://u.test/list", L"a;b"},
        {L"", L"https://u.test/list", L"a;b", false, L"https://u.test/list", L"a;b"},
        {L"", L"", L"a;b", false, L"", L"a;b"},
        {L"", L"https://u.test/list", L"", true, L"https://u.test/list", L""},
        {L"", L"", L"", false, L"", L""},
    };
    for (const Case& c : cases) {
        // Looking at the first character is enough to tell an empty text from a set one in the
        // failure message.
        SCOPED_TRACE(testing::Message() << "restricted=" << (*c.restricted ? "set" : "empty")
                                        << " client=" << c.startedAsClient);
        Customization settings;
        settings.strRestrictedServerListURL = FGStr<wchar_t>(c.restricted);
        settings.strServerListURL = FGStr<wchar_t>(c.url);
        settings.strServerList = FGStr<wchar_t>(c.list);
        const ServerListSource source = serverListAtSessionStart(settings, c.startedAsClient);
        EXPECT_EQ(text(source.updateUrl), c.updateUrl);
        EXPECT_EQ(text(source.serverList), c.taken);
    }
}

// The configured list fills an empty target only: an empty one becomes "a;b", while a session that
// brought "c" keeps it.
TEST(CustomizationRules, AServerListIsGivenOnlyToASessionWithout)
{
    ServerListSource source;
    source.serverList = FGStr<wchar_t>(L"a;b");
    FGStr<wchar_t> none;
    applyServerList(source, none);
    EXPECT_EQ(text(none), L"a;b");
    FGStr<wchar_t> own(L"c");
    applyServerList(source, own);
    EXPECT_EQ(text(own), L"c");
}

}  // namespace
