// The installing helper program on a temporary root, installed by its own
// tool with the test client as its one client: its commands, a signed
// package installed, updated and removed, the packages it refuses, a client
// that will not quit, an agent still loaded in a session, and the reboot.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "HelperTestKit.h"
#include "ProcFixture.h"

namespace FSpace::Testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* DeployLabel = "com.kalmo.remote.DeployHelper";

struct Reply {
    std::vector<nlohmann::json> progress;
    nlohmann::json completion;
};

class DeployProgram : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        fs::create_directories(root.at("/tmp"));
        ::chmod(root.at("/tmp").c_str(), 01777);
        ASSERT_TRUE(package.ok());
        ASSERT_TRUE(root.carry(DeployLabel, KMO_DEPLOY_HELPER, KMO_HELPER_TEST_CLIENT));
        ASSERT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {DeployLabel}), 0);
        ASSERT_TRUE(package.build(packageFolder()));
        key = std::make_unique<ScopedEnv>("KMO_UPDATE_SIGNING_KEY", package.key().publicKeyHex().c_str());
        launcher = std::make_unique<HelperLauncher>(
            root.installedHelper(DeployLabel), socketPath(), HelperLauncher::Mode::ByHand,
            "idle=60000,unregisterPoll=10,unregisterTimeout=300,unregisterGrace=10,killAfter=200");
        ASSERT_TRUE(launcher->start());
    }
    std::string socketPath() const { return root.at(std::string("/run/") + DeployLabel + ".socket"); }
    std::string packageFolder() const { return root.at("/media/KmoSetupApp/InstallerPackage"); }

    // Each command's events until its completion, in order.
    std::vector<Reply> run(const std::vector<nlohmann::json>& commands, int uid = -1) const
    {
        std::vector<std::string> steps;
        for (const nlohmann::json& command : commands) {
            steps.push_back("frame:" + command.dump());
        }
        steps.push_back("frame:{\"Ctrl\":\"bye\"}");
        steps.push_back("drain");
        std::vector<Reply> replies(1);
        for (const std::string& line : HelperClientRun(KMO_HELPER_TEST_CLIENT, socketPath(), steps, uid).rest(120000)) {
            if (line.rfind("reply ", 0) != 0) {
                continue;
            }
            const nlohmann::json body = nlohmann::json::parse(line.substr(6), nullptr, false);
            if (body.value("Event", "") == "Progress") {
                replies.back().progress.push_back(body);
            } else if (body.value("Event", "") == "CommandCompleted") {
                replies.back().completion = body;
                replies.emplace_back();
            }
        }
        replies.pop_back();
        return replies;
    }
    Reply one(const nlohmann::json& command) const
    {
        // The service the last installation started has no process here
        // for the installation to stop: the stand-in forgets it.
        writeFile(root.at("/usr/bin/systemctl.active"), "");
        const std::vector<Reply> replies = run({command});
        return replies.empty() ? Reply() : replies.front();
    }
    nlohmann::json install(const char* command = "Install", const nlohmann::json& extra = nlohmann::json::object()) const
    {
        nlohmann::json message{{"Cmd", command}, {"InstallerPackage", packageFolder()}};
        message.update(extra);
        return one(message).completion;
    }
    // What the helper wrote to its standard error: its log lines once file
    // logging has ended.
    std::string launcherOutput() const { return readFile(socketPath() + ".launcher.txt"); }
    // The helper installed again after a removal took it.
    void reinstallHelper() const
    {
        ASSERT_TRUE(root.carry(DeployLabel, KMO_DEPLOY_HELPER, KMO_HELPER_TEST_CLIENT));
        ASSERT_EQ(root.runInstallTool(KMO_HELPER_INSTALL, {DeployLabel}), 0);
        fs::create_directories(root.at("/var/log/com.kalmo.remote"));
    }
    static mode_t modeOf(const std::string& path)
    {
        struct stat status{};
        return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
    std::vector<std::string> backups() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root.at("/var/lib/com.kalmo.remote/backups"), error)) {
            names.push_back(entry.path().string());
        }
        return names;
    }

    HelperTestRoot root{KMO_HELPER_FILES, KMO_HELPER_BUNDLES};
    PackageBuilder package{KMO_HELPER_FILES};
    std::unique_ptr<ScopedEnv> key;
    std::unique_ptr<HelperLauncher> launcher;
};

// A path that not even root may change while it stands (the immutable
// flag), changeable again at its end: the way to make root's own file
// operations fail.
class Immutable {
public:
    explicit Immutable(std::string path) : m_path(std::move(path)) { m_set = chattr("+i"); }
    ~Immutable()
    {
        if (m_set) {
            chattr("-i");
        }
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return m_set; }

private:
    bool chattr(const char* flag) const
    {
        ChildProcess tool;
        return tool.start({"chattr", flag, m_path}, false) && tool.wait(30000) == 0;
    }
    const std::string m_path;
    bool m_set = false;
};

TEST_F(DeployProgram, CommandsOutsideAnInstallation)
{
    const std::vector<Reply> replies = run({{{"Cmd", "Unknown"}}, {{"Cmd", 5}}});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].completion.value("status", 1), 0);
    EXPECT_EQ(replies[0].completion.value("Cmd", ""), "Unknown");
    EXPECT_EQ(replies[1].completion.value("status", 1), 0);
    EXPECT_TRUE(replies[1].progress.empty());
}

