/*
 * Decides whether the process at the other end of a Unix socket may be served, and puts single
 * actions to polkit. check takes pid and uid from the kernel, then reads the start time before and
 * after hashing the running program, so that a reused pid is noticed; after that it compares hash
 * and user. Hashes are cached by file identity under a lock the calling threads share. The peer it
 * returns carries the three values that PHPolkitAllows hands to pkcheck.
 */
#include "PHPeerCheck.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include "CNSLog.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"
#include "PHSpawn.h"

namespace FSpace {

namespace {

// A stat line is one short line; the command name is at most 64 bytes.
constexpr size_t MaxStatText = 4096;
// The largest program the check hashes.
constexpr off_t MaxProgramSize = 1024LL * 1024 * 1024;

// Reads to the end instead of asking for the size first, because files under /proc report a size
// of 0.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit)
{
    const FUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > limit) {
            return std::nullopt;
        }
    }
    return text;
}

}  // namespace

std::optional<uint64_t> PHStartTimeFromStat(std::string_view text)
{
    // In "7 (a) b) S 1 ..." the last ")" is the one before "S", so counting starts at the state
    // whatever the command name holds.
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // After ")": field 3 (state) is the first; starttime is field 22.
    size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < text.size() && text[at] == ' ') {
            ++at;
        }
        const size_t begin = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\n') {
            ++at;
        }
        // An empty run means that the text or its line ended before field 22.
        if (at == begin) {
            return std::nullopt;
        }
        if (field == 22) {
            uint64_t value = 0;
            for (size_t i = begin; i < at; ++i) {
                const char c = text[i];
                // The bound is tested before multiplying: at most 1844674407370955160 may be
                // extended, and with a 9 that gives 18446744073709551609, which still fits 64
                // bits.
                if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
                    return std::nullopt;
                }
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            return value;
        }
    }
    return std::nullopt;
}

namespace {

std::string hexDigest(CryptoPP::SHA256& hash)
{
    unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(digest);
    std::string hex;
    // The encoder owns the sink and deletes it. The false asks for lower-case digits, which matter
    // because check compares hashes as plain text.
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), false);
    encoder.Put(digest, sizeof(digest));
    encoder.MessageEnd();
    return hex;
}

}  // namespace

std::string PHSha256(const std::string& bytes)
{
    CryptoPP::SHA256 hash;
    hash.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hexDigest(hash);
}

// Hashes from the descriptor's current position to the end and leaves it open, so the caller must
// pass it unread and close it.
std::optional<std::string> PHFileSha256(int fd)
{
    CryptoPP::SHA256 hash;
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        hash.Update(buffer.data(), static_cast<size_t>(n));
    }
    return hexDigest(hash);
}

std::optional<std::string> PHFileSha256(const std::string& path)
{
    const FUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) {
        return std::nullopt;
    }
    return PHFileSha256(fd);
}

PHPeerCheck::PHPeerCheck(std::string authorizedSha256, ConsoleUid consoleUid)
    : m_authorized(std::move(authorizedSha256)), m_consoleUid(std::move(consoleUid))
{
}

std::optional<uint64_t> PHPeerCheck::startTimeOf(pid_t pid)
{
    const std::optional<std::string> text = readSmallFile("/proc/" + std::to_string(pid) + "/stat", MaxStatText);
    return text ? PHStartTimeFromStat(*text) : std::nullopt;
}

// Opening the exe link reaches the file the process really runs, even when its path has since been
// replaced or deleted. Status and bytes come from this one descriptor, so the cache key and the
// hash describe the same file.
std::optional<std::string> PHPeerCheck::exeHash(pid_t pid, std::string& reason)
{
    // The peer's own process files, never a test root's: the kernel's word.
    const FUniqueFd file(::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) {
        reason = "program not readable: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > MaxProgramSize) {
        reason = "program not a regular file";
        return std::nullopt;
    }
    // Writing to a file moves its change time, so a program altered in place gets a new key and is
    // hashed again.
    const FileKey key{status.st_dev, status.st_ino, status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_hashes.find(key);
        if (found != m_hashes.end()) {
            return found->second;
        }
    }
    // The lock is not held while reading, so a large program does not hold up other threads. Two
    // of them may then hash the same file; emplace keeps the first entry.
    std::optional<std::string> hex = PHFileSha256(fd);
    if (!hex) {
        reason = "program not readable";
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // A handful of programs ever connect; a bound keeps a stream of new ones small.
    if (m_hashes.size() >= 64) {
        // Dropping the entries costs no more than hashing those programs again.
        m_hashes.clear();
    }
    m_hashes.emplace(key, *hex);
    return hex;
}

// Fills known as the facts come in, so a refused caller can still log whom it refused. The cheap
// questions come first, the hash of the whole program later.
std::optional<PHPeer> PHPeerCheck::check(int fd, PHPeer& known, std::string& reason)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) {
        reason = "no peer credentials: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    known.pid = credentials.pid;
    known.uid = credentials.uid;
    // The kernel gives pid 0 for a peer that is not visible in this process's pid namespace.
    if (credentials.pid <= 0) {
        reason = "no peer process";
        return std::nullopt;
    }
    const std::optional<uint64_t> before = startTimeOf(credentials.pid);
    if (!before) {
        reason = "peer process gone";
        return std::nullopt;
    }
    known.startTime = *before;
    if (m_authorized.empty()) {
        reason = "no authorized client recorded";
        return std::nullopt;
    }
    const std::optional<std::string> hash = exeHash(credentials.pid, reason);
    if (!hash) {
        return std::nullopt;
    }
    // The pid may have been reused while the program was read.
    if (startTimeOf(credentials.pid) != before) {
        // Also reached when the process has ended meanwhile: an empty optional differs from the
        // start time held in before.
        reason = "peer process changed";
        return std::nullopt;
    }
    if (*hash != m_authorized) {
        reason = "not the authorized client";
        return std::nullopt;
    }
    if (credentials.uid != 0) {
        // Root skips this question. Without a callback the answer counts as nobody at the seat,
        // which refuses the peer.
        const std::optional<uid_t> console = m_consoleUid ? m_consoleUid() : std::nullopt;
        if (!console || *console != credentials.uid) {
            reason = "not seat0's active user";
            return std::nullopt;
        }
    }
    return known;
}

// Blocks the calling thread until pkcheck ends, which may take as long as a user needs to answer a
// dialog.
bool PHPolkitAllows(const PHPeer& peer, const std::string& actionId)
{
    const std::string tool = FSysRoot::path("/usr/bin/pkcheck").c_str();
    // For pid 812, started at tick 45123 and run by uid 1000, this is "812,45123,1000"; the start
    // time lets polkit tell the process from a later one with the same pid.
    const std::string process =
        std::to_string(peer.pid) + "," + std::to_string(peer.startTime) + "," + std::to_string(peer.uid);
    pid_t child = -1;
    const int error =
        PHSpawn(tool, {tool, "--action-id", actionId, "--process", process, "--allow-user-interaction"}, -1, child);
    if (error != 0) {
        CNSLog("Could not run %s: %d", tool.c_str(), error);
        return false;
    }
    const bool allowed = PHWaitForExit(child) == 0;
    if (!allowed) {
        CNSLog("Not authorized: %s for pid %d uid %d", actionId.c_str(), static_cast<int>(peer.pid),
               static_cast<int>(peer.uid));
    }
    return allowed;
}

}  // namespace FSpace
