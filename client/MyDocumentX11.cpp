// MyDocument: what the main window asks of the X11 window manager.
#include "MyDocument.h"

#include <QGuiApplication>
#include <QTimer>

#include <array>

#include <xcb/xcb.h>

// After Qt: Xlib defines names Qt uses.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace FSpace::Client {

void MyDocument::joinAllSpaces()
{
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display())
        return;
    Display* display = x11->display();
    const auto window = static_cast<Window>(winId());
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom sticky = XInternAtom(display, "_NET_WM_STATE_STICKY", False);
    // Window managers without the sticky state (openbox) put a window on
    // every desktop through its desktop number.
    const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
    const unsigned long everyDesktop = 0xFFFFFFFFul;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsUnmapped) {
        // Read by the window manager when the window maps.
        XChangeProperty(display, window, state, XA_ATOM, 32, PropModeAppend,
                        reinterpret_cast<const unsigned char*>(&sticky), 1);
        XChangeProperty(display, window, desktop, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&everyDesktop), 1);
    } else {
        // A mapped window's state belongs to the window manager: it is asked,
        // as an application (source indication 1).
        const auto ask = [&](Atom type, std::array<long, 4> data) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = type;
            event.xclient.format = 32;
            for (size_t at = 0; at < data.size(); ++at)
                event.xclient.data.l[at] = data[at];
            XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
        };
        ask(state, {1 /* _NET_WM_STATE_ADD */, static_cast<long>(sticky), 0, 1});
        ask(desktop, {static_cast<long>(everyDesktop), 1, 0, 0});
    }
    XFlush(display);
}

bool MyDocument::nativeEvent(const QByteArray& eventType, void* message, qintptr* result)
{
    if (m_atBorder && m_viewingMode == 2 && eventType == "xcb_generic_event_t") {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && x11 && x11->display()) {
            static const Atom extents = XInternAtom(x11->display(), "_NET_FRAME_EXTENTS", False);
            // Qt reads the new extents after this handler: placed once it has.
            if (reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == extents)
                QTimer::singleShot(0, this, [this] {
                    if (m_atBorder && m_viewingMode == 2)
                        placeAtBorder();
                });
        }
    }
    return QMainWindow::nativeEvent(eventType, message, result);
}

}  // namespace FSpace::Client
