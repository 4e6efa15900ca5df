// The configuration folders and the service settings: the administrator's
// flags from "settings.xml" against the user's values in the shared
// preference file, the checks on who may have written the file, and the
// session-log folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "LogCapture.h"
#include "RemoteAppSuitePrefs.h"
#include "RemoteBytes.h"
#include "RemoteServiceSettings.h"
#include "prefs_support.h"

using namespace FSpace;

namespace {

std::string text(const FTime& time)
{
    return time.toCString().c_str();
}

class ServiceSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(folder());
        ::chmod(folder().c_str(), 0755);
    }
    std::string folder() const { return root.root.file("/etc/kalmo/KalmoRemoteService"); }
    std::string file() const { return folder() + "/settings.xml"; }
    void writeSettings(const std::string& body, mode_t mode = 0644)
    {
        ASSERT_TRUE(Testing::writeFile(file(), "<?xml version=\"1.0\"?>\n<Settings>" + body + "</Settings>\n"));
        ASSERT_EQ(::chmod(file().c_str(), mode), 0);
    }
    // Moves the file's time, so a rewrite within the same clock tick counts
    // as newer or older as a case needs.
    void setFileTime(time_t seconds)
    {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    }

    prefstest::PrefsRoot root;
    RemoteAppSuitePrefs prefs{"com.kalmo.remote"};
    Testing::LogCapture log;
};

}  // namespace

TEST_F(ServiceSettings, ConfigurationFolders)
{
    FOSXSystemConfig& config = FOSXSystemConfig::getInstance();
    EXPECT_EQ(narrowBytes(config.getServiceConfigDirectory(L"KalmoDesk")), root.path() + "/etc/kalmo/KalmoDesk");
    EXPECT_EQ(narrowBytes(config.getServiceConfigDirectory(L"")), root.path() + "/etc/kalmo");
    // The service's two spellings of its name are one folder.
    for (const wchar_t* name : {L"KalmoRemoteService", L"KalmoRemoteservice", L"KALMOREMOTESERVICE"}) {
        EXPECT_EQ(narrowBytes(config.getServiceConfigDirectory(name)), root.path() + "/etc/kalmo/KalmoRemoteService");
    }
    EXPECT_EQ(narrowBytes(config.getServiceConfigDirectory(L"KalmoRemoteServices")),
              root.path() + "/etc/kalmo/KalmoRemoteServices");
    RemoteServiceSettings settings(prefs);
    EXPECT_EQ(settings.settingsFile(), file());
}

TEST_F(ServiceSettings, FlagsAreDirectChildrenOfTheRoot)
{
    const auto nested = RemoteServiceSettings::scanSettingsFile(
        "<Settings><Group><EnableTransferLog>1</EnableTransferLog></Group></Settings>");
    ASSERT_TRUE(nested.has_value());
    EXPECT_TRUE(nested->canChangeTransferLog) << "a nested flag is not the service's setting";
    const auto direct = RemoteServiceSettings::scanSettingsFile("<Settings><EnableTransferLog>1</EnableTransferLog></Settings>");
    ASSERT_TRUE(direct.has_value());
    EXPECT_FALSE(direct->canChangeTransferLog);
}

