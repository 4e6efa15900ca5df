/*
 * Checks how the client's arguments become a ClientCommandLine: the recognised values, the flags,
 * the list of unknown arguments and the lines meant for the log. The parser takes the whole
 * argument vector and skips its first entry, so most tests go through a helper that puts a program
 * path in front. Option names are matched without regard to case, and a missing option stays
 * distinct from one with an empty value where the field is optional.
 */
#include "ClientCommandLine.h"

#include <gtest/gtest.h>

using FSpace::Client::ClientCommandLine;
using FSpace::Client::tryReadCmdLineParameters;

namespace {

// Taken by value because the path is inserted into it. Without that path the parser would skip the
// first option as if it were the program.
ClientCommandLine read(std::vector<std::string> args)
{
    args.insert(args.begin(), "/opt/kalmo/KalmoDesk");
    return tryReadCmdLineParameters(args);
}

struct SidCase {
    const char* argument;
    // No value means the option was not recognised. An empty string means it was given with
    // nothing after the colon.
    std::optional<std::string> sid;
};

class SessionIdTable : public ::testing::TestWithParam<SidCase> {};

TEST_P(SessionIdTable, ValueEndsAtSecondColonAndNameIgnoresCase)
{
    EXPECT_EQ(read({GetParam().argument}).sessionId, GetParam().sid);
}

// The value runs from the first colon to the second, so -Sid:1:2 gives 1 and the rest is dropped.
// Without a colon there is no session id at all, and a longer name such as -sidx does not match by
// its beginning. Quotes stay part of the value.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, SessionIdTable,
    ::testing::Values(SidCase{"-SID:123", "123"}, SidCase{"-sid:123", "123"},
                      SidCase{"-Sid:1:2", "1"}, SidCase{"-sid:", ""},
                      SidCase{"-sid", std::nullopt}, SidCase{"sid:5", std::nullopt},
                      SidCase{"-sidx:5", std::nullopt}, SidCase{"-sid:\"7\"", "\"7\""}));

TEST(CommandLine, ClientNameIsTakenOnlyWhenNotEmpty)
{
    EXPECT_EQ(read({"-sessionclientname:Ann Lee"}).sessionClientName, "Ann Lee");
    EXPECT_EQ(read({"-SESSIONCLIENTNAME:\"Ann\""}).sessionClientName, "\"Ann\"");
    // Unlike the session id, an empty client name is treated as not given.
    EXPECT_FALSE(read({"-sessionclientname:"}).sessionClientName);
    // An empty one does not clear an earlier name.
    EXPECT_EQ(read({"-sessionclientname:Bo", "-sessionclientname:"}).sessionClientName, "Bo");
    EXPECT_EQ(read({"-connection:office"}).connection, "office");
}

TEST(CommandLine, TransferLogDropsQuotesAndAsksForLogBookOne)
{
    // The quotes are removed here, while the session id and the client name keep theirs.
    const ClientCommandLine line = read({"-transferlog:\"/tmp/a b\""});
    EXPECT_EQ(line.transferLogFolder, "/tmp/a b");
    // The log book type follows from the folder: 1 when one was given, 0 otherwise.
    EXPECT_EQ(line.logBookType(), 1);
    EXPECT_EQ(read({}).logBookType(), 0);
    EXPECT_EQ(read({"-TransferLog:/var/tmp/x"}).transferLogFolder, "/var/tmp/x");
}

// The record an update hands its restarted client; not an unknown argument.
TEST(CommandLine, RestartRecordIsKnown)
{
    const ClientCommandLine line = read({"-restartrecord:/run/user/1000/kalmo/info.xml"});
    EXPECT_EQ(line.restartRecord, "/run/user/1000/kalmo/info.xml");
    EXPECT_TRUE(line.unknownArguments.empty());
    EXPECT_FALSE(read({"-sid:1"}).restartRecord);
}

TEST(CommandLine, UseConfigXmlAndRemoteAccessOnlyWithoutValue)
{
    EXPECT_TRUE(read({"-useconfigxml"}).useConfigXml);
    EXPECT_TRUE(read({"-UseConfigXML"}).useConfigXml);
    // These two are bare flags. With a colon and a value the argument no longer matches, so the
    // flag stays off.
    EXPECT_FALSE(read({"-useconfigxml:1"}).useConfigXml);
    EXPECT_TRUE(read({"-sid:1", "-remoteaccess"}).remoteAccess);
    EXPECT_TRUE(read({"-RemoteAccess"}).unknownArguments.empty());
    EXPECT_FALSE(read({"-remoteaccess:1"}).remoteAccess);
    EXPECT_FALSE(read({"-sid:1"}).remoteAccess);
}

