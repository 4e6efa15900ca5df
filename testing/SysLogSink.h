#pragma once

// The system log of a temporary root: a datagram socket at <root>/dev/log
// that keeps every message it receives, in order of arrival.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FUniqueFd.h"

namespace FSpace::Testing {

class SysLogSink {
public:
    explicit SysLogSink(const std::string& root);
    ~SysLogSink();
    SysLogSink(const SysLogSink&) = delete;
    SysLogSink& operator=(const SysLogSink&) = delete;

    bool ok() const { return static_cast<bool>(m_fd); }
    std::vector<std::string> datagrams() const;
    // Waits until that many have arrived.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    void run();

    std::string m_path;
    FUniqueFd m_fd;
    FUniqueFd m_stop;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_datagrams;
    std::thread m_thread;
};

}  // namespace FSpace::Testing
