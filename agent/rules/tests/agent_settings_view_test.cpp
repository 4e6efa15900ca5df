// The settings dialog's rows and the tools-folder button's target.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "AgentSettingsView.h"
#include "LogCapture.h"
#include "PeerProcess.h"

namespace FSpace {
namespace {

TEST(AgentSettingsView, RowsFromTheTop)
{
    AgentSettingsSizes sizes;
    sizes.loggingLabelWidth = 100;
    sizes.loggingLabelHeight = 17;
    sizes.sessionBoxWidth = 150;
    sizes.sessionBoxHeight = 18;
    sizes.pathFieldHeight = 21;
    sizes.transferBoxHeight = 18;
    sizes.infoLabelHeight = 14;
    sizes.statusBarBoxHeight = 18;
    sizes.buttonHeight = 30;
    const AgentSettingsLayout layout = agentSettingsLayout(440, 178, sizes);
    // The sixth size, the path field's height, differs from the boxes beside it, so its top is 38
    // where the session box starts at 39.
    EXPECT_EQ(layout.loggingLabel, (AgentRect{16, 12, 100, 17}));
    EXPECT_EQ(layout.sessionBox, (AgentRect{32, 39, 150, 18}));
    // The left edge follows the session box: 32 + 150 + 16 = 198. The width is what remains of 440
    // after 198 and 32 on the right, 210.
    EXPECT_EQ(layout.pathField, (AgentRect{198, 38, 210, 21}));
    EXPECT_EQ(layout.transferBox, (AgentRect{32, 67, 408, 18}));
    // Twice the fitted height of 14, giving 28.
    EXPECT_EQ(layout.infoLabel, (AgentRect{32, 93, 344, 28}));
    EXPECT_EQ(layout.separator, (AgentRect{16, 132, 408, 1}));
    EXPECT_EQ(layout.statusBarBox, (AgentRect{16, 145, 288, 18}));
    // Its bottom six below the check box's, two taller than fitted.
    EXPECT_EQ(layout.advancedButton, (AgentRect{308, 137, 120, 32}));
}

TEST(AgentSettingsView, TheToolsFolderIsTheLinksTarget)
{
    Testing::TempDir home{"kas"};
    ASSERT_TRUE(home.ok());
    Testing::LogCapture log;
    const std::string link = home.path() + "/Applications/KmoRemotedTools";
    // Without a link to read, the link's own path is returned and the failure is logged.
    EXPECT_EQ(agentToolsFolderToOpen(home.path()), link);
    EXPECT_TRUE(log.contains("Can't get destination of symbolic link to tools directory, error: "));

    std::filesystem::create_directories(home.path() + "/Applications");
    // The target is read as text, so it need not exist.
    ASSERT_EQ(::symlink("/srv/tools dir", link.c_str()), 0);
    EXPECT_EQ(agentToolsFolderToOpen(home.path()), "/srv/tools dir");
    // symlink fails on a name already taken, so the first link has to go.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink("../tools", link.c_str()), 0);
    // A relative target is joined to the folder holding the link, and its ".." is kept as written.
    EXPECT_EQ(agentToolsFolderToOpen(home.path()), home.path() + "/Applications/../tools");
}

}  // namespace
}  // namespace FSpace
