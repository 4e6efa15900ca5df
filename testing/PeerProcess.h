#pragma once

// Starting and ending the real peers of the tests (and benchmarks) on
// 127.0.0.1: child processes, temporary folders, free ports. Header-only so
// that benchmarks, which do not link the test library, can use it too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildRegistry.h"

extern char** environ;

namespace FSpace::Testing {

inline bool isProxyVariable(const std::string& name)
{
    std::string lower;
    for (char c : name) {
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return lower == "http_proxy" || lower == "https_proxy" || lower == "ftp_proxy" || lower == "all_proxy" ||
           lower == "no_proxy";
}

// Peers and the code under test must never go through a proxy of the
// caller's environment.
inline void unsetProxyEnvironment()
{
    for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        unsetenv(name);
    }
}

// Sets (or, with a null value, removes) an environment variable for one
// scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        m_old = old ? old : "";
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (m_had) {
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

// A fresh folder under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    explicit TempDir(const char* tag = "kmo")
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) {
            m_path = buffer.data();
        }
    }
    ~TempDir()
    {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port that was free a moment ago on 127.0.0.1.
inline unsigned short freeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

inline bool portAccepts(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// The state letter of a /proc stat file ('R', 'S', 'T', 'Z', ...), 0 when it
// cannot be read (the process or thread has gone).
inline char procStatState(const std::string& statPath)
{
    std::ifstream stat(statPath);
    std::string line;
    std::getline(stat, line);
    // The letter follows the parenthesised name, which may hold spaces.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

inline char processState(pid_t pid)
{
    return procStatState("/proc/" + std::to_string(pid) + "/stat");
}

// Polls until cond() holds or timeoutMs has passed; returns cond()'s last value.
template <class F>
bool waitUntil(F cond, int timeoutMs, int stepMs = 10)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return cond();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
}

// One child process, started with posix_spawn (safe in a threaded test
// program) without the proxy variables, ended by its process id.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Before start: the child leads a process group of its own. One that the
    // caller stops (SIGSTOP) then stays stopped whatever job control does to
    // the caller's group: a shell's fg, or the SIGHUP and SIGCONT the kernel
    // sends to an orphaned group that holds a stopped process.
    void setOwnProcessGroup(bool on) { m_ownGroup = on; }

    // stdoutPipe: keep the child's standard output for readLine. logFile:
    // where its standard error (and output without pipe) goes; empty for
    // /dev/null.
    bool start(const std::vector<std::string>& argv, bool stdoutPipe, const std::string& logFile = "")
    {
        stop();
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            if (!isProxyVariable(entry.substr(0, entry.find('=')))) {
                env.push_back(entry);
            }
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        int pipeFds[2] = {-1, -1};
        if (stdoutPipe && pipe2(pipeFds, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = logFile.empty() ? "/dev/null" : logFile;
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (stdoutPipe) {
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        } else {
            posix_spawn_file_actions_adddup2(&actions, 2, 1);
        }
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (m_ownGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (stdoutPipe) {
            close(pipeFds[1]);
        }
        if (rc != 0) {
            if (stdoutPipe) {
                close(pipeFds[0]);
            }
            return false;
        }
        m_pid = pid;
        noteChildStarted(pid, m_ownGroup);
        m_stdout = stdoutPipe ? pipeFds[0] : -1;
        return true;
    }

    // One line of the child's standard output, without its line feed. What
    // came after it, or a line cut by the time-out, waits for the next call.
    bool readLine(std::string& line, int timeoutMs)
    {
        line.clear();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (const size_t feed = m_pending.find('\n'); feed != std::string::npos) {
                line.assign(m_pending, 0, feed);
                m_pending.erase(0, feed + 1);
                return true;
            }
            if (m_stdout < 0) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd p{m_stdout, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            // A chatty child (xev) blocks on a full pipe while it is read a
            // byte at a time.
            char buffer[4096];
            const ssize_t got = read(m_stdout, buffer, sizeof(buffer));
            if (got <= 0) {
                return false;
            }
            m_pending.append(buffer, static_cast<size_t>(got));
        }
    }

    bool running()
    {
        if (m_pid <= 0) {
            return false;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            forget();
            return false;
        }
        return true;
    }

    // SIGTERM, then SIGKILL if it has not ended within 5 s.
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            const bool ended = waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5000, 5);
            if (!ended) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
            forget();
        }
        if (m_stdout >= 0) {
            close(m_stdout);
            m_stdout = -1;
        }
        m_pending.clear();
    }

    // Waits for the child to end by itself: its exit code, 128 + signal, or
    // -1 when it is still running after timeoutMs.
    int wait(int timeoutMs)
    {
        int status = 0;
        if (m_pid <= 0 || !waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs, 5)) {
            return -1;
        }
        forget();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return m_pid; }

private:
    // After the child was reaped.
    void forget()
    {
        noteChildEnded(m_pid);
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_pending;  // read from m_stdout, not yet returned
    bool m_ownGroup = false;
};

// tinyproxy in the foreground on 127.0.0.1 with Basic authentication.
class TinyProxy {
public:
    bool start(const std::string& user, const std::string& password)
    {
        if (!m_dir.ok()) {
            return false;
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = freeLoopbackPort();
            std::ostringstream conf;
            conf << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
                 << "Allow 127.0.0.1\nLogLevel Info\n";
            if (!user.empty()) {
                conf << "BasicAuth " << user << " " << password << "\n";
            }
            writeFile(m_dir.file("tinyproxy.conf"), conf.str());
            if (!m_process.start({"tinyproxy", "-d", "-c", m_dir.file("tinyproxy.conf")}, false,
                                 m_dir.file("tinyproxy.log"))) {
                return false;
            }
            if (waitUntil([&] { return portAccepts(m_port) || !m_process.running(); }, 10000) && m_process.running()) {
                return true;
            }
            m_process.stop();
        }
        return false;
    }
    void stop() { m_process.stop(); }
    unsigned short port() const { return m_port; }
    std::string log() const { return readFile(m_dir.file("tinyproxy.log")); }

private:
    TempDir m_dir{"kmo-tinyproxy"};
    ChildProcess m_process;
    unsigned short m_port = 0;
};

// nginx run unprivileged from its own prefix folder, serving the files put
// into root() on 127.0.0.1; without keepAlive every answer closes its
// connection.
class NginxServer {
public:
    NginxServer() { std::filesystem::create_directories(root()); }

    std::string root() const { return m_dir.file("html"); }

    bool start(bool keepAlive = true)
    {
        if (!m_dir.ok()) {
            return false;
        }
        // The workers of a root-started master run as nobody and must reach
        // the files.
        std::filesystem::permissions(m_dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                        std::filesystem::perms::others_exec);
        for (const char* sub : {"logs", "tmp"}) {
            std::filesystem::create_directories(m_dir.file(sub));
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = freeLoopbackPort();
            std::ostringstream conf;
            conf << "worker_processes 1;\npid " << m_dir.file("nginx.pid") << ";\n"
                 << "events { worker_connections 1024; }\n"
                 << "http {\n  access_log off;\n  keepalive_requests 100000;\n"
                 << (keepAlive ? "" : "  keepalive_timeout 0;\n")
                 << "  client_body_temp_path " << m_dir.file("tmp/body") << ";\n"
                 << "  proxy_temp_path " << m_dir.file("tmp/proxy") << ";\n"
                 << "  fastcgi_temp_path " << m_dir.file("tmp/fastcgi") << ";\n"
                 << "  uwsgi_temp_path " << m_dir.file("tmp/uwsgi") << ";\n"
                 << "  scgi_temp_path " << m_dir.file("tmp/scgi") << ";\n"
                 << "  server {\n    listen 127.0.0.1:" << m_port << ";\n    root " << root() << ";\n  }\n}\n";
            writeFile(m_dir.file("nginx.conf"), conf.str());
            if (!m_process.start({"nginx", "-p", m_dir.path() + "/", "-c", m_dir.file("nginx.conf"), "-e", "stderr", "-g",
                                  "daemon off;"},
                                 false, m_dir.file("nginx.log"))) {
                return false;
            }
            if (waitUntil([&] { return portAccepts(m_port) || !m_process.running(); }, 10000) && m_process.running()) {
                return true;
            }
            m_process.stop();
        }
        return false;
    }
    void stop() { m_process.stop(); }
    unsigned short port() const { return m_port; }
    std::string log() const { return readFile(m_dir.file("nginx.log")); }

private:
    TempDir m_dir{"kmo-nginx"};
    ChildProcess m_process;
    unsigned short m_port = 0;
};

}  // namespace FSpace::Testing
