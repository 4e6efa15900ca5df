#include "PlatMainLoopQt.h"

#include "CNSLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <exception>

namespace FSpace::Platform {

PlatMainLoopQt::PlatMainLoopQt()
    : m_receiver(new QObject)
{
    // The receiver belongs to the application's thread even when the loop
    // is made elsewhere, so queued calls always land on the GUI thread.
    if (QCoreApplication::instance())
        m_receiver->moveToThread(QCoreApplication::instance()->thread());
}

PlatMainLoopQt::~PlatMainLoopQt()
{
    stop();
}

void PlatMainLoopQt::stop()
{
    QObject* receiver = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopped)
            return;
        m_stopped = true;
        receiver = m_receiver.data();
    }
    // Deleting the receiver drops the calls still queued for it.
    if (receiver) {
        if (receiver->thread() == QThread::currentThread())
            delete receiver;
        else
            receiver->deleteLater();
    }
}

void PlatMainLoopQt::runGuarded(const Job& job)
{
    try {
        job();
    } catch (const std::exception& e) {
        CNSLog("Main loop: a job threw: %s", e.what());
    } catch (...) {
        CNSLog("Main loop: a job threw");
    }
}

bool PlatMainLoopQt::post(Job job)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopped || !m_receiver)
        return false;
    // Queued calls to one receiver are events of one queue: FIFO.
    return QMetaObject::invokeMethod(
        m_receiver.data(), [job = std::move(job)] { runGuarded(job); }, Qt::QueuedConnection);
}

bool PlatMainLoopQt::postAfter(Clock::duration delay, Job job)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopped || !m_receiver)
        return false;
    QObject* receiver = m_receiver.data();
    // A timer belongs to the thread that starts it: start it on the GUI thread.
    return QMetaObject::invokeMethod(
        receiver,
        [receiver, ms, job = std::move(job)] {
            QTimer::singleShot(std::max<std::chrono::milliseconds>(ms, std::chrono::milliseconds(0)),
                               Qt::PreciseTimer, receiver, [job] { runGuarded(job); });
        },
        Qt::QueuedConnection);
}

bool PlatMainLoopQt::isMainThread() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_receiver && m_receiver->thread() == QThread::currentThread();
}

PlatMainLoopQt::Installed::Installed()
    : m_loop(std::make_shared<PlatMainLoopQt>())
{
    if (!PlatMainLoop::install(m_loop))
        CNSLog("Main loop: another loop is already installed");
}

PlatMainLoopQt::Installed::~Installed()
{
    PlatMainLoop::uninstall(m_loop);
    m_loop->stop();
}

}  // namespace FSpace::Platform
