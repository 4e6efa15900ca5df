#include "HelperTestKit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace FSpace::Testing {

namespace {

namespace fs = std::filesystem;

// A last line without a newline still counts, and a trailing newline adds no empty entry: "a\nb\n"
// and "a\nb" both give two lines.
std::vector<std::string> linesOf(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The result of creating the parent folders is overwritten by that of the copy, which fails anyway
// when the folder is not there. The chmod gives the exact mode whatever the umask or the source
// file's mode, and an existing target is replaced.
bool copyWithMode(const std::string& from, const std::string& to, mode_t mode)
{
    std::error_code error;
    fs::create_directories(fs::path(to).parent_path(), error);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    return !error && ::chmod(to.c_str(), mode) == 0;
}

}  // namespace

// Three fixed characters and the body's byte count as five upper-case hex digits: "abc" becomes
// "K7100003abc". Readers take a header of exactly eight bytes, so a body can be at most 0xFFFFF
// bytes; a longer one would widen the header.
std::string helperTestFrame(const std::string& body)
{
    char header[16];
    std::snprintf(header, sizeof(header), "K71%05X", static_cast<unsigned>(body.size()));
    return header + body;
}

HelperTestRoot::HelperTestRoot(std::string files, std::string bundles)
    : m_files(std::move(files)), m_bundles(std::move(bundles))
{
    for (const char* folder : {"/run", "/usr/bin", "/var/lib/com.kalmo.remote/tools", "/usr/share/polkit-1/actions",
                               "/etc/systemd/system"}) {
        // Creating the folder follows the umask, so the mode is set separately afterwards.
        std::error_code error;
        fs::create_directories(at(folder), error);
        ::chmod(at(folder).c_str(), 0755);
    }
    ::chmod(path().c_str(), 0755);
    const std::string testing = KMO_TESTING_DIR;
    copyWithMode(testing + "/systemctl_stand_in.sh", at("/usr/bin/systemctl"), 0755);
    copyWithMode(testing + "/systemd_run_stand_in.sh", at("/usr/bin/systemd-run"), 0755);
    copyWithMode(testing + "/pkcheck_stand_in.sh", at("/usr/bin/pkcheck"), 0755);
    copyWithMode(m_files + "/polkit/com.kalmo.remote.policy",
                 at("/usr/share/polkit-1/actions/com.kalmo.remote.policy"), 0644);
}

// Puts one helper into the tree as if a package had brought it, without installing it. The chain
// stops at the first step that fails, and false then leaves the earlier copies in place.
bool HelperTestRoot::carry(const std::string& label, const std::string& program, const std::string& client) const
{
    // The part after the last dot: "com.kalmo.remote.DeployHelper" gives "DeployHelper". A label
    // without a dot is taken whole, since npos + 1 is 0.
    const std::string name = label.substr(label.rfind('.') + 1);
    const std::string clientName = name == "DeployHelper" ? "KmoSetupApp" : "KmoStatusAgent";
    const std::string carried = at("/usr/libexec/kalmo/");
    const std::string units = at("/usr/share/kalmo/units/");
    // The folder modes come last because the copies are what create these folders.
    return copyWithMode(program, carried + name, 0755) &&
           copyWithMode(m_bundles + "/" + name + ".bundle", carried + name + ".bundle", 0644) &&
           copyWithMode(m_files + "/systemd/" + label + ".socket", units + label + ".socket", 0644) &&
           copyWithMode(m_files + "/systemd/" + label + ".service", units + label + ".service", 0644) &&
           copyWithMode(client, carried + clientName, 0755) && ::chmod(at("/usr/share/kalmo").c_str(), 0755) == 0 &&
           ::chmod(units.c_str(), 0755) == 0 && ::chmod(carried.c_str(), 0755) == 0;
}

// Gives -1 when the tool can't be started, else what the wait of up to two minutes returns. The
// tool's output goes to install-tool.txt in the root.
int HelperTestRoot::runInstallTool(const std::string& tool, const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child;
    if (!child.start(argv, false, at("/install-tool.txt"))) {
        return -1;
    }
    return child.wait(120000);
}

std::string HelperTestRoot::installedHelper(const std::string& label) const
{
    return at("/usr/lib/kalmo/helpers/" + label);
}

std::vector<std::string> HelperTestRoot::systemctlCalls() const
{
    return linesOf(at("/usr/bin/systemctl.calls"));
}

std::vector<std::string> HelperTestRoot::pkcheckCalls() const
{
    return linesOf(at("/usr/bin/pkcheck.calls"));
}

void HelperTestRoot::setPkcheckStatus(int status) const
{
    writeFile(at("/usr/bin/pkcheck.status"), std::to_string(status) + "\n");
}

// The underscore ends the facility's name, so asking for "Deploy" doesn't pick up files that start
// with "DeployHelper_".
std::string HelperTestRoot::logText(const std::string& facility) const
{
    std::string text;
    const std::string folder = at("/var/log/com.kalmo.remote");
    for (const std::string& name : ServiceRoot::filesStartingWith(folder, facility + "_")) {
        text += readFile(folder + "/" + name);
    }
    return text;
}

// Returns text rather than a flag, so that a failing test can show what the verifier said. The
// last words are the exit status, as in "status 0", with -1 when the verifier didn't start.
std::string HelperTestRoot::verifyInstalledUnits() const
{
    std::vector<std::string> argv{"systemd-analyze", "verify", "--man=no", "--root=" + path(), "--recursive-errors=no"};
    std::vector<std::string> copies;
    for (const char* folder : {"/etc/systemd/system", "/etc/systemd/user"}) {
        // With an error code passed in, a folder that doesn't exist gives an empty loop instead of
        // an exception.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(at(folder), error)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            const std::string name = entry.path().filename().string();
            // The verifier is run for system units, so user units are copied for the time of the
            // run to a folder where it looks up system units by name.
            if (std::string(folder) == "/etc/systemd/user") {
                const std::string copy = at("/run/systemd/system/" + name);
                if (!copyWithMode(entry.path().string(), copy, 0644)) {
                    return "no copy of " + name;
                }
                copies.push_back(copy);
            }
            argv.push_back(name);
        }
    }
    // Five is the number of fixed arguments above, so no unit name was added. Keep the two in step
    // when an option is added or removed.
    if (argv.size() == 5) {
        return "no units";
    }
    const std::string output = at("/verify.txt");
    ::unlink(output.c_str());
    // The copies may go only after the wait, as the verifier reads them while it runs.
    ChildProcess verify;
    const int status = verify.start(argv, false, output) ? verify.wait(120000) : -1;
    for (const std::string& copy : copies) {
        ::unlink(copy.c_str());
    }
    return readFile(output) + "status " + std::to_string(status);
}

