/*
 * Holds the size checks and row packing of image planes, and the constructors that move buffers
 * and plane lists into place. Strides count pixels, so byte offsets need the factor bytesPerPixel.
 */
#include "ImageFrame.h"

#include <cstring>
#include <utility>

#include "CNSLog.h"

namespace FSpace {

ImagePlane::ImagePlane(FRef<TFBinary<unsigned char>> buffer, uint32_t width, uint32_t height, uint32_t stride,
                       uint32_t bytesPerPixel)
    : m_buffer(std::move(buffer)), m_width(width), m_height(height), m_stride(stride), m_bytesPerPixel(bytesPerPixel)
{
}

long ImagePlane::length() const
{
    return m_buffer ? m_buffer->Size() : 0;
}

bool ImagePlane::holdsAllRows() const
{
    const uint64_t expected = uint64_t{m_stride} * m_bytesPerPixel * m_height;
    return static_cast<uint64_t>(length()) >= expected;
}

void ImagePlane::compress()
{
    if (m_width == m_stride)
        return;
    const uint64_t expected = uint64_t{m_stride} * m_bytesPerPixel * m_height;
    if (static_cast<uint64_t>(length()) < expected) {
        OCNSLog("ImagePlane: Invalid buffer size:%ld, expected: %ld", length(), static_cast<long>(expected));
        return;
    }
    // A width past the stride would read beyond each row: nothing to move.
    if (m_width > m_stride)
        return;
    unsigned char* bytes = m_buffer->Data();
    const size_t rowBytes = size_t{m_width} * m_bytesPerPixel;
    const size_t strideBytes = size_t{m_stride} * m_bytesPerPixel;
    // Row 0 is already in place. Going upwards, no row is overwritten before it is moved: with
    // width 3, stride 4 and one byte a pixel, row 1 moves from 4 to 3, row 2 from 8 to 6. Source
    // and target can overlap, hence memmove.
    for (uint32_t row = 1; row < m_height; ++row)
        std::memmove(bytes + row * rowBytes, bytes + row * strideBytes, rowBytes);
    // The buffer keeps its length; the bytes after the packed rows are left over.
    m_stride = m_width;
}

ImageFrame::ImageFrame(int32_t frameType, uint32_t width, uint32_t height, std::vector<ImagePlane> planes)
    : m_frameType(frameType), m_width(width), m_height(height), m_planes(std::move(planes))
{
}

}  // namespace FSpace
