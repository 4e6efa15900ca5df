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

    bool stopRunningServices();
    // 0, -1, or -201 when an agent's job was already loaded in a session.
    int32_t startInstalledServices();
    bool unregisterService();
    void clearAppSuiteData();

    std::string pkgRoot, pkgBinDir, pkgCfgDir;
    std::string instBinDir, instCfgDir, instRegDir, backupRoot, instToolsDir, installRoot, stagingDir;
    std::string privilegedHelperDir, launchDaemonsDir, launchAgentsDir;

private:
    // The RemoteGuid the service keeps (its own file, else the shared store).
    static std::string registeredGuid();
    // Logged once per process: the pre-login agent is not part of this system.
    static void notePreLoginSkipped();

    const PHHelperTiming m_timing;
    LaunchdController m_launchd;
};

}  // namespace FSpace
