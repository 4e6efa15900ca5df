#include "MetalImageRenderer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "CNSLog.h"
#include "FPictureLimits.h"
#include "FPixelRows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KMO_YUV_AVX2_ROWS 1
#endif

namespace FSpace {
namespace {

FRef<TFBinary<unsigned char>> blackPicture(uint32_t width, uint32_t height)
{
    FRef<TFBinary<unsigned char>> picture(new TFBinary<unsigned char>());
    const size_t bytes = size_t{width} * height * 4;
    unsigned char* block = new unsigned char[bytes]();
    picture->setData(block, static_cast<long>(bytes), true);
    return picture;
}

ImageFrame pictureFrame(const FRef<TFBinary<unsigned char>>& picture, uint32_t width, uint32_t height)
{
    return ImageFrame(ImageFrame::RGB, width, height, {ImagePlane(picture, width, height, width, 4)});
}

// Frame sizes come from decoders and cameras: beyond the picture bound a
// frame is refused rather than allocated.
bool sizeAllowed(uint32_t width, uint32_t height)
{
    return FPictureLimits().admits(width, height);
}

double scaleOrOne(double scale)
{
    return scale <= 0 ? 1.0 : scale;
}

// The conversion in whole numbers. Each channel, times 255 and rounded, is
// the luma byte plus an offset that only the chroma bytes decide:
//   255 r = Y + 1.403 (V - 127.5):                 Y + floor((2806 V - 356765) / 2000)
//   255 g = Y - 0.344 (U - 127.5) - 0.714 (V - 127.5): Y + floor((135395 - 344 U - 714 V) / 1000)
//   255 b = Y + 1.770 (U - 127.5):                 Y + floor((1770 U - 225175) / 1000)
// and clamping to 0 to 255 after rounding gives what clamping to 0 to 1
// before it gives. No exact sum lies nearer a half than 1/2000, far more than
// the formula's doubles are off, so they round the same way. The offsets are
// computed in fixed point with 20 fraction bits, whose error (below 2^-12)
// keeps every one of the 256 or 65536 chroma inputs on the right side of its
// integer; a test checks every (Y, U, V) against the formula.
constexpr int32_t kR1 = 1471152;     // 1.403 × 2^20
constexpr int32_t kR0 = -187047608;  // -178.3825 × 2^20
constexpr int32_t kG0 = 141971948;   // 135.395 × 2^20
constexpr int32_t kGU = 360710;      // 0.344 × 2^20
constexpr int32_t kGV = 748683;      // 0.714 × 2^20
constexpr int32_t kB1 = 1855980;     // 1.770 × 2^20
constexpr int32_t kB0 = -236113101;  // -225.175 × 2^20

inline int16_t redOffset(int32_t v) { return static_cast<int16_t>((kR1 * v + kR0) >> 20); }
inline int16_t greenOffset(int32_t u, int32_t v) { return static_cast<int16_t>((kG0 - kGU * u - kGV * v) >> 20); }
inline int16_t blueOffset(int32_t u) { return static_cast<int16_t>((kB1 * u + kB0) >> 20); }

inline uint32_t clampByte(int32_t value)
{
    return static_cast<uint32_t>(std::clamp(value, 0, 255));
}

// The byte conversion keeps a pixel as one little-endian word: bytes R, G, B,
// A.
static_assert(std::endian::native == std::endian::little);

inline uint32_t rgbaWord(int32_t luma, int16_t r, int16_t g, int16_t b)
{
    return clampByte(luma + r) | clampByte(luma + g) << 8 | clampByte(luma + b) << 16 | 0xFF000000u;
}

// The offsets of one chroma row, each written for the two pixels that share
// it (n pixels, so the last of an odd row once), for the two pixel rows
// that share the chroma row.
KMO_ROW_CLONES void chromaOffsets(const unsigned char* __restrict u, const unsigned char* __restrict v, size_t n,
                                  int16_t* __restrict r, int16_t* __restrict g, int16_t* __restrict b)
{
    const size_t pairs = n / 2;
    for (size_t i = 0; i < pairs; ++i) {
        r[2 * i] = r[2 * i + 1] = redOffset(v[i]);
        g[2 * i] = g[2 * i + 1] = greenOffset(u[i], v[i]);
        b[2 * i] = b[2 * i + 1] = blueOffset(u[i]);
    }
    if (n % 2 != 0) {
        r[n - 1] = redOffset(v[pairs]);
        g[n - 1] = greenOffset(u[pairs], v[pairs]);
        b[n - 1] = blueOffset(u[pairs]);
    }
}

// Luma plus offset stays within 16 bits (-179 to 481), so the sums and
// their clamps run on 16-bit lanes, twice as many a vector as 32-bit ones.
inline uint16_t clampedByte16(int16_t luma, int16_t offset)
{
    const auto sum = static_cast<int16_t>(luma + offset);
    return static_cast<uint16_t>(std::clamp<int16_t>(sum, 0, 255));
}

// One row of n pixels with an offset each, written as two 16-bit halves a
// pixel: the first channel and green, then the second channel and alpha.
// Red first gives the order R, G, B, A in memory; blue first B, G, R, A.
// Two interleaved 16-bit streams vectorise far better than pixels put
// together in 32-bit lanes.
KMO_ROW_CLONES void pixelRow(const unsigned char* __restrict y, const int16_t* __restrict first,
                             const int16_t* __restrict green, const int16_t* __restrict second, size_t n,
                             uint16_t* __restrict out)
{
    for (size_t i = 0; i < n; ++i) {
        const int16_t luma = y[i];
        out[2 * i] = static_cast<uint16_t>(clampedByte16(luma, first[i]) | clampedByte16(luma, green[i]) << 8);
        out[2 * i + 1] = static_cast<uint16_t>(clampedByte16(luma, second[i]) | 0xFF00);
    }
}

#ifdef KMO_YUV_AVX2_ROWS
// The same conversion by hand in AVX2, 32 pixels of both rows that share a
// chroma row a step, the rest through the loops above.
//
// The offsets are the floors above in whole numbers small enough for 16-bit
// lanes, sixteen chroma samples a vector (a test puts every (Y, U, V)
// through both these loops and the ones above):
//   red   = floor((175 V + floor((3 V + 1617) / 8)) / 125) - 180
//   green = 135 - floor((43 U + 89 V + floor((V + 302) / 4)) / 125)
//   blue  = floor((221 U + floor((2 U + 825) / 8)) / 125) - 226
// each dividend below 56522, where multiplying by 33555 and keeping the top
// 10 of 32 bits divides by 125 exactly. Packing the 16-bit pixel sums to
// bytes with unsigned saturation is the clamp.
//
// Lanes: AVX2 unpacks and packs work within 128-bit halves. The samples are
// taken in the order 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15 and the luma
// in groups of four pixels 0 2 4 6 1 3 5 7, so that the unpacks leave each
// 8 pixels in memory order without a further shuffle.

__attribute__((target("avx2"))) inline __m256i quarteredPairs(const unsigned char* bytes)
{
    const __m256i words = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
    return _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

__attribute__((target("avx2"))) inline __m256i over125(__m256i dividend)
{
    return _mm256_srli_epi16(_mm256_mulhi_epu16(dividend, _mm256_set1_epi16(static_cast<short>(33555)) /* an unsigned lane */), 6);
}

__attribute__((target("avx2"))) inline __m256i times(__m256i a, int16_t k)
{
    return _mm256_mullo_epi16(a, _mm256_set1_epi16(k));
}

__attribute__((target("avx2"))) inline __m256i plus(__m256i a, int16_t k)
{
    return _mm256_add_epi16(a, _mm256_set1_epi16(k));
}

// One channel's offsets of 32 pixels, each sample's twice: pixels 0-3 8-11 |
// 4-7 12-15 and 16-19 24-27 | 20-23 28-31.
struct Offsets32 {
    __m256i low;
    __m256i high;
};

__attribute__((target("avx2"))) inline Offsets32 twice(__m256i samples)
{
    return {_mm256_unpacklo_epi16(samples, samples), _mm256_unpackhi_epi16(samples, samples)};
}

__attribute__((target("avx2"))) inline __m256i channel32(__m256i luma0, __m256i luma1, Offsets32 offsets)
{
    return _mm256_packus_epi16(_mm256_add_epi16(luma0, offsets.low), _mm256_add_epi16(luma1, offsets.high));
}

__attribute__((target("avx2"))) inline void pixels32(const unsigned char* y, Offsets32 first, Offsets32 green,
                                                     Offsets32 second, uint16_t* out)
{
    const __m256i luma = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)),
                                                     _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i luma0 = _mm256_unpacklo_epi8(luma, zero);
    const __m256i luma1 = _mm256_unpackhi_epi8(luma, zero);
    const __m256i c1 = channel32(luma0, luma1, first);
    const __m256i c2 = channel32(luma0, luma1, green);
    const __m256i c3 = channel32(luma0, luma1, second);
    const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i pairs0 = _mm256_unpacklo_epi8(c1, c2);  // pixels 0-3 8-11 | 4-7 12-15
    const __m256i pairs1 = _mm256_unpackhi_epi8(c1, c2);  // 16-19 24-27 | 20-23 28-31
    const __m256i halves0 = _mm256_unpacklo_epi8(c3, alpha);
    const __m256i halves1 = _mm256_unpackhi_epi8(c3, alpha);
    auto* to = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(to, _mm256_unpacklo_epi16(pairs0, halves0));
    _mm256_storeu_si256(to + 1, _mm256_unpackhi_epi16(pairs0, halves0));
    _mm256_storeu_si256(to + 2, _mm256_unpacklo_epi16(pairs1, halves1));
    _mm256_storeu_si256(to + 3, _mm256_unpackhi_epi16(pairs1, halves1));
}

// One or two rows of n pixels over one chroma row (y1 and out1 null for one);
// offsets is room for three rows of n offsets, for the pixels left over.
template <bool BlueFirst>
__attribute__((target("avx2"))) void pixelRowsAvx2(const unsigned char* y0, const unsigned char* y1,
                                                   const unsigned char* u, const unsigned char* v, size_t n,
                                                   uint16_t* out0, uint16_t* out1, int16_t* const offsets[3])
{
    const size_t steps = n / 32;
    for (size_t s = 0; s < steps; ++s) {
        const __m256i us = quarteredPairs(u + 16 * s);
        const __m256i vs = quarteredPairs(v + 16 * s);
        const Offsets32 red = twice(_mm256_sub_epi16(
            over125(_mm256_add_epi16(times(vs, 175), _mm256_srli_epi16(plus(times(vs, 3), 1617), 3))),
            _mm256_set1_epi16(180)));
        const __m256i greenTerms = _mm256_add_epi16(times(us, 43), times(vs, 89));
        const Offsets32 green = twice(_mm256_sub_epi16(
            _mm256_set1_epi16(135), over125(_mm256_add_epi16(greenTerms, _mm256_srli_epi16(plus(vs, 302), 2)))));
        const Offsets32 blue = twice(_mm256_sub_epi16(
            over125(_mm256_add_epi16(times(us, 221), _mm256_srli_epi16(plus(_mm256_add_epi16(us, us), 825), 3))),
            _mm256_set1_epi16(226)));
        const Offsets32& first = BlueFirst ? blue : red;
        const Offsets32& second = BlueFirst ? red : blue;
        pixels32(y0 + 32 * s, first, green, second, out0 + 64 * s);
        if (y1)
            pixels32(y1 + 32 * s, first, green, second, out1 + 64 * s);
    }
    const size_t done = 32 * steps;
    if (done == n)
        return;
    int16_t* const r = offsets[0];
    int16_t* const g = offsets[1];
    int16_t* const b = offsets[2];
    chromaOffsets(u + done / 2, v + done / 2, n - done, r, g, b);
    int16_t* const first = BlueFirst ? b : r;
    int16_t* const second = BlueFirst ? r : b;
    pixelRow(y0 + done, first, g, second, n - done, out0 + 2 * done);
    if (y1)
        pixelRow(y1 + done, first, g, second, n - done, out1 + 2 * done);
}

bool processorHasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

std::atomic<bool> g_wideRowsAllowed{true};

bool wideRows()
{
#ifdef KMO_YUV_AVX2_ROWS
    return g_wideRowsAllowed.load(std::memory_order_relaxed) && processorHasAvx2();
#else
    return false;
#endif
}

}  // namespace

