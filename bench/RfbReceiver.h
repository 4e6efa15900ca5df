// An RFB viewer for benchmarks: libvncclient with Raw encoding only,
// incremental updates asked for back to back, each finished update
// timestamped, and a watch that reports when a pixel first shows a colour.
#pragma once

#include <pthread.h>
#include <rfb/rfbclient.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace FBench {

class RfbReceiver {
public:
    using Clock = std::chrono::steady_clock;

    RfbReceiver() = default;
    ~RfbReceiver() { stop(); }
    RfbReceiver(const RfbReceiver&) = delete;
    RfbReceiver& operator=(const RfbReceiver&) = delete;

    // Connects to 127.0.0.1:port and starts reading; false when the server
    // does not answer as RFB.
    bool start(int port)
    {
        m_client = rfbGetClient(8, 3, 4);
        if (!m_client) {
            return false;
        }
        m_client->serverHost = strdup("127.0.0.1");
        m_client->serverPort = port;
        m_client->appData.encodingsString = "raw";
        m_client->appData.shareDesktop = TRUE;
        m_client->FinishedFrameBufferUpdate = &RfbReceiver::finished;
        rfbClientSetClientData(m_client, &kTag, this);
        if (!rfbInitClient(m_client, nullptr, nullptr)) {
            m_client = nullptr;  // freed by rfbInitClient on failure
            return false;
        }
        m_running = true;
        m_thread = std::thread([this] {
            while (m_running) {
                const int ready = WaitForMessage(m_client, 50000);
                if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(m_client))) {
                    break;
                }
            }
        });
        return true;
    }

    void stop()
    {
        m_running = false;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_client) {
            if (m_client->frameBuffer) {
                free(m_client->frameBuffer);
                m_client->frameBuffer = nullptr;
            }
            rfbClientCleanup(m_client);
            m_client = nullptr;
        }
    }

    // Updates finished so far.
    uint64_t updates() const { return m_updates.load(); }

    // The CPU time of the reading thread so far: the viewer's share, which
    // a fair comparison adds to the server's. 0 before start.
    double cpuSeconds()
    {
        clockid_t clock;
        timespec now{};
        if (!m_thread.joinable() || pthread_getcpuclockid(m_thread.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &now) != 0) {
            return 0;
        }
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

    // Watches pixel (x, y) for 0xRRGGBB: the time of the first finished
    // update showing it is reported by waitForWatch.
    void watch(int x, int y, uint32_t rgb)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_watchX = x;
        m_watchY = y;
        m_watchRgb = rgb;
        m_seen = false;
    }
    bool waitForWatch(Clock::time_point& when, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (!m_changed.wait_for(guard, timeout, [&] { return m_seen; })) {
            return false;
        }
        when = m_seenAt;
        return true;
    }

private:
    static inline int kTag = 0;

    static void finished(rfbClient* client)
    {
        auto* self = static_cast<RfbReceiver*>(rfbClientGetClientData(client, &kTag));
        const auto now = Clock::now();
        ++self->m_updates;
        std::lock_guard<std::mutex> guard(self->m_lock);
        if (self->m_seen || self->m_watchX < 0 || self->m_watchX >= client->width || self->m_watchY < 0 ||
            self->m_watchY >= client->height) {
            return;
        }
        // 32-bit pixels with red at shift 0, green 8, blue 16.
        const uint8_t* p = client->frameBuffer + (static_cast<size_t>(self->m_watchY) * client->width + self->m_watchX) * 4;
        const uint32_t rgb = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
        if (rgb == self->m_watchRgb) {
            self->m_seen = true;
            self->m_seenAt = now;
            self->m_changed.notify_all();
        }
    }

    rfbClient* m_client = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_updates{0};
    std::mutex m_lock;  // leaf: the watch
    std::condition_variable m_changed;
    int m_watchX = -1;
    int m_watchY = -1;
    uint32_t m_watchRgb = 0;
    bool m_seen = false;
    Clock::time_point m_seenAt;
};

}  // namespace FBench
