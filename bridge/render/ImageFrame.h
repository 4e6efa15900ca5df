#pragma once

// The pictures of the video path: a frame of one 32-bit plane (RGB) or of
// three 8-bit planes (YUV 4:2:0, Y first), each plane over a counted byte
// buffer that is handed on without copying.
//
// Threads: frames and planes are values; once handed to another thread
// nobody changes them, except compress, which the owner runs before it
// shares the plane.

#include <cstdint>
#include <vector>

#include "FEngineTypes.h"
#include "FTypeBinary.h"
#include "FTypeRef.h"

namespace FSpace {

class ImagePlane {
public:
    ImagePlane() = default;
    ImagePlane(FRef<TFBinary<unsigned char>> buffer, uint32_t width, uint32_t height, uint32_t stride,
               uint32_t bytesPerPixel);

    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    uint32_t stride() const { return m_stride; }
    uint32_t bytesPerPixel() const { return m_bytesPerPixel; }
    const FRef<TFBinary<unsigned char>>& buffer() const { return m_buffer; }
    // Buffer length in bytes; 0 without a buffer.
    long length() const;
    // True when the buffer holds stride × bytesPerPixel × height bytes.
    bool holdsAllRows() const;

    // Moves the rows together in the buffer's own bytes so that the stride
    // becomes the width. A buffer too short for the rows is logged and the
    // plane stays as it was.
    void compress();

private:
    FRef<TFBinary<unsigned char>> m_buffer;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_stride = 0;
    uint32_t m_bytesPerPixel = 0;
};

class ImageFrame {
public:
    enum Type : int32_t { RGB = 0, YUV = 2 };

    ImageFrame() = default;
    ImageFrame(int32_t frameType, uint32_t width, uint32_t height, std::vector<ImagePlane> planes);
    virtual ~ImageFrame() = default;
    ImageFrame(const ImageFrame&) = default;
    ImageFrame& operator=(const ImageFrame&) = default;

    void setOrigin(uint32_t x, uint32_t y)
    {
        m_originX = x;
        m_originY = y;
    }
    int32_t frameType() const { return m_frameType; }
    uint32_t originX() const { return m_originX; }
    uint32_t originY() const { return m_originY; }
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    const std::vector<ImagePlane>& imagePlanes() const { return m_planes; }
    std::vector<ImagePlane>& imagePlanes() { return m_planes; }

private:
    int32_t m_frameType = RGB;
    uint32_t m_originX = 0;
    uint32_t m_originY = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    std::vector<ImagePlane> m_planes;
};

// The frames the camera control makes; no behaviour of its own.
class VideoFrame : public ImageFrame {
public:
    using ImageFrame::ImageFrame;
};

}  // namespace FSpace
