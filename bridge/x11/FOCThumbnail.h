#pragma once

// The viewer's copy of a sharer's monitor thumbnail: the monitor list, which
// monitor is shared and a small picture of the whole desktop, decoded from
// the message the sharer sends with its stream. After this viewer asked the
// sharer to share another monitor, it reports that monitor and shows no
// picture until data showing it arrives, or for at most 3 seconds.
//
// Threads: none of its own and no lock; its owner serialises the calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "FEngineMonitorHeader.h"
#include "FOCGeometry.h"
#include "FOCMonitor.h"
#include "FTypeBinary.h"
#include "FTypeRef.h"
#include "FWinDIBSurface.h"

namespace FSpace {

class FOCThumbnail {
public:
    using Clock = std::chrono::steady_clock;
    // How long data still showing the old monitor is ignored after a switch.
    static constexpr Clock::duration kSwitchWait = std::chrono::milliseconds(3000);

    explicit FOCThumbnail(std::function<Clock::time_point()> now = Clock::now);

    // Tag of the data last taken over; 0 before the first.
    int64_t versionTag() const { return m_versionTag; }
    // Decodes one message (monitor header and serialized surface) and takes
    // it over with its tag, unless a switch is pending and the message still
    // shows another monitor within kSwitchWait. A message too short for its
    // header gives no monitors; one whose picture is missing, or is not a
    // 32-bit surface of at least 2 × 2 pixels (logged), keeps only its list.
    void loadRemoteThumb(const FRef<TFBinary<unsigned char>>& data, int64_t versionTag);
    // The active monitor's part of the picture scaled to the size (whole
    // pixels) as a new 32-bit surface, rows from the top in memory (bytes
    // blue, green, red, 0xFF), kept by the thumbnail until the data, the
    // monitor or the size changes; empty while a switch is pending, without
    // a picture or a listed active monitor, or for a size below 1 or beyond
    // the picture bound.
    FRef<FWinDIBSurface> getImageWithSize(const FOCSize& size);
    // Starts a switch to a listed monitor; an unlisted id ends a pending one,
    // the id already active does nothing.
    void waitForActiveMonitorId(uint32_t id);
    // The awaited monitor while a switch is pending, else the shared one; -1
    // when it is not listed.
    int32_t getActiveMonitorId() const;
    std::vector<FOCMonitor> createMonitorList() const;
    // The shared monitor alone (not the awaited one), or none.
    std::vector<FOCMonitor> createActiveMonitorList() const;
    // How many pictures getImageWithSize scaled (not the kept ones it gave).
    uint64_t renders() const { return m_renders; }

    // The part of a picture of that height a monitor rectangle (inclusive
    // edges, rows from the top) shows, as origin and size with the origin at
    // the picture's bottom left: one row lower and one column narrower than
    // the rectangle, as sharers have always drawn it.
    static FOCRect sourceRect(const FWinRect& monitor, int pictureHeight);
    // Scales sw × sh pixels (4 bytes each, rows sourceStride bytes apart) to
    // w × h: each output channel is the mean of the source pixels the output
    // pixel covers, weighted by the covered area and rounded to the nearest
    // (halves up); the fourth byte is 0xFF. out holds w × h × 4 bytes.
    static void scaleByArea(const unsigned char* source, size_t sourceStride, int sw, int sh, unsigned char* out,
                            int w, int h);

private:
    struct Data {
        FEngineMonitorHeader header;
        // The picture as 32-bit pixels, rows from the top; empty for none.
        std::vector<unsigned char> pixels;
        int width = 0;
        int height = 0;
    };
    static Data decode(const FRef<TFBinary<unsigned char>>& message);
    // The valid entries: a count outside 0 to 16 is cut to it.
    int listed() const;
    const FEngineMonitorHeader::Entry* entry(int32_t id) const;

    std::function<Clock::time_point()> m_now;
    Data m_data;
    int64_t m_versionTag = 0;
    FRef<FWinDIBSurface> m_scaled;
    int32_t m_scaledMonitor = -1;
    uint64_t m_renders = 0;
    int32_t m_waitingForMonitor = -1;
    Clock::time_point m_waitingSince;
};

}  // namespace FSpace
