/*
 * Encodes a 24-bit RGB picture held in memory to PNG and decodes PNG back into it through libpng,
 * with an optional second output of four bytes a pixel. The serialize and deserialize methods take
 * the lock, bind a buffer or a stream, and run encode or decode. Those prepare plain structs for
 * runPngEncode or runPngDecode, whose libpng calls come back through the callbacks into read_data
 * and write_data on the bound object. A libpng error jumps to the setjmp point in the run
 * function, which frees its structs and returns the failure code. Unbinding has to follow each
 * run, because read_data and write_data choose their target by which pointer is set.
 */
#include "FEncPictureRgbPng.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>

#include "CNSLog.h"
#include "FPixelRows.h"

namespace FSpace {

const FGUID FEncPictureRgbPng::CodecGuid(FStrToken<char>("{3930017e-09f1-41f2-0aab-99dd3ce054be}"));

namespace {

// The lowest int, -2147483648, so both a test for non-zero and a test for below zero catch it.
// Success is 0.
constexpr int kFailed = static_cast<int>(0x80000000u);
// Ancillary chunks larger than this are not read into memory.
constexpr png_alloc_size_t kChunkMax = 8u << 20;
// Ancillary chunks the decoder has no use for are skipped unread: libpng's
// own handlers take large buffers (and time) for a declared length first.
constexpr png_byte kIgnoredChunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                      "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0tRNS\0zTXt";
// Must equal the number of names in the list above. libpng steps through them five bytes at a
// time, four letters and a zero, and the last zero is the string literal's own terminator. As tRNS
// is among them, transparency stored in a file has no effect on the decoded colours.
constexpr int kIgnoredChunkCount = 18;

// libpng requires that an error handler does not return, so this leaves by the jump. Control
// resumes at the setjmp of whichever run function is active, with a non-zero value.
[[noreturn]] void pngError(png_structp png, png_const_charp message)
{
    CNSDbgLog("PNG: %s", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp message) { CNSDbgLog("PNG warning: %s", message); }

// libpng expects the full length or an error, never a short count, so a failed read_data is turned
// into png_error and abandons the decode.
void userReadData(png_structp png, png_bytep data, size_t length)
{
    auto* coder = static_cast<FEncPictureRgbPng*>(png_get_io_ptr(png));
    if (!coder->read_data(data, static_cast<long>(length)))
        png_error(png, "input ends inside the picture");
}

void userWriteData(png_structp png, png_bytep data, size_t length)
{
    auto* coder = static_cast<FEncPictureRgbPng*>(png_get_io_ptr(png));
    if (!coder->write_data(data, static_cast<long>(length)))
        png_error(png, "output not written");
}

// Nothing is held back between writes, so there is nothing to flush. The function still has to
// exist: given a null flush callback, libpng may fall back to its stdio one, which would treat the
// coder pointer as a FILE.
void userFlushData(png_structp) {}

// Plain data only: png_error jumps back into the function that set the jump
// point, and no frame between holds anything to destroy.
struct PngEncodeState {
    png_structp png;
    png_infop info;
};

// Lives in decode's frame, not in runPngDecode's: locals changed after setjmp have indeterminate
// values after the jump, while this memory keeps what was stored. The rows and indices arrays are
// owned here and released by freeDecode.
struct PngDecodeState {
    png_structp png;
    png_infop info;
    png_infop end;
    png_bytep* rows;
    unsigned char* indices;
};

// Borrowed pointers only; encode keeps the arrays alive until runPngEncode has returned. When
// indices is set, palette and paletteCount must be set too, and the transparent colour is not
// used.
struct EncodeInput {
    int width;
    int height;
    const unsigned char* pixels;   // RGB rows
    const unsigned char* indices;  // palette form when not null
    const png_color* palette;
    int paletteCount;
    bool transparent;
    png_color_16 transparentColor;
};

int runPngEncode(PngEncodeState* s, FEncPictureRgbPng* coder, const EncodeInput* in)
{
    s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, coder, pngError, pngWarning);
    if (s->png == nullptr)
        return kFailed;
    s->info = png_create_info_struct(s->png);
    if (s->info == nullptr) {
        png_destroy_write_struct(&s->png, nullptr);
        return kFailed;
    }
    // Returns 0 when first set and non-zero when pngError jumps back. From here on, any failing
    // libpng call ends in this branch, so the later calls need no checks of their own.
    if (setjmp(png_jmpbuf(s->png))) {
        png_destroy_write_struct(&s->png, &s->info);
        return kFailed;
    }
    png_set_write_fn(s->png, coder, userWriteData, userFlushData);
    const bool palette = in->indices != nullptr;
    // The header goes in first because libpng checks the palette and the transparent colour
    // against its colour type and bit depth.
    png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(in->width), static_cast<png_uint_32>(in->height), 8,
                 palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette) {
        png_set_PLTE(s->png, s->info, in->palette, in->paletteCount);
    } else if (in->transparent) {
        png_color_16 colour = in->transparentColor;
        png_set_tRNS(s->png, s->info, nullptr, 0, &colour);
    }
    png_write_info(s->png, s->info);
    // One index byte a pixel in palette form, three colour bytes otherwise: a width of 10 gives
    // rows of 10 or 30 bytes. Rows follow each other without padding in both arrays.
    const size_t rowBytes = static_cast<size_t>(in->width) * (palette ? 1 : 3);
    const unsigned char* rows = palette ? in->indices : in->pixels;
    for (int y = 0; y < in->height; ++y)
        png_write_row(s->png, rows + rowBytes * static_cast<size_t>(y));
    png_write_end(s->png, s->info);
    png_destroy_write_struct(&s->png, &s->info);
    return 0;
}

// Serves success and failure alike, at any stage, since null members are accepted. The coder's
// pixel array is not touched, so after a failed decode the coder may already have the new size and
// part of the new rows.
void freeDecode(PngDecodeState* s)
{
    png_destroy_read_struct(&s->png, &s->info, &s->end);
    delete[] s->rows;
    s->rows = nullptr;
    delete[] s->indices;
    s->indices = nullptr;
}

// Pixel rows of the picture, filled by create before the rows are read.
struct Target {
    FEncPictureRgbPng* coder;
    const FPictureLimits* limits;
    TFBinary<unsigned char>* out32;  // also (or, for a palette picture, only) in the 32-bit form
};

// Index bytes to blue, green, red, 0 words; false when an index lies outside
// the palette (checked before any is mapped).
__attribute__((noinline)) bool mapPalette32(const unsigned char* indices, size_t n, const png_color* colours, int count,
                                            unsigned char* to)
{
    // One pass for the maximum replaces a check on each index. With 16 colours a highest index of
    // 15 passes and 16 fails; with no palette the count is 0, so any non-empty picture fails.
    unsigned char highest = 0;
    for (size_t i = 0; i < n; ++i)
        highest = indices[i] > highest ? indices[i] : highest;
    if (n > 0 && highest >= count)
        return false;
    // Red 0x12, green 0x34, blue 0x56 becomes 0x00123456, which a little-endian machine stores as
    // 56 34 12 00. The destination must have room for 4 * n bytes.
    uint32_t table[256] = {};
    for (int k = 0; k < count && k < 256; ++k)
        table[k] = static_cast<uint32_t>(colours[k].red) << 16 | static_cast<uint32_t>(colours[k].green) << 8 |
                   static_cast<uint32_t>(colours[k].blue);
    for (size_t i = 0; i < n; ++i)
        std::memcpy(to + 4 * i, &table[indices[i]], 4);
    return true;
}

// Index bytes to red, green, blue pixels; false when an index lies outside
// the palette (every index is checked before any is mapped). Kept out of
// runDecode: a function that calls setjmp is compiled without vector loops.
__attribute__((noinline)) bool mapPalette(const unsigned char* indices, size_t n, const png_color* colours, int count,
                                          FEncPictureRgbPng::Pixel* pixels)
{
    unsigned char highest = 0;
    for (size_t i = 0; i < n; ++i)
        highest = indices[i] > highest ? indices[i] : highest;
    if (n > 0 && highest >= count)
        return false;
    // Each pixel one four-byte store of red, green, blue and a byte the next
    // pixel overwrites; the last pixel has no byte behind it.
    uint32_t table[256] = {};
    // Here red is the low byte: 0x12, 0x34, 0x56 becomes 0x00563412, stored little-endian as 12 34
    // 56 00.
    for (int k = 0; k < count && k < 256; ++k)
        table[k] = static_cast<uint32_t>(colours[k].red) | static_cast<uint32_t>(colours[k].green) << 8 |
                   static_cast<uint32_t>(colours[k].blue) << 16;
    unsigned char* out = reinterpret_cast<unsigned char*>(pixels);
    // For three pixels (9 bytes) this writes bytes 0-3 and 3-6, and the three-byte copy below
    // fills 6-8, ending exactly at the array's end. Writing the bound as i + 1 < n also keeps n =
    // 0 from wrapping around.
    for (size_t i = 0; i + 1 < n; ++i)
        std::memcpy(out + 3 * i, &table[indices[i]], 4);
    if (n > 0)
        std::memcpy(out + 3 * (n - 1), &table[indices[n - 1]], 3);
    return true;
}

int runPngDecode(PngDecodeState* s, const Target* t)
{
    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, t->coder, pngError, pngWarning);
    if (s->png == nullptr)
        return kFailed;
    s->info = png_create_info_struct(s->png);
    s->end = png_create_info_struct(s->png);
    if (s->info == nullptr || s->end == nullptr) {
        freeDecode(s);
        return kFailed;
    }
    if (setjmp(png_jmpbuf(s->png))) {
        freeDecode(s);
        return kFailed;
    }
    // Clamped to 2^31 - 1, the largest width or height the PNG format allows, so the value also
    // fits the 32-bit type.
    const int32_t maxWidth = t->limits->maxWidth < 0x7FFFFFFF ? t->limits->maxWidth : 0x7FFFFFFF;
    const int32_t maxHeight = t->limits->maxHeight < 0x7FFFFFFF ? t->limits->maxHeight : 0x7FFFFFFF;
    // These limits, the skipped chunks and the read callback must be in place before
    // png_read_info, which already parses the header and every chunk ahead of the image data.
    png_set_user_limits(s->png, static_cast<png_uint_32>(maxWidth), static_cast<png_uint_32>(maxHeight));
    png_set_chunk_malloc_max(s->png, kChunkMax);
    png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks, kIgnoredChunkCount);
    png_set_read_fn(s->png, t->coder, userReadData);
    png_read_info(s->png, s->info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0;
    png_get_IHDR(s->png, s->info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
    // Checked before create, so a refused picture allocates no pixels and leaves the coder's
    // current one as it was.
    if (!t->limits->admits(width, height)) {
        freeDecode(s);
        return kFailed;
    }
    FEncPictureRgbPng::Pixel* pixels = nullptr;
    // Null pixels only size the array. The pointer is fetched afterwards because create may
    // replace the array, and a null one ends the decode.
    t->coder->create(static_cast<int>(width), static_cast<int>(height), nullptr);
    if (t->coder->getData(&pixels) != 0 || pixels == nullptr) {
        freeDecode(s);
        return kFailed;
    }
    bool palette = false;
    // Each accepted type is brought to 8-bit RGB, except palette pictures, which stay as indices
    // until all rows are in. A 1-bit grey sample becomes 0 or 255 and is then tripled; a 16-bit
    // sample keeps its high byte, so 0x1234 gives 0x12. Grey with alpha falls to the default and
    // is refused.
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY:
        if (depth < 8)
            png_set_expand_gray_1_2_4_to_8(s->png);
        png_set_strip_16(s->png);
        png_set_gray_to_rgb(s->png);
        break;
    case PNG_COLOR_TYPE_RGB:
        png_set_strip_16(s->png);
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        png_set_strip_16(s->png);
        png_set_strip_alpha(s->png);
        break;
    case PNG_COLOR_TYPE_PALETTE:
        if (depth > 8) {
            freeDecode(s);
            return kFailed;
        }
        // Spreads packed indices to one a byte: ten 4-bit pixels arrive as 5 bytes and leave as
        // 10.
        if (depth < 8)
            png_set_packing(s->png);
        palette = true;
        break;
    default:
        freeDecode(s);
        return kFailed;
    }
    // Every transformation has to be requested before png_read_update_info, which works out the
    // final row size from them.
    png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    const size_t rowBytes = static_cast<size_t>(width) * (palette ? 1 : 3);
    // libpng writes this many bytes through each row pointer, so a row longer than the spacing
    // used below would run into the next row and, at the last one, past the array.
    if (png_get_rowbytes(s->png, s->info) != rowBytes) {
        freeDecode(s);
        return kFailed;
    }
    // Allocated without exceptions, because a throw would leave past freeDecode. Both pointers go
    // straight into the state so that a later jump can free them.
    s->rows = new (std::nothrow) png_bytep[height];
    if (palette)
        s->indices = new (std::nothrow) unsigned char[rowBytes * height];
    if (s->rows == nullptr || (palette && s->indices == nullptr)) {
        freeDecode(s);
        return kFailed;
    }
    if (t->out32) {
        // Four bytes a pixel, so 100 by 50 needs 20000. A block the output already owns is reused
        // only when its size matches exactly.
        const long bytes = static_cast<long>(width) * static_cast<long>(height) * 4;
        if (t->out32->Size() != bytes || !t->out32->OwnsData()) {
            unsigned char* block = new (std::nothrow) unsigned char[static_cast<size_t>(bytes)];
            if (block == nullptr) {
                freeDecode(s);
                return kFailed;
            }
            t->out32->setData(block, bytes, true);  // every byte written after the rows are read
        }
    }
    unsigned char* base = palette ? s->indices : reinterpret_cast<unsigned char*>(pixels);
    for (png_uint_32 y = 0; y < height; ++y)
        s->rows[y] = base + rowBytes * y;
    // Takes the whole set of row pointers because an interlaced picture visits the rows in several
    // passes.
    png_read_image(s->png, s->rows);
    if (palette) {
        // The colours belong to the info struct, so the mapping must finish before freeDecode
        // destroys it.
        png_colorp colours = nullptr;
        int count = 0;
        if (png_get_PLTE(s->png, s->info, &colours, &count) == 0)
            count = 0;
        const size_t n = static_cast<size_t>(width) * height;
        const bool mapped = t->out32 ? mapPalette32(s->indices, n, colours, count, t->out32->Data())
                                     : mapPalette(s->indices, n, colours, count, pixels);
        if (!mapped) {
            freeDecode(s);
            return kFailed;
        }
    } else if (t->out32) {
        fRgbToScreen32(reinterpret_cast<const unsigned char*>(pixels), static_cast<size_t>(width) * height,
                       t->out32->Data());
    }
    // Reads on through the end chunk. That moves the read position past the whole picture, which
    // the buffer forms of deserialize rely on when they drop the consumed bytes; an error here
    // still fails the decode.
    png_read_end(s->png, s->end);
    freeDecode(s);
    return 0;
}

