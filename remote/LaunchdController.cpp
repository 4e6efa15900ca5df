/*
 * Lists processes in the text form of ps, finds services and applications in that text, and
 * starts, stops or restarts systemd units by running systemctl. Process queries share one path:
 * processList builds text from /proc, parseProcessList filters it and splits it back into
 * LCProcessInfo values, and the stopping methods act on the pids found. Commands that change a
 * unit go through executeTask, which judges success by silence on the error output, not by exit
 * status. FSysRoot supplies the file paths, so a root prefix redirects /proc, /etc and the tool
 * itself. Starting a unit that is already active fails with the words "already loaded", and
 * callers search for exactly those words.
 */
#include "LaunchdController.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CNSLog.h"
#include "FSysInfoSession.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"
#include "KmoChildProcess.h"

namespace FSpace {

namespace {

constexpr size_t MaxPasswd = 4 * 1024 * 1024;
// These bounds hold when login.defs is missing or has no usable UID_MIN or UID_MAX line.
constexpr long DefaultUidMin = 1000;
constexpr long DefaultUidMax = 60000;
// The pwd text of one account: name, password, gecos, home and shell.
constexpr size_t PasswdBuffer = 16384;

std::mutex g_pwentLock;  // getpwent's cursor is process-wide

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Text made only of blanks comes out empty, because begin then meets end.
std::string trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

size_t firstBlank(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (blank(text[i])) {
            return i;
        }
    }
    return std::string::npos;
}

// At most limit bytes of a file; empty when it cannot be opened.
std::string readBounded(const std::string& path, size_t limit)
{
    std::string text;
    const FUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file or a real error stops here and keeps what has arrived so far; an
            // interrupted read goes round the loop again.
            break;
        }
    }
    return text;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) {
            out += ' ';
        }
        out += word;
    }
    return out;
}

