// The installing helper's worker operations on a temporary root: its
// folders, copies and moves with their failure records, the service and
// agent control over the systemctl stand-in, the unregister task and the
// reset of the shared store.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DHWorkerThread.h"
#include "FUniqueFd.h"
#include "HelperTestKit.h"
#include "LogindMock.h"
#include "ProcFixture.h"
#include "RemoteAppSuitePrefs.h"

namespace FSpace::Testing {
namespace {

mode_t modeOf(const std::string& path)
{
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

class DeployOperations : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        peer.reset(pair[1]);
        PHHelperTiming timing;
        timing.unregisterPoll = 10;
        timing.unregisterTimeout = 300;
        timing.unregisterGrace = 10;
        timing.killAfter = 200;
        worker = std::make_unique<DHWorkerThread>(pair[0], "3.20.62", timing);
        worker->setupCommomPathsForPackage(std::nullopt);
    }
    void TearDown() override
    {
        worker.reset();
        peer.reset();
    }
    PHMessage record() const { return worker->lastErrorInfo().value_or(PHMessage()); }
    std::vector<std::string> calls() const { return root.systemctlCalls(); }
    void writeGuid(const std::string& guid) const
    {
        const std::string path = root.at("/var/lib/com.kalmo.remote/RemoteGuid.plist");
        writeFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>RemoteGuid</key>"
                        "<string>" + guid + "</string></dict></plist>\n");
        ::chmod(path.c_str(), 0600);
    }

    HelperTestRoot root{KMO_SOURCE_DIR "/helpers", ""};
    FUniqueFd peer;  // the far end of the worker's socket
    std::unique_ptr<DHWorkerThread> worker;
};

TEST_F(DeployOperations, PathsLieUnderTheRoot)
{
    EXPECT_EQ(worker->instBinDir, root.at("/usr/libexec/kalmo"));
    EXPECT_EQ(worker->instCfgDir, root.at("/etc/kalmo"));
    EXPECT_EQ(worker->instRegDir, root.at("/var/lib/com.kalmo.remote/registry"));
    EXPECT_EQ(worker->backupRoot, root.at("/var/lib/com.kalmo.remote/backups"));
    EXPECT_EQ(worker->instToolsDir, root.at("/var/lib/com.kalmo.remote/tools"));
    EXPECT_EQ(worker->stagingDir, root.at("/var/lib/com.kalmo.remote/staging"));
    EXPECT_EQ(worker->privilegedHelperDir, root.at("/usr/lib/kalmo/helpers"));
    EXPECT_EQ(worker->launchDaemonsDir, root.at("/etc/systemd/system"));
    EXPECT_EQ(worker->launchAgentsDir, root.at("/etc/systemd/user"));
    EXPECT_EQ(worker->pkgRoot, "");
    worker->setupCommomPathsForPackage(root.at("/pkg"));
    EXPECT_EQ(worker->pkgRoot, root.at("/pkg"));
}

