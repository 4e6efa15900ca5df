/*
 * Draws a ring-shaped, click-through marker around a rectangle of the screen, as an
 * override-redirect X window whose bounding shape leaves out everything but the ring. The factory
 * builds the window, colours, names, shapes and maps it, and hands back nothing if no window came
 * of it. Later moves compare the frames in whole X pixels, so the server is only asked when
 * something really changes, and the shape is cut again only when the size does. Requests go out on
 * the connection passed in, which the marker refers to but does not own, so the connection has to
 * outlive it.
 */
#include "FX11MarkerWindow.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "FOCWindowDescription.h"
#include "FX11Connection.h"

namespace FSpace {

namespace {

// A compositing manager owns the _NET_WM_CM_S<screen> selection.
bool compositorRunning(FX11Connection& connection)
{
    Display* display = connection.display();
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = connection.atom(name.c_str());
    return selection != None && XGetSelectionOwner(display, selection) != None;
}

// X positions are 16-bit signed, sizes 16-bit unsigned (at least 1).
struct XGeometry {
    int x, y;
    unsigned width, height;
};

XGeometry toX(const FOCRect& r)
{
    const auto position = [](double v) { return static_cast<int>(std::max(-32768.0, std::min(32767.0, std::floor(v)))); };
    const auto size = [](double v) { return static_cast<unsigned>(std::max(1.0, std::min(32767.0, std::round(v)))); };
    return {position(r.x), position(r.y), size(r.width), size(r.height)};
}

}  // namespace

std::shared_ptr<FX11MarkerWindow> FX11MarkerWindow::create(FX11Connection& connection, const FOCRect& frame,
                                                           int32_t level, bool rounded)
{
    if (!connection.alive() || frame.isEmpty()) {
        return nullptr;
    }
    std::shared_ptr<FX11MarkerWindow> marker(new FX11MarkerWindow(connection, frame, level, rounded));
    // The constructor can't return a failure; it leaves early without storing a window, which
    // shows here as a closed marker.
    if (marker->closed()) {
        return nullptr;
    }
    return marker;
}

FX11MarkerWindow::FX11MarkerWindow(FX11Connection& connection, const FOCRect& frame, int32_t level, bool rounded)
    : m_connection(connection), m_frame(frame), m_level(level), m_view(frame, rounded)
{
    Display* display = connection.display();
    const int screen = DefaultScreen(display);
    const Window root = DefaultRootWindow(display);
    const FOCColor colour = m_view.borderColor();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    unsigned long mask = CWOverrideRedirect | CWBackPixel | CWBorderPixel;
    int depth = CopyFromParent;
    Visual* visual = CopyFromParent;
    XVisualInfo argb{};
    // Decided once per marker: a compositing manager that starts or stops later does not change
    // the visual of an existing window.
    if (compositorRunning(connection) && XMatchVisualInfo(display, screen, 32, TrueColor, &argb)) {
        // A compositing manager blends the ring with the colour's alpha
        // (premultiplied pixels of a 32-bit visual).
        const auto channel = [&](double v) {
            return static_cast<unsigned long>(std::lround(std::max(0.0, std::min(1.0, v)) * colour.alpha * 255));
        };
        const unsigned long alpha = static_cast<unsigned long>(std::lround(std::max(0.0, std::min(1.0, colour.alpha)) * 255));
        // Pure red at alpha 0.5 gives 128 for both alpha and red (127.5 rounded), so the pixel is
        // 0x80800000.
        attributes.background_pixel = alpha << 24 | channel(colour.red) << 16 | channel(colour.green) << 8 | channel(colour.blue);
        // A window whose depth differs from its parent's needs its own border pixel and colormap;
        // inheriting either makes XCreateWindow fail with BadMatch.
        attributes.border_pixel = 0;
        attributes.colormap = XCreateColormap(display, root, argb.visual, AllocNone);
        m_colormap = attributes.colormap;
        mask |= CWColormap;
        depth = 32;
        visual = argb.visual;
    } else {
        // Without one the ring is opaque.
        XColor color{};
        const uint32_t rgb = colour.rgb();
        // Times 257 spreads 8 bits over XColor's 16-bit range: 0xFF becomes 0xFFFF, 0x80 becomes
        // 0x8080.
        color.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
        color.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
        color.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
        color.flags = DoRed | DoGreen | DoBlue;
        if (!XAllocColor(display, DefaultColormap(display, screen), &color)) {
            color.pixel = BlackPixel(display, screen);
        }
        attributes.background_pixel = color.pixel;
        attributes.border_pixel = color.pixel;
    }
    const XGeometry g = toX(frame);
    const Window window = XCreateWindow(display, root, g.x, g.y, g.width, g.height, 0, depth, InputOutput, visual, mask,
                                        &attributes);
    if (!window) {
        return;
    }
    m_window = static_cast<uint32_t>(window);
    XStoreName(display, window, kFOCMarkerWindowName);
    const std::string name = kFOCMarkerWindowName;
    XChangeProperty(display, window, connection.atom("_NET_WM_NAME"), connection.atom("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    // Clicks pass through to the window below.
    XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    // Needs m_window stored, and comes before mapping so that the full rectangle never appears on
    // screen.
    applyShape();
    XMapWindow(display, window);
    XSync(display, False);
}

// Sends no request itself; the window and its colormap are given back in close().
FX11MarkerWindow::~FX11MarkerWindow() = default;

// Turns each span into a rectangle one pixel high, relative to the window's origin, and replaces
// the whole bounding shape with them. YXBanded promises the server that they are sorted by y, then
// x, so the spans must arrive in that order.
void FX11MarkerWindow::applyShape()
{
    if (closed() || !m_connection.alive()) {
        return;
    }
    const XGeometry g = toX(m_frame);
    const std::vector<FOCSpan> spans = m_view.ringSpans(static_cast<int32_t>(g.width), static_cast<int32_t>(g.height));
    std::vector<XRectangle> rects;
    rects.reserve(spans.size());
    for (const FOCSpan& span : spans) {
        rects.push_back({static_cast<short>(span.x), static_cast<short>(span.y), static_cast<unsigned short>(span.width),
                         1});
    }
    XShapeCombineRectangles(m_connection.display(), m_window, ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, YXBanded);
}

void FX11MarkerWindow::setFrame(const FOCRect& frame)
{
    if (closed() || !m_connection.alive() || frame.isEmpty()) {
        return;
    }
    const XGeometry before = toX(m_frame);
    // Stored even when no request follows, and before applyShape(), which takes the size from it.
    // A move from x 10.2 to 10.8 stays at pixel 10 and sends nothing.
    m_frame = frame;
    const XGeometry g = toX(frame);
    if (g.x == before.x && g.y == before.y && g.width == before.width && g.height == before.height) {
        return;  // every capture marks its windows again; most have not moved
    }
    XMoveResizeWindow(m_connection.display(), m_window, g.x, g.y, g.width, g.height);
    // The shape is relative to the window and travels with it, so a plain move keeps it.
    if (g.width != before.width || g.height != before.height) {
        applyShape();
    }
    XSync(m_connection.display(), False);
}

// Places the marker directly above the sibling. Being override-redirect, it is restacked by the
// server itself, without a window manager stepping in.
void FX11MarkerWindow::orderAbove(uint32_t sibling)
{
    if (closed() || !m_connection.alive() || sibling == 0) {
        return;
    }
    XWindowChanges changes{};
    changes.sibling = sibling;
    changes.stack_mode = Above;
    // A sibling that is no longer a child of the root raises a BadMatch,
    // which the connection's handler records; the marker stays where it is.
    XConfigureWindow(m_connection.display(), m_window, CWSibling | CWStackMode, &changes);
    XSync(m_connection.display(), False);
}

void FX11MarkerWindow::orderFrontRegardless()
{
    if (closed() || !m_connection.alive()) {
        return;
    }
    XRaiseWindow(m_connection.display(), m_window);
    XSync(m_connection.display(), False);
}

// Can be called again without effect. On a dead connection only the stored ids are dropped, since
// no request can be sent.
void FX11MarkerWindow::close()
{
    if (closed()) {
        return;
    }
    if (m_connection.alive()) {
        XDestroyWindow(m_connection.display(), m_window);
        // Set only for the 32-bit visual; an opaque marker uses the screen's default colormap,
        // which is not ours to free.
        if (m_colormap) {
            XFreeColormap(m_connection.display(), m_colormap);
        }
        XSync(m_connection.display(), False);
    }
    m_colormap = 0;
    m_window = 0;
}

}  // namespace FSpace