// "42" at width 5 becomes three spaces and "42". Longer text is returned whole, so a wide pid
// shifts its line but never loses digits.
std::string rightAligned(const std::string& text, size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// ps shows control characters as "?": a line break in arguments must not
// start a line of its own.
void sanitize(std::string& text)
{
    for (char& c : text) {
        // The cast keeps bytes from 0x80 up out of the range below: as a signed char they would be
        // negative, and UTF-8 names would turn into question marks.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
}

// The value of a "Key:\tvalue" line of a status text; none without it.
std::optional<std::string> statusField(const std::string& status, const char* key)
{
    const size_t keyLength = std::strlen(key);
    for (size_t at = 0; at < status.size();) {
        size_t end = status.find('\n', at);
        if (end == std::string::npos) {
            end = status.size();
        }
        // The colon must follow the key directly, so a longer key with the same start does not
        // match. For "Uid:\t1000\t1000" the result starts right after the colon, with its leading
        // tab still in place.
        if (end - at > keyLength && status.compare(at, keyLength, key) == 0 && status[at + keyLength] == ':') {
            return status.substr(at + keyLength + 1, end - at - keyLength - 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

// At most ten digits are let through, so a later strtol or strtoul fits a 64-bit long without
// overflow. A sign, a slash or an empty text fails.
bool digitsOnly(const std::string& text)
{
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The account of a uid; empty when there is none. Under a root prefix the
// root's passwd decides, as for the local users.
std::string accountName(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(PasswdBuffer);
    if (!FSysRoot::prefix().isEmpty()) {
        std::string name;
        FILE* file = std::fopen(FSysRoot::path("/etc/passwd").c_str(), "re");
        while (file != nullptr && name.empty()) {
            const int error = ::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found);
            if (error == ERANGE) {
                continue;
            }
            if (error != 0 || found == nullptr) {
                break;
            }
            if (found->pw_uid == uid && found->pw_name != nullptr) {
                // A name is cut at 254 bytes. A passwd file that cannot be opened skips this loop
                // and gives the same empty name as an unknown uid.
                name.assign(found->pw_name, strnlen(found->pw_name, 254));
            }
        }
        if (file != nullptr) {
            std::fclose(file);
        }
        return name;
    }
    // The reentrant lookup works in this call's own buffer, so it needs no lock, unlike the walk
    // over all accounts in getLocalUsers.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return std::string();
    }
    return std::string(found->pw_name, strnlen(found->pw_name, 254));
}

// The text's number when it is one, as the tools' user arguments are.
long numberOf(const char* text)
{
    // Null and text without a leading number both give 0, which is also root's uid. The start and
    // stop methods take 0 to mean "no particular user".
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

// Rebuilds the list line of one pid from its current state and searches it as parseProcessList
// does, so both agree on what a match is. A process that has gone has no status text, hence no
// line and no match.
bool lineShowsMatch(const std::string& pid, const std::string& name)
{
    const std::string dir = std::string(FSysRoot::path("/proc").c_str()) + "/" + pid;
    const std::optional<std::string> line =
        LaunchdController::processLine(pid, readBounded(dir + "/cmdline", LaunchdController::MaxCmdline),
                                       readBounded(dir + "/status", LaunchdController::MaxStatus),
                                       readBounded(dir + "/comm", LaunchdController::MaxComm));
    return line && line->find(name) != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// LCProcessInfo

LCProcessInfo::LCProcessInfo(std::string pid, std::string userId, std::string command)
    : m_pid(std::move(pid)), m_userId(std::move(userId)), m_command(std::move(command))
{
}

// Only the source is locked: no other thread can reach an object that is still being constructed.
LCProcessInfo::LCProcessInfo(const LCProcessInfo& other)
{
    std::lock_guard<std::mutex> guard(other.m_lock);
    m_pid = other.m_pid;
    m_userId = other.m_userId;
    m_command = other.m_command;
}

LCProcessInfo& LCProcessInfo::operator=(const LCProcessInfo& other)
{
    if (this != &other) {
        // The copy is taken under the other object's lock, which is released before this object's
        // lock is taken. Two threads assigning a to b and b to a therefore cannot deadlock.
        const LCProcessInfo copy(other);
        std::lock_guard<std::mutex> guard(m_lock);
        m_pid = copy.m_pid;
        m_userId = copy.m_userId;
        m_command = copy.m_command;
    }
    return *this;
}

// All three fields change under one lock, so a concurrent copy or description never sees the pid
// of one process with the command of another. The single setters give no such guarantee across
// fields.
void LCProcessInfo::initWith(std::string pid, std::string userId, std::string command)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pid = std::move(pid);
    m_userId = std::move(userId);
    m_command = std::move(command);
}

// Returns a copy made under the lock; a reference would let the caller read while a setter writes.
std::string LCProcessInfo::pid() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pid;
}

std::string LCProcessInfo::userId() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_userId;
}

std::string LCProcessInfo::command() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_command;
}

void LCProcessInfo::setPid(std::string value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pid = std::move(value);
}

void LCProcessInfo::setUserId(std::string value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_userId = std::move(value);
}

void LCProcessInfo::setCommand(std::string value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_command = std::move(value);
}

std::string LCProcessInfo::description() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::string out = "pid_";
    out += m_pid;
    out += ", uid=";
    out += m_userId;
    out += ", cmd=";
    out += m_command;
    return out;
}

// ---------------------------------------------------------------------------
// The process list

std::string LaunchdController::processListHeader()
{
    // The titles sit over the columns of processLine: five characters for the pid, a space, five
    // for the uid, a space, then the command.
    return "  PID   UID COMMAND";
}

// Formats one process as a ps line, or gives nothing when the status has no readable Uid line, as
// for a process that has just ended. Pid "42", uids "1000 1000" and the command line
// "/usr/bin/x\0-a\0" give "   42  1000 /usr/bin/x -a".
std::optional<std::string> LaunchdController::processLine(const std::string& pid, const std::string& cmdline,
                                                          const std::string& status, const std::string& comm)
{
    const std::optional<std::string> uids = statusField(status, "Uid");
    if (!uids) {
        return std::nullopt;
    }
    // Real, effective, saved and file-system uid.
    const char* cursor = uids->c_str();
    char* end = nullptr;
    // The real uid is parsed only to step over it. An end pointer that has not moved means there
    // was no number, which a returned 0 alone could not tell from root.
    std::strtoul(cursor, &end, 10);
    if (end == cursor) {
        return std::nullopt;
    }
    cursor = end;
    // The second number, the effective uid, is the one shown and later compared with a caller's
    // userId.
    const unsigned long effective = std::strtoul(cursor, &end, 10);
    if (end == cursor || effective > 0xffffffffUL) {
        return std::nullopt;
    }
    std::string command;
    size_t length = cmdline.size();
    // The arguments in cmdline each end with a NUL. The trailing ones go first, so that the
    // replacement below puts spaces only between arguments: "a\0b\0" becomes "a b".
    while (length > 0 && cmdline[length - 1] == '\0') {
        --length;
    }
    if (length > 0) {
        command.assign(cmdline, 0, length);
        std::replace(command.begin(), command.end(), '\0', ' ');
    } else {
        // Without a command line the short name is shown in brackets: "kthreadd\n" becomes
        // "[kthreadd]". Zombies also come this way, since their command line is empty.
        std::string name = comm.substr(0, std::min(comm.size(), MaxComm));
        if (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        command = "[" + name + "]";
        const std::optional<std::string> state = statusField(status, "State");
        // The value begins with a tab, as in "\tZ (zombie)", so it is trimmed before its first
        // letter is tested.
        if (state && trimmed(*state).rfind('Z', 0) == 0) {
            command += " <defunct>";
        }
    }
    // This must come after the NULs have become spaces; otherwise each argument separator would
    // turn into a question mark.
    sanitize(command);
    std::string line = rightAligned(pid, 5);
    line += ' ';
    line += rightAligned(std::to_string(effective), 5);
    line += ' ';
    line += command;
    return line;
}

// Takes a fresh snapshot on each call. If /proc cannot be opened, the text is the header line
// alone.
std::string LaunchdController::processList()
{
    const std::string proc = FSysRoot::path("/proc").c_str();
    std::vector<unsigned long> pids;
    if (DIR* dir = ::opendir(proc.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (digitsOnly(entry->d_name)) {
                pids.push_back(std::strtoul(entry->d_name, nullptr, 10));
            }
        }
        ::closedir(dir);
    }
    // Sorted as numbers, so 9 comes before 10. restartService takes the first match and thereby
    // the lowest matching pid.
    std::sort(pids.begin(), pids.end());
    std::string text = processListHeader();
    text += '\n';
    for (const unsigned long each : pids) {
        const std::string pid = std::to_string(each);
        const std::string dir = proc + "/" + pid;
        // A process that ends during the scan is left out. The name is
        // read only for a process without command line (a kernel thread).
        const std::string cmdline = readBounded(dir + "/cmdline", MaxCmdline);
        // A command line of NULs alone counts as none, just as in processLine. The two tests must
        // agree, or such a process would be shown as "[]".
        const bool named = cmdline.find_first_not_of('\0') != std::string::npos;
        const std::optional<std::string> line =
            processLine(pid, cmdline, readBounded(dir + "/status", MaxStatus),
                        named ? std::string() : readBounded(dir + "/comm", MaxComm));
        if (line) {
            text += *line;
            text += '\n';
        }
    }
    return text;
}

// Turns list text back into records; a null pattern or userId switches that filter off. The
// pattern is a plain substring of the whole line, so it can match the pid and uid columns or any
// argument, not just the program name.
std::vector<LCProcessInfo> LaunchdController::parseProcessList(const std::string& text, const char* pattern,
                                                               const char* userId)
{
    std::vector<LCProcessInfo> found;
    found.reserve(3);
    // The bound includes text.size(), so text ending in a line break yields one last empty line,
    // which is dropped for having no columns. The step to end + 1 then ends the loop.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (pattern != nullptr && line.find(pattern) == std::string::npos) {
            continue;
        }
        // Traced for "   42  1000 /usr/bin/x -a": the trimmed line splits into pid "42" and the
        // rest "1000 /usr/bin/x -a", which splits again into uid "1000" and command "/usr/bin/x
        // -a".
        const std::string whole = trimmed(line);
        const size_t split = firstBlank(whole);
        if (split == std::string::npos) {
            continue;
        }
        const std::string pid = whole.substr(0, split);
        const std::string rest = trimmed(whole.substr(split + 1));
        const size_t second = firstBlank(rest);
        if (second == std::string::npos) {
            CNSLog("Unexpected output line of ps command: %s", line.c_str());
            continue;
        }
        const std::string uid = rest.substr(0, second);
        if (userId != nullptr && uid != userId) {
            continue;
        }
        found.emplace_back(pid, uid, rest.substr(second + 1));
    }
    return found;
}

// The result is a snapshot: a process may end and its pid pass to another before the caller acts
// on it. signalIfStillShown checks again for that reason.
std::vector<LCProcessInfo> LaunchdController::findRunningProcessesMatching(const char* pattern,
                                                                           const char* userId) const
{
    return parseProcessList(processList(), pattern, userId);
}

// ---------------------------------------------------------------------------
// Sessions and accounts

std::optional<std::vector<LCProcessInfo>> LaunchdController::getLoginSessionInfo() const
{
    std::vector<FLogindSession> sessions;
    std::string active;
    std::vector<LCProcessInfo> found;
    if (FLogindSessions::read(sessions, active)) {
        for (const FLogindSession& session : sessions) {
            if (!session.graphical()) {
                continue;
            }
            // A greeter session is reported as uid 0 whatever account it runs under, so passing
            // this uid on to startAgent selects the setup for all users, not one user's manager.
            const std::string uid = session.sessionClass == "greeter" ? "0" : std::to_string(session.uid);
            found.emplace_back(std::to_string(session.leader), uid,
                               (session.service.empty() ? std::string("logind") : session.service) + " session " +
                                   session.id);
        }
    }
    // A failed read and a machine without graphical sessions give the same empty optional, so a
    // caller that gets a list can rely on at least one entry.
    if (found.empty()) {
        return std::nullopt;
    }
    std::string list;
    for (const LCProcessInfo& each : found) {
        list += list.empty() ? "" : ", ";
        list += each.description();
    }
    CNSLog("Login sessions: %s", list.c_str());
    return found;
}

// Overwrites a bound only when a usable line is found, so the caller must set the defaults
// beforehand. If a key occurs twice, the last line wins.
void LaunchdController::readLoginDefs(const std::string& text, long& uidMin, long& uidMax)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = trimmed(text.substr(at, end - at));
        at = end + 1;
        const size_t split = firstBlank(line);
        if (line.empty() || line[0] == '#' || split == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, split);
        const std::string value = trimmed(line.substr(split + 1));
        // The whole rest of the line must be digits: "UID_MIN  1000" is accepted, while a negative
        // number or a value followed by a remark leaves the bound as it was.
        if ((key != "UID_MIN" && key != "UID_MAX") || !digitsOnly(value)) {
            continue;
        }
        const long number = std::strtol(value.c_str(), nullptr, 10);
        (key == "UID_MIN" ? uidMin : uidMax) = number;
    }
}

