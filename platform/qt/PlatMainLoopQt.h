// The main loop of the Qt programs: jobs posted to PlatMainLoop run on Qt's
// GUI thread, in posting order, between Qt's own events.
#pragma once
#include "PlatMainLoop.h"

#include <QObject>
#include <QPointer>
#include <memory>
#include <mutex>

namespace FSpace::Platform {

class PlatMainLoopQt : public PlatMainLoop::Backend {
public:
    using Job = PlatMainLoop::Job;
    using Clock = PlatMainLoop::Clock;

    // Made on the GUI thread after the QApplication exists.
    PlatMainLoopQt();
    ~PlatMainLoopQt() override;

    bool post(Job job) override;
    bool postAfter(Clock::duration delay, Job job) override;
    bool isMainThread() const override;

    // Refuses later posts; what is queued and not yet run is dropped by Qt
    // with the receiver. Called before the QApplication goes.
    void stop();

    // Makes a loop on the GUI thread and installs it; the scope uninstalls
    // and stops it.
    class Installed {
    public:
        Installed();
        ~Installed();
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
        const std::shared_ptr<PlatMainLoopQt>& loop() const { return m_loop; }

    private:
        std::shared_ptr<PlatMainLoopQt> m_loop;
    };

private:
    static void runGuarded(const Job& job);

    mutable std::mutex m_lock;
    QPointer<QObject> m_receiver;   // lives on the GUI thread
    bool m_stopped = false;
};

}  // namespace FSpace::Platform

// The client's code, written when the loop was its own, names it from its
// namespace.
namespace FSpace::Client {
using Platform::PlatMainLoopQt;
}  // namespace FSpace::Client
