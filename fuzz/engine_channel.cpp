// The engine channel reader and dispatcher: bytes of several clients on the
// engine channel, cut into arbitrary chunks, as the session delivers them.
// Each chunk is sender (1 byte: one of four clients, one of them not in the
// session), length (2) and the bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine_fuzz.h"

using namespace FSpace;
using namespace FSpace::Testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static EngineHarness h;
    static const int senders[] = {2, 4, 5, 9};
    // Bounded so that one input cannot hold the run on a huge picture.
    FComSetEngineMessageMaxLength(1u << 20);
    while (size > 0) {
        const int sender = senders[takeBytes(data, size, 1) & 3];
        size_t length = takeBytes(data, size, 2);
        length = length < size ? length : size;
        const std::string bytes(reinterpret_cast<const char*>(data), length);
        h.deliver("<SessionData><iSourceClientId>" + std::to_string(sender) +
                      "</iSourceClientId><iChannelId>4663</iChannelId><iDataLen>" + std::to_string(length) +
                      "</iDataLen></SessionData>",
                  bytes);
        data += length;
        size -= length;
    }
    // What stays buffered is the start of a message; the next input begins
    // where a peer would go on.
    return 0;
}
