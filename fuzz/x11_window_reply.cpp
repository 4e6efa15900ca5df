// Window properties as the window list takes them from GetProperty replies:
// any format, type, item count and value, in a reply buffer of the size XCB
// hands over (the 32-byte head and the reply's length in 4-byte units). The
// property made never holds more than the reply carries, and what it holds
// describes a window within the description's bounds.
// Layout: per reply: format byte, type byte, 4-byte item count, 1 byte of
// value length (in bytes, padded to 4 like the wire), the value. Up to nine
// replies, the properties of one window in the reader's order.

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FOCWindowDescription.h"
#include "FX11WindowReader.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::Reader;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct Freed {
    void operator()(void* p) const { std::free(p); }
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

FX11Property reply(Reader& in)
{
    static const uint8_t formats[] = {0, 8, 16, 32};
    const uint8_t formatByte = in.byte();
    const uint8_t format = formatByte < 128 ? formats[formatByte % 4] : formatByte;
    const uint32_t type = in.byte() % 24;
    const uint32_t items = static_cast<uint32_t>(in.number());
    const size_t valueBytes = std::min<size_t>(in.byte(), in.left());
    const size_t words = (valueBytes + 3) / 4;
    std::unique_ptr<unsigned char, Freed> buffer(
        static_cast<unsigned char*>(std::malloc(sizeof(xcb_get_property_reply_t) + words * 4)));
    auto* head = reinterpret_cast<xcb_get_property_reply_t*>(buffer.get());
    std::memset(head, 0, sizeof *head + words * 4);
    head->response_type = XCB_GET_PROPERTY;
    head->format = format;
    head->length = static_cast<uint32_t>(words);
    head->type = type;
    head->value_len = items;
    for (size_t i = 0; i < valueBytes; ++i) {
        buffer.get()[sizeof *head + i] = in.byte();
    }
    const FX11Property p = propertyOfReply(*head);
    check(p.bytes.size() <= words * 4 && p.items32.size() * 4 <= words * 4);
    check(p.bytes.empty() || format == 8);
    check(p.items32.empty() || format == 32);
    const uint64_t declared = static_cast<uint64_t>(items) * (format / 8);
    if (declared <= words * 4) {
        // A reply that holds what it announces gives all of it.
        check(p.type == type && p.format == format);
        check(format == 8 ? p.bytes.size() == declared : format != 32 || p.items32.size() * 4 == declared);
    } else {
        check(p.type == None && p.format == 0 && p.bytes.empty() && p.items32.empty());
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    FOCRawWindow raw;
    raw.client = raw.frame = 0x400001;
    raw.managed = true;
    raw.viewable = true;
    raw.width = raw.height = 100;
    for (FX11Property* p : {&raw.netWmName, &raw.wmName, &raw.wmClass, &raw.netWmPid, &raw.netFrameExtents,
                            &raw.netWmState, &raw.netWmWindowType, &raw.opacity, &raw.kmoLevel}) {
        if (in.left() == 0) {
            break;
        }
        *p = reply(in);
    }
    const FOCWindowDescription d = describeWindow(raw, knownAtoms(), 1, [](int32_t) { return std::string(); });
    check(!d.name || d.name->size() <= kFOCMaxNameBytes);
    check(d.ownerName.size() <= kFOCMaxNameBytes);
    check(d.alpha >= 0 && d.alpha <= 1);
    return 0;
}
