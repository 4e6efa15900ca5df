// MyDocument: idle sleep refused once per session, then accepted.
#include "MyDocument.h"

#include "AbstractSessionController.h"
#include "CNSLog.h"
#include "FOCSession.h"
#include "PlatMainLoop.h"
#include "SystemSleepMonitor.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

namespace FSpace::Client {

namespace {

// The monitor's observer for one document; asks it on the main loop, where
// the monitor calls, and answers yes once the document is gone.
class DocumentSleepObserver : public SystemSleepObserver {
public:
    explicit DocumentSleepObserver(MyDocument* document) : m_document(document) {}
    bool canSystemSleep() override { return !m_document || m_document->canSystemSleep(); }
    void systemWillSleep() override
    {
        if (m_document)
            m_document->systemWillSleep();
    }
    void systemDidWakeup() override
    {
        if (m_document)
            m_document->systemDidWakeup();
    }

private:
    // Clears itself when the document is destroyed, so an observer the monitor still holds does
    // nothing on a late call.
    QPointer<MyDocument> m_document;
};

}  // namespace

void MyDocument::observeSystemSleep(bool observe)
{
    SystemSleepMonitor& monitor = SystemSleepMonitor::sharedInstance();
    // Both branches test the stored observer, so a repeated call with the same value does nothing
    // and display wake and release stay paired.
    if (observe && !m_sleepObserver) {
        m_sleepObserver = std::make_shared<DocumentSleepObserver>(this);
        monitor.addObserver(m_sleepObserver);
        monitor.wakeupDisplayAndPreventSleep();
    } else if (!observe && m_sleepObserver) {
        monitor.removeObserver(m_sleepObserver);
        m_sleepObserver.reset();
        monitor.allowDisplaySleep();
    }
}

// With a session, the first request is refused and sets the flag; the next is accepted and clears
// it, so a third would be refused again.
bool MyDocument::canSystemSleep()
{
    if (!m_sessionController || !m_sessionController->getSession()) {
        CNSLog("System Sleep request accepted: No session");
        return true;
    }
    if (m_didRejectSystemSleepRequest) {
        CNSLog("System Sleep request accepted");
        m_didRejectSystemSleepRequest = false;
        const QPointer<MyDocument> self(this);
        // Posted so that the answer can be returned before the session is torn down.
        Platform::PlatMainLoop::post([self] {
            if (self)
                self->removeSession();
        });
        return true;
    }
    CNSLog("System Sleep request rejected");
    // Kept after the request is accepted, because systemWillSleep measures from it.
    m_rejectSystemSleepTime = std::chrono::steady_clock::now();
    m_didRejectSystemSleepRequest = true;
    return false;
}

void MyDocument::systemWillSleep()
{
    const double since =
        m_rejectSystemSleepTime
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *m_rejectSystemSleepTime).count()
            : 0.0;
    CNSLog("System will sleep, time since last reject: %f", since);
    // With a window of 10 s, a refusal 12 s ago ends the program, while one 5 s ago only logs.
    // Without a refusal the optional is empty and nothing ends.
    if (m_rejectSystemSleepTime && std::chrono::steady_clock::now() - *m_rejectSystemSleepTime > m_timing.sleepWindow) {
        CNSLog("System will sleep, terminating app");
        applicationWillTerminate();
        const QPointer<MyDocument> self(this);
        Platform::PlatMainLoop::post([self] {
            if (!self)
                return;
            self->close();
            // A quit handler takes precedence. Otherwise quit is called only inside a running
            // event loop, since it has no effect without one.
            if (self->m_quitHandler)
                self->m_quitHandler();
            else if (QThread::currentThread()->loopLevel() > 0)
                QCoreApplication::quit();
        });
        return;
    }
    CNSLog("System will sleep.");
}

void MyDocument::systemDidWakeup()
{
    CNSLog("System did wakeup");
    // After a wake-up the next request counts as a first one and is refused again.
    m_didRejectSystemSleepRequest = false;
}

}  // namespace FSpace::Client