std::map<std::string, long> LaunchdController::usersFromPasswd(const std::string& text, long uidMin, long uidMax)
{
    std::map<std::string, long> users;
    if (text.empty()) {
        return users;
    }
    // The stream is opened for reading only, so casting away const lets nothing write into the
    // caller's string. The text must outlive the stream.
    FILE* file = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (file == nullptr) {
        return users;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(PasswdBuffer);
    for (;;) {
        const int error = ::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            continue;  // an overlong entry is passed over
        }
        if (error != 0 || found == nullptr) {
            break;
        }
        const long uid = static_cast<long>(found->pw_uid);
        // Both bounds are inclusive. With 1000 to 60000, uid 1000 is kept, while 0 and 65534 are
        // left out, as are names starting with an underscore.
        if (found->pw_name == nullptr || found->pw_name[0] == '\0' || found->pw_name[0] == '_' || uid < uidMin ||
            uid > uidMax) {
            continue;
        }
        users[std::string(found->pw_name, strnlen(found->pw_name, 254))] = uid;
    }
    std::fclose(file);
    return users;
}

std::map<std::string, long> LaunchdController::getLocalUsers() const
{
    long uidMin = DefaultUidMin;
    long uidMax = DefaultUidMax;
    readLoginDefs(readBounded(FSysRoot::path("/etc/login.defs").c_str(), MaxDefinitions), uidMin, uidMax);
    // Without a prefix the system's own account lookup is used, which can know accounts from
    // sources other than /etc/passwd. With a prefix only the passwd file of that root counts.
    if (FSysRoot::prefix().isEmpty()) {
        std::map<std::string, long> users;
        // Held from setpwent to endpwent: a second walk in between would rewind the shared cursor
        // or take entries away from this one.
        std::lock_guard<std::mutex> guard(g_pwentLock);
        ::setpwent();
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(PasswdBuffer);
        while (::getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
            const long uid = static_cast<long>(found->pw_uid);
            if (found->pw_name != nullptr && found->pw_name[0] != '\0' && found->pw_name[0] != '_' &&
                uid >= uidMin && uid <= uidMax) {
                users[found->pw_name] = uid;
            }
        }
        ::endpwent();
        return users;
    }
    return usersFromPasswd(readBounded(FSysRoot::path("/etc/passwd").c_str(), MaxPasswd), uidMin, uidMax);
}

