// A privileged helper's side of the "K71" socket protocol, written from the
// frame table on its own (it shares no code with the client): listens on
// "<root prefix>/run/<bundle id>.socket", answers the version request and
// the uninstall command as a case sets, sends any bytes a case wants
// (broken frames included), closes mid-frame, and records every frame it
// receives.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FUniqueFd.h"

namespace FSpace::Testing {

class HelperSocketServer {
public:
    enum class Uninstall {
        Status,     // answers {"status":0}
        Completed,  // sends the event "CommandCompleted"
        Never,      // says nothing
    };

    struct Frame {
        std::string header;  // the 8 header bytes
        std::string body;
        nlohmann::json json;  // discarded when the body is no JSON
    };

    explicit HelperSocketServer(const std::string& bundleId);
    ~HelperSocketServer();  // stop()
    HelperSocketServer(const HelperSocketServer&) = delete;
    HelperSocketServer& operator=(const HelperSocketServer&) = delete;

    // Makes the run folder when missing (mode 0755) and listens.
    bool start();
    void stop();
    const std::string& path() const { return m_path; }

    // The version answered; none leaves the request unanswered.
    void setVersion(std::optional<std::string> version);
    void setUninstall(Uninstall mode);
    // Also answers a request with "CommandCompleted" after this delay (from the helper's side).
    void setUninstallLateBy(std::chrono::milliseconds delay);

    // Bytes for the latest connection, as they stand; false without one.
    bool sendRaw(const std::string& bytes);
    // A frame with our own framing around the body text.
    bool sendFrame(const std::string& body);
    // Bytes, then the end of the latest connection.
    bool sendRawAndClose(const std::string& bytes);
    void closeConnections();

    std::vector<Frame> frames() const;
    // Waits until at least count frames arrived; false after timeout.
    bool waitForFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until count connections were accepted.
    bool waitForConnections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    size_t connections() const;
    // Waits until no connection is open (the client closed its end).
    bool waitForNoOpenConnection(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    void answer(const std::shared_ptr<Connection>& connection, const nlohmann::json& message);
    std::shared_ptr<Connection> latest() const;

    std::string m_path;
    FUniqueFd m_listener;
    FUniqueFd m_wake[2];
    std::thread m_acceptThread;

    mutable std::mutex m_lock;  // guards the members below
    mutable std::condition_variable m_changed;
    std::optional<std::string> m_version{"1.0"};
    Uninstall m_uninstall = Uninstall::Status;
    std::optional<std::chrono::milliseconds> m_lateBy;
    std::vector<Frame> m_frames;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<std::thread> m_threads;
    size_t m_accepted = 0;
    size_t m_open = 0;
};

// The bytes of a frame as the table gives them: "K71", the body length as
// five upper-case hexadecimal digits, the body.
std::string helperFrame(const std::string& body);

}  // namespace FSpace::Testing
