// Every program of the system as a user or an administrator starts it by
// hand: --help (or -h) prints its usage on standard output and ends with
// status 0, a switch it does not know is named on standard error and ends
// it with status 2, whatever the program would otherwise read or serve.
// The three Qt programs started for a window where there is no display say
// so and end with the status their usage gives, where Qt would abort.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerProcess.h"

namespace FSpace::Testing {
namespace {

struct Program {
    const char* name;
    const char* path;
};

// The client is absent from the unknown-switch rows: it ignores arguments
// it does not know, naming them (its windows suite checks that).
const Program Programs[] = {
    {"KmoHostService", KMO_HOST_SERVICE},
    {"KmoStatusAgent", KMO_STATUS_AGENT},
    {"DeployHelper", KMO_DEPLOY_HELPER},
    {"KmoServiceWarden", KMO_SERVICE_WARDEN},
    {"KmoSetupApp", KMO_SETUP_APP},
    {"KmoRemovalTool", KMO_REMOVAL_TOOL},
    {"kmo-helper-install", KMO_HELPER_INSTALL},
    {"kmo-pac", KMO_PAC},
    {"kmo_loopback_server", KMO_LOOPBACK_SERVER},
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class ProgramCommandLines : public testing::Test {
protected:
    // On a root of its own, without a display: a program that went on to
    // run would find its paths and sockets there, and no window.
    Outcome run(const std::vector<std::string>& words, const std::vector<std::string>& environment = {})
    {
        std::vector<std::string> argv{"env",
                                      "-u",
                                      "DISPLAY",
                                      "-u",
                                      "QT_QPA_PLATFORM",
                                      "KMO_ROOT_PREFIX=" + m_root.path(),
                                      "HOME=" + m_home.path(),
                                      "ASAN_OPTIONS=detect_leaks=0"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), words.begin(), words.end());
        const std::string errors = m_home.file("stderr" + std::to_string(++m_runs) + ".txt");
        Outcome outcome;
        ChildProcess child;
        if (!child.start(argv, true, errors)) {
            return outcome;
        }
        for (std::string line; child.readLine(line, 60000);) {
            outcome.out += line + "\n";
        }
        outcome.status = child.wait(60000);
        outcome.err = readFile(errors);
        return outcome;
    }

    TempDir m_root{"kmo-lines-root"};
    TempDir m_home{"kmo-lines-home"};
    int m_runs = 0;
};

TEST_F(ProgramCommandLines, HelpPrintsTheUsageAndEndsWithZero)
{
    std::vector<Program> all(std::begin(Programs), std::end(Programs));
    all.push_back({"KalmoDesk", KMO_KALMODESK});
    for (const Program& program : all) {
        for (const char* help : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(program.name) + " " + help);
            const Outcome outcome = run({program.path, help});
            EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
            // The server's own text says "usage:".
            const std::string first = outcome.out.substr(0, outcome.out.find('\n'));
            EXPECT_TRUE(first.rfind("Usage: ", 0) == 0 || first.rfind("usage: ", 0) == 0) << outcome.out;
            EXPECT_NE(first.find(program.name), std::string::npos) << outcome.out;
            EXPECT_EQ(outcome.err, "");
        }
    }
}

TEST_F(ProgramCommandLines, AnUnknownSwitchIsNamedAndEndsWithTwo)
{
    for (const Program& program : Programs) {
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"--no-such-switch"}, std::vector<std::string>{"-q", "--no-such-switch"}}) {
            SCOPED_TRACE(std::string(program.name) + " " + words.front());
            std::vector<std::string> argv{program.path};
            argv.insert(argv.end(), words.begin(), words.end());
            const Outcome outcome = run(argv);
            EXPECT_EQ(outcome.status, 2) << outcome.out << outcome.err;
            const std::string first = outcome.err.substr(0, outcome.err.find('\n'));
            EXPECT_EQ(first.rfind(std::string(program.name) + ": unknown ", 0), 0u) << outcome.err;
            EXPECT_NE(first.find(words.front()), std::string::npos) << outcome.err;
            // Then the usage, so that the caller sees what it takes.
            EXPECT_NE(outcome.err.find("sage: "), std::string::npos) << outcome.err;
            EXPECT_EQ(outcome.out, "");
        }
    }
}

// Started for a window without a display, and with a display that does
// not open: the reason on standard error and the status the usage names.
TEST_F(ProgramCommandLines, TheQtProgramsWithoutADisplaySaySoAndEndWithTheirStatus)
{
    struct QtProgram {
        Program program;
        std::vector<std::string> arguments;
    };
    const QtProgram qtPrograms[] = {
        {{"KalmoDesk", KMO_KALMODESK}, {}},
        {{"KmoStatusAgent", KMO_STATUS_AGENT}, {}},
        {{"KmoSetupApp", KMO_SETUP_APP}, {"-install", "YES"}},
    };
    for (const QtProgram& qt : qtPrograms) {
        const Outcome help = run({qt.program.path, "--help"});
        for (const char* display : {"", ":9999"}) {
            SCOPED_TRACE(std::string(qt.program.name) + " DISPLAY=" + display);
            std::vector<std::string> argv{qt.program.path};
            argv.insert(argv.end(), qt.arguments.begin(), qt.arguments.end());
            const Outcome outcome = run(argv, {std::string("DISPLAY=") + display});
            ASSERT_GT(outcome.status, 2) << outcome.out << outcome.err;
            EXPECT_LT(outcome.status, 126) << "ended by a signal or the shell: " << outcome.err;
            ASSERT_NE(outcome.err.find(std::string(qt.program.name) + ": needs "), std::string::npos) << outcome.err;
            const std::string reason = outcome.err.substr(outcome.err.find(": needs "));
            EXPECT_NE(reason.find(*display ? ":9999 cannot be opened" : "DISPLAY"), std::string::npos) << outcome.err;
            // The usage names that status (the client's across a line end).
            std::string usage = help.out;
            for (char& c : usage) {
                c = c == '\n' ? ' ' : c;
            }
            EXPECT_NE(usage.find("with status " + std::to_string(outcome.status)), std::string::npos) << help.out;
        }
    }
}

}  // namespace
}  // namespace FSpace::Testing
