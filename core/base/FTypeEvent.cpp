/*
 * Links each handler call in progress into a list, so unregistering can sleep until other threads
 * have left the handler.
 */
#include "FTypeEvent.h"

namespace FSpace {

void FEventCallGate::enter(Call& call, const void* handler)
{
    call.handler = handler;
    call.thread = pthread_self();
    std::lock_guard<std::mutex> guard(m_mutex);
    call.prev = nullptr;
    call.next = m_calls;
    if (m_calls != nullptr) {
        m_calls->prev = &call;
    }
    // The list borrows the caller's node, which must stay in place until leave unlinks it.
    m_calls = &call;
}

void FEventCallGate::leave(Call& call)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (call.prev != nullptr) {
            call.prev->next = call.next;
        } else {
            m_calls = call.next;
        }
        if (call.next != nullptr) {
            call.next->prev = call.prev;
        }
    }
    // Waiters may want different handlers, so all wake and recheck.
    m_idle.notify_all();
}

// The caller holds m_mutex.
bool FEventCallGate::busy(const void* handler, pthread_t self) const
{
    for (const Call* call = m_calls; call != nullptr; call = call->next) {
        // Calls on the waiting thread don't count, or a handler unregistering itself would wait
        // forever for its own return.
        if ((handler == nullptr || call->handler == handler) && !pthread_equal(call->thread, self)) {
            return true;
        }
    }
    return false;
}

void FEventCallGate::waitIdle(const void* handler)
{
    const pthread_t self = pthread_self();
    std::unique_lock<std::mutex> guard(m_mutex);
    m_idle.wait(guard, [&] { return !busy(handler, self); });
}

}  // namespace FSpace
