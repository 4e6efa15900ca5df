#pragma once

// One connection to the X server. Xlib's error handlers are process-wide;
// here each connection keeps its own error record instead, and a lost server
// ends only the connection that lost it, never the process: every later call
// through it answers empty.

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace FSpace {

class FX11Connection {
public:
    FX11Connection() = default;
    ~FX11Connection();
    FX11Connection(const FX11Connection&) = delete;
    FX11Connection& operator=(const FX11Connection&) = delete;

    // Opens the display (empty: $DISPLAY). XInitThreads runs once before the
    // first connection of the process. False when the server cannot be reached.
    bool open(const std::string& displayName = "");
    void close();

    Display* display() const { return m_display; }
    // False once the server was lost (or before open).
    bool alive() const { return m_display && !m_lost.load(); }

    // Counts the protocol errors of this connection. A request whose error
    // matters is bracketed: take errorCount(), make the request with a reply
    // (or XSync), compare.
    uint64_t errorCount() const { return m_errors.load(); }
    unsigned char lastErrorCode() const { return m_lastError.load(); }

    // Interns once per connection; None when the connection is lost.
    Atom atom(const char* name);

    // For the handlers only.
    void noteError(unsigned char code);
    void noteLost();

private:
    Display* m_display = nullptr;
    std::atomic<bool> m_lost{false};
    std::atomic<uint64_t> m_errors{0};
    std::atomic<unsigned char> m_lastError{0};
};

}  // namespace FSpace
