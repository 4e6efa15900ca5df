// The tools link in a temporary home under a temporary root: made where
// nothing is, a real folder replaced, a link elsewhere kept, a file left,
// and a missing Applications folder made.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "AgentToolsLink.h"
#include "FSysRoot.h"
#include "LogCapture.h"
#include "PeerProcess.h"

using namespace FSpace;

namespace {

// Each case gets a fresh root and home: the root reaches the code under test through the
// environment variable, the home as the argument of agentVerifyToolsLink. The cases lay something
// out at link(), make the call and look at what is there afterwards. SetUp must run before the
// call, since the expected target lies under the root.
class AgentToolsLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(home.ok());
        ::setenv(FSysRoot::EnvironmentVariable, root.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv(FSysRoot::EnvironmentVariable); }

    std::string link() const { return home.path() + "/Applications/KmoRemotedTools"; }
    // Reads the link's own text without resolving it, so the target need not exist. It throws when
    // the path is no symlink, hence the is_symlink assertions before it.
    std::string target() const { return std::filesystem::read_symlink(link()).string(); }
    std::string tools() const { return root.path() + "/var/lib/com.kalmo.remote/tools"; }

    Testing::TempDir root{"katr"};
    Testing::TempDir home{"kath"};
    Testing::LogCapture log;
};

TEST_F(AgentToolsLink, MadeWhereNothingIsWithItsFolder)
{
    agentVerifyToolsLink(home.path());
    ASSERT_TRUE(std::filesystem::is_symlink(link()));
    EXPECT_EQ(target(), tools());
    EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/Applications"));
}

TEST_F(AgentToolsLink, ARealFolderIsReplacedWithoutFollowingLinksInIt)
{
    const std::string outside = home.path() + "/keep.txt";
    ASSERT_TRUE(Testing::writeFile(outside, "kept"));
    // Makes the link's own path a real folder with content, so an empty-folder removal would not
    // be enough.
    std::filesystem::create_directories(link() + "/sub");
    ASSERT_TRUE(Testing::writeFile(link() + "/sub/old.txt", "old"));
    std::filesystem::create_symlink(outside, link() + "/escape");
    agentVerifyToolsLink(home.path());
    ASSERT_TRUE(std::filesystem::is_symlink(link()));
    EXPECT_EQ(target(), tools());
    // A removal that went through "escape" would have touched this file.
    EXPECT_EQ(Testing::readFile(outside), "kept");
}

TEST_F(AgentToolsLink, ALinkElsewhereIsKeptAndAFileLeft)
{
    std::filesystem::create_directories(home.path() + "/Applications");
    std::filesystem::create_symlink("/somewhere/else", link());
    agentVerifyToolsLink(home.path());
    EXPECT_EQ(target(), "/somewhere/else");

    // Removes the link itself, not its target; otherwise the write below would go through it to
    // /somewhere/else.
    std::filesystem::remove(link());
    ASSERT_TRUE(Testing::writeFile(link(), "a file"));
    agentVerifyToolsLink(home.path());
    EXPECT_FALSE(std::filesystem::is_symlink(link()));
    EXPECT_EQ(Testing::readFile(link()), "a file");
}

// The folder is made without the folders above it.
TEST_F(AgentToolsLink, AnApplicationsFolderThatCannotBeMadeIsLogged)
{
    const std::string missing = home.path() + "/missing";
    agentVerifyToolsLink(missing);
    EXPECT_TRUE(log.contains("Failed to create user specific Applications folder: " + missing + "/Applications"))
        << log.text();
    // The failed attempt must not leave the absent home behind either.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