// Colours in order of first appearance, up to 256; false once a 257th shows up.
bool buildPalette(const FEncPictureRgbPng::Pixel* pixels, size_t n, png_color* palette, int& count, unsigned char* indices)
{
    // Open addressing over the packed colour; the table is four times the palette.
    int32_t keys[1024];
    unsigned char slots[1024];
    // Fills each key with -1, which marks a free slot. Packed colours reach at most 0x00FFFFFF, so
    // a used key is never negative.
    std::memset(keys, 0xFF, sizeof keys);
    count = 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pixels);
    uint32_t last = 0xFFFFFFFFu;  // no colour packs to this
    unsigned char lastIndex = 0;
    for (size_t i = 0; i < n; ++i) {
        // One four-byte load a pixel (three for the last one, which has no byte behind it).
        uint32_t key = 0;
        if (i + 1 < n) {
            std::memcpy(&key, bytes + 3 * i, 4);
            key &= 0x00FFFFFFu;
        } else {
            key = static_cast<uint32_t>(bytes[3 * i]) | static_cast<uint32_t>(bytes[3 * i + 1]) << 8 |
                  static_cast<uint32_t>(bytes[3 * i + 2]) << 16;
        }
        // Runs of one colour skip the table lookup altogether.
        if (key == last) {
            indices[i] = lastIndex;
            continue;
        }
        // The product wraps at 32 bits and its top 10 bits pick one of 1024 slots: colour 1 gives
        // 632, colour 2 gives 241. On a collision the probe moves on by one and wraps at the end;
        // it terminates because at most 256 slots are ever filled.
        uint32_t h = (key * 2654435761u) >> 22;
        while (keys[h] >= 0 && static_cast<uint32_t>(keys[h]) != key)
            h = (h + 1) & 1023;
        if (keys[h] < 0) {
            // The indices written so far are of no use at this point; encode ignores them and
            // writes the RGB form.
            if (count == 256)
                return false;
            keys[h] = static_cast<int32_t>(key);
            slots[h] = static_cast<unsigned char>(count);
            palette[count] = png_color{pixels[i].r, pixels[i].g, pixels[i].b};
            ++count;
        }
        last = key;
        lastIndex = slots[h];
        indices[i] = lastIndex;
    }
    return true;
}

}  // namespace

