/*
 * Holds an RGB picture and turns it into a GIF and back through giflib. Encoding maps the pixels
 * to indexes of a fixed 256-colour palette and writes one image; decoding walks the records of the
 * file and keeps the first image. Both directions bind a source or target in a member for the
 * length of the call, because giflib reaches the data through C callbacks that find the coder in
 * UserData. A bound buffer takes precedence over a bound stream, so each call clears its binding
 * when it ends.
 */
#include "FEncPictureRgbGif.h"

#include <gif_lib.h>

#include <cstring>
#include <new>
#include <vector>

namespace FSpace {

const FGUID FEncPictureRgbGif::CodecGuid(FStrToken<char>("{60d67402-ff73-4db4-d993-d5bd48ab71b6}"));

namespace {

// The high bit makes these codes negative as an int. serializeIndexMap returns the code of the
// first step that failed.
constexpr int kWriterNotOpened = static_cast<int>(0x80000001u);
constexpr int kColorMapRefused = static_cast<int>(0x80000002u);
constexpr int kScreenFailed = static_cast<int>(0x80000003u);
constexpr int kExtensionFailed = static_cast<int>(0x80000004u);
constexpr int kImageFailed = static_cast<int>(0x80000005u);
constexpr int kRowFailed = static_cast<int>(0x80000006u);

// serializeIndexMap hands giflib the Pixel palette through a cast to GifColorType, so the two must
// have the same three-byte layout.
static_assert(sizeof(GifColorType) == 3, "a palette entry is three bytes red, green, blue");

}  // namespace

FEncPictureRgbGif::FEncPictureRgbGif() = default;

FEncPictureRgbGif::FEncPictureRgbGif(const Pixel& transparent) : m_transparent(true), m_transparentColor(transparent) {}

FEncPictureRgbGif::FEncPictureRgbGif(const FEncPictureRgbGif& other)
    : FEncPicture(other), m_transparent(other.m_transparent), m_transparentColor(other.m_transparentColor),
      m_limits(other.m_limits)
{
    // The new object starts with size 0 and no array, so create allocates one and the two pictures
    // share no pixels. The source, target and read position of the other coder are not taken over.
    if (other.m_width > 0 && other.m_height > 0)
        create(other.m_width, other.m_height, other.m_pixels);
}

FEncPictureRgbGif::~FEncPictureRgbGif() { delete[] m_pixels; }

int FEncPictureRgbGif::create(int width, int height, const Pixel* pixels)
{
    if (width <= 0 || height <= 0)
        return -1;
    // Widened before multiplying: 50000 × 50000 is 2500000000, more than a 32-bit int holds.
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    // A picture of the same pixel count keeps its array: every decode of a
    // block would otherwise map and fault in fresh pages.
    if (m_pixels == nullptr || n != static_cast<size_t>(m_width) * static_cast<size_t>(m_height)) {
        // The new array is filled before the old one is freed, so a failed allocation leaves the
        // picture as it was, and pixels may point into the old array.
        Pixel* block = new Pixel[n];
        if (pixels != nullptr)
            std::memcpy(block, pixels, n * sizeof(Pixel));
        delete[] m_pixels;
        m_pixels = block;
    } else if (pixels != nullptr && pixels != m_pixels) {
        // The shape may still change: going from 4 × 6 to 6 × 4 keeps the array of 24 pixels. The
        // source may overlap it, hence memmove; a null source leaves the old pixel values in
        // place.
        std::memmove(m_pixels, pixels, n * sizeof(Pixel));
    }
    m_width = width;
    m_height = height;
    return 0;
}

int FEncPictureRgbGif::get(int column, int row, Pixel& out)
{
    Pixel* p = nullptr;
    if (getPixelPtr(column, row, &p) != 0)
        return -1;
    out = *p;
    return 0;
}

int FEncPictureRgbGif::set(int column, int row, const Pixel& value)
{
    Pixel* p = nullptr;
    if (getPixelPtr(column, row, &p) != 0)
        return -1;
    *p = value;
    return 0;
}

int FEncPictureRgbGif::getPixelPtr(int column, int row, Pixel** out)
{
    // get and set rely on this check, which also refuses a picture that has no pixels yet.
    if (out == nullptr || column < 0 || row < 0 || column >= m_width || row >= m_height || m_pixels == nullptr)
        return -1;
    *out = m_pixels + column + static_cast<int64_t>(row) * m_width;
    return 0;
}

int FEncPictureRgbGif::getRow(int row, Pixel** out)
{
    if (out == nullptr || row < 0 || row >= m_height || m_pixels == nullptr)
        return -1;
    *out = m_pixels + static_cast<int64_t>(row) * m_width;
    return 0;
}

int FEncPictureRgbGif::getData(Pixel** out)
{
    // A picture without pixels succeeds with a null pointer, so callers must test the pointer as
    // well as the result.
    if (out == nullptr)
        return -1;
    *out = m_pixels;
    return 0;
}

void FEncPictureRgbGif::createColorMap(const Pixel*, long, Pixel* out, long outSize)
{
    if (out == nullptr)
        return;
    // Red varies fastest and blue slowest, in steps of 51: entry 4 + 6 · 2 + 36 · 1 = 52 is (204,
    // 102, 51). quantize uses the same formula, so the two must change together.
    if (outSize == 256)
        for (int b = 0; b < 6; ++b)
            for (int g = 0; g < 6; ++g)
                for (int r = 0; r < 6; ++r)
                    out[36 * b + 6 * g + r] = Pixel{static_cast<unsigned char>(51 * r), static_cast<unsigned char>(51 * g),
                                                    static_cast<unsigned char>(51 * b)};
    // Only the entries that exist: a shorter table must not be written past.
    for (long k = 0; k < 40 && 216 + k < outSize; ++k) {
        // The ramp goes from 11 at entry 216 to 245 at entry 255; pure black and white are in the
        // cube, at 0 and 215.
        const unsigned char grey = static_cast<unsigned char>(11 + 6 * k);
        out[216 + k] = Pixel{grey, grey, grey};
    }
}

unsigned char FEncPictureRgbGif::quantize(const Pixel& p)
{
    const int r = p.r, g = p.g, b = p.b;
    // Exact greys close to either end go to the cube's black and white, which the ramp does not
    // reach.
    if (r == g && g == b) {
        if (r <= 5)
            return 0;
        if (r >= 250)
            return 215;
    }
    // The squared channel differences separate colours from near greys. (200, 100, 50) gives 10000
    // + 22500 + 2500 = 35000 and goes to the cube. Adding 25 before dividing by 51 rounds to the
    // nearest level, here 4, 2 and 1, so the index is 52.
    const int d = (r - g) * (r - g) + (r - b) * (r - b) + (g - b) * (g - b);
    if (d > 199)
        return static_cast<unsigned char>((r + 25) / 51 + 6 * ((g + 25) / 51) + 36 * ((b + 25) / 51));
    // Near greys go by their average: (128, 130, 126) has the sum 384, the average 128 and the
    // index 216 + 123 / 6 = 236, which is grey 131. The two limits keep the index inside the ramp:
    // a sum of 15 gives 216 and one of 734 gives 255.
    const int s = r + g + b;
    if (s < 15)
        return 0;
    if (s > 734)
        return 255;
    return static_cast<unsigned char>(216 + (s / 3 - 5) / 6);
}

int FEncPictureRgbGif::encodePixels()
{
    // Without pixels the writer gets a 0 × 0 image, and the index array still has one byte.
    const size_t n = m_pixels != nullptr ? static_cast<size_t>(m_width) * static_cast<size_t>(m_height) : 0;
    unsigned char* indices = new unsigned char[n > 0 ? n : 1];
    Pixel palette[256];
    createColorMap(nullptr, 0, palette, 256);
    for (size_t i = 0; i < n; ++i) {
        // An identical neighbour takes the same index without being mapped again.
        if (i > 0 && m_pixels[i] == m_pixels[i - 1])
            indices[i] = indices[i - 1];
        else
            indices[i] = quantize(m_pixels[i]);
    }
    // The transparent colour must equal a palette entry exactly, otherwise the index stays -1 and
    // none is written. Pixels of other colours that quantize to the same entry become transparent
    // too.
    long transparentIndex = -1;
    if (m_transparent)
        for (long k = 0; k < 256; ++k)
            if (palette[k] == m_transparentColor) {
                transparentIndex = k;
                break;
            }
    const int result = serializeIndexMap(n > 0 ? m_width : 0, n > 0 ? m_height : 0, palette, 256, indices, transparentIndex);
    delete[] indices;
    return result;
}

int FEncPictureRgbGif::serializeIndexMap(int width, int height, const Pixel* palette, long paletteSize,
                                         unsigned char* indices, long transparentIndex)
{
    // From the open on, each step runs only while result is 0. The first failure is therefore the
    // one reported, and the release at the end is reached in each case.
    int error = 0;
    GifFileType* gif = EGifOpen(this, FEncPictureRgbGif_OutputFunc, &error);
    if (gif == nullptr)
        return kWriterNotOpened;
    int result = 0;
    ColorMapObject* map = nullptr;
    // A negative transparentIndex passes, as it means none. giflib makes a map only for a power of
    // two, so a palette of 200 entries also ends as kColorMapRefused.
    const bool usable = palette != nullptr && paletteSize > 0 && paletteSize <= 256 && transparentIndex < paletteSize;
    if (usable)
        map = GifMakeMapObject(static_cast<int>(paletteSize), reinterpret_cast<const GifColorType*>(palette));
    if (map == nullptr)
        result = kColorMapRefused;
    if (result == 0 && EGifPutScreenDesc(gif, width, height, 8, 0, map) == GIF_ERROR)
        result = kScreenFailed;
    // The control block applies to the image after it, so it must precede the image descriptor. It
    // holds the transparency flag, a two-byte delay of 0 and the index, which fits a byte because
    // it is below paletteSize.
    if (result == 0 && transparentIndex >= 0) {
        const unsigned char control[4] = {0x01, 0x00, 0x00, static_cast<unsigned char>(transparentIndex)};
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_ERROR)
            result = kExtensionFailed;
    }
    if (result == 0 && EGifPutImageDesc(gif, 0, 0, width, height, false, map) == GIF_ERROR)
        result = kImageFailed;
    // The index map may be null only when there are no rows to write.
    if (result == 0 && width > 0 && height > 0 && indices == nullptr)
        result = kRowFailed;
    for (int row = 0; result == 0 && width > 0 && row < height; ++row)
        if (EGifPutLine(gif, indices + static_cast<int64_t>(row) * width, width) == GIF_ERROR)
            result = kRowFailed;
    // giflib works on its own copies of the map, so this one can go. Closing writes the trailer
    // through the output callback, so the target must still be bound here.
    if (map != nullptr)
        GifFreeMapObject(map);
    EGifCloseFile(gif, &error);
    return result;
}

