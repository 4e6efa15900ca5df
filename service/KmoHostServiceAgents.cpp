// The registry of the status agents, one per login session, and the client
// start that a reboot left pending.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "CNSLog.h"
#include "FAppSuiteConfig.h"
#include "FSysInfoSession.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"
#include "KmoHostService.h"
#include "RemoteBytes.h"

namespace FSpace {

namespace {

constexpr const char* RelaunchFolder = "/var/lib/com.kalmo.remote";
constexpr const char* RelaunchName = "relaunch";

// The folder root keeps the record in: a real folder of the service's
// owner that nobody else may write.
bool trustedFolder(const std::string& folder, bool create)
{
    // lstat looks at the name itself, so a link to a folder fails S_ISDIR below. With create set,
    // only a missing folder is made, and only its last path component: a missing parent makes
    // mkdir fail and the answer false. The second lstat fills status for the same checks an
    // existing folder gets.
    struct stat status;
    if (::lstat(folder.c_str(), &status) != 0) {
        if (!create || errno != ENOENT || ::mkdir(folder.c_str(), 0755) != 0 || ::lstat(folder.c_str(), &status) != 0) {
            return false;
        }
    }
    // The 022 mask covers the write bits of group and others: 0755 & 022 is 0 and passes, 0775 &
    // 022 is 020 and fails.
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 022) == 0;
}

bool alive(unsigned long long processId)
{
    // Only the low 32 bits are looked up, so 0x1000004D2 is tested as 1234. Zero must be refused
    // because getsid(0) answers for the calling process and would always succeed. getsid sends no
    // signal and gives -1 when no such process exists.
    const auto pid = static_cast<uint32_t>(processId & 0xffffffffu);
    return pid != 0 && pid <= static_cast<uint64_t>(KmoMaxProcessId()) && ::getsid(static_cast<pid_t>(pid)) != -1;
}

}  // namespace

// The returned map is built before the guard is released, so callers can walk it without holding
// the service lock.
FMap<unsigned int, FRef<AgentProcess>> KmoHostService::agents()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_mapAgents;
}

// Keeps one entry per session id. A repeated registration updates the entry in place and is logged
// only if address, user or process id changed. Null strings count as empty. Every call, changed or
// not, then tries the pending starts.
void KmoHostService::agentRegistered(const wchar_t* messageAddress, unsigned int sessionId, const wchar_t* user,
                                     unsigned long long processId)
{
    const FGStr<wchar_t> address(messageAddress != nullptr ? messageAddress : L"");
    const FGStr<wchar_t> name(user != nullptr ? user : L"");
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        long index = -1;
        if (!m_mapAgents.contains(sessionId, index)) {
            m_mapAgents.add(sessionId, FRef<AgentProcess>(new AgentProcess(static_cast<int>(sessionId), processId,
                                                                           name.c_str(), address.c_str())));
            FLogRecord record;
            record << "KmoHostService" << "Agent registered" << address << "user" << name << "session"
                   << static_cast<int>(sessionId) << "pid" << processId;
            addLogRecord(record);
        } else {
            AgentProcess& agent = *m_mapAgents[index].value;
            bool changed = false;
            if (!(agent.m_address == address)) {
                agent.m_address = address;
                changed = true;
            }
            if (!(agent.m_user == name)) {
                agent.m_user = name;
                changed = true;
            }
            if (agent.m_processId != processId) {
                agent.m_processId = processId;
                changed = true;
            }
            if (changed) {
                FLogRecord record;
                record << "KmoHostService" << "Updating agent registration " << address << " user" << name
                       << " session" << static_cast<int>(sessionId) << " pid" << processId;
                addLogRecord(record);
            }
        }
    }
    // Outside the lock: a pending start sends over the pipe or is held, and
    // the held starts' lock is never taken together with the service lock.
    executeKalmoRebootCommand();
    // Comes after the reboot start, so that a start held by that call is already waiting when the
    // held ones are delivered.
    deliverHeldLaunches();
}

// The session id finds the entry and the process id must match before it goes; address and user
// serve only the log. If an agent with pid 400 was replaced by one with pid 512, a late call from
// 400 leaves the entry of 512 in place.
void KmoHostService::agentUnregistered(const wchar_t* messageAddress, unsigned int sessionId, const wchar_t* user,
                                       unsigned long long processId)
{
    const FGStr<wchar_t> address(messageAddress != nullptr ? messageAddress : L"");
    const FGStr<wchar_t> name(user != nullptr ? user : L"");
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    long index = -1;
    FLogRecord record;
    if (!m_mapAgents.contains(sessionId, index)) {
        record << "KmoHostService" << "Agent to unregister not found" << address;
    } else if (m_mapAgents[index].value->m_processId == processId) {
        record << "KmoHostService" << "Agent unregistered" << address << "user" << name << "session"
               << static_cast<int>(sessionId) << "pid" << processId;
        m_mapAgents.il_removeAt(index);
    } else {
        record << "KmoHostService" << "Agent not unregistered, process id doesn't match" << address << "requested pid"
               << processId << "registered pid" << m_mapAgents[index].value->m_processId;
    }
    addLogRecord(record);
}

