// The built installer bundle on a temporary root, run as a user runs it:
// KmoSetupApp installs the package through the installing helper it
// installs, the installed service registers with the loopback server and
// updates itself from the signed zip, and the removal tool removes it all.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "AccessibleDesktop.h"
#include "HelperTestKit.h"
#include "InstallerBundle.h"
#include "LogindMock.h"
#include "ProcFixture.h"
#include "RootListing.h"
#include "daemon_server_support.h"

namespace {

using namespace FSpace::Testing;
namespace fs = std::filesystem;

constexpr const char* DeployLabel = "com.kalmo.remote.DeployHelper";
constexpr uint32_t Nobody = 65534;

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class InstallerOnARoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        ASSERT_TRUE(bundle.ok()) << bundle.error();
        ASSERT_TRUE(logind.ok());
        ASSERT_TRUE(logind.addSession({"c2", Nobody, "nobody", "user", "x11", ":1", 1600, true}));
        ASSERT_TRUE(logind.setActiveSession("c2"));
        ASSERT_TRUE(writeFile(root.at("/etc/passwd"),
                              "root:x:0:0:root:/root:/bin/sh\n"
                              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"));
        fs::create_directories(root.at("/tmp"));
        ::chmod(root.at("/tmp").c_str(), 01777);
        // A user's run goes through pkexec, which here runs the tool itself.
        const std::string pkexec = root.at("/usr/bin/pkexec");
        fs::copy_file(std::string(KMO_TESTING_DIR) + "/pkexec_stand_in.sh", pkexec);
        ::chmod(pkexec.c_str(), 0755);
        // The helper, once installed, starts on its socket's first connection.
        ASSERT_TRUE(launcher.start());
    }

    // Runs a program of the test's to its end: its exit status.
    int run(const std::vector<std::string>& argv, const std::string& output, int timeoutMs = 300000)
    {
        ChildProcess child;
        if (!child.start(argv, false, output)) {
            return -1;
        }
        return child.wait(timeoutMs);
    }
    // The windowless installation from the bundle: its exit status.
    int install()
    {
        return run({bundle.file("MacOS/KmoSetupApp"), "-install", "YES", "-gui", "NO"}, root.at("/installer.txt"));
    }
    // The installed service under its supervisor, on the test's keys, the
    // loopback server in its settings.
    std::unique_ptr<DaemonSupervisor> startService(ServiceTest::ServerProgram& server, const std::string& timing = "")
    {
        EXPECT_TRUE(server.start()) << server.seen();
        server.exportKeys();
        EXPECT_TRUE(
            writeFile(root.at("/etc/kalmo/KalmoRemoteService/settings.xml"), ServiceTest::serverSettings(server)));
        auto supervisor =
            std::make_unique<DaemonSupervisor>(root.at("/usr/libexec/kalmo/KmoHostService"), root.path(), timing);
        // As its unit starts it.
        supervisor->setArgv0("com.kalmo.remote.KmoHostService");
        fs::create_directories(root.at("/service-runs"));
        supervisor->setOutputFolder(root.at("/service-runs"));
        supervisor->setEnvironment(
            {"TMPDIR=" + root.at("/tmp"), "KMO_UPDATE_SIGNING_KEY=" + bundle.key().publicKeyHex()});
        EXPECT_TRUE(supervisor->start());
        EXPECT_TRUE(server.waitForRequest("UpdateServiceState", 0)) << server.seen();
        return supervisor;
    }
    // The helper's last run ends on its idle time-out, and its socket with
    // it: the next command installs the helper again and finds it listening.
    void relaunchHelper()
    {
        EXPECT_EQ(launcher.waitForExit(60000), 0);
        EXPECT_TRUE(launcher.start());
    }
    // The removal as a user starts it: the tools folder's KmoRemovalTool on
    // the desktop, whose installer window removes the system (and the
    // backups, with the box on). False once a step found nothing.
    bool remove(AccessibleDesktop& desk, bool withBackups)
    {
        relaunchHelper();
        const std::string tool = root.at("/var/lib/com.kalmo.remote/tools/KmoRemovalTool");
        EXPECT_EQ(run(desk.command({tool}), root.at("/removal.txt"), 60000), 0) << readFile(root.at("/removal.txt"));
        std::vector<AccessibleWidget> all;
        const auto uninstall = desk.waitFor(
            [](const auto& widgets) { return findWidget(widgets, "push button", "Uninstall"); }, 60000, &all);
        const auto box = findWidget(all, "check box", "Also remove the backups of earlier versions");
        if (!uninstall || !box) {
            ADD_FAILURE() << "no removal window\n" << desk.logs() << traces();
            return false;
        }
        if (withBackups && !desk.click(*box)) {
            return false;
        }
        if (!desk.click(*uninstall)) {
            return false;
        }
        const auto close = desk.waitFor(
            [](const auto& widgets) {
                return findWidget(widgets, "label", "Completed successfully.")
                           ? findWidget(widgets, "push button", "Close")
                           : std::nullopt;
            },
            240000, &all);
        if (!close) {
            ADD_FAILURE() << "the removal did not complete\n" << traces();
            return false;
        }
        // Close ends the program: its window goes.
        return desk.click(*close) && desk.waitFor([](const auto& widgets) {
            return findWidget(widgets, "push button", "Close") ? std::nullopt
                                                               : std::optional<AccessibleWidget>(AccessibleWidget());
        });
    }
    // Paths the installations and removals left that the root did not
    // hold before, but for the tests' own records, the stand-ins' and the
    // logs a removal moves to the temporary folder, and the test's process
    // table.
    std::vector<std::string> leftSince(const RootListing& before) const
    {
        std::vector<std::string> left;
        for (const std::string& path : RootListing(root.path()).paths()) {
            const bool ours = path.rfind("/tmp/", 0) == 0 || path.rfind("/run/", 0) == 0 ||
                              path.rfind("/proc/", 0) == 0 || path.rfind("/usr/bin/", 0) == 0 ||
                              path.rfind("/service-runs", 0) == 0 || path.find('/', 1) == std::string::npos;
            if (!ours && before.at(path) == nullptr) {
                left.push_back(path);
            }
        }
        return left;
    }
    // The process table as the system's would show it to the helper: a
    // process for the service and for the session's agent while the
    // systemctl stand-in has them running, none once they stopped. The
    // service's is a given one's (0: a sleeping stand-in's).
    void showRunningUnits(pid_t service = 0)
    {
        const std::string active = readFile(root.at("/usr/bin/systemctl.active"));
        const struct {
            const char* line;
            const char* argv0;  // as the units start them
            const char* name;
            uid_t uid;
            ChildProcess& process;
            pid_t given;
        } units[] = {
            {"system com.kalmo.remote.KmoHostService.service", "com.kalmo.remote.KmoHostService", "KmoHostService", 0,
             serviceProcess, service},
            {"nobody@ com.kalmo.remote.KmoStatusAgent.service", "com.kalmo.remote.KmoStatusAgent", "KmoStatusAgent",
             Nobody, agentProcess, 0},
        };
        for (const auto& unit : units) {
            if (unit.process.running()) {
                fs::remove_all(root.at("/proc/" + std::to_string(unit.process.pid())));
                unit.process.stop();
            }
            if (unit.given != 0) {
                fs::remove_all(root.at("/proc/" + std::to_string(unit.given)));
            }
            if (active.find(std::string(unit.line) + "\n") == std::string::npos) {
                continue;
            }
            pid_t pid = unit.given;
            if (pid == 0) {
                ASSERT_TRUE(unit.process.start({"sleep", "600"}, false));
                pid = unit.process.pid();
            }
            const std::string cmdline = std::string(unit.argv0) + '\0';
            ASSERT_TRUE(ProcFixture(root.path()).add({std::to_string(pid), cmdline, unit.uid, unit.uid, unit.name}));
        }
    }
    std::string socketPath() const { return root.at(std::string("/run/") + DeployLabel + ".socket"); }
    // The installer's and the helper's logs and the tools' outputs.
    std::string traces() const
    {
        return readFile(root.at("/installer.txt")) + root.logText("KmoRSInstaller") + root.logText("DeployHelper") +
               readFile(socketPath() + ".launcher.txt") + readFile(root.at("/service-runs/run-1.txt"));
    }

    InstallerBundle bundle{KMO_PACKAGE_FILE, KMO_PACKAGE_SOURCE};
    LogindMock logind;
    ChildProcess serviceProcess;
    ChildProcess agentProcess;
    HelperTestRoot root{KMO_HELPER_FILES, KMO_HELPER_BUNDLES};
    ScopedEnv noDisplay{"DISPLAY", nullptr};
    ScopedEnv key{"KMO_UPDATE_SIGNING_KEY", bundle.key().publicKeyHex().c_str()};
    ScopedEnv pkexecRuns{"KMO_TEST_INSTALL_EXEC", "1"};
    ScopedEnv pkexecRecord{"KMO_TEST_INSTALL_RECORD", root.at("/pkexec-record").c_str()};
    HelperLauncher launcher{root.installedHelper(DeployLabel), socketPath(), HelperLauncher::Mode::SocketActivated,
                            "idle=2000,unregisterPoll=10,unregisterTimeout=300,unregisterGrace=10,killAfter=200"};
};

TEST_F(InstallerOnARoot, WindowlessInstallLaysOutTheSystemAndStartsIt)
{
    ASSERT_EQ(install(), 0) << traces();
    // Root runs the install tool itself, which finds no environment file
    // before the first installation, and says nothing of it.
    EXPECT_FALSE(fs::exists(root.at("/pkexec-record")));
    EXPECT_EQ(readFile(root.at("/installer.txt")).find("kmo-helper-install:"), std::string::npos)
        << readFile(root.at("/installer.txt"));

    const RootListing listing(root.path());
    const struct {
        const char* path;
        char type;
        mode_t mode;
    } layout[] = {
        {"/usr/libexec/kalmo", 'd', 0755},
        {"/usr/libexec/kalmo/KmoHostService", 'f', 0755},
        {"/usr/libexec/kalmo/KmoStatusAgent", 'f', 0755},
        {"/usr/libexec/kalmo/KmoSetupApp", 'f', 0755},
        {"/usr/libexec/kalmo/DeployHelper", 'f', 0755},
        {"/usr/libexec/kalmo/DeployHelper.bundle", 'f', 0644},
        {"/usr/libexec/kalmo/KmoServiceWarden", 'f', 0755},
        {"/usr/libexec/kalmo/KmoServiceWarden.bundle", 'f', 0644},
        {"/usr/libexec/kalmo/kmo-helper-install", 'f', 0755},
        {"/usr/libexec/kalmo/UninstallDHAgent.sh", 'f', 0755},
        {"/usr/share/kalmo/units/com.kalmo.remote.DeployHelper.socket", 'f', 0644},
        {"/usr/share/kalmo/units/com.kalmo.remote.KmoServiceWarden.socket", 'f', 0644},
        {"/usr/bin/KalmoDesk", 'f', 0755},
        {"/etc/kalmo/KalmoRemoteService/settings.xml", 'f', 0644},
        {"/etc/kalmo/KalmoRemoteService/environment", 'f', 0600},
        {"/etc/kalmo/KalmoDesk/moduleconfig.xml", 'f', 0644},
        {"/etc/systemd/system/com.kalmo.remote.KmoHostService.service", 'f', 0644},
        {"/etc/systemd/user/com.kalmo.remote.KmoStatusAgent.service", 'f', 0644},
        {"/usr/share/polkit-1/actions/com.kalmo.remote.policy", 'f', 0644},
        {"/usr/lib/sysusers.d/kalmo.conf", 'f', 0644},
        {"/usr/share/applications/com.kalmo.remote.KalmoDesk.desktop", 'f', 0644},
        {"/var/lib/com.kalmo.remote/registry", 'd', 03775},
        {"/var/log/com.kalmo.remote", 'd', 03770},
        {"/var/lib/com.kalmo.remote/tools/KmoRemovalTool", 'f', 0755},
        {"/var/lib/com.kalmo.remote/tools/LogDir", 'l', 0777},
    };
    for (const auto& entry : layout) {
        const RootEntry* found = listing.at(entry.path);
        ASSERT_NE(found, nullptr) << entry.path << "\n" << listing.text();
        EXPECT_EQ(found->type, entry.type) << entry.path;
        EXPECT_EQ(found->mode, entry.mode) << entry.path;
        EXPECT_EQ(found->owner, 0u) << entry.path;
    }
    // Nothing everyone may write but links (whose mode means nothing) and
    // the test's own temporary folder.
    for (const std::string& path : listing.withMode(0777)) {
        EXPECT_TRUE(listing.at(path)->type == 'l' || path == "/tmp") << path;
    }
    // The helper removed itself once the installation was done. The
    // installer ends on the answer, which goes before that removal runs
    // (detached, in the helper's last run): its end is waited for.
    ASSERT_EQ(launcher.waitForExit(60000), 0) << traces();
    EXPECT_FALSE(fs::exists(root.installedHelper(DeployLabel)));
    EXPECT_FALSE(fs::exists(root.at(std::string("/etc/systemd/system/") + DeployLabel + ".socket")));

    const std::vector<std::string> calls = root.systemctlCalls();
    const std::string helperSocket = std::string(DeployLabel) + ".socket";
    for (const std::string& call :
         {"--quiet restart " + helperSocket,
          std::string("--quiet enable --now com.kalmo.remote.KmoHostService.service"),
          std::string("--quiet --user -M nobody@ start com.kalmo.remote.KmoStatusAgent.service"),
          "--quiet disable --now " + helperSocket + " " + DeployLabel + ".service"}) {
        EXPECT_TRUE(contains(calls, call)) << call << "\n" << readFile(root.at("/usr/bin/systemctl.calls"));
    }

    // The installed service, on the test's keys and the loopback server,
    // registers.
    ServiceTest::ServerProgram server;
    startService(server)->stop();
}

// The server orders the update from the signed zip: the service fetches it
// over HTTPS, unpacks it and runs its installer, which updates through the
// helper it installs again; the outcome comes back to the server.
TEST_F(InstallerOnARoot, ServiceUpdatesFromTheSignedZip)
{
    ASSERT_EQ(install(), 0) << traces();
    ASSERT_EQ(launcher.waitForExit(60000), 0) << traces();
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(writeFile(root.at("/usr/bin/systemctl.calls"), ""));

    UpdatePackageFixture updates;
    ASSERT_TRUE(updates.start());
    // The root's system bundle trusts the fixture's certificate.
    fs::create_directories(root.at("/etc/ssl/certs"));
    ASSERT_TRUE(writeFile(root.at("/etc/ssl/certs/ca-certificates.crt"), readFile(updates.caFile())));
    ASSERT_TRUE(updates.put("KmoSetupApp.zip", readFile(bundle.zip())));
    ASSERT_TRUE(updates.put("KmoSetupApp.zip.sig", readFile(bundle.zip() + ".sig")));

    ServiceTest::ServerProgram server;
    const std::unique_ptr<DaemonSupervisor> supervisor = startService(server, "state_reader_tick=100");
    // The helper stops the running service and agent before it updates.
    ASSERT_NO_FATAL_FAILURE(showRunningUnits(supervisor->currentPid()));
    const std::string url = updates.url("KmoSetupApp.zip");
    EXPECT_EQ(server.command("push 0 update " + url), "done push 0 update " + url);
    // The service waits for its installer.
    ASSERT_TRUE(eventually([&] { return root.logText("KmoRSTransferLog").find("Terminated.") != std::string::npos; },
                           std::chrono::seconds(240)))
        << server.seen() << traces();
    const std::string store = readFile(root.at("/var/lib/com.kalmo.remote/registry/com.kalmo.remote.plist"));
    EXPECT_NE(store.find("<key>AutoupdateError</key>"), std::string::npos) << store;
    EXPECT_EQ(store.find("Update failed"), std::string::npos) << store << traces();
    EXPECT_TRUE(eventually([&] { return server.updateError().empty(); })) << server.seen();
    supervisor->stop();

    const std::vector<std::string> calls = root.systemctlCalls();
    EXPECT_TRUE(contains(calls, "--quiet disable --now com.kalmo.remote.KmoHostService.service"))
        << readFile(root.at("/usr/bin/systemctl.calls"));
    EXPECT_TRUE(contains(calls, "--quiet enable --now com.kalmo.remote.KmoHostService.service"))
        << readFile(root.at("/usr/bin/systemctl.calls"));
    EXPECT_TRUE(contains(calls, "--quiet --user -M nobody@ stop com.kalmo.remote.KmoStatusAgent.service"))
        << readFile(root.at("/usr/bin/systemctl.calls"));
    EXPECT_TRUE(contains(calls, "--quiet --user -M nobody@ start com.kalmo.remote.KmoStatusAgent.service"))
        << readFile(root.at("/usr/bin/systemctl.calls"));
    EXPECT_NE(root.logText("DeployHelper").find("\"Cmd\":\"Update\",\"Event\":\"CommandCompleted\",\"status\":0"),
              std::string::npos)
        << traces();
    size_t saved = 0;
    for (const auto& entry : fs::directory_iterator(root.at("/var/lib/com.kalmo.remote/backups"))) {
        saved += fs::exists(entry.path() / "bin.tar.gz") ? 1 : 0;
    }
    EXPECT_EQ(saved, 1u);
}

// The service's windowless update that the helper fails: its failure
// record reaches the text the service reports.
TEST_F(InstallerOnARoot, AnUpdateTheHelperFailsLeavesItsRecordForTheService)
{
    ASSERT_EQ(install(), 0) << traces();
    relaunchHelper();
    // A client that never quits stops the update before anything moves: its
    // line in the root's process files stays after every signal.
    ChildProcess client;
    ASSERT_TRUE(client.start({"sleep", "600"}, false));
    ASSERT_TRUE(ProcFixture(root.path()).add(
        {std::to_string(client.pid()), std::string("/usr/bin/KalmoDesk\0", 19), Nobody, Nobody, "KalmoDesk"}));
    EXPECT_EQ(run({bundle.file("MacOS/KmoSetupApp"), "-gui", "NO"}, root.at("/installer.txt")), 1) << traces();
    const std::string store = readFile(root.at("/var/lib/com.kalmo.remote/registry/com.kalmo.remote.plist"));
    EXPECT_NE(store.find("Update failed: The operation failed. Details are in the log files in "
                         "/var/log/com.kalmo.remote., InstallPackage: Failed to stop running services"),
              std::string::npos)
        << store << traces();
}

// Removed from the desktop, the system leaves its backups alone; removed
// again with the box on, nothing.
TEST_F(InstallerOnARoot, RemovalToolRemovesTheSystemThenTheBackups)
{
    AccessibleDesktop desk;
    ASSERT_TRUE(desk.start()) << desk.logs();
    // The folders every system has, and its account files.
    for (const char* folder : {"/usr/lib/sysusers.d", "/usr/libexec", "/etc/systemd/user", "/usr/share/applications"}) {
        fs::create_directories(root.at(folder));
    }
    for (const char* file : {"/etc/group", "/etc/group-", "/etc/gshadow", "/etc/gshadow-", "/etc/.pwd.lock"}) {
        ASSERT_TRUE(writeFile(root.at(file), ""));
    }
    const RootListing before(root.path());
    ASSERT_EQ(install(), 0) << traces();
    ASSERT_NO_FATAL_FAILURE(showRunningUnits());
    // What a service that ran leaves: its identity and its pipe.
    fs::create_directories(root.at("/run/kalmo/pipes"));
    ASSERT_TRUE(writeFile(root.at("/run/kalmo/pipes/Kmo30RemoteClient"), ""));
    ASSERT_TRUE(writeFile(root.at("/var/lib/com.kalmo.remote/RemoteGuid.plist"), ""));
    ASSERT_TRUE(writeFile(root.at("/usr/bin/systemctl.calls"), ""));
    const bool warden = fs::exists(root.at("/etc/systemd/system/com.kalmo.remote.KmoServiceWarden.socket"));
    ASSERT_TRUE(remove(desk, false));
    ASSERT_NO_FATAL_FAILURE(showRunningUnits());
    // Every unit it installed was stopped and disabled while systemd still had its file.
    const std::vector<std::string> calls = root.systemctlCalls();
    for (const std::string& call :
         {std::string("--quiet disable --now com.kalmo.remote.KmoHostService.service"),
          std::string("--quiet --global disable com.kalmo.remote.KmoStatusAgent.service"),
          std::string("--quiet disable --now com.kalmo.remote.DeployHelper.socket")}) {
        EXPECT_TRUE(contains(calls, call)) << call << "\n" << readFile(root.at("/usr/bin/systemctl.calls"));
    }
    EXPECT_EQ(contains(calls, "--quiet disable --now com.kalmo.remote.KmoServiceWarden.socket "
                              "com.kalmo.remote.KmoServiceWarden.service"),
              warden)
        << readFile(root.at("/usr/bin/systemctl.calls"));
    EXPECT_EQ(readFile(root.at("/usr/bin/systemctl.unfound")), "");
    const std::vector<std::string> left = leftSince(before);
    ASSERT_FALSE(left.empty());
    for (const std::string& path : left) {
        EXPECT_TRUE(path == "/var/lib/com.kalmo.remote" || path.rfind("/var/lib/com.kalmo.remote/backups", 0) == 0)
            << path;
    }
    EXPECT_FALSE(fs::is_empty(root.at("/var/lib/com.kalmo.remote/backups")));
    // Gone too where the root had made the folder before.
    for (const char* gone : {"/etc/kalmo", "/var/log/com.kalmo.remote", "/var/lib/com.kalmo.remote/registry",
                             "/var/lib/com.kalmo.remote/tools", "/usr/libexec/kalmo", "/run/kalmo",
                             "/var/lib/com.kalmo.remote/RemoteGuid.plist"}) {
        EXPECT_FALSE(fs::exists(root.at(gone))) << gone;
    }

    relaunchHelper();
    ASSERT_EQ(install(), 0) << traces();
    ASSERT_NO_FATAL_FAILURE(showRunningUnits());
    ASSERT_TRUE(remove(desk, true));
    EXPECT_EQ(leftSince(before), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(root.at("/var/lib/com.kalmo.remote")));
}

}  // namespace
