/*
 * Carries a restart record through a private file, checks and replaces a program file, and waits
 * for a process to end. A record goes through writeUpdateRestartRecord to text and
 * storeUpdateRestartRecord to a path; takeUpdateRestartRecord turns that path back into bytes,
 * once, for parseUpdateRestartRecord. The program functions stand apart from the record:
 * replaceProgramFile does not look at the bytes it installs, so isProgramForThisMachine has to be
 * asked first. Failures come back as false or an empty optional, with the reason in the caller's
 * string where there is one.
 */
#include "UpdateRestart.h"

#include "PrefsPlist.h"
#include "FUniqueFd.h"
#include "PrivateFiles.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace FSpace::Client {

namespace {

// Writes a new file (never an existing one, never through a link).
bool writeNewFile(const std::string& path, const std::string& text, std::string* error)
{
    FUniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    if (fd < 0) {
        *error = errnoText(path);
        return false;
    }
    // The fsync makes a failure to reach the disk count as a failed write. The error text is made
    // before the close and unlink below, which can change errno.
    const bool ok = writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    if (!ok)
        *error = errnoText(path);
    file.reset();
    // A partial file must not stay: O_EXCL would make the next attempt at this path fail.
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}

// A folder of this user's alone: made 0700, or an existing one that is
// already so (not a link).
bool privateFolder(const std::string& path, std::string* error)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errnoText(path);
        return false;
    }
    // EEXIST says only that the name is taken, so type, owner and mode are checked for new and
    // existing folders alike. lstat looks at a link itself, which is then no directory; mode 0750
    // is refused because 0750 & 077 is not zero.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        *error = path + ": not a private folder of this user";
        return false;
    }
    return true;
}

std::optional<std::string> textOf(const PrefsValue& root, const char* key)
{
    const PrefsValue* value = root.find(key);
    return value ? PrefsPlist::text(*value) : std::nullopt;
}

}  // namespace

std::string writeUpdateRestartRecord(const UpdateRestartRecord& record)
{
    // clientPassword is not among the keys written, so a record made here parses back without one.
    PrefsValue root = PrefsValue::dictionary();
    root.set("AppPath", PrefsValue::string(record.appPath));
    root.set("ProcessId", PrefsValue::integer(record.processId));
    root.set("JoinMode", PrefsValue::boolean(record.joinMode));
    root.set("CreateType", PrefsValue::integer(record.createType));
    root.set("ClientName", PrefsValue::string(record.clientName));
    root.set("ClientId", PrefsValue::string(record.clientId));
    return PrefsPlist::write(root);
}

std::optional<UpdateRestartRecord> parseUpdateRestartRecord(const char* data, size_t length, std::string* error)
{
    std::string reason;
    // Checked ahead of the parser, so an oversized input is never parsed.
    if (length > MaxUpdateRestartRecordSize) {
        reason = "the record is larger than " + std::to_string(MaxUpdateRestartRecordSize) + " bytes";
    } else {
        PrefsValue root;
        if (PrefsPlist::parse(data, length, root, reason)) {
            const PrefsValue* pid = root.find("ProcessId");
            const std::optional<PrefsNumber> number = pid ? PrefsPlist::number(*pid) : std::nullopt;
            const std::optional<std::string> app = textOf(root, "AppPath");
            // Only these two keys are required. The others fall back to false, 0 or an empty
            // string, and a missing password stays distinct from an empty one.
            if (number && app && !app->empty()) {
                UpdateRestartRecord record;
                record.appPath = *app;
                record.processId = number->asInteger();
                const PrefsValue* join = root.find("JoinMode");
                const std::optional<PrefsNumber> joinNumber = join ? PrefsPlist::number(*join) : std::nullopt;
                record.joinMode = joinNumber && joinNumber->asInteger() != 0;
                const PrefsValue* type = root.find("CreateType");
                const std::optional<PrefsNumber> typeNumber = type ? PrefsPlist::number(*type) : std::nullopt;
                const long long createType = typeNumber ? typeNumber->asInteger() : 0;
                // A value outside 32 bits becomes 0 instead of wrapping: 2147483648 would
                // otherwise turn negative.
                record.createType = createType >= INT32_MIN && createType <= INT32_MAX ? int32_t(createType) : 0;
                record.clientName = textOf(root, "ClientName").value_or("");
                record.clientId = textOf(root, "ClientId").value_or("");
                record.clientPassword = textOf(root, "ClientPassword");
                return record;
            }
            reason = "the record has no AppPath or ProcessId";
        }
    }
    if (error)
        *error = reason;
    return std::nullopt;
}

std::optional<std::string> storeUpdateRestartRecord(const std::string& text, std::string* error)
{
    std::string reason;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative path is ignored. Any failure in this branch, a leftover info.xml included, falls
    // through to a fresh temporary folder below.
    if (runtime && *runtime == '/') {
        const std::string folder = std::string(runtime) + "/kalmo";
        const std::string path = folder + "/info.xml";
        if (privateFolder(folder, &reason) && writeNewFile(path, text, &reason))
            return path;
    } else {
        reason = "no XDG_RUNTIME_DIR";
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/kalmo-update-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
    // null-terminated copy. It creates the folder with mode 0700.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data())) {
        const std::string path = std::string(buffer.data()) + "/info.xml";
        std::string second;
        if (writeNewFile(path, text, &second))
            return path;
        ::rmdir(buffer.data());
        // Both reasons are kept, because the first tells why the runtime folder was not used.
        reason += "; " + second;
    } else {
        reason += "; " + errnoText(pattern);
    }
    if (error)
        *error = reason;
    return std::nullopt;
}

