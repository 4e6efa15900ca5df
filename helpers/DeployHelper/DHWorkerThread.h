// The installing helper's worker: the folders of one command, copying and
// moving with their failure records, stopping and starting the service and
// the agents, unregistering the computer and resetting the shared store.
// Everything runs as root on the worker's thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LaunchdController.h"
#include "PHHelperTiming.h"
#include "PHWorkerThread.h"

namespace FSpace {

// A platform error as a failure record carries it.
struct DHError {
    int32_t code = 0;
    std::string domain = "POSIX";  // or "libarchive"
    static DHError posix(int error) { return DHError{error, "POSIX"}; }
};

// Failures of one action collected under their detail texts, in order.
using DHFailures = std::vector<std::pair<std::string, std::optional<DHError>>>;

// Owner and mode given to a copy.
struct DHAttributes {
    mode_t mode = 0644;
    uid_t owner = 0;
    gid_t group = 0;
};

class DHWorkerThread : public PHWorkerThread {
public:
    // At most this many failures are written into one record's Details.
    static constexpr size_t MaxDetailLines = 32;

    DHWorkerThread(int fd, const std::string& version, const PHHelperTiming& timing = PHHelperTiming::fromEnvironment())
        : PHWorkerThread(fd, version), m_timing(timing)
    {
    }

    // The folders of one command; pkgRoot only with a package folder.
    void setupCommomPathsForPackage(const std::optional<std::string>& package);

    // Records the failure in lastErrorInfo and logs it; always false.
    bool actionFailedWithError(const std::string& action, const std::optional<DHError>& error,
                               const std::string& details);
    // Adds one failure keyed by its detail text; nothing when both are missing.
    static void addErrorWithDetails(const std::optional<DHError>& error, const std::string& details,
                                    DHFailures& failures);
    // One failure is recorded as above; several as one Details text, a line
    // per failure "detail (domain code)". Always false.
    bool actionFailedWithErrors(const std::string& action, const DHFailures& failures);

    // Copies name from sourceDir to destName in destDir (folders whole,
    // links as links); an existing destination fails. In the unit folders
    // the copy takes the folder's owner and 0644; elsewhere the given
    // attributes when there are any.
    bool copyItem(const std::string& name, const std::string& sourceDir, const std::string& destName,
                  const std::string& destDir, const std::optional<DHAttributes>& attributes, const std::string& action);
    bool copyItem(const std::string& name, const std::string& sourceDir, const std::string& destDir,
                  const std::optional<DHAttributes>& attributes, const std::string& action)
    {
        return copyItem(name, sourceDir, name, destDir, attributes, action);
    }
    // Renames; a failure goes into failures when given, else is recorded.
    bool moveItem(const std::string& name, const std::string& sourceDir, const std::string& destDir,
                  const std::string& action, DHFailures* failures);

    // The command set: Install, Update, Uninstall, UninstallInstallerAgent,
    // Reboot; anything else answers 0.
    bool processCommandMessage(const PHMessage& message) override;
    void notifyProgress(const std::string& info, double percent);

    // 0, -1 or -201. proxies: the message's ProxyEnvironment (name to value).
    int32_t installPackage(const std::string& package, int32_t user, const std::optional<std::string>& parentFolder,
                           bool update, const PHMessage& proxies = PHMessage());
    // Copies the package and its signature into a fresh folder of the
    // staging folder, checks the signature and unpacks it there.
    bool extractInstallerPackage();
    bool runPostInstallScript(const std::string& name);

    bool backupInstalledPackageForUpdate(bool update);
    // name.tar.gz (pax, gzip, links as links) of the backup's folder name.
    bool compressSubDir(const std::string& name, const std::string& backupDir, bool removeOnSuccess);
    bool uninstallPackageForUser(int32_t user, bool removeBackups);
    bool uninstallPrivilegedHelper(const std::string& label);
    void uninstallRemotedToolsLinkForUser(const std::string& home);
    std::optional<std::string> savePostUninstallScript();
    void runPostUninstallScript(const std::optional<std::string>& script);

    // Relative paths of every entry below folder, without "." and "..".
    static std::vector<std::string> contentsOfDirectoryAtPath(const std::string& folder);
    static bool directoryAtPath(const std::string& folder, const std::string& extension);
    // A new random UUID text, for folders nobody can guess.
    static std::string uniqueName();

    // The environment file the units read: the package's key settings, the
    // proxy variables (kept from oldText on an update, else proxies).
    static std::string environmentText(const std::string& packageText, const std::string& oldText,
                                       const PHMessage& proxies, bool update);

    bool stopRunningServices();
    // 0, -1, or -201 when an agent's job was already loaded in a session.
    int32_t startInstalledServices();
    bool unregisterService();
    void clearAppSuiteData();

    std::string pkgRoot, pkgBinDir, pkgCfgDir;
    std::string instBinDir, instCfgDir, instRegDir, backupRoot, instToolsDir, installRoot, stagingDir;
    std::string privilegedHelperDir, launchDaemonsDir, launchAgentsDir;
    // The fresh folder the package was unpacked in; removed after the command.
    std::string unpackDir;

private:
    // The RemoteGuid the service keeps (its own file, else the shared store).
    static std::string registeredGuid();
    // Logged once per process: the pre-login agent is not part of this system.
    static void notePreLoginSkipped();

    // Makes the folder (missing parents 0755), then its owner and mode.
    // details: the failure's text when it cannot be made ("Can't create
    // directory: <folder>" when empty).
    bool makeFolder(const std::string& folder, uid_t owner, gid_t group, mode_t mode, const std::string& action,
                    const std::string& details = std::string());
    // Every entry of the unpacked folder from into folder to, root's, programs
    // 0755, data 0644, folders 0755; an existing entry is replaced by rename.
    // Failures under folderAction, the installer's and the removal tool's
    // under "Copying installer app".
    bool placeEntries(const std::string& from, const std::string& to, const std::string& folderAction);
    bool placeLayout(bool update, const PHMessage& proxies);
    // Group kalmo on the root; the user (when not 0) joins it. Its gid, or 0.
    gid_t ensureGroup(int32_t user);
    // The user (when not 0) may read and write the shared store whatever its
    // running processes' groups: a named entry in the store's ACL, for the
    // file there now and every file the folder gets. False when it failed.
    bool grantStore(int32_t user);
    void removeSystemWideFiles();
    void daemonReload();
    // systemctl --quiet with words; false (logged) when it failed.
    bool systemctl(const std::vector<std::string>& words);

    const PHHelperTiming m_timing;
    LaunchdController m_launchd;
};

}  // namespace FSpace
