// The --help and unknown-switch answer of the programs without options of
// their own: what it prints where, its status, and what it leaves to the
// program.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PlatProgramSwitches.h"

using namespace FSpace::Platform;

namespace {

struct Case {
    std::vector<const char*> arguments;  // after the program's name
    std::optional<int> answer;
    std::string printed;                 // standard output
    std::string complaint;               // standard error
};

TEST(PlatProgramSwitches, HelpAndUnknownSwitchesAnswerOtherWordsAreTheProgramsOwn)
{
    const std::string usage = "Usage: tool [--keep]\n";
    const std::string unknownX = "tool: unknown switch -x\n" + usage;
    const std::vector<Case> cases = {
        {{}, std::nullopt, "", ""},
        {{"word", "-", "unregistermode"}, std::nullopt, "", ""},
        {{"--keep"}, std::nullopt, "", ""},
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        // Asked for, the usage comes whatever else stands beside it.
        {{"-x", "--keep", "--help"}, 0, usage, ""},
        {{"-x"}, UsageStatus, "", unknownX},
        {{"--keep", "-x", "--other"}, UsageStatus, "", unknownX},
        // Near misses of the accepted and of help are unknown.
        {{"--keep=1"}, UsageStatus, "", "tool: unknown switch --keep=1\n" + usage},
        {{"--HELP"}, UsageStatus, "", "tool: unknown switch --HELP\n" + usage},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"/usr/libexec/kalmo/tool"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::string shown;
        for (const char* argument : c.arguments) {
            shown += std::string(argument) + " ";
        }
        SCOPED_TRACE(shown);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::optional<int> answer =
            answerProgramSwitches(static_cast<int>(argv.size()), argv.data(), "tool", usage, {"--keep"});
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(err, c.complaint);
    }
}

}  // namespace