int FEncPictureRgbGif::GifOutputFunc(void*, const void* data, int length)
{
    // A count below the requested length makes giflib fail the write.
    if (length <= 0)
        return 0;
    if (m_collect != nullptr) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        try {
            m_collect->insert(m_collect->end(), bytes, bytes + length);
        } catch (...) {
            return 0;  // giflib reports the short write; nothing may unwind through it
        }
        return length;
    }
    if (m_stream != nullptr) {
        long count = 0;
        if (m_stream->write(static_cast<const char*>(data), length, count) != 0)
            return 0;
        return static_cast<int>(count);
    }
    return 0;
}

int FEncPictureRgbGif::readInput(unsigned char* data, int length)
{
    if (length <= 0)
        return 0;
    if (m_buffer != nullptr) {
        // A buffer read is all or nothing: with 8 of 10 bytes read, a request for 4 returns 0 and
        // leaves m_readPos at 8. giflib takes the short count as a read error.
        if (length > m_buffer->Size() - m_readPos)
            return 0;
        std::memcpy(data, m_buffer->Data() + m_readPos, static_cast<size_t>(length));
        m_readPos += length;
        return length;
    }
    if (m_stream != nullptr) {
        long count = 0;
        if (m_stream->read(reinterpret_cast<char*>(data), length, count) != 0)
            return 0;
        return static_cast<int>(count);
    }
    return 0;
}