TEST_F(ServiceSettings, WithoutASettingsFileBothLogsAreOnAndNothingMayChange)
{
    RemoteServiceSettings settings(prefs);
    EXPECT_TRUE(log.contains("Failed to load settings file: " + file()));
    EXPECT_FALSE(settings.changeTransferLogAllowed());
    EXPECT_FALSE(settings.changeSessionLogAllowed());
    EXPECT_FALSE(settings.pauseServiceAllowed());
    EXPECT_TRUE(settings.transferLogEnabled());
    EXPECT_TRUE(settings.sessionLogEnabled());
    // The shared default log folder, made for the user alone.
    const std::string logs = root.path() + "/var/log/com.kalmo.remote";
    EXPECT_EQ(settings.sessionLogPath(), logs);
    struct stat status {};
    ASSERT_EQ(::lstat(logs.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(ServiceSettings, AdministratorFlagsOverrideTheUser)
{
    prefs.setBool(false, "TransferLogEnabled");
    prefs.setString(root.path() + "/mine", "SessionLogPath");
    prefs.setString(root.path() + "/admin", "AdminSessionLogPath");
    // Direct children of the root, as the service reads them; any letter case.
    writeSettings("<EnableTransferLog>TRUE</EnableTransferLog><EnableClientTransferLog>on</EnableClientTransferLog>");
    RemoteServiceSettings settings(prefs);
    EXPECT_FALSE(settings.changeTransferLogAllowed());
    EXPECT_TRUE(settings.transferLogEnabled());
    settings.setTransferLogEnabled(false);
    EXPECT_TRUE(settings.transferLogEnabled());
    EXPECT_FALSE(settings.changeSessionLogAllowed());
    EXPECT_EQ(settings.sessionLogPath(), root.path() + "/admin");
    settings.setSessionLogEnabled(false, root.path() + "/other");
    EXPECT_EQ(prefs.stringForKey("SessionLogPath"), root.path() + "/mine");

    // With the flags off the user's values count.
    writeSettings("<EnableTransferLog>yes</EnableTransferLog>");
    setFileTime(::time(nullptr) + 10);
    settings.updateSettings();
    EXPECT_TRUE(settings.changeTransferLogAllowed());
    EXPECT_FALSE(settings.transferLogEnabled());
    EXPECT_EQ(settings.sessionLogPath(), root.path() + "/mine");
    settings.setSessionLogEnabled(true, "");
    EXPECT_EQ(prefs.stringForKey("SessionLogPath"), root.path() + "/admin");
    EXPECT_EQ(prefs.numberForKey("SessionLogEnabled")->integer, 1);
}

TEST_F(ServiceSettings, PausingAndTheRemoteAccessInterval)
{
    struct Case {
        const char* body;
        bool pause;
        bool interval;
    };
    const Case cases[] = {
        {"<RemoteAccessIntervalEnabled>1</RemoteAccessIntervalEnabled><Pauseable>1</Pauseable>", false, true},
        {"<Pauseable>true</Pauseable>", true, false},
        {"<Pauseable>no</Pauseable>", false, false},
        {"", false, false},
    };
    time_t stamp = ::time(nullptr);
    for (const Case& c : cases) {
        writeSettings(c.body);
        setFileTime(++stamp);
        RemoteServiceSettings settings(prefs);
        EXPECT_EQ(settings.pauseServiceAllowed(), c.pause) << c.body;
        EXPECT_EQ(settings.changeRemoteAccessIntervalAllowed(), c.interval) << c.body;
    }
    // A stored end does not open the interval while the flag is off.
    prefs.setString("2027-01-01T00:00:00", "RemoteAccessIntervalEnd");
    RemoteServiceSettings closed(prefs);
    EXPECT_FALSE(closed.changeRemoteAccessIntervalAllowed());
}

TEST_F(ServiceSettings, IntervalValuesFollowTheStoreAtEachRefresh)
{
    writeSettings("<RemoteAccessIntervalEnabled>1</RemoteAccessIntervalEnabled>");
    // Only a beginning stored: both ends are the time of the refresh.
    prefs.setString("2026-01-02T03:04:05", "RemoteAccessIntervalBegin");
    RemoteServiceSettings settings(prefs);
    EXPECT_EQ(text(settings.remoteAccessIntervalBegin()), text(settings.remoteAccessIntervalEnd()));
    EXPECT_NE(text(settings.remoteAccessIntervalBegin()), "2026-01-02T03:04:05");

    const FTime before = settings.remoteAccessIntervalBegin();
    settings.setRemoteAccessIntervalBegin(FTime("2026-05-01T08:00:00"), FTime("2026-05-01T18:00:00"));
    EXPECT_EQ(text(settings.remoteAccessIntervalBegin()), text(before));  // until the refresh
    settings.updateSettings();
    EXPECT_EQ(text(settings.remoteAccessIntervalBegin()), "2026-05-01T08:00:00");
    EXPECT_EQ(text(settings.remoteAccessIntervalEnd()), "2026-05-01T18:00:00");
}

TEST_F(ServiceSettings, OnlyANewerTrustedFileIsLoaded)
{
    writeSettings("<EnableTransferLog>1</EnableTransferLog>");
    setFileTime(2000000000);
    RemoteServiceSettings settings(prefs);
    EXPECT_FALSE(settings.changeTransferLogAllowed());

    // Rewritten with an older time: not read again.
    writeSettings("");
    setFileTime(1900000000);
    settings.updateSettings();
    EXPECT_FALSE(settings.changeTransferLogAllowed());

    // Newer but writable by the group: refused, the flags stay.
    writeSettings("", 0664);
    setFileTime(2100000000);
    settings.updateSettings();
    EXPECT_FALSE(settings.changeTransferLogAllowed());
    EXPECT_TRUE(log.contains("Failed to load settings file: " + file()));

    // A link to a good file is refused too.
    const std::string elsewhere = root.path() + "/settings-elsewhere.xml";
    std::filesystem::rename(file(), elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
    std::filesystem::create_symlink(elsewhere, file());
    const timespec times[2] = {{2200000000, 0}, {2200000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, elsewhere.c_str(), times, 0), 0);
    settings.updateSettings();
    EXPECT_FALSE(settings.changeTransferLogAllowed());

    // The real file, newer: read.
    std::filesystem::remove(file());
    writeSettings("");
    setFileTime(2300000000);
    settings.updateSettings();
    EXPECT_TRUE(settings.changeTransferLogAllowed());
}

TEST_F(ServiceSettings, SessionLogFolderCheck)
{
    RemoteServiceSettings settings(prefs);
    // Something that exists is returned as it is.
    const std::string plain = root.path() + "/a-file";
    ASSERT_TRUE(Testing::writeFile(plain, "x"));
    EXPECT_EQ(settings.verifySessionLogPath(plain), plain);
    struct stat status {};
    ASSERT_EQ(::lstat(plain.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // A missing folder is made, with its parents, for the user alone.
    const mode_t saved = ::umask(0);
    const std::string nested = root.path() + "/logs/deeper/here";
    EXPECT_EQ(settings.verifySessionLogPath(nested), nested);
    ::umask(saved);
    for (const std::string& made : {root.path() + "/logs", nested}) {
        ASSERT_EQ(::lstat(made.c_str(), &status), 0) << made;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << made;
    }
    // One that cannot be made is logged and still returned.
    const std::string blocked = plain + "/sub";
    EXPECT_EQ(settings.verifySessionLogPath(blocked), blocked);
    EXPECT_TRUE(log.contains("Failed to create directory for session logs: " + blocked));
}
