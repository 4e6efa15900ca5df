/*
 * Runs an Xvfb server, with openbox on it when asked for, and lets tests run tools there, find
 * windows and read pixels. start() sets m_display, which the rest relies on: command-line tools
 * receive it through withDisplay(), while the direct queries open a short Connection of their own.
 * Readiness is polled with waitUntil() instead of assumed, as the server and the window manager
 * act on requests some time after they are sent. screenshot() keeps its picture in the session for
 * pixel(), whereas windowShot() fills a record the caller owns.
 */
#include "XvfbSession.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>

namespace FSpace::Testing {

namespace {

// A short-lived connection of the fixture itself.
class Connection {
public:
    // XOpenDisplay gives null when the server cannot be reached, so users of a Connection test
    // get() before any Xlib call.
    explicit Connection(const std::string& name) : m_display(XOpenDisplay(name.c_str())) {}
    ~Connection()
    {
        if (m_display) {
            XCloseDisplay(m_display);
        }
    }
    Display* get() const { return m_display; }

private:
    Display* m_display;
};

// Reads a property of type WINDOW, such as _NET_CLIENT_LIST. The list is empty when the property
// is absent or has another type, so callers check for that before taking the first item.
std::vector<unsigned long> windowList(Display* display, Window window, const char* property)
{
    std::vector<unsigned long> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 65536, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        // Xlib hands format 32 items over as unsigned long, 8 bytes each on 64-bit Linux, so
        // reading them as 32-bit integers would split every value.
        if (format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.assign(items, items + count);
        }
        XFree(data);
    }
    return out;
}

std::string windowName(Display* display, Window window)
{
    std::string name;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data) {
        if (format == 8) {
            name.assign(reinterpret_cast<const char*>(data), count);
        }
        XFree(data);
    }
    // Some clients set only WM_NAME, which XFetchName reads.
    if (name.empty()) {
        char* text = nullptr;
        if (XFetchName(display, window, &text) && text) {
            name = text;
            XFree(text);
        }
    }
    return name;
}

}  // namespace