// ---------------------------------------------------------------------------
// Tools

std::string LaunchdController::systemctlPath()
{
    return FSysRoot::path("/usr/bin/systemctl").c_str();
}

// Which of the two files exists also tells stopSystemService whether a label is a user unit or a
// system unit.
std::string LaunchdController::jobFile(bool user, const std::string& label)
{
    return std::string(FSysRoot::path(user ? "/etc/systemd/user" : "/etc/systemd/system").c_str()) + "/" + label +
           ".service";
}

// Runs argv[0] with the remaining words and returns 0 only if nothing arrives on the error output.
// Even a mere warning gives -1, while a silent failure passes as success. On success errorText is
// cleared, so no older message stays in it.
int LaunchdController::executeTask(const std::vector<std::string>& argv, std::string* errorText) const
{
    const std::string program = argv.empty() ? std::string() : argv[0];
    KmoChildProcess child;
    // With an empty argv the offset stays 0, since stepping past begin() of an empty vector is
    // undefined.
    const int started =
        child.start(program, std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()),
                    KmoChildProcess::Output::Error);
    std::string text;
    if (started != 0) {
        text = std::strerror(started);
    } else {
        // The output is read before the wait: a child that fills the pipe while nobody reads would
        // never end.
        text = child.readOutput(512, MaxToolError);
        child.waitForEnd();
    }
    if (!text.empty()) {
        CNSLog("Task %s returned error: %s", program.c_str(), text.c_str());
        if (errorText != nullptr) {
            *errorText = text;
        }
        return -1;
    }
    if (errorText != nullptr) {
        errorText->clear();
    }
    return 0;
}