TEST_F(DeployOperations, CopiesWithModesAndRecordsWhatFails)
{
    const std::string source = root.at("/pkg");
    std::filesystem::create_directories(source + "/share/sub");
    writeFile(source + "/tool", "#!/bin/sh\n");
    writeFile(source + "/share/sub/language.xml", "<x/>");
    ASSERT_EQ(::symlink("sub/language.xml", (source + "/share/link").c_str()), 0);
    writeFile(source + "/unit.service", "[Service]\n");
    ::chmod((source + "/unit.service").c_str(), 0600);

    // Missing parents are made; the given attributes apply.
    const std::string target = root.at("/usr/libexec/kalmo/deep");
    EXPECT_TRUE(worker->copyItem("tool", source, target, DHAttributes{0755, 0, 0}, "InstallPackage"));
    EXPECT_EQ(modeOf(target + "/tool") & 07777, 0755u);
    EXPECT_EQ(modeOf(target) & 07777, 0755u);
    // A folder whole, its link as a link.
    EXPECT_TRUE(worker->copyItem("share", source, "kalmo", root.at("/usr/share"), std::nullopt, "InstallPackage"));
    EXPECT_EQ(readFile(root.at("/usr/share/kalmo/sub/language.xml")), "<x/>");
    EXPECT_TRUE(S_ISLNK(modeOf(root.at("/usr/share/kalmo/link"))));
    // Into a unit folder: the folder's owner and 0644 whatever the source's mode.
    EXPECT_TRUE(worker->copyItem("unit.service", source, worker->launchDaemonsDir, std::nullopt, "InstallPackage"));
    EXPECT_EQ(modeOf(worker->launchDaemonsDir + "/unit.service") & 07777, 0644u);
    // A link copied with attributes leaves its target's mode alone.
    ASSERT_EQ(::chmod((source + "/share/sub/language.xml").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((source + "/share/sub/language.xml").c_str(), (source + "/absolute").c_str()), 0);
    EXPECT_TRUE(worker->copyItem("absolute", source, worker->launchDaemonsDir, std::nullopt, "InstallPackage"));
    EXPECT_TRUE(S_ISLNK(modeOf(worker->launchDaemonsDir + "/absolute")));
    EXPECT_EQ(modeOf(source + "/share/sub/language.xml") & 07777, 0600u);
    EXPECT_FALSE(worker->lastErrorInfo().has_value());

    // An existing destination, a missing source, a parent that is a file.
    const struct {
        std::string name;
        std::string destination;
        std::string details;
        int code;
    } failures[] = {
        {"tool", target, "Failed to copy: " + source + "/tool to destination: " + target + "/tool", EEXIST},
        {"gone", target, "Failed to copy: " + source + "/gone to destination: " + target + "/gone", ENOENT},
        {"tool", target + "/tool/inner", "Can't create directory: " + target + "/tool/inner", ENOTDIR},
    };
    for (const auto& each : failures) {
        SCOPED_TRACE(each.details);
        EXPECT_FALSE(worker->copyItem(each.name, source, each.destination, std::nullopt, "Copying installer app"));
        EXPECT_EQ(record(), (PHMessage{{"FailedAction", "Copying installer app"}, {"Details", each.details},
                                       {"ErrorCode", each.code}, {"ErrorDomain", "POSIX"}}));
    }
}

TEST_F(DeployOperations, MovesIntoACollectionOfFailuresOrARecordOfItsOwn)
{
    const std::string from = root.at("/from");
    std::filesystem::create_directories(from);
    writeFile(from + "/a", "a");
    EXPECT_TRUE(worker->moveItem("a", from, root.at("/to/deeper"), "Uninstall", nullptr));
    EXPECT_EQ(readFile(root.at("/to/deeper/a")), "a");

    DHFailures collected;
    EXPECT_FALSE(worker->moveItem("x", from, root.at("/to"), "Uninstall", &collected));
    EXPECT_FALSE(worker->moveItem("y", from, root.at("/to"), "Uninstall", &collected));
    DHWorkerThread::addErrorWithDetails(std::nullopt, "log folder left", collected);
    DHWorkerThread::addErrorWithDetails(std::nullopt, "", collected);  // nothing to add
    ASSERT_EQ(collected.size(), 3u);
    EXPECT_FALSE(worker->lastErrorInfo().has_value());
    EXPECT_FALSE(worker->actionFailedWithErrors("Uninstall", collected));
    EXPECT_EQ(record(), (PHMessage{{"FailedAction", "Uninstall"},
                                   {"Details", "Failed to move: " + from + "/x to destination: " + root.at("/to/x") +
                                                   " (POSIX 2)\nFailed to move: " + from + "/y to destination: " +
                                                   root.at("/to/y") + " (POSIX 2)\nlog folder left (none)\n"}}));
    // One failure is a record of its own; a later failure replaces the earlier.
    DHFailures one;
    DHWorkerThread::addErrorWithDetails(DHError::posix(EACCES), "Backup refused", one);
    EXPECT_FALSE(worker->actionFailedWithErrors("Backup", one));
    EXPECT_EQ(record(), (PHMessage{{"FailedAction", "Backup"}, {"Details", "Backup refused"},
                                   {"ErrorCode", EACCES}, {"ErrorDomain", "POSIX"}}));
    EXPECT_FALSE(worker->actionFailedWithError("InstallPackage", std::nullopt, "no package"));
    EXPECT_EQ(record(), (PHMessage{{"FailedAction", "InstallPackage"}, {"Details", "no package"}}));
}

TEST_F(DeployOperations, ABackupThatSavedNoBinariesStillTriesToCompressThem)
{
    // Only the configuration is there to save.
    std::filesystem::remove_all(worker->instToolsDir);
    writeFile(worker->instCfgDir + "/KalmoRemoteService/settings.xml", "<settings/>");
    EXPECT_TRUE(worker->backupInstalledPackageForUpdate(true));
    EXPECT_EQ(record(), (PHMessage{{"FailedAction", "InstallPackage"}, {"Details", "Failed to compress backup binaries"},
                                   {"ErrorCode", ENOENT}, {"ErrorDomain", "POSIX"}}));
    std::vector<std::string> saved;
    for (const auto& entry : std::filesystem::directory_iterator(worker->backupRoot)) {
        saved.push_back(entry.path().string());
    }
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(readFile(saved[0] + "/config/KalmoRemoteService/settings.xml"), "<settings/>");
    EXPECT_FALSE(std::filesystem::exists(saved[0] + "/bin.tar.gz"));
}

TEST_F(DeployOperations, StartsTheServiceAndAnAgentPerUserSession)
{
    LogindMock logind;
    ASSERT_TRUE(logind.ok());
    // No login session: the service only, which counts as success.
    EXPECT_EQ(worker->startInstalledServices(), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"is-active com.kalmo.remote.KmoHostService.service",
                                                 "--quiet daemon-reload",
                                                 "--quiet enable --now com.kalmo.remote.KmoHostService.service"}));
    // A greeter's session (uid 0) gets no agent.
    writeFile(root.at("/usr/bin/systemctl.calls"), "");
    writeFile(root.at("/usr/bin/systemctl.active"), "");
    ASSERT_TRUE(logind.addSession({"c1", 0, "root", "greeter", "x11", ":0", 900, true}));
    EXPECT_EQ(worker->startInstalledServices(), 0);
    for (const std::string& call : calls()) {
        EXPECT_EQ(call.find("KmoStatusAgent"), std::string::npos) << call;
    }
    // A user's session gets the agent; one whose agent runs already asks for a reboot.
    ASSERT_TRUE(writeFile(root.at("/etc/passwd"), "root:x:0:0::/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n"));
    ASSERT_TRUE(logind.addSession({"c2", 65534, "nobody", "user", "x11", ":1", 1500, false}));
    writeFile(root.at("/usr/bin/systemctl.active"), "");
    EXPECT_EQ(worker->startInstalledServices(), 0);
    EXPECT_EQ(calls().back(), "--quiet --user -M nobody@ start com.kalmo.remote.KmoStatusAgent.service");
    writeFile(root.at("/usr/bin/systemctl.active"), "nobody@ com.kalmo.remote.KmoStatusAgent.service\n");
    EXPECT_EQ(worker->startInstalledServices(), -201);
    // A failing tool makes the start fail.
    writeFile(root.at("/usr/bin/systemctl.active"), "");
    writeFile(root.at("/usr/bin/systemctl.stderr"), "Failed to enable unit");
    EXPECT_EQ(worker->startInstalledServices(), -1);
}

