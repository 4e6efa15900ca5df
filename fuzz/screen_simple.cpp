// Simple screen codec channel payloads through one viewer, as a peer sends
// them. Record: two length bytes (little-endian), then that many payload bytes.

#include <cstddef>
#include <cstdint>
#include <algorithm>

#include "FEncSettings.h"
#include "FEngineSimpleCodec.h"
#include "OffscreenRenderer.h"

using namespace FSpace;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A smaller picture bound keeps each run's picture small; the checks are the same.
    FEncSettings::set(FEncSettings::PictureMaxPixels, "1048576");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FRef<OffscreenRenderer> renderer(new OffscreenRenderer);
    FEngineSimpleDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        at += 2;
        viewer.PutFrame(fMakeBytes(data + at, static_cast<long>(length)));
        at += length;
    }
    viewer.putSlotData(L"DESKTOPLOCKED", fMakeBytes(data, static_cast<long>(std::min<size_t>(size, 6))));
    return 0;
}
