#pragma once

// Shared pieces of the pipe tests: a short temporary root for the socket
// folder, a recorder of a messenger's events, and socat as the foreign end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FComPipeMessenger.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"

extern char** environ;

namespace pipetest {

using namespace FSpace;

// Long enough for a slow sanitizer run, short enough to fail a hang.
constexpr auto kWait = std::chrono::seconds(20);

// Points the root prefix at a fresh folder below /tmp (socket paths must
// stay within 103 bytes) and removes it afterwards.
class TempRoot {
public:
    TempRoot()
    {
        char pattern[] = "/tmp/kpXXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made != nullptr) {
            m_path = made;
        }
        ::setenv(FSysRoot::EnvironmentVariable, m_path.c_str(), 1);
    }
    ~TempRoot()
    {
        ::unsetenv(FSysRoot::EnvironmentVariable);
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return m_path; }
    std::string folder() const { return m_path + "/run/kalmo/pipes"; }
    std::string socket(const std::string& name) const { return folder() + "/" + name; }

private:
    std::string m_path;
};

inline std::string narrow(const FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* p = text.c_str(); *p; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

// Everything a messenger raised, awaitable. Declare it before the messenger
// it attaches to, so that it outlives the messenger's threads.
class Recorder {
public:
    struct Piece {
        std::string sender;
        std::string bytes;
    };

    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void attach(FComMessenger& messenger)
    {
        messenger.DataReceived.add(new FComMessenger::DataReceivedDelegate<Recorder>(this, &Recorder::onData));
        messenger.ReadError.add(new FComMessenger::ReadErrorDelegate<Recorder>(this, &Recorder::onError));
    }

    void onData(FComMessenger*, FComMessenger::DataReceivedArg& arg)
    {
        Piece piece{narrow(arg.sender),
                    std::string(reinterpret_cast<const char*>(arg.data.Data()), static_cast<size_t>(arg.data.Size()))};
        std::function<void(const Piece&)> hook;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_pieces.push_back(piece);
            hook = onPiece;
        }
        if (hook) {
            hook(piece);
        }
        m_changed.notify_all();
    }

    void onError(FComMessenger*, int& code)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_errors.push_back(code);
        }
        m_changed.notify_all();
    }

    // Waits until the predicate holds over (pieces, errors).
    bool waitFor(const std::function<bool(const std::vector<Piece>&, const std::vector<int>&)>& done)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, kWait, [&] { return done(m_pieces, m_errors); });
    }

    bool waitForBytes(size_t total)
    {
        return waitFor([total](const std::vector<Piece>& pieces, const std::vector<int>&) {
            size_t n = 0;
            for (const auto& piece : pieces) {
                n += piece.bytes.size();
            }
            return n >= total;
        });
    }

    bool waitForErrors(size_t count)
    {
        return waitFor([count](const std::vector<Piece>&, const std::vector<int>& errors) { return errors.size() >= count; });
    }

    std::vector<Piece> pieces()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_pieces;
    }
    std::vector<int> errors()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_errors;
    }
    // The bytes of one sender, in arrival order.
    std::string bytesFrom(const std::string& sender)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::string out;
        for (const auto& piece : m_pieces) {
            if (piece.sender == sender) {
                out += piece.bytes;
            }
        }
        return out;
    }
    std::string allBytes()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::string out;
        for (const auto& piece : m_pieces) {
            out += piece.bytes;
        }
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pieces.clear();
        m_errors.clear();
    }

    // Called on the raising thread after each piece is recorded; set before
    // the messenger starts.
    std::function<void(const Piece&)> onPiece;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Piece> m_pieces;
    std::vector<int> m_errors;
};

// A child process, ended by its own id.
class Child {
public:
    // With captureErr, the child's standard error can be read with waitForText.
    Child(const std::vector<std::string>& args, bool captureErr, const char* stdinFile = "/dev/null")
    {
        int errPipe[2] = {-1, -1};
        if (captureErr && ::pipe2(errPipe, O_CLOEXEC) != 0) {
            return;
        }
        m_err.reset(errPipe[0]);
        FUniqueFd errWriteEnd(errPipe[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, stdinFile, O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (captureErr) {
            posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        // A group of its own, so that stop also ends what the child started.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        errWriteEnd.reset();
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    bool started() const { return m_pid > 0; }

    // Reads standard error until text appears or the child's error output ends.
    bool waitForText(const char* text)
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (m_output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd entry{m_err.get(), POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t n = ::read(m_err.get(), buffer, sizeof(buffer));
            if (n <= 0) {
                return false;
            }
            m_output.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // The exit status; -1 when it did not end in time or was not started.
    int wait()
    {
        if (m_pid <= 0) {
            return -1;
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kWait).count()));
            ::close(pidfd);
            if (ready <= 0) {
                return -1;
            }
        }
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid) {
            return -1;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void stop()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    FSpace::FUniqueFd m_err;
    std::string m_output;
};

// socat listening on a socket path, started and ready.
inline std::vector<std::string> socatListen(const std::string& path, const std::string& other)
{
    return {"socat", "-d", "-d", "UNIX-LISTEN:" + path, other};
}

inline std::string pattern(size_t length, unsigned seed = 0)
{
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    }
    return out;
}

inline int sendText(FComMessenger& messenger, const wchar_t* target, const std::string& bytes, long& written)
{
    return messenger.send(target, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()),
                          written);
}

inline int sendText(FComMessenger& messenger, const wchar_t* target, const std::string& bytes)
{
    long written = -1;
    return sendText(messenger, target, bytes, written);
}

inline std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

}  // namespace pipetest
