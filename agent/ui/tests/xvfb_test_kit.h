#pragma once

// What the agent's suites on a real X display share: an application on
// the server's display, and how far the server's picture of a widget is
// from the widget's own rendering.

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <cstddef>
#include <memory>

#include "PeerProcess.h"
#include "XvfbSession.h"

namespace FSpace::Testing {

// Qt's xcb platform on the server's display, without a session bus (Qt
// must not start one tied to this display). Made after the server and
// ended before it: Qt ends a process whose display breaks.
struct XcbApplication {
    explicit XcbApplication(const XvfbSession& xvfb)
        : display("DISPLAY", xvfb.display().c_str()),
          application(std::make_unique<QApplication>(argc, argv))
    {
    }
    ~XcbApplication() { application.reset(); }

    TempDir folder{"kmo-agent-x"};
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder.file("bus")).c_str()};
    ScopedEnv platform{"QT_QPA_PLATFORM", "xcb"};
    ScopedEnv display;
    static inline int argc = 1;
    static inline char name[] = "agent_xvfb_test";
    static inline char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

// How many pixels of the widget's own rendering the screen shows otherwise;
// all of them when no screenshot could be had.
inline size_t differingPixels(QWidget& widget, XvfbSession& xvfb)
{
    if (!xvfb.screenshot()) {
        return static_cast<size_t>(-1);
    }
    const QImage painted = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint origin = widget.mapToGlobal(QPoint(0, 0));
    size_t differing = 0;
    for (int y = 0; y < painted.height(); ++y) {
        for (int x = 0; x < painted.width(); ++x) {
            if ((painted.pixel(x, y) & 0xFFFFFFu) != xvfb.pixel(origin.x() + x, origin.y() + y)) {
                ++differing;
            }
        }
    }
    return differing;
}

}  // namespace FSpace::Testing