// Returns true once the activator has reported every socket in the list as listening, so a client
// can connect right away. The program itself is started by the first connection.
bool startSocketActivator(ChildProcess& activator, const std::vector<std::string>& sockets,
                          const std::string& program, const std::string& output)
{
    // The activator says it listens at its default level, on its standard
    // error: the caller's own log settings must not hide that.
    std::vector<std::string> argv{"env", "SYSTEMD_LOG_LEVEL=info", "SYSTEMD_LOG_TARGET=console",
                                  "systemd-socket-activate"};
    for (const std::string& socket : sockets) {
        argv.insert(argv.end(), {"-l", socket});
    }
    // The unit's environment file would give the key setting.
    for (const char* name : {"KMO_ROOT_PREFIX", "KMO_HELPER_TIMING", "DBUS_SYSTEM_BUS_ADDRESS", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "KMO_UPDATE_SIGNING_KEY"}) {
        // The activator hands the program only a few variables of its own accord; -E with a bare
        // name passes on the current value. Names that aren't set are left out.
        if (std::getenv(name) != nullptr) {
            argv.insert(argv.end(), {"-E", name});
        }
    }
    argv.push_back(program);
    // Only this run's lines count: an earlier run may have written to the file.
    const size_t from = readFile(output).size();
    if (!activator.start(argv, false, output)) {
        return false;
    }
    // Its socket files are there from its bind on, before it listens. A
    // connection of ours would be the one that starts the helper (which
    // then sees a refused peer and starts its idle time before the test's
    // first client), so its own line, written once it listens on every
    // socket, tells.
    const auto listens = [&] {
        const std::string text = readFile(output);
        for (const std::string& socket : sockets) {
            // The " as " after the path keeps one socket from matching another whose path merely
            // begins the same, such as /run/a.sock and /run/a.sock2.
            if (text.find("Listening on " + socket + " as ", std::min(from, text.size())) == std::string::npos) {
                return false;
            }
        }
        return true;
    };
    // The wait also ends when the activator dies, so that a failed start is noticed early. The
    // second listens() tells the two endings apart.
    return waitUntil([&] { return listens() || !activator.running(); }, 30000, 2) && listens();
}