std::vector<std::string> XvfbSession::withDisplay(const std::vector<std::string>& argv) const
{
    std::vector<std::string> full{"env", "DISPLAY=" + m_display};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

bool XvfbSession::start(Layout layout, bool withWindowManager)
{
    stop();
    if (!m_dir.ok()) {
        return false;
    }
    // TwoMonitors is one screen of 3840 pixels, two halves of 1920 that xrandr declares as
    // monitors below.
    m_width = layout == Layout::Single ? m_singleWidth : 3840;
    m_height = layout == Layout::Single ? m_singleHeight : 1080;
    const std::string screen = std::to_string(m_width) + "x" + std::to_string(m_height) + "x24";
    // -displayfd 1: Xvfb picks a free display and writes its number to our pipe.
    std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
    argv.insert(argv.end(), m_serverArguments.begin(), m_serverArguments.end());
    if (!m_xvfb.start(argv, true, m_dir.file("xvfb.log"))) {
        return false;
    }
    std::string number;
    // A loaded machine can keep Xvfb (and the keymap compiler it runs) waiting for long.
    if (!m_xvfb.readLine(number, 60000) || number.empty()) {
        stop();
        std::fprintf(stderr, "Xvfb did not start; its log:\n%s\n", readFile(m_dir.file("xvfb.log")).c_str());
        return false;
    }
    // Xvfb writes the bare number, so 99 becomes :99. run() and waitForMonitors() below need it
    // set.
    m_display = ":" + number;
    if (layout == Layout::TwoMonitors) {
        int code = -1;
        // The geometry is pixels/millimetres for width and height, then the offset. An output can
        // belong to one monitor only, so the left half takes "screen" and the right half, at 1920,
        // takes none.
        run({"xrandr", "--setmonitor", "KMO-L", "1920/508x1080/286+0+0", "screen"}, &code);
        if (code != 0) {
            stop();
            return false;
        }
        run({"xrandr", "--setmonitor", "KMO-R", "1920/508x1080/286+1920+0", "none"}, &code);
        if (code != 0 || !waitForMonitors(2)) {
            stop();
            return false;
        }
    }
    if (withWindowManager) {
        // Our own small configuration: the default theme, no desktops beyond one.
        writeFile(m_dir.file("rc.xml"),
                  "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                  "<theme><name>Clearlooks</name><titleLayout>NLIMC</titleLayout></theme>\n"
                  "<desktops><number>1</number></desktops>\n"
                  "<focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>\n"
                  "<placement><policy>Smart</policy></placement>\n"
                  "</openbox_config>\n");
        if (!m_openbox.start(withDisplay({"openbox", "--sm-disable", "--config-file", m_dir.file("rc.xml")}), false,
                             m_dir.file("openbox.log")) ||
            !waitForWindowManager()) {
            stop();
            return false;
        }
    }
    return true;
}

void XvfbSession::stop()
{
    m_openbox.stop();
    m_xvfb.stop();
}

void XvfbSession::killServer()
{
    // A pid of 0 or -1 would make kill() signal many processes at once. SIGKILL gives the server
    // no chance to clean up, and wait() then waits for its end; openbox is not stopped here.
    if (m_xvfb.pid() > 0) {
        ::kill(m_xvfb.pid(), SIGKILL);
        m_xvfb.wait(10000);
    }
}

bool XvfbSession::waitForWindowManager()
{
    Connection connection(m_display);
    Display* display = connection.get();
    if (!display) {
        return false;
    }
    const Window root = DefaultRootWindow(display);
    const bool announced = waitUntil(
        [&] {
            // A dead openbox ends the wait at once instead of after a minute; the running() test
            // behind the wait then turns that into a failure.
            if (!m_openbox.running()) {
                return true;
            }
            const auto check = windowList(display, root, "_NET_SUPPORTING_WM_CHECK");
            return !check.empty() && check[0] != 0;
        },
        60000) && m_openbox.running();
    if (!announced) {
        return false;
    }
    // openbox announces itself before it handles map requests, and a window
    // mapped in between stays unmanaged for good. A probe window shows when
    // it does manage them; its map request is made again while it waits.
    const auto listed = [&](Window window) {
        const auto clients = windowList(display, root, "_NET_CLIENT_LIST");
        return std::find(clients.begin(), clients.end(), window) != clients.end();
    };
    const Window probe = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    XStoreName(display, probe, "kmo-manager-probe");
    int checks = 0;
    const bool managed = waitUntil(
        [&] {
            // Maps on checks 0, 50, 100 and so on, so a request made before openbox was ready is
            // followed by another.
            if (checks++ % 50 == 0) {
                XMapWindow(display, probe);
                XFlush(display);
            }
            return listed(probe) || !m_openbox.running();
        },
        60000) && m_openbox.running();
    // Destroyed on failure as well. On success the wait below lets openbox drop the probe from its
    // list, so that later searches do not come across it.
    XDestroyWindow(display, probe);
    XFlush(display);
    return managed && waitUntil([&] { return !listed(probe); }, 60000);
}

bool XvfbSession::waitForMonitors(int count)
{
    Connection connection(m_display);
    Display* display = connection.get();
    if (!display) {
        return false;
    }
    return waitUntil(
        [&] {
            // n stays 0 when no list comes back. True asks for active monitors only.
            int n = 0;
            XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &n);
            if (monitors) {
                XRRFreeMonitors(monitors);
            }
            return n == count;
        },
        60000);
}

std::string XvfbSession::run(const std::vector<std::string>& argv, int* exitCode, int timeoutMs)
{
    ChildProcess child;
    std::string output;
    // -1 also marks a tool that never started, so callers test for 0.
    if (!child.start(withDisplay(argv), true, m_dir.file("tools.log"))) {
        if (exitCode) {
            *exitCode = -1;
        }
        return output;
    }
    std::string line;
    // readLine() gets the full timeout for each line, so this deadline is what stops a tool that
    // keeps printing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (child.readLine(line, timeoutMs)) {
        output += line + "\n";
        if (std::chrono::steady_clock::now() > end) {
            break;
        }
    }
    output += line;
    const int code = child.wait(timeoutMs);
    if (exitCode) {
        *exitCode = code;
    }
    return output;
}

