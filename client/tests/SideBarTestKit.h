#pragma once

// What the side-bar suites share: the program's one QApplication, made on
// first use and ended after the last test, a main loop whose posts are
// queued calls on the application's thread, and a wait that runs Qt's events.
// The platform is offscreen unless the program set QT_QPA_PLATFORM first (the
// X11 suite sets xcb and DISPLAY).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "PlatMainLoop.h"

namespace FSpace::Client::SideBarTestKit {

// Posts are queued calls on the application object: FIFO on the GUI thread.
class QueuedCallLoop : public Platform::PlatMainLoop::Backend {
public:
    using Job = Platform::PlatMainLoop::Job;
    using Clock = Platform::PlatMainLoop::Clock;

    bool post(Job job) override
    {
        QCoreApplication* app = QCoreApplication::instance();
        return app && QMetaObject::invokeMethod(app, [job = std::move(job)] { job(); }, Qt::QueuedConnection);
    }
    bool postAfter(Clock::duration delay, Job job) override
    {
        QCoreApplication* app = QCoreApplication::instance();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
        // The timer starts on the application's thread, whoever posts.
        return app && QMetaObject::invokeMethod(
                          app, [app, ms, job = std::move(job)] { QTimer::singleShot(ms, app, job); },
                          Qt::QueuedConnection);
    }
    bool isMainThread() const override
    {
        QCoreApplication* app = QCoreApplication::instance();
        return app && QThread::currentThread() == app->thread();
    }
};

// Ends the application after the last test, while Qt's globals still live.
class AppEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (m_loop)
            Platform::PlatMainLoop::uninstall(m_loop);
        delete QCoreApplication::instance();
    }
    std::shared_ptr<QueuedCallLoop> m_loop;
};

inline AppEnvironment* const environment =
    static_cast<AppEnvironment*>(::testing::AddGlobalTestEnvironment(new AppEnvironment));

inline QApplication& app()
{
    static int argc = 1;
    static char name[] = "client_side_bar_test";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto* made = new QApplication(argc, argv);
    environment->m_loop = std::make_shared<QueuedCallLoop>();
    Platform::PlatMainLoop::install(environment->m_loop);
    return *made;
}

// Runs Qt's events until done() holds; false when timeoutMs passed first.
template <typename Done>
bool waitUntil(Done done, int timeoutMs = 60000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

}  // namespace FSpace::Client::SideBarTestKit
