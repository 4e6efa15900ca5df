/*
 * Starts one child process at a time with posix_spawn, optionally collects its output through a
 * pipe, and waits for its end. The order is start, then readOutput if the output is piped, then
 * waitForEnd, after which the object can start another child. Waiting before reading can hang,
 * because a child that fills the pipe blocks until somebody reads. The end is awaited on a pidfd
 * where the system offers one, and with waitpid otherwise.
 */
#include "KmoChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

extern char** environ;

namespace FSpace {

namespace {

// Returns -1 where the call is unavailable or fails; waitForEnd then falls back to waitpid.
int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

int KmoChildProcess::executable(const std::string& program)
{
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        return errno;
    }
    // Folders usually carry execute permission too, so the access test alone would let them pass.
    if (!S_ISREG(st.st_mode)) {
        return EACCES;
    }
    return ::access(program.c_str(), X_OK) == 0 ? 0 : errno;
}

// Closes the descriptors but neither ends nor reaps a running child.
KmoChildProcess::~KmoChildProcess() = default;

int KmoChildProcess::start(const std::string& program, const std::vector<std::string>& arguments, Output output,
                           bool ownSession, const std::string& folder)
{
    // m_pid stays set until waitForEnd, even if the child has already ended.
    if (m_pid > 0) {
        return EBUSY;
    }
    if (const int error = executable(program)) {
        return error;
    }
    const bool piped = output == Output::Error || output == Output::Joined;
    int pipeEnds[2] = {-1, -1};
    if (piped && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return errno;
    }
    FUniqueFd readEnd(pipeEnds[0]);
    FUniqueFd writeEnd(pipeEnds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (piped) {
        if (output == Output::Joined) {
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        }
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    } else if (output == Output::Discard) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // The actions run in the order added, so this must follow the dup2 calls: it closes the pipe's
    // original descriptors once 1 and 2 hold their copies.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                             (ownSession ? POSIX_SPAWN_SETSID : 0)));

    std::vector<char*> argv;
    std::string first = program;
    argv.push_back(first.data());
    // argv wants writable pointers, so the words are copied. The copy is complete before any
    // pointer is taken, and it has to live until the spawn returns.
    std::vector<std::string> words = arguments;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While the caller holds a write end, the pipe never reports its end and readOutput would not
    // return.
    writeEnd.reset();
    if (error != 0) {
        return error;
    }
    m_pid = pid;
    m_output = std::move(readEnd);
    // Taken before the child can have been reaped: it still holds the
    // pipe, or at worst has just ended as a zombie or been reaped by an
    // ignoring SIGCHLD (then the open fails and the child counts as ended).
    m_pidfd.reset(openPidfd(pid));
    return 0;
}

std::string KmoChildProcess::readOutput(size_t capacity, size_t limit)
{
    std::string text;
    text.reserve(std::min(capacity, limit));
    if (!m_output) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_output.get(), buffer, sizeof buffer);
        if (n > 0) {
            // With a limit of 5000, two full reads append 4096 and then 904 bytes, and later ones
            // append 0. The size never passes the limit, so the subtraction cannot wrap.
            text.append(buffer, std::min(static_cast<size_t>(n), limit - text.size()));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    // Closed after one pass, so a second call returns empty text.
    m_output.reset();
    return text;
}

int KmoChildProcess::waitForEnd()
{
    if (m_pid <= 0) {
        return -1;
    }
    int status = -1;
    if (m_pidfd) {
        pollfd ends {m_pidfd.get(), POLLIN, 0};
        // A pidfd becomes readable when the process ends, even if the system reaps it by itself.
        while (::poll(&ends, 1, -1) < 0 && errno == EINTR) {
        }
        // Zeroed because si_pid tells whether waitid reported a child; with WNOHANG it can succeed
        // without one.
        siginfo_t info {};
        // Reaps where SIGCHLD is not ignored; ECHILD otherwise.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()), &info, WEXITED | WNOHANG) ==
                0 &&
            info.si_pid != 0) {
            // An exit with 3 gives 3; an end by SIGTERM, signal 15, gives 143.
            status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        }
        m_pidfd.reset();
    } else {
        int raw = 0;
        pid_t ended = -1;
        while ((ended = ::waitpid(m_pid, &raw, 0)) < 0 && errno == EINTR) {
        }
        if (ended == m_pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
        }
    }
    // The system may reuse the number once the child is reaped, and start refuses to run while it
    // is set.
    m_pid = -1;
    return status;
}

}  // namespace FSpace
