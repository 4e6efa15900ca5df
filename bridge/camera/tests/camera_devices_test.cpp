// The camera list over a scratch root: nodes that are no capture device give
// no entry, and opening them fails naming the node.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FCameraDevices.h"
#include "PeerProcess.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// The camera list over a scratch root.
class CameraList : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch.ok()); }
    std::string dev(const std::string& name) const { return root + "/dev/" + name; }

    TempDir scratch{"kmo-cameras"};
    std::string root = scratch.path();
};

TEST_F(CameraList, NoDeviceFolderOrNoCaptureNodeGivesAnEmptyList)
{
    EXPECT_TRUE(FCameraDevices(root).list().empty());
    std::filesystem::create_directories(root + "/dev");
    EXPECT_TRUE(FCameraDevices(root).list().empty());

    std::ofstream(dev("video0")) << "not a device";
    std::filesystem::create_symlink("/dev/null", dev("video1"));
    ASSERT_EQ(mkfifo(dev("video2").c_str(), 0600), 0);  // opening it would block
    std::filesystem::create_directory(dev("video3"));
    std::ofstream(dev("videoX")) << "";
    std::ofstream(dev("video")) << "";
    // A character device that answers no capability query, like /dev/null.
    const bool node = mknod(dev("video4").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    EXPECT_TRUE(FCameraDevices(root).list().empty());

    for (const char* name : {"video0", "video1", "video2", "video3", "video4", "missing"}) {
        if (std::string(name) == "video4" && !node)
            continue;
        std::string error;
        EXPECT_EQ(FCameraCapture::open(dev(name), 320, 240, error), nullptr) << name;
        EXPECT_NE(error.find(dev(name)), std::string::npos) << error;
    }
}

}  // namespace
