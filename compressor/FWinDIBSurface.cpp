/*
 * Holds a picture as a bitmap in memory, turns it into BMP bytes and back, and converts it to and
 * from BT.601 YUV. New pixel blocks come from allocate, which gives four bytes a pixel at every
 * depth, and clear releases them if the surface owns them. Pixel and rectangle reads count y from
 * the last row in memory, while the YUV conversions run in memory order. Conversions out take a
 * pixel as blue, green, red; the YUV imports store red first. Rectangle access and conversions run
 * their pixel loops between lock and unlock.
 */
#include "FWinDIBSurface.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "CNSLog.h"
#include "FEncSettings.h"
#include "FPictureLimits.h"
#include "FPixelRows.h"

namespace FSpace {

namespace {

constexpr long kFileHeader = 14;
constexpr long kInfoHeader = 40;
// The pixel offset in a file is this plus the palette, and deserialize needs at least this many
// bytes before it looks at any header field.
constexpr long kHeaders = kFileHeader + kInfoHeader;  // 54

bool supportedDepth(int64_t depth)
{
    return depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
}

int64_t paletteCount(short depth)
{
    // One palette entry for each value a pixel can hold: 2, 16 or 256. Deeper pixels carry their
    // colour themselves and get no palette.
    return (depth == 1 || depth == 4 || depth == 8) ? (int64_t{1} << depth) : 0;
}

void put16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

uint32_t get32(const unsigned char* p)
{
    // Each byte is widened to unsigned before the shift; a plain int would take a top byte of 0x80
    // or more into its sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Pixels are stored blue, green, red.
template <class Colour>
void readBgr(const unsigned char* p, Colour& out)
{
    out.r = p[2];
    out.g = p[1];
    out.b = p[0];
}

// The BT.601 studio-range conversion of one pixel, in 8-bit fixed point.
inline unsigned char lumaOf(int r, int g, int b) { return static_cast<unsigned char>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
// The weights sum to 0, so any grey gives 128. Pure blue gives ((28560 + 128) >> 8) + 128 = 240,
// and pure yellow ((-28560 + 128) >> 8) + 128 = 16, because the shift rounds a negative sum down.
inline unsigned char cbOf(int r, int g, int b) { return static_cast<unsigned char>(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128); }
inline unsigned char crOf(int r, int g, int b) { return static_cast<unsigned char>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

// The integer BT.601 conversion back to RGB, in 13-bit fixed point, into the
// four bytes at d: red first, 255 last. The sums stay within ±5,000,000.
inline unsigned char clamp13(int32_t s) { return static_cast<unsigned char>(s > 0x1FFFFF ? 255 : (s >> 13 > 0 ? s >> 13 : 0)); }

inline void storeYuv(unsigned char* d, unsigned char y, unsigned char cb, unsigned char cr)
{
    // 152560 is 9535 × 16, so luma 16 gives 0. Luma 235 with neutral chroma gives 2088165, which
    // shifted by 13 is 254.
    const int32_t t = 9535 * static_cast<int32_t>(y) - 152560;
    const int32_t u = static_cast<int32_t>(cb) - 128;
    const int32_t v = static_cast<int32_t>(cr) - 128;
    d[0] = clamp13(t + 13074 * v);
    d[1] = clamp13(t - 6660 * v - 3203 * u);
    d[2] = clamp13(t + 16531 * u);
    d[3] = 255;
}

// The camera rows are converted in pieces of this many pixels (an even
// number), so the scratch rows stay on the stack and in the first-level cache.
constexpr int kPiece = 512;

// One memory row of n 32-bit pixels: luma into y, each pixel's chroma into cb
// and cr (the sums of lumaOf, cbOf and crOf).
KMO_ROW_CLONES void rowToYuv(const unsigned char* __restrict s, int n, unsigned char* __restrict y,
                             int16_t* __restrict cb, int16_t* __restrict cr)
{
    // Chroma is kept for every pixel here, in 16 bits though its values fit in 8; halveRows does
    // the averaging afterwards over two such rows.
    for (int i = 0; i < n; ++i) {
        const int b = s[4 * i], g = s[4 * i + 1], r = s[4 * i + 2];
        y[i] = static_cast<unsigned char>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        cb[i] = static_cast<int16_t>(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
        cr[i] = static_cast<int16_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
}

// pairs chroma samples, each the mean of a 2×2 block of two rows (rounded down).
KMO_ROW_CLONES void halveRows(const int16_t* __restrict a, const int16_t* __restrict b, int pairs,
                              unsigned char* __restrict out)
{
    // Four samples of 10, 11, 11 and 11 add up to 43, and 43 >> 2 gives 10.
    for (int j = 0; j < pairs; ++j)
        out[j] = static_cast<unsigned char>((a[2 * j] + a[2 * j + 1] + b[2 * j] + b[2 * j + 1]) >> 2);
}

// The chroma sums of storeYuv for pairs chroma samples, each repeated for two pixels.
KMO_ROW_CLONES void chromaTerms(const unsigned char* __restrict u, const unsigned char* __restrict v, int pairs,
                                int32_t* __restrict red, int32_t* __restrict green, int32_t* __restrict blue)
{
    // These sums do not depend on luma, so importI420 computes them once for a chroma row and
    // hands them to storeRow for both picture rows. Each output array needs room for 2 × pairs
    // values.
    for (int j = 0; j < pairs; ++j) {
        const int32_t cb = static_cast<int32_t>(u[j]) - 128;
        const int32_t cr = static_cast<int32_t>(v[j]) - 128;
        red[2 * j] = red[2 * j + 1] = 13074 * cr;
        green[2 * j] = green[2 * j + 1] = -6660 * cr - 3203 * cb;
        blue[2 * j] = blue[2 * j + 1] = 16531 * cb;
    }
}

// Used after the shift, where clamp13 tests before it. Both agree: 0x1FFFFF >> 13 is 255 and the
// next value up gives 256, so storeRow yields the same bytes as storeYuv.
inline int32_t clampByte(int32_t s) { return s < 0 ? 0 : (s > 255 ? 255 : s); }

// storeYuv for n pixels of luma y and precomputed chroma sums.
static_assert(std::endian::native == std::endian::little, "the pixel stores put red in the low byte");
KMO_ROW_CLONES void storeRow(const unsigned char* __restrict y, const int32_t* __restrict red,
                             const int32_t* __restrict green, const int32_t* __restrict blue, int n,
                             unsigned char* __restrict d)
{
    for (int i = 0; i < n; ++i) {
        const int32_t t = 9535 * static_cast<int32_t>(y[i]) - 152560;
        // Red in the low byte, 255 in the high one: one four-byte store a pixel vectorises.
        const uint32_t pixel = static_cast<uint32_t>(clampByte((t + red[i]) >> 13))
            | static_cast<uint32_t>(clampByte((t + green[i]) >> 13)) << 8
            | static_cast<uint32_t>(clampByte((t + blue[i]) >> 13)) << 16 | 0xFF000000u;
        std::memcpy(d + 4 * static_cast<size_t>(i), &pixel, 4);
    }
}

}  // namespace

int64_t FWinDIBSurface::rowBytes(int width, short depth)
{
    if (width <= 0)
        return 0;
    // Bits are rounded up to whole bytes, then bytes to a multiple of 4. Nine pixels of 4 bits are
    // 36 bits, so 5 bytes, so a row of 8.
    if (depth == 1 || depth == 4 || depth == 8)
        return ((static_cast<int64_t>(width) * depth + 7) / 8 + 3) / 4 * 4;
    // Five pixels of 24 bits take 15 bytes and a row of 16. At 32 bits the rounding changes
    // nothing, which is why the 32-bit loops can run over the whole picture without a row step.
    if (depth == 16 || depth == 24 || depth == 32)
        return (static_cast<int64_t>(width) * (depth / 8) + 3) / 4 * 4;
    return 0;
}

FWinDIBSurface::FWinDIBSurface(int width, int height, short depth, bool owns, FArray<FWinColor>* palette)
{
    createDIB(width, height, depth, palette);
    m_owns = owns;
}

FWinDIBSurface::FWinDIBSurface(int width, int height, short depth, FWinColor& colour, bool owns)
{
    createDIB(width, height, depth, nullptr);
    m_owns = owns;
    if (m_pixels == nullptr)
        return;
    if (depth == 32) {
        const unsigned int packed = colour;
        const int64_t n = static_cast<int64_t>(m_width) * m_height;
        for (int64_t i = 0; i < n; ++i)
            put32(m_pixels + 4 * i, packed);
    } else if (depth == 24) {
        // Rows may end in padding at this depth, so each one starts from m_stride. The padding
        // keeps the zeros allocate put there.
        for (int32_t row = 0; row < m_height; ++row)
            for (int32_t x = 0; x < m_width; ++x)
                for (int k = 0; k < 3; ++k)
                    m_pixels[static_cast<int64_t>(row) * m_stride + 3 * x + k] = colour.byte(k);
    }
}

// Wraps the given block without copying it. With owns set, clear releases it with delete[], so it
// must then come from new[]; otherwise it has to outlive the surface. Unlike allocate, this keeps
// a negative height as it is.
FWinDIBSurface::FWinDIBSurface(int width, int height, short depth, unsigned char* pixels, bool owns)
    : m_width(width), m_height(height), m_depth(depth), m_pixels(pixels), m_owns(owns)
{
    m_stride = static_cast<int32_t>(width > 0 && depth >= 8 ? (static_cast<int64_t>(width) * (depth / 8) + 3) / 4 * 4 : 0);
}

FWinDIBSurface::FWinDIBSurface(const FWinDIBSurface& other) : FWinSurface()
{
    if (!other.isValid())
        return;
    allocate(other.m_width, other.m_height, other.m_depth);
    m_owns = true;
    // The size is taken from this surface, whose height allocate has made positive, and covers the
    // padded rows. The copy owns its block whatever the source's flag says.
    const int64_t bytes = rowBytes(m_width, m_depth) * m_height;
    if (m_pixels != nullptr && bytes > 0)
        std::memcpy(m_pixels, other.m_pixels, static_cast<size_t>(bytes));
}

FWinDIBSurface::~FWinDIBSurface() { clear(); }

// Sets the sizes and a fresh block without releasing an earlier one, so a surface that already has
// pixels must go through clear first, as deserialize does. m_owns is left to the caller.
void FWinDIBSurface::allocate(int width, int height, short depth)
{
    // Widened before the sign is turned, since negating the smallest int would overflow.
    const int64_t h = height < 0 ? -static_cast<int64_t>(height) : height;
    m_width = width;
    m_height = static_cast<int32_t>(h);
    m_depth = depth;
    m_stride = static_cast<int32_t>(width > 0 && depth >= 8 ? (static_cast<int64_t>(width) * (depth / 8) + 3) / 4 * 4 : 0);
    m_pixels = nullptr;
    // Four bytes a pixel are enough for padded rows at every supported depth: three pixels of 24
    // bits need a row of 12 bytes, exactly 3 × 4. Other code relies on this size, among it the
    // length check in deserialize. A zero width or height leaves m_pixels null.
    const int64_t bytes = width > 0 ? static_cast<int64_t>(width) * h * 4 : 0;
    if (bytes > 0)
        m_pixels = new unsigned char[static_cast<size_t>(bytes)]();
}

void FWinDIBSurface::createDIB(int width, int height, short depth, FArray<FWinColor>* palette)
{
    allocate(width, height, depth);
    if (palette == nullptr || m_pixels == nullptr)
        return;
    // Palette entries have no store of their own: they go to the start of the pixel block, four
    // bytes each. The block has room for width × height of them, and entries beyond that are
    // dropped.
    const int64_t room = static_cast<int64_t>(m_width) * m_height;
    for (long i = 0; i < palette->getCount() && i < room; ++i)
        put32(m_pixels + 4 * i, static_cast<unsigned int>((*palette)[i]));
}

bool FWinDIBSurface::BitBlt(FRef<FWinSurface>, int, int, int, int, int, int) { return false; }

bool FWinDIBSurface::isValid() const { return m_width > 0 && m_height != 0 && m_pixels != nullptr; }

void FWinDIBSurface::clear()
{
    if (m_owns)
        delete[] m_pixels;
    // With the pointer null, a second clear, such as the destructor's, deletes nothing. m_owns
    // keeps its value, so whoever allocates again must set it.
    m_pixels = nullptr;
    m_width = 0;
    m_height = 0;
    m_depth = 0;
    m_stride = 0;
}

void FWinDIBSurface::copyFrom(FWinSurface* source)
{
    (void)dynamic_cast<FWinDIBSurface*>(source);
}

const unsigned char* FWinDIBSurface::pixelAt(int x, int y) const
{
    // Row 0 of the picture is the last in memory: with height 10, y = 0 reads memory row 9.
    // Callers check the pixels and the coordinates first.
    return m_pixels + static_cast<int64_t>(m_height - 1 - y) * m_stride + static_cast<int64_t>(x) * (m_depth / 8);
}

bool FWinDIBSurface::rectInside(int x0, int y0, int x1, int y1) const
{
    // Both corners belong to the rectangle, so x1 may be at most m_width - 1, and one pixel is the
    // smallest rectangle.
    return x0 >= 0 && y0 >= 0 && x1 >= x0 && y1 >= y0 && x1 < m_width && y1 < m_height;
}

template <class Out, class Store>
void FWinDIBSurface::readRect(int x0, int y0, int xEnd, int yEnd, Out* out, Store store)
{
    // xEnd and yEnd lie one past the last pixel, hence the + 1 in getRange. The callers have
    // checked the rectangle and the pixels; store runs while the lock is held.
    lock();
    const bool readable = m_depth == 24 || m_depth == 32;
    const int size = m_depth / 8;
    for (int y = y0; y < yEnd; ++y) {
        const unsigned char* row = m_pixels + static_cast<int64_t>(m_height - 1 - y) * m_stride;
        for (int x = x0; x < xEnd; ++x, ++out) {
            // At other depths nothing is stored and the caller's output keeps what it held.
            if (readable)
                store(row + static_cast<int64_t>(x) * size, *out);
        }
    }
    unlock();
}

template <class In>
void FWinDIBSurface::writeRect(int x0, int y0, int x1, int y1, const In* in)
{
    // A rectangle that reaches outside is refused whole, not clipped. Otherwise in must hold one
    // colour for each pixel, row after row, both corners included.
    if (in == nullptr || m_pixels == nullptr || !rectInside(x0, y0, x1, y1))
        return;
    lock();
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x, ++in) {
            unsigned char* p = m_pixels + 4 * (static_cast<int64_t>(x) + static_cast<int64_t>(y) * m_width);
            p[0] = in->b;
            p[1] = in->g;
            p[2] = in->r;
            // The fourth byte becomes 0 for either colour type; an alpha in the input is not kept.
            p[3] = 0;
        }
    unlock();
}

void FWinDIBSurface::getPixel(int x, int y, TFEncColorRgb<unsigned char>& out)
{
    if (m_pixels == nullptr || !inside(x, y))
        return;
    readBgr(pixelAt(x, y), out);
}

void FWinDIBSurface::getPixel(int x, int y, TFEncColorRgba<unsigned char>& out)
{
    if (m_pixels == nullptr || !inside(x, y))
        return;
    readBgr(pixelAt(x, y), out);
    out.a = 0;
}

void FWinDIBSurface::getRange(int x0, int y0, int x1, int y1, TFEncColorRgb<unsigned char>* out)
{
    if (out == nullptr || m_pixels == nullptr || !rectInside(x0, y0, x1, y1))
        return;
    readRect(x0, y0, x1 + 1, y1 + 1, out, [](const unsigned char* p, TFEncColorRgb<unsigned char>& o) { readBgr(p, o); });
}

void FWinDIBSurface::getRange(int x0, int y0, int x1, int y1, TFEncColorRgba<unsigned char>* out)
{
    if (out == nullptr || m_pixels == nullptr || !rectInside(x0, y0, x1, y1))
        return;
    readRect(x0, y0, x1 + 1, y1 + 1, out, [this](const unsigned char* p, TFEncColorRgba<unsigned char>& o) {
        readBgr(p, o);
        // Only a 32-bit pixel has a fourth byte; at 24 bits p[3] would belong to the next pixel or
        // lie past the row's colours.
        o.a = m_depth == 32 ? p[3] : 0;
    });
}

void FWinDIBSurface::getPixels(unsigned int* out, unsigned int* width, unsigned int* height)
{
    if (width != nullptr)
        *width = static_cast<unsigned int>(m_width);
    // A 1-bit cursor stacks two masks of equal size, so a 32×64 bitmap is reported as 32×32. Both
    // readers return on a null out, so a caller can ask for the size first and then allocate.
    if (m_depth == 1) {
        if (height != nullptr)
            *height = static_cast<unsigned int>(m_height / 2);
        getPixelsFromMaskedCursor(out);
    } else {
        if (height != nullptr)
            *height = static_cast<unsigned int>(m_height);
        getPixelsFromColoredCursor(reinterpret_cast<TFEncColorRgba<unsigned char>*>(out));
    }
}

void FWinDIBSurface::setRange(int x0, int y0, int x1, int y1, const TFEncColorRgb<unsigned char>* in)
{
    if (m_depth == 32)
        writeRect(x0, y0, x1, y1, in);
}

void FWinDIBSurface::setRange(int x0, int y0, int x1, int y1, const TFEncColorRgba<unsigned char>* in)
{
    writeRect(x0, y0, x1, y1, in);
}

void FWinDIBSurface::replaceColor(const FWinColor& from, const FWinColor& to)
{
    if (m_pixels == nullptr || (m_depth != 24 && m_depth != 32))
        return;
    lock();
    const int size = m_depth / 8;
    for (int32_t row = 0; row < m_height; ++row) {
        unsigned char* p = m_pixels + static_cast<int64_t>(row) * m_stride;
        // The fourth byte of a 32-bit pixel takes no part in the comparison and is not changed.
        for (int32_t x = 0; x < m_width; ++x, p += size)
            if (p[0] == from.byte(0) && p[1] == from.byte(1) && p[2] == from.byte(2)) {
                p[0] = to.byte(0);
                p[1] = to.byte(1);
                p[2] = to.byte(2);
            }
    }
    unlock();
}

void FWinDIBSurface::getPixelsFromMaskedCursor(unsigned int* out)
{
    if (out == nullptr || m_pixels == nullptr || m_depth != 1 || m_height <= 1 || m_width != m_height / 2)
        return;
    lock();
    const int64_t maskRow = (static_cast<int64_t>(m_width) + 7) / 8;
    const int half = m_height / 2;
    for (int i = 0; i < half; ++i) {
        // The AND mask is the half stored last and the XOR mask the half stored first, both bottom
        // row first. For a 32×64 bitmap, output row 0 takes memory rows 63 and 31.
        const unsigned char* andRow = m_pixels + static_cast<int64_t>(m_height - 1 - i) * maskRow;
        const unsigned char* xorRow = m_pixels + static_cast<int64_t>(half - 1 - i) * maskRow;
        for (int x = 0; x < m_width; ++x) {
            // The leftmost pixel is the highest bit of its byte: x = 10 is bit 0x20 of byte 1.
            const unsigned char bit = static_cast<unsigned char>(0x80 >> (x & 7));
            // AND set with XOR clear leaves the screen alone and becomes fully transparent; AND
            // clear with XOR set is opaque white. The other two pairs give opaque black, including
            // both set, which a cursor uses to invert the screen.
            const bool a = (andRow[x >> 3] & bit) != 0;
            const bool o = (xorRow[x >> 3] & bit) != 0;
            *out++ = a && !o ? 0x00000000u : (!a && o ? 0xFFFFFFFFu : 0xFF000000u);
        }
    }
    unlock();
}

void FWinDIBSurface::getPixelsFromColoredCursor(TFEncColorRgba<unsigned char>* out)
{
    if (out == nullptr || m_pixels == nullptr)
        return;
    readRect(0, 0, m_width, m_height, out, [this](const unsigned char* p, TFEncColorRgba<unsigned char>& o) {
        readBgr(p, o);
        // At 32 bits alpha is derived from the colour and the stored fourth byte is ignored: pure
        // black becomes transparent, any other colour opaque.
        if (m_depth == 24)
            o.a = 0;
        else
            o.a = (p[0] | p[1] | p[2]) == 0 ? 0 : 255;
    });
}

bool FWinDIBSurface::serialize(TFBinary<unsigned char>& out)
{
    const bool supported = supportedDepth(m_depth);
    const int64_t palette = supported ? paletteCount(m_depth) : 0;
    // The pixels go out as they lie in memory, padding included. An unsupported depth or a surface
    // without pixels still yields headers, with no image behind them.
    int64_t image = supported && m_pixels != nullptr ? rowBytes(m_width, m_depth) * m_height : 0;
    // A wrapped block may have been given a negative height; no pixels are written then.
    if (image < 0)
        image = 0;
    // A 2×2 picture of 24 bits has rows of 8 bytes, so 54 + 0 + 16 = 70. At 1 bit the two palette
    // entries move the pixel offset to 62.
    const int64_t total = kHeaders + 4 * palette + image;
    // Zeroed, because the header fields not set below, such as the compression, must read 0.
    unsigned char* block = new unsigned char[static_cast<size_t>(kHeaders + 4 * palette)]();
    unsigned char* h = block;
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, static_cast<uint32_t>(total));
    put32(h + 10, static_cast<uint32_t>(kHeaders + 4 * palette));
    put32(h + 14, kInfoHeader);
    put32(h + 18, static_cast<uint32_t>(m_width));
    put32(h + 22, static_cast<uint32_t>(m_height));
    put16(h + 26, 1);
    put16(h + 28, static_cast<uint16_t>(m_depth));
    put32(h + 46, static_cast<uint32_t>(palette));
    // The palette is fixed: black, white, then black.
    if (palette > 1) {
        unsigned char* white = block + kHeaders + 4;
        white[0] = white[1] = white[2] = 0xFF;
    }
    out.append(block, static_cast<long>(kHeaders + 4 * palette));
    delete[] block;
    if (image > 0)
        out.append(m_pixels, static_cast<long>(image));
    return true;
}

bool FWinDIBSurface::deserialize(TFBinary<unsigned char>& in)
{
    const int64_t available = in.Size();
    // Refusals differ in what they consume: fewer than 15 bytes leave the input as it is, later
    // ones drop 18 or 54 bytes. On success exactly the stated file size is dropped, and what
    // follows stays for the next reader.
    if (available < 15)
        return false;
    const unsigned char* p = in.Data();
    if (available < kHeaders) {
        // What the file header holds is read, then the short input is refused.
        fDropFront(in, available < 18 ? available : 18);
        return false;
    }
    const uint32_t fileSize = get32(p + 2);
    const uint32_t offset = get32(p + 10);
    const uint32_t headerSize = get32(p + 14);
    const int32_t width = static_cast<int32_t>(get32(p + 18));
    const int32_t height = static_cast<int32_t>(get32(p + 22));
    const uint32_t depth = get16(p + 28);
    const uint32_t coloursUsed = get32(p + 46);
    if (headerSize != kInfoHeader) {
        fDropFront(in, 18);
        return false;
    }
    const int64_t absHeight = height < 0 ? -static_cast<int64_t>(height) : height;
    const int64_t rest = available - kHeaders;
    // The bytes between the headers and the pixels, where a palette sits: an offset of 62 leaves
    // 8, room for two entries.
    const int64_t gap = static_cast<int64_t>(offset) - kHeaders;
    const int64_t dataLength = static_cast<int64_t>(fileSize) - offset;
    const int64_t pixels = static_cast<int64_t>(width) * absHeight;
    const uint64_t bound = FEncSettings::pictureMaxPixels();
    // The order matters: the sides are bounded before pixels is compared as unsigned or multiplied
    // by 4, so a negative or huge product never gets that far. The data may be at most 4 bytes a
    // pixel, the size allocate reserves, and must lie wholly within the input.
    if (!supportedDepth(depth) || width < 1 || width > kMaxSide || absHeight < 1 || absHeight > kMaxSide ||
        static_cast<uint64_t>(pixels) > bound || gap < 0 || coloursUsed > 256 || gap > rest || dataLength < 0 ||
        dataLength > pixels * 4 || dataLength > rest - gap) {
        fDropFront(in, kHeaders);
        return false;
    }
    FArray<FWinColor> palette;
    int64_t at = kHeaders;
    if (gap > 0) {
        // A gap too small for the stated number of colours is skipped without reading a palette;
        // the pixels start at offset either way.
        if (coloursUsed != 0 && gap >= static_cast<int64_t>(coloursUsed) * 4) {
            for (uint32_t i = 0; i < coloursUsed; ++i, at += 4)
                palette.add(FWinColor(p[at + 2], p[at + 1], p[at], 0));
        }
        at = offset;
    }
    // Taken before fDropFront, which may replace the block that p points into; p must not be used
    // after that call.
    TFBinary<unsigned char> data(p + at, static_cast<long>(dataLength));
    fDropFront(in, static_cast<long>(at + dataLength));
    clear();
    createDIB(width, height, static_cast<short>(depth), &palette);
    // The surface may have been wrapping someone else's block before; the new one is its own.
    m_owns = true;
    // Data shorter than the block is accepted. The rest keeps what createDIB left there, zeros or
    // palette entries.
    if (dataLength > 0 && m_pixels != nullptr)
        std::memcpy(m_pixels, data.Data(), static_cast<size_t>(dataLength));
    return true;
}

void FWinDIBSurface::convert2AYUV(TFBinary<unsigned char>& out)
{
    if (m_depth != 32 || m_pixels == nullptr || m_width <= 0 || m_height <= 0)
        return;
    lock();
    const int64_t n = static_cast<int64_t>(m_width) * m_height;
    unsigned char* block = new unsigned char[static_cast<size_t>(n * 4)];
    const unsigned char* s = m_pixels;
    unsigned char* d = block;
    for (int64_t i = 0; i < n; ++i, s += 4, d += 4) {
        const int b = s[0], g = s[1], r = s[2];
        d[0] = lumaOf(r, g, b);
        d[1] = cbOf(r, g, b);
        d[2] = crOf(r, g, b);
        // The source's fourth byte is passed through unchanged, so each pixel stays 4 bytes and
        // the picture keeps its full chroma resolution.
        d[3] = s[3];
    }
    out.setData(block, static_cast<long>(n * 4), true);
    unlock();
}

void FWinDIBSurface::convert2YUVSplitted(TFBinary<unsigned char>& y, TFBinary<unsigned char>& u,
                                         TFBinary<unsigned char>& v)
{
    // The planes of convert2AYUV, made in one pass (the camera encodes every picture through here).
    if (m_depth != 32 || m_pixels == nullptr || m_width <= 0 || m_height <= 0)
        return;
    const long n = static_cast<long>(static_cast<int64_t>(m_width) * m_height);
    // Each plane has one byte a pixel, chroma included. The blocks pass to the three outputs
    // through setData, which is why nothing is deleted here.
    unsigned char* planes[3] = {new unsigned char[static_cast<size_t>(n)], new unsigned char[static_cast<size_t>(n)],
                                new unsigned char[static_cast<size_t>(n)]};
    lock();
    const unsigned char* s = m_pixels;
    for (long i = 0; i < n; ++i, s += 4) {
        const int b = s[0], g = s[1], r = s[2];
        planes[0][i] = lumaOf(r, g, b);
        planes[1][i] = cbOf(r, g, b);
        planes[2][i] = crOf(r, g, b);
    }
    unlock();
    y.setData(planes[0], n, true);
    u.setData(planes[1], n, true);
    v.setData(planes[2], n, true);
}

bool FWinDIBSurface::convert2I420(int rows, unsigned char* y, unsigned char* u, unsigned char* v)
{
    // A surface taller than rows is accepted and its first rows in memory are used. The caller
    // provides rows × width bytes for y and (width / 2) × (rows / 2) for each of u and v; a 5×3
    // picture needs 15, 2 and 2.
    if (m_depth != 32 || m_pixels == nullptr || m_width <= 0 || rows <= 0 || m_height < rows)
        return false;
    const int width = m_width;
    const int pairs = width / 2;
    int16_t chroma[4][kPiece];  // cb and cr of the upper and the lower row
    lock();
    for (int row = 0; row < rows; row += 2) {
        const unsigned char* upper = m_pixels + static_cast<int64_t>(row) * m_stride;
        unsigned char* yUpper = y + static_cast<int64_t>(row) * width;
        const bool lower = row + 1 < rows;  // an odd last row has luma only
        const int64_t half = static_cast<int64_t>(row / 2) * pairs;
        // Since kPiece is even, every piece starts at an even column, so no 2×2 block is split
        // between two pieces and x / 2 is exact.
        for (int x = 0; x < width; x += kPiece) {
            const int n = width - x < kPiece ? width - x : kPiece;
            rowToYuv(upper + 4 * static_cast<int64_t>(x), n, yUpper + x, chroma[0], chroma[1]);
            if (!lower)
                continue;
            rowToYuv(upper + m_stride + 4 * static_cast<int64_t>(x), n, yUpper + width + x, chroma[2], chroma[3]);
            // An odd width's last column has no partner and no chroma sample.
            const int count = ((x + n < 2 * pairs ? x + n : 2 * pairs) - x) / 2;
            // With width 1025 there are 512 pairs; the last piece starts at 1024 with one pixel,
            // and its count is (1024 - 1024) / 2 = 0.
            halveRows(chroma[0], chroma[2], count, u + half + x / 2);
            halveRows(chroma[1], chroma[3], count, v + half + x / 2);
        }
    }
    unlock();
    return true;
}

void FWinDIBSurface::importI420(const unsigned char* y, int yStride, const unsigned char* u, const unsigned char* v,
                                int chromaStride)
{
    // No plane lengths are passed, so the caller must make sure that the planes cover this
    // surface's width and height at the given strides.
    if (m_depth != 32 || m_pixels == nullptr || m_width <= 0 || m_height <= 0)
        return;
    const int width = m_width;
    const int pairs = width / 2;
    const int chromaRows = m_height / 2;
    // The sums of chroma 0, for the edges the chroma does not reach.
    int32_t blank[3][kPiece];
    const unsigned char zero = 0;
    chromaTerms(&zero, &zero, 1, blank[0], blank[1], blank[2]);
    // One chroma sample fills the first two entries of each row of sums; the fill spreads the
    // value over the rest.
    for (int k = 0; k < 3; ++k)
        std::fill(blank[k] + 1, blank[k] + kPiece, blank[k][0]);
    int32_t sums[3][kPiece];
    lock();
    for (int row = 0; row < m_height; row += 2) {
        const int c = row / 2;
        for (int x = 0; x < width; x += kPiece) {
            const int n = width - x < kPiece ? width - x : kPiece;
            const int32_t(*terms)[kPiece] = blank;
            // An odd height has one picture row more than the chroma covers: with height 5 there
            // are 2 chroma rows, and row 4 has c = 2. It uses the blank sums, so nothing is read
            // past the chroma planes.
            if (c < chromaRows) {
                const int count = ((x + n < 2 * pairs ? x + n : 2 * pairs) - x) / 2;
                const int64_t at = static_cast<int64_t>(c) * chromaStride + x / 2;
                chromaTerms(u + at, v + at, count, sums[0], sums[1], sums[2]);
                // For width 5, two samples fill entries 0 to 3 and entry 4 takes the blank sum;
                // for even widths there is nothing to fill.
                for (int k = 0; k < 3; ++k)
                    std::fill(sums[k] + 2 * count, sums[k] + n, blank[k][0]);
                terms = sums;
            }
            // One chroma row serves two picture rows.
            for (int r = row; r < row + 2 && r < m_height; ++r)
                storeRow(y + static_cast<int64_t>(r) * yStride + x, terms[0], terms[1], terms[2], n,
                         m_pixels + static_cast<int64_t>(r) * m_stride + 4 * static_cast<int64_t>(x));
        }
    }
    unlock();
}

void FWinDIBSurface::importAYUV(TFBinary<unsigned char>& in)
{
    lock();
    const long required = static_cast<long>(static_cast<int64_t>(m_width > 0 ? m_width : 0) * (m_height > 0 ? m_height : 0) * 4);
    // Only too little input is refused; bytes beyond one frame are ignored. This test comes before
    // the depth test, so a short input is logged at any depth.
    if (in.Size() < required) {
        CNSLog("importAYUV: input size too small: %ld for complete frame: %ld", in.Size(), required);
        unlock();
        return;
    }
    if (m_depth != 32 || m_pixels == nullptr) {
        unlock();
        return;
    }
    const unsigned char* s = in.Data();
    // The input's fourth byte is not used; storeYuv writes 255 there.
    for (long i = 0; i < required; i += 4)
        storeYuv(m_pixels + i, s[i], s[i + 1], s[i + 2]);
    unlock();
}

void FWinDIBSurface::importAYUVSplitted(TFBinary<unsigned char>& y, TFBinary<unsigned char>& u,
                                        TFBinary<unsigned char>& v)
{
    // Planes of unequal length would be read past their ends.
    const long n = y.Size();
    if (u.Size() != n || v.Size() != n)
        return;
    // importAYUV of the interleaved planes, without interleaving them first.
    lock();
    const long pixels = static_cast<long>(static_cast<int64_t>(m_width > 0 ? m_width : 0) * (m_height > 0 ? m_height : 0));
    if (n < pixels) {
        // The planes are counted in pixels; times 4 the figures match the byte counts that
        // importAYUV logs.
        CNSLog("importAYUV: input size too small: %ld for complete frame: %ld", n * 4, pixels * 4);
        unlock();
        return;
    }
    if (m_depth != 32 || m_pixels == nullptr) {
        unlock();
        return;
    }
    const unsigned char* py = y.Data();
    const unsigned char* pu = u.Data();
    const unsigned char* pv = v.Data();
    for (long i = 0; i < pixels; ++i)
        storeYuv(m_pixels + 4 * i, py[i], pu[i], pv[i]);
    unlock();
}

}  // namespace FSpace
