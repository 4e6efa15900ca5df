// Login bookkeeping: the context texts both ways, the pending login and the
// logged-in flag that a later failure does not clear.

#include "FComLoginManager.h"

#include <gtest/gtest.h>

#include <string>

using namespace FSpace;

namespace {

// Feeds FComLoginManager tables of inputs and reads the outcome back through its getters. The
// context tests go from text to number and from number to text and back: 1 to 3 survive the round
// trip, and the other tried values end at 0. The login tests keep one manager through all their
// steps, so an expectation also depends on the calls before it: an attempt replaces the pending
// texts, and a granted role outlasts a failure.
struct ContextCase {
    const wchar_t* text;
    int context;
};

TEST(LoginContext, FromText)
{
    // The match is on the whole text and is case-sensitive: a lower-case spelling, a trailing
    // blank or a missing last letter gives 0.
    const ContextCase cases[] = {
        {L"UserManager", 1},  {L"RemoteManager", 2}, {L"Kalmo", 3},          {L"usermanager", 0},
        {L"RemoteManager ", 0}, {L"Kalm", 0},        {L"Invalid Context", 0}, {L"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FComLoginManager::GetLoginContextFromString(FGStr<wchar_t>(c.text)), c.context)
            << std::wstring(c.text).size();
    }
    // A default-constructed text, unlike the empty literal in the table, has never been assigned;
    // it must give 0 too.
    EXPECT_EQ(FComLoginManager::GetLoginContextFromString(FGStr<wchar_t>()), 0);
}

TEST(LoginContext, ToTextAndBack)
{
    const std::pair<int, const wchar_t*> cases[] = {
        {0, L"Invalid Context"}, {1, L"UserManager"}, {2, L"RemoteManager"},
        {3, L"Kalmo"},           {4, L"Invalid Context"}, {-1, L"Invalid Context"},
    };
    for (const auto& [context, text] : cases) {
        // The cast lets 4 and -1 through as contexts without a text of their own, so the fallback
        // text is checked on both sides of the range.
        const FGStr<wchar_t> got =
            FComLoginManager::GetStringFromLoginContext(static_cast<FComLoginManager::LoginContext>(context));
        EXPECT_STREQ(got.c_str(), text) << context;
        const int back = FComLoginManager::GetLoginContextFromString(got);
        // For example, 4 becomes "Invalid Context", which reads back as 0 and not as 4.
        EXPECT_EQ(back, context >= 1 && context <= 3 ? context : 0);
    }
}

struct TryCase {
    const wchar_t* user;
    const wchar_t* directory;
    const wchar_t* password;
    bool result;
};

TEST(LoginManager, TryLoginStoresThePendingLogin)
{
    // The result depends on user and directory: one of them must be non-empty, while an empty
    // password is accepted.
    const TryCase cases[] = {
        {L"alice", L"", L"pw", true},
        {L"", L"dir", L"pw", true},
        {L"", L"", L"only-a-password", false},
        {L"bob", L"dir", L"", true},
    };
    FComLoginManager manager;
    for (const auto& c : cases) {
        EXPECT_EQ(manager.TryLogin(FGStr<wchar_t>(c.user), FGStr<wchar_t>(c.directory), FGStr<wchar_t>(c.password)),
                  c.result);
        // The texts are stored even when the attempt is refused: the third row must replace the
        // second row's "dir" with an empty directory.
        EXPECT_STREQ(manager.PendingUser().c_str(), c.user);
        EXPECT_STREQ(manager.PendingDirectory().c_str(), c.directory);
        EXPECT_STREQ(manager.PendingPassword().c_str(), c.password);
        EXPECT_FALSE(manager.isLoggedIn());
    }
}

TEST(LoginManager, SuccessStaysThroughALaterFailure)
{
    FComLoginManager manager;
    EXPECT_FALSE(manager.SetLoginFailed());
    EXPECT_FALSE(manager.isLoggedIn());

    Structs::Role first;
    first.strRolename = L"first";
    first.iMaxParallelSessions = 3;
    EXPECT_TRUE(manager.SetLoginSuccess(first));
    EXPECT_TRUE(manager.isLoggedIn());

    EXPECT_FALSE(manager.SetLoginFailed());
    EXPECT_TRUE(manager.isLoggedIn());
    EXPECT_STREQ(manager.GrantedRole().strRolename->c_str(), L"first");
    EXPECT_EQ(manager.GrantedRole().iMaxParallelSessions, 3);

    // The manager keeps a copy, not the reply's record.
    first.strRolename = L"changed";
    EXPECT_STREQ(manager.GrantedRole().strRolename->c_str(), L"first");
}

}  // namespace
