#pragma once

// One download of a proxy auto-configuration script, started when the
// settings are read and awaited by the lookups: a script is fetched once per
// reading of the settings, never once per URL under the core's cache lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace Tal {

class PacScript {
public:
    static constexpr size_t MaxBytes = 1024 * 1024;

    // Starts the download of url (http, https or file; never through a
    // proxy; at most MaxBytes; given up after limit).
    PacScript(std::string url, std::chrono::milliseconds limit);
    // Stops a download still running and waits for its thread.
    ~PacScript();
    PacScript(const PacScript&) = delete;
    PacScript& operator=(const PacScript&) = delete;

    const std::string& url() const { return m_url; }
    // Waits at most limit for the download; true with the script's bytes
    // when it succeeded.
    bool await(std::chrono::milliseconds limit, std::string& script) const;

private:
    void run(std::chrono::milliseconds limit);

    const std::string m_url;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_done;
    bool m_finished = false;
    bool m_ok = false;
    std::string m_script;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace Tal
