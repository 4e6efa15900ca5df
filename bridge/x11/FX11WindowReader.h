#pragma once

// Reads the window descriptions from the X server over its own XCB
// connection, sending the requests of many windows before waiting for their
// replies, so a refresh costs a few round trips instead of a dozen per
// window. A lost server makes it answer empty; nothing here ends the process.
// One thread at a time (the window list holds its query mutex around it).

#include <cstdint>
#include <string>
#include <vector>

#include "FOCWindowDescription.h"

struct xcb_connection_t;

namespace FSpace {

class FX11WindowReader {
public:
    FX11WindowReader() = default;
    ~FX11WindowReader();
    FX11WindowReader(const FX11WindowReader&) = delete;
    FX11WindowReader& operator=(const FX11WindowReader&) = delete;

    bool open(const std::string& displayName);
    bool alive() const;

    // Front to back: the root's children reversed, a manager's frame standing
    // for its client, mapped override-redirect windows as themselves,
    // InputOnly ones skipped; the on-screen ones, then (unless onScreenOnly)
    // the managed clients that are not on screen in reverse stacking order.
    // At most kFOCMaxWindows; tooMany tells when more were there.
    std::vector<FOCWindowDescription> read(bool onScreenOnly, int32_t ownPid, bool& tooMany);

private:
    xcb_connection_t* m_connection = nullptr;
    uint32_t m_root = 0;
    bool m_hasClientIds = false;
    FOCKnownAtoms m_atoms;
    uint32_t m_netClientList = 0, m_netClientStacking = 0, m_netWmName = 0, m_netWmPid = 0, m_netFrameExtents = 0,
             m_netWmState = 0, m_netWmWindowType = 0, m_opacity = 0, m_kmoLevel = 0;
};

}  // namespace FSpace
