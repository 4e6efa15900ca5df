/*
 * Backs up an installed copy and removes it, as steps run on the worker for updates and
 * uninstalls. A backup is a time-stamped folder that takes the program folders by rename and the
 * configuration and registry by copy, then has its bin folder packed into a tar.gz. The uninstall
 * runs that backup in its full-removal form, between stopping the services and deleting what is
 * left, and works in a fixed order because later steps destroy what earlier ones need. The path
 * members must be set by setupCommomPathsForPackage before the other steps use them. Failures are
 * mostly recorded and the work goes on, so one stuck file does not leave the rest installed.
 */
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "CNSLog.h"
#include "DHWorkerThread.h"
#include "FSysRoot.h"
#include "FTransferLog.h"
#include "FUniqueFd.h"
#include "KmoChildProcess.h"

namespace FSpace {

namespace {

constexpr const char* WardenLabel = "com.kalmo.remote.KmoServiceWarden";
constexpr const char* DeployLabel = "com.kalmo.remote.DeployHelper";
constexpr const char* ServiceUnit = "com.kalmo.remote.KmoHostService.service";
constexpr const char* AgentUnit = "com.kalmo.remote.KmoStatusAgent.service";

// Uses lstat, so a link whose target is gone still counts as present and can be moved or unlinked.
// A path that cannot be examined for whatever reason counts as absent.
bool present(const std::string& path)
{
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

// Local time, day first: 5 March 2024 at 14:07:09 gives Backup-050324-14-07-09. Sorting the names
// therefore does not sort the backups by age, and two calls within one second give the same name.
std::string backupFolderName()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%d%m%y-%H-%M-%S", &local);
    return std::string("Backup-") + text;
}

// Returns 0 or an error number fit for strerror and DHError::posix. A missing path is no error for
// remove_all and gives 0, so callers need not test first. Links inside the tree are removed, not
// followed.
int removeTree(const std::string& path)
{
    std::error_code code;
    std::filesystem::remove_all(path, code);
    return code ? code.value() : 0;
}

// One entry and, for a folder, everything below it; links stored as links.
bool archiveTree(archive* out, const std::string& path, const std::string& name, std::string& error)
{
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_stat(entry, &status);
    // The name inside the archive is relative and starts with the packed folder's own name, so
    // unpacking bin.tar.gz creates bin/ and not the full path of the backup.
    archive_entry_set_pathname(entry, name.c_str());
    FUniqueFd file;
    if (S_ISLNK(status.st_mode)) {
        char target[4096];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof(target) - 1);
        target[length < 0 ? 0 : length] = '\0';
        archive_entry_set_symlink(entry, target);
    } else if (S_ISREG(status.st_mode)) {
        // Opened before the header is written, so an unreadable file fails without leaving a
        // header that has no data. O_NOFOLLOW refuses a file that was replaced by a link since the
        // lstat above.
        file.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file) {
            error = path + ": " + std::strerror(errno);
            archive_entry_free(entry);
            return false;
        }
    } else if (!S_ISDIR(status.st_mode)) {
        // Sockets, pipes and devices are left out without failing the archive.
        archive_entry_free(entry);
        return true;
    }
    bool ok = archive_write_header(out, entry) == ARCHIVE_OK;
    archive_entry_free(entry);
    if (file) {
        char buffer[1 << 16];
        // Ends at end of file (0) or at the first failure; an interrupted read is repeated. The
        // header already holds the size lstat gave, so a file that grows meanwhile has its extra
        // bytes refused, the count no longer equals n, and the archive fails.
        for (ssize_t n = 0; ok && (n = ::read(file.get(), buffer, sizeof(buffer))) != 0;) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0 && archive_write_data(out, buffer, static_cast<size_t>(n)) == n;
        }
        file.reset();
    }
    if (!ok) {
        // A failed read leaves no message in libarchive, hence the fallback text.
        error = path + ": " + (archive_error_string(out) != nullptr ? archive_error_string(out) : "read failed");
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        // The names are gathered and the folder closed before descending, so a deep tree does not
        // hold one open descriptor per level. The folder's own entry is already written, which
        // puts it ahead of its children when unpacking.
        std::vector<std::string> names;
        while (dirent* item = ::readdir(dir)) {
            if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
                names.emplace_back(item->d_name);
            }
        }
        ::closedir(dir);
        for (const std::string& child : names) {
            if (!archiveTree(out, path + "/" + child, name + "/" + child, error)) {
                return false;
            }
        }
    }
    return true;
}

