/*
 * Answers the agent's permission questions by trying the X server. The four permission methods ask
 * waylandSession() first and open no display when it says yes; otherwise they rely on
 * rootReadable() or xtestPresent(), which work on a connection local to the call. What is kept
 * between calls is the session answer, under m_lock. The window helpers feed the log and have no
 * say in the result.
 */
#include "AgentProbesX11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "AgentOwnSession.h"
#include "CNSLog.h"
#include "FX11Connection.h"

namespace FSpace {

namespace {

// Windows beyond this many are not looked at.
constexpr unsigned long MaxListedWindows = 4096;

// A property's items (format 8 or 32) as bytes; empty when it is missing
// or of another type or format.
std::vector<unsigned char> windowProperty(Display* display, Window window, const char* name, Atom type, int format,
                                          long items)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> bytes;
    // The property is left in place (delete is False). The limit counts 32-bit units whatever the
    // format, so 256 allows 1024 bytes of text, and anything longer is cut.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, items, False, type, &actualType,
                           &actualFormat, &count, &after, &data) == Success &&
        data != nullptr && actualType == type && actualFormat == format) {
        // Xlib hands 32-bit items as longs.
        const size_t size = format == 32 ? sizeof(long) : 1;
        // Where long has 8 bytes, a single 32-bit item fills 8 bytes here, so callers must step by
        // sizeof(long), not by 4.
        bytes.assign(data, data + count * size);
    }
    // Outside the check above, because Xlib also allocates when the type or format does not fit.
    if (data != nullptr) {
        XFree(data);
    }
    return bytes;
}

std::string windowName(Display* display, Window window)
{
    const std::vector<unsigned char> bytes =
        windowProperty(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False), 8, 256);
    return std::string(bytes.begin(), bytes.end());
}

// Gives 0 when the window does not state its process in the expected form.
long windowPid(Display* display, Window window)
{
    const std::vector<unsigned char> bytes = windowProperty(display, window, "_NET_WM_PID", XA_CARDINAL, 32, 1);
    long pid = 0;
    if (bytes.size() == sizeof(long)) {
        std::memcpy(&pid, bytes.data(), sizeof(long));
    }
    return pid;
}

// The named top-level windows of other processes, for the log alone. The
// lines name no window layer: X has none, only a stacking order.
void logWindows(Display* display)
{
    const long own = static_cast<long>(::getpid());
    CNSDbgLog("================================================================");
    CNSDbgLog("Pid: %ld", own);
    int capturable = 0;
    // The window manager keeps this list on the root window. Without one the list is empty and the
    // count logged is 0.
    const std::vector<unsigned char> list = windowProperty(display, DefaultRootWindow(display), "_NET_CLIENT_LIST",
                                                           XA_WINDOW, 32, static_cast<long>(MaxListedWindows));
    for (size_t at = 0; at + sizeof(long) <= list.size(); at += sizeof(long)) {
        unsigned long window = 0;
        std::memcpy(&window, list.data() + at, sizeof(long));
        const std::string name = windowName(display, window);
        const long pid = windowPid(display, window);
        // A window without a pid yields 0, which differs from our own, so it counts as another
        // process's as long as it has a name.
        if (!name.empty() && pid != own) {
            ++capturable;
            CNSDbgLog("Can capture window: %s, pid: %ld", name.c_str(), pid);
        } else {
            CNSDbgLog("No capture window: %s, pid: %ld", name.c_str(), pid);
        }
    }
    CNSDbgLog("-----------------------------------------------------------------");
    CNSLog("Can capture windows: %d", capturable);
}

}  // namespace

AgentProbesX11::AgentProbesX11(std::string display) : m_display(std::move(display)) {}

bool AgentProbesX11::displayOpens(const std::string& display)
{
    FX11Connection connection;
    return connection.open(display);
}

bool AgentProbesX11::waylandSession()
{
    // Held during the lookup as well, so simultaneous first callers wait for one answer and the
    // line below is logged once.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_wayland) {
        FLogindSession own;
        // No session found counts as not Wayland, and that answer is kept too, so the X11 checks
        // go ahead.
        m_wayland = agentLogindSession(own) && own.type == "wayland";
        if (*m_wayland) {
            CNSLog("X11 only: Wayland sessions are not supported");
        }
    }
    return *m_wayland;
}

bool AgentProbesX11::rootReadable(bool withWindows)
{
    // A connection of our own keeps its own error record: Xlib's handlers
    // are the process's, and other connections of it must not hear ours.
    FX11Connection connection;
    if (!connection.open(m_display)) {
        return false;
    }
    Display* display = connection.display();
    if (withWindows) {
        logWindows(display);
    }
    // Taken after the window listing: a window closed in the middle of it raises an X error, which
    // must not count against the read of the root.
    const uint64_t errors = connection.errorCount();
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
    // An image alone is not enough: the connection must still be up and no new error recorded
    // since the count above.
    const bool read = image != nullptr && connection.alive() && connection.errorCount() == errors;
    if (image != nullptr) {
        XDestroyImage(image);
    }
    return read;
}

bool AgentProbesX11::xtestPresent()
{
    FX11Connection connection;
    if (!connection.open(m_display)) {
        return false;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // The call insists on places for the event, error and version numbers; whether the extension
    // is there is all that matters here.
    return XTestQueryExtension(connection.display(), &eventBase, &errorBase, &major, &minor) == True;
}

bool AgentProbesX11::haveCaptureScreenPermission()
{
    if (waylandSession()) {
        return false;
    }
    // Asks for the window listing too, which the request below leaves out; the answer comes from
    // the same read.
    return rootReadable(true);
}

bool AgentProbesX11::requestCaptureScreenPermission()
{
    // The session check comes first, so in a Wayland session the display is not opened at all.
    const bool permitted = !waylandSession() && rootReadable(false);
    CNSLog("Requested screen recording permission, current state: %s", permitted ? "permitted" : "not permitted");
    return permitted;
}

bool AgentProbesX11::haveAccessibilityPermission()
{
    return !waylandSession() && xtestPresent();
}

bool AgentProbesX11::requestAccessibilityPermission()
{
    const bool trusted = !waylandSession() && xtestPresent();
    CNSLog("Tried to prompt for Accessibility Permission, current state: %d", trusted ? 1 : 0);
    return trusted;
}

}  // namespace FSpace
