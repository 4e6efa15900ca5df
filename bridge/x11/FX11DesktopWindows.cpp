/*
 * Asks the window manager for changes through root window properties and client messages, keeping
 * no state between calls. Iconifying walks the managed windows and picks out those whose process
 * id is ours; the window it returns can be handed to activateWindow, which ignores 0. Both window
 * calls end in a round trip, so the server has their messages on return, though the manager may
 * act on them later.
 */
#include "FX11DesktopWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <vector>

#include "FX11Connection.h"

namespace FSpace {

namespace {

// The values of a root property of 32-bit items (windows, cardinals).
std::vector<unsigned long> longsOf(Display* display, Window window, Atom property, Atom type)
{
    std::vector<unsigned long> out;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (property != None &&
        XGetWindowProperty(display, window, property, 0, 65536, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
        // For format 32 Xlib returns an array of C longs, 8 bytes each on 64-bit Linux, so the
        // items must not be read as 32-bit integers.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return out;
}

}  // namespace

bool FX11DesktopWindows::inputInjectionAvailable(const std::string& displayName)
{
    FX11Connection connection;
    if (!connection.open(displayName)) {
        return false;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(connection.display(), &event, &error, &major, &minor) != 0;
}

unsigned long FX11DesktopWindows::iconifyOwnWindows(const std::string& displayName)
{
    FX11Connection connection;
    if (!connection.open(displayName)) {
        return 0;
    }
    Display* display = connection.display();
    const Window root = DefaultRootWindow(display);
    const unsigned long own = static_cast<unsigned long>(getpid());
    // Read before the loop, because iconifying the active window makes the manager change this
    // property.
    const std::vector<unsigned long> active =
        longsOf(display, root, connection.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    unsigned long remembered = 0;
    for (unsigned long window : longsOf(display, root, connection.atom("_NET_CLIENT_LIST"), XA_WINDOW)) {
        const std::vector<unsigned long> pid = longsOf(display, window, connection.atom("_NET_WM_PID"), XA_CARDINAL);
        if (pid.empty() || pid[0] != own) {
            continue;
        }
        // With own windows A, B and C listed and B active, A is taken first, B replaces it and C
        // changes nothing.
        if (remembered == 0 || (!active.empty() && active[0] == window)) {
            remembered = window;
        }
        XIconifyWindow(display, window, DefaultScreen(display));
    }
    XSync(display, False);
    return remembered;
}

void FX11DesktopWindows::activateWindow(const std::string& displayName, unsigned long window)
{
    FX11Connection connection;
    if (window == 0 || !connection.open(displayName)) {
        return;
    }
    Display* display = connection.display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = connection.atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source: a pager, so the manager obeys
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root with these masks, which the window manager selects there; the target window
    // is named only inside the event.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
}

}  // namespace FSpace
