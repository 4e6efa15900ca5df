// The viewer's reader of a monitor thumbnail over arbitrary bytes: it
// answers nothing or bytes of the buffer from the received header size on,
// never past the end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FEngineMonitorHeader.h"
#include "FEngineTypes.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FEngineMonitorHeader header;
    const auto bytes = fMakeBytes(data, static_cast<long>(size));
    const auto surface = header.GetData(bytes);
    if (surface.isNull()) {
        return 0;
    }
    if (size < 408 || surface->Size() <= 0) {
        abort();
    }
    const int32_t headerSize = fReadLE32(data + 404);
    const size_t start = headerSize < 0 ? 0 : std::min(static_cast<size_t>(headerSize), size);
    if (static_cast<size_t>(surface->Size()) > size - start ||
        std::memcmp(surface->Data(), data + start, static_cast<size_t>(surface->Size())) != 0) {
        abort();
    }
    // Writing it back gives the same header bytes.
    const auto again = header.MergeWithData(surface);
    for (size_t i = 4; i < 408; ++i) {
        if (i >= 12 && i < 396 && (i - 12) % 24 >= 5 && (i - 12) % 24 < 8) {
            continue;  // padding is not read
        }
        if ((i - 12) % 24 == 4 && i >= 12 && i < 396) {
            if ((again->Data()[i] != 0) != (data[i] != 0)) {
                abort();
            }
            continue;
        }
        if (again->Data()[i] != data[i]) {
            abort();
        }
    }
    return 0;
}