int LaunchdController::runSystemctl(const std::vector<std::string>& words, std::string* errorText) const
{
    // --quiet matters for the result, not just for the log: notes such as those about created
    // symlinks would otherwise reach the error output and make executeTask report a failure.
    std::vector<std::string> argv{systemctlPath(), "--quiet"};
    argv.insert(argv.end(), words.begin(), words.end());
    return executeTask(argv, errorText);
}

// The manager words select whose units are asked: an empty list means the system manager, the
// words from userManager one user's manager. A systemctl that cannot be started counts as "not
// active".
bool LaunchdController::isActive(const std::vector<std::string>& manager, const std::string& unit) const
{
    // The state as printed, not the exit status: the daemon ignores SIGCHLD,
    // so the system reaps its children before any status can be read.
    std::vector<std::string> words = manager;
    words.push_back("is-active");
    words.push_back(unit);
    KmoChildProcess child;
    if (child.start(systemctlPath(), words, KmoChildProcess::Output::Joined) != 0) {
        return false;
    }
    const std::string text = child.readOutput(512, MaxToolError);
    child.waitForEnd();
    // Only the first line is compared, and as a whole word, so "inactive" does not pass for
    // "active". A unit that is still "activating" counts as not active.
    const std::string state = trimmed(text.substr(0, text.find('\n')));
    return state == "active" || state == "reloading" || state == "refreshing";
}

bool LaunchdController::userManager(const char* userId, std::vector<std::string>& manager,
                                    std::string* errorInfo) const
{
    // userId must not be null here, as the error text below appends it; stopSystemService and
    // startAgent test it first. On failure manager is left unchanged.
    const std::string name = accountName(static_cast<uid_t>(numberOf(userId)));
    if (name.empty()) {
        const std::string text = std::string("No user for uid ") + userId;
        CNSLog("%s", text.c_str());
        if (errorInfo != nullptr) {
            *errorInfo = text;
        }
        return false;
    }
    // For an account "user1" this gives --user -M user1@, which reaches that user's manager on the
    // local machine. These words must come before the verb.
    manager = {"--user", "-M", name + "@"};
    return true;
}

// Only the status agent depends on a graphical session; other labels pass without the sessions
// being read. A failed read counts as having no session.
bool LaunchdController::sessionTypeAllows(const std::string& label, const char* userId, std::string* errorInfo) const
{
    if (label != StatusAgentLabel) {
        return true;
    }
    std::vector<FLogindSession> sessions;
    std::string active;
    const uint32_t uid = static_cast<uint32_t>(numberOf(userId));
    if (FLogindSessions::read(sessions, active)) {
        for (const FLogindSession& session : sessions) {
            if (session.uid == uid && session.graphical() && session.sessionClass != "greeter") {
                return true;
            }
        }
    }
    const std::string text = std::string("No graphical session for uid ") + userId;
    CNSLog("%s", text.c_str());
    if (errorInfo != nullptr) {
        *errorInfo = text;
    }
    return false;
}

