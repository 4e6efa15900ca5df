/*
 * Checks the text rules around starting the client: reading a join text out of the program's own
 * file name, writing a command line for a restart, and choosing the session log folder. The
 * restart tests work as a round trip, where parsed parameters become one line and that line is
 * split, rewritten and parsed again. What counts is that the values survive the trip, not just
 * that the line looks right.
 */
#include "AutoStartRules.h"

#include "RemoteLaunchArguments.h"

#include <gtest/gtest.h>

namespace {

using namespace FSpace;
using namespace FSpace::Client;

TEST(JoinV2FromProgramName, CutAtDashOrBlank)
{
    struct Case {
        const char* path;
        const char* text;
    };
    // The text starts after _i_ and also ends before .app. Only the last path component is
    // searched, so _i_ in a directory name gives an empty text.
    for (const Case& c : {Case{"/opt/KalmoDesk_i_abc-def", "abc"}, Case{"KalmoDesk_i_abc more", "abc"},
                          Case{"/usr/bin/KalmoDesk_i_abc", "abc"}, Case{"/x/KalmoDesk_i_abc.app", "abc"},
                          Case{"/usr/bin/KalmoDesk", ""}, Case{"/usr/bin/KalmoDesk_i_", ""},
                          Case{"/dir_i_xyz/KalmoDesk", ""}, Case{"", ""}})
        EXPECT_EQ(joinV2TextFromProgramPath(c.path), c.text) << c.path;
}

// What the service makes of the line when it starts the client again.
ClientCommandLine relaunched(const std::string& line)
{
    // The parser is handed the program path as its first entry, ahead of the options.
    std::vector<std::string> arguments{"/usr/bin/KalmoDesk"};
    for (const std::string& argument : RemoteLaunchArguments::rewrite(RemoteLaunchArguments::split(line)))
        arguments.push_back(argument);
    return tryReadCmdLineParameters(arguments);
}

TEST(RebootCommandLine, ComesBackWhole)
{
    const ClientCommandLine read = tryReadCmdLineParameters(
        {"KalmoDesk", "-sid:123", "-sessionclientname:Ann Lee", "-transferlog:\"/tmp/a b\"", "-proxyconfig:p"});
    const std::string line = rebootCommandLine(read);
    // The options come out in a fixed order, not the order given: proxyconfig now precedes
    // transferlog. Each value is quoted, which keeps the blank in Ann Lee inside one argument.
    EXPECT_EQ(line, "/sessionid:\"123\" /remoteuser:\"Ann Lee\" /proxyconfig:\"p\" /transferlog:\"/tmp/a b\"");
    const ClientCommandLine back = relaunched(line);
    EXPECT_EQ(back.sessionId, "123");
    EXPECT_EQ(back.sessionClientName, "Ann Lee");
    EXPECT_EQ(back.transferLogFolder, "/tmp/a b");
    EXPECT_EQ(back.proxyConfig, "p");
    // An option name the parser did not recognise would show up here.
    EXPECT_TRUE(back.unknownArguments.empty());
}

TEST(RebootCommandLine, AbsentValuesAndQuotesInValues)
{
    ClientCommandLine only;
    only.sessionId = "9";
    EXPECT_EQ(rebootCommandLine(only), "/sessionid:\"9\"");
    EXPECT_EQ(rebootCommandLine({}), "");
    ClientCommandLine quoted;
    quoted.sessionId = "5";
    quoted.sessionClientName = "Ann \"A\" Lee";
    const ClientCommandLine back = relaunched(rebootCommandLine(quoted));
    // Inner quotes are lost on the round trip, but the blanks stay and the session id beside them
    // is unharmed.
    EXPECT_EQ(back.sessionClientName, "Ann A Lee");
    EXPECT_EQ(back.sessionId, "5");
}


TEST(SessionLogFolder, TheServiceSettingsChooseItOnlyWhenTheUserMayAndItIsOn)
{
    struct Case {
        bool allowed;
        bool enabled;
        const char* path;
        std::optional<std::string> folder;
    };
    const char* home = "/home/ann";
    const char* standard = "/var/log/com.kalmo.remote";
    // Both flags must be true, or there is no folder at all. An empty path means the standard
    // folder, an absolute one is kept, and ~/ expands to the home directory. Anything else is
    // joined to the standard folder, including ~user, which is not looked up as another user's
    // home.
    for (const Case& c : {Case{false, true, "/x", std::nullopt}, Case{true, false, "/x", std::nullopt},
                          Case{true, true, "", std::string(standard)}, Case{true, true, "/srv/logs", std::string("/srv/logs")},
                          Case{true, true, "~/KmLogs", std::string("/home/ann/KmLogs")},
                          Case{true, true, "sessions/a", std::string("/var/log/com.kalmo.remote/sessions/a")},
                          Case{true, true, "~user", std::string("/var/log/com.kalmo.remote/~user")}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(sessionLogFolder(c.allowed, c.enabled, c.path, home, standard), c.folder);
    }
}

}  // namespace