RgbValue yuvToRgb(double y, double u, double v)
{
    u -= 0.5;
    v -= 0.5;
    return RgbValue{y + 1.403 * v, y - 0.344 * u - 0.714 * v, y + 1.770 * u};
}

void yuvBytesToRgb(unsigned char y, unsigned char u, unsigned char v, unsigned char out[3])
{
    const uint32_t pixel = rgbaWord(y, redOffset(v), greenOffset(u, v), blueOffset(u));
    out[0] = static_cast<unsigned char>(pixel);
    out[1] = static_cast<unsigned char>(pixel >> 8);
    out[2] = static_cast<unsigned char>(pixel >> 16);
}

MetalImageRendererRGB::MetalImageRendererRGB(bool flipY, int32_t imageFormat, bool useBlendMode)
    : m_useBlendMode(useBlendMode), m_flipY(flipY ? 1 : 0), m_imageType(imageFormat)
{
}

void MetalImageRendererRGB::setViewport(const FPictureRect&, double nativeScale)
{
    m_backingScaleFactor = scaleOrOne(nativeScale);
}

void MetalImageRendererRGB::render(const ImageFrame& frame)
{
    const auto& planes = frame.imagePlanes();
    if (planes.size() != 1) {
        OCNSLog("MetalRenderer: Invalid plane count %d", static_cast<int>(planes.size()));
        return;
    }
    const ImagePlane& plane = planes[0];
    const uint32_t width = frame.width();
    const uint32_t height = frame.height();
    if (!sizeAllowed(width, height) || plane.bytesPerPixel() != 4 || plane.stride() < width ||
        plane.height() < height || !plane.holdsAllRows()) {
        OCNSLog("MetalRenderer: frame %ux%u does not match its plane", width, height);
        return;
    }
    if (!m_picture || width != m_lastFrameW || height != m_lastFrameH) {
        m_picture = blackPicture(width, height);
        m_lastFrameW = width;
        m_lastFrameH = height;
    }
    const unsigned char* source = plane.buffer()->Data();
    unsigned char* target = m_picture->Data();
    const size_t sourceRow = size_t{plane.stride()} * 4;
    for (uint32_t y = 0; y < height; ++y) {
        const uint64_t row = m_flipY ? uint64_t{height} - y - 1 : y;
        const uint64_t targetY = row + frame.originY();
        if (targetY >= height)
            continue;
        const unsigned char* in = source + y * sourceRow;
        unsigned char* out = target + targetY * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            const uint64_t targetX = uint64_t{x} + frame.originX();
            if (in[x * 4 + 3] == 0xFF && targetX < width)
                std::memcpy(out + targetX * 4, in + size_t{x} * 4, 4);
        }
    }
}