FEncPictureRgbPng::FEncPictureRgbPng() = default;

// The copy gets its own pixel array and a freshly constructed lock, not the other object's. The
// array is sized by m_count, its real length, rather than by width times height.
FEncPictureRgbPng::FEncPictureRgbPng(const FEncPictureRgbPng& other)
    : FEncPicture(other), FThreadLock_T<pthread_mutex_t>(), m_limits(other.m_limits)
{
    if (other.m_pixels != nullptr && other.m_count > 0) {
        m_pixels = new Pixel[static_cast<size_t>(other.m_count)];
        std::memcpy(m_pixels, other.m_pixels, static_cast<size_t>(other.m_count) * sizeof(Pixel));
        m_count = other.m_count;
    }
    m_width = other.m_width;
    m_height = other.m_height;
}

FEncPictureRgbPng::~FEncPictureRgbPng() { delete[] m_pixels; }

// Once set, encode no longer tries a palette: it writes RGB rows with this colour in a tRNS chunk.
void FEncPictureRgbPng::setTransparentColor(Pixel colour)
{
    m_transparentColor = colour;
    m_transparent = true;
}

// Given pixels must hold width * height entries. With null, old pixels are kept in array order,
// not by position: going from 2 by 2 to 3 by 2 carries the first four over, so the old second row
// starts at the end of the new first one. An equal pixel count keeps the same array, and a product
// of zero or less changes only the stored size. A new array invalidates pointers handed out
// earlier.
int FEncPictureRgbPng::create(int width, int height, const Pixel* pixels)
{
    // Multiplied in 64 bits: 50000 by 50000 is 2.5 billion, beyond a 32-bit int.
    const int64_t n = static_cast<int64_t>(width) * height;
    m_width = width;
    m_height = height;
    if (n > 0 && n != m_count) {
        Pixel* block = new Pixel[static_cast<size_t>(n)]();
        const int64_t keep = m_count < n ? m_count : n;
        // Given pixels may lie in the old array: copied before it goes.
        if (pixels != nullptr)
            std::memcpy(block, pixels, static_cast<size_t>(n) * sizeof(Pixel));
        else if (keep > 0)
            std::memcpy(block, m_pixels, static_cast<size_t>(keep) * sizeof(Pixel));
        delete[] m_pixels;
        m_pixels = block;
        m_count = n;
    } else if (n > 0 && pixels != nullptr && pixels != m_pixels) {
        // The source may overlap the array, which memcpy does not allow.
        std::memmove(m_pixels, pixels, static_cast<size_t>(n) * sizeof(Pixel));
    }
    return 0;
}