// giflib writes in pieces of a few hundred bytes; they are gathered and
// appended to the buffer at once (whatever was written, also on failure).
template <class Write>
int FEncPictureRgbGif::collectInto(TFBinary<unsigned char>& out, Write write)
{
    std::vector<unsigned char> collected;
    collected.reserve(16384);
    // GifOutputFunc appends to this local vector while write runs, so the pointer is cleared
    // before the vector goes.
    m_collect = &collected;
    const int result = write();
    m_collect = nullptr;
    if (!collected.empty())
        out.append(collected.data(), static_cast<long>(collected.size()));
    return result;
}

int FEncPictureRgbGif::serialize(TFBinary<unsigned char>& out)
{
    return collectInto(out, [this] { return encodePixels(); });
}

int FEncPictureRgbGif::serialize(FEncCharStream& out)
{
    // m_collect is null here, so the callback goes on to the stream. Bytes leave as giflib writes
    // them, and a failed encode can leave the beginning of a file in the stream.
    m_stream = &out;
    const int result = encodePixels();
    m_stream = nullptr;
    return result;
}

int FEncPictureRgbGif::serializeEx(TFBinary<unsigned char>& out, Pixel* palette, long paletteSize, int width,
                                   int height, unsigned char* indices, long transparentIndex)
{
    return collectInto(out, [&] { return serializeIndexMap(width, height, palette, paletteSize, indices, transparentIndex); });
}

int FEncPictureRgbGif::deserialize(TFBinary<unsigned char>& in)
{
    m_buffer = &in;
    m_readPos = 0;
    const int result = decode();
    // What giflib read leaves the buffer.
    const long taken = m_readPos;
    m_buffer = nullptr;
    m_readPos = 0;
    // Dropped only after the buffer is unbound, and on failure too: the bytes read up to the error
    // are gone.
    fDropFront(in, taken);
    return result;
}

int FEncPictureRgbGif::deserialize(FEncCharStream& in)
{
    m_stream = &in;
    const int result = decode();
    m_stream = nullptr;
    return result;
}