void MetalImageRendererRGB::drawableSizeWillChange(double width, double height)
{
    setViewport(FPictureRect{0, 0, width, height}, m_backingScaleFactor);
}

void MetalImageRendererRGB::drawInMTKView(SoftwareDrawable& drawable)
{
    if (m_picture)
        drawable.present(pictureFrame(m_picture, m_lastFrameW, m_lastFrameH));
}

MetalImageRendererYUV::MetalImageRendererYUV(bool flipY, int32_t imageFormat, bool useBlendMode)
    : m_flipY(flipY), m_useBlendMode(useBlendMode)
{
    if (imageFormat != ImageFrame::YUV)
        OCNSLog("MetalImageRendererYUV: invalid pixel format parameter ignored: %d", imageFormat);
}

void MetalImageRendererYUV::setViewport(const FPictureRect& rect, double nativeScale)
{
    m_backingScaleFactor = scaleOrOne(nativeScale);
    const double s = m_backingScaleFactor;
    m_viewport = SoftwareViewport{rect.x * s, rect.y * s, rect.width * s, rect.height * s, 0, 1};
}

void MetalImageRendererYUV::render(const ImageFrame& frame)
{
    std::lock_guard<std::mutex> lock(m_frameMutex);
    m_lastFrame = frame;
    ++m_lastFrameSerial;
}