int FEncPictureRgbPng::get(int column, int row, Pixel& out)
{
    Pixel* p = nullptr;
    if (getPixelPtr(column, row, &p) != 0)
        return kFailed;
    out = *p;
    return 0;
}

int FEncPictureRgbPng::set(int column, int row, const Pixel& value)
{
    Pixel* p = nullptr;
    if (getPixelPtr(column, row, &p) != 0)
        return kFailed;
    *p = value;
    return 0;
}

// Negative indices are refused, not counted from the end. With a width of 4, column 1 of row 2 is
// element 9. The offset is computed in 64 bits and must also lie inside the allocated array.
int FEncPictureRgbPng::getPixelPtr(int column, int row, Pixel** out)
{
    if (out == nullptr || column < 0 || row < 0 || column >= m_width || row >= m_height || m_pixels == nullptr ||
        column + static_cast<int64_t>(row) * m_width >= m_count)
        return kFailed;
    *out = m_pixels + column + static_cast<int64_t>(row) * m_width;
    return 0;
}

int FEncPictureRgbPng::getRow(int row, Pixel** out) { return getPixelPtr(0, row, out); }

// Returns 0 even when there is no array, leaving null in out, so callers must test the pointer as
// well as the result.
int FEncPictureRgbPng::getData(Pixel** out)
{
    if (out == nullptr)
        return kFailed;
    *out = m_pixels;
    return 0;
}

