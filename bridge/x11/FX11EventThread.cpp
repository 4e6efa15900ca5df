/*
 * Runs one loop that alternates between queued work, X events and timed tasks, sleeping in poll on
 * the X socket and a wake pipe. Other threads change the queue, listener and task maps under
 * m_lock, and write to the pipe when the loop has to look again. Callbacks are copied or moved out
 * of those containers and run with the lock released, so they may call back into the object.
 * Stopping sets a flag under the same lock, wakes the loop and joins it before the connection is
 * closed.
 */
#include "FX11EventThread.h"

#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "CNSLog.h"

namespace FSpace {

std::shared_ptr<FX11EventThread> FX11EventThread::start(const std::string& displayName)
{
    std::shared_ptr<FX11EventThread> thread(new FX11EventThread());
    thread->m_displayName = displayName;
    if (!thread->m_connection.open(displayName)) {
        return nullptr;
    }
    int wake[2];
    // Non-blocking at both ends: a full pipe must not stall a caller of wake, and the draining
    // read in run has to end once the pipe is empty.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return nullptr;
    }
    thread->m_wakeFds[0].reset(wake[0]);
    thread->m_wakeFds[1].reset(wake[1]);
    Display* display = thread->m_connection.display();
    const Window root = DefaultRootWindow(display);
    int errorBase = 0;
    if (XRRQueryExtension(display, &thread->m_randrEventBase, &errorBase)) {
        XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
        // A negative base makes handleEvent skip its RandR tests; root ConfigureNotify still
        // reports screen changes.
        thread->m_randrEventBase = -1;
    }
    // StructureNotify on the root: "xrandr --setmonitor" raises ConfigureNotify;
    // SubstructureNotify: top-level windows that move or resize.
    XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
    XFlush(display);
    // Started last, so the set-up above has the connection to itself. The thread gets a raw
    // pointer because a shared one would keep the object alive for as long as the loop runs; the
    // destructor's join keeps the raw one valid.
    thread->m_thread = std::thread([raw = thread.get()] { raw->run(); });
    return thread;
}

FX11EventThread::~FX11EventThread()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (FUniqueFd& fd : m_wakeFds) {
        fd.reset();
    }
    m_connection.close();
}

void FX11EventThread::wake()
{
    const char byte = 1;
    // The result can be ignored when the pipe is full: the bytes already in it wake the poll just
    // as well.
    [[maybe_unused]] ssize_t ignored = ::write(m_wakeFds[1].get(), &byte, 1);
}

void FX11EventThread::post(std::function<void()> work)
{
    {
        // The flag is tested and the work queued under one lock, so nothing can be added after run
        // has seen the flag with an empty queue.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping) {
            return;
        }
        m_work.push_back(std::move(work));
    }
    wake();
}

bool FX11EventThread::runAndWait(std::function<void()> work)
{
    // Waiting here for the thread itself would never end.
    if (isCurrentThread()) {
        work();
        return true;
    }
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping) {
            return false;
        }
        m_work.push_back([work = std::move(work), done] {
            work();
            done->set_value();
        });
    }
    wake();
    // The thread runs every queued item before it ends (see run), so this
    // returns once the work ran.
    finished.wait();
    return true;
}

template <class Listener>
uint64_t FX11EventThread::addTo(std::map<uint64_t, Listener>& listeners, Listener listener)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Listeners of both kinds and periodic tasks draw ids from this one counter. It starts at 1,
    // so callers can use 0 for no registration.
    const uint64_t id = m_nextListener++;
    listeners[id] = std::move(listener);
    return id;
}

template <class Listener>
void FX11EventThread::removeFrom(std::map<uint64_t, Listener>& listeners, uint64_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    listeners.erase(id);
}

uint64_t FX11EventThread::addScreenChangeListener(std::function<void()> listener)
{
    return addTo(m_listeners, std::move(listener));
}

void FX11EventThread::removeScreenChangeListener(uint64_t id)
{
    removeFrom(m_listeners, id);
}

uint64_t FX11EventThread::addPeriodicTask(std::chrono::milliseconds period, std::function<bool()> task)
{
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        id = m_nextListener++;
        m_tasks[id] = {period, std::chrono::steady_clock::now() + period, std::move(task)};
    }
    wake();  // the poll in progress waits without a time-out
    return id;
}

void FX11EventThread::removePeriodicTask(uint64_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_tasks.erase(id);
}

