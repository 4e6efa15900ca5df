// The KalmoDesk program itself, on Qt's offscreen platform: its log file,
// the launch and termination paths, and SIGTERM ending it as a quit does.

#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

using namespace FSpace::Testing;

namespace {

// The program's log files ("KalmoDesk*.txt") in folder.
std::vector<std::string> clientLogs(const std::string& folder)
{
    std::vector<std::string> logs;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("KalmoDesk", 0) == 0 && entry.path().extension() == ".txt")
            logs.push_back(entry.path().string());
    }
    return logs;
}

// The text of the first of them; "" when there is none.
std::string clientLog(const std::string& folder)
{
    const auto logs = clientLogs(folder);
    return logs.empty() ? "" : readFile(logs.front());
}

class KalmoDeskProgram : public ::testing::Test {
protected:
    TempDir home{"kalmodesk-home"};
    ScopedEnv homeVariable{"HOME", home.path().c_str()};
    ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};
    ChildProcess program;

    // Starts the program and waits until the delegate has seen its document.
    void launch(const std::vector<std::string>& arguments, const std::string& logFolder)
    {
        std::vector<std::string> argv{KALMODESK_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ASSERT_TRUE(program.start(argv, false, home.file("stderr.txt")));
        ASSERT_TRUE(waitUntil([&] { return clientLog(logFolder).find("MyDocument count: 1") != std::string::npos; },
                              60000, 20))
            << readFile(home.file("stderr.txt"));
    }

    void terminateAndCheck(const std::string& logFolder)
    {
        ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
        EXPECT_EQ(program.wait(60000), 0);
        EXPECT_EQ(clientLogs(logFolder).size(), 1u);
        const std::string log = clientLog(logFolder);
        const size_t received = log.find("Received applicationWillTerminate notification");
        const size_t told = log.find("Document: Application will terminate");
        ASSERT_NE(received, std::string::npos) << log;
        ASSERT_NE(told, std::string::npos) << log;
        EXPECT_LT(received, told);
    }
};

TEST_F(KalmoDeskProgram, SigtermEndsItThroughTheTerminationPath)
{
    launch({}, home.file("KmLogs"));
    terminateAndCheck(home.file("KmLogs"));
}

TEST_F(KalmoDeskProgram, TransferLogMovesTheLogAndUnknownArgumentsChangeNothing)
{
    TempDir logs{"kalmodesk logs"};
    launch({"-transferlog:\"" + logs.path() + "\"", "-proxyconfig:x", "--no-such-option", "-useconfigxml:1"},
           logs.path());
    EXPECT_EQ(clientLog(home.file("KmLogs")), "");
    terminateAndCheck(logs.path());
}

}  // namespace
