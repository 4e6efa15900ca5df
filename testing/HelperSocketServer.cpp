#include "HelperSocketServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "FSysRoot.h"

namespace FSpace::Testing {

struct HelperSocketServer::Connection {
    FUniqueFd fd;
    std::mutex writeLock;  // one writer at a time: answers, late answers, a case's bytes

    bool write(const std::string& bytes)
    {
        std::lock_guard<std::mutex> guard(writeLock);
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
};

namespace {

bool readAll(int fd, char* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, buffer + got, length - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string helperFrame(const std::string& body)
{
    char header[16];
    std::snprintf(header, sizeof(header), "K71%05X", static_cast<unsigned>(body.size()));
    return header + body;
}

HelperSocketServer::HelperSocketServer(const std::string& bundleId)
    : m_path(std::string(FSysRoot::path("/run/").c_str()) + bundleId + ".socket")
{
}

HelperSocketServer::~HelperSocketServer()
{
    stop();
}

bool HelperSocketServer::start()
{
    const std::string folder = m_path.substr(0, m_path.rfind('/'));
    std::error_code ignored;
    if (!std::filesystem::exists(folder, ignored)) {
        std::filesystem::create_directories(folder, ignored);
        ::chmod(folder.c_str(), 0755);
    }
    ::unlink(m_path.c_str());
    m_listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int wake[2];
    if (!m_listener || m_path.size() >= sizeof(address.sun_path) || ::pipe2(wake, O_CLOEXEC) != 0) {
        return false;
    }
    m_wake[0].reset(wake[0]);
    m_wake[1].reset(wake[1]);
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener.get(), 16) != 0) {
        return false;
    }
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void HelperSocketServer::stop()
{
    if (m_acceptThread.joinable()) {
        const char byte = 0;
        (void)!::write(m_wake[1].get(), &byte, 1);
        m_acceptThread.join();
    }
    closeConnections();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        threads.swap(m_threads);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    m_listener.reset();
    m_wake[0].reset();
    m_wake[1].reset();
    ::unlink(m_path.c_str());
}

void HelperSocketServer::acceptLoop()
{
    for (;;) {
        pollfd waits[2] = {{m_listener.get(), POLLIN, 0}, {m_wake[0].get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waits[1].revents != 0) {
            return;
        }
        FUniqueFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = std::move(fd);
        std::lock_guard<std::mutex> guard(m_lock);
        m_connections.push_back(connection);
        ++m_accepted;
        ++m_open;
        m_threads.emplace_back([this, connection] { serve(connection); });
        m_changed.notify_all();
    }
}

void HelperSocketServer::serve(std::shared_ptr<Connection> connection)
{
    for (;;) {
        char header[8];
        if (!readAll(connection->fd.get(), header, sizeof(header))) {
            break;
        }
        unsigned length = 0;
        bool valid = true;
        for (int i = 3; i < 8; ++i) {
            const char c = header[i];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            valid = valid && digit >= 0;
            length = length * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
        }
        Frame frame{std::string(header, 8), std::string(), nlohmann::json()};
        if (valid && length > 0 && length < 512) {
            frame.body.resize(length);
            valid = readAll(connection->fd.get(), frame.body.data(), length);
        } else {
            valid = false;
        }
        frame.json = nlohmann::json::parse(frame.body, nullptr, false);
        const nlohmann::json message = frame.json;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_frames.push_back(std::move(frame));
            m_changed.notify_all();
        }
        if (!valid) {
            break;  // a helper drops a client that breaks the framing
        }
        answer(connection, message);
    }
    ::shutdown(connection->fd.get(), SHUT_RDWR);
    std::lock_guard<std::mutex> guard(m_lock);
    --m_open;
    m_changed.notify_all();
}

void HelperSocketServer::answer(const std::shared_ptr<Connection>& connection, const nlohmann::json& message)
{
    if (!message.is_object()) {
        return;
    }
    std::optional<std::string> version;
    Uninstall uninstall;
    std::optional<std::chrono::milliseconds> lateBy;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        version = m_version;
        uninstall = m_uninstall;
        lateBy = m_lateBy;
    }
    if (message.value("Ctrl", "") == "getVersion" && version) {
        connection->write(helperFrame(nlohmann::json{{"version", *version}}.dump()));
    }
    if (message.value("Cmd", "") == "UninstallInstallerAgent") {
        if (uninstall == Uninstall::Status) {
            connection->write(helperFrame(R"({"status":0})"));
        } else if (uninstall == Uninstall::Completed) {
            connection->write(helperFrame(R"({"Event":"CommandCompleted"})"));
        }
        if (lateBy) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_threads.emplace_back([connection, delay = *lateBy] {
                std::this_thread::sleep_for(delay);
                connection->write(helperFrame(R"({"Event":"CommandCompleted"})"));
            });
        }
    }
}

void HelperSocketServer::setVersion(std::optional<std::string> version)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_version = std::move(version);
}

void HelperSocketServer::setUninstall(Uninstall mode)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_uninstall = mode;
}

void HelperSocketServer::setUninstallLateBy(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_lateBy = delay;
}

std::shared_ptr<HelperSocketServer::Connection> HelperSocketServer::latest() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections.empty() ? nullptr : m_connections.back();
}

bool HelperSocketServer::sendRaw(const std::string& bytes)
{
    const std::shared_ptr<Connection> connection = latest();
    return connection && connection->write(bytes);
}

bool HelperSocketServer::sendFrame(const std::string& body)
{
    return sendRaw(helperFrame(body));
}

bool HelperSocketServer::sendRawAndClose(const std::string& bytes)
{
    const std::shared_ptr<Connection> connection = latest();
    if (!connection) {
        return false;
    }
    const bool sent = connection->write(bytes);
    ::shutdown(connection->fd.get(), SHUT_RDWR);
    return sent;
}

void HelperSocketServer::closeConnections()
{
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        connections = m_connections;
    }
    // shutdown ends each serving thread's read; the descriptors are closed
    // when the last reference goes.
    for (const auto& connection : connections) {
        ::shutdown(connection->fd.get(), SHUT_RDWR);
    }
}

std::vector<HelperSocketServer::Frame> HelperSocketServer::frames() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frames;
}

bool HelperSocketServer::waitForFrames(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
}

bool HelperSocketServer::waitForConnections(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_accepted >= count; });
}

size_t HelperSocketServer::connections() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_accepted;
}

bool HelperSocketServer::waitForNoOpenConnection(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_open == 0; });
}

}  // namespace FSpace::Testing
