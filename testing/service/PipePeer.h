#pragma once

// A raw client of the service's pipe "Kmo30RemoteClient" under the root
// prefix: it writes bytes as the test cuts them and reads what comes back,
// with code of its own, so a fault shared by the service's writer and the
// pipe client's reader still shows. runAs does the same from a forked
// child under another uid.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "FUniqueFd.h"

namespace FSpace::Testing {

class PipePeer {
public:
    PipePeer() = default;
    PipePeer(const PipePeer&) = delete;
    PipePeer& operator=(const PipePeer&) = delete;

    // The socket path under the current root prefix.
    static std::string socketPath();

    bool connect();
    // One write per piece, in order.
    bool write(const std::string& bytes);
    bool writePieces(const std::vector<std::string>& pieces);
    void close();
    bool connected() const { return static_cast<bool>(m_fd); }

    // Reads until the bytes received so far hold count whole replies (each
    // ends with a close tag), or the timeout passes; every byte so far.
    std::string readReplies(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads until the bytes received so far hold piece, or the timeout
    // passes; whether they do.
    bool readUntil(const std::string& piece, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Every byte received so far, without waiting.
    const std::string& received() const { return m_received; }
    // Forgets what was received so far.
    void forget() { m_received.clear(); }

    // Whole replies in text: the close tags "</Name>".
    static size_t replyCount(const std::string& text);

    struct ChildResult {
        int status = -1;    // the child's exit status, -1 when it did not run
        std::string reply;  // what it read
    };
    // In a forked child as uid and gid: connects, writes request with every
    // "%PID%" replaced by the child's pid, and reads until replies whole
    // replies came (10 s at most). Only system calls run in the child.
    static ChildResult runAs(uid_t uid, gid_t gid, const std::string& request, size_t replies);

private:
    void readWhile(const std::function<bool()>& more, std::chrono::milliseconds timeout);

    FUniqueFd m_fd;
    std::string m_received;
};

}  // namespace FSpace::Testing