TEST(CommandLine, UnknownArgumentsChangeNothing)
{
    const ClientCommandLine plain = read({"-sid:42", "-sessionclientname:Ann"});
    // The same two options as in the plain line, mixed with other arguments, among them an empty
    // one and a lone colon, which have no name to match and must not stop the parser from reading
    // on.
    const ClientCommandLine noisy = read({"-proxyconfig:x", "-sid:42", "--verbose", "",
                                          "-sessionclientname:Ann", ":", "-foo:bar:baz"});
    EXPECT_EQ(noisy.sessionId, plain.sessionId);
    EXPECT_EQ(noisy.sessionClientName, plain.sessionClientName);
    EXPECT_FALSE(noisy.transferLogFolder);
    EXPECT_FALSE(noisy.connection);
    EXPECT_FALSE(noisy.useConfigXml);
    // The program's own path is never read as an argument.
    EXPECT_FALSE(tryReadCmdLineParameters({"-sid:9"}).sessionId);
}

}  // namespace

namespace {

using FSpace::Client::ClientCommandLine;
using FSpace::Client::tryReadCmdLineParameters;

TEST(CommandLine, UnknownArgumentsAreListedAndHelpIsSeen)
{
    const ClientCommandLine line =
        tryReadCmdLineParameters({"KalmoDesk", "-proxyconfig:x", "--verbose", "-sid:4", "-foo:bar", "-H"});
    // Unknown arguments keep their order and spelling. The proxy option is not among them because
    // it is recognised and stored.
    EXPECT_EQ(line.unknownArguments, (std::vector<std::string>{"--verbose", "-foo:bar"}));
    EXPECT_EQ(line.proxyConfig, "x");
    EXPECT_TRUE(line.help);
    // The joined text holds known and unknown arguments alike, separated by one space and without
    // the program's name.
    EXPECT_EQ(line.parameters, "-proxyconfig:x --verbose -sid:4 -foo:bar -H");
    // Help is matched as a whole word, so a trailing colon is enough to miss it.
    EXPECT_FALSE(tryReadCmdLineParameters({"KalmoDesk", "-help:"}).help);
    EXPECT_TRUE(tryReadCmdLineParameters({"KalmoDesk", "--help"}).help);
}

}  // namespace

namespace {

using FSpace::Client::tryReadCmdLineParameters;

// The arguments come without the program's name, which the test adds in front. The lines are
// compared as a whole, so a missing, extra or reordered line fails.
struct LogLinesCase {
    std::vector<std::string> arguments;
    std::vector<std::string> lines;
};

class CommandLineLogLines : public ::testing::TestWithParam<LogLinesCase> {};

// Each known option's line with its raw value, in the arguments' order, and
// the joined parameters last; an empty name is still reported.
TEST_P(CommandLineLogLines, NameEachFoundOptionThenTheParameters)
{
    std::vector<std::string> arguments = GetParam().arguments;
    arguments.insert(arguments.begin(), "KalmoDesk");
    EXPECT_EQ(tryReadCmdLineParameters(arguments).logLines, GetParam().lines);
}

// The session line shows 12, cut at the second colon, while the joined parameters still hold
// -SID:12:3. The folder's line keeps the quotes that the stored folder drops. In the last case the
// flag, the proxy option and the -sid without a colon get no line of their own. Without arguments
// the closing line is still written, with nothing after its space.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, CommandLineLogLines,
    ::testing::Values(
        LogLinesCase{{}, {"Cmd-Line Parameters: "}},
        LogLinesCase{{"-connection:office", "-SID:12:3", "-sessionclientname:", "-transferlog:\"/tmp/a b\""},
                     {"Found Connection-Name: office", "Found Session-ID: 12", "Found Session-Name: ",
                      "Found TransferLog: \"/tmp/a b\"",
                      "Cmd-Line Parameters: -connection:office -SID:12:3 -sessionclientname: "
                      "-transferlog:\"/tmp/a b\""}},
        LogLinesCase{{"-sessionclientname:Ann Lee", "-useconfigxml", "-proxyconfig:x", "-sid"},
                     {"Found Session-Name: Ann Lee",
                      "Cmd-Line Parameters: -sessionclientname:Ann Lee -useconfigxml -proxyconfig:x -sid"}}));

}  // namespace
