#pragma once

// An in-test background service on the service pipe "Kmo30RemoteClient":
// listens in the pipe folder under the root prefix, records every byte of
// every connection with the peer's credentials, and answers each request
// by script. It reads and writes the messages with code of its own, so a
// fault shared by our writer and reader still shows against it.
//
// Threads: one thread serves every connection; the script runs on it.
// Every other member may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FUniqueFd.h"

namespace FSpace::Testing {

class ServiceSocket {
public:
    // One request as the service read it.
    struct Request {
        int connection = 0;
        std::string tag;
        std::vector<std::pair<std::string, std::string>> attributes;  // decoded, in order
        std::string bytes;                                            // the element as it came
        std::string attribute(const std::string& name) const;
    };

    // What the script answers to one request.
    struct Reply {
        enum Mode {
            Whole,       // one write
            Split,       // two writes, cut after `at` bytes (the middle when 0)
            WithNext,    // held and written in one write with the next reply
            Silent,      // nothing at all
            Close,       // the connection is closed (after writing bytes, if any)
        };
        std::string bytes;
        Mode mode = Whole;
        size_t at = 0;
    };
    using Script = std::function<std::vector<Reply>(const Request&)>;

    struct Connection {
        int id = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        pid_t pid = 0;
        std::string received;  // every byte, in order
        bool open = true;
    };

    // name: the pipe's socket name in the pipe folder under the current
    // root prefix.
    explicit ServiceSocket(std::string name = "Kmo30RemoteClient");
    ~ServiceSocket();
    ServiceSocket(const ServiceSocket&) = delete;
    ServiceSocket& operator=(const ServiceSocket&) = delete;

    // Creates the folders (0755) and listens; with listenAsUid >= 0 the
    // socket is bound as the caller but listens under that effective uid
    // (root only), so its credentials name that user.
    bool start(long listenAsUid = -1);
    // Stops listening and closes every connection.
    void stop();
    // Stops listening; open connections stay.
    void stopListening();

    void setScript(Script script);
    // A service that is up: every GetStatus answered "online" with its
    // RequestData, every RegisterAgent with the status code.
    static Script onlineScript(int registrationCode = 0);

    // Writes bytes unasked to the connection that sent the latest
    // "RegisterAgent"; false when none has.
    bool sendToRegistered(const std::string& bytes);
    // Writes bytes to every open connection, or closes each.
    void sendToAll(const std::string& bytes);
    void closeAll();

    // Waits until check holds over the connections (under the lock).
    bool waitFor(const std::function<bool(const std::vector<Connection>&, const std::vector<Request>&)>& check,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for at least count requests with the tag.
    bool waitForRequests(const std::string& tag, size_t count);

    std::vector<Connection> connections();
    std::vector<Request> requests();
    std::string path() const { return m_path; }

    // The service's own writer: a Status, a RequestResult, a ServiceCommand.
    static std::string escape(const std::string& value);
    static std::string element(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& attributes,
                               const std::string& children = std::string());
    static std::string bodiless(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& attributes);

private:
    void run();
    void accept();
    void readFrom(Connection& connection, int fd);
    void handle(int fd, int connection, const std::string& element);
    void deliver(int fd, const std::vector<Reply>& replies);
    void closeConnection(int fd);

    std::string m_name;
    std::string m_path;
    FUniqueFd m_listener;
    FUniqueFd m_wake[2];
    std::thread m_thread;
    bool m_running = false;
    bool m_closeListener = false;

    std::mutex m_lock;
    std::condition_variable m_changed;
    Script m_script;
    std::vector<Connection> m_connections;
    struct Held {
        FUniqueFd fd;
        int id = 0;
    };
    std::map<int, Held> m_fds;               // descriptor -> its owner and connection id
    std::map<int, std::string> m_pending;    // descriptor -> incomplete element bytes
    std::string m_held;                      // a WithNext reply waiting
    std::vector<Request> m_requests;
    int m_registered = -1;                   // descriptor of the latest registration
    int m_nextId = 1;
};

}  // namespace FSpace::Testing