// Parents come before their children: bin, then bin/tool. A link to a folder is listed but not
// entered, since lstat sees the link itself; that also rules out endless loops. A folder that
// cannot be opened adds nothing, so an empty result does not prove that it is empty.
void listTree(const std::string& folder, const std::string& prefix, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> entries;
    while (dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        // Names that begin with .DS_Store are skipped at every level, so a folder holding just
        // these looks empty to the callers.
        if (name != "." && name != ".." && name.rfind(".DS_Store", 0) != 0) {
            entries.push_back(name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : entries) {
        names.push_back(prefix + name);
        struct stat status{};
        if (::lstat((folder + "/" + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            listTree(folder + "/" + name, prefix + name + "/", names);
        }
    }
}

}  // namespace

std::string DHWorkerThread::uniqueName()
{
    unsigned char bytes[16] = {};
    const FUniqueFd random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (random) {
        (void)!::read(random.get(), bytes, sizeof(bytes));
    }
    // Marks the text as a random (version 4) UUID: the high half of byte 6 becomes 4 and the top
    // two bits of byte 8 become 10. For example 0xE7 turns into 0x47 and 0x3C into 0xBC.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string text;
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::vector<std::string> DHWorkerThread::contentsOfDirectoryAtPath(const std::string& folder)
{
    std::vector<std::string> names;
    listTree(folder, "", names);
    return names;
}

// True when some entry at any depth ends in the extension, given without its dot. The whole tree
// is listed first.
bool DHWorkerThread::directoryAtPath(const std::string& folder, const std::string& extension)
{
    for (const std::string& name : contentsOfDirectoryAtPath(folder)) {
        const size_t slash = name.rfind('/');
        const size_t dot = name.rfind('.');
        // The last dot must belong to the last path part. In old/run.txt the slash is at 3 and the
        // dot at 7, so txt matches; in a.txt/log the slash at 5 lies behind the dot at 1, so
        // nothing does.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) &&
            name.compare(dot + 1, std::string::npos, extension) == 0) {
            return true;
        }
    }
    return false;
}

// Writes the archive beside the folder and removes the folder only after the archive has been
// closed without error. On failure the partial archive is deleted and the folder stays, so the
// data exists in at least one form throughout.
bool DHWorkerThread::compressSubDir(const std::string& name, const std::string& backupDir, bool removeOnSuccess)
{
    const std::string folder = backupDir + "/" + name;
    struct stat status{};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        CNSLog("Failed to backup directory: %s, does not exist", folder.c_str());
        return actionFailedWithError("InstallPackage", DHError::posix(ENOENT), "Failed to compress backup binaries");
    }
    const std::string target = backupDir + "/" + name + ".tar.gz";
    CNSLog("Running tar task: %s, args: %s, in directory: %s", "libarchive", target.c_str(), backupDir.c_str());
    archive* out = archive_write_new();
    std::string error;
    bool ok = archive_write_set_format_pax_restricted(out) == ARCHIVE_OK &&
              archive_write_add_filter_gzip(out) == ARCHIVE_OK &&
              archive_write_open_filename(out, target.c_str()) == ARCHIVE_OK;
    if (!ok) {
        error = archive_error_string(out) != nullptr ? archive_error_string(out) : "cannot open";
    }
    ok = ok && archiveTree(out, folder, name, error);
    // Closing writes out what is still buffered, so a full disk may first show here. It is closed
    // after a failure too, but then the earlier error text is kept, as it names the real cause.
    if (archive_write_close(out) != ARCHIVE_OK && ok) {
        ok = false;
        error = archive_error_string(out) != nullptr ? archive_error_string(out) : "cannot close";
    }
    archive_write_free(out);
    if (!ok) {
        CNSLog("Installer tar task returned error: %s", error.c_str());
        ::unlink(target.c_str());
        return false;
    }
    ::chmod(target.c_str(), 0600);
    if (removeOnSuccess) {
        if (const int failed = removeTree(folder)) {
            // Just logged: the archive is complete, and a leftover folder merely takes up space.
            CNSLog("Failed to remove compressed dir: %s, error:%s", folder.c_str(), std::strerror(failed));
        }
    }
    return true;
}

// With update true the configuration and the registry stay in place for the new version; with
// false they are deleted after the copying step. Problems are gathered in failures and the
// remaining parts are still tried; any of them makes the result false. False also comes back at
// once when backupRoot is empty.
bool DHWorkerThread::backupInstalledPackageForUpdate(bool update)
{
    if (backupRoot.empty()) {
        return actionFailedWithError("Backup", std::nullopt, "backup root directory undefined");
    }
    DHFailures failures;
    bool saved = false;
    // Set when the program or the tools folder is not there. That is no failure, but it keeps the
    // backup from being marked complete.
    bool missing = false;
    bool incomplete = false;
    // A name taken within the same second gets "-2", then "-3".
    const std::string base = backupRoot + "/" + backupFolderName();
    std::string backup = base;
    // Starts at 2 because the unnumbered name counts as the first, and goes on until a name is
    // free, so an earlier backup is never merged into.
    for (int n = 2; present(backup); ++n) {
        backup = base + "-" + std::to_string(n);
    }
    std::error_code code;
    std::filesystem::create_directories(backup, code);
    ::chmod(backupRoot.c_str(), 0700);
    if (code) {
        addErrorWithDetails(DHError::posix(code.value()), "Can't create backup directory: " + backup, failures);
    }
    const std::string bin = backup + "/bin";
    if (present(instBinDir)) {
        // A rename takes the whole folder away in one step and needs no extra space, but it works
        // only within one file system; otherwise the error is recorded.
        if (::rename(instBinDir.c_str(), bin.c_str()) == 0) {
            saved = true;
        } else {
            addErrorWithDetails(DHError::posix(errno), "Can't backup binaries: " + instBinDir, failures);
        }
    } else {
        missing = true;
    }
    if (present(instToolsDir)) {
        if (::rename(instToolsDir.c_str(), (backup + "/tools").c_str()) == 0) {
            saved = true;
        } else {
            addErrorWithDetails(DHError::posix(errno), "Can't backup binaries: " + instToolsDir, failures);
        }
    } else {
        missing = true;
    }
    // The client's launcher and the shared data belong to the binaries.
    const std::string usrBin = FSysRoot::path("/usr/bin").c_str();
    const std::string shareDir = FSysRoot::path("/usr/share/kalmo").c_str();
    if (present(usrBin + "/KalmoDesk")) {
        // moveItem stands before the "or", so it runs even when something was saved already. With
        // the operands swapped, the move would be skipped.
        saved = moveItem("KalmoDesk", usrBin, bin, "Backup", &failures) || saved;
    }
    bool languageSaved = false;
    if (present(shareDir)) {
        // Looked up now, because the rename below takes the file away from this path.
        languageSaved = present(shareDir + "/language.xml");
        // The bin folder usually exists from the rename above, so EEXIST is fine; it is made here
        // for an installation that had no program folder.
        if (::mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST) {
            addErrorWithDetails(DHError::posix(errno), "Can't create directory: " + bin, failures);
        } else if (::rename(shareDir.c_str(), (bin + "/share").c_str()) == 0) {
            saved = true;
        } else {
            addErrorWithDetails(DHError::posix(errno), "Can't backup binaries: " + shareDir, failures);
        }
    }
    // The default for a missing configuration folder: without it the backup cannot be complete.
    // The block below replaces the value by a real check.
    incomplete = true;
    if (present(instCfgDir)) {
        const std::string config = backup + "/config";
        // Passes the parent of instCfgDir as the source, so that folder's last part has to be
        // kalmo: a path /x/kalmo is read as kalmo inside /x.
        const bool copied = copyItem("kalmo", instCfgDir.substr(0, instCfgDir.rfind('/')), "config", backup,
                                     std::nullopt, "Backup");
        saved = copied || saved;
        incomplete = !copied || !present(config + "/KalmoRemoteService/settings.xml") ||
                     !present(config + "/KalmoDesk/moduleconfig.xml") || missing;
        if (update) {
            // The language file lies in the shared data, saved with it.
            incomplete = incomplete || !languageSaved;
        } else if (const int failed = removeTree(instCfgDir)) {
            addErrorWithDetails(DHError::posix(failed), "Failed to cleanup config directory: " + instCfgDir, failures);
        }
    }
    if (present(instRegDir)) {
        // Copied, not moved, so an update keeps working on the live registry.
        if (copyItem("registry", installRoot, backup, std::nullopt, "Backup")) {
            saved = true;
        } else {
            addErrorWithDetails(DHError::posix(EIO), "Can't backup registry directory: " + instRegDir, failures);
        }
        if (!update) {
            if (const int failed = removeTree(instRegDir)) {
                addErrorWithDetails(DHError::posix(failed), "Can't cleanup registry directory: " + instRegDir,
                                    failures);
            }
        }
    } else {
        incomplete = true;
    }
    const struct {
        const std::string& folder;
        const char* unit;
        const char* into;
    } units[] = {{launchDaemonsDir, ServiceUnit, "KalmoRemoteService"}, {launchAgentsDir, AgentUnit, "KmoStatusAgent"}};
    // Has to follow the configuration copy: the units go into backup/config/KalmoRemoteService and
    // backup/config/KmoStatusAgent, subfolders that this function does not create itself.
    for (const auto& unit : units) {
        if (present(unit.folder + "/" + unit.unit)) {
            saved = moveItem(unit.unit, unit.folder, backup + "/config/" + unit.into, "Backup", &failures) || saved;
        } else {
            incomplete = true;
        }
    }
    if (!failures.empty()) {
        // Leaves before the marker and the packing. What was moved so far stays in the backup
        // folder, unpacked.
        return actionFailedWithErrors("Backup", failures);
    }
    if (saved) {
        if (!incomplete) {
            // Only its presence counts.
            (void)FUniqueFd(::open((backup + "/backup_complete").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        }
        // Comes last because the launcher and the shared data were put into bin above. The result
        // is not used: if packing fails, the plain bin folder remains and still serves as the
        // backup.
        compressSubDir("bin", backup, true);
    } else {
        // Nothing was installed, so the empty folder is not kept and the call still succeeds.
        removeTree(backup);
    }
    return true;
}

// Missing files are passed over, so a second call, or one for a helper that was never installed,
// returns true. A file that cannot be unlinked is recorded and makes the result false, but the
// others are still tried.
bool DHWorkerThread::uninstallPrivilegedHelper(const std::string& label)
{
    bool failed = false;
    // Stopped and disabled while systemd still knows the units: unlinked
    // first, they would stay loaded, listening and wanted. This helper's own
    // service keeps running to finish the command on its connection; only
    // its socket stops.
    if (present(launchDaemonsDir + "/" + label + ".socket")) {
        if (label == DeployLabel) {
            systemctl({"disable", "--now", label + ".socket"});
        } else {
            systemctl({"disable", "--now", label + ".socket", label + ".service"});
        }
    }
    // The units stand where the job description stood, the key file beside
    // the program.
    const struct {
        std::string file;
        // Used as a format string with the path as its one argument, so it must hold exactly one
        // %s. The failure text is plain and gets the path appended.
        const char* removed;
        const char* failure;
    } files[] = {
        {launchDaemonsDir + "/" + label + ".socket", "Removed daemon plist: %s",
         "Can't remove service control helper launchd plist: "},
        {launchDaemonsDir + "/" + label + ".service", "Removed daemon plist: %s",
         "Can't remove service control helper launchd plist: "},
        {privilegedHelperDir + "/" + label, "Removed daemon executable: %s",
         "Can't remove privileged service control helper: "},
        {privilegedHelperDir + "/" + label + ".bundle", "Removed daemon executable: %s",
         "Can't remove privileged service control helper: "},
    };
    for (const auto& each : files) {
        if (!present(each.file)) {
            continue;
        }
        // Unlinking also works for the program now running: Linux keeps the file's contents until
        // the last process using it ends.
        if (::unlink(each.file.c_str()) == 0) {
            CNSLog(each.removed, each.file.c_str());
        } else {
            failed = true;
            actionFailedWithError("Uninstall", DHError::posix(errno), each.failure + each.file);
        }
    }
    return !failed;
}

void DHWorkerThread::uninstallRemotedToolsLinkForUser(const std::string& home)
{
    const std::string link = home + "/Applications/KmoRemotedTools";
    struct stat status{};
    // Anything but a link is left alone, so a real folder of that name in the user's home is not
    // touched.
    if (::lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return;
    }
    if (::unlink(link.c_str()) == 0) {
        CNSLog("Removed link to remoted tools: %s", link.c_str());
    } else {
        CNSLog("Failed to remove link to remoted tools: %s, error: %s", link.c_str(), std::strerror(errno));
    }
}

// Moves the script out of the program folder, which the backup is about to take away. Returns its
// new path, alone in a fresh folder that runPostUninstallScript deletes as a whole, or nothing
// when any step failed; the new folder is then removed again.
std::optional<std::string> DHWorkerThread::savePostUninstallScript()
{
    // In root's staging folder, not the system's temporary one, which may
    // forbid running programs; the removal keeps it until the script has run.
    const std::string folder = stagingDir + "/" + uniqueName();
    std::error_code code;
    std::filesystem::create_directories(stagingDir, code);
    ::chmod(stagingDir.c_str(), 0700);
    if (::mkdir(folder.c_str(), 0700) != 0) {
        CNSLog("Failed to move post-uninstall script '%s' to temp dir: %s", "PostUninstall.sh", folder.c_str());
        return std::nullopt;
    }
    const std::string name = "PostUninstall.sh";
    const std::string script = folder + "/" + name;
    DHFailures failures;
    bool moved = moveItem(name, instBinDir, folder, "savePostUninstallScript", &failures);
    // A move between file systems fails with EXDEV, which can be made good by copying, so that
    // error is not recorded. This is why the move collects its failure in the list instead of
    // recording it directly.
    if (!moved && failures.size() == 1 && failures.front().second && failures.front().second->code == EXDEV) {
        // Another file system: copied, then the original goes.
        moved = copyItem(name, instBinDir, folder, std::nullopt, "savePostUninstallScript") &&
                ::unlink((instBinDir + "/" + name).c_str()) == 0;
    } else if (!moved) {
        actionFailedWithErrors("savePostUninstallScript", failures);
    }
    if (!moved) {
        CNSLog("Failed to move post-uninstall script '%s' to temp dir: %s", name.c_str(), folder.c_str());
        removeTree(folder);
        return std::nullopt;
    }
    if (::chmod(script.c_str(), 0755) != 0) {
        CNSLog("Failed to make post-uninstall script '%s' executable: %s", script.c_str(), std::strerror(errno));
        removeTree(folder);
        return std::nullopt;
    }
    return script;
}

// Deletes the folder that holds the script afterwards, whether it ran or not, so the path must be
// one from savePostUninstallScript: for staging/ID/PostUninstall.sh that is staging/ID.
void DHWorkerThread::runPostUninstallScript(const std::optional<std::string>& script)
{
    if (!script || !present(*script)) {
        return;
    }
    CNSLog("Running post-uninstall script: %s, args: %s", script->c_str(), installRoot.c_str());
    KmoChildProcess child;
    if (child.start(*script, {installRoot}, KmoChildProcess::Output::Discard) == 0) {
        // Waited for, because the script's folder is deleted right after and the install root, its
        // argument, may go next.
        child.waitForEnd();
    }
    removeTree(script->substr(0, script->rfind('/')));
}

// Problems here are logged and do not change the uninstall's result. The two unit files are
// normally in the backup by now; they are listed for the case that it could not move them.
void DHWorkerThread::removeSystemWideFiles()
{
    const std::string files[] = {
        installRoot + "/relaunch",
        FSysRoot::path("/usr/share/polkit-1/actions/com.kalmo.remote.policy").c_str(),
        FSysRoot::path("/usr/lib/sysusers.d/kalmo.conf").c_str(),
        FSysRoot::path("/usr/share/applications/com.kalmo.remote.KalmoDesk.desktop").c_str(),
        FSysRoot::path("/usr/share/applications/com.kalmo.remote.KmoRemovalTool.desktop").c_str(),
        launchAgentsDir + "/" + AgentUnit,
        launchDaemonsDir + "/" + ServiceUnit,
        // Unregistered by now: the service's identity means nothing any more.
        installRoot + "/RemoteGuid.plist",
        // The service's pipe, left by a service that ended without closing it.
        std::string(FSysRoot::path("/run/kalmo/pipes/Kmo30RemoteClient").c_str()),
    };

    for (const std::string& file : files) {
        if (present(file) && ::unlink(file.c_str()) != 0) {
            CNSLog("Failed to remove: %s, error: %s", file.c_str(), std::strerror(errno));
        }
    }
    // Empty once every agent and the service have gone.
    if (::rmdir(FSysRoot::path("/run/kalmo/pipes").c_str()) == 0) {
        ::rmdir(FSysRoot::path("/run/kalmo").c_str());
    }
}

// The user argument is ignored: tools links are removed for each local user found. Returns false
// when the backup, removing the backups, the install root or either helper failed; trouble with
// stopping services or moving logs is recorded but does not count.
bool DHWorkerThread::uninstallPackageForUser(int32_t, bool removeBackups)
{
    setupCommomPathsForPackage(std::nullopt);
    // Must come before the backup, which renames the program folder holding the script.
    const std::optional<std::string> script = savePostUninstallScript();
    bool failed = false;
    notifyProgress("Stopping services", 5);
    if (stopRunningServices()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.afterStop));
    } else {
        actionFailedWithError("InstallPackage", std::nullopt, "Failed to stop running services");
    }
    // Done while the registry and RemoteGuid.plist still exist, since the registered identity is
    // kept there; both are deleted further down.
    unregisterService();
    // Disabled while systemd still has their files (the backup takes them),
    // so that no wants link is left.
    if (present(launchDaemonsDir + "/" + ServiceUnit)) {
        systemctl({"disable", "--now", ServiceUnit});
    }
    if (present(launchAgentsDir + "/" + AgentUnit)) {
        systemctl({"--global", "disable", AgentUnit});
    }
    notifyProgress("Uninstalling package", 25);
    failed = !backupInstalledPackageForUpdate(false) || failed;
    // The path must contain "backups" before a whole tree is deleted, a guard against a root that
    // was set to something else.
    if (removeBackups && backupRoot.find("backups") != std::string::npos && present(backupRoot)) {
        if (const int error = removeTree(backupRoot)) {
            actionFailedWithError("Uninstall", DHError::posix(error),
                                  "Can't remove backups: " + backupRoot + ", error: " + std::strerror(error));
            failed = true;
        }
    }
    removeSystemWideFiles();
    // The store and the staging folder are the installation's too; the
    // saved script's folder in it goes once the script has run, and with it
    // the install root when nothing else is left there.
    removeTree(instRegDir);
    const std::string scriptFolder = script ? script->substr(0, script->rfind('/')) : std::string();
    for (const std::string& name : contentsOfDirectoryAtPath(stagingDir)) {
        // Top-level names are enough, as each takes its contents along. Without a saved script
        // scriptFolder is empty, matches no path, and everything listed goes.
        if (name.find('/') == std::string::npos && stagingDir + "/" + name != scriptFolder) {
            removeTree(stagingDir + "/" + name);
        }
    }
    bool removeInstallRoot = false;
    if (present(installRoot)) {
        std::string listing;
        for (const std::string& name : contentsOfDirectoryAtPath(installRoot)) {
            // The staging folder is left out of the count because it is deleted below. The test is
            // exact: staging and staging/x are skipped, while staging-old counts and keeps the
            // root.
            if (name != "staging" && name.rfind("staging/", 0) != 0) {
                listing += "\n" + name;
            }
        }
        if (!listing.empty()) {
            CNSLog("Installation root: %s not empty, content:%s", installRoot.c_str(), listing.c_str());
        } else {
            // Only noted here, since staging still holds the script. The rmdir below works on an
            // empty folder alone, so anything the script leaves in the root is reported, not
            // deleted.
            removeInstallRoot = true;
        }
    }
    const bool wardenRemoved = uninstallPrivilegedHelper(WardenLabel);
    for (const auto& [name, uid] : m_launchd.getLocalUsers()) {
        passwd entry{};
        passwd* found = nullptr;
        // Holds the strings that entry points to, the home path among them, so it has to outlive
        // their use below.
        std::vector<char> buffer(16384);
        const bool known = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
                           found != nullptr && found->pw_dir != nullptr;
        // When the account lookup gives no home folder, /home/ plus the name is tried.
        uninstallRemotedToolsLinkForUser(FSysRoot::path(known ? found->pw_dir : ("/home/" + name).c_str()).c_str());
    }
    notifyProgress("Cleanup log directory", 95);
    runPostUninstallScript(script);
    removeTree(stagingDir);
    if (removeInstallRoot && ::rmdir(installRoot.c_str()) != 0) {
        actionFailedWithError("Uninstall", DHError::posix(errno), "Can't remove empty inst dir: " + installRoot);
        failed = true;
    }
    // Before the log folder is moved, so that later messages are not written to files in it.
    CNSDisableFileLogging();
    const std::string logs = FSysRoot::path("/var/log/com.kalmo.remote").c_str();
    // Logs are kept for later reading under a fresh name in /tmp. Without a txt file in it the
    // folder stays where it is.
    if (present(logs) && directoryAtPath(logs, "txt")) {
        const std::string moved = std::string(FSysRoot::path("/tmp").c_str()) + "/com.kalmo.remote-" + uniqueName();
        int error = ::rename(logs.c_str(), moved.c_str()) == 0 ? 0 : errno;
        // The temporary folder is often a file system of its own, where a rename cannot reach. The
        // original is then removed only after a copy without errors.
        if (error == EXDEV) {
            std::error_code code;
            std::filesystem::copy(logs, moved, std::filesystem::copy_options::recursive, code);
            error = code ? code.value() : removeTree(logs);
        }
        if (error != 0) {
            actionFailedWithError("Uninstall", DHError::posix(error),
                                  "Can't move log files from : " + logs + " to: " + moved +
                                      ", error: " + std::strerror(error));
        }
    }
    // This helper's own files go last, once the rest of the work is done; its service is not
    // stopped and can still answer.
    const bool deployRemoved = uninstallPrivilegedHelper(DeployLabel);
    // Their folders go with the last helper; anything else keeps them.
    if (::rmdir(privilegedHelperDir.c_str()) == 0) {
        ::rmdir(privilegedHelperDir.substr(0, privilegedHelperDir.rfind('/')).c_str());
    }
    // After the last unit file is gone, so that systemd drops the removed units.
    daemonReload();
    return wardenRemoved && deployRemoved && !failed;
}

}  // namespace FSpace