uint32_t MetalImageRendererYUV::lastFrameSerial() const
{
    std::lock_guard<std::mutex> lock(m_frameMutex);
    return m_lastFrameSerial;
}

std::optional<ImageFrame> MetalImageRendererYUV::lastFrame() const
{
    std::lock_guard<std::mutex> lock(m_frameMutex);
    return m_lastFrame;
}

void MetalImageRendererYUV::drawableSizeWillChange(double width, double height)
{
    setViewport(FPictureRect{0, 0, width, height}, m_backingScaleFactor);
}

void MetalImageRendererYUV::drawInMTKView(SoftwareDrawable& drawable)
{
    std::optional<ImageFrame> frame;
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        if (m_lastFrameSerial == m_lastFrameDrawn)
            return;
        m_lastFrameDrawn = m_lastFrameSerial;
        frame = m_lastFrame;
    }
    if (!frame || !validFrame(*frame))
        return;
    const uint32_t width = frame->width();
    const uint32_t height = frame->height();
    m_lastFrameW = width;
    m_lastFrameH = height;
    m_lastChromaW = width / 2;
    m_lastChromaH = height / 2;
    const PictureTarget target = drawable.pictureTarget(width, height);
    if (target.pixels && target.bytesPerLine >= size_t{width} * 4 && target.bytesPerLine % 4 == 0) {
        convert(*frame, reinterpret_cast<uint32_t*>(target.pixels), target.bytesPerLine / 4, target.order);
        drawable.presentTarget();
        return;
    }
    // Every pixel is drawn: a picture of the right length need not be new.
    if (!m_picture || m_picture->Size() != static_cast<long>(size_t{width} * height * 4))
        m_picture = blackPicture(width, height);
    convert(*frame, reinterpret_cast<uint32_t*>(m_picture->Data()), width, PixelOrder::RGBA);
    drawable.present(pictureFrame(m_picture, m_lastFrameW, m_lastFrameH));
}

