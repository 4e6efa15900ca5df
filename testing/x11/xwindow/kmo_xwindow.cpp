// kmo_xwindow: a test client that makes windows as told and logs the button
// presses they receive on its standard output, one line each:
//   "press <name> <button> <rootX> <rootY>"
// After every window is mapped it prints "ready <xid> ..." (one XID per
// window, in the order given).
//
// Windows are given one after another; each starts with --window:
//   --window NAME [--type desktop|dock|menu|popup|dropdown|combo|tooltip|notification|dnd|normal|dialog|
//                          utility|toolbar|splash] [--geometry WxH+X+Y] [--override] [--color RRGGBB]
//                 [--level N] [--pid N] [--unmapped] [--nameless] [--malformed] [--big-name]
//   --many N           N more small override-redirect windows named "many-<i>" (no manager work)
//   --many-managed N   N more small managed windows named "managed-<i>"
//   --malformed        the window gets malformed properties: _NET_WM_NAME as CARDINAL,
//                      _NET_WM_WINDOW_TYPE with format 8, _NET_WM_WINDOW_OPACITY as STRING,
//                      _NET_WM_PID as STRING of three items
//   --big-name         the window's WM_NAME is 1 MiB of 'N'
//   --huge-extents     _NET_FRAME_EXTENTS of 2^31 on every window, written after the manager wrote its own
// The program runs until it is ended.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Spec {
    std::string name;
    std::string type;
    int width = 200, height = 150, x = 100, y = 100;
    bool overrideRedirect = false;
    unsigned long color = 0x3366CC;
    long level = -1;
    long pid = -1;
    bool unmapped = false;
    bool nameless = false;
    bool malformed = false;
    bool bigName = false;
    Window window = 0;
};

Atom atom(Display* d, const char* name)
{
    return XInternAtom(d, name, False);
}

