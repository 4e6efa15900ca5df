// scripts/run as a user runs it, on programs built beforehand
// (KMO_RUN_TREE): without a display it shows its two pictures and prints no
// command for a server it ends; a server that refuses its address is told
// at once with the server's reason and nothing of an earlier run; with a
// display the printed command joins while the run lasts, a second run is
// refused meanwhile and leaves the first one's files alone, and the end of
// the run says that the command no longer joins.

#include "PeerProcess.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace FSpace::Testing;
namespace fs = std::filesystem;

namespace {

// The child of parent whose command is name; 0 when there is none.
pid_t childNamed(pid_t parent, const std::string& name)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string stat = readFile(entry.path().string() + "/stat");
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
            continue;
        // After the command: the state, then the parent's id.
        const std::string rest = stat.substr(close + 4);
        if (stat.substr(open + 1, close - open - 1) == name && std::stol(rest) == parent)
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return 0;
}

class RunScript : public testing::Test {
protected:
    void SetUp() override
    {
        // The client in a folder of the tree's own: its moduleconfig.xml goes beside it.
        fs::create_directories(tree.file("client"));
        fs::create_directories(tree.file("server"));
        const fs::path built(KALMODESK_PATH);
        fs::copy_file(built, tree.file("client/KalmoDesk"));
        fs::copy_file(built.parent_path() / "language.xml", tree.file("client/language.xml"));
        fs::create_symlink(KMO_LOOPBACK_SERVER, tree.file("server/kmo_loopback_server"));
    }

    // scripts/run with these variables set (or, "-u NAME", unset); its
    // standard output is read through the process, its errors go to errors.
    bool start(ChildProcess& script, const std::vector<std::string>& variables, const std::string& errors)
    {
        std::vector<std::string> argv{"env", "KMO_RUN_TREE=" + tree.path(), "HOME=" + home.path(),
                                      "ASAN_OPTIONS=detect_leaks=0"};
        argv.insert(argv.begin() + 1, variables.begin(), variables.end());
        argv.insert(argv.end(), {"bash", KMO_SOURCE_DIR "/scripts/run"});
        return script.start(argv, true, errors);
    }

    // Its lines until one starts with prefix (included), or to its end without prefix.
    static std::string readUntil(ChildProcess& script, const std::string& prefix = "", int timeoutMs = 240000)
    {
        std::string lines;
        for (std::string line; script.readLine(line, timeoutMs);) {
            lines += line + "\n";
            if (!prefix.empty() && line.rfind(prefix, 0) == 0)
                break;
        }
        return lines;
    }

    TempDir tree{"kmo-run-tree"};
    TempDir home{"kmo-run-home"};
};

TEST_F(RunScript, WithoutADisplayItSavesBothPicturesAndPrintsNoCommandForTheEndedServer)
{
    ChildProcess script;
    ASSERT_TRUE(start(script, {"-u", "DISPLAY"}, home.file("errors.txt")));
    const std::string out = readUntil(script);
    ASSERT_EQ(script.wait(60000), 0) << out << readFile(home.file("errors.txt"));
    for (const char* picture : {"/run/start.png", "/run/session.png"}) {
        SCOPED_TRACE(picture);
        EXPECT_NE(out.find(tree.path() + picture + "\n"), std::string::npos) << out;
        EXPECT_EQ(readFile(tree.path() + picture).rfind("\x89PNG", 0), 0u);
    }
    EXPECT_NE(out.find("server:  127.0.5."), std::string::npos) << out;
    EXPECT_NE(out.find("a second client can join while scripts/run runs with DISPLAY set"), std::string::npos) << out;
    EXPECT_EQ(out.find("-sid:"), std::string::npos) << out;
    EXPECT_EQ(out.find("KMO_PACKAGER_IV="), std::string::npos) << out;
}

