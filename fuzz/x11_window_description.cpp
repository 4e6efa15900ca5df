// The reader of window properties over arbitrary property replies: any type,
// format and length for each of the properties a window's owner writes, and
// any geometry and process facts. The description it makes stays within its
// bounds whatever the replies hold.
// Layout: 1 flag byte, 4 x int32 geometry, int32 server pid, int32 own pid,
// then per property: type selector byte, format byte, 2 length bytes, data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FOCWindowDescription.h"

using namespace FSpace;

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    int32_t int32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(byte()) << (8 * i);
        }
        return static_cast<int32_t>(v);
    }
    size_t take(size_t wanted, const uint8_t** out)
    {
        const size_t n = wanted < m_size - m_at ? wanted : m_size - m_at;
        *out = m_data + m_at;
        m_at += n;
        return n;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

FOCKnownAtoms knownAtoms()
{
    FOCKnownAtoms a;
    Atom next = 1;
    for (Atom* atom : {&a.utf8String, &a.string, &a.cardinal, &a.atom, &a.typeDesktop, &a.typeDock, &a.typeToolbar,
                       &a.typeMenu, &a.typeUtility, &a.typeSplash, &a.typeDialog, &a.typeDropdownMenu,
                       &a.typePopupMenu, &a.typeTooltip, &a.typeNotification, &a.typeCombo, &a.typeDnd,
                       &a.typeNormal, &a.stateHidden}) {
        *atom = next++;
    }
    return a;
}

FX11Property property(Reader& in)
{
    FX11Property p;
    p.type = in.byte() % 24;  // the known atoms, None and a few unknown ones
    const uint8_t format = in.byte();
    p.format = format % 4 == 0 ? 0 : format % 4 == 1 ? 8 : format % 4 == 2 ? 16 : 32;
    const size_t length = in.byte() | static_cast<size_t>(in.byte()) << 8;
    const uint8_t* bytes = nullptr;
    if (p.format == 32) {
        const size_t n = in.take(length * 4, &bytes);
        for (size_t i = 0; i + 4 <= n; i += 4) {
            uint32_t v;
            std::memcpy(&v, bytes + i, 4);
            // Small values hit the known atoms, others stay as they are.
            p.items32.push_back(v & 0x80000000u ? v : v % 24);
        }
    } else {
        const size_t n = in.take(length, &bytes);
        p.bytes.assign(bytes, bytes + n);
    }
    return p;
}

bool validUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const FOCKnownAtoms atoms = knownAtoms();
    Reader in(data, size);
    FOCRawWindow raw;
    const uint8_t flags = in.byte();
    raw.client = 0x400001;
    raw.frame = flags & 8 ? 0 : 0x200001;
    raw.managed = flags & 1;
    raw.overrideRedirect = flags & 2;
    raw.viewable = flags & 4;
    raw.rootX = in.int32();
    raw.rootY = in.int32();
    raw.width = in.int32();
    raw.height = in.int32();
    raw.serverPid = in.int32();
    const int32_t ownPid = in.int32();
    for (FX11Property* p : {&raw.netWmName, &raw.wmName, &raw.wmClass, &raw.netWmPid, &raw.netFrameExtents,
                            &raw.netWmState, &raw.netWmWindowType, &raw.opacity, &raw.kmoLevel}) {
        *p = property(in);
    }
    const FOCWindowDescription d = describeWindow(raw, atoms, ownPid, [](int32_t pid) {
        return pid % 2 ? std::string("proc") : std::string();
    });
    if (d.name && (d.name->size() > kFOCMaxNameBytes || !validUtf8(*d.name))) {
        std::abort();
    }
    if (d.ownerName.size() > kFOCMaxNameBytes || !validUtf8(d.ownerName)) {
        std::abort();
    }
    for (const double v : {d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height}) {
        if (!(v >= -kFOCMaxCoordinate && v <= kFOCMaxCoordinate)) {
            std::abort();
        }
    }
    if (d.bounds.width < 0 || d.bounds.height < 0 || !(d.alpha >= 0 && d.alpha <= 1)) {
        std::abort();
    }
    // Only the server's record makes a window this process's own.
    if (d.ownerPid == ownPid && ownPid != 0 && raw.serverPid != ownPid) {
        std::abort();
    }
    return 0;
}
