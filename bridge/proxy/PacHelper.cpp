/*
 * Runs an external program with a URL and a script on its standard input and collects what it
 * prints. One deadline, fixed on entry, covers feeding, reading and the wait for the exit. A poll
 * loop writes and reads in turn, so neither side can block the other with a full buffer. Whatever
 * ends the loop, the child is then reaped, and the answer is kept only if no step recorded a
 * failure.
 */
#include "PacHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "FSysRoot.h"
#include "FUniqueFd.h"

extern char** environ;

namespace Tal {

namespace {

// An answer is one short line; more is not an answer.
constexpr size_t MaxAnswer = 64 * 1024;

using FSpace::FUniqueFd;

// Reaps the child, killing it when it is still running at the deadline.
// False when it had to be killed or did not exit with status 0.
bool reap(pid_t pid, std::chrono::steady_clock::time_point deadline, std::string& failure)
{
    int status = 0;
    for (;;) {
        // WNOHANG makes this a poll repeated every 2 ms, because waitpid itself takes no time
        // limit.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            failure = "cannot wait for the helper";
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait collects the child and leaves no
            // zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // A reason already set by the caller, such as an answer that is too long, is kept
            // because it explains the kill better.
            if (failure.empty()) {
                failure = "helper killed after the time limit";
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(status)) {
        failure = "helper ended by signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    if (WEXITSTATUS(status) != 0) {
        failure = "helper exit " + std::to_string(WEXITSTATUS(status));
        return false;
    }
    // Exit status 0 is not enough: a failure noted while talking to the helper still makes the run
    // fail.
    return failure.empty();
}

}  // namespace

std::string pacHelperPath()
{
    return FSpace::FSysRoot::path("/usr/libexec/kalmo/kmo-pac").c_str();
}

bool runPacHelper(const std::string& helper, const std::string& url, const std::string& script,
                  std::chrono::milliseconds limit, std::string& answer, std::string& failure)
{
    answer.clear();
    failure.clear();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The input goes through a socket so that a helper that dies early
    // gives a write error (MSG_NOSIGNAL), not a SIGPIPE to this process.
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        failure = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    // From here the descriptors are closed on every return path. Index 0 is this process's end of
    // the socket, index 1 the helper's.
    FUniqueFd input[2] = {FUniqueFd(pair[0]), FUniqueFd(pair[1])};
    if (::pipe2(pair, O_CLOEXEC) != 0) {
        failure = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // For the pipe, index 0 is the read end kept here and index 1 the write end that becomes the
    // helper's standard output.
    FUniqueFd output[2] = {FUniqueFd(pair[0]), FUniqueFd(pair[1])};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 do not inherit close-on-exec, so they survive into the helper
    // while the original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, input[1].get(), 0);
    posix_spawn_file_actions_adddup2(&actions, output[1].get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(helper.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The helper's ends must be closed here too. If this process kept the pipe's write end open,
    // read would never report the end of the output.
    input[1].reset();
    output[1].reset();
    if (spawned != 0) {
        // posix_spawn returns the error number instead of setting errno.
        failure = "cannot start " + helper + ": " + std::strerror(spawned);
        return false;
    }
    ::fcntl(input[0].get(), F_SETFL, ::fcntl(input[0].get(), F_GETFL) | O_NONBLOCK);

    std::string sent = url;
    sent += '\n';
    sent += script;
    size_t written = 0;
    bool ended = false;
    while (!ended) {
        // Recomputed on each pass, so many small reads or interrupted polls cannot stretch the
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure = "helper killed after the time limit";
            break;
        }
        pollfd fds[2] = {{output[0].get(), POLLIN, 0}, {input[0].get(), POLLOUT, 0}};
        // The socket is second in the array so that a count of 1 leaves it out once it has been
        // closed.
        const nfds_t count = input[0] ? 2 : 1;
        const int ready = ::poll(fds, count, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            failure = std::string("poll: ") + std::strerror(errno);
            break;
        }
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to stop.
        if (ready <= 0) {
            continue;
        }
        // Any event counts, not just POLLOUT: on an error or hang-up the send fails and the socket
        // is closed below.
        if (count == 2 && fds[1].revents != 0) {
            const ssize_t sentNow = ::send(input[0].get(), sent.data() + written, sent.size() - written, MSG_NOSIGNAL);
            if (sentNow > 0) {
                written += static_cast<size_t>(sentNow);
            }
            if ((sentNow < 0 && errno != EAGAIN && errno != EINTR) || written == sent.size()) {
                // Done, or the helper stopped reading: it ends on its own.
                input[0].reset();
            }
        }
        // A hang-up without data also comes here, and read then returns 0, which ends the loop.
        if (fds[0].revents != 0) {
            char buffer[4096];
            const ssize_t got = ::read(output[0].get(), buffer, sizeof(buffer));
            if (got > 0) {
                answer.append(buffer, static_cast<size_t>(got));
                // Exactly 65536 bytes still pass; one more ends the run.
                if (answer.size() > MaxAnswer) {
                    failure = "helper answer too long";
                    break;
                }
            } else if (got == 0 || errno != EINTR) {
                ended = true;
            }
        }
    }
    input[0].reset();
    output[0].reset();
    // After a failure the helper is not waited for beyond its kill.
    const bool ok = reap(pid, failure.empty() ? deadline : std::chrono::steady_clock::now(), failure);
    if (!ok) {
        answer.clear();
    }
    return ok;
}

}  // namespace Tal
