#include "FX11Connection.h"

#include <unistd.h>

#include <map>
#include <vector>
#include <mutex>

#include "CNSLog.h"

namespace FSpace {

namespace {

// Xlib calls its handlers with the display; this finds the connection.
std::mutex g_registryLock;  // leaf
std::map<Display*, FX11Connection*>& registry()
{
    static std::map<Display*, FX11Connection*> connections;
    return connections;
}

// Displays of lost connections, bounded by the number of servers lost;
// never destroyed, so they stay reachable to the end.
std::vector<Display*>& lostDisplays()
{
    static auto* displays = new std::vector<Display*>();
    return *displays;
}

FX11Connection* connectionOf(Display* display)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto it = registry().find(display);
    return it == registry().end() ? nullptr : it->second;
}

int onError(Display* display, XErrorEvent* error)
{
    if (FX11Connection* connection = connectionOf(display)) {
        connection->noteError(error->error_code);
    }
    return 0;
}

// Returning lets Xlib call the exit handler, which does not exit.
int onIOError(Display* display)
{
    if (FX11Connection* connection = connectionOf(display)) {
        connection->noteLost();
    }
    return 0;
}

void onIOErrorExit(Display* display, void*)
{
    if (FX11Connection* connection = connectionOf(display)) {
        connection->noteLost();
    }
}

void initOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(onError);
        XSetIOErrorHandler(onIOError);
    });
}

}  // namespace

FX11Connection::~FX11Connection()
{
    close();
}

bool FX11Connection::open(const std::string& displayName)
{
    close();
    initOnce();
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) {
        CNSLog("X11: cannot open display %s", displayName.empty() ? "(default)" : displayName.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        registry()[display] = this;
    }
    XSetIOErrorExitHandler(display, onIOErrorExit, nullptr);
    m_lost = false;
    m_errors = 0;
    m_display = display;
    return true;
}

void FX11Connection::close()
{
    if (!m_display) {
        return;
    }
    Display* display = m_display;
    m_display = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        registry().erase(display);
    }
    if (m_lost.load()) {
        // XCloseDisplay on a connection that met an I/O error can wait
        // forever for Xlib's internal reader lock. The socket is closed; the
        // small Display record is kept (reachable) instead.
        ::close(ConnectionNumber(display));
        std::lock_guard<std::mutex> guard(g_registryLock);
        lostDisplays().push_back(display);
        return;
    }
    XCloseDisplay(display);
}

Atom FX11Connection::atom(const char* name)
{
    if (!alive()) {
        return None;
    }
    return XInternAtom(m_display, name, False);
}

void FX11Connection::noteError(unsigned char code)
{
    m_lastError = code;
    ++m_errors;
}

void FX11Connection::noteLost()
{
    if (!m_lost.exchange(true)) {
        CNSLog("X11: connection to the X server lost");
    }
}

}  // namespace FSpace
