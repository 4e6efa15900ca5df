#pragma once

// A scripted transporter whose received bytes come from the test and whose
// sent bytes the test reads back. Clones (a packager's main transporter)
// are of this class too.
//
// Threads: feed runs the receive callbacks on the caller's thread; takeSent
// and waitSent may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "FComScriptedTransporter.h"

namespace FTest {

class FeedTransporter : public FTest::FComScriptedTransporter {
public:
    explicit FeedTransporter(FSpace::FRef<FComTransporterScript> script) : FComScriptedTransporter(script) {}
    FeedTransporter(const FeedTransporter& other) : FComScriptedTransporter(other) {}
    ~FeedTransporter() override { waitForDisconnection(); }

    FSpace::FComTransporter* clone() const override { return new FeedTransporter(*this); }

    int thread_send(unsigned int&) override
    {
        long count = 0;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            count = drainLocked();
        }
        m_changed.notify_all();
        if (count > 0) {
            onTransmissionSent(this, static_cast<unsigned int>(count));
        }
        return 0;
    }

    // Hands bytes to the receiving side, as the event thread would.
    void feed(const std::vector<uint8_t>& bytes)
    {
        m_receiveQueue.write(bytes.data(), static_cast<long>(bytes.size()));
        onTransmissionReceived(this, static_cast<unsigned int>(bytes.size()));
    }

    // Everything sent since the last call.
    std::vector<uint8_t> takeSent()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        drainLocked();
        std::vector<uint8_t> out;
        out.swap(m_sent);
        return out;
    }

    // Waits until at least count bytes were sent since the last takeSent.
    bool waitSent(size_t count, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            drainLocked();
            return m_sent.size() >= count;
        });
    }

    long received() const { return m_receiveQueue.UnreadSize(); }

private:
    long drainLocked()
    {
        long count = 0;
        unsigned char* bytes = m_sendQueue.takeAll(count);
        if (count > 0) {
            m_sent.insert(m_sent.end(), bytes, bytes + count);
        }
        delete[] bytes;
        return count;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint8_t> m_sent;
};

}  // namespace FTest