// The child belongs to the caller and may run on after this call, whereas run() waits for its tool
// to finish.
bool XvfbSession::spawn(ChildProcess& child, const std::vector<std::string>& argv, bool stdoutPipe)
{
    return child.start(withDisplay(argv), stdoutPipe, m_dir.file("clients.log"));
}

unsigned long XvfbSession::waitForClient(const std::string& name, int timeoutMs)
{
    Connection connection(m_display);
    Display* display = connection.get();
    if (!display) {
        return 0;
    }
    // 0 is never a window id, so it marks a timeout. The name must match in full, and the first
    // match in the manager's list wins.
    unsigned long found = 0;
    waitUntil(
        [&] {
            for (const unsigned long client : windowList(display, DefaultRootWindow(display), "_NET_CLIENT_LIST")) {
                if (windowName(display, client) == name) {
                    found = client;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

namespace {

unsigned long activeWindowOf(Display* display)
{
    // The property holds a single window, read here as a list of one; the result is 0 when it is
    // not set or no window is active.
    const std::vector<unsigned long> active = windowList(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
    return active.empty() ? 0 : active[0];
}

}  // namespace

unsigned long XvfbSession::activeWindow()
{
    Connection connection(m_display);
    return connection.get() ? activeWindowOf(connection.get()) : 0;
}

bool XvfbSession::activateWindow(unsigned long window, int timeoutMs)
{
    Connection connection(m_display);
    Display* display = connection.get();
    if (!display) {
        return false;
    }
    int code = -1;
    run({"xdotool", "windowactivate", std::to_string(window)}, &code, timeoutMs);
    // The manager names the window once the server has moved the focus to it,
    // some time after the request.
    return code == 0 && waitUntil([&] { return activeWindowOf(display) == window; }, timeoutMs, 20);
}

unsigned long XvfbSession::waitForSelectionOwner(const std::string& selection, int timeoutMs)
{
    Connection connection(m_display);
    Display* display = connection.get();
    if (!display) {
        return 0;
    }
    // False creates the atom when no client has used the name yet, so the wait can begin before
    // the owner exists.
    const Atom atom = XInternAtom(display, selection.c_str(), False);
    unsigned long owner = 0;
    waitUntil(
        [&] {
            owner = XGetSelectionOwner(display, atom);
            return owner != 0;
        },
        timeoutMs);
    return owner;
}

bool XvfbSession::screenshot(const std::string& keepAs)
{
    const std::string xwd = keepAs.empty() ? m_dir.file("shot.xwd") : keepAs;
    const std::string rgb = m_dir.file("shot.rgb");
    int code = -1;
    run({"xwd", "-root", "-silent", "-out", xwd}, &code);
    if (code != 0) {
        return false;
    }
    ChildProcess convert;
    // convert works on files here and needs no display, so it is started directly and not through
    // run().
    if (!convert.start({"convert", "xwd:" + xwd, "-depth", "8", "rgb:" + rgb}, false, m_dir.file("tools.log")) ||
        convert.wait(60000) != 0) {
        return false;
    }
    const std::string bytes = readFile(rgb);
    // Three bytes a pixel, no header: 3840 x 1080 needs 12441600 bytes. Until this holds, the
    // earlier picture and its size stay in place.
    if (bytes.size() != static_cast<size_t>(m_width) * m_height * 3) {
        return false;
    }
    m_shot.assign(bytes.begin(), bytes.end());
    m_shotWidth = m_width;
    m_shotHeight = m_height;
    return true;
}

unsigned XvfbSession::pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= m_shotWidth || y >= m_shotHeight) {
        // Real colours end at 0x00FFFFFF, so this value cannot be mistaken for a pixel.
        return 0xFFFFFFFFu;
    }
    // Rows run from the top, red first: in a picture 1920 wide, (2, 1) starts at byte (1920 + 2) *
    // 3 = 5766.
    const size_t at = (static_cast<size_t>(y) * m_shotWidth + x) * 3;
    return static_cast<unsigned>(m_shot[at]) << 16 | static_cast<unsigned>(m_shot[at + 1]) << 8 | m_shot[at + 2];
}

XvfbSession::WindowFrame XvfbSession::windowFrame(unsigned long window)
{
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    const std::string info = run({"xwininfo", "-id", id});
    // Takes the first whole number after the key and a colon, -1 when there is none. The search
    // minds case, so "Width" passes over xwininfo's "Border width".
    const auto value = [&](const char* key) {
        std::smatch m;
        return std::regex_search(info, m, std::regex(std::string(key) + ":\\s+(-?\\d+)")) ? std::stoi(m[1]) : -1;
    };
    return {value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")};
}

bool XvfbSession::windowShot(unsigned long window, WindowShot& shot)
{
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    const std::string xwd = m_dir.file("window.xwd");
    const std::string ppm = m_dir.file("window.ppm");
    int code = -1;
    run({"xwd", "-id", id, "-silent", "-out", xwd}, &code);
    if (code != 0) {
        return false;
    }
    ChildProcess convert;
    if (!convert.start({"convert", "xwd:" + xwd, "-depth", "8", "ppm:" + ppm}, false, m_dir.file("tools.log")) ||
        convert.wait(60000) != 0) {
        return false;
    }
    // Binary PPM: "P6", width, height, 255, one white-space byte, the rows.
    const std::string bytes = readFile(ppm);
    size_t at = 0;
    // Reads the next header number, skipping white space and # comments; -1 when no digit follows.
    // For a header of P6, 640 480 and 255 the three calls give 640, 480 and 255.
    auto field = [&]() -> long {
        while (at < bytes.size() && (std::isspace(static_cast<unsigned char>(bytes[at])) || bytes[at] == '#')) {
            if (bytes[at] == '#') {
                at = bytes.find('\n', at);
                at = at == std::string::npos ? bytes.size() : at;
            } else {
                ++at;
            }
        }
        long value = 0;
        const size_t start = at;
        while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) && at - start < 6) {
            value = value * 10 + (bytes[at++] - '0');
        }
        return at == start ? -1 : value;
    };
    if (bytes.compare(0, 2, "P6") != 0) {
        return false;
    }
    at = 2;
    const long width = field();
    const long height = field();
    const long maximum = field();
    if (width <= 0 || height <= 0 || maximum != 255 || at >= bytes.size()) {
        return false;
    }
    // Steps over exactly one byte. Skipping white space as field() does would also eat first
    // pixels whose bytes happen to be 0x20 or 0x0A.
    ++at;
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    if (bytes.size() - at != size) {
        return false;
    }
    // shot is written only past all the checks, so a failed call leaves it as it was.
    shot.width = static_cast<int>(width);
    shot.height = static_cast<int>(height);
    shot.rgb.assign(bytes.begin() + static_cast<long>(at), bytes.end());
    return true;
}

unsigned XvfbSession::WindowShot::pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return 0xFFFFFFFFu;
    }
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    return static_cast<unsigned>(rgb[at]) << 16 | static_cast<unsigned>(rgb[at + 1]) << 8 | rgb[at + 2];
}

std::string XvfbSession::logs() const
{
    // Tools started by run() and both convert calls share tools.log, while children of spawn()
    // share clients.log.
    return "Xvfb:\n" + readFile(m_dir.file("xvfb.log")) + "\nopenbox:\n" + readFile(m_dir.file("openbox.log")) +
           "\ntools:\n" + readFile(m_dir.file("tools.log")) + "\nclients:\n" + readFile(m_dir.file("clients.log"));
}

}  // namespace FSpace::Testing
