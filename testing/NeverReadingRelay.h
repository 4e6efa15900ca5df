#pragma once

// A relay between one participant and a server that, once told, reads
// nothing more from the server while it still passes on everything the
// participant sends: to the server, a peer that never reads but keeps
// talking, whose every segment carries its window.

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>

#include "FUniqueFd.h"

namespace FSpace::Testing {

class NeverReadingRelay {
public:
    ~NeverReadingRelay() { stop(); }

    // Listens on a free port of address; the connection to it goes on to
    // the server.
    bool start(const std::string& address, unsigned short serverPort);
    unsigned short port() const { return m_port; }
    void stopReading() { m_reading.store(false); }
    // Whether the server closed the connection to it.
    bool serverClosed() const { return m_serverClosed.load(); }
    void stop();

private:
    void run();

    sockaddr_in m_server{};
    FUniqueFd m_listen, m_client, m_toServer;
    unsigned short m_port = 0;
    std::atomic<bool> m_running{true}, m_reading{true}, m_serverClosed{false};
    std::thread m_thread;
};

}  // namespace FSpace::Testing