// Looks up exactly this session, with no fallback to another agent. An empty string means that
// none is registered or that its process is gone.
FGStr<wchar_t> KmoHostService::agentMessageAddress(unsigned int sessionId)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    long index = -1;
    if (m_mapAgents.contains(sessionId, index)) {
        const AgentProcess& agent = *m_mapAgents[index].value;
        // An agent that ended without unregistering still has its entry, so the process is checked
        // at each lookup. A dead entry is not removed here; it stays until it is unregistered or a
        // new registration overwrites it.
        if (alive(agent.m_processId)) {
            CNSDbgLog("Found agent '%S' for session: %d", agent.m_address.c_str(), static_cast<int>(sessionId));
            return agent.m_address;
        }
        CNSDbgLog("No agent running with process id: %ld for session: %d", static_cast<long>(agent.m_processId),
                  static_cast<int>(sessionId));
    } else {
        CNSDbgLog("No agent registered for session: %d", static_cast<int>(sessionId));
    }
    // Reached only when no usable agent was found; lists the whole registry in the debug log.
    long position = 0;
    for (const auto& entry : m_mapAgents) {
        CNSDbgLog("Agent: %ld key: %d, addr:%S", position++, static_cast<int>(entry.key), entry.value->m_address.c_str());
    }
    return FGStr<wchar_t>();
}

FGStr<wchar_t> KmoHostService::findAgentMessageAddress(unsigned int sessionId, const wchar_t* user)
{
    // 0xFFFFFFFF is the key of the session-less agent, which may be returned only after the user
    // check below, so it skips the direct lookup.
    if (sessionId != 0xFFFFFFFFu) {
        const FGStr<wchar_t> found = agentMessageAddress(sessionId);
        if (!found.isEmpty()) {
            return found;
        }
    }
    // The session-less agent serves only a launch for the user it runs as:
    // the console user's for the console session, else the user given.
    FGStr<wchar_t> wanted(user != nullptr ? user : L"");
    // For the console session the caller's user is replaced. Without a console session the name
    // becomes empty, and the check below refuses it.
    if (sessionId == 0xFFFFFFFFu) {
        const FRef<FSysInfoSession> console = m_platform.consoleLoginSession();
        wanted = console ? console->getProperty(L"WTSUserName") : FGStr<wchar_t>();
    }
    {
        // The lock covers only this check and is released before agentMessageAddress takes it
        // again.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        long index = -1;
        // The empty name has to be refused before the comparison: an agent registered with a null
        // user has an empty m_user and would otherwise match it.
        if (wanted.isEmpty() || wanted == L"loginwindow" || !m_mapAgents.contains(0xFFFFFFFFu, index) ||
            !(m_mapAgents[index].value->m_user == wanted)) {
            return FGStr<wchar_t>();
        }
    }
    return agentMessageAddress(0xFFFFFFFFu);
}

// Writer and reader both take the path from here, so they agree on the place.
std::string KmoHostService::relaunchRecordPath()
{
    std::string path = FSysRoot::path(RelaunchFolder).c_str();
    path += '/';
    path += RelaunchName;
    return path;
}

