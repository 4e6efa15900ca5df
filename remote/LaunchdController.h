#pragma once

// Starting, stopping and finding the product's systemd units and processes,
// the same in the daemon, the status agent and both helpers. Every tool runs
// as a child with its standard error on a pipe: any text there is a
// failure, its exit status is never read. Units are the job files
// <root>/etc/systemd/{user,system}/<label>.service; the tool is
// <root>/usr/bin/systemctl, always with --quiet. The process list is a scan
// of <root>/proc in the form `ps -e -o pid,uid,command` prints.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace FSpace {

// One line of the process list. Any thread may read and write it.
class LCProcessInfo {
public:
    LCProcessInfo() = default;
    LCProcessInfo(std::string pid, std::string userId, std::string command);
    LCProcessInfo(const LCProcessInfo& other);
    LCProcessInfo& operator=(const LCProcessInfo& other);

    void initWith(std::string pid, std::string userId, std::string command);
    std::string pid() const;
    std::string userId() const;
    std::string command() const;
    void setPid(std::string value);
    void setUserId(std::string value);
    void setCommand(std::string value);
    // "pid_<pid>, uid=<uid>, cmd=<command>"
    std::string description() const;

private:
    mutable std::mutex m_lock;
    std::string m_pid;
    std::string m_userId;
    std::string m_command;
};

struct SystemctlTiming {
    std::chrono::milliseconds restartWait{3000};
    std::chrono::milliseconds quitPoll{330};
    int quitPolls = 5;
    std::chrono::milliseconds afterKill{500};
    std::chrono::milliseconds beforeReboot{1500};
};

class LaunchdController {
public:
    static constexpr const char* StatusAgentLabel = "com.kalmo.remote.KmoStatusAgent";
    // Bounds of what is read of one process and of a tool's error output.
    static constexpr size_t MaxCmdline = 128 * 1024;
    static constexpr size_t MaxStatus = 16 * 1024;
    static constexpr size_t MaxComm = 64;
    static constexpr size_t MaxToolError = 64 * 1024;
    static constexpr size_t MaxDefinitions = 64 * 1024;

    explicit LaunchdController(const SystemctlTiming& timing = {}) : m_timing(timing) {}

    // Null pattern or user: any.
    std::vector<LCProcessInfo> findRunningProcessesMatching(const char* pattern, const char* userId) const;
    bool canUseLaunchctlAsUser() const { return true; }
    // (leader pid, uid, "<service> session <id>") of each graphical logind
    // session, a greeter's uid "0"; none without any.
    std::optional<std::vector<LCProcessInfo>> getLoginSessionInfo() const;
    // Name to uid of the accounts within the login range, no "_" names.
    std::map<std::string, long> getLocalUsers() const;
    // argv[0] is the program. 0, or -1 with the tool's error text.
    int executeTask(const std::vector<std::string>& argv, std::string* errorText) const;
    int stopSystemService(const std::string& label, const char* pid, const char* userId, std::string* errorInfo) const;
    int removeService(const std::string& label) const;
    int executeStartTaskForDaemon(const std::string& label, std::string* errorInfo) const;
    int restartService(const std::string& label, std::string* errorInfo) const;
    int startDaemon(const std::string& label, std::string* errorInfo) const;
    int startAgent(const std::string& label, const char* userId, const char* sessionPid, std::string* errorInfo) const;
    bool stopAllInstancesOfApp(const std::string& name) const;
    bool rebootSystem() const;

    // The tool and the job files under the root prefix.
    static std::string systemctlPath();
    static std::string jobFile(bool user, const std::string& label);

    // The pieces that read outside input, for their tests and fuzz targets.
    // One line of the process list from a process's files; none when status
    // names no effective uid.
    static std::optional<std::string> processLine(const std::string& pid, const std::string& cmdline,
                                                  const std::string& status, const std::string& comm);
    static std::string processListHeader();
    // The list's lines by the line rules, in order.
    static std::vector<LCProcessInfo> parseProcessList(const std::string& text, const char* pattern,
                                                       const char* userId);
    // UID_MIN and UID_MAX of a login.defs text; the defaults stay where
    // the text names none.
    static void readLoginDefs(const std::string& text, long& uidMin, long& uidMax);
    // The accounts of a passwd text within the range.
    static std::map<std::string, long> usersFromPasswd(const std::string& text, long uidMin, long uidMax);
    // The scan's text: header, then one line per process in pid order.
    static std::string processList();

private:
    int runSystemctl(const std::vector<std::string>& words, std::string* errorText) const;
    bool isActive(const std::vector<std::string>& manager, const std::string& unit) const;
    // The manager's words for a job run as user U: "--user -M N@"; false
    // (with the failure text) when U names no account.
    bool userManager(const char* userId, std::vector<std::string>& manager, std::string* errorInfo) const;
    // The status agent's label needs a graphical session of the user.
    bool sessionTypeAllows(const std::string& label, const char* userId, std::string* errorInfo) const;
    void pause(std::chrono::milliseconds span) const;
    std::vector<LCProcessInfo> liveMatches(const std::string& name) const;
    // The signal to pid while /proc still shows name in its line; 0 or the
    // error number. pidfdOut, when given, keeps the process's descriptor.
    int signalIfStillShown(const std::string& pid, const std::string& name, int signal, int* pidfdOut = nullptr) const;

    SystemctlTiming m_timing;
};

}  // namespace FSpace
