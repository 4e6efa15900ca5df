// A peer's clipboard container: the input is read both as a transported
// block (decompressed, then cut) and as a payload cut directly. Besides
// staying within the input: the parts kept never hold more bytes than the
// payload, written again they cut to the same parts, and placing them works.

#include <cstddef>
#include <cstdint>
#include <string>

#include "CNSLog.h"
#include "FClipboardContainer.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

void checkParts(const std::vector<FClipboardPart>& parts, size_t payloadSize)
{
    size_t held = 0;
    for (const FClipboardPart& part : parts) {
        held += part.body.size() + part.name.size();
    }
    check(held <= payloadSize);
    const std::string again = writeClipboardPayload(parts);
    const std::vector<FClipboardPart> recut =
        cutClipboardPayload(reinterpret_cast<const unsigned char*>(again.data()), again.size());
    check(recut.size() == parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        check(recut[i].format == parts[i].format && recut[i].name == parts[i].name && recut[i].body == parts[i].body);
    }
    placeClipboardParts(parts);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CNSInitLog(0x1, -1, "fuzz", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkParts(cutClipboardPayload(data, size), size);
    if (const auto parts = readClipboardContainer(data, size)) {
        checkParts(*parts, std::string::npos);
    }
    return 0;
}
