// The service's launch command turned into the client's command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RemoteLaunchArguments.h"

using namespace FSpace;
using Args = std::vector<std::string>;

namespace {

// Quotes only keep blanks from splitting; they stay in the argument, also when they begin in its
// middle. Blanks are spaces and tabs, runs of them make no empty arguments, and an unclosed quote
// reaches to the end of the text.
TEST(LaunchArguments, SplitAtBlanksOutsideQuotes)
{
    struct Case {
        const char* parameters;
        Args expected;
    };
    const Case cases[] = {
        {"/sessionid:123456  /remoteuser:\"Jane Doe\"", {"/sessionid:123456", "/remoteuser:\"Jane Doe\""}},
        {"  \t a \t b  ", {"a", "b"}},
        {"", {}},
        {" \t ", {}},
        {"one", {"one"}},
        {"\"a b\" c", {"\"a b\"", "c"}},
        {"x\"y z\"w v", {"x\"y z\"w", "v"}},
        {"\"unclosed a b", {"\"unclosed a b"}},
        {"a\nb c", {"a\nb", "c"}},  // a line break is no blank
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RemoteLaunchArguments::split(c.parameters), c.expected) << c.parameters;
    }
}

// The quotes survive split and are removed by rewrite, and only around the value of remoteuser.
TEST(LaunchArguments, ServiceOptionsBecomeTheClients)
{
    EXPECT_EQ(RemoteLaunchArguments::rewrite(
                  RemoteLaunchArguments::split("/sessionid:123456  /remoteuser:\"Jane Doe\"")),
              (Args{"-sid:123456", "-sessionclientname:Jane Doe"}));
    struct Case {
        const char* argument;
        const char* expected;
    };
    // Known names are replaced wherever they occur, also twice in one argument, and anything else
    // passes unchanged. Quotes go only as a pair: two leave an empty name, a single one stays.
    const Case cases[] = {
        {"/proxyconfig:auto", "-proxyconfig:auto"},
        {"/transferlog:/tmp/t.log", "-transferlog:/tmp/t.log"},
        {"/SessionID:1", "/SessionID:1"},  // case counts
        {"x/sessionid:1", "x-sid:1"},      // anywhere in the argument
        {"/sessionid:/sessionid:", "-sid:-sid:"},
        {"/other:\"kept\"", "/other:\"kept\""},  // not ours: quotes stay
        {"/remoteuser:\"\"", "-sessionclientname:"},
        {"/remoteuser:\"", "-sessionclientname:\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RemoteLaunchArguments::rewrite(std::string(c.argument)), c.expected) << c.argument;
    }
}

TEST(LaunchArguments, ExecutablePathAndDelay)
{
    EXPECT_EQ(RemoteLaunchArguments::executablePath("\"/Applications/Kalmo Desk.app\""), "/Applications/Kalmo Desk.app");
    EXPECT_EQ(RemoteLaunchArguments::executablePath("/usr/bin/KalmoDesk"), "/usr/bin/KalmoDesk");
    // The limit lies at 90 and belongs to the short delay: 89.9 gives 12000 ms, 90.0 gives 1000
    // ms. A negative value falls below the limit and gets the long delay.
    EXPECT_EQ(RemoteLaunchArguments::launchDelay(89.9), std::chrono::milliseconds(12000));
    EXPECT_EQ(RemoteLaunchArguments::launchDelay(90.0), std::chrono::milliseconds(1000));
    EXPECT_EQ(RemoteLaunchArguments::launchDelay(-1), std::chrono::milliseconds(12000));
}

}  // namespace
