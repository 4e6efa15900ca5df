#pragma once

// The probe port of a loopback session server: answers every HTTP request
// with the status the test scripted, after the scripted delay, so that the
// client's quickest-server race has hosts to rank. Listens on a free port of
// the given loopback address (127.0.0.2, 127.0.0.3, ...).
//
// Threads: one accept thread and one thread per connection; every member
// may be called from any thread. stop() wakes delayed answers at once.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FUniqueFd.h"

namespace FSpace::Testing {

class LoopbackSessionProbe {
public:
    explicit LoopbackSessionProbe(std::string address = "127.0.0.1");
    ~LoopbackSessionProbe();
    LoopbackSessionProbe(const LoopbackSessionProbe&) = delete;
    LoopbackSessionProbe& operator=(const LoopbackSessionProbe&) = delete;

    bool start();
    void stop();

    // The answer to every later request.
    void script(int delayMs, int status);
    // Answers also wait (at most 20 s) until the other probe has been asked,
    // so that a race sees both whatever the load.
    void answerAfter(const LoopbackSessionProbe* other);
    unsigned short port() const { return m_port; }
    const std::string& address() const { return m_address; }
    // "<address>:<port>", as a server-list host.
    std::string host() const;
    // The request lines seen so far ("GET / HTTP/1.1").
    std::vector<std::string> requests() const;

    // Requests longer than this are answered 431 without a delay.
    static constexpr size_t MaxRequestBytes = 16 * 1024;

private:
    void acceptLoop();
    void serve(FUniqueFd fd);

    const std::string m_address;
    FUniqueFd m_listenFd;
    unsigned short m_port = 0;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    int m_delayMs = 0;
    int m_status = 200;
    const LoopbackSessionProbe* m_after = nullptr;
    std::vector<std::string> m_requests;
    std::vector<int> m_open;  // connection descriptors (each owned by its serve()), shut down by stop()
    std::thread m_acceptThread;
    std::vector<std::thread> m_threads;
};

}  // namespace FSpace::Testing