void LaunchdController::pause(std::chrono::milliseconds span) const
{
    std::this_thread::sleep_for(span);
}

int LaunchdController::stopSystemService(const std::string& label, const char* pid, const char* userId,
                                         std::string* errorInfo) const
{
    // Becomes -1 when a unit file exists but systemctl did not do the job. It then stays -1 even
    // if the kill below works; a failed kill replaces it with errno. Without a unit file a
    // successful kill returns 0.
    int result = 0;
    const std::string unit = label + ".service";
    struct stat info{};
    // The user unit wins when both files exist, because the system path is then not looked at.
    const bool user = ::stat(jobFile(true, label).c_str(), &info) == 0;
    const bool system = !user && ::stat(jobFile(false, label).c_str(), &info) == 0;
    if (!user && !system) {
        CNSLog("No plist file found for: %s", label.c_str());
    } else {
        std::vector<std::string> words;
        bool ready = true;
        if (userId == nullptr || numberOf(userId) == 0) {
            // The global disable changes what user managers start later and ends no running
            // instance, whereas --now also stops the system unit at once.
            words = user ? std::vector<std::string>{"--global", "disable", unit}
                         : std::vector<std::string>{"disable", "--now", unit};
        } else if ((ready = userManager(userId, words, errorInfo) && sessionTypeAllows(label, userId, errorInfo))) {
            // words already holds the user manager's selection, so the full command reads --user
            // -M name@ stop unit.
            words.push_back("stop");
            words.push_back(unit);
        }
        if (ready) {
            std::vector<std::string> shown{"--quiet"};
            shown.insert(shown.end(), words.begin(), words.end());
            CNSLog("Stopping service: %s, args:%s", label.c_str(), joined(shown).c_str());
            if (runSystemctl(words, errorInfo) == 0) {
                return 0;
            }
        }
        result = -1;
    }
    const long number = numberOf(pid);
    // kill takes 0 and negative numbers as process groups, and 1 is init, so none of these may
    // reach it. A null or non-numeric pid arrives here as 0.
    if (number < 2) {
        CNSLog("Can't stop service:%s, plist file not found and no PID available", label.c_str());
        return 3;
    }
    if (::kill(static_cast<pid_t>(number), SIGKILL) != 0) {
        result = errno;
        CNSLog("Failed to kill process, error: %d", result);
    }
    CNSLog("Terminating process: %ld", number);
    return result;
}

int LaunchdController::removeService(const std::string& label) const
{
    // The socket is stopped together with the service, since a socket left listening could start
    // the service again on the next connection. Nothing is disabled, so both may come back at the
    // next boot.
    const std::vector<std::string> words{"stop", label + ".socket", label + ".service"};
    CNSLog("Stopping service: %s, args:--quiet %s", label.c_str(), joined(words).c_str());
    std::string text;
    const int result = runSystemctl(words, &text);
    if (result != 0) {
        CNSLog("Failed to stop service: %s, error: %d", label.c_str(), result);
    }
    return result;
}

int LaunchdController::executeStartTaskForDaemon(const std::string& label, std::string* errorInfo) const
{
    const std::string unit = label + ".service";
    const std::vector<std::string> words{"enable", "--now", unit};
    CNSLog("Loading service: %s, cmd = %s, args: --quiet %s", jobFile(false, label).c_str(), systemctlPath().c_str(),
           joined(words).c_str());
    if (isActive({}, unit)) {
        // startDaemon and startAgent search for "already loaded"; changing this wording would
        // break the automatic restart.
        const std::string text = unit + " already loaded";
        CNSLog("Task %s returned error: %s", systemctlPath().c_str(), text.c_str());
        if (errorInfo != nullptr) {
            *errorInfo = text;
        }
        return -1;
    }
    // systemd works from its loaded copy of the unit files, so a new or changed file must be
    // reloaded before it is enabled.
    if (const int reload = runSystemctl({"daemon-reload"}, errorInfo)) {
        return reload;
    }
    return runSystemctl(words, errorInfo);
}