// From a buffer it is all or nothing: with 100 bytes and the position at 90, a request for 20
// fails and the position stays. Comparing with the remainder avoids overflowing position plus
// length.
bool FEncPictureRgbPng::read_data(unsigned char* data, long length)
{
    if (length <= 0)
        return true;
    if (m_buffer != nullptr) {
        if (length > m_buffer->Size() - m_readPos)
            return false;
        std::memcpy(data, m_buffer->Data() + m_readPos, static_cast<size_t>(length));
        m_readPos += length;
        return true;
    }
    if (m_stream != nullptr) {
        long got = 0;
        // A stream read may deliver less than asked, so it repeats until the length is met. An
        // error or an empty read ends it with false.
        while (got < length) {
            long count = 0;
            if (m_stream->read(reinterpret_cast<char*>(data) + got, length - got, count) != 0 || count <= 0)
                return false;
            got += count;
        }
        return true;
    }
    return false;
}

// Exceptions stop here and become false, since they must not unwind through libpng's C frames;
// userWriteData then raises the libpng error instead.
bool FEncPictureRgbPng::write_data(unsigned char* data, long length)
{
    try {
        if (m_buffer != nullptr)
            return m_buffer->append(data, length);
        if (m_stream != nullptr) {
            long count = 0;
            m_stream->write(reinterpret_cast<const char*>(data), length, count);
        }
        return true;
    } catch (...) {
        return false;
    }
}

