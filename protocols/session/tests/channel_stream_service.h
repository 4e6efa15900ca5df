#pragma once

// A service that reads everything of its channel as it arrives and sends
// what the test gives it, for the end-to-end channel suites.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "FComSessionService.h"
#include "LoopbackSessionChannels.h"

namespace FSpace::Testing {
using Server::LoopbackSessionChannels;

inline FGUID streamServiceGuid(unsigned int n)
{
    return FGUID(n, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

inline std::string pattern(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(random() & 0xFF);
    }
    return out;
}

// Reads everything of its channel as it arrives: per sender the count, a
// running hash and the first bytes; keeps the jobs it queued and heard of.
class StreamService : public FComSessionService {
public:
    StreamService(unsigned int guid, int channel, unsigned int priority)
        : FComSessionService(streamServiceGuid(guid), channel, priority), m_priority(priority)
    {
    }
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    // It counts bytes per claimed sender and trusts no one.
    bool takesUnprovenTunnelData() const override { return true; }
    void onChannelDataNotification(int clientId, long) override
    {
        TFBinary<unsigned char> all;
        if (!receiveData(clientId, all, -1) || all.Size() <= 0) {
            return;
        }
        const std::string bytes(reinterpret_cast<const char*>(all.Data()), static_cast<size_t>(all.Size()));
        std::lock_guard<std::mutex> guard(m_lock);
        Received& r = m_received[clientId];
        r.bytes += bytes.size();
        r.hash = LoopbackSessionChannels::fnv(r.hash, bytes);
        if (r.head.size() < 64) {
            r.head += bytes.substr(0, 64 - r.head.size());
        }
        if (onArrival) {
            onArrival(clientId, r.bytes);
        }
    }
    void onSessionJobCompleted(const int& jobId) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_reported[jobId];
    }
    void onReadyToSend() override { m_readyCalls.fetch_add(1); }

    bool send(int target, const std::string& bytes, unsigned int priority)
    {
        int job = 0;
        if (!sendData(target, DefaultChannel(), bytes.data(), static_cast<long>(bytes.size()), &job, priority)) {
            return false;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_jobs.push_back(job);
        return true;
    }

    struct Received {
        uint64_t bytes = 0;
        uint64_t hash = 14695981039346656037ull;
        std::string head;
    };
    std::map<int, Received> received() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    // Every queued job reported at least once, and the session agrees.
    bool jobsDone()
    {
        std::vector<int> jobs;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (int job : m_jobs) {
                if (m_reported.count(job) == 0) {
                    return false;
                }
            }
            jobs = m_jobs;
        }
        for (int job : jobs) {
            if (!isCompleted(job)) {
                return false;
            }
        }
        return true;
    }
    unsigned int Priority() const { return m_priority; }

    std::function<void(int, uint64_t)> onArrival;
    std::atomic<int> m_readyCalls{0};

private:
    const unsigned int m_priority;
    mutable std::mutex m_lock;
    std::map<int, Received> m_received;
    std::vector<int> m_jobs;
    std::map<int, int> m_reported;
};

}  // namespace FSpace::Testing
