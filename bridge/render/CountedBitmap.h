#pragma once

// The small picture helpers of software drawing: a counted 32-bit image over
// a byte buffer (the quartz namespace's bitmap; no Quartz here), and the move
// of a rectangle measured from the top of a picture into bottom-up bitmap
// coordinates.

#include <atomic>
#include <cstdint>

#include "FTypeBinary.h"
#include "FTypeRef.h"

namespace FSpace::memory {

// A count of holders that starts at 0. Destroying it while holders remain is
// a lifetime fault: the destructor reports it in the log.
class reference_counter_ex {
public:
    reference_counter_ex() = default;
    reference_counter_ex(const reference_counter_ex&) = delete;
    reference_counter_ex& operator=(const reference_counter_ex&) = delete;
    ~reference_counter_ex();

    long add_reference() { return ++m_count; }
    long release_reference() { return --m_count; }
    long get_reference_count() const { return m_count.load(); }

private:
    std::atomic<long> m_count{0};
};

}  // namespace FSpace::memory

namespace FSpace {

// A rectangle of a picture in pixels, y measured from the picture's top.
struct FPictureRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

}  // namespace FSpace

namespace FSpace::quartz {

// An image of 8-bit components and 32-bit pixels over the caller's bytes,
// which it keeps alive. Values that describe no such image, or a buffer too
// short for its rows, leave it without an image (hasImage false).
class bitmap {
public:
    bitmap(unsigned long width, unsigned long height, unsigned long bitsPerComponent, unsigned long bitsPerPixel,
           FRef<TFBinary<unsigned char>> data, unsigned long bytesPerRow);
    virtual ~bitmap() = default;
    bitmap(const bitmap&) = delete;
    bitmap& operator=(const bitmap&) = delete;

    bool hasImage() const { return static_cast<bool>(m_data); }
    unsigned long width() const { return m_width; }
    unsigned long height() const { return m_height; }
    unsigned long bytesPerRow() const { return m_bytesPerRow; }
    // Row y (from the top) of the image; null without an image.
    const unsigned char* row(unsigned long y) const;
    memory::reference_counter_ex& counter() { return m_counter; }

private:
    FRef<TFBinary<unsigned char>> m_data;
    unsigned long m_width = 0;
    unsigned long m_height = 0;
    unsigned long m_bytesPerRow = 0;
    memory::reference_counter_ex m_counter;
};

// The rectangle with y replaced by contextHeight − (y + height).
FPictureRect flip_rect_for_bitmap_context(double contextHeight, const FPictureRect& r);

}  // namespace FSpace::quartz
