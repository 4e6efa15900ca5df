// The factory through which a session gets its desktop-sharing adapter.

#include <gtest/gtest.h>

#include <memory>

#include "FOCDesktopSharingAdapter.h"
#include "FOCSession.h"
#include "RecordingDesktopSharing.h"

using namespace FSpace;

namespace {

TEST(DesktopSharingAdapter, NoneWithoutAFactory)
{
    // Registering an empty factory clears whatever another test in this process may have left, so
    // the null below does not depend on the order of tests.
    FOCDesktopSharingAdapter::registerFactory({});
    const auto session = std::make_shared<FOCSession>();
    EXPECT_EQ(FOCDesktopSharingAdapter::objectWithSession_applicationFilter(session, nullptr), nullptr);
}

TEST(DesktopSharingAdapter, TheRegisteredFactoryMakesOnePerCallWithSessionAndFilter)
{
    const auto session = std::make_shared<FOCSession>();
    const auto filter = std::make_shared<int>(7);
    {
        // No registerFactory call follows, so constructing this object is what installs it; the
        // block bounds its life for the lookup after the closing brace.
        Testing::RecordingDesktopSharingFactory factory;
        const auto first = FOCDesktopSharingAdapter::objectWithSession_applicationFilter(session, filter);
        const auto second = FOCDesktopSharingAdapter::objectWithSession_applicationFilter(session, nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first, second);
        const auto made = factory.made();
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[0], first);
        // Has to come before setSession(nullptr) below, after which the same recorder reports no
        // session.
        EXPECT_EQ(made[0]->session(), session);
        // The filter passes through untouched.
        EXPECT_EQ(made[0]->filter(), filter);
        EXPECT_EQ(made[1]->filter(), nullptr);

        first->start();
        first->setDelegate(nullptr);
        first->setSession(nullptr);
        first->requestRemoteClientElevationAsUser_withPassword("admin", "secret");
        EXPECT_FALSE(first->isRecordingAllowed());
        // The recorder writes down that a password came, not its text. The query counts as a call
        // too, so it closes the list.
        EXPECT_EQ(made[0]->names(),
                  (std::vector<std::string>{"start", "setDelegate(none)", "setSession(none)",
                                            "requestRemoteClientElevation admin (password)", "isRecordingAllowed"}));
        EXPECT_EQ(made[0]->session(), nullptr);
        // The first call, start, was recorded on the test's own thread, so it arrived directly
        // instead of being handed to another one.
        EXPECT_EQ(made[0]->calls()[0].thread, std::this_thread::get_id());
    }
    // The scope took its factory with it.
    EXPECT_EQ(FOCDesktopSharingAdapter::objectWithSession_applicationFilter(session, filter), nullptr);
}

}  // namespace