int FEncPictureRgbPng::encode()
{
    EncodeInput in;
    // Null indices and palette mean the RGB form, so this stands unless buildPalette succeeds
    // below.
    std::memset(&in, 0, sizeof in);
    in.width = m_width;
    in.height = m_height;
    const int64_t n = static_cast<int64_t>(m_width) * m_height;
    if (n > 0 && (m_pixels == nullptr || n > m_count))
        return kFailed;
    in.pixels = reinterpret_cast<const unsigned char*>(m_pixels);
    png_color palette[256];
    unsigned char* indices = nullptr;
    // Up to 256 distinct colours fit a palette picture at one byte a pixel before compression,
    // against three for RGB.
    if (!m_transparent && n > 0) {
        indices = new unsigned char[static_cast<size_t>(n)];
        if (buildPalette(m_pixels, static_cast<size_t>(n), palette, in.paletteCount, indices)) {
            in.indices = indices;
            in.palette = palette;
        }
    }
    in.transparent = m_transparent;
    in.transparentColor.red = m_transparentColor.r;
    in.transparentColor.green = m_transparentColor.g;
    in.transparentColor.blue = m_transparentColor.b;
    PngEncodeState state;
    std::memset(&state, 0, sizeof state);
    const int result = runPngEncode(&state, this, &in);
    // Reached after a libpng error too, because the jump lands inside runPngEncode, which then
    // returns normally.
    delete[] indices;
    return result;
}

int FEncPictureRgbPng::decode(TFBinary<unsigned char>* out32)
{
    PngDecodeState state;
    // Zeroed so that freeDecode finds null for whatever has not been created yet.
    std::memset(&state, 0, sizeof state);
    const Target target{this, &m_limits, out32};
    return runPngDecode(&state, &target);
}

int FEncPictureRgbPng::serialize(TFBinary<unsigned char>& out)
{
    lock();
    m_buffer = &out;
    const int result = encode();
    m_buffer = nullptr;
    unlock();
    return result;
}

int FEncPictureRgbPng::serialize(FEncCharStream& out)
{
    lock();
    m_stream = &out;
    const int result = encode();
    m_stream = nullptr;
    unlock();
    return result;
}

int FEncPictureRgbPng::deserialize(TFBinary<unsigned char>& in)
{
    lock();
    m_buffer = &in;
    m_readPos = 0;
    const int result = decode();
    // Saved before the reset: this is how many bytes libpng took, and they are passed to
    // fDropFront after a failed decode as well.
    const long taken = m_readPos;
    m_buffer = nullptr;
    m_readPos = 0;
    fDropFront(in, taken);
    unlock();
    return result;
}

// For a palette picture only out receives the decoded colours; the coder's own array is sized but
// not filled from the file. Other types fill both. A decode that fails late may already have
// replaced out's block.
int FEncPictureRgbPng::deserialize32(TFBinary<unsigned char>& in, TFBinary<unsigned char>& out)
{
    lock();
    m_buffer = &in;
    m_readPos = 0;
    const int result = decode(&out);
    const long taken = m_readPos;
    m_buffer = nullptr;
    m_readPos = 0;
    fDropFront(in, taken);
    unlock();
    return result;
}

// Needs no read position, as the bytes are taken from the stream itself while libpng asks for
// them.
int FEncPictureRgbPng::deserialize(FEncCharStream& in)
{
    lock();
    m_stream = &in;
    const int result = decode();
    m_stream = nullptr;
    unlock();
    return result;
}

}  // namespace FSpace
