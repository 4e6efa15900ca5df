// What another X client hands over for the clipboard: a TARGETS list, text
// that should be UTF-8, and answers in pieces. The input is a limit, then
// pieces (a length byte and that many bytes), read as all three. Besides
// staying within the input: the joined pieces never pass the limit and are
// dropped whole once they would, a target list holds one atom per item, and
// text converted to UTF-16 and back is a fixed point.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FClipboardContainer.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string all(reinterpret_cast<const char*>(data), size);
    check(clipboardTargetList(all).size() == size / sizeof(long));

    const std::string utf16 = utf8ToUtf16le(all);
    const std::string utf8 = utf16leToUtf8(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size() / 2);
    check(utf8ToUtf16le(utf8) == utf16);
    const FClipboardPart text = clipboardTextPart(all);
    check(text.size == utf16.size() + 2 && text.body.size() == text.size);

    if (size == 0) {
        return 0;
    }
    const size_t limit = data[0] * 4u;
    FClipboardPieces pieces(limit);
    size_t total = 0;
    bool over = false;
    for (size_t at = 1; at < size;) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        const std::string piece(reinterpret_cast<const char*>(data + at + 1), length);
        at += 1 + length;
        total += length;
        over = over || total > limit;
        check(pieces.add(piece) == !over);
        check(pieces.size() <= limit);
        check(pieces.overLimit() == over);
    }
    check(over || pieces.size() == total);
    return 0;
}
