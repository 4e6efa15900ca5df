// The viewer's thumbnail cache over arbitrary messages and picture sizes:
// whatever it takes over, its lists stay within 16 monitors, a picture it
// gives has the size asked for, and asking again for it scales nothing.
// The first four bytes are the asked width and height (16 bits each, cut
// to 1 to 1024), the rest the message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FOCThumbnail.h"

using namespace FSpace;

namespace {

void expectPicture(FOCThumbnail& thumbnail, const FOCSize& size)
{
    const FRef<FWinDIBSurface> picture = thumbnail.getImageWithSize(size);
    if (!picture) {
        return;
    }
    if (picture->Width() != static_cast<int>(size.width) || picture->Height() != static_cast<int>(size.height) ||
        picture->Depth() != 32) {
        abort();
    }
    const uint64_t renders = thumbnail.renders();
    if (thumbnail.getImageWithSize(size).get() != picture.get() || thumbnail.renders() != renders) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    const FOCSize asked{static_cast<double>(1 + (data[0] | data[1] << 8) % 1024),
                        static_cast<double>(1 + (data[2] | data[3] << 8) % 1024)};
    data += 4;
    size -= 4;
    FOCThumbnail thumbnail;
    thumbnail.loadRemoteThumb(fMakeBytes(data, static_cast<long>(size)), 1);
    const auto list = thumbnail.createMonitorList();
    if (list.size() > 16 || thumbnail.createActiveMonitorList().size() > 1) {
        abort();
    }
    for (const FOCSize s : {asked, FOCSize{240, 150}, FOCSize{3, 1}}) {
        expectPicture(thumbnail, s);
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
    expectPicture(thumbnail, asked);
    return 0;
}
