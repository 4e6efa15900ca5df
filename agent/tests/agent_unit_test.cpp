// The agent's user unit: the lines the login-session monitor and the
// desktop rely on, and systemd's own check of a copy in a root's system
// folder with a program at the unit's path.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "PeerProcess.h"

namespace {

const std::string UnitName = "com.kalmo.remote.KmoStatusAgent.service";

// Read from the source tree, so the tests check the unit as it stands there, without installing
// it.
std::string unitText()
{
    return FSpace::Testing::readFile(std::string(KMO_SOURCE_DIR) + "/agent/systemd/" + UnitName);
}

TEST(AgentUnit, ItsLines)
{
    const std::string text = unitText();
    ASSERT_FALSE(text.empty());
    const char* lines[] = {
        "[Unit]\n",
        "\nPartOf=graphical-session.target\n",
        "\nAfter=graphical-session.target\n",
        "[Service]\n",
        "\nExecStart=@/usr/libexec/kalmo/KmoStatusAgent com.kalmo.remote.KmoStatusAgent\n",
        "\nRestart=no\n",
        "[Install]\n",
        "\nWantedBy=graphical-session.target\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        // A pattern's leading newline ties it to the start of a line, so a longer line that merely
        // contains the text does not match.
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "in order";
        // Resuming one character past the match's start, not past its end, lets neighbours share a
        // newline. With "[Unit]\n" at 0 the search goes on from 1, and "\nPartOf=" can still match
        // at 6, the newline that ended the first pattern.
        at = found + 1;
    }
}

TEST(AgentUnit, SystemdVerifiesACopyInARootsSystemFolder)
{
    FSpace::Testing::TempDir root("kmoagentunit");
    ASSERT_TRUE(root.ok());
    std::filesystem::create_directories(root.path() + "/etc/systemd/system");
    std::filesystem::create_directories(root.path() + "/usr/libexec/kalmo");
    ASSERT_TRUE(FSpace::Testing::writeFile(root.path() + "/etc/systemd/system/" + UnitName, unitText()));
    const std::string program = root.path() + "/usr/libexec/kalmo/KmoStatusAgent";
    ASSERT_TRUE(FSpace::Testing::writeFile(program, "#!/bin/sh\n"));
    // The verification also looks for the ExecStart program inside the root and wants it
    // executable; an empty script is enough, since nothing runs it.
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const std::string output = root.file("verify.txt");
    const std::string command = "systemd-analyze verify --man=no --root='" + root.path() +
                                "' --recursive-errors=no " + UnitName + " > '" + output + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << FSpace::Testing::readFile(output);
    // Warnings can be printed with a zero exit status, so the output has to be empty too.
    EXPECT_EQ(FSpace::Testing::readFile(output), "");
}

}  // namespace
