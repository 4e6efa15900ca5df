// Installs one of the two privileged helpers, as root (pkexec runs it for
// the client): the helper program and its key file as the package carries
// them, the key file naming the hash of the one client the helper serves,
// and the helper's socket and service units, then enables the socket.
//   kmo-helper-install LABEL              from the installed system's files
//   kmo-helper-install --bundle DIR LABEL from DIR/InstallerPackage's signed
//                                         archive only, with the policy
// Exit status: 0 installed (or --help); 2 an unknown switch, label or
// command line; 3 a bad signature or no update-signing key; 1 any other
// failure.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include "ArchiveExtractor.h"
#include "CNSLog.h"
#include "FEncDetachedSignature.h"
#include "FEncSettings.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"
#include "LaunchdController.h"
#include "PHPeerCheck.h"
#include "PlatProgramSwitches.h"

namespace {

using FSpace::FSysRoot;
using FSpace::FUniqueFd;

// The helper program is a few MiB; nothing the package carries is larger.
constexpr off_t MaxCarriedFile = 256LL * 1024 * 1024;
// The installer's package and its signature.
constexpr off_t MaxPackageFile = 1LL << 30;
constexpr off_t MaxSignatureFile = 64 * 1024;
constexpr off_t MaxEnvironmentFile = 16 * 1024;
constexpr int BadSignature = 3;

constexpr const char* Usage =
    "Usage: kmo-helper-install [--bundle DIR] LABEL\n"
    "Installs the privileged helper LABEL (com.kalmo.remote.DeployHelper or\n"
    "com.kalmo.remote.KmoServiceWarden), as root: from the installed system's files, or\n"
    "with --bundle from the signed package in DIR/InstallerPackage.\n"
    "  -h, --help   print this text and exit\n"
    "Exit status: 0 installed; 2 an unknown switch, label or command line; 3 a bad\n"
    "signature or no update-signing key; 1 any other failure.\n";

struct Helper {
    const char* label;
    const char* program;
    const char* client;
};
constexpr Helper Helpers[] = {
    {"com.kalmo.remote.DeployHelper", "DeployHelper", "KmoSetupApp"},
    {"com.kalmo.remote.KmoServiceWarden", "KmoServiceWarden", "KmoStatusAgent"},
};

std::string rooted(const std::string& path)
{
    return FSysRoot::path(path.c_str()).c_str();
}

// Root on an installed system; on a test root, the owner of that root.
bool expectedOwner(uid_t& owner)
{
    const std::string prefix = FSysRoot::prefix().c_str();
    if (prefix.empty()) {
        owner = 0;
        return true;
    }
    struct stat status{};
    if (::stat(prefix.c_str(), &status) != 0) {
        return false;
    }
    owner = status.st_uid;
    return true;
}

bool ownedAlone(const struct stat& status, uid_t owner)
{
    return status.st_uid == owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The bytes of a carried file: a regular file, not a link, owned by the
// expected owner, writable by nobody else, in a folder of the same kind.
bool readCarried(const std::string& path, uid_t owner, std::string& bytes, mode_t* mode = nullptr)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    struct stat folderStatus{};
    if (::stat(folder.c_str(), &folderStatus) != 0 || !ownedAlone(folderStatus, owner)) {
        std::fprintf(stderr, "kmo-helper-install: %s: folder not root's alone\n", folder.c_str());
        return false;
    }
    const FUniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int fd = file.get();
    struct stat status{};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        std::fprintf(stderr, "kmo-helper-install: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode) || !ownedAlone(status, owner) || status.st_size > MaxCarriedFile) {
        std::fprintf(stderr, "kmo-helper-install: %s: not a regular file of root's alone\n", path.c_str());
        return false;
    }
    bytes.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::fprintf(stderr, "kmo-helper-install: %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        if (static_cast<off_t>(bytes.size()) > MaxCarriedFile) {
            return false;
        }
    }
    if (mode != nullptr) {
        *mode = status.st_mode & 07777;
    }
    return true;
}

// Each missing folder made 0755; the last must be the owner's alone.
bool makeFolder(const std::string& folder, uid_t owner)
{
    for (size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0755) == 0) {
            ::chmod(part.c_str(), 0755);
        }
    }
    struct stat status{};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !ownedAlone(status, owner)) {
        std::fprintf(stderr, "kmo-helper-install: %s: folder not root's alone\n", folder.c_str());
        return false;
    }
    return true;
}

