/*
 * Wraps caller-supplied bytes as a picture and reads single colours from it. The constructor
 * creates the picture only for plausible sizes; later access goes through getImageRef(), so a
 * refused picture simply yields no pixel.
 */
#include "FFBitmap.h"

#include <limits>
#include <utility>

namespace FSpace::Client {

FFBitmap::FFBitmap(FRef<TFBinary<unsigned char>> data, uint64_t width, uint64_t height) : the_data(std::move(data))
{
    // The row length is formed here before the picture checks the rest.
    constexpr uint64_t most = std::numeric_limits<unsigned long>::max() / 4;
    // Bounding the width keeps width * 4 from wrapping to a short row length.
    if (!the_data || width == 0 || height == 0 || width > most || height > most)
        return;
    the_texture = std::make_unique<quartz::bitmap>(width, height, 8, 32, the_data, width * 4);
}

std::shared_ptr<FFBitmap> FFBitmap::objectWithData_width_height(FRef<TFBinary<unsigned char>> data, uint64_t width,
                                                                uint64_t height)
{
    return std::make_shared<FFBitmap>(std::move(data), width, height);
}

std::optional<Rgb8> FFBitmap::pixel(uint64_t x, uint64_t y) const
{
    const quartz::bitmap* picture = getImageRef();
    if (!picture || x >= picture->width() || y >= picture->height())
        return std::nullopt;
    const unsigned char* p = picture->row(y) + x * 4;
    // Byte 0 of the pixel is the ignored one.
    return Rgb8{p[1], p[2], p[3]};
}

}  // namespace FSpace::Client
