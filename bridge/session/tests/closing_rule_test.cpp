// When a session closes after a participant left.

#include <gtest/gtest.h>

#include <string>

#include "SessionClosingRule.h"
#include "bridge_test_kit.h"

using namespace FSpace;

namespace {

using kmo_bridge_test::FixedSession;

TEST(ClosingRule, OnlySupportAndConferenceSessionsWithTheirOptionClose)
{
    const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
    Customization& config = settings->getSettingsClass();
    FixedSession session;
    for (const bool supportOption : {false, true}) {
        for (const bool conferenceOption : {false, true}) {
            config.flagSupportCloseSessionAfterLastClient = supportOption;
            config.flagConferenceCloseSessionAfterLastClient = conferenceOption;
            for (int type = 0; type <= 4; ++type) {
                SCOPED_TRACE("type " + std::to_string(type) + " support " + std::to_string(supportOption) +
                             " conference " + std::to_string(conferenceOption));
                session.type = type;
                const bool expected = (type == 1 && supportOption) || (type == 3 && conferenceOption);
                EXPECT_EQ(closesAfterClientLeft(session, *settings, 9), expected);
            }
        }
    }
}

TEST(ClosingRule, OnlyTheModeratorLeftBehindCloses)
{
    const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
    settings->getSettingsClass().flagSupportCloseSessionAfterLastClient = true;
    FixedSession session;
    EXPECT_TRUE(closesAfterClientLeft(session, *settings, 9));
    // Another participant is still there, or none is counted at all.
    for (const long clients : {0L, 2L, 3L}) {
        session.clients = clients;
        EXPECT_FALSE(closesAfterClientLeft(session, *settings, 9)) << clients;
    }
    session.clients = 1;
    // The local participant is no moderator.
    session.localIsMaster = false;
    EXPECT_FALSE(closesAfterClientLeft(session, *settings, 9));
    session.localIsMaster = true;
    // The one leaving is the local participant itself.
    EXPECT_FALSE(closesAfterClientLeft(session, *settings, 7));
    // A facade without a core session never closes.
    EXPECT_FALSE(closesAfterClientLeft(FOCSession(), *settings, 9));
}

}  // namespace