int LaunchdController::restartService(const std::string& label, std::string* errorInfo) const
{
    const std::vector<LCProcessInfo> running = findRunningProcessesMatching("com.kalmo.remote", nullptr);
    // Takes the part after the last dot, or the whole label without one: "a.b.agent" gives
    // "agent". This tells one service from others whose lines contain the same common prefix.
    const std::string name = label.substr(label.rfind('.') == std::string::npos ? 0 : label.rfind('.') + 1);
    const LCProcessInfo* picked = nullptr;
    for (const LCProcessInfo& each : running) {
        if (each.command().find(name) != std::string::npos) {
            // The pointer refers into running, which must stay unchanged until the stop below has
            // used it.
            picked = &each;
            break;
        }
    }
    CNSLog("Restarting service: %s", label.c_str());
    if (picked != nullptr) {
        const int stopped = stopSystemService(label, picked->pid().c_str(), picked->userId().c_str(), errorInfo);
        // A failed stop does not end the restart. Its text is logged and then cleared, so the
        // caller sees only the outcome of the start.
        if (stopped != 0) {
            CNSLog("Can't stop service for restart, error %d, details: %s", stopped,
                   errorInfo != nullptr ? errorInfo->c_str() : "");
            if (errorInfo != nullptr) {
                errorInfo->clear();
            }
        }
        pause(m_timing.restartWait);
    }
    return executeStartTaskForDaemon(label, errorInfo);
}

int LaunchdController::startDaemon(const std::string& label, std::string* errorInfo) const
{
    // A local text is used because the search below must work even when the caller passes no
    // errorInfo.
    std::string scratch;
    scratch.reserve(512);
    int result = executeStartTaskForDaemon(label, &scratch);
    // An active unit turns the start into a restart, tried once. If the unit is still active after
    // that, the caller receives the "already loaded" text and -1.
    if (scratch.find("already loaded") != std::string::npos) {
        scratch.clear();
        result = restartService(label, &scratch);
    }
    if (errorInfo != nullptr) {
        *errorInfo = scratch;
    }
    return result;
}

int LaunchdController::startAgent(const std::string& label, const char* userId, const char* sessionPid,
                                  std::string* errorInfo) const
{
    (void)sessionPid;  // systemd needs no session's process to run as the user
    const std::string unit = label + ".service";
    std::string scratch;
    scratch.reserve(512);
    int result = 0;
    if (userId != nullptr && numberOf(userId) != 0) {
        std::vector<std::string> manager;
        // The order matters: the first call fills manager, and its failure skips the session test,
        // so scratch keeps the first reason.
        if (!userManager(userId, manager, &scratch) || !sessionTypeAllows(label, userId, &scratch)) {
            result = -1;
        } else {
            std::vector<std::string> words = manager;
            words.push_back("start");
            words.push_back(unit);
            CNSLog("Loading agent: %s, cmd = %s, args: --quiet %s", jobFile(true, label).c_str(),
                   systemctlPath().c_str(), joined(words).c_str());
            // The query, the reload and the start all address the same user's manager; asking the
            // system manager would say nothing about this unit.
            if (isActive(manager, unit)) {
                scratch = unit + " already loaded";
                CNSLog("Task %s returned error: %s", systemctlPath().c_str(), scratch.c_str());
                result = -1;
            } else {
                std::vector<std::string> reload = manager;
                reload.push_back("daemon-reload");
                result = runSystemctl(reload, &scratch);
                if (result == 0) {
                    result = runSystemctl(words, &scratch);
                }
            }
        }
    } else {
        // Without a particular user the agent is enabled for all user managers. This starts
        // nothing in sessions that are already running.
        const std::vector<std::string> words{"--global", "enable", unit};
        CNSLog("Loading agent: %s, cmd = %s, args: --quiet %s", jobFile(true, label).c_str(), systemctlPath().c_str(),
               joined(words).c_str());
        result = runSystemctl(words, &scratch);
    }
    if (errorInfo != nullptr) {
        *errorInfo = scratch;
    }
    // An agent that already runs is reported as -201 rather than restarted, so callers can tell it
    // from a real failure, which gives -1.
    return scratch.find("already loaded") != std::string::npos ? -201 : result;
}

std::vector<LCProcessInfo> LaunchdController::liveMatches(const std::string& name) const
{
    // An instance that has ended but is not yet reaped runs no more.
    std::vector<LCProcessInfo> live;
    const std::string proc = FSysRoot::path("/proc").c_str();
    for (const LCProcessInfo& each : findRunningProcessesMatching(name.c_str(), nullptr)) {
        const std::optional<std::string> state =
            statusField(readBounded(proc + "/" + each.pid() + "/status", MaxStatus), "State");
        // A process whose state cannot be read still counts as live. If it ended after the scan,
        // the next scan no longer lists it.
        if (!state || trimmed(*state).rfind('Z', 0) != 0) {
            live.push_back(each);
        }
    }
    return live;
}

