/*
 * Turns a captured X image into the pixel rows that a grab record keeps, and wraps such rows for
 * the back buffer and thumbnails. A grab borrows the image's bytes when they are held and may stay
 * as captured, copies them when just the layout fits, and otherwise converts them through the
 * colour masks. A finished grab can become the back buffer, which views the same memory. Row
 * lengths differ between these routes, so readers must step by bytesPerRow, not by width * 4.
 */
#include "GrabbedImageData.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace FSpace::process {

namespace {

// A fraction is cut, so 1919.9 gives 1919. The negated test also sends NaN to 0, and a huge or
// infinite side ends at kMaxPictureSide before the cast, which is undefined for values out of
// range.
uint32_t toPictureSide(double v)
{
    if (!(v > 0)) {
        return 0;
    }
    if (v >= static_cast<double>(kMaxPictureSide)) {
        return static_cast<uint32_t>(kMaxPictureSide);
    }
    return static_cast<uint32_t>(v);
}

// One colour channel of a pixel value scaled to 8 bits through its mask.
unsigned char channel(unsigned long value, unsigned long mask)
{
    if (mask == 0) {
        return 0;
    }
    // For a mask of 0xF800 the shift is 11 and the field 31, so a field value of 16 becomes (16 *
    // 255 + 15) / 31 = 132, and 31 becomes 255. A zero mask has to leave earlier, or this would
    // divide by zero.
    const int shift = std::countr_zero(mask);
    const unsigned long field = mask >> shift;
    const unsigned long maximum = field;  // contiguous masks: all ones
    const unsigned long v = (value >> shift) & field;
    return static_cast<unsigned char>((v * 255 + maximum / 2) / maximum);
}

// Whether the image is a ZPixmap that can be read pixel by pixel.
bool readable(const XImage* image)
{
    if (image == nullptr || image->data == nullptr || image->format != ZPixmap || image->xoffset != 0) {
        return false;
    }
    if (image->width <= 0 || image->height <= 0 || image->width > kMaxPictureSide || image->height > kMaxPictureSide) {
        return false;
    }
    if (image->bits_per_pixel != 16 && image->bits_per_pixel != 24 && image->bits_per_pixel != 32) {
        return false;
    }
    if (image->byte_order != LSBFirst && image->byte_order != MSBFirst) {
        return false;
    }
    // The bound on width above keeps this product within int. A row must hold its whole pixels, as
    // pixelAt indexes without checks of its own.
    return image->bytes_per_line >= image->width * (image->bits_per_pixel / 8);
}

unsigned long pixelAt(const XImage* image, int x, int y)
{
    const int bytes = image->bits_per_pixel / 8;
    const auto* p = reinterpret_cast<const unsigned char*>(image->data) +
                    static_cast<size_t>(y) * static_cast<size_t>(image->bytes_per_line) + static_cast<size_t>(x) * bytes;
    unsigned long value = 0;
    for (int i = 0; i < bytes; ++i) {
        // Bytes are taken from the most significant down: 34 12 (hex) reads as 0x1234 when
        // LSBFirst and as 0x3412 otherwise.
        const int at = image->byte_order == LSBFirst ? bytes - 1 - i : i;
        value = (value << 8) | p[at];
    }
    return value;
}

bool capturedAsIs(const XImage* image, uint32_t width, uint32_t height)
{
    return image != nullptr && image->data != nullptr && image->format == ZPixmap && image->xoffset == 0 &&
           image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
           image->green_mask == 0xFF00 && image->blue_mask == 0xFF && image->width >= static_cast<int>(width) &&
           image->height >= static_cast<int>(height) && image->width <= kMaxPictureSide &&
           image->height <= kMaxPictureSide && image->bytes_per_line >= image->width * 4;
}

}  // namespace