bool MetalImageRendererYUV::validFrame(const ImageFrame& frame)
{
    const auto& planes = frame.imagePlanes();
    if (planes.size() <= 2) {
        OCNSDbgLog("MetalRenderer: Invalid plane count %d", static_cast<int>(planes.size()));
        return false;
    }
    const uint32_t width = frame.width();
    const uint32_t height = frame.height();
    // Chroma of (x, y) is read at (x / 2, y / 2): odd sizes need the rounded-up half.
    const uint32_t chromaW = (width + 1) / 2;
    const uint32_t chromaH = (height + 1) / 2;
    auto fits = [](const ImagePlane& p, uint32_t w, uint32_t h) {
        return p.bytesPerPixel() == 1 && p.width() >= w && p.height() >= h && p.stride() >= p.width() &&
               p.holdsAllRows();
    };
    if (!sizeAllowed(width, height) || !fits(planes[0], width, height) || !fits(planes[1], chromaW, chromaH) ||
        !fits(planes[2], chromaW, chromaH)) {
        OCNSLog("MetalRenderer: frame %ux%u does not match its planes", width, height);
        return false;
    }
    return true;
}

void MetalImageRendererYUV::convert(const ImageFrame& frame, uint32_t* target, size_t wordsPerRow, PixelOrder order)
{
    const auto& planes = frame.imagePlanes();
    const uint32_t width = frame.width();
    const uint32_t height = frame.height();
    const unsigned char* yPlane = planes[0].buffer()->Data();
    const unsigned char* uPlane = planes[1].buffer()->Data();
    const unsigned char* vPlane = planes[2].buffer()->Data();
    const size_t yStride = planes[0].stride();
    const size_t uStride = planes[1].stride();
    const size_t vStride = planes[2].stride();
    m_redOffsets.resize(width);
    m_greenOffsets.resize(width);
    m_blueOffsets.resize(width);
    const bool blueFirst = order == PixelOrder::BGRA;
    const int16_t* first = blueFirst ? m_blueOffsets.data() : m_redOffsets.data();
    const int16_t* second = blueFirst ? m_redOffsets.data() : m_blueOffsets.data();
#ifdef KMO_YUV_AVX2_ROWS
    if (wideRows()) {
        int16_t* const offsets[3] = {m_redOffsets.data(), m_greenOffsets.data(), m_blueOffsets.data()};
        auto* const rows = blueFirst ? pixelRowsAvx2<true> : pixelRowsAvx2<false>;
        // Lines whose source rows share a chroma row go together.
        for (uint32_t line = 0; line < height;) {
            const uint32_t sourceY = m_flipY ? height - line - 1 : line;
            const uint32_t nextY = m_flipY ? sourceY - 1 : sourceY + 1;
            const bool both = line + 1 < height && nextY / 2 == sourceY / 2;
            rows(yPlane + sourceY * yStride, both ? yPlane + nextY * yStride : nullptr,
                 uPlane + sourceY / 2 * uStride, vPlane + sourceY / 2 * vStride, width,
                 reinterpret_cast<uint16_t*>(target + line * wordsPerRow),
                 both ? reinterpret_cast<uint16_t*>(target + (line + 1) * wordsPerRow) : nullptr, offsets);
            line += both ? 2 : 1;
        }
        return;
    }
#endif
    uint32_t offsetsRow = UINT32_MAX;
    for (uint32_t line = 0; line < height; ++line) {
        const uint32_t sourceY = m_flipY ? height - line - 1 : line;
        const uint32_t chromaY = sourceY / 2;
        if (chromaY != offsetsRow) {
            chromaOffsets(uPlane + chromaY * uStride, vPlane + chromaY * vStride, width, m_redOffsets.data(),
                          m_greenOffsets.data(), m_blueOffsets.data());
            offsetsRow = chromaY;
        }
        pixelRow(yPlane + sourceY * yStride, first, m_greenOffsets.data(), second, width,
                 reinterpret_cast<uint16_t*>(target + line * wordsPerRow));
    }
}

