#pragma once

// The desktop of a private X session as the engine shares it: the X11
// grabber behind a TestSessionEngine's grabber factory, with a sharing
// filter that shares every window and settings kept in a folder of its own.
//
// Threads: made and destroyed on the test's thread; the factory may run on
// any thread while the desktop lives.

#include <memory>
#include <string>

#include "PeerProcess.h"
#include "TestSessionEngine.h"

namespace FSpace {
class FOCApplicationFilter;
}

namespace FSpace::Testing {

class X11SharingDesktop {
public:
    // display: the X display name of the session (":N").
    explicit X11SharingDesktop(std::string display);
    ~X11SharingDesktop();
    X11SharingDesktop(const X11SharingDesktop&) = delete;
    X11SharingDesktop& operator=(const X11SharingDesktop&) = delete;

    // A grabber on this desktop for every createStream; null when it cannot
    // reach the display.
    TestSessionEngine::GrabberFactory grabbers();
    // The sharing filter of the desktop (shares every window).
    std::shared_ptr<FOCApplicationFilter> filter() const { return m_filter; }
    // Shares through another filter on this display (a user interface's)
    // from the next facade or grabber made on.
    void useFilter(std::shared_ptr<FOCApplicationFilter> filter) { m_filter = std::move(filter); }

private:
    std::string m_display;
    TempDir m_defaults{"kmo-sharing-defaults"};
    std::shared_ptr<FOCApplicationFilter> m_filter;
};

}  // namespace FSpace::Testing
