// Installs one of the two privileged helpers, as root (pkexec runs it for
// the client): the helper program and its key file as the package carries
// them, the key file naming the hash of the one client the helper serves,
// and the helper's socket and service units, then enables the socket.
//   kmo-helper-install LABEL   (--bundle DIR: not in this build, exit 1)
// Exit status: 0 installed; 2 an unknown label; 1 any other failure.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CNSLog.h"
#include "FSysRoot.h"
#include "LaunchdController.h"
#include "PHPeerCheck.h"

namespace {

using FSpace::FSysRoot;

// The helper program is a few MiB; nothing the package carries is larger.
constexpr off_t MaxCarriedFile = 256LL * 1024 * 1024;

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
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status{};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        std::fprintf(stderr, "kmo-helper-install: %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    if (!S_ISREG(status.st_mode) || !ownedAlone(status, owner) || status.st_size > MaxCarriedFile) {
        std::fprintf(stderr, "kmo-helper-install: %s: not a regular file of root's alone\n", path.c_str());
        ::close(fd);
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
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        if (static_cast<off_t>(bytes.size()) > MaxCarriedFile) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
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
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    ok = ::close(fd) == 0 && ok;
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

int install(const Helper& helper, uid_t owner)
{
    const std::string carried = rooted("/usr/libexec/kalmo/");
    const std::string units = rooted("/usr/share/kalmo/units/");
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
    // The hash of the bytes read, so what was checked is what is recorded.
    const std::string clientHash = FSpace::PHSha256(client);
    const std::string helpers = rooted("/usr/lib/kalmo/helpers");
    const std::string system = rooted("/etc/systemd/system");
    if (!makeFolder(helpers, owner) || !makeFolder(system, owner)) {
        return 1;
    }
    // An older helper still serving would keep its old program and key file.
    systemctl({"stop", label + ".service"});
    if (!writeByRename(helpers + "/" + label, program, 0755) ||
        !writeByRename(helpers + "/" + label + ".bundle", installedKeyFile(keyFile, clientHash), 0644) ||
        !writeByRename(system + "/" + label + ".socket", socketUnit, 0644) ||
        !writeByRename(system + "/" + label + ".service", serviceUnit, 0644)) {
        return 1;
    }
    if (!systemctl({"daemon-reload"}) || !systemctl({"enable", "--now", label + ".socket"})) {
        return 1;
    }
    CNSLog("Installed privileged helper %s", label.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--bundle") == 0) {
        // Taking the helper from a signed package needs its extractor.
        std::fprintf(stderr, "kmo-helper-install: --bundle is not available in this build\n");
        return 1;
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: kmo-helper-install LABEL\n");
        return 2;
    }
    uid_t owner = 0;
    if (!expectedOwner(owner) || ::geteuid() != owner) {
        std::fprintf(stderr, "kmo-helper-install: must run as root\n");
        return 1;
    }
    // Files it writes are root's 0644 and 0755 whatever the caller's mask.
    ::umask(022);
    for (const Helper& helper : Helpers) {
        if (std::strcmp(argv[1], helper.label) == 0) {
            return install(helper, owner);
        }
    }
    std::fprintf(stderr, "kmo-helper-install: unknown helper %s\n", argv[1]);
    return 2;
}
