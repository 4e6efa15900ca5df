#pragma once

// A packager driven by the test: it records every frame the session hands it
// (bytes and answer-to id), counts keep-alives, refuses sends on demand,
// reports whatever state and transporter name the test sets, and delivers
// packages and packager events to its listeners on a thread of its own, one
// at a time and in the order they were scripted, as the real packager's
// receive thread does.
//
// Threads: every member may be called from any thread. Listeners are called
// only on the delivery thread, with no lock of this object held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FComPackager.h"

namespace FSpace::Testing {

class FComScriptedPackager : public IFComPackager {
public:
    struct SentFrame {
        std::string bytes;
        int answerToId = 0;
    };

    FComScriptedPackager();
    ~FComScriptedPackager() override;

    // Packagers alive in the process; a session released on a packager's
    // thread lets its packager go on the reaper's thread, after the release.
    static size_t liveCount();
    static bool waitForNoneLive(unsigned int timeoutMs);

    // Script ---------------------------------------------------------------
    // Queues a package with these content bytes and announces it with
    // onPackageReceived on the delivery thread.
    void deliver(const std::string& content, int32_t packageId = 0);
    // Queues a package without announcing it (the caller calls the
    // listener itself, on its own thread).
    void enqueue(const std::string& content, int32_t packageId = 0);
    // Forgets the frames recorded so far.
    void clearSent();
    // Runs one call per listener on the delivery thread (any packager event).
    void raiseOnThread(std::function<void(IFComPackagerEventInterface* listener)> call);
    // Runs work on the delivery thread (e.g. releasing the last reference).
    void post(std::function<void()> work);
    // Returns once everything scripted so far was delivered.
    void waitIdle();

    void refuseSends(bool refuse);
    // What Transporter() answers (the caller keeps it alive), and the bytes
    // the video fast channel (2) reports queued.
    void setTransporter(FComTransporter* transporter) { m_transporter.store(transporter); }
    void setFastQueueSize(long bytes) { m_fastQueue.store(bytes); }
    void setState(int state);
    void setTransporterName(const char* name);
    void setPort(unsigned short port);
    // What Server() answers until the next connect.
    void setServer(const wchar_t* server);

    // Records ----------------------------------------------------------------
    std::vector<SentFrame> sentFrames() const;
    size_t sentCount() const;
    // Waits (at most timeoutMs) until at least count frames were sent.
    bool waitForSent(size_t count, unsigned int timeoutMs) const;
    int keepAliveCount() const;
    // Sends and keep-alives in the order they happened: a frame's index in
    // sentFrames(), or KeepAliveMark.
    static constexpr int KeepAliveMark = -1;
    std::vector<int> activity() const;
    bool waitForKeepAlives(int count, unsigned int timeoutMs) const;
    FRef<FLogBook> attachedLogBook() const;
    // Calls of connect ("connect <server>"), disconnect and
    // connectChannelTransporters, in order.
    std::vector<std::string> connectionCalls() const;
    bool waitForConnectionCalls(size_t count, unsigned int timeoutMs) const;
    // Whether the delivery thread is the calling thread.
    bool onDeliveryThread() const;

    // IFComPackager ------------------------------------------------------------
    IFComPackager* clone() const override { return new FComScriptedPackager(); }
    int connect(const wchar_t* server) override;
    bool disconnect() override;
    FRef<FComPackage> getPackage(int id) override;
    int sendPackage(const void* data, long length, int answerToId) override;
    int State() const override;
    FGStr<wchar_t> Server() const override;
    unsigned short Port() const override;
    long SendQueueSize() const override { return 0; }
    long SendBufferSize() const override { return 0; }
    int LastSentPackageId() const override;
    int LastConfirmedPackageId() const override { return 0; }
    long TotalBytesReceived() const override { return 0; }
    long TotalBytesSent() const override { return 0; }
    FComTransporter* Transporter() const override { return m_transporter.load(); }
    FGStr<char> TransporterName() const override;
    bool connectChannelTransporters() override;
    // Kept, never sent; 0 as the real packager returns.
    int sendFastPackage(int channel, const void* data, long length, int param, bool = false, unsigned int = 0,
                        unsigned int = 0) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_fastSent.push_back({channel, param,
                              length > 0 ? std::string(static_cast<const char*>(data), static_cast<size_t>(length))
                                         : std::string()});
        return 0;
    }
    struct SentFast {
        int channel = 0;
        int param = 0;
        std::string content;
    };
    std::vector<SentFast> fastSent() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_fastSent;
    }
    long getFastPackageQueueSize(int channel) const override { return channel == 2 ? m_fastQueue.load() : 0; }
    void sendKeepAlive() override;
    void attachLogBook(FRef<FLogBook> book) override;

private:
    void run();

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::deque<std::function<void()>> m_work;
    bool m_busy = false;
    bool m_stop = false;
    std::deque<FRef<FComPackage>> m_received;
    std::vector<SentFrame> m_sent;
    std::vector<SentFast> m_fastSent;
    std::vector<int> m_activity;
    int m_nextId = 0;
    int m_keepAlives = 0;
    bool m_refuse = false;
    int m_state = 4;
    std::string m_transporterName = "scripted";
    std::wstring m_server;
    std::vector<std::string> m_connectionCalls;
    unsigned short m_port = 0;
    FRef<FLogBook> m_book;
    std::thread m_thread;
    std::atomic<FComTransporter*> m_transporter{nullptr};
    std::atomic<long> m_fastQueue{0};
};

}  // namespace FSpace::Testing
