#pragma once

// A marker window: override-redirect, titled "__KmoMarker__", shaped to its
// ring and transparent to input; opaque, or of a 32-bit visual carrying the
// colour's alpha when a compositing manager runs. Made, moved, stacked and closed on the X
// event thread only.

#include <cstdint>
#include <memory>

#include "FOCGeometry.h"
#include "FOCMarkerView.h"

namespace FSpace {

class FX11Connection;

class FX11MarkerWindow {
public:
    // Creates and maps the window on the event thread's connection; nullptr
    // when the connection is lost or the rectangle is empty.
    static std::shared_ptr<FX11MarkerWindow> create(FX11Connection& connection, const FOCRect& frame, int32_t level,
                                                    bool rounded);
    ~FX11MarkerWindow();

    // Moves and resizes to frame and redraws the ring.
    void setFrame(const FOCRect& frame);
    // Stacks the marker directly above the given top-level window.
    void orderAbove(uint32_t sibling);
    // Raises it over every other window.
    void orderFrontRegardless();
    void close();

    uint32_t windowId() const { return m_window; }
    FOCRect frame() const { return m_frame; }
    int32_t level() const { return m_level; }
    bool closed() const { return m_window == 0; }
    const FOCMarkerView& view() const { return m_view; }

private:
    FX11MarkerWindow(FX11Connection& connection, const FOCRect& frame, int32_t level, bool rounded);
    void applyShape();

    FX11Connection& m_connection;
    uint32_t m_window = 0;
    unsigned long m_colormap = 0;  // of the 32-bit visual under a compositing manager
    FOCRect m_frame;
    int32_t m_level;
    FOCMarkerView m_view;
};

}  // namespace FSpace