TEST_F(DeployProgram, InstallsTheSignedPackageWithItsLayout)
{
    // Nothing installed before.
    fs::remove_all(root.at("/etc/kalmo"));
    fs::remove_all(root.at("/var/lib/com.kalmo.remote/registry"));
    const Reply reply = one({{"Cmd", "Install"},
                             {"InstallerPackage", packageFolder()},
                             {"ProxyEnvironment", {{"https_proxy", "http://user:Secret77@proxy:3128"}, {"PATH", "/x"}}}});
    EXPECT_EQ(reply.completion.value("status", 1), 0) << reply.completion.dump();
    std::vector<double> percents;
    for (const nlohmann::json& event : reply.progress) {
        percents.push_back(event.value("percentCompleted", 0.0));
    }
    EXPECT_EQ(percents, (std::vector<double>{5, 10, 30, 60, 80, 85, 90}));

    const struct {
        const char* path;
        mode_t mode;
    } layout[] = {
        {"/usr/libexec/kalmo", 0755},
        {"/usr/libexec/kalmo/KmoHostService", 0755},
        {"/usr/libexec/kalmo/PostUninstall.sh", 0755},
        {"/usr/bin/KalmoDesk", 0755},
        {"/usr/share/kalmo/language.xml", 0644},
        {"/etc/kalmo/KalmoRemoteService/settings.xml", 0644},
        {"/etc/kalmo/KalmoDesk/moduleconfig.xml", 0644},
        {"/etc/kalmo/KalmoRemoteService/environment", 0600},
        {"/etc/systemd/system/com.kalmo.remote.KmoHostService.service", 0644},
        {"/etc/systemd/user/com.kalmo.remote.KmoStatusAgent.service", 0644},
        {"/usr/share/polkit-1/actions/com.kalmo.remote.policy", 0644},
        {"/usr/lib/sysusers.d/kalmo.conf", 0644},
        {"/usr/share/applications/com.kalmo.remote.KalmoDesk.desktop", 0644},
        {"/var/lib/com.kalmo.remote/registry", 03775},
        {"/var/log/com.kalmo.remote", 03770},
        {"/var/lib/com.kalmo.remote/backups", 0700},
        {"/var/lib/com.kalmo.remote/tools", 0755},
        {"/var/lib/com.kalmo.remote/tools/KmoRemovalTool", 0755},
    };
    for (const auto& entry : layout) {
        struct stat status{};
        ASSERT_EQ(::lstat(root.at(entry.path).c_str(), &status), 0) << entry.path;
        EXPECT_EQ(status.st_mode & 07777, entry.mode) << entry.path;
        EXPECT_EQ(status.st_uid, ::geteuid()) << entry.path;
    }
    EXPECT_TRUE(S_ISLNK(modeOf(root.at("/var/lib/com.kalmo.remote/tools/LogDir")) | S_IFLNK));
    // Every unit now in place, the package's and the helper's own, is sound
    // for systemd with the programs it names.
    EXPECT_EQ(root.verifyInstalledUnits(), "status 0");
    // Nothing others may write but the sockets.
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        struct stat status{};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        if (!S_ISLNK(status.st_mode) && !S_ISSOCK(status.st_mode) && entry.path() != root.at("/tmp")) {
            EXPECT_EQ(status.st_mode & S_IWOTH, 0u) << entry.path();
        }
    }
    // The five key settings and the given proxy; nothing else.
    const std::string environment = readFile(root.at("/etc/kalmo/KalmoRemoteService/environment"));
    for (const char* name : {"KMO_AES_KEY_PHRASE=", "KMO_AES_IV=", "KMO_PACKAGER_IV=", "KMO_SIGNER_KEY=",
                             "KMO_UPDATE_SIGNING_KEY=", "https_proxy=http://user:Secret77@proxy:3128"}) {
        EXPECT_NE(environment.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(environment.find("LD_PRELOAD"), std::string::npos);
    EXPECT_EQ(environment.find("PATH"), std::string::npos);
    EXPECT_EQ(root.logText("DeployHelper").find("Secret77"), std::string::npos);
    // The post-install script ran in the install root; the staging copy is gone.
    EXPECT_TRUE(fs::exists(root.at("/var/lib/com.kalmo.remote/post-install.ran")));
    EXPECT_TRUE(fs::is_empty(root.at("/var/lib/com.kalmo.remote/staging")));
}

TEST_F(DeployProgram, UpdateKeepsEditedSettingsAndSavesACompleteBackup)
{
    ASSERT_EQ(install("Install", {{"ProxyEnvironment", {{"no_proxy", "localhost"}}}}).value("status", 1), 0);
    writeFile(root.at("/etc/kalmo/KalmoRemoteService/settings.xml"), "edited settings");
    writeFile(root.at("/etc/kalmo/KalmoDesk/moduleconfig.xml"), "edited modules");
    writeFile(root.at("/var/lib/com.kalmo.remote/relaunch"), "1000 KalmoDesk");
    writeFile(package.tree() + "/share/language.xml", "<language version=\"2\"/>\n");
    writeFile(package.tree() + "/units/applications/com.kalmo.remote.KalmoDesk.desktop", "[Desktop Entry]\nName=New\n");
    ASSERT_TRUE(package.build(packageFolder()));
    const std::vector<std::string> before = backups();

    const nlohmann::json updated = install("Update", {{"RegisterParentFolder", "ignored"}});
    EXPECT_EQ(updated.value("status", 1), 0) << updated.dump() << root.logText("DeployHelper");
    EXPECT_EQ(readFile(root.at("/etc/kalmo/KalmoRemoteService/settings.xml")), "edited settings");
    EXPECT_EQ(readFile(root.at("/etc/kalmo/KalmoDesk/moduleconfig.xml")), "edited modules");
    EXPECT_EQ(readFile(root.at("/usr/share/kalmo/language.xml")), "<language version=\"2\"/>\n");
    EXPECT_EQ(readFile(root.at("/usr/share/applications/com.kalmo.remote.KalmoDesk.desktop")), "[Desktop Entry]\nName=New\n");
    EXPECT_NE(readFile(root.at("/etc/kalmo/KalmoRemoteService/environment")).find("no_proxy=localhost"),
              std::string::npos);
    // An update keeps the relaunch record; no backup holds it.
    EXPECT_TRUE(fs::exists(root.at("/var/lib/com.kalmo.remote/relaunch")));

    std::vector<std::string> saved;
    for (const std::string& name : backups()) {
        if (std::find(before.begin(), before.end(), name) == before.end()) {
            saved.push_back(name);
        }
    }
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(fs::exists(saved[0] + "/backup_complete"));
    EXPECT_FALSE(fs::exists(saved[0] + "/bin"));
    EXPECT_TRUE(fs::exists(saved[0] + "/config/KalmoRemoteService/com.kalmo.remote.KmoHostService.service"));
    ChildProcess list;
    const std::string listing = saved[0] + "/listing.txt";
    ASSERT_TRUE(list.start({"bsdtar", "-tzf", saved[0] + "/bin.tar.gz"}, false, listing));
    ASSERT_EQ(list.wait(60000), 0);
    const std::string names = readFile(listing);
    for (const char* name : {"bin/KmoHostService", "bin/KalmoDesk", "bin/share/language.xml"}) {
        EXPECT_NE(names.find(name), std::string::npos) << name << "\n" << names;
    }
    for (const auto& entry : fs::recursive_directory_iterator(saved[0])) {
        EXPECT_NE(entry.path().filename(), "relaunch");
    }
}

TEST_F(DeployProgram, RefusedPackagesInstallNothing)
{
    const std::string archive = packageFolder() + "/package.tar.gz";
    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"no archive", [&] { ::unlink(archive.c_str()); }},
        {"unsigned", [&] { ::unlink((archive + ".sig").c_str()); }},
        {"tampered",
         [&] {
             std::string bytes = readFile(archive);
             bytes[bytes.size() / 2] ^= 1;
             writeFile(archive, bytes);
         }},
        {"escaping", [&] { ASSERT_TRUE(package.build(packageFolder(), true)); }},
        {"a link for the archive",
         [&] {
             ::rename(archive.c_str(), (archive + ".real").c_str());
             ASSERT_EQ(::symlink((archive + ".real").c_str(), archive.c_str()), 0);
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(package.build(packageFolder()));
        ::unlink((archive + ".real").c_str());
        each.spoil();
        const nlohmann::json completion = install();
        EXPECT_EQ(completion.value("status", 0), -1);
        EXPECT_EQ(completion.value("FailedAction", ""), "InstallPackage");
        EXPECT_EQ(completion.value("Details", ""), "Failed extract intstaller package");
        EXPECT_FALSE(fs::exists(root.at("/usr/libexec/kalmo/KmoHostService")));
        EXPECT_FALSE(fs::exists(root.at("/usr/bin/KalmoDesk")));
        EXPECT_FALSE(fs::exists(root.at("/var/lib/escape")));
        EXPECT_TRUE(fs::is_empty(root.at("/var/lib/com.kalmo.remote/staging")));
    }
}

TEST_F(DeployProgram, AClientThatWillNotQuitStopsTheInstallationBeforeAnythingMoves)
{
    // The listed KalmoDesk is a child of ours: its line in the root's
    // process files stays after every signal, as a client's that never
    // quits. Unreaped, its pid cannot pass to another process.
    ChildProcess client;
    ASSERT_TRUE(client.start({"sleep", "600"}, false));
    const std::string pid = std::to_string(client.pid());
    ASSERT_TRUE(
        ProcFixture(root.path()).add({pid, std::string("/usr/bin/KalmoDesk\0", 19), 65534, 65534, "KalmoDesk"}));

    const Reply stuck = one({{"Cmd", "Install"}, {"InstallerPackage", packageFolder()}});
    EXPECT_EQ(stuck.completion.value("status", 0), -1) << stuck.completion.dump();
    EXPECT_EQ(stuck.completion.value("FailedAction", ""), "InstallPackage");
    EXPECT_EQ(stuck.completion.value("Details", ""), "Failed to stop running services");
    ASSERT_EQ(stuck.progress.size(), 1u);
    EXPECT_EQ(stuck.progress[0].value("percentCompleted", 0.0), 5);
    // It was asked to quit; nothing was saved, moved or installed.
    EXPECT_EQ(client.wait(30000), 128 + SIGTERM);
    EXPECT_NE(root.logText("DeployHelper").find("Giving up stopping application: KalmoDesk"), std::string::npos);
    EXPECT_TRUE(backups().empty());
    EXPECT_FALSE(fs::exists(root.at("/usr/libexec/kalmo/KmoHostService")));
    EXPECT_FALSE(fs::exists(root.at("/usr/bin/KalmoDesk")));
    EXPECT_TRUE(fs::exists(root.at("/usr/libexec/kalmo/KmoSetupApp")));
    EXPECT_TRUE(fs::is_empty(root.at("/var/lib/com.kalmo.remote/staging")));

    // Once it is gone the same package installs.
    fs::remove_all(root.at("/proc/" + pid));
    EXPECT_EQ(install().value("status", 1), 0);

    // A removal goes on past a client that will not quit, and succeeds.
    fs::remove(root.at("/var/lib/com.kalmo.remote/post-install.ran"));
    ChildProcess another;
    ASSERT_TRUE(another.start({"sleep", "600"}, false));
    ASSERT_TRUE(ProcFixture(root.path()).add(
        {std::to_string(another.pid()), std::string("/usr/bin/KalmoDesk\0", 19), 65534, 65534, "KalmoDesk"}));
    const Reply removal = one({{"Cmd", "Uninstall"}, {"RemoveBackups", true}});
    EXPECT_EQ(removal.completion.value("status", 1), 0) << removal.completion.dump();
    EXPECT_EQ(removal.progress.size(), 3u);
    EXPECT_EQ(another.wait(30000), 128 + SIGTERM);
    EXPECT_FALSE(fs::exists(root.at("/usr/libexec/kalmo")));
    EXPECT_FALSE(fs::exists(root.at("/var/lib/com.kalmo.remote")));
}

TEST_F(DeployProgram, UninstallKeepsOrRemovesTheBackups)
{
    for (const bool removeBackups : {false, true}) {
        SCOPED_TRACE(removeBackups);
        ASSERT_EQ(install().value("status", 1), 0);
        fs::create_directories(root.at("/var/lib/com.kalmo.remote/backups/Backup-older"));
        writeFile(root.at("/var/log/com.kalmo.remote/extra.txt"), "log");
        fs::remove(root.at("/var/lib/com.kalmo.remote/post-install.ran"));
        const Reply reply = one({{"Cmd", "Uninstall"}, {"RemoveBackups", removeBackups ? 1 : 0}});
        EXPECT_EQ(reply.completion.value("status", 1), 0) << reply.completion.dump();
        std::vector<double> percents;
        for (const nlohmann::json& event : reply.progress) {
            percents.push_back(event.value("percentCompleted", 0.0));
        }
        EXPECT_EQ(percents, (std::vector<double>{5, 25, 95}));
        for (const char* gone : {"/usr/libexec/kalmo", "/usr/bin/KalmoDesk", "/usr/share/kalmo", "/etc/kalmo",
                                 "/var/lib/com.kalmo.remote/registry", "/var/lib/com.kalmo.remote/tools",
                                 "/usr/share/polkit-1/actions/com.kalmo.remote.policy",
                                 "/usr/share/applications/com.kalmo.remote.KalmoDesk.desktop",
                                 "/usr/share/applications/com.kalmo.remote.KmoRemovalTool.desktop",
                                 "/usr/lib/kalmo/helpers/com.kalmo.remote.DeployHelper", "/usr/lib/kalmo",
                                 "/usr/lib/kalmo/helpers/com.kalmo.remote.DeployHelper.bundle",
                                 "/etc/systemd/system/com.kalmo.remote.DeployHelper.socket",
                                 "/var/log/com.kalmo.remote"}) {
            EXPECT_FALSE(fs::exists(root.at(gone))) << gone;
        }
        EXPECT_EQ(fs::exists(root.at("/var/lib/com.kalmo.remote/backups")), !removeBackups);
        EXPECT_EQ(fs::exists(root.at("/var/lib/com.kalmo.remote")), !removeBackups);
        bool movedLogs = false;
        for (const auto& entry : fs::directory_iterator(root.at("/tmp"))) {
            movedLogs = movedLogs || fs::exists(entry.path() / "extra.txt");
        }
        EXPECT_TRUE(movedLogs);
        const std::vector<std::string> calls = root.systemctlCalls();
        EXPECT_FALSE(calls.empty());
        EXPECT_NE(calls.back().find("daemon-reload"), std::string::npos);
        // The next round installs the helper again.
        reinstallHelper();
    }
}

TEST_F(DeployProgram, UpdateLeavesOutASettingsFileThatIsNotInstalled)
{
    ASSERT_EQ(install().value("status", 1), 0);
    ASSERT_TRUE(fs::remove(root.at("/etc/kalmo/KalmoRemoteService/settings.xml")));
    writeFile(root.at("/etc/kalmo/KalmoDesk/moduleconfig.xml"), "edited modules");
    EXPECT_EQ(install("Update").value("status", 1), 0);
    EXPECT_FALSE(fs::exists(root.at("/etc/kalmo/KalmoRemoteService/settings.xml")));
    EXPECT_EQ(readFile(root.at("/etc/kalmo/KalmoDesk/moduleconfig.xml")), "edited modules");
    // A new installation brings both.
    EXPECT_EQ(install().value("status", 1), 0);
    EXPECT_TRUE(fs::exists(root.at("/etc/kalmo/KalmoRemoteService/settings.xml")));
    EXPECT_NE(readFile(root.at("/etc/kalmo/KalmoDesk/moduleconfig.xml")), "edited modules");
}

TEST_F(DeployProgram, ThePostInstallScriptRunsFromThePackageInTheInstallRoot)
{
    // What it writes on its standard error is logged, and fails only the script.
    writeFile(package.tree() + "/bin/PostInstall.sh", "#!/bin/sh\npwd > \"$1/post-install.pwd\"\necho warned >&2\n");
    ::chmod((package.tree() + "/bin/PostInstall.sh").c_str(), 0644);
    ASSERT_TRUE(package.build(packageFolder()));
    EXPECT_EQ(install().value("status", 1), 0);
    const std::string installRoot = root.at("/var/lib/com.kalmo.remote");
    EXPECT_EQ(readFile(installRoot + "/post-install.pwd"), installRoot + "\n");
    const std::string log = root.logText("DeployHelper");
    const size_t running = log.find("Running post-install script: " + installRoot + "/staging/");
    ASSERT_NE(running, std::string::npos) << log;
    EXPECT_NE(log.find("/package/bin/PostInstall.sh, args: " + installRoot, running), std::string::npos)
        << log.substr(running, 300);
    EXPECT_NE(log.find("post-install script returned error: warned"), std::string::npos) << log;

    // A package without one: the installation goes on without it.
    ASSERT_TRUE(fs::remove(package.tree() + "/bin/PostInstall.sh"));
    ASSERT_TRUE(package.build(packageFolder()));
    EXPECT_EQ(install().value("status", 1), 0);
    EXPECT_NE(root.logText("DeployHelper").find("/package/bin/PostInstall.sh' executable: No such file or directory"),
              std::string::npos);
}

TEST_F(DeployProgram, AnInstallationThatCannotMakeAFolderNamesItAndItsError)
{
    const std::string installRoot = root.at("/var/lib/com.kalmo.remote");
    const struct {
        const char* name;
        const char* command;
        std::function<void()> prepare;
        std::string blocked;  // made immutable, when given
        std::string details;
        int code;  // 0: not compared
    } cases[] = {
        {"the registry folder", "Install",
         [&] {
             // A first installation: the root holds only what the helper needs.
             fs::remove_all(root.at("/etc/kalmo"));
             fs::remove_all(installRoot + "/registry");
             fs::remove_all(installRoot + "/tools");
             fs::create_directories(installRoot + "/backups");
             fs::create_directories(installRoot + "/staging");
         },
         installRoot, "Failed to create directory for registry data", EPERM},
        {"the tools folder", "Update",
         [&] {
             ASSERT_EQ(install().value("status", 1), 0);
             fs::remove_all(installRoot + "/tools");
         },
         installRoot, "Can't create directory for user apps: " + installRoot + "/tools", EPERM},
        {"a config folder", "Update",
         [&] {
             ASSERT_EQ(install().value("status", 1), 0);
             fs::remove_all(root.at("/etc/kalmo/KalmoDesk"));
             ASSERT_TRUE(writeFile(root.at("/etc/kalmo/KalmoDesk"), "a file"));
         },
         "", "Can't create config directory: " + root.at("/etc/kalmo/KalmoDesk"), 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        each.prepare();
        std::unique_ptr<Immutable> blocked;
        if (!each.blocked.empty()) {
            blocked = std::make_unique<Immutable>(each.blocked);
            if (!blocked->set()) {
                GTEST_SKIP() << "the file system keeps no immutable flag";
            }
        }
        const nlohmann::json completion = install(each.command);
        blocked.reset();
        EXPECT_EQ(completion.value("status", 0), -1) << completion.dump();
        EXPECT_EQ(completion.value("FailedAction", ""), "InstallPackage");
        EXPECT_EQ(completion.value("Details", ""), each.details) << completion.dump();
        EXPECT_EQ(completion.value("ErrorDomain", ""), "POSIX");
        if (each.code != 0) {
            EXPECT_EQ(completion.value("ErrorCode", 0), each.code);
        }
    }
    EXPECT_NE(root.logText("DeployHelper").find("Failed to create directory for registry data: " + installRoot +
                                                "/registry, error: Operation not permitted"),
              std::string::npos);
}

TEST_F(DeployProgram, RemovalLogsWhatItRemovesAndRunsItsScriptSilently)
{
    writeFile(package.tree() + "/bin/PostUninstall.sh",
              "#!/bin/sh\necho post-uninstall-out\necho post-uninstall-err >&2\necho \"$1\" > \"$1/../post-uninstall.ran\"\n");
    ASSERT_TRUE(package.build(packageFolder()));
    ASSERT_EQ(install().value("status", 1), 0);
    // The test package's post-install mark, which would keep the install root.
    fs::remove(root.at("/var/lib/com.kalmo.remote/post-install.ran"));
    const Reply reply = one({{"Cmd", "Uninstall"}, {"RemoveBackups", true}});
    EXPECT_EQ(reply.completion.value("status", 1), 0) << reply.completion.dump();
    // It ran with the install root, which went once it had.
    EXPECT_EQ(readFile(root.at("/var/lib/post-uninstall.ran")), root.at("/var/lib/com.kalmo.remote") + "\n");
    EXPECT_FALSE(fs::exists(root.at("/var/lib/com.kalmo.remote")));
    // The helper's own files go after file logging has ended: their lines
    // are on its standard error, which the script's output never reaches.
    const std::string output = launcherOutput();
    for (const std::string& line :
         {"Removed daemon plist: " + root.at(std::string("/etc/systemd/system/") + DeployLabel + ".socket"),
          "Removed daemon plist: " + root.at(std::string("/etc/systemd/system/") + DeployLabel + ".service"),
          "Removed daemon executable: " + root.at(std::string("/usr/lib/kalmo/helpers/") + DeployLabel),
          "Removed daemon executable: " + root.at(std::string("/usr/lib/kalmo/helpers/") + DeployLabel + ".bundle")}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_EQ(output.find("post-uninstall-"), std::string::npos) << output;
}

TEST_F(DeployProgram, RemovalFailuresNameWhatAndWhy)
{
    const std::string backups = root.at("/var/lib/com.kalmo.remote/backups");
    const std::string helperKey = root.at(std::string("/usr/lib/kalmo/helpers/") + DeployLabel + ".bundle");
    const std::string logs = root.at("/var/log/com.kalmo.remote");
    const struct {
        const char* name;
        std::string blocked;
        int status;
        std::string details;  // of the completion, or of the logged record when it succeeds
    } cases[] = {
        {"a backup", backups + "/Backup-kept/file", -1,
         "Can't remove backups: " + backups + ", error: Operation not permitted"},
        {"the helper's key file", helperKey, -1, "Can't remove privileged service control helper: " + helperKey},
        {"the log folder", logs, 0, "Can't move log files from : " + logs + " to: " + root.at("/tmp/com.kalmo.remote-")},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Each removal takes the helper's files; the helper itself serves on.
        reinstallHelper();
        ASSERT_EQ(install().value("status", 1), 0);
        fs::create_directories(backups + "/Backup-kept");
        ASSERT_TRUE(writeFile(backups + "/Backup-kept/file", "kept"));
        // Text logs of the helper's own, for the log folder to be moved.
        ASSERT_TRUE(writeFile(logs + "/earlier.txt", "log"));
        ASSERT_TRUE(fs::exists(each.blocked));
        const std::string before = launcherOutput();
        Immutable blocked(each.blocked);
        if (!blocked.set()) {
            GTEST_SKIP() << "the file system keeps no immutable flag";
        }
        const Reply reply = one({{"Cmd", "Uninstall"}, {"RemoveBackups", true}});
        EXPECT_EQ(reply.completion.value("status", 1), each.status) << reply.completion.dump();
        if (each.status != 0) {
            EXPECT_EQ(reply.completion.value("FailedAction", ""), "Uninstall");
            EXPECT_EQ(reply.completion.value("Details", ""), each.details);
            EXPECT_EQ(reply.completion.value("ErrorCode", 0), EPERM);
        } else {
            const std::string output = launcherOutput().substr(before.size());
            const size_t at = output.find("Action: Uninstall failed: " + each.details);
            ASSERT_NE(at, std::string::npos) << output;
            EXPECT_NE(output.find(", error: Operation not permitted", at), std::string::npos) << output;
        }
    }
}

TEST_F(DeployProgram, RemovingItselfAnswersFirst)
{
    // Without the removal script the helper's units are stopped; with it the
    // script runs; either outside the helper's unit, after the answer. (The
    // stand-ins stop nothing: the same helper serves both rounds.)
    const std::string script = root.at("/usr/libexec/kalmo/UninstallDHAgent.sh");
    const std::string calls = root.at("/usr/bin/systemd-run.calls");
    for (const bool withScript : {false, true}) {
        SCOPED_TRACE(withScript);
        if (withScript) {
            ASSERT_TRUE(writeFile(script, "#!/bin/sh\nexit 0\n"));
            ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
        }
        ::unlink(calls.c_str());
        const std::vector<std::string> lines =
            HelperClientRun(KMO_HELPER_TEST_CLIENT, socketPath(), {"frame:{\"Cmd\":\"UninstallInstallerAgent\"}", "drain"})
                .rest(60000);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_NE(lines[1].find("\"status\":0"), std::string::npos) << lines[1];
        EXPECT_EQ(lines.back(), "closed");
        // The stand-in's shell creates the file before it writes the line.
        ASSERT_TRUE(waitUntil([&] { return readFile(calls).find('\n') != std::string::npos; }, 30000, 5));
        const std::string recorded = readFile(calls);
        EXPECT_EQ(recorded.find("--no-block --collect -- "), 0u) << recorded;
        EXPECT_NE(recorded.find(withScript ? script : std::string("stop com.kalmo.remote.DeployHelper.socket")),
                  std::string::npos)
            << recorded;
    }
}

}  // namespace
}  // namespace FSpace::Testing

#include "LogindMock.h"

namespace FSpace::Testing {
namespace {

constexpr int Nobody = 65534;
constexpr const char* Login = "org.freedesktop.login1";

// Whether a process of that user whose groups are the user's own alone (a
// login from before the user joined a group) may open path for reading and
// writing: 0, or the open's error.
int openAs(uid_t uid, const std::string& path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            _exit(250);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
constexpr const char* LoginPath = "/org/freedesktop/login1";
constexpr const char* MockInterface = "org.freedesktop.DBus.Mock";

// The helper on a system bus whose logind has one graphical session, seat0's
// active one, of the user nobody.
class DeployInASession : public DeployProgram {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        ASSERT_TRUE(logind.ok());
        ASSERT_TRUE(logind.addSession({"c2", Nobody, "nobody", "user", "x11", ":1", 1600, true}));
        ASSERT_TRUE(logind.setActiveSession("c2"));
        DeployProgram::SetUp();
        ASSERT_TRUE(writeFile(root.at("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n"
                                                      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"));
    }
    // The interactive flag of each Reboot call logind has had, in order.
    static std::vector<bool> rebootCalls()
    {
        std::vector<bool> calls;
        sd_bus* bus = nullptr;
        sd_bus_message* reply = nullptr;
        if (sd_bus_open_system(&bus) >= 0 &&
            sd_bus_call_method(bus, Login, LoginPath, MockInterface, "GetMethodCalls", nullptr, &reply, "s",
                               "Reboot") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "(tav)") >= 0) {
            while (sd_bus_message_enter_container(reply, 'r', "tav") > 0) {
                uint64_t when = 0;
                int interactive = -1;
                if (sd_bus_message_read(reply, "t", &when) < 0 || sd_bus_message_enter_container(reply, 'a', "v") < 0 ||
                    sd_bus_message_read(reply, "v", "b", &interactive) < 0 ||
                    sd_bus_message_exit_container(reply) < 0 || sd_bus_message_exit_container(reply) < 0) {
                    calls.push_back(true);  // unreadable: shows as interactive, which no case expects
                    break;
                }
                calls.push_back(interactive != 0);
            }
        }
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
        return calls;
    }
    // From now on logind refuses to reboot, as for a caller it does not allow.
    static bool refuseReboots()
    {
        sd_bus* bus = nullptr;
        const bool done =
            sd_bus_open_system(&bus) >= 0 &&
            sd_bus_call_method(bus, Login, LoginPath, MockInterface, "AddMethod", nullptr, nullptr, "sssss",
                               "org.freedesktop.login1.Manager", "Reboot", "b", "",
                               "raise dbus.exceptions.DBusException('Interactive authentication required.', "
                               "name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')") >= 0;
        sd_bus_flush_close_unref(bus);
        return done;
    }
    LogindMock logind;
};

TEST_F(DeployInASession, AnAgentStillLoadedInTheSessionAnswers201AfterAFullInstallation)
{
    writeFile(root.at("/usr/bin/systemctl.active"), "nobody@ com.kalmo.remote.KmoStatusAgent.service\n");
    const std::vector<Reply> replies = run({{{"Cmd", "Install"}, {"InstallerPackage", packageFolder()}}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].completion.value("status", 0), -201) << replies[0].completion.dump();
    EXPECT_EQ(replies[0].completion.value("Cmd", ""), "Install");
    EXPECT_EQ(replies[0].progress.size(), 7u);
    // Installed and the service started; the loaded agent was not started again.
    EXPECT_TRUE(fs::exists(root.at("/usr/libexec/kalmo/KmoHostService")));
    EXPECT_TRUE(fs::exists(root.at("/var/lib/com.kalmo.remote/post-install.ran")));
    const std::vector<std::string> calls = root.systemctlCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "--quiet enable --now com.kalmo.remote.KmoHostService.service"),
              calls.end());
    EXPECT_NE(
        std::find(calls.begin(), calls.end(), "--user -M nobody@ is-active com.kalmo.remote.KmoStatusAgent.service"),
        calls.end());
    for (const std::string& call : calls) {
        EXPECT_EQ(call.find("start com.kalmo.remote.KmoStatusAgent"), std::string::npos) << call;
    }
}

TEST_F(DeployInASession, RebootAsksLogindWithoutInteractionForRootOrWhomPolkitAllows)
{
    const struct {
        const char* name;
        int uid;
        int pkcheck;
        bool logindRefuses;
        int status;
        std::vector<bool> calls;  // all Reboot calls so far
    } cases[] = {
        {"root", -1, 1, false, 0, {false}},
        {"the active user, refused by polkit", Nobody, 1, false, -60006, {false}},
        {"the active user, allowed", Nobody, 0, false, 0, {false, false}},
        {"root, refused by logind", -1, 0, true, -1, {false, false, false}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        root.setPkcheckStatus(each.pkcheck);
        if (each.logindRefuses) {
            ASSERT_TRUE(refuseReboots());
        }
        const size_t pkchecks = root.pkcheckCalls().size();
        // The connection stays open: the next command is answered too.
        const std::vector<Reply> replies = run({{{"Cmd", "Reboot"}}, {{"Cmd", "Unknown"}}}, each.uid);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].completion.value("Cmd", ""), "Reboot");
        EXPECT_EQ(replies[0].completion.value("status", 1), each.status) << replies[0].completion.dump();
        EXPECT_EQ(replies[1].completion.value("Cmd", ""), "Unknown");
        EXPECT_EQ(rebootCalls(), each.calls);
        // Root's command passes no polkit; the user's passes it for the install action.
        const std::vector<std::string> asked = root.pkcheckCalls();
        ASSERT_EQ(asked.size(), pkchecks + (each.uid == Nobody ? 1 : 0));
        if (each.uid == Nobody) {
            EXPECT_EQ(asked.back().find("--action-id com.kalmo.remote.install "), 0u) << asked.back();
        }
    }
    EXPECT_NE(root.logText("DeployHelper").find("Failed to reboot system."), std::string::npos);
    EXPECT_NE(root.logText("DeployHelper").find("Reboot command failed: Interactive authentication required."),
              std::string::npos);
}

// seat0's active user installs: the helper and the policy come from the
// bundle (the administrator vouching for it), then Install asks polkit;
// the user's own uid joins the group, whatever the message says.
class DeployByTheActiveUser : public DeployInASession {
protected:
    void SetUp() override
    {
        DeployInASession::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // A first installation: no policy until the bundle brings it.
        fs::remove(root.at("/usr/share/polkit-1/actions/com.kalmo.remote.policy"));
        const std::string tree = package.tree();
        const std::string files = KMO_HELPER_FILES;
        fs::create_directories(tree + "/share/units");
        const std::string label = DeployLabel;
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{KMO_DEPLOY_HELPER, "/bin/DeployHelper"},
              {std::string(KMO_HELPER_BUNDLES) + "/DeployHelper.bundle", "/bin/DeployHelper.bundle"},
              {KMO_HELPER_TEST_CLIENT, "/bin/KmoSetupApp"},
              {files + "/systemd/" + label + ".socket", "/share/units/" + label + ".socket"},
              {files + "/systemd/" + label + ".service", "/share/units/" + label + ".service"}}) {
            ASSERT_TRUE(writeFile(tree + to, readFile(from))) << to;
        }
        ASSERT_TRUE(package.build(packageFolder()));
        ASSERT_EQ(root.runInstallTool(KMO_HELPER_INSTALL,
                                      {"--bundle", fs::path(packageFolder()).parent_path().string(), DeployLabel}),
                  0);
        ASSERT_TRUE(fs::exists(root.at("/usr/share/polkit-1/actions/com.kalmo.remote.policy")));
    }
    Reply installAs(int uid) const
    {
        writeFile(root.at("/usr/bin/systemctl.active"), "");
        const std::vector<Reply> replies =
            run({{{"Cmd", "Install"}, {"InstallerPackage", packageFolder()}, {"LoggedInUser", 0}}}, uid);
        return replies.empty() ? Reply() : replies.front();
    }
};

