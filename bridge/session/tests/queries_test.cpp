// Queries that need only the module configuration, the agent-user list or
// the user manager of a session that has not connected.

#include <gtest/gtest.h>

#include "FComExtendedSession.h"
#include "CustomizationRules.h"
#include "SessionQueries.h"

using namespace FSpace;

namespace {

// Only the first GUID field differs between entries, so an expected result can be written straight
// from the id; display may be null, which is how an agent without a name is made.
FComSession::ShortUserInfo agent(unsigned char id, const wchar_t* login, const wchar_t* display)
{
    FComSession::ShortUserInfo user;
    user.guidUser = FGUID(id, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    user.strUsername = login;
    user.strRealname = display;
    return user;
}

TEST(SessionQueries, AgentLookupTakesTheFirstExactDisplayName)
{
    FList<FComSession::ShortUserInfo> users;
    EXPECT_EQ(agentUserGUIDFromDisplayName(users, L"Ann"), FGUID());
    // Ids 1 and 3 share the display name "Ann", and only the order of adding decides: the search
    // must stop at 1. The login "ann" differs from the display name in case, so the search for
    // "ann" further down also shows that logins are not matched.
    users.add(agent(1, L"ann", L"Ann"));
    users.add(agent(2, L"bob", L"Bob"));
    users.add(agent(3, L"ann2", L"Ann"));
    users.add(agent(4, L"blank", nullptr));
    users.add(agent(5, L"blank2", L""));
    EXPECT_EQ(agentUserGUIDFromDisplayName(users, L"Ann"), FGUID(1, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(agentUserGUIDFromDisplayName(users, L"Bob"), FGUID(2, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    // Exact: no prefix, no other case.
    EXPECT_EQ(agentUserGUIDFromDisplayName(users, L"An"), FGUID());
    EXPECT_EQ(agentUserGUIDFromDisplayName(users, L"ann"), FGUID());
    EXPECT_EQ(agentUserGUIDFromDisplayName(users, L"Ann "), FGUID());
    // No name finds the first empty display name.
    EXPECT_EQ(agentUserGUIDFromDisplayName(users, nullptr), FGUID(4, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(agentUserGUIDFromDisplayName(users, L""), FGUID(4, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

TEST(SessionQueries, UploadLimitFallsBackToTwoThousand)
{
    Customization config;
    // Zero and negative values both mean no limit was configured and give 2000, while 1, the
    // smallest positive value, is taken as it stands. Only the first pair names its type; the
    // others take it from there.
    for (const auto& [stored, limit] : {std::pair{-5, 2000}, {0, 2000}, {10, 10}, {1, 1}}) {
        config.iFileboardFileSizeMaxMB = stored;
        EXPECT_EQ(maxUploadFileSizeMB(config), limit) << stored;
    }
}

TEST(SessionQueries, PasswordTestFillsBothOutputsOnlyWhenItRefuses)
{
    FSessionSettings settings;
    FReference<FComExtendedSession> session(new FComExtendedSession(L"pw", true, settings));
    FUserManager users{FReference<FComSession>(session)};
    // Both outputs start with recognisable text, so an accepted password can be seen to leave them
    // untouched.
    FGStr<wchar_t> key(L"old key");
    FGStr<wchar_t> parameter(L"old parameter");
    // Without a policy from the server any non-empty password passes.
    EXPECT_TRUE(testPasswordStrength(users, FGStr<wchar_t>(L"x"), key, parameter));
    EXPECT_STREQ(key.c_str(), L"old key");
    EXPECT_STREQ(parameter.c_str(), L"old parameter");
    // A refusal overwrites both outputs together: the message key, and the parameter that goes
    // with it.
    EXPECT_FALSE(testPasswordStrength(users, FGStr<wchar_t>(), key, parameter));
    EXPECT_STREQ(key.c_str(), L"UM_USER_PASSWORDTOSHORT");
    EXPECT_STREQ(parameter.c_str(), L"1");
}

TEST(SessionQueries, RolesOfASessionWithoutParticipants)
{
    FSessionSettings settings;
    FReference<FComExtendedSession> session(new FComExtendedSession(L"roles", true, settings));
    // An absent participant and a null session give the same answer, NoClient, so a caller need
    // not check for either first.
    EXPECT_EQ(FUserListHelper::getClientPermissionState(session.get(), 0), FUserListHelper::NoClient);
    EXPECT_EQ(FUserListHelper::getClientPermissionState(nullptr, 1), FUserListHelper::NoClient);
    EXPECT_FALSE(FUserListHelper::isClientPermissionStatePassive(session.get(), 7));
    EXPECT_FALSE(makeClientUser(*session, 7, true));
    // Nothing is returned to compare: the call has to come back without failing for an id that
    // nobody holds.
    setClientDefaultPermissions(*session, 7);
}

}  // namespace