void setCardinal(Display* d, Window w, const char* name, long value)
{
    XChangeProperty(d, w, atom(d, name), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Spec> specs;
    bool hugeExtents = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--window" && hasValue) {
            specs.push_back({});
            specs.back().name = argv[++i];
        } else if ((arg == "--many" || arg == "--many-managed") && hasValue) {
            const int count = std::atoi(argv[++i]);
            for (int k = 0; k < count; ++k) {
                Spec spec;
                spec.overrideRedirect = arg == "--many";
                spec.name = (arg == "--many" ? "many-" : "managed-") + std::to_string(k);
                spec.width = 40;
                spec.height = 30;
                spec.x = (k * 37) % 1800;
                spec.y = (k * 23) % 1000;
                specs.push_back(spec);
            }
        } else if (arg == "--huge-extents") {
            hugeExtents = true;
        } else if (specs.empty()) {
            std::fprintf(stderr, "kmo_xwindow: %s before --window\n", arg.c_str());
            return 2;
        } else if (arg == "--type" && hasValue) {
            specs.back().type = argv[++i];
        } else if (arg == "--geometry" && hasValue) {
            Spec& s = specs.back();
            if (std::sscanf(argv[++i], "%dx%d+%d+%d", &s.width, &s.height, &s.x, &s.y) != 4) {
                std::fprintf(stderr, "kmo_xwindow: bad geometry\n");
                return 2;
            }
        } else if (arg == "--override") {
            specs.back().overrideRedirect = true;
        } else if (arg == "--color" && hasValue) {
            specs.back().color = std::strtoul(argv[++i], nullptr, 16);
        } else if (arg == "--level" && hasValue) {
            specs.back().level = std::atol(argv[++i]);
        } else if (arg == "--pid" && hasValue) {
            specs.back().pid = std::atol(argv[++i]);
        } else if (arg == "--unmapped") {
            specs.back().unmapped = true;
        } else if (arg == "--nameless") {
            specs.back().nameless = true;
        } else if (arg == "--malformed") {
            specs.back().malformed = true;
        } else if (arg == "--big-name") {
            specs.back().bigName = true;
        } else {
            std::fprintf(stderr, "kmo_xwindow: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "kmo_xwindow: no display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(d);
    for (Spec& s : specs) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = s.color;
        attributes.override_redirect = s.overrideRedirect ? True : False;
        attributes.event_mask = ButtonPressMask | StructureNotifyMask | ExposureMask;
        s.window = XCreateWindow(d, root, s.x, s.y, s.width, s.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
        if (!s.nameless) {
            XStoreName(d, s.window, s.name.c_str());
            XChangeProperty(d, s.window, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(s.name.data()), static_cast<int>(s.name.size()));
        }
        XClassHint hint;
        std::string instance = "kmo_xwindow", klass = "KmoXWindow";
        hint.res_name = instance.data();
        hint.res_class = klass.data();
        XSetClassHint(d, s.window, &hint);
        // Keep the manager from placing the window elsewhere.
        XSizeHints size{};
        size.flags = USPosition | USSize | PPosition | PSize;
        size.x = s.x;
        size.y = s.y;
        size.width = s.width;
        size.height = s.height;
        XSetWMNormalHints(d, s.window, &size);
        if (!s.type.empty()) {
            std::string type = "_NET_WM_WINDOW_TYPE_";
            for (char c : s.type) {
                type.push_back(static_cast<char>(c == '-' ? '_' : std::toupper(static_cast<unsigned char>(c))));
            }
            if (s.type == "popup") {
                type = "_NET_WM_WINDOW_TYPE_POPUP_MENU";
            } else if (s.type == "dropdown") {
                type = "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU";
            }
            long value = static_cast<long>(atom(d, type.c_str()));
            XChangeProperty(d, s.window, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&value), 1);
        }
        if (s.level >= 0) {
            setCardinal(d, s.window, "_KMO_WINDOW_LEVEL", s.level);
        }
        if (s.pid >= 0) {
            setCardinal(d, s.window, "_NET_WM_PID", s.pid);
        }
        if (s.bigName) {
            std::string big(1 << 20, 'N');
            XChangeProperty(d, s.window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(big.data()), static_cast<int>(big.size()));
        }
        if (s.malformed) {
            long number = 7;
            XChangeProperty(d, s.window, atom(d, "_NET_WM_NAME"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&number), 1);
            const unsigned char bytes[3] = {1, 2, 3};
            XChangeProperty(d, s.window, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 8, PropModeReplace, bytes, 3);
            XChangeProperty(d, s.window, atom(d, "_NET_WM_WINDOW_OPACITY"), XA_STRING, 8, PropModeReplace, bytes, 3);
            long pids[3] = {1, 2, 3};
            XChangeProperty(d, s.window, atom(d, "_NET_WM_PID"), XA_STRING, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(pids), 3);
        }
        if (!s.unmapped) {
            XMapWindow(d, s.window);
        }
    }
    XSync(d, False);
    // Ready once every mapped window is viewable, however long a loaded
    // manager takes to frame it: the test's own time-out bounds the wait.
    for (const Spec& s : specs) {
        if (s.unmapped) {
            continue;
        }
        for (;;) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, s.window, &a) && a.map_state == IsViewable) {
                break;
            }
            struct timespec pause = {0, 5000000};
            nanosleep(&pause, nullptr);
        }
    }
    if (hugeExtents) {
        for (const Spec& s : specs) {
            long extents[4] = {2147483647L, 2147483647L, 2147483647L, 2147483647L};
            XChangeProperty(d, s.window, atom(d, "_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(extents), 4);
        }
        XSync(d, False);
    }
    std::printf("ready");
    for (const Spec& s : specs) {
        std::printf(" %lu", s.window);
    }
    std::printf("\n");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == ButtonPress) {
            for (const Spec& s : specs) {
                if (s.window == event.xbutton.window) {
                    std::printf("press %s %u %d %d\n", s.name.c_str(), event.xbutton.button, event.xbutton.x_root,
                                event.xbutton.y_root);
                    std::fflush(stdout);
                }
            }
        }
    }
}
