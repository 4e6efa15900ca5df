// The uninstall launcher as a user runs it, on a temporary root: with no
// installer there, and with a stand-in installer that records its start.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PeerProcess.h"

namespace fs = std::filesystem;
using namespace FSpace::Testing;

namespace {

class RemovalToolProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.ok());
        ASSERT_TRUE(m_home.ok());
        ::chmod(m_root.path().c_str(), 0755);
    }

    std::string installer() const { return m_root.path() + "/usr/libexec/kalmo/KmoSetupApp"; }

    // Runs the tool to its end: its exit status; its two outputs are kept.
    int runTool()
    {
        ScopedEnv root("KMO_ROOT_PREFIX", m_root.path().c_str());
        ScopedEnv home("HOME", m_home.path().c_str());
        ChildProcess tool;
        if (!tool.start({KMO_REMOVAL_TOOL}, true, m_home.file("tool-stderr.txt"))) {
            return -1;
        }
        const int status = tool.wait(30000);
        std::string line;
        while (tool.readLine(line, 100)) {
            m_toolStdout += line + "\n";
        }
        return status;
    }

    // The text of the tool's log files: root logs to the service's log
    // folder, another user to the user log folder.
    std::string logText() const
    {
        const std::string folder =
            ::geteuid() == 0 ? m_root.path() + "/var/log/com.kalmo.remote" : m_home.path() + "/KmLogs";
        std::string text;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.path().filename().string().rfind("KmoRSUninstaller", 0) == 0) {
                text += readFile(entry.path().string());
            }
        }
        return text;
    }

    TempDir m_root{"kmo-removal-root"};
    TempDir m_home{"kmo-removal-home"};
    std::string m_toolStdout;
};

TEST_F(RemovalToolProgram, WithoutInstallerLogsTheFailureWithItsStackAndExitsZero)
{
    EXPECT_EQ(runTool(), 0);
    const std::string log = logText();
    EXPECT_NE(log.find("Running uninstall script: " + installer() + ", args: (-uninstall, YES)"), std::string::npos)
        << log;
    const std::string failure = "KmoRemovalTool: Failed to launch uninstaller task:" + installer() +
                                ", exception:posix_spawn reason:No such file or directory userinfo:{errno = 2}";
    const size_t at = log.find(failure);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t stack = log.find("stack:", at);
    ASSERT_NE(stack, std::string::npos) << log;
    // A frame follows on the next line.
    const size_t frame = log.find('\n', stack);
    ASSERT_NE(frame, std::string::npos) << log;
    EXPECT_NE(log.substr(frame + 1, log.find('\n', frame + 1) - frame - 1).find("KmoRemovalTool"), std::string::npos)
        << log;
    if (::geteuid() == 0) {
        struct stat folder {};
        ASSERT_EQ(::stat((m_root.path() + "/var/log/com.kalmo.remote").c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0755u);
    }
}

TEST_F(RemovalToolProgram, StartsTheInstallerDetachedInRemovalModeAndEndsFirst)
{
    fs::create_directories(fs::path(installer()).parent_path());
    const std::string record = m_home.file("record.txt");
    const std::string release = m_home.file("release");
    // The stand-in writes to both outputs, records its arguments and its
    // process and session ids, then waits until the test releases it.
    std::string script = "#!/bin/sh\n";
    script += "echo installer-out\n";
    script += "echo installer-err >&2\n";
    script += "set -- \"$@\" \"$$\" \"$(cut -d' ' -f6 /proc/$$/stat)\"\n";
    script += "echo \"$*\" > '" + record + ".tmp'\n";
    script += "mv '" + record + ".tmp' '" + record + "'\n";
    script += "while [ ! -e '" + release + "' ]; do sleep 0.05; done\n";
    script += "echo ended >> '" + record + "'\n";
    ASSERT_TRUE(writeFile(installer(), script));
    ASSERT_EQ(::chmod(installer().c_str(), 0755), 0);

    EXPECT_EQ(runTool(), 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(record); }, 30000));
    // The tool is gone while the installer still waits.
    EXPECT_EQ(readFile(record).find("ended"), std::string::npos);
    const std::string started = readFile(record);
    std::vector<std::string> words;
    for (size_t at = 0; at < started.size();) {
        const size_t end = started.find_first_of(" \n", at);
        words.push_back(started.substr(at, end - at));
        at = end == std::string::npos ? started.size() : end + 1;
    }
    ASSERT_EQ(words.size(), 4u) << started;
    EXPECT_EQ(words[0], "-uninstall");
    EXPECT_EQ(words[1], "YES");
    // A session of its own: its pid leads it.
    EXPECT_EQ(words[2], words[3]);

    ASSERT_TRUE(writeFile(release, ""));
    EXPECT_TRUE(waitUntil([&] { return readFile(record).find("ended") != std::string::npos; }, 30000));
    // The installer's outputs reach neither of the tool's (which carry the
    // tool's own log lines only).
    const std::string toolOutputs = m_toolStdout + readFile(m_home.file("tool-stderr.txt"));
    EXPECT_EQ(toolOutputs.find("installer-out"), std::string::npos) << toolOutputs;
    EXPECT_EQ(toolOutputs.find("installer-err"), std::string::npos) << toolOutputs;
    EXPECT_EQ(logText().find("Failed to launch"), std::string::npos);
}

}  // namespace