TEST_F(RunScript, AServerThatRefusesItsAddressIsToldAtOnceWithItsReasonAlone)
{
    // An earlier run's logs, which are not this one's.
    fs::create_directories(tree.file("run/logs"));
    for (const char* log : {"run/server.txt", "run/client.txt", "run/logs/KalmoDesk_earlier.txt"})
        ASSERT_TRUE(writeFile(tree.file(log), "from the earlier run\n"));
    ChildProcess script;
    ASSERT_TRUE(start(script, {"-u", "DISPLAY", "KMO_SERVER_ADDRESS=foo"}, home.file("errors.txt")));
    const std::string out = readUntil(script, "", 45000);
    // Well within the 60 s the script gives a server that is still starting.
    ASSERT_EQ(script.wait(45000), 1) << out;
    const std::string errors = readFile(home.file("errors.txt"));
    EXPECT_NE(errors.find("== kmo_loopback_server ended before it was ready (status 2):\n"
                          "   kmo_loopback_server: --address: \"foo\" is no IPv4 address\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("usage:"), std::string::npos) << errors;
    EXPECT_EQ((out + errors).find("from the earlier run"), std::string::npos) << out << errors;
    EXPECT_EQ(out.find("KMO_PACKAGER_IV="), std::string::npos) << out;
}

TEST_F(RunScript, WithADisplayTheCommandJoinsWhileItRunsAndASecondRunIsRefused)
{
    XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start());
    const std::string display = "DISPLAY=" + xvfb.display();
    ChildProcess first;
    ASSERT_TRUE(start(first, {display}, home.file("first.txt")));
    const std::string told = readUntil(first, "== KalmoDesk runs on");
    ASSERT_NE(told.find("== KalmoDesk runs on " + xvfb.display()), std::string::npos)
        << told << readFile(home.file("first.txt"));
    const size_t at = told.find("\n  KMO_PACKAGER_IV=");
    ASSERT_NE(at, std::string::npos) << told;
    const std::string command = told.substr(at + 3, told.find('\n', at + 1) - at - 3);
    EXPECT_NE(command.find(tree.file("client/KalmoDesk") + " -useconfigxml -sid:123456789"), std::string::npos)
        << command;

    const std::string configuration = readFile(tree.file("client/moduleconfig.xml"));
    const std::string serverLog = readFile(tree.file("run/server.txt"));
    ASSERT_NE(serverLog.find("\nready "), std::string::npos) << serverLog;
    ChildProcess second;
    ASSERT_TRUE(start(second, {display}, home.file("second.txt")));
    EXPECT_EQ(readUntil(second, "", 60000), "");
    EXPECT_EQ(second.wait(60000), 1);
    EXPECT_NE(readFile(home.file("second.txt"))
                  .find("== another scripts/run (pid " + std::to_string(first.pid()) + ") is running on "),
              std::string::npos)
        << readFile(home.file("second.txt"));
    EXPECT_EQ(readFile(tree.file("client/moduleconfig.xml")), configuration);
    EXPECT_EQ(readFile(tree.file("run/server.txt")), serverLog);

    // The printed command, as a second person types it.
    ChildProcess joining;
    ASSERT_TRUE(joining.start(xvfb.withDisplay({"env", "HOME=" + home.path(), "ASAN_OPTIONS=detect_leaks=0", "bash",
                                                "-c", command}),
                              false, home.file("joining.txt")));
    EXPECT_TRUE(waitUntil([&] { return readFile(tree.file("run/server.txt")).find("name=SECOND") != std::string::npos; },
                          120000, 50))
        << readFile(tree.file("run/server.txt")) << readFile(home.file("joining.txt"));
    joining.stop();

    // Its window closed (the client quits on SIGTERM as on a close): the run ends, and says so.
    const pid_t client = childNamed(first.pid(), "KalmoDesk");
    ASSERT_GT(client, 0);
    ASSERT_EQ(::kill(client, SIGTERM), 0);
    const std::string rest = readUntil(first);
    EXPECT_EQ(first.wait(60000), 0) << rest << readFile(home.file("first.txt"));
    EXPECT_NE(rest.find("== the session server has ended with this run: the command for a second client no longer "
                        "joins"),
              std::string::npos)
        << rest;
}

}  // namespace
