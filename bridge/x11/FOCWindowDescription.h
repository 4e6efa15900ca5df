#pragma once

// One window as the X server and the window's own properties describe it,
// and the reader that turns the raw property replies into it. Every property
// is written by whatever client owns the window (any client on the display),
// so the reader checks type, format and length of each and bounds what it
// keeps.

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FOCGeometry.h"

namespace FSpace {

// Window levels, in the sharing rules' numbering.
enum : int32_t {
    kFOCLevelDesktop = -2147483623,
    kFOCLevelNormal = 0,
    kFOCLevelDock = 20,
    kFOCLevelPopUp = 101,
    kFOCLevelDragged = 500,
    kFOCLevelScreenMarker = 999,
    kFOCLevelOwnOverlay = 1010,
};

// Name cut, list size and coordinate bounds of what peers write.
constexpr size_t kFOCMaxNameBytes = 4096;
constexpr size_t kFOCMaxWindows = 4096;
constexpr double kFOCMaxCoordinate = 16777216.0;  // 2^24

// The title of the client's own marker windows; never listed.
inline constexpr const char* kFOCMarkerWindowName = "__KmoMarker__";

struct FOCWindowDescription {
    uint32_t windowNumber = 0;  // the client window's XID
    uint32_t frameWindow = 0;   // its top-level window (the manager's frame, or itself)
    std::optional<std::string> name;  // UTF-8, absent when the window has none
    std::string ownerName;
    int32_t ownerPid = 0;
    bool isOnScreen = false;
    double alpha = 1.0;
    FOCRect bounds = FOCRect::null();
    int32_t layer = 0;
};

// One property reply. Format-32 items are held as 32-bit values (Xlib hands
// them over as longs).
struct FX11Property {
    Atom type = None;
    int format = 0;
    std::vector<unsigned char> bytes;  // format 8
    std::vector<uint32_t> items32;     // format 32
};

// The atoms the reader compares with, interned per connection.
struct FOCKnownAtoms {
    Atom utf8String = None, string = None, cardinal = None, atom = None;
    Atom typeDesktop = None, typeDock = None, typeToolbar = None, typeMenu = None, typeUtility = None,
         typeSplash = None, typeDialog = None, typeDropdownMenu = None, typePopupMenu = None,
         typeTooltip = None, typeNotification = None, typeCombo = None, typeDnd = None, typeNormal = None;
    Atom stateHidden = None;
};

// What the X server knows of one listed window.
struct FOCRawWindow {
    uint32_t client = 0;  // the window that carries the properties
    uint32_t frame = 0;   // its top-level child of the root
    bool managed = false;           // in _NET_CLIENT_LIST
    bool overrideRedirect = false;
    bool viewable = false;          // map state IsViewable
    int32_t rootX = 0, rootY = 0;   // the client's position in the root
    int32_t width = 0, height = 0;  // the client's size
    int32_t serverPid = 0;          // from the X-Resource extension, 0 when unknown
    FX11Property netWmName, wmName, wmClass, netWmPid, netFrameExtents, netWmState, netWmWindowType, opacity,
        kmoLevel;
};

// Reads /proc/<pid>/comm (a test or fuzz run passes its own).
using FOCProcessNameReader = std::function<std::string(int32_t pid)>;
std::string procCommName(int32_t pid);

// The description of one window. ownPid is this process: only a window the
// server gives to it counts as its own.
FOCWindowDescription describeWindow(const FOCRawWindow& raw, const FOCKnownAtoms& atoms, int32_t ownPid,
                                    const FOCProcessNameReader& processName = procCommName);

// The level of a window by its type (first known type of the list wins).
int32_t levelForWindowType(const FX11Property& types, bool overrideRedirect, const FOCKnownAtoms& atoms);

// Text helpers of the reader: Latin-1 to UTF-8, and UTF-8 made valid (bad
// bytes become U+FFFD), both ending at the first NUL and cut at kFOCMaxNameBytes
// on a character boundary.
std::string latin1ToUtf8(const unsigned char* data, size_t size);
std::string sanitizeUtf8(const unsigned char* data, size_t size);

// Clamps a coordinate to +-2^24.
double clampCoordinate(double v);

}  // namespace FSpace
