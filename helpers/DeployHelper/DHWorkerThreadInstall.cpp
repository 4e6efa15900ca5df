/*
 * Installs or updates the suite from a signed archive, either on the system itself or below the
 * FSysRoot prefix. installPackage drives the run: the archive is checked and unpacked, services
 * are stopped, the old version is backed up, group and shared folders are prepared, files are
 * placed, and services are started. extractInstallerPackage must come first, because it sets
 * pkgBinDir and pkgCfgDir, from which the later steps derive their sources. The file helpers at
 * the top return 0 or an errno value, which the worker's methods turn into a log line or a
 * reported action. Steps the installation can do without only log their failure and let it go on.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/acl.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "ArchiveExtractor.h"
#include "CNSLog.h"
#include "DHWorkerThread.h"
#include "FEncDetachedSignature.h"
#include "FEncSettings.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"
#include "KmoChildProcess.h"
#include "PHSpawn.h"
#include "RemoteAppSuitePrefs.h"

namespace FSpace {

namespace {

// The package archive and its signature; nothing larger is copied.
constexpr off_t MaxPackageFile = 1LL << 30;
constexpr off_t MaxSignatureFile = 64 * 1024;
// Bounds the text environmentText builds. The files it is built from may be four times as long,
// 16384 bytes, since comments and foreign lines in them are left out.
constexpr size_t MaxEnvironmentText = 4096;
// What a script's standard error may take of the log.
constexpr size_t MaxScriptError = 64 * 1024;

// The only names taken over from the package's environment file; a line with another name is
// dropped and logged.
constexpr const char* KeySettings[] = {"KMO_AES_KEY_PHRASE", "KMO_AES_IV", "KMO_PACKAGER_IV", "KMO_SIGNER_KEY",
                                       "KMO_UPDATE_SIGNING_KEY"};
// Names are compared exactly, so both spellings have to be listed for both to be accepted.
constexpr const char* ProxySettings[] = {"http_proxy", "https_proxy", "no_proxy", "all_proxy",
                                         "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"};

// Uses lstat, so a link counts as present even when its target is gone. A path that can't be
// examined for some other reason counts as absent.
bool exists(const std::string& path)
{
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

// A regular file read without following a link, at most limit bytes; the
// error number or 0.
int readRegular(const std::string& path, off_t limit, std::string& bytes)
{
    // O_NOFOLLOW guards only the last part of the path: a link there fails with ELOOP, while links
    // among the parent folders are still followed.
    const FUniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) {
        return errno;
    }
    struct stat status{};
    // The first check that fails decides the error. With a limit of 65536, a file of 65536 bytes
    // passes and one of 65537 gives EFBIG before anything is read, leaving bytes empty.
    int error = ::fstat(fd, &status) != 0 ? errno : !S_ISREG(status.st_mode) ? EINVAL
                                                 : status.st_size > limit     ? EFBIG
                                                                              : 0;
    bytes.clear();
    if (error == 0) {
        bytes.reserve(static_cast<size_t>(status.st_size));
    }
    char buffer[65536];
    while (error == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        // Counted again while reading, because the file may grow after fstat. On this path, and
        // after a read error, bytes holds a partial text that callers must not use.
        if (static_cast<off_t>(bytes.size()) > limit) {
            error = EFBIG;
        }
    }
    return error;
}

// A new file of its own (never through a link), synced; 0 or the error.
int writeNew(const std::string& path, const std::string& bytes, mode_t mode)
{
    // O_EXCL makes an existing file an error instead of overwriting it. The file starts as 0600
    // whatever mode was asked for, so nobody else can open it while it is half written.
    FUniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    // write may take only part of the data, so done moves on by what was accepted; an interrupted
    // call changes nothing and is simply repeated.
    for (size_t done = 0; done < bytes.size() && error == 0;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n > 0) {
            done += static_cast<size_t>(n);
        }
    }
    // The final mode is set through the descriptor, where the umask has no effect, and only after
    // all bytes are written. fsync comes before any rename by replaceFile, so the new name should
    // not lead to data that never reached the disk.
    if (error == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) {
        error = errno;
    }
    // close runs in any case and may itself report a failed write; an earlier error is kept, as it
    // is the cause.
    if (file.close() != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(path.c_str());
    }
    return error;
}

// Written beside, then renamed over what was there.
int replaceFile(const std::string& path, const std::string& bytes, mode_t mode)
{
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    // A leftover from an interrupted run had to be unlinked first, since writeNew refuses a name
    // that exists.
    if (const int error = writeNew(temporary, bytes, mode)) {
        return error;
    }
    // The rename swaps the file in one step: a reader sees the old contents or the new ones, and a
    // failure leaves the old file in place.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return 0;
}

// The names are collected before the caller acts on them, so callers may change the folder or
// descend into it without an open directory stream. The order is whatever readdir gives, and a
// folder that can't be opened yields an empty list, like an empty one.
std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// Root's, folders 0755, programs 0755, data 0644, links left as they are.
int normalizeTree(const std::string& path, uid_t owner)
{
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        return errno;
    }
    if (::lchown(path.c_str(), owner, 0) != 0) {
        return errno;
    }
    // Must return before chmod, which follows links and would change the mode of whatever the link
    // points to.
    if (S_ISLNK(status.st_mode)) {
        return 0;
    }
    // One execute bit for anyone makes a file a program: 0700 becomes 0755 and 0640 becomes 0644.
    // Set-user-ID, set-group-ID and sticky bits are not carried over, so 4711 also ends as 0755.
    const mode_t mode = S_ISDIR(status.st_mode) || (status.st_mode & 0111) != 0 ? 0755 : 0644;
    if (::chmod(path.c_str(), mode) != 0) {
        return errno;
    }
    if (S_ISDIR(status.st_mode)) {
        for (const std::string& name : entriesOf(path)) {
            if (const int error = normalizeTree(path + "/" + name, owner)) {
                return error;
            }
        }
    }
    return 0;
}

// Below a prefix the files go to the user running the process, because handing them to root would
// fail for an ordinary user.
uid_t rootOwner()
{
    return FSysRoot::prefix().isEmpty() ? 0 : ::geteuid();
}

// The account tools need a root folder as argument, so an empty prefix becomes "/". Appending
// "/etc/group" then gives "//etc/group", which Linux resolves like "/etc/group".
std::string rootPrefix()
{
    const std::string prefix = FSysRoot::prefix().c_str();
    return prefix.empty() ? std::string("/") : prefix;
}

// NAME=value lines whose names are among names, values of one line.
std::vector<std::pair<std::string, std::string>> settingsOf(const std::string& text, const char* const* names,
                                                            size_t count, bool logDropped)
{
    std::vector<std::pair<std::string, std::string>> settings;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // Split at the first equals sign, so a value may contain more of them: "KMO_AES_IV=a=b"
        // gives the value "a=b". Nothing is trimmed; a name with a space before it matches no
        // known name.
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, equals);
        bool known = false;
        for (size_t i = 0; i < count; ++i) {
            known = known || name == names[i];
        }
        // A NUL or carriage return would make the value more than plain text on one line, so the
        // whole setting is dropped. Only its name is logged, never the value.
        if (known && line.find('\0') == std::string::npos && line.find('\r') == std::string::npos) {
            settings.emplace_back(name, line.substr(equals + 1));
        } else if (logDropped) {
            CNSLog("Environment setting dropped: %s", name.c_str());
        }
    }
    return settings;
}

}  // namespace

// Builds the text of the units' environment file from two sources. Key settings come from
// packageText in both cases; proxy settings come from oldText on an update, where proxies is
// ignored, and from proxies on a new installation, where oldText is ignored.
std::string DHWorkerThread::environmentText(const std::string& packageText, const std::string& oldText,
                                            const PHMessage& proxies, bool update)
{
    std::string text;
    const auto add = [&text](const std::string& name, const std::string& value) {
        const std::string line = name + "=" + value + "\n";
        // A line counts with its equals sign and newline. One that doesn't fit is skipped whole,
        // and shorter ones after it may still get in: with 4000 bytes used, a line of 100 is
        // dropped but one of 96 fits exactly.
        if (text.size() + line.size() <= MaxEnvironmentText) {
            text += line;
        } else {
            CNSLog("Environment setting dropped: %s", name.c_str());
        }
    };
    for (const auto& [name, value] : settingsOf(packageText, KeySettings, std::size(KeySettings), true)) {
        add(name, value);
    }
    if (update) {
        for (const auto& [name, value] : settingsOf(oldText, ProxySettings, std::size(ProxySettings), false)) {
            add(name, value);
        }
    } else if (proxies.is_object()) {
        for (auto item = proxies.begin(); item != proxies.end(); ++item) {
            bool known = false;
            for (const char* name : ProxySettings) {
                known = known || item.key() == name;
            }
            // A value that is not a string is replaced by a newline, which the next check rejects,
            // so both cases share one way out.
            const std::string value = item->is_string() ? item->get<std::string>() : std::string("\n");
            // The length 3 is needed: without it the set would end at its NUL, and values
            // containing one would pass. A newline let through would start a further setting under
            // any name the sender chose.
            if (known && value.find_first_of(std::string("\n\r\0", 3)) == std::string::npos) {
                add(item.key(), value);
            } else {
                CNSLog("Environment setting dropped: %s", item.key().c_str());
            }
        }
    }
    return text;
}

namespace {

// Makes the folder with its missing parents: 0, or the error number.
int createFolder(const std::string& folder)
{
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    struct stat status{};
    // What is there in the end decides, not the result of the creation. An existing folder is
    // fine, while a file or a link in its place is refused, with ENOTDIR if the creation itself
    // reported nothing.
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return code ? code.value() : ENOTDIR;
    }
    return 0;
}

}  // namespace

// Owner and mode are set on an existing folder too, so each run brings it back to the wanted
// state. Parents created on the way keep their default owner and mode.
bool DHWorkerThread::makeFolder(const std::string& folder, uid_t owner, gid_t group, mode_t mode,
                                const std::string& action, const std::string& details)
{
    if (const int error = createFolder(folder)) {
        return actionFailedWithError(action, DHError::posix(error),
                                     details.empty() ? "Can't create directory: " + folder : details);
    }
    if (::lchown(folder.c_str(), owner, group) != 0 || ::chmod(folder.c_str(), mode) != 0) {
        return actionFailedWithError(action, DHError::posix(errno), "Failed to set file attributes of: " + folder);
    }
    return true;
}

// Checks the package's signature and unpacks it into a private folder, then points pkgBinDir and
// pkgCfgDir into the result. The archive is read into memory once, and the same bytes are checked
// and written out, so a change to the file in pkgRoot after the check can't reach the unpacker. On
// failure unpackDir may remain set; installPackage removes that folder.
bool DHWorkerThread::extractInstallerPackage()
{
    const uid_t owner = rootOwner();
    if (!makeFolder(stagingDir, owner, 0, 0700, "InstallPackage")) {
        return false;
    }
    unpackDir = stagingDir + "/" + uniqueName();
    if (::mkdir(unpackDir.c_str(), 0700) != 0) {
        CNSDbgLog("Failed to create temporary directory for unpacking installer tar ball");
        // The folder was not made here, so the cleanup in installPackage must not find its name
        // and delete something else.
        unpackDir.clear();
        return false;
    }
    std::string package;
    std::string signature;
    int error = readRegular(pkgRoot + "/package.tar.gz", MaxPackageFile, package);
    if (error == 0) {
        error = readRegular(pkgRoot + "/package.tar.gz.sig", MaxSignatureFile, signature);
    }
    if (error != 0) {
        CNSLog("Installer package not readable: %s: %s", pkgRoot.c_str(), std::strerror(error));
        return false;
    }
    // Root installs only what the update-signing key vouches for.
    const FEncSignatureCheck check = fEncCheckDetachedSignature(package.data(), static_cast<long>(package.size()),
                                                                signature.data(), static_cast<long>(signature.size()));
    if (check == FEncSignatureCheck::NoKey) {
        CNSLog("Installer package not installed: no update-signing key");
        return false;
    }
    if (check != FEncSignatureCheck::Valid) {
        CNSLog("Installer package signature check failed: %s", pkgRoot.c_str());
        return false;
    }
    const std::string archive = unpackDir + "/package.tar.gz";
    if ((error = writeNew(archive, package, 0600)) != 0) {
        CNSLog("Failed to copy installer package: %s", std::strerror(error));
        return false;
    }
    package.clear();
    package.shrink_to_fit();
    // A folder of its own keeps the unpacked files apart from the archive lying beside it.
    const std::string contents = unpackDir + "/package";
    if (::mkdir(contents.c_str(), 0700) != 0) {
        return false;
    }
    CNSLog("Running unpack task: %s, args: %s", archive.c_str(), contents.c_str());
    const Tal::ArchiveOutcome outcome = Tal::extractArchive(archive, contents);
    if (!outcome.ok()) {
        CNSLog("Installer unpack task returned error: %d %s", outcome.status, outcome.detail.c_str());
        return false;
    }
    // Later steps cut the last part off this path to reach the archive's other folders:
    // ".../package/bin" leads to ".../package/units" and ".../package/share".
    pkgBinDir = contents + "/bin";
    pkgCfgDir = contents + "/config";
    return true;
}

// Runs a script from the unpacked archive with installRoot as its only argument. Success is judged
// by silence on standard error: any text there counts as failure, and the exit status is not
// looked at.
bool DHWorkerThread::runPostInstallScript(const std::string& name)
{
    const std::string script = pkgBinDir + "/" + name;
    if (::chmod(script.c_str(), 0755) != 0) {
        CNSLog("Failed to make post-install script '%s' executable: %s", script.c_str(), std::strerror(errno));
        return false;
    }
    CNSLog("Running post-install script: %s, args: %s", script.c_str(), installRoot.c_str());
    KmoChildProcess child;
    if (const int error = child.start(script, {installRoot}, KmoChildProcess::Output::Error, false, installRoot)) {
        CNSLog("post-install script returned error: %s", std::strerror(error));
        return false;
    }
    const std::string errors = child.readOutput(32768, MaxScriptError);
    // Reaped whatever it wrote: no child of root's is left behind.
    child.waitForEnd();
    if (!errors.empty()) {
        CNSLog("post-install script returned error: %s", errors.c_str());
        return false;
    }
    return true;
}

// Copies each entry of from under a temporary name, normalizes it there and then gives it its real
// name, so no entry shows up under that name with the wrong owner or mode. The first failure stops
// the loop; entries already moved stay.
bool DHWorkerThread::placeEntries(const std::string& from, const std::string& to, const std::string& folderAction)
{
    const uid_t owner = rootOwner();
    for (const std::string& name : entriesOf(from)) {
        const std::string& action =
            name == "KmoSetupApp" || name == "KmoRemovalTool" ? std::string("Copying installer app") : folderAction;
        // A new copy beside the old one, renamed over it once complete.
        const std::string temporary = "." + name + ".new";
        std::filesystem::remove_all(to + "/" + temporary);
        if (!copyItem(name, from, temporary, to, std::nullopt, action)) {
            return false;
        }
        const std::string placed = to + "/" + temporary;
        if (const int error = normalizeTree(placed, owner)) {
            return actionFailedWithError(action, DHError::posix(error), "Failed to set file attributes of: " + placed);
        }
        std::error_code code;
        struct stat old{};
        // rename can't put a file over a folder, nor a folder over one with contents, so an old
        // folder is removed first. Files and links are left for rename to replace, and a program
        // still running keeps its old file.
        if (::lstat((to + "/" + name).c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
            std::filesystem::remove_all(to + "/" + name, code);
        }
        if (::rename(placed.c_str(), (to + "/" + name).c_str()) != 0) {
            return actionFailedWithError(action, DHError::posix(errno), "Failed to move: " + placed);
        }
    }
    return true;
}

// Has the system create the group, looks up its number in the root's own group file and adds the
// user to it. Failures are only logged; if the group isn't found the result is 0, which makes the
// folders created with it belong to root's group.
gid_t DHWorkerThread::ensureGroup(int32_t user)
{
    const std::string sysusers = FSysRoot::path("/usr/lib/sysusers.d/kalmo.conf").c_str();
    const std::string prefix = rootPrefix();
    // Both tools tell on standard error what they did: only the status counts.
    const auto run = [](const std::vector<std::string>& argv) {
        pid_t child = -1;
        // A tool that can't be started counts as -1, so the callers' single test against 0 covers
        // that as well as a failing exit.
        return PHSpawn(argv.front(), argv, -1, child) == 0 ? PHWaitForExit(child) : -1;
    };
    if (run({"/usr/bin/systemd-sysusers", "--root=" + prefix, sysusers}) != 0) {
        CNSLog("Failed to create group kalmo");
    }
    std::string groups;
    gid_t gid = 0;
    if (readRegular(prefix + "/etc/group", 4 << 20, groups) == 0) {
        // The newline before the name ties the match to the start of a line, so "mykalmo:" doesn't
        // fit. The file's first line has no newline before it and is tested separately. With
        // several matches the last one counts.
        const size_t at = groups.rfind("\nkalmo:", std::string::npos) != std::string::npos
                              ? groups.rfind("\nkalmo:") + 1
                              : groups.compare(0, 6, "kalmo:") == 0 ? 0
                                                                    : std::string::npos;
        if (at != std::string::npos) {
            // The 6 skips "kalmo:". In "kalmo:x:985:bob" the search then starts at the x and finds
            // the colon after it; strtoul reads 985 and stops at the next colon.
            const size_t id = groups.find(':', at + 6);
            if (id != std::string::npos) {
                gid = static_cast<gid_t>(std::strtoul(groups.c_str() + id + 1, nullptr, 10));
            }
        }
    }
    // Zero or a negative number means there is no user to add; the group is still created and
    // returned.
    if (user > 0) {
        // The account database usermod changes: the root's own.
        std::string name;
        std::string accounts;
        if (readRegular(prefix + "/etc/passwd", 16 << 20, accounts) == 0) {
            std::string id(1, ':');
            id += std::to_string(user);
            id += ':';
            for (size_t at = 0; at < accounts.size() && name.empty();) {
                size_t end = accounts.find('\n', at);
                end = end == std::string::npos ? accounts.size() : end;
                const std::string line = accounts.substr(at, end - at);
                const size_t first = line.find(':');
                const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
                // The text with both its colons must stand exactly at the line's second colon,
                // where the user number begins. For 1000, "bob:x:1000:1000:" matches ":1000:"
                // there; user 100 doesn't match it, and an equal group number in the next field
                // isn't mistaken for the user's.
                if (second != std::string::npos && line.compare(second, id.size(), id) == 0) {
                    name = line.substr(0, first);
                }
                at = end + 1;
            }
        }
        if (name.empty()) {
            CNSLog("User %d not found: not added to group kalmo", user);
        } else if (run({"/usr/sbin/usermod", "-R", prefix, "-aG", "kalmo", name}) != 0) {
            CNSLog("Failed to add user %s to group kalmo", name.c_str());
        }
    }
    return gid;
}

namespace {

// Adds "user:uid:rw-" to the ACL of that type on path, unless it has one
// for the user; an empty default ACL starts from the folder's mode.
bool addUserEntry(const std::string& path, acl_type_t type, uid_t uid)
{
    acl_t acl = ::acl_get_file(path.c_str(), type);
    if (acl == nullptr) {
        return false;
    }
    // A folder without a default ACL gives an empty list, and a lone user entry would not be
    // valid. The base entries for owner, group and others are therefore taken from the mode: 03775
    // gives rwx, rwx and r-x.
    if (type == ACL_TYPE_DEFAULT && ::acl_entries(acl) == 0) {
        struct stat status{};
        ::acl_free(acl);
        if (::stat(path.c_str(), &status) != 0 || (acl = ::acl_from_mode(status.st_mode)) == nullptr) {
            return false;
        }
    }
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        // ACL_USER marks entries for a named user; the owner's own entry has another tag and no
        // user number to compare.
        if (::acl_get_tag_type(entry, &tag) == 0 && tag == ACL_USER) {
            void* qualifier = ::acl_get_qualifier(entry);
            const bool same = qualifier != nullptr && *static_cast<uid_t*>(qualifier) == uid;
            ::acl_free(qualifier);
            if (same) {
                ::acl_free(acl);
                return true;
            }
        }
    }
    acl_permset_t permissions;
    // The chain stops at the first failure, and nothing reaches the file before the last call.
    // acl_create_entry and acl_calc_mask may move the list in memory, so they take its address.
    // The mask is required once a named user is present; it becomes the union of the group and
    // named entries, rwx in the example of mode 03775.
    const bool made = ::acl_create_entry(&acl, &entry) == 0 && ::acl_set_tag_type(entry, ACL_USER) == 0 &&
                      ::acl_set_qualifier(entry, &uid) == 0 && ::acl_get_permset(entry, &permissions) == 0 &&
                      ::acl_clear_perms(permissions) == 0 && ::acl_add_perm(permissions, ACL_READ) == 0 &&
                      ::acl_add_perm(permissions, ACL_WRITE) == 0 && ::acl_set_permset(entry, permissions) == 0 &&
                      ::acl_calc_mask(&acl) == 0 && ::acl_set_file(path.c_str(), type, acl) == 0;
    ::acl_free(acl);
    return made;
}

}  // namespace

// Gives the user access by number, which works at once, whereas a new group membership reaches
// only sessions started later. Must run after the folder has its final mode, since a new default
// ACL is derived from it.
bool DHWorkerThread::grantStore(int32_t user)
{
    if (user <= 0) {
        return true;
    }
    const uid_t uid = static_cast<uid_t>(user);
    if (!addUserEntry(instRegDir, ACL_TYPE_DEFAULT, uid)) {
        CNSLog("Failed to grant %s to user %d: %s", instRegDir.c_str(), user, std::strerror(errno));
        return false;
    }
    // The default ACL is inherited only by files created from now on, so a store that already
    // exists needs an entry of its own. A missing store is no error, and a link in its place is
    // left alone.
    const std::string store = RemoteAppSuitePrefs::pathForSuite("com.kalmo.remote");
    struct stat status{};
    if (::lstat(store.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        !addUserEntry(store, ACL_TYPE_ACCESS, uid)) {
        CNSLog("Failed to grant %s to user %d: %s", store.c_str(), user, std::strerror(errno));
        return false;
    }
    return true;
}

// Runs systemctl with the given words and waits for nothing more than its status. The words go on
// as separate arguments, with no shell between, so they need no quoting.
bool DHWorkerThread::systemctl(const std::vector<std::string>& words)
{
    std::vector<std::string> argv{LaunchdController::systemctlPath(), "--quiet"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string error;
    if (m_launchd.executeTask(argv, &error) != 0) {
        // Each word brings its own leading space, so {"stop", "x"} is logged as "systemctl stop x
        // failed".
        std::string shown;
        for (const std::string& word : words) {
            shown += " " + word;
        }
        CNSLog("systemctl%s failed: %s", shown.c_str(), error.c_str());
        return false;
    }
    return true;
}

void DHWorkerThread::daemonReload()
{
    std::string error;
    if (m_launchd.executeTask({LaunchdController::systemctlPath(), "--quiet", "daemon-reload"}, &error) != 0) {
        CNSLog("Failed to reload systemd: %s", error.c_str());
    }
}

// Puts the unpacked files where they belong: programs, shared data, tools folder, configuration,
// units and the environment file. It expects extractInstallerPackage to have succeeded. A failure
// returns at once without undoing what has been placed.
bool DHWorkerThread::placeLayout(bool update, const PHMessage& proxies)
{
    const uid_t owner = rootOwner();
    const std::string shareDir = FSysRoot::path("/usr/share/kalmo").c_str();
    const std::string usrBin = FSysRoot::path("/usr/bin").c_str();
    const std::string unitsDir = pkgBinDir.substr(0, pkgBinDir.rfind('/')) + "/units";
    notifyProgress("Installing privileged helper tools", 30);
    if (!makeFolder(instBinDir, owner, 0, 0755, "InstallPackage") ||
        !makeFolder(shareDir, owner, 0, 0755, "InstallPackage") ||
        !makeFolder(instCfgDir + "/KalmoDesk", owner, 0, 0755, "InstallPackage",
                    "Can't create config directory: " + instCfgDir + "/KalmoDesk") ||
        !makeFolder(instCfgDir + "/KalmoRemoteService", owner, 0, 0755, "InstallPackage",
                    "Can't create config directory: " + instCfgDir + "/KalmoRemoteService")) {
        return false;
    }
    // Every program, the installer's own too, from the signed archive: the
    // running installer's bundle no signature covers.
    if (!placeEntries(pkgBinDir, instBinDir, "InstallPackage") ||
        !placeEntries(pkgBinDir.substr(0, pkgBinDir.rfind('/')) + "/share", shareDir, "InstallPackage")) {
        return false;
    }
    notifyProgress("Installing service", 60);
    // placeEntries has just put this program among the others; it is moved on to the usr/bin
    // folder. As rename can't cross filesystems, both folders must lie on the same one.
    if (exists(instBinDir + "/KalmoDesk")) {
        ::unlink((usrBin + "/KalmoDesk").c_str());
        if (!makeFolder(usrBin, owner, 0, 0755, "InstallPackage") ||
            ::rename((instBinDir + "/KalmoDesk").c_str(), (usrBin + "/KalmoDesk").c_str()) != 0) {
            return actionFailedWithError("InstallPackage", DHError::posix(errno), "Can't install KalmoDesk");
        }
    }
    // The folder is rebuilt from nothing, so no tool of an earlier version remains and the two
    // links made below don't meet old ones of the same name.
    if (exists(instToolsDir)) {
        std::error_code code;
        std::filesystem::remove_all(instToolsDir, code);
        if (code) {
            return actionFailedWithError("InstallPackage", DHError::posix(code.value()),
                                         "Can't cleanup directory for user apps: " + instToolsDir);
        }
    }
    // 0755, not 0700: the users' tools link leads here, to the removal tool.
    if (!makeFolder(instToolsDir, owner, 0, 0755, "InstallPackage",
                    "Can't create directory for user apps: " + instToolsDir)) {
        return false;
    }
    if (exists(pkgBinDir + "/KmoRemovalTool") &&
        !copyItem("KmoRemovalTool", pkgBinDir, instToolsDir, DHAttributes{0755, owner, 0},
                  "Copying installer app to users app directory")) {
        return false;
    }
    // Their failures do not stop the installation.
    (void)::symlink(instCfgDir.c_str(), (instToolsDir + "/AdvancedSettings").c_str());
    (void)::symlink(FSysRoot::path("/var/log/com.kalmo.remote").c_str(), (instToolsDir + "/LogDir").c_str());

    notifyProgress("Installing configuration files", 80);
    for (const auto& [folder, file] : {std::pair<std::string, std::string>{"KalmoRemoteService", "settings.xml"},
                                       std::pair<std::string, std::string>{"KalmoDesk", "moduleconfig.xml"}}) {
        // An update keeps the installed ones, and leaves out what is not there.
        const std::string destination = instCfgDir + "/" + folder;
        if (!update &&
            !copyItem(file, pkgCfgDir + "/" + folder, destination, DHAttributes{0644, owner, 0}, "InstallPackage")) {
            return false;
        }
    }
    struct Placement {
        const char* from;
        std::string to;
    };
    const Placement placements[] = {
        {"system", launchDaemonsDir},
        {"user", launchAgentsDir},
        {"polkit", FSysRoot::path("/usr/share/polkit-1/actions").c_str()},
        {"sysusers", FSysRoot::path("/usr/lib/sysusers.d").c_str()},
        {"applications", FSysRoot::path("/usr/share/applications").c_str()},
    };
    for (const Placement& placement : placements) {
        const std::string from = unitsDir + "/" + placement.from;
        // The package need not contain every one of these folders; for an absent one the
        // destination isn't created either.
        if (!exists(from)) {
            continue;
        }
        if (!makeFolder(placement.to, owner, 0, 0755, "InstallPackage")) {
            return false;
        }
        for (const std::string& name : entriesOf(from)) {
            std::string bytes;
            // Only plain files of up to 1 MiB are accepted here: a link gives ELOOP, a subfolder
            // EINVAL, and either one ends the installation.
            int error = readRegular(from + "/" + name, 1 << 20, bytes);
            if (error == 0) {
                error = replaceFile(placement.to + "/" + name, bytes, 0644);
            }
            if (error != 0) {
                return actionFailedWithError("InstallPackage", DHError::posix(error),
                                             "Failed to copy: " + from + "/" + name + " to destination: " + placement.to);
            }
        }
    }
    // The units' environment: key settings from the signed package only.
    std::string packageEnvironment;
    // Has to be read before the file is replaced below, as an update takes the proxy settings from
    // it. A file that is missing or too long leaves its text empty and so contributes no settings.
    std::string oldEnvironment;
    const std::string environment = instCfgDir + "/KalmoRemoteService/environment";
    (void)readRegular(pkgCfgDir + "/KalmoRemoteService/environment", MaxEnvironmentText * 4, packageEnvironment);
    (void)readRegular(environment, MaxEnvironmentText * 4, oldEnvironment);
    // Written on every run, even when the text is empty, so keys of an earlier package don't
    // survive. Mode 0600 keeps the key settings from other users.
    if (const int error =
            replaceFile(environment, environmentText(packageEnvironment, oldEnvironment, proxies, update), 0600)) {
        return actionFailedWithError("InstallPackage", DHError::posix(error), "Can't write environment file");
    }
    return true;
}

// Runs the whole installation and returns -1 if a required step fails, otherwise the result of
// startInstalledServices. With update set, the configuration files, stored preferences and proxy
// settings are kept; without it they are set anew from the package and the arguments.
int32_t DHWorkerThread::installPackage(const std::string& package, int32_t user,
                                       const std::optional<std::string>& parentFolder, bool update,
                                       const PHMessage& proxies)
{
    CNSLog("Installing package: %s user: %d isUpdate:%d", package.c_str(), user, update ? 1 : 0);
    setupCommomPathsForPackage(package);
    unpackDir.clear();
    // Removes the unpacked package on each way out of the function. unpackDir is emptied just
    // before, so a name left from an earlier run is not deleted when this one fails early. The
    // error code keeps remove_all from throwing inside the destructor.
    struct Cleanup {
        DHWorkerThread& worker;
        ~Cleanup()
        {
            if (!worker.unpackDir.empty()) {
                std::error_code code;
                std::filesystem::remove_all(worker.unpackDir, code);
                worker.unpackDir.clear();
            }
        }
    } cleanup{*this};
    const uid_t owner = rootOwner();
    // Done before any service is stopped, so a package that is unreadable or wrongly signed leaves
    // the running installation undisturbed.
    if (package.empty() || !extractInstallerPackage()) {
        actionFailedWithError("InstallPackage", std::nullopt, "Failed extract intstaller package");
        return -1;
    }
    notifyProgress("Stopping services", 5);
    if (!stopRunningServices()) {
        actionFailedWithError("InstallPackage", std::nullopt, "Failed to stop running services");
        return -1;
    }
    if (!update) {
        unregisterService();
    }
    notifyProgress("Checking for previous version to backup", 10);
    if (!backupInstalledPackageForUpdate(update)) {
        return -1;
    }
    uninstallPrivilegedHelper("com.kalmo.remote.KmoServiceWarden");

    // The group first: the store and the log folder are the group's.
    const std::string sysusersFrom = pkgBinDir.substr(0, pkgBinDir.rfind('/')) + "/units/sysusers";
    // placeLayout copies this folder too, but only later, and ensureGroup needs the definition
    // now. A failed copy is passed over here; placeLayout tries again and reports it.
    if (exists(sysusersFrom)) {
        const std::string sysusersDir = FSysRoot::path("/usr/lib/sysusers.d").c_str();
        if (!makeFolder(sysusersDir, owner, 0, 0755, "InstallPackage")) {
            return -1;
        }
        for (const std::string& name : entriesOf(sysusersFrom)) {
            std::string bytes;
            if (readRegular(sysusersFrom + "/" + name, 1 << 20, bytes) == 0) {
                (void)replaceFile(sysusersDir + "/" + name, bytes, 0644);
            }
        }
    }
    const gid_t group = ensureGroup(user);
    // Created separately only to report a failure with its own message; owner, group and mode
    // follow in makeFolder.
    if (!exists(instRegDir)) {
        if (const int error = createFolder(instRegDir)) {
            CNSLog("Failed to create directory for registry data: %s, error: %s", instRegDir.c_str(),
                   std::strerror(error));
            actionFailedWithError("InstallPackage", DHError::posix(error), "Failed to create directory for registry data");
            return -1;
        }
    }
    // The leading 3 sets two bits: set-group-ID gives new files the folder's group, and sticky
    // lets only a file's owner, the folder's owner or root delete or rename it. The log folder is
    // in addition closed to others, and the backups are root's alone.
    if (!makeFolder(instRegDir, owner, group, 03775, "InstallPackage") ||
        !makeFolder(FSysRoot::path("/var/log/com.kalmo.remote").c_str(), owner, group, 03770, "InstallPackage") ||
        !makeFolder(backupRoot, owner, 0, 0700, "InstallPackage")) {
        return -1;
    }
    // The user's agent may run already, started before the user joined the
    // group: the group alone would keep the store from it until a new login.
    if (!grantStore(user)) {
        CNSLog("The shared store is not granted to user %d: its running programs read it after its next login",
               user);
    }
    if (!update) {
        // No reboot of an older installation may start a client.
        ::unlink((installRoot + "/relaunch").c_str());
        // Comes before the values written below, so that it can't clear them again. An update
        // skips this block and keeps its stored values.
        clearAppSuiteData();
        RemoteAppSuitePrefs shared("com.kalmo.remote");
        if (parentFolder && !parentFolder->empty()) {
            shared.setString(*parentFolder, "RegisterParentFolder");
        } else {
            // Without a parent folder the key is removed, so that no value of an earlier
            // installation remains in effect.
            shared.removeValueForKey("RegisterParentFolder");
        }
        shared.setNumber(static_cast<long long>(std::time(nullptr)), "InstallationTimestamp");
    }
    if (!placeLayout(update, proxies)) {
        return -1;
    }
    // Must lie between placing the units and starting them, or systemd would go on using the
    // definitions it has loaded.
    daemonReload();
    notifyProgress("Running post-install script", 85);
    // Its result is not used: a failing script is logged and the services are started all the
    // same.
    runPostInstallScript("PostInstall.sh");
    notifyProgress("Starting services", 90);
    return startInstalledServices();
}

}  // namespace FSpace