image_slice_data::image_slice_data(const Rect& rect, const _XImage* image, const Point& origin)
    : width(toPictureSide(rect.width)), height(toPictureSide(rect.height))
{
    bytesPerRow = static_cast<uint64_t>(width) * 4;
    // Zero filling comes before the checks, so each early return still leaves a picture of the
    // right size.
    pixels.assign(bytesPerRow * height, 0);
    if (!readable(image) || !std::isfinite(origin.x) || !std::isfinite(origin.y) || !std::isfinite(rect.x) ||
        !std::isfinite(rect.y)) {
        return;
    }
    // The image's top-left lands at (dx, dy) of the picture.
    const double dxd = std::trunc(origin.x - rect.x);
    const double dyd = std::trunc(origin.y - rect.y);
    // Checked as doubles, before the casts to int64_t, which are undefined for values out of
    // range.
    if (std::fabs(dxd) > kMaxPictureSide * 2.0 || std::fabs(dyd) > kMaxPictureSide * 2.0) {
        return;
    }
    const int64_t dx = static_cast<int64_t>(dxd);
    const int64_t dy = static_cast<int64_t>(dyd);
    // An image starting 20 pixels left of the picture has dx = -20: x0 is 0 and the first pixel
    // read is image column 20. When the two do not meet, an end is not above its start and nothing
    // is copied.
    const int64_t x0 = std::max<int64_t>(0, dx);
    const int64_t y0 = std::max<int64_t>(0, dy);
    const int64_t x1 = std::min<int64_t>(width, dx + image->width);
    const int64_t y1 = std::min<int64_t>(height, dy + image->height);
    for (int64_t y = y0; y < y1; ++y) {
        unsigned char* out = pixels.data() + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x0) * 4;
        for (int64_t x = x0; x < x1; ++x, out += 4) {
            const unsigned long v = pixelAt(image, static_cast<int>(x - dx), static_cast<int>(y - dy));
            out[0] = channel(v, image->blue_mask);
            out[1] = channel(v, image->green_mask);
            out[2] = channel(v, image->red_mask);
            out[3] = 0xFF;
        }
    }
}

grab_back_buffer::grab_back_buffer(const Rect& r, const unsigned char* source, uint64_t length,
                                   uint64_t sourceBytesPerRow, const FRef<FEngineMonitor>& m)
    : storage(new TFBinary<unsigned char>()), rect(r), monitor(m)
{
    const uint64_t width = toPictureSide(r.width);
    const uint64_t height = toPictureSide(r.height);
    bytesPerRow = width * 4;
    const uint64_t size = bytesPerRow * height;
    if (size == 0) {
        return;
    }
    auto* block = new unsigned char[size]();
    storage->setData(block, static_cast<long>(size), true);
    if (source == nullptr || sourceBytesPerRow == 0 || length == 0) {
        return;
    }
    for (uint64_t row = 0; row < height; ++row) {
        const uint64_t from = row * sourceBytesPerRow;
        // Testing from first keeps length - from from wrapping. The last row needs its pixels but
        // not its padding: width 10, 64-byte rows and 104 bytes give two full rows, since 104 - 64
        // = 40. Later rows start further on, so the loop ends at the first that fails.
        if (from > length || length - from < bytesPerRow) {
            break;
        }
        std::memcpy(block + row * bytesPerRow, source + from, bytesPerRow);
    }
}

grab_back_buffer::grab_back_buffer(const FReference<grabbed_argb_image_data>& grab)
    : storage(new TFBinary<unsigned char>()), rect(grab->rect), bytesPerRow(grab->bytesPerRow),
      asCaptured(grab->asCaptured()), monitor(grab->monitor), source(grab)
{
    // Passed without ownership: source keeps the grab referenced, and with it this memory. The
    // grab must not be null, and its pixels vector must not be reallocated while this buffer views
    // it.
    storage->setData(grab->data(), static_cast<long>(grab->size()), false);
}

grab_back_buffer::~grab_back_buffer() = default;