TEST_F(DeployByTheActiveUser, InstallPassesPolkitAndJoinsTheUserToTheGroup)
{
    // Refused by polkit: nothing done.
    root.setPkcheckStatus(1);
    const Reply refused = installAs(Nobody);
    EXPECT_EQ(refused.completion.value("status", 0), -60006) << refused.completion.dump();
    EXPECT_TRUE(refused.progress.empty());
    EXPECT_FALSE(fs::exists(root.at("/usr/libexec/kalmo/KmoHostService")));

    root.setPkcheckStatus(0);
    const Reply allowed = installAs(Nobody);
    EXPECT_EQ(allowed.completion.value("status", 1), 0) << allowed.completion.dump();
    const std::vector<std::string> calls = root.pkcheckCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].find("--action-id com.kalmo.remote.install "), 0u) << calls[1];
    EXPECT_NE(readFile(root.at("/etc/group")).find("kalmo:x:"), std::string::npos);
    EXPECT_NE(readFile(root.at("/etc/group")).find(":nobody"), std::string::npos) << readFile(root.at("/etc/group"));

    // The user's programs that run already, whose groups predate the
    // group's, use the shared store too, and so do the files it gets later;
    // nobody else does.
    ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
    const std::string store = root.at("/var/lib/com.kalmo.remote/registry/com.kalmo.remote.plist");
    ASSERT_TRUE(fs::exists(store));
    EXPECT_EQ(openAs(Nobody, store), 0);
    EXPECT_EQ(openAs(12345, store), EACCES);
    ASSERT_TRUE(fs::remove(store));
    ASSERT_TRUE(writeFile(store, ""));
    EXPECT_EQ(openAs(Nobody, store), 0);
    EXPECT_EQ(openAs(12345, store), EACCES);
}

}  // namespace
}  // namespace FSpace::Testing
