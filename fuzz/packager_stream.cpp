// Arbitrary bytes in arbitrary chunks into a packager in state 4, with a
// decryptor (signed key reply processed) or without one (no key offered).
// Input: one byte of mode, then pieces of [length byte][bytes].

#include <cstddef>
#include <cstdint>

#include "packager_fuzz.h"

using namespace PackagerFuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const bool encrypted = (data[0] & 1) != 0;
    Link link;
    if (encrypted) {
        link.connecting();
        link.feed(concatReply());
    } else {
        link.main->onTransporterConnecting(link.main);
        link.feed(header(0, 0, 0));
    }
    if (link.packager.State() != FComPackager::STATE_CONNECTED) {
        __builtin_trap();
    }
    size_t at = 1;
    while (at < size) {
        const size_t piece = 1 + data[at++];
        const size_t count = piece < size - at ? piece : size - at;
        link.main->feed(data + at, count);
        at += count;
        // Take what was received, as the session does.
        while (link.packager.getPackage(0)) {
        }
    }
    return 0;
}
