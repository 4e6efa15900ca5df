#pragma once

// What the agent's Qt suites share: one offscreen application for the
// program, running the loop until a condition holds, a signal on
// /com/kalmo/remote sent by gdbus as any of the user's programs would, and
// the suppression of fontconfig's own lasting bytes (measuring text keeps a
// few for good). One test file per program includes it.

#include <QApplication>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "FFLocalizedText.h"
#include "PeerProcess.h"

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

// gdbus's exit status for "emit --signal" of arguments (the signal's name,
// then its values in GVariant text) on the bus at address; -1 when it could
// not be run.
inline int emitSignal(const std::string& address, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=" + address, "gdbus", "emit", "--session",
                                  "--object-path", "/com/kalmo/remote", "--signal"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child;
    return child.start(argv, false) ? child.wait(30000) : -1;
}

}  // namespace FSpace::Testing