TEST_F(DeployOperations, StopsWhatRunsAndSaysSoWhenNothingDoes)
{
    EXPECT_TRUE(worker->stopRunningServices());
    // A listed service run by a real child of ours: without its unit file it is ended by pid.
    ChildProcess service;
    ASSERT_TRUE(service.start({"sleep", "600"}, false));
    ProcFixture(root.path()).add({std::to_string(service.pid()),
                                  std::string("/usr/libexec/kalmo/KmoHostService\0com.kalmo.remote.KmoHostService", 65),
                                  0, 0, "KmoHostService"});
    EXPECT_TRUE(worker->stopRunningServices());
    EXPECT_EQ(service.wait(30000), 128 + SIGKILL);
}

TEST_F(DeployOperations, UnregistersThroughTheServiceUntilItsGuidIsGone)
{
    // Not registered, or no program to ask: nothing to do.
    EXPECT_TRUE(worker->unregisterService());
    writeGuid("guid-1");
    EXPECT_TRUE(worker->unregisterService());

    // The service's unregister mode removes its guid.
    const std::string program = worker->instBinDir + "/KmoHostService";
    std::filesystem::create_directories(worker->instBinDir);
    const std::string arguments = root.at("/unregister-arguments");
    writeFile(program, "#!/bin/sh\necho \"$@\" > " + arguments + "\nrm -f " +
                           root.at("/var/lib/com.kalmo.remote/RemoteGuid.plist") + "\nexec sleep 600\n");
    ::chmod(program.c_str(), 0755);
    EXPECT_TRUE(worker->unregisterService());
    EXPECT_EQ(readFile(arguments), "unregistermode\n");

    // A guid that never goes: the wait ends with a failure and the task is ended.
    writeGuid("guid-2");
    writeFile(program, "#!/bin/sh\nexec sleep 600\n");
    EXPECT_FALSE(worker->unregisterService());
}

