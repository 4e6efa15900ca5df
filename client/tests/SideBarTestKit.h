#pragma once

// What the side-bar suites share: the program's one QApplication, made on
// first use and ended after the last test, the client's main loop (queued calls
// on the application's thread), and a wait that runs Qt's events.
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
#include "PlatMainLoopQt.h"

namespace FSpace::Client::SideBarTestKit {

// Ends the application after the last test, while Qt's globals still live.
class AppEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (m_loop) {
            Platform::PlatMainLoop::uninstall(m_loop);
            m_loop->stop();
        }
        delete QCoreApplication::instance();
    }
    std::shared_ptr<PlatMainLoopQt> m_loop;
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
    environment->m_loop = std::make_shared<PlatMainLoopQt>();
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
