/*
 * Turns the raw X11 properties of a window into a checked description: title, owner, visibility,
 * opacity, stacking level and bounds. describeWindow drives it and uses the other functions for
 * single fields. Clients write these properties freely, so a property counts only if its type and
 * format match, text is bounded and made valid UTF-8, and coordinates are clamped. Whatever fails
 * a check is passed over and the field falls back to another source or its default.
 */
#include "FOCWindowDescription.h"

#include <fstream>

#include "FUtf8.h"

namespace FSpace {

namespace {

// Appends code unless that would pass the name bound.
bool appendBounded(std::string& out, uint32_t code)
{
    // Encoded as a whole first, so the bound cuts between characters and does not split one.
    std::string encoded;
    appendUtf8(encoded, code);
    if (out.size() + encoded.size() > kFOCMaxNameBytes) {
        return false;
    }
    out += encoded;
    return true;
}

bool isText(const FX11Property& p, Atom type)
{
    // None is tested first because an unresolved atom would otherwise match a property that has no
    // type.
    return type != None && p.type == type && p.format == 8;
}

// The single CARDINAL of a property, if it is one.
std::optional<uint32_t> cardinal(const FX11Property& p, const FOCKnownAtoms& atoms)
{
    if (atoms.cardinal == None || p.type != atoms.cardinal || p.format != 32 || p.items32.empty()) {
        return std::nullopt;
    }
    return p.items32[0];
}

}  // namespace

std::string latin1ToUtf8(const unsigned char* data, size_t size)
{
    std::string out;
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        // Latin-1 bytes equal their code points, so byte 0xE9 becomes the two bytes C3 A9.
        if (!appendBounded(out, data[i])) {
            break;
        }
    }
    return out;
}

// Copies up to the first zero byte. A byte that starts no valid sequence becomes U+FFFD and only
// that byte is skipped, so valid text right after it is kept.
std::string sanitizeUtf8(const unsigned char* data, size_t size)
{
    std::string out;
    size_t i = 0;
    while (i < size && data[i] != 0) {
        const unsigned char lead = data[i];
        uint32_t code = 0xFFFD;
        size_t length = 1;
        size_t need = 0;
        // The smallest code that needs this sequence length. The overlong pair C0 80 decodes to 0,
        // below 0x80, and comes out as two U+FFFD instead of a hidden zero character.
        uint32_t minimum = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            need = 1;
            code = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            need = 2;
            code = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            need = 3;
            code = lead & 0x07;
            minimum = 0x10000;
        } else {
            code = 0xFFFD;
        }
        if (need) {
            // Checked before the continuation bytes are read, so a sequence cut off at the end
            // does not read past the data.
            bool ok = i + need < size;
            for (size_t k = 1; ok && k <= need; ++k) {
                if ((data[i + k] & 0xC0) != 0x80) {
                    ok = false;
                } else {
                    code = (code << 6) | (data[i + k] & 0x3F);
                }
            }
            // Also refuses the UTF-16 surrogates D800 to DFFF, which are not characters in UTF-8.
            if (ok && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
                length = need + 1;
            } else {
                code = 0xFFFD;
                length = 1;
            }
        }
        if (!appendBounded(out, code)) {
            break;
        }
        i += length;
    }
    return out;
}

double clampCoordinate(double v)
{
    // Only NaN differs from itself; it would not be bounded reliably by min and max.
    if (!(v == v)) {
        return 0;
    }
    return std::max(-kFOCMaxCoordinate, std::min(kFOCMaxCoordinate, v));
}

