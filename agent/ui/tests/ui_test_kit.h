#pragma once

// What the agent's Qt suites share: one offscreen application for the
// program, running the loop until a condition holds, and the suppression
// of fontconfig's own lasting bytes (measuring text keeps a few for good).
// One test file per program includes it.

#include <QApplication>
#include <chrono>
#include <functional>

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace FSpace::Testing {

inline void offscreenApp()
{
    if (QApplication::instance() != nullptr) {
        return;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "agent_ui_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

inline bool processEventsUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace FSpace::Testing
