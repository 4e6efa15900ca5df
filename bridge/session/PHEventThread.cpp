/*
 * Reads messages on a thread of its own and posts them to the main loop, pausing while too many
 * are pending. start launches run, which alternates readMessage and postEvent; when reading ends,
 * the error recorded by the handler's callbacks goes to the client. stop may come from another
 * thread or the reader itself and is final, as start does nothing afterwards. The pending count
 * lives in a shared block because posted jobs can outlive this object.
 */
#include "PHEventThread.h"

#include <atomic>
#include <thread>

#include "CNSLog.h"
#include "PHAgentClient.h"
#include "PlatMainLoop.h"

namespace FSpace {

namespace {
uint64_t nextNumber()
{
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}
}  // namespace

PHEventThread::PHEventThread(PHProtocolHandler& handler, std::weak_ptr<PHAgentClient> client)
    : m_handler(handler), m_number(nextNumber()), m_client(std::move(client))
{
    m_handler.setDelegate(this);
}

PHEventThread::~PHEventThread()
{
    stop();
}

void PHEventThread::start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_thread.joinable() && !m_stopped) {
        // Assigned under m_lock, so a reader that calls running() early waits until m_thread is
        // joinable instead of taking itself for stopped.
        m_thread = std::thread([this] { run(); });
    }
}

bool PHEventThread::running() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_thread.joinable() && !m_stopped;
}

void PHEventThread::stop()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopped = true;
        m_client.reset();
        // Moving the thread out lets a second stop, such as the destructor's, find nothing to
        // join.
        thread = std::move(m_thread);
    }
    PHConnectionDelegate* self = this;
    PHConnectionDelegate* expected = m_handler.delegate();
    // Another object may have become the delegate since; it is left in place.
    if (expected == self) {
        m_handler.setDelegate(nullptr);
    }
    {
        // Taking the lock before notifying closes a gap: a reader that has just seen running()
        // true is then already waiting and gets the wakeup.
        std::lock_guard<std::mutex> guard(m_inFlight->lock);
        m_inFlight->drained.notify_all();
    }
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    // The reader may sit in a blocking read: ending the stream wakes it
    // without freeing the descriptor it reads.
    m_handler.shutdownConnection();
    thread.join();
}

bool PHEventThread::noteEnd(PHProtocolHandler& handler, std::optional<PHError> error)
{
    if (&handler != &m_handler) {
        return false;
    }
    // Detached: the handler reports nothing more to this thread.
    PHConnectionDelegate* self = this;
    if (m_handler.delegate() == self) {
        m_handler.setDelegate(nullptr);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_error = std::move(error);
    return true;
}

void PHEventThread::connctionFailedWithError(PHProtocolHandler& handler, const PHError& error)
{
    if (&handler == &m_handler) {
        CNSLog("PH connection failed, reason: %s", error.reason.c_str());
    }
    noteEnd(handler, error);
}

void PHEventThread::connectionClosed(PHProtocolHandler& handler)
{
    if (&handler == &m_handler) {
        CNSLog("PrivilegedAgent event connection closed by peer");
    }
    noteEnd(handler, std::nullopt);
}

bool PHEventThread::postEvent(const std::weak_ptr<PHAgentClient>& client, PHMessage event)
{
    {
        std::unique_lock<std::mutex> lock(m_inFlight->lock);
        // running() takes m_lock inside the in-flight lock, so the two must not be nested the
        // other way round. With 256 pending, the reader resumes at 255.
        m_inFlight->drained.wait(lock, [this] {
            return m_inFlight->count < MaxEventsInFlight || !running();
        });
        if (!running()) {
            return false;
        }
        ++m_inFlight->count;
    }
    // The job frees its slot before dispatching, so a slow handler does not hold it.
    const bool posted = Platform::PlatMainLoop::post([client, inFlight = m_inFlight, event = std::move(event)] {
        {
            std::lock_guard<std::mutex> guard(inFlight->lock);
            --inFlight->count;
            inFlight->drained.notify_all();
        }
        if (auto target = client.lock()) {
            target->dispatchAgentEvent(event);
        }
    });
    if (!posted) {
        CNSLog("PHEventThread: no main loop, event dropped");
        std::lock_guard<std::mutex> guard(m_inFlight->lock);
        // The job that would have lowered the count will not run.
        --m_inFlight->count;
    }
    return true;
}

void PHEventThread::run()
{
    auto clientIfRunning = [this]() -> std::shared_ptr<PHAgentClient> {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stopped ? nullptr : m_client.lock();
    };
    while (std::optional<PHMessage> message = m_handler.readMessage()) {
        // Kept weak, because postEvent may wait long. If the temporary was the last owner, the
        // client's destructor has already dropped this object, so the return below touches no
        // member.
        const std::weak_ptr<PHAgentClient> client = clientIfRunning();
        if (client.expired()) {
            return;
        }
        if (!postEvent(client, std::move(*message))) {
            return;
        }
    }
    std::optional<PHError> error;
    std::shared_ptr<PHAgentClient> client;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopped) {
            return;
        }
        error = m_error;
        client = m_client.lock();
    }
    const uint64_t number = m_number;
    // The client may drop this object here: nothing of it is touched after
    // the report.
    if (client) {
        client->eventThreadTerminated(number, error);
    }
}

}  // namespace FSpace