grabbed_argb_image_data::grabbed_argb_image_data(const _XImage* image, const Rect& r, const Rect& c, bool f,
                                                 const FRef<FEngineMonitor>& m, const FRef<grab_back_buffer>& b,
                                                 std::optional<uint32_t> keyStandIn, uint32_t keyColour,
                                                 std::vector<unsigned char>&& storage, std::shared_ptr<const void> held)
    : rect(r), changed(c), full(f), monitor(m), backBuffer(b)
{
    const uint32_t width = toPictureSide(r.width);
    const uint32_t height = toPictureSide(r.height);
    // Without an image the picture is all zero and counts as delivered, so no key is recorded.
    if (keyStandIn && image != nullptr) {
        this->keyStandIn = keyStandIn;
        this->keyColour = keyColour & 0x00FFFFFFu;
    }
    if (capturedAsIs(image, width, height)) {
        bytesPerRow = static_cast<uint64_t>(image->bytes_per_line);
        const auto rows = static_cast<size_t>(image->height);
        auto* data = reinterpret_cast<unsigned char*>(image->data);
        if (held && this->keyStandIn) {
            // Frames read the captured bytes where the server put them.
            m_held = std::move(held);
            m_heldData = data;
            m_heldSize = bytesPerRow * rows;
            return;
        }
        // Every byte is written below: a reused block of the same size is
        // neither freed nor cleared.
        if (storage.capacity() >= bytesPerRow * rows) {
            pixels = std::move(storage);
        }
        pixels.resize(bytesPerRow * rows);
        if (this->keyStandIn) {
            std::memcpy(pixels.data(), data, pixels.size());
            return;
        }
        // Taken as delivered: opaque (X leaves the fourth byte undefined).
        const auto columns = static_cast<size_t>(image->width);
        for (size_t y = 0; y < rows; ++y) {
            const unsigned char* from = data + y * bytesPerRow;
            unsigned char* to = pixels.data() + y * bytesPerRow;
            std::memcpy(to, from, bytesPerRow);
            for (size_t x = 0; x < columns; ++x) {
                to[x * 4 + 3] = 0xFF;
            }
        }
        return;
    }
    // The picture's own corner is the origin, so the image lands at (0, 0) and a smaller one
    // leaves zeros to the right and below.
    image_slice_data redrawn(r, image, FOCPoint{r.x, r.y});
    bytesPerRow = redrawn.bytesPerRow;
    pixels = std::move(redrawn.pixels);
}

grabbed_argb_image_data::~grabbed_argb_image_data()
{
    if (getRefCount() != 0) {
        F_DBG_ERROR("get_reference_count() == 0", true);
    }
}

ff_bitmap::ff_bitmap(unsigned long w, unsigned long h, unsigned long bpc, unsigned long bpp,
                     FRef<TFBinary<unsigned char>> buffer)
    : width(w), height(h), bitsPerComponent(bpc), bitsPerPixel(bpp), bytesPerRow(w * ((bpp + 7) / 8)),
      data(std::move(buffer))
{
}

ff_bitmap::~ff_bitmap()
{
    if (getRefCount() != 0) {
        F_DBG_ERROR("get_reference_count() == 0", true);
    }
}

const unsigned char* ff_bitmap::pixels() const
{
    if (data.isNull() || data->Data() == nullptr) {
        return nullptr;
    }
    const unsigned long size = static_cast<unsigned long>(data->Size());
    // Dividing back shows whether width times the pixel size wrapped, and dividing size bounds
    // height without a product that could wrap. With 24 bits, width 100 and 29999 bytes, 99 rows
    // fit, so a height of 100 returns null.
    if (width == 0 || height == 0 || bytesPerRow / width != (bitsPerPixel + 7) / 8 || height > size / std::max(bytesPerRow, 1ul) ||
        bytesPerRow * height > size) {
        return nullptr;
    }
    return data->Data();
}

}  // namespace FSpace::process