// Asks with SIGTERM, polls, then uses SIGKILL on what is left, and returns whether nothing
// matching remains; true also if nothing ran. The name is searched in the whole process line, so a
// short name can hit unrelated processes that mention it in their arguments.
bool LaunchdController::stopAllInstancesOfApp(const std::string& name) const
{
    for (const LCProcessInfo& each : liveMatches(name)) {
        signalIfStillShown(each.pid(), name, SIGTERM);
    }
    std::vector<LCProcessInfo> left = liveMatches(name);
    // The wait ends as soon as nothing is left and lasts at most quitPolls times quitPoll, plus
    // the time of the scans.
    for (int poll = 0; !left.empty() && poll < m_timing.quitPolls; ++poll) {
        pause(m_timing.quitPoll);
        left = liveMatches(name);
    }
    if (!left.empty()) {
        CNSLog("Failed to quit app '%s' gracefully. Trying killall...", name.c_str());
        int status = 0;
        std::vector<pollfd> killed;
        for (const LCProcessInfo& each : left) {
            int pidfd = -1;
            const int error = signalIfStillShown(each.pid(), name, SIGKILL, &pidfd);
            // Only the first error is kept for the log; the remaining processes are still
            // signalled.
            if (error != 0 && status == 0) {
                status = error;
            }
            if (pidfd >= 0) {
                killed.push_back({pidfd, POLLIN, 0});
            }
        }
        CNSLog("Killall task returned: %d", status);
        // A killed process needs a moment to end: its descriptor says when.
        const auto until = std::chrono::steady_clock::now() + m_timing.afterKill;
        for (pollfd& each : killed) {
            for (;;) {
                // All processes share one deadline, and each gets only the time that remains, so
                // many slow ones do not add up their waits.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                // A pidfd becomes readable when its process ends. Only an interrupted poll is
                // repeated, with the remaining time worked out anew.
                if (left.count() <= 0 || ::poll(&each, 1, static_cast<int>(left.count())) != -1 || errno != EINTR) {
                    break;
                }
            }
            ::close(each.fd);
        }
        // The answer comes from a new scan, not from the polls, so an instance started in the
        // meantime counts as well.
        left = liveMatches(name);
    }
    if (!left.empty()) {
        CNSLog("Giving up stopping application: %s", name.c_str());
    }
    return left.empty();
}

// Returns 0 when the signal was sent, and also when the process is gone or its line no longer
// shows the name, since nothing is left to do then. Other failures return errno.
int LaunchdController::signalIfStillShown(const std::string& pid, const std::string& name, int signal,
                                          int* pidfdOut) const
{
    if (!digitsOnly(pid)) {
        return 0;
    }
    // The descriptor holds the process: its pid cannot pass to another
    // between the check of its line and the signal.
    FUniqueFd owned(static_cast<int>(::syscall(SYS_pidfd_open, std::strtol(pid.c_str(), nullptr, 10), 0)));
    const int pidfd = owned.get();
    if (!owned) {
        return errno == ESRCH ? 0 : errno;
    }
    int error = 0;
    if (lineShowsMatch(pid, name) && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0) {
        error = errno == ESRCH ? 0 : errno;
    }
    if (pidfdOut != nullptr) {
        *pidfdOut = owned.release();
    }
    return error;
}

bool LaunchdController::rebootSystem() const
{
    pause(m_timing.beforeReboot);
    sd_bus* bus = nullptr;
    int result = sd_bus_open_system(&bus);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (result >= 0) {
        // The boolean argument 0 tells logind not to ask anyone for authorization, so a missing
        // permission fails at once.
        result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "Reboot", &error, nullptr, "b", 0);
    }
    if (result < 0) {
        // error.message is set only when the call itself failed with a bus error. If the bus could
        // not be opened, the negative errno in result supplies the text.
        CNSLog("Reboot command failed: %s",
               error.message != nullptr ? error.message : std::strerror(-result));
    }
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    // True means that logind accepted the request; the shutdown itself may still be under way.
    return result >= 0;
}

}  // namespace FSpace