void MetalImageRendererYUV::allowWideRows(bool allowed)
{
    g_wideRowsAllowed.store(allowed, std::memory_order_relaxed);
}

bool MetalImageRendererYUV::usesWideRows()
{
    return wideRows();
}

void MetalImageRendererYUV::compressPlane(ImagePlane& plane)
{
    if (plane.width() == plane.stride())
        return;
    const long expected = static_cast<long>(uint64_t{plane.stride()} * plane.height());
    if (plane.length() < expected) {
        OCNSLog("Invalid buffer size:%ld, expected: %ld", plane.length(), expected);
        return;
    }
    plane.compress();
}

MetalImageRenderView::MetalImageRenderView(const FPictureRect& frame, SoftwareDrawable& drawable, bool flipY)
    : m_drawable(drawable), m_frame(frame), m_flipYCoords(flipY)
{
}

void MetalImageRenderView::imageFormat(int32_t format, bool enableBlendMode)
{
    m_imageFormat = format;
    m_useBlendMode = enableBlendMode;
}

void MetalImageRenderView::setFrame(const FPictureRect& frame)
{
    if (frame.width != m_frame.width || frame.height != m_frame.height)
        m_viewPortNeedsUpdate = true;
    m_frame = frame;
}

void MetalImageRenderView::viewDidMoveToWindow(double backingScaleFactor)
{
    m_backingScaleFactor = backingScaleFactor;
    m_viewPortNeedsUpdate = true;
}

void MetalImageRenderView::renderFrame(const ImageFrame& frame)
{
    const auto width = static_cast<int32_t>(frame.width());
    const auto height = static_cast<int32_t>(frame.height());
    if (m_viewPortNeedsUpdate || width != m_lastFrameWidth || height != m_lastFrameHeight) {
        if (!m_contextCreated)
            createContext();
        updateViewPortForVideoWidth(width, height);
        m_lastFrameWidth = width;
        m_lastFrameHeight = height;
    }
    if (!m_renderer)
        return;
    m_renderer->render(frame);
    m_renderer->drawInMTKView(m_drawable);
}

void MetalImageRenderView::addFrame(const ImageFrame& frame)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_framesToRender.push_back(frame);
    m_mustRenderFrames = true;
}

void MetalImageRenderView::renderFrames()
{
    std::vector<ImageFrame> frames;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        frames.swap(m_framesToRender);
        m_mustRenderFrames = false;
    }
    for (const ImageFrame& frame : frames)
        renderFrame(frame);
}

bool MetalImageRenderView::needsRenderFrames()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_mustRenderFrames;
}

std::string MetalImageRenderView::description() const
{
    char text[160];
    std::snprintf(text, sizeof text, "MetalImageRenderView x=%d, y=%d, w=%d, h=%d", static_cast<int>(m_frame.x),
                  static_cast<int>(m_frame.y), static_cast<int>(m_frame.width), static_cast<int>(m_frame.height));
    return text;
}

void MetalImageRenderView::createContext()
{
    m_contextCreated = true;
    setUpRenderer();
    updateViewPortForVideoWidth(m_frame.width, m_frame.height);
}

void MetalImageRenderView::setUpRenderer()
{
    if (m_imageFormat == ImageFrame::RGB) {
        m_renderer = std::make_unique<MetalImageRendererRGB>(m_flipYCoords, m_imageFormat, m_useBlendMode);
    } else if (m_imageFormat == ImageFrame::YUV) {
        m_renderer = std::make_unique<MetalImageRendererYUV>(m_flipYCoords, m_imageFormat, m_useBlendMode);
    } else {
        OCNSLog("MetalImageRenderView: image format not supported: %d", m_imageFormat);
        return;
    }
    m_renderer->setUp();
}

void MetalImageRenderView::updateViewPortForVideoWidth(double width, double height)
{
    if (width == 0 || height == 0 || !m_renderer)
        return;
    m_renderer->setViewport(FPictureRect{0, 0, m_frame.width, m_frame.height}, m_backingScaleFactor);
    m_viewPortNeedsUpdate = false;
}

}  // namespace FSpace
