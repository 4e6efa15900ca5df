#pragma once

// What the agent's suites on a real X display share: how far the server's
// picture of a widget is from the widget's own rendering.

#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <cstddef>

#include "XvfbSession.h"

namespace FSpace::Testing {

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
