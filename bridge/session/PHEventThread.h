// The thread that reads a helper's events while it runs: each message goes
// to the main loop as the agent client's dispatchAgentEvent. The end of the
// connection (an error, or none for an orderly close by the helper) is
// reported on this thread as the client's eventThreadTerminated, after the
// last event was posted; an end by stop is reported to nobody.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "PHProtocolHandler.h"

namespace FSpace {

class PHAgentClient;

class PHEventThread : public PHConnectionDelegate {
public:
    // Makes itself the handler's delegate. The handler must outlive this
    // object; the client is reached only through its weak reference.
    PHEventThread(PHProtocolHandler& handler, std::weak_ptr<PHAgentClient> client);
    ~PHEventThread() override;  // stop()
    PHEventThread(const PHEventThread&) = delete;
    PHEventThread& operator=(const PHEventThread&) = delete;

    // Most events waiting for the main loop at once.
    static constexpr size_t MaxEventsInFlight = 256;

    void start();
    // Detaches from handler and client, wakes a blocked read and waits for
    // the thread; nothing is posted or reported after it returns. On the
    // reader itself (its client dropping it from the termination report) it
    // only detaches: the reader touches nothing of this object afterwards.
    void stop();
    bool running() const;
    // Unique in the process, so a late termination notice is told apart
    // from the thread that replaced this one.
    uint64_t number() const { return m_number; }

    void connctionFailedWithError(PHProtocolHandler& handler, const PHError& error) override;
    void connectionClosed(PHProtocolHandler& handler) override;

private:
    void run();
    // Posts one event, first waiting while too many wait for the main loop:
    // a helper that floods events then blocks on its own socket instead of
    // growing our queue. False once stopped.
    bool postEvent(const std::weak_ptr<PHAgentClient>& client, PHMessage event);

    // Records a report of the handler this thread reads; false for another.
    bool noteEnd(PHProtocolHandler& handler, std::optional<PHError> error);

    // Events posted and not yet dispatched; shared with the posted jobs.
    struct InFlight {
        std::mutex lock;
        std::condition_variable drained;
        size_t count = 0;
    };
    const std::shared_ptr<InFlight> m_inFlight = std::make_shared<InFlight>();

    PHProtocolHandler& m_handler;
    const uint64_t m_number;
    mutable std::mutex m_lock;  // guards the members below
    std::weak_ptr<PHAgentClient> m_client;
    std::optional<PHError> m_error;  // the failure the handler reported, if any
    bool m_stopped = false;
    std::thread m_thread;
};

}  // namespace FSpace