HelperLauncher::HelperLauncher(std::string program, std::string socketPath, Mode mode, std::string timing)
    : m_program(std::move(program)), m_socketPath(std::move(socketPath)), m_mode(mode), m_timing(std::move(timing))
{
}

// The old socket is removed first: the direct mode takes the path's existence as the sign of
// readiness, and a leftover from an earlier run would satisfy it at once.
bool HelperLauncher::start()
{
    ::unlink(m_socketPath.c_str());
    // Has to be set before the launch, as the child inherits it. In socket mode
    // startSocketActivator finds it in the environment and forwards it with -E.
    ScopedEnv timing("KMO_HELPER_TIMING", m_timing.c_str());
    const std::string output = m_socketPath + ".launcher.txt";
    // The mode can be changed only after the activator has bound the socket. On Linux connecting
    // needs write permission on it, which clients running under another uid get from 0666.
    if (m_mode == Mode::SocketActivated) {
        // The socket unit's SocketMode.
        return startSocketActivator(m_child, {m_socketPath}, m_program, output) &&
               ::chmod(m_socketPath.c_str(), 0666) == 0;
    }
    if (!m_child.start({m_program}, false, output)) {
        return false;
    }
    // The helper binds under a name of its own and renames the socket into
    // place once it listens: the path is there only when it accepts. A
    // connection of ours would be the helper's to serve (a refused peer in
    // its log, a worker its idle timer counts).
    struct stat status{};
    // The zeroed status has no socket type, so a helper that exits before the path appears gives
    // false here.
    return waitUntil([&] { return ::stat(m_socketPath.c_str(), &status) == 0 || !m_child.running(); }, 30000, 2) &&
           S_ISSOCK(status.st_mode);
}

int HelperLauncher::waitForExit(int timeoutMs)
{
    return m_child.wait(timeoutMs);
}

HelperClientRun::HelperClientRun(const std::string& client, const std::string& socketPath,
                                 const std::vector<std::string>& steps, int uid)
{
    // The client looks for --uid only as its first argument, so it goes before the socket path. A
    // negative uid leaves the client running as the current user.
    std::vector<std::string> argv{client};
    if (uid >= 0) {
        argv.push_back("--uid");
        argv.push_back(std::to_string(uid));
    }
    argv.push_back(socketPath);
    argv.insert(argv.end(), steps.begin(), steps.end());
    m_child.start(argv, true);
}

// An empty string means that no line came, but a line that is itself empty looks the same.
std::string HelperClientRun::line(int timeoutMs)
{
    std::string text;
    return m_child.readLine(text, timeoutMs) ? text : std::string();
}

// The timeout holds for each read and again for the final wait, not for the whole call: after
// three lines the call may have taken up to five times timeoutMs.
std::vector<std::string> HelperClientRun::rest(int timeoutMs)
{
    std::vector<std::string> lines;
    std::string text;
    while (m_child.readLine(text, timeoutMs)) {
        lines.push_back(text);
    }
    m_child.wait(timeoutMs);
    return lines;
}