std::optional<std::string> takeUpdateRestartRecord(const std::string& path, std::string* error)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; O_NOFOLLOW makes it fail
    // when the last path component is a link.
    FUniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.get();
    if (fd < 0) {
        if (error)
            *error = errnoText(path);
        return std::nullopt;
    }
    struct stat info {};
    // Asked of the open descriptor, so the check and the read concern the same file even if the
    // path is changed in between. A file that fails the check is neither read nor removed.
    const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    std::string reason = ours ? std::string() : path + ": not a regular file of this user";
    std::optional<std::string> bytes;
    if (ours)
        bytes = readRegularFile(fd, path, MaxUpdateRestartRecordSize, &reason);
    file.reset();
    // Read once: a regular file of ours goes whatever it held.
    if (ours) {
        ::unlink(path.c_str());
        // The folder mkdtemp made for it goes too (once empty); the runtime
        // folder stays.
        const size_t slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        // 13 is the length of the prefix. For /tmp/kalmo-update-Ab12Cd/info.xml the folder is
        // removed; a folder named kalmo does not match and stays.
        if (folder.find_last_of('/') != std::string::npos &&
            folder.compare(folder.find_last_of('/') + 1, 13, "kalmo-update-") == 0)
            ::rmdir(folder.c_str());
    }
    if (!bytes && error)
        *error = reason;
    return bytes;
}

bool isProgramForThisMachine(const char* data, size_t length, std::string* why)
{
    const auto refuse = [why](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    // The running program's own header says what it needs.
    unsigned char own[EI_NIDENT + 4] = {};
    const FUniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    const bool read = self && ::read(self.get(), own, sizeof own) == static_cast<ssize_t>(sizeof own);
    if (!read)
        return refuse("the running program cannot be read");
    // Twenty bytes cover the identification, e_type and e_machine, the only parts read here; the
    // length test comes first so that memcmp stays within the data.
    if (length < EI_NIDENT + 4 || std::memcmp(data, ELFMAG, SELFMAG) != 0)
        return refuse("not an ELF program");
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // The byte order has to match before e_machine is compared, since that comparison is on raw
    // bytes.
    if (bytes[EI_CLASS] != own[EI_CLASS] || bytes[EI_DATA] != own[EI_DATA])
        return refuse("an ELF program of another class or byte order");
    // e_type (2 bytes) then e_machine (2 bytes), in the file's byte order.
    if (std::memcmp(bytes + EI_NIDENT + 2, own + EI_NIDENT + 2, 2) != 0)
        return refuse("an ELF program of another machine");
    // In little-endian order the bytes 03 00 give 3, which is ET_DYN. That type is accepted beside
    // ET_EXEC because position-independent programs carry it.
    const uint16_t type = bytes[EI_DATA] == ELFDATA2LSB ? uint16_t(bytes[EI_NIDENT] | bytes[EI_NIDENT + 1] << 8)
                                                        : uint16_t(bytes[EI_NIDENT] << 8 | bytes[EI_NIDENT + 1]);
    if (type != ET_EXEC && type != ET_DYN)
        return refuse("an ELF file that is no program");
    return true;
}

bool replaceProgramFile(const std::string& program, const char* data, size_t length, std::string* error)
{
    // The old file has to exist, as its permission bits go to the new one. The set-user-ID and
    // set-group-ID bits are dropped: 04755 becomes 0755.
    struct stat old {};
    if (::stat(program.c_str(), &old) != 0) {
        if (error)
            *error = errnoText(program);
        return false;
    }
    // In place would fail with ETXTBSY; the rename leaves the running
    // program its old file.
    return replaceFileByRename(program, data, length, old.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID), error);
}

bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds limit)
{
    // No process has such an id, and kill-style special meanings do not apply here, so there is
    // nothing to wait for.
    if (pid <= 0)
        return true;
    // A pidfd stays tied to this one process even if its number is reused during the wait, and it
    // also works for a process that is not a child. ESRCH means the process is already gone and
    // counts as success; other errors, such as a kernel without the call, give false.
    const FUniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const int fd = pidfd.get();
    if (fd < 0)
        return errno == ESRCH;
    pollfd watch{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int ready = 0;
    for (;;) {
        // Recomputed on each round, so signals do not extend the limit: interrupted after 2000 of
        // 5000 ms, poll gets about 3000. Past the deadline it gets 0 and checks once without
        // blocking.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        ready = ::poll(&watch, 1, left.count() > 0 ? int(left.count()) : 0);
        if (ready >= 0 || errno != EINTR)
            break;
    }
    // The descriptor turns readable when the process ends; a timeout (0) and a poll failure (-1)
    // both answer false.
    return ready > 0;
}

}  // namespace FSpace::Client
