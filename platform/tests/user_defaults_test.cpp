#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PlatUserDefaults.h"

using FSpace::Platform::PlatUserDefaults;

namespace {

class UserDefaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kmo-defaults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(UserDefaults, AbsentKeyThenWrittenValuesSurviveANewObject)
{
    PlatUserDefaults defaults(dir + "/a/b");
    EXPECT_FALSE(defaults.integerForKey("LastSharedScreen").has_value());
    ASSERT_TRUE(defaults.setInteger(1, "LastSharedScreen"));
    ASSERT_TRUE(defaults.setInteger(-7, "Other"));
    ASSERT_TRUE(defaults.setInteger(3, "LastSharedScreen"));
    PlatUserDefaults again(dir + "/a/b");
    EXPECT_EQ(again.integerForKey("LastSharedScreen"), 3);
    EXPECT_EQ(again.integerForKey("Other"), -7);
    // Written by rename: no temporary file stays behind.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/a/b")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(UserDefaults, MalformedValuesAndKeysAreRefused)
{
    std::ofstream(dir + "/defaults") << "Text=abc\nBig=99999999999999999999999\nNoValue=\n=5\ngarbage\nGood=12\n";
    PlatUserDefaults defaults(dir);
    EXPECT_FALSE(defaults.integerForKey("Text").has_value());
    EXPECT_FALSE(defaults.integerForKey("Big").has_value());
    EXPECT_FALSE(defaults.integerForKey("NoValue").has_value());
    EXPECT_EQ(defaults.integerForKey("Good"), 12);
    EXPECT_FALSE(defaults.setInteger(1, "a=b"));
    EXPECT_FALSE(defaults.setInteger(1, "a\nb"));
    EXPECT_FALSE(defaults.setInteger(1, ""));
    EXPECT_FALSE(PlatUserDefaults("/proc/kmo-no-such/x").setInteger(1, "Key"));
}

TEST_F(UserDefaults, StandardFolderIsOverridable)
{
    PlatUserDefaults::setStandardFolder(dir);
    ASSERT_TRUE(PlatUserDefaults::standard().setInteger(5, "LastSharedScreen"));
    EXPECT_EQ(PlatUserDefaults(dir).integerForKey("LastSharedScreen"), 5);
    PlatUserDefaults::setStandardFolder("");
    EXPECT_NE(PlatUserDefaults::standard().folder(), dir);
    EXPECT_NE(PlatUserDefaults::standard().folder().find("/com.kalmo.KalmoDesk"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(UserDefaults, TextsKeepEmptyValuesAndEqualSignsBesideIntegers)
{
    PlatUserDefaults defaults(dir);
    EXPECT_FALSE(defaults.stringForKey("com.kalmo.lastSelectedVideoDeviceID").has_value());
    struct Case {
        const char* key;
        const char* value;
    };
    // The empty text is a value of its own ("none" was chosen), not an absent key.
    const Case cases[] = {
        {"com.kalmo.lastSelectedVideoDeviceID", "usb-0000:00:14.0-1:Integrated Camera"},
        {"Empty", ""},
        {"Equals", "a=b=c"},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(defaults.setString(c.value, c.key)) << c.key;
    ASSERT_TRUE(defaults.setInteger(4, "Number"));
    PlatUserDefaults again(dir);
    for (const Case& c : cases)
        EXPECT_EQ(again.stringForKey(c.key), std::string(c.value)) << c.key;
    EXPECT_EQ(again.integerForKey("Number"), 4);
    EXPECT_EQ(again.stringForKey("Number"), "4");
    // A line break would forge another entry.
    EXPECT_FALSE(defaults.setString("x\nNumber=9", "Forged"));
    EXPECT_FALSE(defaults.setString("x", "a=b"));
    EXPECT_FALSE(again.stringForKey("Forged").has_value());
    EXPECT_EQ(again.integerForKey("Number"), 4);
}

}  // namespace