uint64_t FX11EventThread::addEventListener(std::function<void(XEvent&)> listener)
{
    return addTo(m_eventListeners, std::move(listener));
}

void FX11EventThread::removeEventListener(uint64_t id)
{
    removeFrom(m_eventListeners, id);
}

void FX11EventThread::handleEvent(XEvent& event)
{
    Display* display = m_connection.display();
    {
        std::vector<std::function<void(XEvent&)>> listeners;
        {
            // Listeners are copied so that one may add or remove listeners without locking m_lock
            // twice. One removed by another thread after the copy may still get this event.
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto& [id, listener] : m_eventListeners) {
                listeners.push_back(listener);
            }
        }
        for (auto& listener : listeners) {
            listener(event);
        }
    }
    bool screensChanged = false;
    if (m_randrEventBase >= 0 && event.type == m_randrEventBase + RRScreenChangeNotify) {
        // Updates the screen size Xlib caches, before the listeners below can ask for it.
        XRRUpdateConfiguration(&event);
        screensChanged = true;
    } else if (m_randrEventBase >= 0 && event.type == m_randrEventBase + RRNotify) {
        screensChanged = true;
    } else if (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display)) {
        // The window is compared because SubstructureNotify also delivers ConfigureNotify for the
        // root's children, which says nothing about the screens.
        screensChanged = true;
    }
    if (!screensChanged) {
        return;
    }
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& [id, listener] : m_listeners) {
            listeners.push_back(listener);
        }
    }
    for (auto& listener : listeners) {
        listener();
    }
}

void FX11EventThread::runDueTasks()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<uint64_t, std::function<bool()>>> due;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& [id, task] : m_tasks) {
            if (task.due <= now) {
                // Counted from now, not from the missed time, so a delay causes no burst: with a
                // period of 100 ms, a task due at 500 and reached at 730 is next due at 830.
                task.due = now + task.period;
                due.emplace_back(id, task.task);
            }
        }
    }
    // The lock is not held while they run: one removed meanwhile may run
    // this once more, never after work queued behind its removal.
    for (auto& [id, task] : due) {
        if (!task()) {
            removePeriodicTask(id);
        }
    }
}

void FX11EventThread::handlePendingEvents()
{
    Display* display = m_connection.display();
    if (!m_connection.alive()) {
        return;
    }
    // Sends requests that work or tasks left in Xlib's buffer; they could otherwise stay there
    // while the loop sleeps.
    XFlush(display);
    // Must empty Xlib's own queue before run polls: events already read from the socket no longer
    // make it readable.
    while (m_connection.alive() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handleEvent(event);
    }
}

void FX11EventThread::run()
{
    Display* display = m_connection.display();
    const int xfd = ConnectionNumber(display);
    for (;;) {
        // Work first, in order; the lock is not held while it runs.
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_work.empty()) {
                    break;
                }
                work = std::move(m_work.front());
                m_work.pop_front();
            }
            work();
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The queue is checked again because work may have arrived since the inner loop
            // released the lock.
            if (m_stopping && m_work.empty()) {
                break;
            }
        }
        handlePendingEvents();
        pollfd fds[2] = {{m_wakeFds[0].get(), POLLIN, 0}, {xfd, POLLIN, 0}};
        // A lost connection's socket is left out, as its hang-up would end every poll at once;
        // queued work and tasks still run.
        const int count = m_connection.alive() ? 2 : 1;
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const auto now = std::chrono::steady_clock::now();
            for (const auto& [id, task] : m_tasks) {
                // Rounded up so that poll does not wake just before the task is due and spin:
                // waits of 12.3 and 5.1 ms become 13 and 6, and 6 is used. An overdue task gives
                // 0, since a negative time-out would mean waiting without end.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(task.due - now).count();
                const int ms = static_cast<int>(std::max<decltype(wait)>(0, wait));
                timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
            }
        }
        if (poll(fds, count, timeoutMs) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            char buffer[64];
            // Empties the pipe, so many wakes cost one pass. The queue is read again after this,
            // so work whose byte is swallowed here is still found.
            while (::read(m_wakeFds[0].get(), buffer, sizeof(buffer)) > 0) {
            }
        }
        if (count == 2 && (fds[1].revents & (POLLHUP | POLLERR))) {
            // XPending notices the loss and marks the connection lost.
            XPending(display);
        }
        runDueTasks();
    }
}

}  // namespace FSpace
