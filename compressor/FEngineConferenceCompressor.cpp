/*
 * Turns the grabbed screen into named slot entries for viewers: pictures of changed blocks,
 * cursor, clipboard, lock state and thumbnail. getDataForSlots drives it: it grabs the changed
 * area, widened to whole blocks, and passes each block to block, which makes a full base picture
 * or an overlay whose key-coloured pixels are transparent. try256Image decides whether a block
 * fits a palette, and the counters and generations kept for each cell tie overlays to their base.
 * The picture work runs under the codec lock and the clipboard exchange under m_clipLock;
 * getDataForSlots takes them one after the other, not nested.
 */
#include "FEngineConferenceCompressor.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "FEncPictureRgbJpeg.h"
#include "FEncPictureRgbPng.h"
#include "FWinDIBSurface.h"

namespace FSpace {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

namespace {

// At most 255 colours enter the table, so a probe always meets a free slot and ends. The hash
// shift of 22 in try256Image yields 10 bits and must change together with this size.
constexpr int kIndexSlots = 1024;  // power of two, above 4 × 255

// Column 3, row 2 and picture 0 give IMG:3:2:0. getDataForSlots recognises pictures by the first
// four characters.
FGStr<wchar_t> imageName(int column, int row, int index)
{
    FGStr<wchar_t> name(L"IMG:");
    name.appendValueOf(column);
    name.append(L":");
    name.appendValueOf(row);
    name.append(L":");
    name.appendValueOf(index);
    return name;
}

FRef<TFBinary<unsigned char>> int32Value(int32_t v)
{
    unsigned char b[4];
    fWriteLE32(b, v);
    return fMakeBytes(b, 4);
}

// The copy lets p have any alignment. On a little-endian machine blue is the low byte of the word
// and alpha the high one.
uint32_t pixelAt(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A null reference equals nothing, not even another null, so the first thumbnail counts as new.
bool sameBytes(const FRef<TFBinary<unsigned char>>& a, const FRef<TFBinary<unsigned char>>& b)
{
    return a && b && a->Size() == b->Size() &&
           (a->Size() == 0 || std::memcmp(a->Data(), b->Data(), static_cast<size_t>(a->Size())) == 0);
}

}  // namespace

// Twelve little-endian 32-bit fields fill bytes 0 to 47 and eight zero bytes follow, 56 in all.
// lastInBatch lies at byte 40, where getDataForSlots sets it afterwards, so moving a field means
// changing read and that offset too.
void FEngineConferenceHeader::write(unsigned char* out) const
{
    const int32_t fields[] = {pictureType, screenWidth,  screenHeight, block.left, block.top, block.right,
                              block.bottom, pictureIndex, generation,   batch,      lastInBatch, colorMode};
    for (int i = 0; i < 12; ++i)
        fWriteLE32(out + 4 * i, fields[i]);
    std::memset(out + 48, 0, 8);
}

// The caller must supply at least 48 bytes; the eight zero bytes at the end are not read.
void FEngineConferenceHeader::read(const unsigned char* in)
{
    pictureType = fReadLE32(in);
    screenWidth = fReadLE32(in + 4);
    screenHeight = fReadLE32(in + 8);
    block = FWinRect(fReadLE32(in + 12), fReadLE32(in + 16), fReadLE32(in + 20), fReadLE32(in + 24));
    pictureIndex = fReadLE32(in + 28);
    generation = fReadLE32(in + 32);
    batch = fReadLE32(in + 36);
    lastInBatch = fReadLE32(in + 40);
    colorMode = fReadLE32(in + 44);
}

// An overlay limit of 0 selects 5. The block size is kept as given, and getDataForSlots makes no
// pictures unless both sides are positive.
FEngineConferenceCompressor::FEngineConferenceCompressor(FRef<FEngineImageGrabber> grabber,
                                                         FRef<FClipboardSplitterManager> splitters, int blockWidth,
                                                         int blockHeight, int overlayLimit)
    : m_grabber(grabber),
      m_overlayLimit(overlayLimit == 0 ? 5 : overlayLimit),
      m_blockWidth(blockWidth),
      m_blockHeight(blockHeight),
      m_splitters(splitters),
      m_indexKeys(kIndexSlots),
      m_indexStamps(kIndexSlots, 0),
      m_indexValues(kIndexSlots)
{
    m_width = m_grabber->xRes();
    m_height = m_grabber->yRes();
    // Steady time does not jump when the system clock is set, which the thumbnail interval relies
    // on.
    m_clock = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
}

FEngineConferenceCompressor::~FEngineConferenceCompressor() { Recorder(FRef<FEngineRecorder>()); }

FRef<TFBinary<unsigned char>> FEngineConferenceCompressor::getSubRectangle(const TFBinary<unsigned char>& buffer,
                                                                           const FWinRect& rect, unsigned int stride,
                                                                           const FWinRect& sub)
{
    FRef<TFBinary<unsigned char>> out(new TFBinary<unsigned char>());
    getSubRectangle(buffer, rect, stride, sub, *out);
    return out;
}

// The edges of both rectangles are inclusive, hence the + 1. An empty sub, or one reaching outside
// rect, is not covered whatever the buffer holds.
bool FEngineConferenceCompressor::coversSubRectangle(const TFBinary<unsigned char>& buffer, const FWinRect& rect,
                                                     unsigned int stride, const FWinRect& sub)
{
    const int64_t w = static_cast<int64_t>(sub.right) - sub.left + 1;
    const int64_t h = static_cast<int64_t>(sub.bottom) - sub.top + 1;
    if (w <= 0 || h <= 0 || sub.left < rect.left || sub.top < rect.top || sub.right > rect.right ||
        sub.bottom > rect.bottom)
        return false;
    // One past the last pixel needed. In a buffer starting at 0,0 with stride 128, the block from
    // 64,0 to 127,63 gives 64 + 128 × 63 + 64 = 8192 pixels, so 32768 bytes are enough.
    const int64_t lastPixel = (static_cast<int64_t>(sub.left) - rect.left) +
                              static_cast<int64_t>(stride) * (static_cast<int64_t>(sub.bottom) - rect.top) + w;
    return lastPixel * 4 <= buffer.Size();
}

// Also false when the buffer does not cover sub, so a short buffer is not taken for an unchanged
// block. The scan ends after the first row that holds another colour.
bool FEngineConferenceCompressor::allKeyColour(const TFBinary<unsigned char>& buffer, const FWinRect& rect,
                                               unsigned int stride, const FWinRect& sub)
{
    if (!coversSubRectangle(buffer, rect, stride, sub))
        return false;
    const int64_t w = static_cast<int64_t>(sub.right) - sub.left + 1;
    const int64_t h = static_cast<int64_t>(sub.bottom) - sub.top + 1;
    constexpr uint64_t kColour2 = 0x00FFFFFF00FFFFFFull;
    constexpr uint64_t kKey2 = static_cast<uint64_t>(kEngineKeyColour) << 32 | kEngineKeyColour;
    for (int64_t y = 0; y < h; ++y) {
        const unsigned char* row =
            buffer.Data() + 4 * ((static_cast<int64_t>(sub.left) - rect.left) +
                                 static_cast<int64_t>(stride) * (sub.top + y - rect.top));
        // Two pixels a word, alpha ignored; a row is judged whole.
        uint64_t differ = 0;
        int64_t x = 0;
        for (; x + 2 <= w; x += 2) {
            uint64_t pair;
            std::memcpy(&pair, row + 4 * x, 8);
            differ |= (pair & kColour2) ^ kKey2;
        }
        // An odd width leaves one pixel over, which is compared alone under the same mask.
        if (x < w)
            differ |= (pixelAt(row + 4 * x) & 0x00FFFFFFu) ^ kEngineKeyColour;
        if (differ != 0)
            return false;
    }
    return true;
}

// Rows are packed into out from the top without the stride's gap, so out holds exactly w × h × 4
// bytes.
void FEngineConferenceCompressor::getSubRectangle(const TFBinary<unsigned char>& buffer, const FWinRect& rect,
                                                  unsigned int stride, const FWinRect& sub, TFBinary<unsigned char>& out)
{
    // A sub-rectangle the buffer does not cover gives no pixels (a short block).
    if (!coversSubRectangle(buffer, rect, stride, sub)) {
        out.clear();
        return;
    }
    const int64_t w = static_cast<int64_t>(sub.right) - sub.left + 1;
    const int64_t h = static_cast<int64_t>(sub.bottom) - sub.top + 1;
    unsigned char* to = out.resize(static_cast<long>(w * h * 4));
    for (int64_t y = 0; y < h; ++y) {
        const int64_t from = (static_cast<int64_t>(sub.left) - rect.left) +
                             static_cast<int64_t>(stride) * (sub.top + y - rect.top);
        std::memcpy(to + y * w * 4, buffer.Data() + from * 4, static_cast<size_t>(w * 4));
    }
}

// Widens a change from single pixels to whole 16 × 16 squares: where a square holds any pixel
// other than the key colour, its key pixels are replaced from full. block asks for this over a
// JPEG base, so that a touched square is sent complete with exact pixels instead of keeping lossy
// ones around the change. When nothing changed it returns false and no pixel is filled.
bool FEngineConferenceCompressor::fillMacroblocksIfChanged(TFBinary<unsigned char>& pixels,
                                                           TFBinary<unsigned char>& full, int width)
{
    if (pixels.Size() < 4 || width <= 0)
        return false;
    const int across = m_blockWidth / 16;
    const size_t flagCount = static_cast<size_t>(std::max(across, 0)) * static_cast<size_t>(std::max(m_blockHeight / 16, 0));
    if (m_macroblocks.size() != flagCount)
        m_macroblocks.assign(flagCount, 0);
    std::fill(m_macroblocks.begin(), m_macroblocks.end(), 0);
    const long count = pixels.Size() / 4;
    unsigned char* p = pixels.Data();
    unsigned char* flags = m_macroblocks.data();
    // Row by row: the square of pixel (x, y) is x / 16 + across × (y / 16).
    bool any = false;
    for (long rowStart = 0, y = 0; rowStart < count; rowStart += width, ++y) {
        const long rowEnd = std::min(count, rowStart + width);
        const size_t rowSquares = static_cast<size_t>(across) * static_cast<size_t>(y / 16);
        for (long i = rowStart; i < rowEnd;) {
            const long segmentEnd = std::min(rowEnd, i + 16 - (i - rowStart) % 16);
            // With 64-pixel blocks there are 4 squares across: pixel 1100 at width 64 is row 17,
            // column 12, so its square is 12 / 16 + 4 × 1 = 4.
            const size_t s = static_cast<size_t>((i - rowStart) / 16) + rowSquares;
            bool changed = false;
            for (; i < segmentEnd; ++i) {
                const uint32_t v = pixelAt(p + 4 * i) & 0x00FFFFFFu;
                std::memcpy(p + 4 * i, &v, 4);
                changed |= v != kEngineKeyColour;
            }
            if (changed && s < flagCount) {
                flags[s] = 1;
                any = true;
            }
        }
    }
    if (!any)
        return false;
    // full may be shorter than pixels; only the part that both hold is filled.
    const long fullCount = std::min(count, full.Size() / 4);
    unsigned char* f = full.Data();
    for (long rowStart = 0, y = 0; rowStart < fullCount; rowStart += width, ++y) {
        const long rowEnd = std::min(fullCount, rowStart + width);
        const size_t rowSquares = static_cast<size_t>(across) * static_cast<size_t>(y / 16);
        for (long i = rowStart; i < rowEnd;) {
            const long segmentEnd = std::min(rowEnd, i + 16 - (i - rowStart) % 16);
            const size_t s = static_cast<size_t>((i - rowStart) / 16) + rowSquares;
            if (s >= flagCount || !flags[s]) {
                i = segmentEnd;
                continue;
            }
            for (; i < segmentEnd; ++i)
                if (pixelAt(p + 4 * i) == kEngineKeyColour) {
                    // Alpha is cleared in full before the copy, so that pixels keeps the zero
                    // alpha the first pass gave it. full is therefore changed too and must be a
                    // buffer the caller can spare.
                    f[4 * i + 3] = 0;
                    std::memcpy(p + 4 * i, f + 4 * i, 4);
                }
        }
    }
    return true;
}

// Gives each pixel a palette index through a hash table with linear probing, appending to indices.
// At the 256th distinct colour it returns false with indices cut back to its old length and
// palette untouched. On success transparentIndex is the key colour's index or -1, and allKey says
// that no other colour occurred. allKey is still true after a failure, so it means something only
// together with the result.
bool FEngineConferenceCompressor::try256Image(TFBinary<unsigned char>& pixels, std::vector<unsigned char>& indices,
                                              std::vector<Pixel>& palette, long& transparentIndex, bool& allKey,
                                              TFBinary<unsigned char>* full, int width)
{
    transparentIndex = -1;
    allKey = true;
    if (full)
        fillMacroblocksIfChanged(pixels, *full, width);
    const long count = pixels.Size() / 4;
    unsigned char* p = pixels.Data();
    uint32_t colours[255];  // palette as pixel words, order of first appearance
    size_t colourCount = 0;
    const size_t base = indices.size();
    indices.resize(base + static_cast<size_t>(count));
    unsigned char* out = indices.data() + base;
    // A slot is in use only if its stamp equals m_stamp, so raising the stamp empties the table
    // without touching its 1024 slots. Once the counter wraps to 0, old stamps could match again,
    // so they are wiped.
    if (++m_stamp == 0) {
        std::fill(m_indexStamps.begin(), m_indexStamps.end(), 0);
        m_stamp = 1;
    }
    uint32_t* stamps = m_indexStamps.data();
    uint32_t* keys = m_indexKeys.data();
    unsigned char* values = m_indexValues.data();
    // Alpha is cleared with a whole-word store: a byte store followed by a
    // word load of the same pixel stalls the load.
    long i = 0;
    while (i < count) {
        const uint32_t v = pixelAt(p + 4 * i) & 0x00FFFFFFu;
        std::memcpy(p + 4 * i, &v, 4);
        uint32_t slot = (v * 2654435761u) >> 22;  // 10 bits
        unsigned char index = 0;
        for (;;) {
            if (stamps[slot] != m_stamp) {
                if (colourCount == 255) {
                    indices.resize(base);
                    return false;  // a 256th colour
                }
                index = static_cast<unsigned char>(colourCount);
                colours[colourCount++] = v;
                stamps[slot] = m_stamp;
                keys[slot] = v;
                values[slot] = index;
                break;
            }
            if (keys[slot] == v) {
                index = values[slot];
                break;
            }
            // A slot held by another colour passes the search on to the next, from 1023 back to 0.
            slot = (slot + 1) & (kIndexSlots - 1);
        }
        // The run of pixels equal to this one takes its index, 8 at a time
        // while whole groups match.
        long j = i + 1;
        const uint64_t colour2 = static_cast<uint64_t>(v) << 32 | v;
        constexpr uint64_t kColour2 = 0x00FFFFFF00FFFFFFull;
        while (j + 8 <= count) {
            uint64_t group[4];
            std::memcpy(group, p + 4 * j, sizeof group);
            uint64_t differ = 0, alpha = 0;
            for (int k = 0; k < 4; ++k) {
                alpha |= group[k] & ~kColour2;
                group[k] &= kColour2;
                differ |= group[k] ^ colour2;
            }
            // A group holding another colour is left unwritten. The loop below takes its leading
            // matches one by one, and the remaining pixels lose their alpha when their own run
            // starts.
            if (differ != 0)
                break;
            if (alpha != 0)
                std::memcpy(p + 4 * j, group, sizeof group);
            j += 8;
        }
        for (; j < count; ++j) {
            const uint32_t w = pixelAt(p + 4 * j) & 0x00FFFFFFu;
            if (w != v)
                break;
            std::memcpy(p + 4 * j, &w, 4);
        }
        std::memset(out + i, index, static_cast<size_t>(j - i));
        i = j;
    }
    palette.clear();
    for (size_t c = 0; c < colourCount; ++c) {
        if (colours[c] == kEngineKeyColour)
            transparentIndex = static_cast<long>(c);
        else
            allKey = false;
        palette.push_back(Pixel{static_cast<unsigned char>(colours[c] >> 16), static_cast<unsigned char>(colours[c] >> 8),
                                static_cast<unsigned char>(colours[c])});
    }
    // The palette is filled up with black to a power of two of at least 4: 5 colours become 8
    // entries, 255 become 256.
    size_t padded = 4;
    while (padded < colourCount)
        padded *= 2;
    palette.resize(padded, Pixel{0, 0, 0});
    return true;
}

// Pixels lie as blue, green, red, alpha and come out as red, green, blue: the bytes 10 20 30 00
// become 30 20 10.
FRef<TFBinary<unsigned char>> FEngineConferenceCompressor::bit32to24(const TFBinary<unsigned char>& pixels)
{
    const long count = pixels.Size() / 4;
    FRef<TFBinary<unsigned char>> out(new TFBinary<unsigned char>());
    if (count == 0)
        return out;
    unsigned char* to = out->resize(count * 3);
    const unsigned char* from = pixels.Data();
    for (long i = 0; i < count; ++i) {
        to[3 * i] = from[4 * i + 2];
        to[3 * i + 1] = from[4 * i + 1];
        to[3 * i + 2] = from[4 * i];
    }
    return out;
}

// Makes at most one picture for the cell and adds it to out. The counter k is the index the next
// overlay would get; 0 means never sent, and a base sets it to 1. With a limit of 5, a base is
// followed by overlays 1 to 4, and at k = 5 a new base is made. Throws 3 when the block is empty,
// a buffer is too short, or GIF or JPEG coding fails.
void FEngineConferenceCompressor::block(int column, int row, const FWinRect& grab, unsigned int stride,
                                        TFBinary<unsigned char>& diff, TFBinary<unsigned char>& full,
                                        FEngineSlotMap& out)
{
    const Cell cell(column, row);
    // The last column and row are cut at the screen edge: with 64-pixel blocks and a width of 150,
    // column 2 spans 128 to 149 and w is 22.
    const FWinRect r(column * m_blockWidth, row * m_blockHeight,
                     std::min(column * m_blockWidth + m_blockWidth, m_width) - 1,
                     std::min(row * m_blockHeight + m_blockHeight, m_height) - 1);
    const int w = r.calcWidth(), h = r.calcHeight();
    if (w <= 0 || h <= 0)
        throw 3;
    const long k = m_overlayCounters.count(cell) ? m_overlayCounters[cell] : 0;
    const long expected = static_cast<long>(w) * h * 4;
    // The difference pixels are read only when an overlay is attempted;
    // otherwise the block is made from the full picture, and the difference
    // buffer need only cover it.
    const bool attempt = k > 0 && k < m_overlayLimit;
    // True when the cell's base was a JPEG, so the changed squares have to be completed from the
    // full picture.
    const bool lossy = attempt && m_lossyBase.count(cell) && m_lossyBase[cell];
    // An overlay attempt on a block whose difference pixels are all the key
    // colour finds one colour, the key, and skips the block: that is seen
    // here in the grab itself, without copying the block first.
    if (attempt && coversSubRectangle(diff, grab, stride, r) && (!lossy || coversSubRectangle(full, grab, stride, r)) &&
        allKeyColour(diff, grab, stride, r))
        return;
    TFBinary<unsigned char>* d = &m_blockPixels;
    if (attempt)
        getSubRectangle(diff, grab, stride, r, *d);
    else if (!coversSubRectangle(diff, grab, stride, r))
        throw 3;
    std::vector<unsigned char>& indices = m_blockIndices;
    std::vector<Pixel>& palette = m_blockPalette;
    indices.clear();
    palette.clear();
    long transparent = -1;
    bool allKey = false;
    bool overlay = false;
    // A block never sent (k = 0) becomes a base picture whatever its
    // difference pixels hold: their palette would be thrown away unread.
    if (attempt) {
        TFBinary<unsigned char>* f = nullptr;
        if (lossy) {
            f = &m_blockFull;
            getSubRectangle(full, grab, stride, r, *f);
            if (f->Size() != expected)
                throw 3;
        }
        if (d->Size() != expected)
            throw 3;
        // More than 255 colours make ok false, and the block then becomes a new base although the
        // overlay limit is not reached.
        const bool ok = try256Image(*d, indices, palette, transparent, allKey, f, w);
        overlay = k != 0 && ok;
        // The counter is left as it was, so an unchanged block uses up no overlay index.
        if (allKey && overlay)
            return;  // nothing in the block changed
    }
    FEngineConferenceHeader header;
    header.screenWidth = m_width;
    header.screenHeight = m_height;
    header.block = r;
    header.lastInBatch = 0;
    header.colorMode = ColorMode();
    header.batch = m_batch;
    TFBinary<unsigned char> picture;
    if (header.colorMode == 32) {
        if (overlay) {
            // Only the counter moves; the generation stays that of the base this overlay belongs
            // to.
            m_overlayCounters[cell] = k + 1;
            header.pictureIndex = static_cast<int32_t>(k);
        } else {
            m_overlayCounters[cell] = 1;
            // A new base gets a new generation. Its overlays carry the same number, which lets
            // them be matched to it.
            ++m_generations[cell];
            getSubRectangle(full, grab, stride, r, *d);
            if (d->Size() != expected)
                throw 3;
            header.pictureIndex = 0;
        }
        header.pictureType = FEngineConferenceHeader::PicturePng;
        header.generation = static_cast<int32_t>(m_generations[cell]);
        // Surface rows are stored bottom-up: stored row m holds block row h - 1 - m.
        std::vector<unsigned char>& stored = m_blockRows;
        stored.resize(static_cast<size_t>(expected));
        for (int y = 0; y < h; ++y)
            std::memcpy(&stored[static_cast<size_t>(h - 1 - y) * w * 4], d->Data() + static_cast<long>(y) * w * 4,
                        static_cast<size_t>(w) * 4);
        FWinDIBSurface surface(w, h, 32, stored.data(), false);
        FEncPictureRgbPng png;
        // This has to be the key colour of the difference pixels, or the unchanged pixels would
        // hide the picture beneath.
        if (overlay)
            png.setTransparentColor(Pixel{0xFF, 0xFF, 0xFE});
        if (png.create(w, h, nullptr) == 0) {
            for (int y = 0; y < h; ++y) {
                Pixel* line = nullptr;
                if (png.getRow(y, &line) == 0 && line)
                    surface.getRange(0, y, w - 1, y, line);
            }
            // On failure the entry carries its header alone, whereas a failed GIF or JPEG throws.
            if (png.serialize(picture) != 0)
                picture.clear();
        }
    } else if (overlay) {
        m_overlayCounters[cell] = k + 1;
        header.pictureType = FEngineConferenceHeader::PictureGif;
        header.pictureIndex = static_cast<int32_t>(k);
        header.generation = static_cast<int32_t>(m_generations[cell]);
        FEncPictureRgbGif gif(Pixel{0xFF, 0xFF, 0xFE});
        if (gif.serializeEx(picture, palette.data(), static_cast<long>(palette.size()), w, h, indices.data(),
                            transparent) != 0)
            throw 3;
    } else {
        m_overlayCounters[cell] = 1;
        ++m_generations[cell];
        // d may still hold difference pixels from an overlay attempt that failed, or an earlier
        // block's pixels, so it is filled anew from the full picture.
        getSubRectangle(full, grab, stride, r, *d);
        if (d->Size() != expected)
            throw 3;
        indices.clear();
        palette.clear();
        // These pixels are already complete, so no full buffer is passed for filling squares. Up
        // to 255 colours give a GIF with exact colours, more give a JPEG.
        const bool ok = try256Image(*d, indices, palette, transparent, allKey, nullptr, w);
        header.pictureIndex = 0;
        header.generation = static_cast<int32_t>(m_generations[cell]);
        header.pictureType = ok ? FEngineConferenceHeader::PictureGif : FEngineConferenceHeader::PictureJpeg;
        // Remembered for the cell's later overlays, which then send whole squares.
        m_lossyBase[cell] = !ok;
        if (ok) {
            FEncPictureRgbGif gif;
            // The -1 leaves the picture without a transparent index: a base is opaque even where
            // the screen itself shows the key colour.
            if (gif.serializeEx(picture, palette.data(), static_cast<long>(palette.size()), w, h, indices.data(), -1) != 0)
                throw 3;
        } else {
            FEncPictureRgbJpeg jpeg(header.colorMode == 16 ? 70 : 50);
            FRef<TFBinary<unsigned char>> rgb = bit32to24(*d);
            if (jpeg.create(w, h, reinterpret_cast<const Pixel*>(rgb->Data())) != 0 || jpeg.serialize(picture) != 0)
                throw 3;
        }
    }
    FRef<TFBinary<unsigned char>> value(new TFBinary<unsigned char>());
    unsigned char* bytes = value->resize(FEngineConferenceHeader::kSize + picture.Size());
    header.write(bytes);
    if (picture.Size() > 0)
        std::memcpy(bytes + FEngineConferenceHeader::kSize, picture.Data(), static_cast<size_t>(picture.Size()));
    // The limit bounds the index in the name: with a limit of 5 a cell uses the names ending in :0
    // to :4, and a new base returns to :0.
    out.add(imageName(column, row, header.pictureIndex), value);
}

// Empty unless the grabber reports a change and hands over data, so an unchanged cursor adds no
// entry.
FRef<TFBinary<unsigned char>> FEngineConferenceCompressor::getMouseCursor()
{
    bool changed = false;
    FRef<TFBinary<unsigned char>> record = m_grabber->GetCursorData(changed);
    if (!changed || !record || record->Size() == 0)
        return FRef<TFBinary<unsigned char>>();
    return record;
}

// While paused the remembered position is left alone, so a move made during the pause is reported
// after it.
FRef<TFBinary<unsigned char>> FEngineConferenceCompressor::getMousePosition()
{
    const FWinCoords pos = m_grabber->GetMousePos();
    if (m_paused || (m_haveCursorPos && pos.x == m_cursorPos.x && pos.y == m_cursorPos.y))
        return FRef<TFBinary<unsigned char>>();
    m_haveCursorPos = true;
    m_cursorPos = pos;
    unsigned char b[8];
    fWriteLE32(b, pos.x);
    fWriteLE32(b + 4, pos.y);
    return fMakeBytes(b, 8);
}

// Takes neither the codec lock nor m_clipLock itself, and reads the remembered state through
// atomic loads, so it need not wait for getDataForSlots to finish a grab.
bool FEngineConferenceCompressor::frameWaiting()
{
    // What getDataForSlots looks at, in its order, without taking anything.
    if (m_grabber->changesWaiting() || m_grabber->isLocked() != m_lastLock.load() ||
        m_grabber->getClipboardVersion() > m_clipVersion.load()) {
        return true;
    }
    const uint32_t last = m_thumbTime.load();
    // 0 means due at once. The unsigned 32-bit difference survives the counter's wrap: from
    // 0xFFFFFF00 to 0x00000100 it is 512 ms.
    return last == 0 || static_cast<uint32_t>(static_cast<uint32_t>(m_clock()) - last) > kThumbnailPeriodMs;
}

// Collects what changed since the last call. The order matters: the last picture is marked before
// any cursor entry is added, and the entries are recorded and remembered before the codec lock is
// released. The thumbnail follows outside that lock and is neither recorded nor remembered here.
FEngineSlotMap FEngineConferenceCompressor::getDataForSlots()
{
    FEngineSlotMap result;
    const int locked = m_grabber->isLocked();
    if (locked != m_lastLock) {
        m_lastLock = locked;
        result.add(FGStr<wchar_t>(L"DESKTOPLOCKED"), int32Value(locked));
    }
    {
        Lock guard(m_clipLock);
        const unsigned long long version = m_grabber->getClipboardVersion();
        if (version > m_clipVersion) {
            FRef<TFBinary<unsigned char>> contents = m_grabber->getClipboardData(version);
            if (contents && contents->Size() > 0 && m_splitters) {
                FRef<TFBinary<unsigned char>> copy = fMakeBytes(contents->Data(), contents->Size());
                FRef<FClipboardSplitter> splitter = m_splitters->createClipboardSplitter(L"CLIPBOARDBINARY");
                FEngineSlotMap parts = splitter->split(copy);
                for (long i = 0; i < parts.getCount(); ++i)
                    result.add(parts[i].key, parts[i].value);
            }
            // Taken over even when there was nothing to split, so the same version is not fetched
            // again on the next call.
            m_clipVersion = version;
        }
    }
    {
        Lock guard(*this);
        // Raised on each call, also when no picture follows, so the batch numbers that reach a
        // viewer can have gaps.
        ++m_batch;
        m_grabber->SwitchToActiveDesktop();
        m_width = m_grabber->xRes();
        m_height = m_grabber->yRes();
        bool imageAdded = false;
        const bool changed = m_grabber->detectChanges();
        if (changed && !m_paused && m_blockWidth > 0 && m_blockHeight > 0) {
            const FWinRect b = m_grabber->getChangedRectangleBounds();
            // Widens the changed bounds to whole blocks, cut at the screen edge. With 64-pixel
            // blocks, left 70 becomes 64, and right 130 becomes 2 × 64 + 64 - 1 = 191, or 149 on a
            // screen 150 wide.
            FWinRect grab(b.left - b.left % m_blockWidth, b.top - b.top % m_blockHeight,
                          std::min((b.right / m_blockWidth) * m_blockWidth + m_blockWidth, m_width) - 1,
                          std::min((b.bottom / m_blockHeight) * m_blockHeight + m_blockHeight, m_height) - 1);
            FRef<TFBinary<unsigned char>> diff, full;
            unsigned int stride = 0;
            m_grabber->getFrameData(grab, diff, full, stride, true, true, true);
            // The resolution can change during the grab. The smaller size keeps blocks from
            // reaching past the area grabbed if it has grown.
            m_width = std::min(m_width, m_grabber->xRes());
            m_height = std::min(m_height, m_grabber->yRes());
            if (diff && diff->Size() > 0 && grab.left >= 0 && grab.top >= 0) {
                // block takes references, so an absent full picture becomes an empty buffer; a
                // block that needs its pixels then throws 3.
                if (!full)
                    full = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>());
                const long before = result.getCount();
                for (int row = grab.top / m_blockHeight; row <= grab.bottom / m_blockHeight; ++row)
                    for (int column = grab.left / m_blockWidth; column <= grab.right / m_blockWidth; ++column)
                        block(column, row, grab, stride, *diff, *full, result);
                // Unchanged blocks add nothing, so only a grown count shows that a picture was
                // made.
                imageAdded = result.getCount() > before;
            }
        }
        // Byte 40 of a picture's value is lastInBatch. Only at this point is the last picture also
        // the last entry, and the value must be final before it is recorded below.
        if (result.getCount() > 0) {
            const FGStr<wchar_t>& last = result[result.getCount() - 1].key;
            if (std::wcsncmp(last.c_str(), L"IMG:", 4) == 0)
                fWriteLE32(result[result.getCount() - 1].value->Data() + 40, 1);
        }
        if (imageAdded)
            result.add(FGStr<wchar_t>(L"IMGCOUNTER"), int32Value(m_batch));
        if (FRef<TFBinary<unsigned char>> cursor = getMouseCursor()) {
            result.add(FGStr<wchar_t>(L"CURSOR"), cursor);
            writeSlotData(FEngineRecordHeader::CompressorConference, L"CURSOR", cursor);
        }
        if (FRef<TFBinary<unsigned char>> pos = getMousePosition()) {
            result.add(FGStr<wchar_t>(L"CURSORPOS"), pos);
            writeSlotData(FEngineRecordHeader::CompressorConference, L"CURSORPOS", pos);
        }
        // The entries are kept by name so that a recording started later can be given them, and so
        // that shutdown can list them.
        for (long i = 0; i < result.getCount(); ++i) {
            writeSlotData(FEngineRecordHeader::CompressorConference, result[i].key, result[i].value);
            m_sentSlots.add(result[i].key, result[i].value);
        }
    }
    const uint32_t now = static_cast<uint32_t>(m_clock());
    const uint32_t last = m_thumbTime.load();
    if (last == 0 || static_cast<uint32_t>(now - last) > kThumbnailPeriodMs) {
        // Set before the thumbnail is taken, so an empty or unchanged one also waits a whole
        // period before the next try.
        m_thumbTime = now;
        FRef<TFBinary<unsigned char>> thumb = GetMonitorThumbnail();
        if (thumb && thumb->Size() > 0 && !sameBytes(thumb, m_lastThumb)) {
            FRef<TFBinary<unsigned char>> packed(new TFBinary<unsigned char>());
            if (m_zlib.encode(thumb->Data(), thumb->Size(), *packed) == 0)
                result.add(FGStr<wchar_t>(L"MONITORTHUMB"), packed);
            // The unpacked form is kept, because the comparison above is made before packing.
            m_lastThumb = thumb;
        }
    }
    return result;
}

// A recording that starts midway first gets the remembered entries, since later ones hold only
// changes. Stopping needs nothing.
void FEngineConferenceCompressor::onRecordStateChanged(bool recording)
{
    if (!recording)
        return;
    Lock guard(*this);
    for (long i = 0; i < m_sentSlots.getCount(); ++i)
        writeSlotData(FEngineRecordHeader::CompressorConference, m_sentSlots[i].key, m_sentSlots[i].value);
}

// The identifier is not used. Zeroing the time makes the thumbnail due at once, though it is still
// sent only if it differs from the last one.
void FEngineConferenceCompressor::BeginNewVideo(int)
{
    m_grabber->Invalidate();
    m_thumbTime = 0;
}

// The mode is set before the grabber is invalidated, so that the frame this brings is coded in the
// new mode.
void FEngineConferenceCompressor::ColorMode(FEngineImageColorMode mode)
{
    m_mode = mode;
    BeginNewVideo(-1);
}

// Without counters each cell starts again with a base, since overlays made for the old monitor's
// pictures would not fit. The generations are kept, so the new bases go on counting instead of
// repeating earlier numbers.
void FEngineConferenceCompressor::setMonitorByExternalId(int id)
{
    Lock guard(*this);
    m_grabber->SetMonitorByExternalId(id);
    m_overlayCounters.clear();
    m_lossyBase.clear();
    BeginNewVideo(-1);
}

// The lock spans both the change and the taking over of its version. Otherwise getDataForSlots
// could see the new version in between and send the data just received back out.
void FEngineConferenceCompressor::setClipboardData(FRef<TFBinary<unsigned char>> data)
{
    Lock guard(m_clipLock);
    m_grabber->setClipboardData(data);
    updateClipboardVersion(m_grabber->getClipboardVersion());
}

// setClipboardData calls this with m_clipLock already held, so that lock has to be recursive.
void FEngineConferenceCompressor::updateClipboardVersion(unsigned long long version)
{
    Lock guard(m_clipLock);
    m_clipVersion = version;
}

// Takes the codec lock itself, because getDataForSlots calls it after releasing its own hold.
FRef<TFBinary<unsigned char>> FEngineConferenceCompressor::GetMonitorThumbnail()
{
    Lock guard(*this);
    m_grabber->SwitchToActiveDesktop();
    return m_grabber->GetMonitorThumbnail(160, 120);
}

// During a pause getDataForSlots still calls detectChanges but drops the result, so resuming
// invalidates the grabber to have the missed changes sent.
void FEngineConferenceCompressor::PauseStream(bool paused)
{
    Lock guard(*this);
    m_paused = paused;
    if (!paused)
        m_grabber->Invalidate();
}

bool FEngineConferenceCompressor::PauseStream()
{
    Lock guard(*this);
    return m_paused;
}

// Returns the names only; the remembered entries themselves stay in place.
FList<FGStr<wchar_t>> FEngineConferenceCompressor::shutdown()
{
    Lock guard(*this);
    FList<FGStr<wchar_t>> names;
    for (long i = 0; i < m_sentSlots.getCount(); ++i)
        names.add(m_sentSlots[i].key);
    return names;
}

}  // namespace FSpace
