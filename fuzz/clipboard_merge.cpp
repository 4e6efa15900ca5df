// Clipboard part headers and part sequences: a merger is made from the first
// header that decodes, then every record is offered to it.
// Record: one length byte, that many header characters, two length bytes, the part.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>

#include "FClipboardSplitter.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<FClipboardMerger> merger;
    size_t at = 0;
    while (at < size) {
        const size_t headerLength = data[at++];
        if (at + headerLength + 2 > size)
            break;
        FGStr<wchar_t> header;
        for (size_t i = 0; i < headerLength; ++i) {
            const wchar_t unit[2] = {static_cast<wchar_t>(data[at + i]), 0};
            header.append(FStrToken<wchar_t>(unit));
        }
        at += headerLength;
        const size_t partLength = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        at += 2;
        TFBinary<unsigned char> part(data + at, static_cast<long>(partLength));
        at += partLength;
        FGStr<wchar_t> id;
        unsigned int version = 0;
        long total = 0, partSize = 0, index = 0;
        const bool decoded = FClipboardMerger::decodeHeader(header, id, version, total, partSize, index);
        if (!merger && decoded)
            merger = std::make_unique<FClipboardMerger>(version, total, partSize);
        if (merger) {
            merger->addPart(header, part);
            merger->isComplete();
        }
    }
    return 0;
}
