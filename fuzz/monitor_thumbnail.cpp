// The viewer's thumbnail cache over arbitrary messages: whatever it takes
// over, its lists stay within 16 monitors and a picture it gives has the
// size asked for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FOCThumbnail.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FOCThumbnail thumbnail;
    thumbnail.loadRemoteThumb(fMakeBytes(data, static_cast<long>(size)), 1);
    const auto list = thumbnail.createMonitorList();
    if (list.size() > 16 || thumbnail.createActiveMonitorList().size() > 1) {
        abort();
    }
    for (const FOCSize size : {FOCSize{240, 150}, FOCSize{3, 1}}) {
        const FRef<FWinDIBSurface> picture = thumbnail.getImageWithSize(size);
        if (picture && (picture->Width() != static_cast<int>(size.width) ||
                        picture->Height() != static_cast<int>(size.height) || picture->Depth() != 32)) {
            abort();
        }
    }
    // A switch to each listed monitor (-1 is no monitor: a sender's entry
    // of that id cannot be awaited).
    for (const FOCMonitor& m : list) {
        if (static_cast<int32_t>(m.displayID()) == -1) {
            continue;
        }
        thumbnail.waitForActiveMonitorId(m.displayID());
        if (thumbnail.getImageWithSize(FOCSize{8, 8}) &&
            thumbnail.getActiveMonitorId() != static_cast<int32_t>(m.displayID())) {
            abort();
        }
    }
    thumbnail.loadRemoteThumb(fMakeBytes(data, static_cast<long>(size)), 2);
    return 0;
}
