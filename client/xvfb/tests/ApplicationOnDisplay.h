// The Qt application of a test on one X display (xcb), made on the calling
// thread. Only the application goes there: $DISPLAY is put back, since the
// process-wide clipboard serves $DISPLAY for the program's life and would
// outlive the test's X server. The application must go before that server
// does: Qt ends a process whose display connection breaks.
#pragma once

#include <QApplication>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace kmo_xvfb_client {

inline std::unique_ptr<QApplication> applicationOn(const std::string& display)
{
    static int argc = 1;
    static char name[] = "xvfb_client";
    static char* argv[] = {name, nullptr};
    const char* before = std::getenv("DISPLAY");
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    auto made = std::make_unique<QApplication>(argc, argv);
    made->setQuitOnLastWindowClosed(false);
    if (kept)
        setenv("DISPLAY", kept->c_str(), 1);
    else
        unsetenv("DISPLAY");
    return made;
}

}  // namespace kmo_xvfb_client
