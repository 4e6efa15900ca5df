#include "ClientTestKit.h"

#include <QThread>
#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>

#include "PlatMainLoop.h"

namespace FSpace::Client::Testing {

namespace {

// Ends the application after the last test, while Qt's own globals still
// live (not from an exit handler), as a program's main would.
class QtAppEnvironment : public ::testing::Environment {
public:
    void TearDown() override { delete QCoreApplication::instance(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace

QApplication& qtTestApp(const char* platform)
{
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    setenv("QT_QPA_PLATFORM", platform, 1);
    static int argc = 1;
    static char name[] = "client_test";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);
    made->setQuitOnLastWindowClosed(false);
    return *made;
}

void processPendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool drainMainLoop(std::chrono::milliseconds timeout)
{
    // Shared: a job that runs after a timed-out wait still finds its flag.
    const auto ran = std::make_shared<bool>(false);
    if (!Platform::PlatMainLoop::post([ran] { *ran = true; }))
        return false;
    return processEventsUntil([&ran] { return *ran; }, timeout);
}

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

}  // namespace FSpace::Client::Testing
