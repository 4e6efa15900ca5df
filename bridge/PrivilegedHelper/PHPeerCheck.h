// Who is at the other end of a helper's connection. The socket is open to
// everyone (0666), so before a byte is read the helper learns the peer's
// pid, uid and start time from the kernel and the hash of the program it
// runs, and serves only its recorded client run by root or by seat0's
// active user. What a user may ask of root is polkit's to decide.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace FSpace {

struct PHPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    uint64_t startTime = 0;  // clock ticks after boot, as /proc/<pid>/stat gives it
};

// Field 22 (starttime) of a /proc/<pid>/stat text, counted after the last
// ")" so that a command name with blanks or parentheses cannot shift it;
// none when the text has no such field or it is no number.
std::optional<uint64_t> PHStartTimeFromStat(std::string_view text);

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits; none
// when it cannot be read.
std::optional<std::string> PHFileSha256(int fd);
std::optional<std::string> PHFileSha256(const std::string& path);
std::string PHSha256(const std::string& bytes);

// Any thread may call check; the hash cache has its own lock.
class PHPeerCheck {
public:
    // The uid of seat0's active user; none when nobody is logged in there.
    using ConsoleUid = std::function<std::optional<uid_t>()>;

    // authorizedSha256: the recorded client's hash; empty refuses everyone.
    PHPeerCheck(std::string authorizedSha256, ConsoleUid consoleUid);

    // The peer of a connected Unix socket when it may be served; otherwise
    // none and why in reason (pid and uid stay filled when known).
    std::optional<PHPeer> check(int fd, PHPeer& known, std::string& reason);

    // The process's start time from the system's /proc; none when it is gone.
    static std::optional<uint64_t> startTimeOf(pid_t pid);

private:
    std::optional<std::string> exeHash(pid_t pid, std::string& reason);

    const std::string m_authorized;
    const ConsoleUid m_consoleUid;
    // Hashes by (device, inode, size, change time seconds, nanoseconds).
    using FileKey = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;
    std::mutex m_lock;  // guards m_hashes
    std::map<FileKey, std::string> m_hashes;
};

// Runs "<root>/usr/bin/pkcheck --action-id A --process pid,start,uid
// --allow-user-interaction" for the peer and waits for it; true only when it
// exits with 0.
bool PHPolkitAllows(const PHPeer& peer, const std::string& actionId);

}  // namespace FSpace
