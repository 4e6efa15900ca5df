#pragma once

// Starting the programs of the service side: the daemon's tasks, the
// shutdown command and the launch tools. Every child starts with an empty
// signal mask and default dispositions (the daemon blocks SIGTERM and
// ignores SIGCHLD, which a child would otherwise inherit) and with no
// descriptor but 0, 1 and 2.

#include <sys/types.h>

#include <string>
#include <vector>

#include "FUniqueFd.h"

namespace FSpace {

class KmoChildProcess {
public:
    enum class Output {
        Inherit,     // standard output and error are the caller's
        Error,       // standard error on a pipe
        Joined,      // standard output and error on one pipe
        Discard,     // standard output and error to the null device
    };

    KmoChildProcess() = default;
    ~KmoChildProcess();
    KmoChildProcess(const KmoChildProcess&) = delete;
    KmoChildProcess& operator=(const KmoChildProcess&) = delete;

    // argv[0] is the program. 0, or the error number when it could not be
    // started: a program that is no executable regular file fails here.
    // ownSession: the child leads a session of its own, so that the end of
    // the caller's terminal does not end it. folder: its working folder
    // (the caller's when empty); one it cannot enter fails the start.
    int start(const std::string& program, const std::vector<std::string>& arguments, Output output = Output::Inherit,
              bool ownSession = false, const std::string& folder = std::string());

    pid_t pid() const noexcept { return m_pid; }
    // 0 when the path is an executable regular file, else the error number.
    static int executable(const std::string& program);
    // The pipe's text until its end (the child closed it); empty for Inherit.
    // What passes limit bytes is read and dropped, so the child never blocks.
    std::string readOutput(size_t capacity = 32768, size_t limit = static_cast<size_t>(-1));
    // Waits until the child has ended and reaps it where the caller may.
    // Its exit status, 128 + the signal that ended it, or -1 when it cannot
    // be told (with SIGCHLD ignored the system has already reaped it).
    int waitForEnd();

private:
    pid_t m_pid = -1;
    FUniqueFd m_pidfd;
    FUniqueFd m_output;
};

}  // namespace FSpace
