// A picture over caller's bytes: 8-bit components, 32-bit pixels of one
// ignored byte and then red, green and blue, w x 4 bytes a row. The bytes
// come from outside: sizes that overflow, or that the bytes do not hold,
// give no picture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "FTypeBinary.h"
#include "FTypeRef.h"
#include "CountedBitmap.h"
#include "RemoteViewRules.h"

namespace FSpace::Client {

class FFBitmap {
public:
    // The bitmap information of the pixel layout: 32-bit big-endian order,
    // the first (alpha) byte skipped.
    static constexpr uint32_t BitmapInfo = 0x4006;

    FFBitmap(FRef<TFBinary<unsigned char>> data, uint64_t width, uint64_t height);
    static std::shared_ptr<FFBitmap> objectWithData_width_height(FRef<TFBinary<unsigned char>> data, uint64_t width,
                                                                 uint64_t height);

    // The picture; null when the sizes describe none.
    const quartz::bitmap* getImageRef() const
    {
        return the_texture && the_texture->hasImage() ? the_texture.get() : nullptr;
    }
    const FRef<TFBinary<unsigned char>>& data() const { return the_data; }

    // The colour of pixel (x, y) from the top left; none outside the picture.
    std::optional<Rgb8> pixel(uint64_t x, uint64_t y) const;

private:
    FRef<TFBinary<unsigned char>> the_data;
    std::unique_ptr<quartz::bitmap> the_texture;
};

}  // namespace FSpace::Client
