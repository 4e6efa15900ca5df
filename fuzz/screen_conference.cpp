// Conference slot sequences through one viewer, then a forced render.
// Record: one name byte (below 8: a name of the slot vocabulary; else that
// many following bytes, at most 32, are the name), two length bytes
// (little-endian), then the value.

#include <cstddef>
#include <cstdint>
#include <algorithm>

#include "FEncSettings.h"
#include "FEngineConferenceDecompressor.h"
#include "OffscreenRenderer.h"

using namespace FSpace;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FEncSettings::set(FEncSettings::PictureMaxPixels, "1048576");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const wchar_t* const vocabulary[] = {L"IMG:0:0:0", L"IMG:1:0:1", L"IMGCOUNTER",  L"CURSOR",
                                                L"CURSORPOS", L"MONITORTHUMB", L"DESKTOPLOCKED", L"CLIPBOARDBINARY,x,1,2,3,0"};
    FRef<OffscreenRenderer> renderer(new OffscreenRenderer);
    FEngineConferenceDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
    size_t at = 0;
    while (at < size) {
        const uint8_t selector = data[at++];
        FGStr<wchar_t> name;
        if (selector < 8) {
            name = vocabulary[selector];
        } else {
            const size_t n = std::min<size_t>(std::min<size_t>(selector - 8, 32), size - at);
            for (size_t i = 0; i < n; ++i) {
                const wchar_t unit[2] = {static_cast<wchar_t>(data[at + i] ? data[at + i] : 1), 0};
                name.append(FStrToken<wchar_t>(unit));
            }
            at += n;
        }
        if (at + 2 > size)
            break;
        const size_t length = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        at += 2;
        viewer.putSlotData(name, fMakeBytes(data + at, static_cast<long>(length)));
        at += length;
        if (selector == 2)
            viewer.forceRender(false);
    }
    viewer.forceRender(true);
    long count = 0;
    viewer.GetMonitorThumbnail(&count);
    return 0;
}
