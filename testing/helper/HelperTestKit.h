#pragma once

// The privileged helpers' test kit: a temporary root on which the helpers
// are installed by their own install tool (the test client recorded as
// their one client), the helper run by hand or under
// systemd-socket-activate, and runs of kmo_helper_test_client.

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "ServiceTestKit.h"
#include "UpdatePackageFixture.h"

// The helpers run as root and serve root or seat0's user: their suites too.
#define SKIP_UNLESS_ROOT()                                                        \
    do {                                                                          \
        if (::geteuid() != 0) {                                                   \
            GTEST_SKIP() << "the privileged helpers' suites run as root only";    \
        }                                                                         \
    } while (false)

namespace FSpace::Testing {

// A ServiceRoot with run/ 0755, the tools folder, <root>/usr/bin holding
// the systemctl, systemd-run and pkcheck stand-ins, and the policy in
// <root>/usr/share/polkit-1/actions.
class HelperTestRoot {
public:
    // files: the helpers' unit, policy and script folder of the sources;
    // bundles: the build's folder of "<program>.bundle" key files.
    HelperTestRoot(std::string files, std::string bundles);

    const std::string& path() const { return m_root.path(); }
    std::string at(const std::string& absolute) const { return path() + absolute; }

    // Carries the helper program (with its key file and units) and the
    // client program under the client's name, as a package lays them out.
    bool carry(const std::string& label, const std::string& program, const std::string& client) const;
    // Runs the install tool with the arguments: its exit status.
    int runInstallTool(const std::string& tool, const std::vector<std::string>& arguments) const;
    // The installed helper program "<root>/usr/lib/kalmo/helpers/<label>".
    std::string installedHelper(const std::string& label) const;

    // The lines of the stand-ins' records.
    std::vector<std::string> systemctlCalls() const;
    std::vector<std::string> pkcheckCalls() const;
    // What pkcheck answers for a declared action.
    void setPkcheckStatus(int status) const;
    // The text of the log files of that facility.
    std::string logText(const std::string& facility) const;
    // systemd-analyze verify (--man=no, --recursive-errors=no) of every unit
    // in the root's system and user unit folders: its output, then
    // "status N". systemd verifies no user unit under a root, so each is
    // verified as a copy in the root's runtime system folder (removed after).
    std::string verifyInstalledUnits() const;

private:
    ServiceRoot m_root;
    const std::string m_files;
    const std::string m_bundles;
};

// Starts systemd-socket-activate on the sockets (in that order) with the
// program, their standard error appended to output: true once it listens on
// every socket (not as soon as a socket file is there).
bool startSocketActivator(ChildProcess& activator, const std::vector<std::string>& sockets,
                          const std::string& program, const std::string& output);

// A helper program on the root, started by hand (it binds its own socket)
// or under systemd-socket-activate; each start() is one run, so a test
// relaunches after an exit. The socket is opened to everyone, as the
// socket unit's SocketMode does. Ended by its pid.
class HelperLauncher {
public:
    enum class Mode { ByHand, SocketActivated };

    HelperLauncher(std::string program, std::string socketPath, Mode mode, std::string timing);
    ~HelperLauncher() { stop(); }

    // Starts one run and waits until its socket accepts.
    bool start();
    // The run's exit status; -1 while it still runs after timeoutMs.
    int waitForExit(int timeoutMs);
    void stop() { m_child.stop(); }
    bool running() { return m_child.running(); }
    pid_t pid() const { return m_child.pid(); }
    const std::string& socketPath() const { return m_socketPath; }

private:
    const std::string m_program;
    const std::string m_socketPath;
    const Mode m_mode;
    const std::string m_timing;
    ChildProcess m_child;
};

// One run of kmo_helper_test_client, its lines kept.
class HelperClientRun {
public:
    // uid: run as that user (none: as the caller).
    HelperClientRun(const std::string& client, const std::string& socketPath, const std::vector<std::string>& steps,
                    int uid = -1);
    // The next line of its output; "" after timeoutMs.
    std::string line(int timeoutMs = 30000);
    // Every line until it ends.
    std::vector<std::string> rest(int timeoutMs = 30000);
    pid_t pid() const { return m_child.pid(); }

private:
    ChildProcess m_child;
};

// An installer package as the installer carries it: "package.tar.gz" made
// by GNU tar from a tree of bin/, share/, config/ and units/ (the
// service's and the agent's units of the sources), and its detached
// signature "package.tar.gz.sig" under key().
class PackageBuilder {
public:
    // files: the helpers' source folder (policy and sysusers file).
    explicit PackageBuilder(const std::string& files);
    bool ok() const { return m_ok; }
    const UpdateSigningKey& key() const { return m_key; }
    // The tree's folder, to change before build().
    std::string tree() const { return m_dir.file("tree"); }
    // Writes the package into folder; escaping: with an entry "../escape".
    bool build(const std::string& folder, bool escaping = false) const;

private:
    TempDir m_dir{"kmo-package"};
    UpdateSigningKey m_key;
    bool m_ok = false;
};

// The frame of a body, "K71" and five upper-case hexadecimal digits first.
std::string helperTestFrame(const std::string& body);

}  // namespace FSpace::Testing