namespace {

// Skips the raster of an image after the first.
bool skipRaster(GifFileType* gif)
{
    // The compressed blocks are fetched without being decoded. A null block marks the end of the
    // raster, and the file then stands at the next record.
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR)
        return false;
    while (block != nullptr)
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR)
            return false;
    return true;
}

}  // namespace

// Record by record, so that the screen and image sizes are checked before any
// raster is allocated; the file is read to its trailer.
int FEncPictureRgbGif::decode()
{
    int error = 0;
    GifFileType* gif = DGifOpen(this, FEncPictureRgbGif_InputFunc, &error);
    if (gif == nullptr)
        return -1;
    // DGifOpen has already read the screen's size and palette, so both can be judged before the
    // first record.
    const int screenWidth = gif->SWidth;
    const int screenHeight = gif->SHeight;
    const ColorMapObject* colours = gif->SColorMap;
    int result = 0;
    bool haveImage = false;
    unsigned char* line = nullptr;
    if (colours == nullptr || colours->Colors == nullptr)
        result = -1;
    else if (screenWidth <= 0 || screenHeight <= 0)
        result = -3;
    else if (!m_limits.admits(screenWidth, screenHeight))
        result = -1;
    while (result == 0) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            result = -1;
            break;
        }
        if (type == TERMINATE_RECORD_TYPE)
            break;
        // The content of extensions is not used, but their blocks must be read up to the null end
        // to reach the next record.
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) {
                result = -1;
                break;
            }
            while (ext != nullptr && result == 0)
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR)
                    result = -1;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) == GIF_ERROR) {
            result = -1;
            break;
        }
        // Later images do not touch the picture, yet one that cannot be read still fails the whole
        // file.
        if (haveImage) {
            if (!skipRaster(gif))
                result = -1;
            continue;
        }
        const GifImageDesc& d = gif->Image;
        // The first image must cover the logical screen.
        if (d.Left != 0 || d.Top != 0 || d.Width < screenWidth || d.Height < screenHeight ||
            !m_limits.admits(d.Width, d.Height)) {
            result = -1;
            break;
        }
        // The picture takes the screen's size, not the image's. Its old content is given up here,
        // also when a later row fails.
        if (create(screenWidth, screenHeight, nullptr) != 0) {
            result = -3;
            break;
        }
        // One full image row, at least as wide as the screen by the check above, so the copy loop
        // stays inside it.
        line = new unsigned char[static_cast<size_t>(d.Width)];
        // An interlaced image stores its rows in four passes. With 10 rows these are 0 and 8, then
        // 4, then 2 and 6, then 1, 3, 5, 7 and 9.
        static const int kStart[4] = {0, 4, 2, 1};
        static const int kStep[4] = {8, 8, 4, 2};
        const int passes = d.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes && result == 0; ++pass) {
            const int start = d.Interlace ? kStart[pass] : 0;
            const int step = d.Interlace ? kStep[pass] : 1;
            for (int row = start; row < d.Height && result == 0; row += step) {
                if (DGifGetLine(gif, line, d.Width) == GIF_ERROR) {
                    result = -1;
                    break;
                }
                // Rows below the screen still had to be decoded, because the rows share one
                // compressed stream; only their pixels are dropped.
                if (row >= screenHeight)
                    continue;
                Pixel* out = m_pixels + static_cast<int64_t>(row) * screenWidth;
                for (int x = 0; x < screenWidth; ++x) {
                    // A palette can have fewer than 256 entries, so an index may point past it.
                    // The break leaves only this loop; the outer ones stop because result is set.
                    if (line[x] >= colours->ColorCount) {
                        result = -1;
                        break;
                    }
                    const GifColorType& c = colours->Colors[line[x]];
                    out[x] = Pixel{c.Red, c.Green, c.Blue};
                }
            }
        }
        delete[] line;
        line = nullptr;
        haveImage = true;
    }
    // A readable file that reaches its trailer without an image is a failure as well.
    if (result == 0 && !haveImage)
        result = -1;
    DGifCloseFile(gif, &error);
    return result;
}

}  // namespace FSpace

// giflib calls a plain C function; UserData is the coder that decode passed to DGifOpen.
extern "C" int FEncPictureRgbGif_InputFunc(GifFileType* gif, unsigned char* data, int length)
{
    auto* coder = static_cast<FSpace::FEncPictureRgbGif*>(gif->UserData);
    return coder != nullptr ? coder->readInput(data, length) : 0;
}

// The counterpart for writing, with the coder that serializeIndexMap passed to EGifOpen.
extern "C" int FEncPictureRgbGif_OutputFunc(GifFileType* gif, const unsigned char* data, int length)
{
    auto* coder = static_cast<FSpace::FEncPictureRgbGif*>(gif->UserData);
    return coder != nullptr ? coder->GifOutputFunc(gif, data, length) : 0;
}