TEST_F(DeployOperations, ClearingTheStoreLeavesOnlyTheMenuSetting)
{
    {
        RemoteAppSuitePrefs store("com.kalmo.remote");
        store.setString("server", "RemoteServer");
        store.setBool(false, "ShowStatusBarMenu");
    }
    worker->clearAppSuiteData();
    RemoteAppSuitePrefs store("com.kalmo.remote");
    EXPECT_FALSE(store.stringForKey("RemoteServer").has_value());
    const std::optional<PrefsNumber> menu = store.numberForKey("ShowStatusBarMenu");
    ASSERT_TRUE(menu.has_value());
    EXPECT_TRUE(menu->isBoolean);
    EXPECT_EQ(menu->integer, 1);
}

TEST_F(DeployOperations, TheHelpersRemovalScriptDisablesAndRemovesItsFiles)
{
    const std::string label = "com.kalmo.remote.DeployHelper";
    const std::vector<std::string> files{root.at("/etc/systemd/system/" + label + ".socket"),
                                         root.at("/etc/systemd/system/" + label + ".service"),
                                         root.at("/usr/lib/kalmo/helpers/" + label),
                                         root.at("/usr/lib/kalmo/helpers/" + label + ".bundle")};
    std::filesystem::create_directories(root.at("/usr/lib/kalmo/helpers"));
    for (const std::string& file : files) {
        ASSERT_TRUE(writeFile(file, "x"));
    }
    ChildProcess script;
    ASSERT_TRUE(script.start({KMO_SOURCE_DIR "/helpers/scripts/UninstallDHAgent.sh"}, false));
    EXPECT_EQ(script.wait(30000), 0);
    for (const std::string& file : files) {
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"--quiet disable --now " + label + ".socket " + label + ".service",
                                                 "--quiet daemon-reload"}));
    for (const char* hook : {"PostInstall.sh", "PostUninstall.sh"}) {
        ChildProcess run;
        ASSERT_TRUE(run.start({std::string(KMO_SOURCE_DIR "/helpers/scripts/") + hook}, false));
        EXPECT_EQ(run.wait(30000), 0) << hook;
    }
}

}  // namespace
}  // namespace FSpace::Testing
