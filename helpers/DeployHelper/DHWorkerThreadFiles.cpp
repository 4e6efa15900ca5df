/*
 * Sets the folders the installer works in, copies and moves items between them, and records what
 * went wrong. copyItem and moveItem first create the missing destination folders, then do the work
 * through the errno-returning functions at the top, where 0 means success. A failure ends in
 * actionFailedWithError, which stores it as the last error, or is collected in a DHFailures list
 * that actionFailedWithErrors later reports as one. setupCommomPathsForPackage must run before
 * copyItem, which compares its destination with the launch folders set there.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CNSLog.h"
#include "DHWorkerThread.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"

namespace FSpace {

namespace {

std::string rootedPath(const char* absolute)
{
    return FSysRoot::path(absolute).c_str();
}

// Adds a slash only where one is missing: "/a" and "/a/" with "b" both give "/a/b", and an empty
// folder gives just "b".
std::string joinedPath(const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Each missing folder of the path made 0755 (root's folders are not others').
int makeParents(const std::string& folder)
{
    // Goes from the top down, one slash at a time: "/var/lib/x" tries "/var", then "/var/lib",
    // then, when no slash is left, the whole path. The chmod follows because the umask may have
    // cut the mode given to mkdir; folders that already exist keep theirs.
    for (size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0755) == 0) {
            ::chmod(part.c_str(), 0755);
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    // EEXIST is also what mkdir gives for a plain file, so the last part is checked to be a
    // folder. A link to a folder passes, since stat follows it.
    struct stat status{};
    return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

// Returns 0 or the first errno met. On failure a partly written destination stays behind.
int copyFile(const std::string& from, const std::string& to, mode_t mode)
{
    const FUniqueFd input(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int in = input.get();
    if (in < 0) {
        return errno;
    }
    // O_EXCL makes an existing destination an error, so nothing is overwritten or written through
    // a link.
    FUniqueFd output(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    const int out = output.get();
    if (out < 0) {
        return errno;
    }
    int error = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        // write may take less than it was given, so the rest is offered again from where it
        // stopped; an interrupted call is just repeated.
        for (ssize_t done = 0; done < n && error == 0;) {
            const ssize_t wrote = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (wrote < 0 && errno != EINTR) {
                error = errno;
            } else if (wrote > 0) {
                done += wrote;
            }
        }
        if (error != 0) {
            break;
        }
    }
    // The mode given to open is reduced by the umask, for example 0755 to 0700 under 077, so it is
    // set again here. The mask 0777 drops setuid, setgid and sticky bits.
    if (::fchmod(out, mode & 0777) != 0 && error == 0) {
        error = errno;
    }
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error is already held.
    if (output.close() != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// Files and folders whole, links as links (never followed); device files
// and the like are not copied.
int copyTree(const std::string& from, const std::string& to)
{
    struct stat status{};
    if (::lstat(from.c_str(), &status) != 0) {
        return errno;
    }
    if (S_ISLNK(status.st_mode)) {
        char target[4096];
        // readlink does not end the text with a zero, so one byte is kept free for it.
        const ssize_t length = ::readlink(from.c_str(), target, sizeof(target) - 1);
        if (length < 0) {
            return errno;
        }
        target[length] = '\0';
        return ::symlink(target, to.c_str()) == 0 ? 0 : errno;
    }
    if (S_ISREG(status.st_mode)) {
        return copyFile(from, to, status.st_mode);
    }
    if (!S_ISDIR(status.st_mode)) {
        return EINVAL;
    }
    // Copied folders get 0755 less the umask, not the mode of their source, and one that already
    // exists is an error.
    if (::mkdir(to.c_str(), 0755) != 0) {
        return errno;
    }
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) {
        return errno;
    }
    int error = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // The first failure ends the whole copy, a device file deep in the tree included, and what
        // was copied so far is left in place.
        if ((error = copyTree(from + "/" + name, to + "/" + name)) != 0) {
            break;
        }
    }
    ::closedir(dir);
    return error;
}

std::string errorText(const std::optional<DHError>& error)
{
    return error ? error->domain + " " + std::to_string(error->code) : std::string("none");
}

}  // namespace

// Sets every folder anew on each call, so values from an earlier package do not linger. Without a
// package, pkgRoot becomes empty.
void DHWorkerThread::setupCommomPathsForPackage(const std::optional<std::string>& package)
{
    installRoot = rootedPath("/var/lib/com.kalmo.remote");
    instBinDir = rootedPath("/usr/libexec/kalmo");
    instCfgDir = rootedPath("/etc/kalmo");
    instRegDir = installRoot + "/registry";
    backupRoot = installRoot + "/backups";
    instToolsDir = installRoot + "/tools";
    stagingDir = installRoot + "/staging";
    privilegedHelperDir = rootedPath("/usr/lib/kalmo/helpers");
    launchDaemonsDir = rootedPath("/etc/systemd/system");
    launchAgentsDir = rootedPath("/etc/systemd/user");
    pkgRoot = package.value_or("");
    // Both lie in the unpacked package archive, set when it is unpacked:
    // what lies beside the archive no signature covers.
    pkgBinDir.clear();
    pkgCfgDir.clear();
}

// Always returns false, so that callers can record the failure and leave in one return statement.
// The code and domain are stored only when there is an error to take them from.
bool DHWorkerThread::actionFailedWithError(const std::string& action, const std::optional<DHError>& error,
                                           const std::string& details)
{
    PHMessage record{{"FailedAction", action}, {"Details", details}};
    if (error) {
        record["ErrorCode"] = error->code;
        record["ErrorDomain"] = error->domain;
    }
    setLastErrorInfo(record);
    CNSLog("Action: %s failed: %s, error: %s", action.c_str(), details.c_str(), errorText(error).c_str());
    return false;
}

void DHWorkerThread::addErrorWithDetails(const std::optional<DHError>& error, const std::string& details,
                                         DHFailures& failures)
{
    if (!error && details.empty()) {
        return;
    }
    // The details text is the key: a repeated failure replaces the error held for it and keeps its
    // place, so the list has one entry per text.
    for (auto& failure : failures) {
        if (failure.first == details) {
            failure.second = error;
            return;
        }
    }
    failures.emplace_back(details, error);
}

bool DHWorkerThread::actionFailedWithErrors(const std::string& action, const DHFailures& failures)
{
    // A single failure is reported in full, with its code and domain; several are joined into the
    // details text, where each line ends with its own error.
    if (failures.size() == 1) {
        return actionFailedWithError(action, failures.front().second, failures.front().first);
    }
    std::string details;
    size_t lines = 0;
    for (const auto& failure : failures) {
        // With three failures more than MaxDetailLines, the text ends in "... 3 more".
        if (++lines > MaxDetailLines) {
            details += "... " + std::to_string(failures.size() - MaxDetailLines) + " more\n";
            break;
        }
        details += failure.first + " (" + errorText(failure.second) + ")\n";
    }
    setLastErrorInfo(PHMessage{{"FailedAction", action}, {"Details", details}});
    CNSLog("Action: %s failed: %s, errors: %zu", action.c_str(), details.c_str(), failures.size());
    return false;
}

// Copies a file, link or whole folder under a new name, and never replaces what is there. When a
// step after the copy fails, the copy remains at the destination.
bool DHWorkerThread::copyItem(const std::string& name, const std::string& sourceDir, const std::string& destName,
                              const std::string& destDir, const std::optional<DHAttributes>& attributes,
                              const std::string& action)
{
    const std::string source = joinedPath(sourceDir, name);
    const std::string destination = joinedPath(destDir, destName);
    // Taken from the full destination rather than destDir, so folders named inside destName are
    // created as well.
    const std::string parent = destination.substr(0, destination.rfind('/'));
    if (const int error = makeParents(parent)) {
        return actionFailedWithError(action, DHError::posix(error), "Can't create directory: " + parent);
    }
    struct stat existing{};
    // lstat also finds a link whose target is gone, which counts as existing.
    if (::lstat(destination.c_str(), &existing) == 0) {
        return actionFailedWithError(action, DHError::posix(EEXIST),
                                     "Failed to copy: " + source + " to destination: " + destination);
    }
    if (const int error = copyTree(source, destination)) {
        return actionFailedWithError(action, DHError::posix(error),
                                     "Failed to copy: " + source + " to destination: " + destination);
    }
    // A link's mode is its target's: never changed through a copied link.
    const auto setMode = [&](mode_t mode) {
        struct stat copied{};
        return ::lstat(destination.c_str(), &copied) == 0 &&
               (S_ISLNK(copied.st_mode) || ::chmod(destination.c_str(), mode) == 0);
    };
    const auto sameFolder = [&](const std::string& folder) {
        return destDir == folder || destDir == folder + "/";
    };
    // Items placed directly in the launch folders take the folder's owner and group and mode 0644,
    // whatever attributes were passed. The comparison is by text, allowing one trailing slash.
    if (sameFolder(launchAgentsDir) || sameFolder(launchDaemonsDir)) {
        struct stat folder{};
        if (::stat(destDir.c_str(), &folder) != 0) {
            return actionFailedWithError(action, DHError::posix(errno), "Failed to get file attributes of: " + destDir);
        }
        if (::lchown(destination.c_str(), folder.st_uid, folder.st_gid) != 0 || !setMode(0644)) {
            return actionFailedWithError(action, DHError::posix(errno),
                                         "Failed to set file attributes of: " + destination);
        }
    } else if (attributes) {
        // Owner before mode, because changing the owner can clear setuid and setgid bits. Only the
        // copied item itself is changed, not what lies inside a folder.
        if (::lchown(destination.c_str(), attributes->owner, attributes->group) != 0 ||
            !setMode(attributes->mode)) {
            return actionFailedWithError(action, DHError::posix(errno),
                                         "Failed to set given file attributes of: " + destination);
        }
    }
    return true;
}

// Moves by rename, so an existing file at the destination is replaced, unlike in copyItem, and a
// move to another file system fails with EXDEV. With a failures list the error is only added there
// and the last error is left alone, letting a caller carry on and report later.
bool DHWorkerThread::moveItem(const std::string& name, const std::string& sourceDir, const std::string& destDir,
                              const std::string& action, DHFailures* failures)
{
    const std::string source = joinedPath(sourceDir, name);
    const std::string destination = joinedPath(destDir, name);
    std::string details;
    int error = makeParents(destDir);
    if (error != 0) {
        details = "Can't create directory: " + destDir;
    } else if (::rename(source.c_str(), destination.c_str()) != 0) {
        // Saved at once, since building the text below may change errno.
        error = errno;
        details = "Failed to move: " + source + " to destination: " + destination;
    } else {
        return true;
    }
    if (failures != nullptr) {
        addErrorWithDetails(DHError::posix(error), details, *failures);
        return false;
    }
    return actionFailedWithError(action, DHError::posix(error), details);
}

}  // namespace FSpace
