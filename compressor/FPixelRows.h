#pragma once

// Pixel row conversions shared by the picture coders and the screen codecs.

#include <cstddef>
#include <cstdint>
#include <cstring>

// Row loops that are most of a picture's time are built for AVX2 too, chosen
// at load time (the same sums either way: no fused multiply-add). Sanitizer
// builds keep one version: their start-up cannot run the chooser.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KMO_ROW_CLONES
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KMO_ROW_CLONES
#endif
#endif
#ifndef KMO_ROW_CLONES
#define KMO_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace FSpace {

// n pixels of red, green, blue bytes to the screen's 32-bit form: blue,
// green, red, 0. One four-byte load a pixel (red in its low byte) turned
// round; the last pixel has no byte behind it and is read byte by byte.
inline void fRgbToScreen32(const unsigned char* rgb, size_t n, unsigned char* out)
{
    if (n == 0)
        return;
    for (size_t i = 0; i + 1 < n; ++i) {
        uint32_t v;
        std::memcpy(&v, rgb + 3 * i, 4);
        v = __builtin_bswap32(v) >> 8;
        std::memcpy(out + 4 * i, &v, 4);
    }
    const unsigned char* last = rgb + 3 * (n - 1);
    const uint32_t v = static_cast<uint32_t>(last[0]) << 16 | static_cast<uint32_t>(last[1]) << 8 | last[2];
    std::memcpy(out + 4 * (n - 1), &v, 4);
}

}  // namespace FSpace