// Each failure while writing the entries returns early, before m_ok is assigned and before the key
// is made.
PackageBuilder::PackageBuilder(const std::string& files)
{
    const std::string root = tree();
    // The programs are scripts that just succeed, except PostInstall.sh, which writes its first
    // argument to post-install.ran in the folder that argument names, leaving a trace that it ran
    // and with what.
    const struct {
        const char* path;
        const char* text;
        mode_t mode;
    } entries[] = {
        {"/bin/KmoHostService", "#!/bin/sh\nexit 0\n", 0755},
        {"/bin/KmoStatusAgent", "#!/bin/sh\nexit 0\n", 0755},
        {"/bin/KmoRemovalTool", "#!/bin/sh\nexit 0\n", 0755},
        {"/bin/KalmoDesk", "#!/bin/sh\nexit 0\n", 0755},
        {"/bin/UninstallDHAgent.sh", "#!/bin/sh\nexit 0\n", 0755},
        {"/bin/PostInstall.sh", "#!/bin/sh\necho \"$1\" > \"$1/post-install.ran\"\n", 0755},
        {"/bin/PostUninstall.sh", "#!/bin/sh\nexit 0\n", 0755},
        {"/share/language.xml", "<language version=\"1\"/>\n", 0644},
        {"/config/KalmoRemoteService/settings.xml", "<settings version=\"1\"/>\n", 0644},
        {"/config/KalmoRemoteService/environment",
         "KMO_AES_KEY_PHRASE=0123456789abcdef0123456789abcdef\nKMO_AES_IV=0123456789abcdef\n"
         "KMO_PACKAGER_IV=fedcba9876543210\nKMO_SIGNER_KEY=00\nKMO_UPDATE_SIGNING_KEY=00\nLD_PRELOAD=/tmp/x.so\n",
         0644},
        {"/config/KalmoDesk/moduleconfig.xml", "<modules version=\"1\"/>\n", 0644},
        {"/units/applications/com.kalmo.remote.KalmoDesk.desktop", "[Desktop Entry]\nType=Application\nName=KalmoDesk\n", 0644},
        {"/units/applications/com.kalmo.remote.KmoRemovalTool.desktop", "[Desktop Entry]\nType=Application\nName=Remove\n", 0644},
    };
    for (const auto& entry : entries) {
        std::error_code error;
        fs::create_directories(fs::path(root + entry.path).parent_path(), error);
        if (!writeFile(root + entry.path, entry.text) || ::chmod((root + entry.path).c_str(), entry.mode) != 0) {
            return;
        }
    }
    // The service's and the agent's own units, as the project ships them.
    const std::string sources = std::string(KMO_TESTING_DIR) + "/..";
    m_ok = copyWithMode(sources + "/service/systemd/com.kalmo.remote.KmoHostService.service",
                        root + "/units/system/com.kalmo.remote.KmoHostService.service", 0644) &&
           copyWithMode(sources + "/agent/systemd/com.kalmo.remote.KmoStatusAgent.service",
                        root + "/units/user/com.kalmo.remote.KmoStatusAgent.service", 0644) &&
           copyWithMode(files + "/polkit/com.kalmo.remote.policy", root + "/units/polkit/com.kalmo.remote.policy",
                        0644) &&
           copyWithMode(files + "/sysusers/kalmo.conf", root + "/units/sysusers/kalmo.conf", 0644) &&
           writeFile(m_dir.file("escape"), "x") && m_key.make();
}

// Packs the tree and writes package.tar.gz with its signature beside it as package.tar.gz.sig.
// With escaping set, the archive also holds a member whose path leads out of the folder it is
// unpacked in.
bool PackageBuilder::build(const std::string& folder, bool escaping) const
{
    std::error_code error;
    fs::create_directories(folder, error);
    const std::string archive = folder + "/package.tar.gz";
    // Because of -C the member names are relative to the tree, such as bin/PostInstall.sh.
    std::vector<std::string> argv{"tar", "-czf", archive, "-C", tree(), "bin", "share", "config", "units"};
    if (escaping) {
        // Goes right after "tar", giving "tar -P -czf ...". Without -P, GNU tar strips the leading
        // "../" from the member's name and the archive would no longer escape.
        argv.insert(argv.begin() + 1, "-P");
        argv.push_back("../escape");
    }
    ChildProcess tar;
    if (!tar.start(argv, false, m_dir.file("tar.txt")) || tar.wait(120000) != 0) {
        return false;
    }
    // Signed only after tar has finished, so the signature covers the complete archive.
    const std::string signature = m_key.signFile(archive);
    if (signature.empty()) {
        return false;
    }
    writeFile(archive + ".sig", signature);
    return true;
}

}  // namespace FSpace::Testing
