#pragma once

// The library's X event thread: its own connection, the events of the root
// window (RandR screen changes, root ConfigureNotify) and one serial work
// queue. Marker windows are made, moved and closed only here.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FX11Connection.h"
#include "FUniqueFd.h"

namespace FSpace {

class FX11EventThread {
public:
    // Starts the thread on its own connection; nullptr when the display
    // cannot be opened.
    static std::shared_ptr<FX11EventThread> start(const std::string& displayName = "");
    // Stops the thread after the work already queued has run.
    ~FX11EventThread();
    FX11EventThread(const FX11EventThread&) = delete;
    FX11EventThread& operator=(const FX11EventThread&) = delete;

    // Queues work to run on the thread after everything queued before.
    // Any thread; never blocks on the work. Work queued after the thread has
    // stopped is dropped.
    void post(std::function<void()> work);
    // Runs work on the thread and waits for it; runs it at once when called
    // on the thread itself. False when the thread has stopped (work not run).
    // Never call it while holding a lock that queued work takes.
    bool runAndWait(std::function<void()> work);
    bool isCurrentThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // On the thread only: handles every event the server has sent so far
    // (after an XSync, everything it sent before its reply).
    void handlePendingEvents();

    // The thread's connection: use it on the thread only.
    FX11Connection& connection() { return m_connection; }
    bool alive() const { return m_connection.alive(); }
    const std::string& displayName() const { return m_displayName; }

    // Called on the thread after the screens may have changed (RandR screen
    // change or root ConfigureNotify). Any thread; the returned id removes it.
    uint64_t addScreenChangeListener(std::function<void()> listener);
    void removeScreenChangeListener(uint64_t id);

    // Called on the thread with every event the connection receives (the
    // root also reports its children's ConfigureNotify). Any thread; the
    // returned id removes it.
    uint64_t addEventListener(std::function<void(XEvent&)> listener);
    void removeEventListener(uint64_t id);

    // Calls task on the thread every period (first after one period); it
    // answers false to be called no more. Any thread; the returned id
    // removes it, after which it is not called once work queued later has
    // run (runAndWait).
    uint64_t addPeriodicTask(std::chrono::milliseconds period, std::function<bool()> task);
    void removePeriodicTask(uint64_t id);

private:
    FX11EventThread() = default;
    void run();
    void handleEvent(XEvent& event);
    template <class Listener>
    uint64_t addTo(std::map<uint64_t, Listener>& listeners, Listener listener);
    template <class Listener>
    void removeFrom(std::map<uint64_t, Listener>& listeners, uint64_t id);
    void runDueTasks();
    void wake();

    std::string m_displayName;
    FX11Connection m_connection;
    int m_randrEventBase = -1;
    FUniqueFd m_wakeFds[2];
    std::thread m_thread;

    std::mutex m_lock;  // leaf: guards the fields below
    std::deque<std::function<void()>> m_work;
    std::map<uint64_t, std::function<void()>> m_listeners;
    std::map<uint64_t, std::function<void(XEvent&)>> m_eventListeners;
    struct PeriodicTask {
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
        std::function<bool()> task;
    };
    std::map<uint64_t, PeriodicTask> m_tasks;
    uint64_t m_nextListener = 1;
    bool m_stopping = false;
};

}  // namespace FSpace