std::string procCommName(int32_t pid)
{
    if (pid <= 0) {
        return {};
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // If the process has gone or the file cannot be read, name stays empty.
    std::getline(in, name);
    if (name.size() > kFOCMaxNameBytes) {
        name.resize(kFOCMaxNameBytes);
    }
    return name;
}

int32_t levelForWindowType(const FX11Property& types, bool overrideRedirect, const FOCKnownAtoms& atoms)
{
    if (atoms.atom != None && types.type == atoms.atom && types.format == 32) {
        // A window may list several types in order of preference; the first one known here
        // decides. An unknown type followed by the dock type therefore gives the dock level.
        for (const uint32_t type : types.items32) {
            if (type == None) {
                continue;
            }
            if (type == atoms.typeDesktop) {
                return kFOCLevelDesktop;
            }
            if (type == atoms.typeDock) {
                return kFOCLevelDock;
            }
            if (type == atoms.typeMenu || type == atoms.typePopupMenu || type == atoms.typeDropdownMenu ||
                type == atoms.typeCombo || type == atoms.typeTooltip || type == atoms.typeNotification) {
                return kFOCLevelPopUp;
            }
            if (type == atoms.typeDnd) {
                return kFOCLevelDragged;
            }
            if (type == atoms.typeNormal || type == atoms.typeDialog || type == atoms.typeUtility ||
                type == atoms.typeToolbar || type == atoms.typeSplash) {
                return kFOCLevelNormal;
            }
        }
    }
    // Windows that bypass the window manager are commonly menus or tooltips, hence the pop-up
    // level when no type says otherwise.
    return overrideRedirect ? kFOCLevelPopUp : kFOCLevelNormal;
}

FOCWindowDescription describeWindow(const FOCRawWindow& raw, const FOCKnownAtoms& atoms, int32_t ownPid,
                                    const FOCProcessNameReader& processName)
{
    FOCWindowDescription d;
    d.windowNumber = raw.client;
    d.frameWindow = raw.frame ? raw.frame : raw.client;

    if (isText(raw.netWmName, atoms.utf8String)) {
        d.name = sanitizeUtf8(raw.netWmName.bytes.data(), raw.netWmName.bytes.size());
    } else if (isText(raw.wmName, atoms.string)) {
        d.name = latin1ToUtf8(raw.wmName.bytes.data(), raw.wmName.bytes.size());
    } else if (isText(raw.wmName, atoms.utf8String)) {
        d.name = sanitizeUtf8(raw.wmName.bytes.data(), raw.wmName.bytes.size());
    }

    // The server's record of the connection decides; a claimed pid counts
    // only for remote clients, and never as this process.
    int32_t pid = raw.serverPid > 0 ? raw.serverPid : 0;
    if (pid == 0) {
        if (const auto claimed = cardinal(raw.netWmPid, atoms)) {
            // The upper bound keeps the cast from producing a negative pid.
            if (*claimed > 0 && *claimed <= 0x7FFFFFFF && static_cast<int32_t>(*claimed) != ownPid) {
                pid = static_cast<int32_t>(*claimed);
            }
        }
    }
    d.ownerPid = pid;

    if (isText(raw.wmClass, atoms.string)) {
        // "instance\0class\0": the class is the second string.
        const auto& bytes = raw.wmClass.bytes;
        // For "xterm\0XTerm\0" i stops at 5 and the class is read from byte 6. With no second
        // string the name stays empty and the process name is tried below.
        size_t i = 0;
        while (i < bytes.size() && bytes[i] != 0) {
            ++i;
        }
        if (i < bytes.size()) {
            d.ownerName = latin1ToUtf8(bytes.data() + i + 1, bytes.size() - i - 1);
        }
    }
    if (d.ownerName.empty() && pid > 0 && processName) {
        d.ownerName = processName(pid);
    }

    bool hidden = false;
    if (atoms.atom != None && raw.netWmState.type == atoms.atom && raw.netWmState.format == 32) {
        for (const uint32_t state : raw.netWmState.items32) {
            hidden = hidden || (state != None && state == atoms.stateHidden);
        }
    }
    d.isOnScreen = raw.viewable && !hidden;

    if (const auto opacity = cardinal(raw.opacity, atoms)) {
        // The full 32-bit range maps to 0 to 1, so 0xFFFFFFFF is exactly opaque.
        d.alpha = static_cast<double>(*opacity) / 4294967295.0;
    }

    d.layer = levelForWindowType(raw.netWmWindowType, raw.overrideRedirect, atoms);
    // Requires the server's own pid record to match, so another client cannot pick its level
    // through this property. The cast lets a level be negative: 0xFFFFFFFF is read as -1.
    if (pid > 0 && pid == ownPid && raw.serverPid == ownPid) {
        if (const auto level = cardinal(raw.kmoLevel, atoms)) {
            d.layer = static_cast<int32_t>(*level);
        }
    }

    double x = clampCoordinate(raw.rootX);
    double y = clampCoordinate(raw.rootY);
    double w = clampCoordinate(std::max(0, raw.width));
    double h = clampCoordinate(std::max(0, raw.height));
    // Grows the client area to the outer frame of a managed window. A client of 800 × 600 at (105,
    // 130) with extents 5, 5, 25, 5 becomes 810 × 630 at (100, 105).
    if (raw.managed && atoms.cardinal != None && raw.netFrameExtents.type == atoms.cardinal &&
        raw.netFrameExtents.format == 32 && raw.netFrameExtents.items32.size() >= 4) {
        // left, right, top, bottom; each bounded so that the sums stay small.
        const auto extent = [&](size_t i) { return std::min<double>(raw.netFrameExtents.items32[i], kFOCMaxCoordinate); };
        x = clampCoordinate(x - extent(0));
        y = clampCoordinate(y - extent(2));
        w = clampCoordinate(w + extent(0) + extent(1));
        h = clampCoordinate(h + extent(2) + extent(3));
    }
    d.bounds = {x, y, w, h};
    return d;
}

}  // namespace FSpace