// A new file beside the old one, its mode set and synced, renamed over it.
bool writeByRename(const std::string& path, const std::string& bytes, mode_t mode)
{
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    FUniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    if (fd < 0) {
        std::fprintf(stderr, "kmo-helper-install: %s: %s\n", temporary.c_str(), std::strerror(errno));
        return false;
    }
    size_t written = 0;
    bool ok = true;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        written += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = file.close() == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "kmo-helper-install: %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The carried key file without any hash line of its own, then the client's.
std::string installedKeyFile(const std::string& carried, const std::string& clientHash)
{
    std::string text;
    size_t at = 0;
    while (at < carried.size()) {
        size_t end = carried.find('\n', at);
        end = end == std::string::npos ? carried.size() : end + 1;
        const std::string line = carried.substr(at, end - at);
        if (line.find("AuthorizedClientSHA256") == std::string::npos) {
            text += line;
            if (text.back() != '\n') {
                text += '\n';
            }
        }
        at = end;
    }
    return text + "AuthorizedClientSHA256=" + clientHash + "\n";
}

bool systemctl(const std::vector<std::string>& words)
{
    std::vector<std::string> argv{FSpace::LaunchdController::systemctlPath(), "--quiet"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string error;
    if (FSpace::LaunchdController().executeTask(argv, &error) != 0) {
        std::fprintf(stderr, "kmo-helper-install: systemctl failed: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Where the helper's files are read: the installed system's or an
// unpacked package's folders.
struct Sources {
    std::string programs;  // the program, its key file and the client
    std::string units;
    std::string policy;  // empty: the policy is not written
};

int install(const Helper& helper, uid_t owner, const Sources& sources)
{
    const std::string& carried = sources.programs;
    const std::string& units = sources.units;
    const std::string label = helper.label;
    std::string program;
    std::string keyFile;
    std::string socketUnit;
    std::string serviceUnit;
    std::string client;
    if (!readCarried(carried + helper.program, owner, program) ||
        !readCarried(carried + helper.program + ".bundle", owner, keyFile) ||
        !readCarried(units + label + ".socket", owner, socketUnit) ||
        !readCarried(units + label + ".service", owner, serviceUnit) ||
        !readCarried(carried + helper.client, owner, client)) {
        return 1;
    }
    std::string policy;
    if (!sources.policy.empty() && !readCarried(sources.policy, owner, policy)) {
        return 1;
    }
    // The hash of the bytes read, so what was checked is what is recorded.
    const std::string clientHash = FSpace::PHSha256(client);
    const std::string helpers = rooted("/usr/lib/kalmo/helpers");
    const std::string system = rooted("/etc/systemd/system");
    if (!makeFolder(helpers, owner) || !makeFolder(system, owner)) {
        return 1;
    }
    // An older helper still serving would keep its old program and key file;
    // a first installation has none to stop.
    const bool installed = ::access((system + "/" + label + ".service").c_str(), F_OK) == 0;
    if (installed) {
        systemctl({"stop", label + ".service"});
    }
    if (!writeByRename(helpers + "/" + label, program, 0755) ||
        !writeByRename(helpers + "/" + label + ".bundle", installedKeyFile(keyFile, clientHash), 0644) ||
        !writeByRename(system + "/" + label + ".socket", socketUnit, 0644) ||
        !writeByRename(system + "/" + label + ".service", serviceUnit, 0644)) {
        return 1;
    }
    // A first installation's pkcheck needs the actions declared.
    const std::string actions = rooted("/usr/share/polkit-1/actions");
    if (!sources.policy.empty() &&
        (!makeFolder(actions, owner) || !writeByRename(actions + "/com.kalmo.remote.policy", policy, 0644))) {
        return 1;
    }
    // Restarted, not only started: a socket unit left listening on a removed
    // socket file would stay active and answer nothing.
    if (!systemctl({"daemon-reload"}) || !systemctl({"enable", label + ".socket"}) ||
        !systemctl({"restart", label + ".socket"})) {
        return 1;
    }
    CNSLog("Installed privileged helper %s", label.c_str());
    return 0;
}

// A regular file read without following a link, capped; false when not.
bool readPackageFile(const std::string& path, off_t limit, std::string& bytes)
{
    const FUniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int fd = file.get();
    struct stat status{};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > limit) {
        std::fprintf(stderr, "kmo-helper-install: %s: not a regular file within its bound\n", path.c_str());
        return false;
    }
    bytes.clear();
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        if (static_cast<off_t>(bytes.size()) > limit) {
            ok = false;
            break;
        }
    }
    return ok;
}

// pkexec clears the environment: the key the installed units have comes first.
void configureSigningKey()
{
    const std::string path = rooted("/etc/kalmo/KalmoRemoteService/environment");
    struct stat status{};
    std::string text;
    // A first installation has none yet: nothing to report.
    if ((::lstat(path.c_str(), &status) != 0 && errno == ENOENT) ||
        !readPackageFile(path, MaxEnvironmentFile, text)) {
        return;
    }
    const std::string name = std::string(FSpace::FEncSettings::name(FSpace::FEncSettings::UpdateSigningKey)) + "=";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        if (text.compare(at, name.size(), name) == 0) {
            FSpace::FEncSettings::set(FSpace::FEncSettings::UpdateSigningKey,
                                      text.substr(at + name.size(), end - at - name.size()).c_str());
        }
        at = end + 1;
    }
}

// The package copied into a fresh folder of root's alone, checked under the
// update-signing key and unpacked there. 0, BadSignature or 1.
int unpackBundle(const std::string& bundle, uid_t owner, std::string& folder)
{
    const std::string package = bundle + "/InstallerPackage/package.tar.gz";
    std::string bytes;
    std::string signature;
    if (!readPackageFile(package, MaxPackageFile, bytes)) {
        return 1;
    }
    if (!readPackageFile(package + ".sig", MaxSignatureFile, signature)) {
        return BadSignature;
    }
    configureSigningKey();
    const FSpace::FEncSignatureCheck check = FSpace::fEncCheckDetachedSignature(
        bytes.data(), static_cast<long>(bytes.size()), signature.data(), static_cast<long>(signature.size()));
    if (check == FSpace::FEncSignatureCheck::NoKey) {
        std::fprintf(stderr, "kmo-helper-install: no update-signing key\n");
        return BadSignature;
    }
    if (check != FSpace::FEncSignatureCheck::Valid) {
        std::fprintf(stderr, "kmo-helper-install: %s: bad signature\n", package.c_str());
        return BadSignature;
    }
    const std::string staging = rooted("/var/lib/com.kalmo.remote/staging");
    if (!makeFolder(rooted("/var/lib/com.kalmo.remote"), owner)) {
        return 1;
    }
    ::mkdir(staging.c_str(), 0700);
    std::string pattern = staging + "/helper-XXXXXX";
    if (::chmod(staging.c_str(), 0700) != 0 || ::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "kmo-helper-install: %s: %s\n", staging.c_str(), std::strerror(errno));
        return 1;
    }
    folder = pattern;
    const std::string archive = folder + "/package.tar.gz";
    FUniqueFd file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    bool written = fd >= 0;
    for (size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        written = n > 0 || (n < 0 && errno == EINTR);
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (file.close() != 0) {
        written = false;
    }
    const std::string contents = folder + "/package";
    if (!written || ::mkdir(contents.c_str(), 0755) != 0) {
        std::fprintf(stderr, "kmo-helper-install: %s: cannot copy the package\n", folder.c_str());
        return 1;
    }
    const Tal::ArchiveOutcome outcome = Tal::extractArchive(archive, contents);
    if (!outcome.ok()) {
        std::fprintf(stderr, "kmo-helper-install: %s: %s\n", package.c_str(), outcome.detail.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const std::optional<int> answered =
            FSpace::Platform::answerProgramSwitches(argc, argv, "kmo-helper-install", Usage, {"--bundle"})) {
        return *answered;
    }
    std::string bundle;
    if (argc == 4 && std::strcmp(argv[1], "--bundle") == 0) {
        bundle = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "kmo-helper-install: expected [--bundle DIR] LABEL\n%s", Usage);
        return FSpace::Platform::UsageStatus;
    }
    uid_t owner = 0;
    if (!expectedOwner(owner) || ::geteuid() != owner) {
        std::fprintf(stderr, "kmo-helper-install: must run as root\n");
        return 1;
    }
    // Files it writes are root's 0644 and 0755 whatever the caller's mask.
    ::umask(022);
    for (const Helper& helper : Helpers) {
        if (std::strcmp(argv[1], helper.label) != 0) {
            continue;
        }
        if (bundle.empty()) {
            return install(helper, owner, Sources{rooted("/usr/libexec/kalmo/"), rooted("/usr/share/kalmo/units/"), ""});
        }
        std::string folder;
        int result = unpackBundle(bundle, owner, folder);
        if (result == 0) {
            const std::string contents = folder + "/package/";
            result = install(helper, owner,
                             Sources{contents + "bin/", contents + "share/units/",
                                     contents + "units/polkit/com.kalmo.remote.policy"});
        }
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        return result;
    }
    std::fprintf(stderr, "kmo-helper-install: unknown helper %s\n", argv[1]);
    return FSpace::Platform::UsageStatus;
}
