// The service's session-log setting as the main window applies it: only
// when the user may change it and it is on does every session write its log
// book to a file in the folder the setting names. A program of its own: the
// service's settings and the log folder are the process's.

#include "ClientTestKit.h"
#include "FComSession.h"
#include "FSysInfoPaths.h"
#include "FSysRoot.h"
#include "MyDocument.h"
#include "PeerProcess.h"
#include "RemoteAppSuitePrefs.h"
#include "stringconversion.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace FSpace;

namespace {

TEST(SessionLogSetting, TakesEffectOnlyWhenTheUserMayChangeItAndItIsOn)
{
    Testing::TempDir root("kmo-session-log-setting");
    ASSERT_TRUE(root.ok());
    Testing::ScopedEnv prefix(FSysRoot::EnvironmentVariable, root.path().c_str());
    const std::string home = root.file("/home/ann");
    std::filesystem::create_directories(home);
    Testing::ScopedEnv homeVariable("HOME", home.c_str());
    const std::string registry = root.file("/var/lib/com.kalmo.remote/registry");
    std::filesystem::create_directories(registry);
    ::chmod(registry.c_str(), 0770);
    const std::string service = root.file("/etc/kalmo/KalmoRemoteService");
    std::filesystem::create_directories(service);
    std::ofstream(service + "/settings.xml") << "<?xml version=\"1.0\"?>\n<Settings></Settings>\n";

    const std::string before = NSStringFromFWString(FSysInfoPaths::getUserLogDirW()).value_or("");
    const FComSession::_LogBookType type = FComSession::getLogBookType();
    RemoteAppSuitePrefs& prefs = RemoteAppSuitePrefs::sharedInstance();
    prefs.setString("~/KmLogs", "SessionLogPath");
    prefs.setBool(false, "SessionLogEnabled");
    Client::MyDocument::checkForLogTypeModifier();
    EXPECT_EQ(NSStringFromFWString(FSysInfoPaths::getUserLogDirW()).value_or(""), before);
    EXPECT_EQ(FComSession::getLogBookType(), type);

    prefs.setBool(true, "SessionLogEnabled");
    Client::MyDocument::checkForLogTypeModifier();
    // The folder as the log reports it, with its closing "/".
    EXPECT_EQ(NSStringFromFWString(FSysInfoPaths::getUserLogDirW()).value_or(""), home + "/KmLogs/");
    EXPECT_EQ(FComSession::getLogBookType(), FComSession::LogBookTypeFile);
}

}  // namespace
