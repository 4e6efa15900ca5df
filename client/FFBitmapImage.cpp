/*
 * Copies a bitmap pixel by pixel into a Qt image, giving a null image when there is no picture, a
 * side exceeds INT_MAX or the image cannot be made.
 */
#include "FFBitmapImage.h"

#include <climits>

namespace FSpace::Client {

QImage imageOfBitmap(const FFBitmap& bitmap)
{
    const quartz::bitmap* picture = bitmap.getImageRef();
    if (!picture || picture->width() > uint64_t(INT_MAX) || picture->height() > uint64_t(INT_MAX))
        return {};
    QImage image(int(picture->width()), int(picture->height()), QImage::Format_RGB32);
    if (image.isNull())
        return {};
    for (unsigned long y = 0; y < picture->height(); ++y) {
        const unsigned char* in = picture->row(y);
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(int(y)));
        // Each source pixel takes four bytes and the first is skipped: pixel 1 reads bytes 5, 6
        // and 7 as red, green and blue.
        for (unsigned long x = 0; x < picture->width(); ++x, in += 4)
            out[x] = qRgb(in[1], in[2], in[3]);
    }
    return image;
}

}  // namespace FSpace::Client