// The format is the decimal uid, a line break, then one line of parameters. "1000\n-a\n" gives uid
// 1000 and "-a"; "1000\n" is valid too, with an empty command line.
std::optional<KmoHostService::RelaunchRecord> KmoHostService::parseRelaunchRecord(const std::string& text)
{
    if (text.size() > MaxRelaunchRecord) {
        return std::nullopt;
    }
    const size_t newline = text.find('\n');
    // At least one and at most ten digits. Ten are enough for any 32-bit uid, and even 9999999999
    // fits the 64-bit sum, so the loop below cannot overflow before the range check.
    if (newline == std::string::npos || newline == 0 || newline > 10) {
        return std::nullopt;
    }
    unsigned long long uid = 0;
    for (size_t i = 0; i < newline; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        // For "501" the value goes 5, 50, 501.
        uid = uid * 10 + static_cast<unsigned long long>(text[i] - '0');
    }
    // (uid_t)-1 is no account.
    if (uid >= 0xFFFFFFFFull) {
        return std::nullopt;
    }
    std::string commandLine = text.substr(newline + 1);
    // Just one closing line break is dropped, and it may be absent. "1000\n-a\n\n" keeps a second
    // one and is refused below.
    if (!commandLine.empty() && commandLine.back() == '\n') {
        commandLine.pop_back();
    }
    // A zero byte would cut the parameters short where they are later passed on as a C string.
    if (commandLine.find('\n') != std::string::npos || commandLine.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    RelaunchRecord record;
    record.uid = static_cast<uid_t>(uid);
    record.commandLine = std::move(commandLine);
    return record;
}

// Writes a temporary file beside the record and renames it into place, so a reader sees the old
// record or the complete new one. False means that the new record was not put in place.
bool KmoHostService::writeRelaunchRecord(uid_t uid, const std::string& commandLine)
{
    std::string text = std::to_string(uid);
    text += '\n';
    text += commandLine;
    text += '\n';
    // The text goes through the reader's own parser first, so a command line with a line break, a
    // zero byte or too much length is refused now and not after the reboot.
    if (!parseRelaunchRecord(text)) {
        return false;
    }
    const std::string folder = FSysRoot::path(RelaunchFolder).c_str();
    if (!trustedFolder(folder, true)) {
        return false;
    }
    const std::string path = relaunchRecordPath();
    std::string temporary = path;
    temporary += ".new";
    ::unlink(temporary.c_str());
    // O_EXCL demands a new file, which is why a leftover of an earlier attempt is unlinked first.
    FUniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    if (fd < 0) {
        return false;
    }
    // The umask may have reduced the mode given to open; fchmod sets exactly 0600.
    // takeRelaunchRecord refuses a file with any group or other bits.
    bool written = ::fchmod(fd, 0600) == 0;
    // write may take only part: after 40 of 100 bytes the next round offers the remaining 60. An
    // interrupted call is repeated; any other error or a count of zero ends the loop as a failure.
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        written = count > 0;
        done += count > 0 ? static_cast<size_t>(count) : 0;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    written = written && ::fsync(fd) == 0;
    // close stands first in the condition so that it runs even after a failed write, and its own
    // error counts as well.
    written = file.close() == 0 && written;
    // The rename replaces whatever lies at the name, a link included, and
    // follows none.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<KmoHostService::RelaunchRecord> KmoHostService::takeRelaunchRecord()
{
    const std::string folder = FSysRoot::path(RelaunchFolder).c_str();
    const std::string path = relaunchRecordPath();
    if (!trustedFolder(folder, false)) {
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO lies at the name.
    const FUniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.get();
    if (fd < 0) {
        // A link at the name is no record, and goes.
        if (errno == ELOOP) {
            ::unlink(path.c_str());
        }
        return std::nullopt;
    }
    std::string text;
    struct stat status;
    // The checks use the open descriptor, so they apply to the very file that is read. If one
    // fails, text stays empty, which the parser refuses for lack of a line break.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 077) == 0 && status.st_size >= 0 &&
        static_cast<unsigned long long>(status.st_size) <= MaxRelaunchRecord) {
        // One byte more than the limit, so that a file which has grown since fstat and fills the
        // buffer is seen as too long by the parser instead of being cut to a valid length.
        char buffer[MaxRelaunchRecord + 1];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof(buffer));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0 || text.size() + static_cast<size_t>(count) > MaxRelaunchRecord + 1) {
                break;
            }
            text.append(buffer, static_cast<size_t>(count));
        }
    }
    // Taken once, whatever it held.
    ::unlink(path.c_str());
    return parseRelaunchRecord(text);
}

// Runs at every agent registration. Taking the record deletes it, so one record leads to one
// attempt at most.
void KmoHostService::executeKalmoRebootCommand()
{
    std::optional<RelaunchRecord> record;
    bool storeAskedWithoutCommandLine = false;
    {
        // Record and store entries are taken under the service lock; the block ends before the
        // launch, which must run without it.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        record = takeRelaunchRecord();
        // The shared store that every account reads and group kalmo writes
        // starts nothing: its entries only go.
        FAppSuiteConfig& preferences = m_platform.preferences();
        bool reboot = false;
        FGStr<wchar_t> commandLine;
        if (preferences.getData(L"Reboot", reboot) == 0) {
            preferences.clearData(L"Reboot");
        }
        const bool commandLineStored = preferences.getData(L"CommandLine", commandLine) == 0;
        if (commandLineStored) {
            preferences.clearData(L"CommandLine");
        }
        // What they asked for is still logged.
        storeAskedWithoutCommandLine = reboot && !commandLineStored;
    }
    if (!record) {
        FLogRecord log;
        log << (storeAskedWithoutCommandLine ? "KalmoDesk reboot requested but no commandline parameters found"
                                             : "KalmoDesk reboot not requested");
        addLogRecord(log);
        return;
    }
    PipePeerIdentity requester;
    requester.known = true;
    requester.uid = record->uid;
    // The record is already gone at this point, so a start refused here is dropped and not tried
    // again when its user reaches the console later.
    if (!isConsoleUser(requester)) {
        FLogRecord log;
        log << "KmoHostService" << "KalmoDesk reboot requested by another user than the console user"
            << static_cast<unsigned int>(record->uid);
        addLogRecord(log);
        return;
    }
    const FGStr<wchar_t> parameters = widenBytes(record->commandLine);
    FLogRecord log;
    log << "Relaunching KalmoDesk after reboot with params" << parameters;
    addLogRecord(log);
    // 0xFFFFFFFF is the value findAgentMessageAddress treats as the console session, in line with
    // the console user check above.
    launchKalmoClient(parameters.c_str(), 0xFFFFFFFFu, nullptr);
}

}  // namespace FSpace
