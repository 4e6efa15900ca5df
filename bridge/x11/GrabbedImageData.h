// The picture records of a screen grab: the grabbed picture in 32-bit
// little-endian pixels (bytes blue, green, red, alpha), kept as captured or
// as delivered, its conversion from other X image formats, the back buffer
// of the last full picture, and a no-copy view of thumbnail pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FEngineTypes.h"
#include "FTypeBinary.h"
#include "FTypeRef.h"
#include "FOCGeometry.h"

struct _XImage;

namespace FSpace::process {

using Point = FOCPoint;
using Rect = FOCRect;

// A picture side is at most this many pixels (X11 sizes are 16-bit).
constexpr int64_t kMaxPictureSide = 32767;

// The colour frames reserve for "unchanged", and what a real pixel of that
// colour (any byte 3) is delivered as.
constexpr uint32_t kGrabKeyColour = 0x00FFFFFEu;
constexpr uint32_t kGrabKeyStandIn = 0x00FFFFFFu;

// A stored pixel as frames deliver it. Pixels kept as captured (byte 3
// undefined) are made opaque; in either form the key colour becomes its
// stand-in. Two captured pixels deliver equal exactly when their colour
// bytes are equal.
inline uint32_t deliveredPixel(uint32_t v, bool asCaptured)
{
    if ((v & 0x00FFFFFFu) == kGrabKeyColour) {
        return kGrabKeyStandIn;
    }
    return asCaptured ? v | 0xFF000000u : v;
}

// The picture of a rectangle: pixels of rect's truncated size, rows of
// width * 4 bytes, holding an X image converted through its visual's masks
// with its top-left at origin; what the image does not cover is zero.
// ZPixmap images of 16, 24 or 32 bits per pixel in either byte order are
// read; any other image (or none) leaves the picture zero.
class image_slice_data {
public:
    image_slice_data(const Rect& rect, const _XImage* image, const Point& origin);

    std::vector<unsigned char> pixels;
    uint64_t bytesPerRow = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

class grabbed_argb_image_data;

// The copy of the last full picture sent to the viewers.
class grab_back_buffer {
public:
    // Copies height rows of width * 4 bytes, the source advancing by
    // bytesPerRow. Rows that would read past length, and every row when
    // bytesPerRow or length is 0, stay zero.
    grab_back_buffer(const Rect& rect, const unsigned char* pixels, uint64_t length, uint64_t bytesPerRow,
                     const FRef<FEngineMonitor>& monitor);
    // The finished grab's own pixels, without a copy: its rectangle, rows
    // and monitor. The grab is kept and its pixels are this buffer's from
    // here on.
    explicit grab_back_buffer(const FReference<grabbed_argb_image_data>& grab);
    ~grab_back_buffer();
    grab_back_buffer(const grab_back_buffer&) = delete;
    grab_back_buffer& operator=(const grab_back_buffer&) = delete;

    FRef<TFBinary<unsigned char>> storage;
    Rect rect;
    uint64_t bytesPerRow = 0;
    // Whether storage holds pixels as captured (see deliveredPixel) rather
    // than as delivered.
    bool asCaptured = false;
    FRef<FEngineMonitor> monitor;
    // The grab whose pixels storage views (none: storage owns its block).
    FReference<grabbed_argb_image_data> source;
    // Held by a frame while it writes the pixels, and by readers on other
    // threads (thumbnails) while they read them.
    mutable std::mutex pixelLock;
};

// One grab. The count is atomic: a holder on another thread is harmless.
class grabbed_argb_image_data : public TFReferenceable<> {
public:
    // A 32-bit little-endian ZPixmap image with masks 0xFF0000, 0xFF00 and
    // 0xFF that covers rect's size is taken as captured (its own bytes per
    // row): without a copy when held keeps image's bytes ours and unchanged
    // for as long as it lives, else copied once. Any other image is
    // converted by image_slice_data at rect's origin. No image gives a zero
    // picture. With keyStandIn (only kGrabKeyStandIn with keyColour
    // kGrabKeyColour are known), the pixels stay as captured and frames
    // deliver them through deliveredPixel; without it they are taken as
    // delivered already. storage: a spent grab's pixels whose memory the
    // copy may reuse.
    grabbed_argb_image_data(const _XImage* image, const Rect& rect, const Rect& changed, bool full,
                            const FRef<FEngineMonitor>& monitor, const FRef<grab_back_buffer>& backBuffer,
                            std::optional<uint32_t> keyStandIn = std::nullopt, uint32_t keyColour = 0,
                            std::vector<unsigned char>&& storage = {}, std::shared_ptr<const void> held = {});
    ~grabbed_argb_image_data() override;

    // The pixels: the held image's bytes, else the pixels block.
    unsigned char* data() { return m_held ? m_heldData : pixels.data(); }
    const unsigned char* data() const { return m_held ? m_heldData : pixels.data(); }
    uint64_t size() const { return m_held ? m_heldSize : pixels.size(); }
    // Whether the pixels are the held image's bytes (no copy was made).
    bool held() const { return m_held != nullptr; }
    // Whether the pixels are kept as captured (see deliveredPixel).
    bool asCaptured() const { return keyStandIn == kGrabKeyStandIn && keyColour == kGrabKeyColour; }

    Rect rect;
    Rect changed;
    uint64_t bytesPerRow = 0;
    // The copied or converted pixels (empty while held).
    std::vector<unsigned char> pixels;
    // The stand-in and key colour frames deliver for the pixels (none:
    // pixels taken as delivered).
    std::optional<uint32_t> keyStandIn;
    uint32_t keyColour = 0;
    // Whether the pixels outside changed are known to equal the back
    // buffer's (set by the grabber when it trims).
    bool unchangedOutsideChanged = false;
    bool full = false;
    FRef<FEngineMonitor> monitor;
    FRef<grab_back_buffer> backBuffer;

private:
    std::shared_ptr<const void> m_held;
    unsigned char* m_heldData = nullptr;
    uint64_t m_heldSize = 0;
};

// Thumbnail pixels for the user interface, shared without a copy: rows of
// width * ((bitsPerPixel + 7) / 8) bytes, top row first.
class ff_bitmap : public TFReferenceable<> {
public:
    ff_bitmap(unsigned long width, unsigned long height, unsigned long bitsPerComponent, unsigned long bitsPerPixel,
              FRef<TFBinary<unsigned char>> data);
    ~ff_bitmap() override;

    // Null when the buffer is missing or too short for the picture.
    const unsigned char* pixels() const;

    unsigned long width;
    unsigned long height;
    unsigned long bitsPerComponent;
    unsigned long bitsPerPixel;
    unsigned long bytesPerRow;
    FRef<TFBinary<unsigned char>> data;
};

}  // namespace FSpace::process
