// The root listing as the end-to-end suites read a temporary root: links
// listed, never followed; modes with their special bits; what all may write.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "PeerProcess.h"
#include "RootListing.h"

namespace FSpace::Testing {
namespace {

TEST(RootListing, ListsTypesModesAndLinksWithoutFollowingThem)
{
    TempDir root("kmo-listing");
    // Lies outside the listed root and serves as the link's target; its file would show up as
    // /LogDir/secret if the listing followed links.
    TempDir outside("kmo-listing-outside");
    ASSERT_TRUE(root.ok() && outside.ok());
    ASSERT_TRUE(writeFile(outside.file("secret"), "x"));
    std::filesystem::create_directories(root.file("etc/kalmo"));
    ASSERT_TRUE(writeFile(root.file("etc/kalmo/environment"), "A=1\n"));
    ASSERT_TRUE(writeFile(root.file("etc/open"), ""));
    // Modes are set by chmod because the umask can trim those given at creation. 02770 is the
    // set-group-ID bit plus full access for owner and group.
    ASSERT_EQ(::chmod(root.file("etc/kalmo").c_str(), 02770), 0);
    ASSERT_EQ(::chmod(root.file("etc/kalmo/environment").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(root.file("etc/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(root.file("etc").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), root.file("LogDir").c_str()), 0);

    const RootListing listing(root.path());
    // The order is by byte value, so the capital L of LogDir sorts before etc. The root itself has
    // no entry.
    EXPECT_EQ(listing.paths(),
              (std::vector<std::string>{"/LogDir", "/etc", "/etc/kalmo", "/etc/kalmo/environment", "/etc/open"}));
    const RootEntry* link = listing.at("/LogDir");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->type, 'l');
    EXPECT_EQ(link->link, outside.path());
    EXPECT_EQ(listing.at("/LogDir/secret"), nullptr);
    ASSERT_NE(listing.at("/etc/kalmo"), nullptr);
    EXPECT_EQ(listing.at("/etc/kalmo")->type, 'd');
    EXPECT_EQ(listing.at("/etc/kalmo")->mode, 02770u);
    EXPECT_EQ(listing.at("/etc/kalmo/environment")->mode, 0600u);
    EXPECT_EQ(listing.at("/etc/kalmo/environment")->owner, ::geteuid());
    // A link's own 0777 is not a file all may write.
    EXPECT_EQ(listing.withMode(0777), (std::vector<std::string>{"/etc/open"}));
    const std::string owner = std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
    // A line holds type, four-digit octal mode, numeric owner and group, then path, such as f 0600
    // 1000:1000 /etc/kalmo/environment.
    EXPECT_NE(listing.text().find("f 0600 " + owner + " /etc/kalmo/environment\n"), std::string::npos)
        << listing.text();
    // The match starts at the space before the path, so the link's mode and owner are left open
    // here.
    EXPECT_NE(listing.text().find(" /LogDir -> " + outside.path() + "\n"), std::string::npos) << listing.text();
}

}  // namespace
}  // namespace FSpace::Testing
