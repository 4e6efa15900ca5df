/*
 * Takes in named slots, sorts them by name and turns the image slots among them into blocks on the
 * renderer. putSlotData passes side slots to the renderer or into a field, and imageSlot checks an
 * image header and files the picture in m_blocks without drawing it. Drawing is a separate step:
 * forceRender, followDueSize or the first IMGCOUNTER calls render, which brings the canvas to the
 * announced size and then decodes the waiting pictures block by block. Beside this, m_held keeps
 * copies of accepted values for a recording that starts later. m_held and m_blocks point at each
 * other by slot name and block key, so a change to one has to keep the other in step.
 */
#include "FEngineConferenceDecompressor.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <utility>
#include <vector>

#include "CNSLog.h"
#include "FEncPictureRgbGif.h"
#include "FEncPictureRgbJpeg.h"
#include "FEncPictureRgbPng.h"
#include "FPictureLimits.h"
#include "FPixelRows.h"

namespace FSpace {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;
using Pixel = TFEncColorRgb<unsigned char>;

namespace {

// A value shorter than four bytes reads as 0, so a short DESKTOPLOCKED stores lock state 0 and a
// short IMGCOUNTER leaves m_firstBatch at 0, still waiting for a real counter.
int32_t firstInt(const TFBinary<unsigned char>& data) { return data.Size() >= 4 ? fReadLE32(data.Data()) : 0; }

}  // namespace

FEngineConferenceDecompressor::FEngineConferenceDecompressor(FRef<FEngineImageRenderer> renderer)
    : m_renderer(renderer)
{
}

// Runs while the members and overrides of this class still exist; in the base destructor they
// would already be gone.
FEngineConferenceDecompressor::~FEngineConferenceDecompressor() { Recorder(FRef<FEngineRecorder>()); }

int FEngineConferenceDecompressor::refusedSlots()
{
    Lock guard(*this);
    return m_refused;
}

long FEngineConferenceDecompressor::blockEntries()
{
    Lock guard(*this);
    return static_cast<long>(m_blocks.size());
}

// Replays the held values into a recording that has just begun. m_held is unordered, so its
// iterators are sorted by order of first arrival; they stay valid because the lock is kept until
// the last value is written and nothing is inserted or erased meanwhile.
void FEngineConferenceDecompressor::onRecordStateChanged(bool recording)
{
    if (!recording)
        return;
    Lock guard(*this);
    std::vector<std::pair<uint64_t, HeldMap::const_iterator>> order;
    order.reserve(m_held.size());
    for (auto it = m_held.cbegin(); it != m_held.cend(); ++it)
        order.emplace_back(it->second.order, it);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : order)
        writeSlotData(FEngineRecordHeader::CompressorConference, FGStr<wchar_t>(entry.second->first.c_str()),
                      entry.second->second.value);
}

long FEngineConferenceDecompressor::heldSlots()
{
    Lock guard(*this);
    return static_cast<long>(m_held.size());
}

long FEngineConferenceDecompressor::heldSlotBytes()
{
    Lock guard(*this);
    return m_heldBytes;
}

// Replaces or adds the held copy of a slot and keeps three things in step: the value, m_heldBytes,
// and for an image the link between its name and its block position. For an image, imageSlot has
// already created the entry in m_blocks, so the position is found here.
void FEngineConferenceDecompressor::hold(const FGStr<wchar_t>& name, const TFBinary<unsigned char>& data,
                                         const Key* block)
{
    std::wstring text(name.c_str(), static_cast<size_t>(name.length()));
    if (block) {
        // One name per block position: another name written for it replaces the former.
        auto position = m_blocks.find(*block);
        if (position != m_blocks.end()) {
            std::wstring& former = position->second->slotName;
            if (!former.empty() && former != text) {
                // The former name is dropped only if it still stands for this very block; it may
                // have been reused for another position since, and that value must stay.
                auto it = m_held.find(former);
                if (it != m_held.end() && it->second.image && it->second.block == *block)
                    dropHeld(it);
            }
            former = text;
        }
    }
    auto [it, added] = m_held.try_emplace(std::move(text));
    Held& held = it->second;
    if (added) {
        // Set on first arrival only. A later value under the same name keeps its place in the
        // replay.
        held.order = m_heldOrder++;
    } else {
        // The old size goes out before the value is replaced, and the new size is added at the
        // end: a 500-byte value followed by one of 300 bytes changes the total by -200.
        m_heldBytes -= held.value ? held.value->Size() : 0;
        if (held.image && (!block || held.block != *block)) {
            // The name moved to another block position.
            auto position = m_blocks.find(held.block);
            // Only a link that still carries this name is cleared, since the old position may have
            // taken another name already.
            if (position != m_blocks.end() && position->second->slotName == it->first)
                position->second->slotName.clear();
        }
    }
    // A copy of the whole slot value, image header included, because the replay writes it out as
    // it arrived.
    held.value = fMakeBytes(data.Data(), data.Size());
    held.image = block != nullptr;
    if (block)
        held.block = *block;
    m_heldBytes += data.Size();
}

// Single place where a held entry is removed, so that the byte total and the position's slotName
// follow. Only the held copy goes: the picture in m_blocks stays and can still be drawn. The
// iterator passed in is invalid afterwards.
void FEngineConferenceDecompressor::dropHeld(HeldMap::iterator at)
{
    if (at->second.image) {
        auto position = m_blocks.find(at->second.block);
        if (position != m_blocks.end() && position->second->slotName == at->first)
            position->second->slotName.clear();
    }
    m_heldBytes -= at->second.value ? at->second.value->Size() : 0;
    m_held.erase(at);
}

void FEngineConferenceDecompressor::dropHeld(const FGStr<wchar_t>& name)
{
    const std::wstring text(name.c_str(), static_cast<size_t>(name.length()));
    if (!text.empty() && text.back() == L'*') {
        // The text before the star is compared with the start of each name: "IMG:*" drops every
        // name beginning with "IMG:", and "*" leaves an empty prefix, which matches all names.
        const std::wstring prefix = text.substr(0, text.size() - 1);
        for (auto it = m_held.begin(); it != m_held.end();) {
            // Taken before the erase, which invalidates the current iterator but no other.
            auto next = std::next(it);
            if (it->first.compare(0, prefix.size(), prefix) == 0)
                dropHeld(it);
            it = next;
        }
        return;
    }
    auto it = m_held.find(text);
    if (it != m_held.end())
        dropHeld(it);
}

void FEngineConferenceDecompressor::dropHeldImages()
{
    for (auto it = m_held.begin(); it != m_held.end();) {
        auto next = std::next(it);
        if (it->second.image)
            dropHeld(it);
        it = next;
    }
}

void FEngineConferenceDecompressor::putSlotData(FGStr<wchar_t> name, FRef<TFBinary<unsigned char>> data)
{
    putSlotData(name, data, false);
}

void FEngineConferenceDecompressor::putSlotData(FGStr<wchar_t> name, FRef<TFBinary<unsigned char>> data, bool)
{
    if (!data || data->Size() == 0) {
        // The slot was cleared: its value is no longer there to record.
        Lock guard(*this);
        dropHeld(name);
        return;
    }
    if (name == L"DESKTOPLOCKED") {
        // Stored atomically, so isRemoteLocked can read it without the lock.
        m_remoteLock = firstInt(*data);
        Lock guard(*this);
        hold(name, *data, nullptr);
    } else if (name == L"IMGCOUNTER") {
        bool draw = false;
        {
            Lock guard(*this);
            hold(name, *data, nullptr);
            const int v = firstInt(*data);
            m_completeBatch = std::max(m_completeBatch, v);
            if (m_firstBatch == 0) {
                // The first counter tells from which batch on there is a picture worth showing. If
                // entries of that batch are already here, drawing starts now: with m_latestBatch
                // at 7, a first counter of 7 draws at once, while a counter of 9 leaves it to
                // imageSlot to wait for an entry of batch 9 or later.
                m_firstBatch = v;
                if (v <= m_latestBatch) {
                    m_firstDrawn = true;
                    draw = true;
                }
            }
        }
        // Done after the lock scope has closed, because render ends in Repaint, which must not run
        // under the lock.
        if (draw)
            render();
    } else if (name == L"CURSOR") {
        // An oversized cursor is neither held, shown nor recorded.
        if (data->Size() > kMaxSideSlotBytes)
            return;
        {
            Lock guard(*this);
            hold(name, *data, nullptr);
        }
        m_renderer->PutCursorData(data);
        writeSlotData(FEngineRecordHeader::CompressorConference, name, data);
    } else if (name == L"CURSORPOS") {
        // A position too short for two coordinates is not held; putCursorPosition ignores it as
        // well.
        if (data->Size() >= 8) {
            Lock guard(*this);
            hold(name, *data, nullptr);
        }
        putCursorPosition(data);
        writeSlotData(FEngineRecordHeader::CompressorConference, name, data);
    } else if (name == L"MONITORTHUMB") {
        // A 160 × 120 record is about 77 KB; a larger stated length is not ours.
        if (data->Size() >= 4 && static_cast<uint32_t>(firstInt(*data)) > static_cast<uint32_t>(kMaxSideSlotBytes))
            return;
        // A thumbnail that does not decode becomes an empty one. It still replaces the previous
        // one and raises the count, so a caller comparing counts sees the change. Decoding happens
        // before the lock is taken, so readers do not wait for it.
        FRef<TFBinary<unsigned char>> thumb(new TFBinary<unsigned char>());
        if (m_zlib.decode(data->Data(), data->Size(), *thumb) != 0)
            thumb->clear();
        {
            Lock guard(*this);
            hold(name, *data, nullptr);
            ++m_thumbnailCount;
            m_thumbnail = thumb;
        }
        m_renderer->PutMonitorThumbnail(thumb);
    } else if (std::wcsncmp(name.c_str(), L"CLIPBOARDBINARY", 15) == 0) {
        // Clipboard parts belong to the engine.
    } else {
        imageSlot(name, data);
    }
}

// Counts every refusal but logs only the first, so a peer sending bad slots cannot fill the log.
void FEngineConferenceDecompressor::refuse(const char* why)
{
    Lock guard(*this);
    if (m_refused++ == 0)
        CNSLog("conference screen stream: image slot refused (%s)", why);
}

// Accepts a header only if its block starts on the 256-pixel grid inside the screen and ends
// within both its grid cell and the screen. Right and bottom are inclusive: on a 1000 × 600 screen
// the block at left 768, top 512 may reach right 999 (not 1023) and bottom 599 (not 767).
// imageSlot derives table keys from these values and decodeData its size limits, so nothing may be
// stored before this test. The 64-bit sums keep left + 255 from overflowing.
bool FEngineConferenceDecompressor::admissible(const FEngineConferenceHeader& h) const
{
    const int64_t sw = h.screenWidth, sh = h.screenHeight;
    const FWinRect& b = h.block;
    return FPictureLimits().admits(sw, sh) && b.left >= 0 && b.top >= 0 && b.left % kBlockSize == 0 &&
           b.top % kBlockSize == 0 && b.left < sw && b.top < sh && b.left <= b.right &&
           b.right <= std::min<int64_t>(static_cast<int64_t>(b.left) + kBlockSize - 1, sw - 1) && b.top <= b.bottom &&
           b.bottom <= std::min<int64_t>(static_cast<int64_t>(b.top) + kBlockSize - 1, sh - 1) &&
           h.pictureIndex >= 0 && h.pictureIndex <= kMaxPictureIndex;
}

void FEngineConferenceDecompressor::imageSlot(const FGStr<wchar_t>& name, FRef<TFBinary<unsigned char>> data)
{
    if (data->Size() < FEngineConferenceHeader::kSize) {
        refuse("shorter than its header");
        return;
    }
    FEngineConferenceHeader header;
    header.read(data->Data());
    if (!admissible(header)) {
        refuse("header outside the picture");
        return;
    }
    // Held to the end of the method. getPositionInfo, highestGeneration and others called from
    // here take it again, so the lock has to be one that its owner can re-enter.
    Lock guard(*this);
    // Only a newer batch can change the picture size; a late entry of an earlier batch cannot
    // bring the former size back.
    if (header.batch > m_latestBatch) {
        m_latestBatch = header.batch;
        if (header.screenWidth != m_width || header.screenHeight != m_height) {
            m_width = header.screenWidth;
            m_height = header.screenHeight;
            dropHeldImages();  // the positions of a picture no longer shown
            m_blocks.clear();
            m_highestColumn = m_highestRow = 0;
            m_sizeDue = true;
            followSize();
        }
    }
    m_colorMode = header.colorMode;
    const int column = header.block.left / kBlockSize;
    const int row = header.block.top / kBlockSize;
    const int highest = highestGeneration(column, row);
    // Entries of one generation belong together, as base and overlays. With the block at
    // generation 5, an overlay of 5 is added, an entry of 4 is ignored as outdated, and an entry
    // of 6 makes all those of 5 obsolete, because drawPass then looks for 6.
    if (header.generation >= highest) {
        FRef<PositionInfo> p = getPositionInfo(column, row, header.pictureIndex);
        p->generation = header.generation;
        p->picture = fMakeBytes(data->Data() + FEngineConferenceHeader::kSize, data->Size() - FEngineConferenceHeader::kSize);
        p->gif = header.pictureType == FEngineConferenceHeader::PictureGif;
        p->png = header.pictureType == FEngineConferenceHeader::PicturePng;
        p->rect = header.block;
        const Key block(row, column, header.pictureIndex);
        hold(name, *data, &block);
        // The first entry from the batch named by the first counter, or a later one, starts the
        // drawing without waiting for the end of its batch. From then on a batch is normally drawn
        // when its last entry arrives. This only sets the flag; the next forceRender does the
        // drawing.
        if (header.batch >= m_firstBatch && m_firstBatch > 0 && !m_firstDrawn) {
            m_firstDrawn = true;
            m_renderPending = true;
        } else if (header.lastInBatch != 0) {
            m_renderPending = m_firstDrawn;
        } else if (m_firstDrawn && header.batch <= m_completeBatch) {
            // Its batch already ended: no later entry of it will ask for a
            // render, and nothing waits to be drawn together with it.
            m_renderPending = true;
        }
    }
    // Outside the generation test on purpose: an outdated entry still marks the end of its batch.
    if (header.lastInBatch != 0) {
        m_completeBatch = std::max(m_completeBatch, header.batch);
    }
    writeSlotData(FEngineRecordHeader::CompressorConference, name, data);
}

// Finds or creates the entry for a block and index. It does no range check of its own and relies
// on admissible having bounded all three numbers, which also bounds the size of the table.
FRef<FEngineConferenceDecompressor::PositionInfo> FEngineConferenceDecompressor::getPositionInfo(int column, int row,
                                                                                               int index)
{
    Lock guard(*this);
    FRef<PositionInfo>& entry = m_blocks[Key(row, column, index)];
    if (!entry) {
        entry = FRef<PositionInfo>(new PositionInfo);
        entry->column = column;
        entry->row = row;
        entry->index = index;
    }
    m_highestColumn = std::max(m_highestColumn, column);
    m_highestRow = std::max(m_highestRow, row);
    return entry;
}

// The key order (row, column, index) puts the entries of one block next to each other, so the walk
// starts at index 0 and stops at the first foreign key. A block without entries yields 0.
int FEngineConferenceDecompressor::highestGeneration(int column, int row)
{
    Lock guard(*this);
    int g = 0;
    for (auto it = m_blocks.lower_bound(Key(row, column, 0));
         it != m_blocks.end() && std::get<0>(it->first) == row && std::get<1>(it->first) == column &&
         std::get<2>(it->first) <= kMaxPictureIndex;
         ++it)
        g = std::max(g, it->second->generation);
    return g;
}

void FEngineConferenceDecompressor::followSize()
{
    if (!m_sizeDue)
        return;
    if (m_renderer->xRes() == m_width && m_renderer->yRes() == m_height) {
        m_sizeDue = false;  // back to the size shown: no new canvas
        return;
    }
    // m_sizeDue stays set when the pace refuses, which makes render hold the pictures back until a
    // later call succeeds.
    if (!m_sizePace.due())
        return;
    m_sizePace.followed();
    setImageSize(m_width, m_height);
    m_sizeDue = false;
}

void FEngineConferenceDecompressor::followDueSize()
{
    bool draw = false;
    {
        Lock guard(*this);
        if (!m_sizeDue)
            return;
        followSize();
        // Draws only if the size has just been settled and pictures are waiting. The flag is taken
        // under the lock, so a forceRender on the other thread does not ask for the same pass
        // again.
        draw = !m_sizeDue && m_renderPending;
        if (draw)
            m_renderPending = false;
    }
    if (draw)
        render();
}

bool FEngineConferenceDecompressor::sizeDue()
{
    Lock guard(*this);
    return m_sizeDue;
}

long FEngineConferenceDecompressor::sizeChangesFollowed()
{
    Lock guard(*this);
    return m_sizePace.followedChanges();
}

void FEngineConferenceDecompressor::sizeClock(FEngineSizePace::Clock clock)
{
    Lock guard(*this);
    m_sizePace.clock(std::move(clock));
}

void FEngineConferenceDecompressor::render()
{
    // Starts inside out so that the first block drawn sets all four edges through min and max:
    // after one block from (256, 0) to (511, 255) the area is exactly that block. If nothing is
    // drawn it stays inverted and must not be used, hence the result of drawPass.
    FWinRect area(100000, 100000, 0, 0);
    bool drawn = false;
    {
        Lock guard(*this);
        followSize();
        if (m_sizeDue) {
            // The pictures wait for the canvas of their size.
            m_renderPending = true;
            return;
        }
        drawn = drawPass(area);
    }
    if (drawn) {
        m_renderer->Repaint(area);
        m_loaded = true;
    }
}

// Takes the blocks one at a time: a first walk finds the end of the block's entries and its
// highest generation, a second draws the indexes from 0 up as long as they have that generation.
// If indexes 0 and 1 are at generation 6 and index 2 is still at 5, the first two are drawn and 2
// is left out. If only index 1 has reached 6, nothing is drawn until the new base arrives, since
// an overlay over the old base would show a mixed picture.
bool FEngineConferenceDecompressor::drawPass(FWinRect& area)
{
    bool drawn = false;
    {
        // Stored entries only, in row, column, index order; an index with no
        // entry holds generation 0 and no picture.
        auto it = m_blocks.begin();
        while (it != m_blocks.end()) {
            const int row = std::get<0>(it->first), column = std::get<1>(it->first);
            auto end = it;
            int g = 0;
            while (end != m_blocks.end() && std::get<0>(end->first) == row && std::get<1>(end->first) == column) {
                if (std::get<2>(end->first) <= kMaxPictureIndex)
                    g = std::max(g, end->second->generation);
                ++end;
            }
            auto at = it;
            for (int i = 0; i <= kMaxPictureIndex; ++i) {
                while (at != end && std::get<2>(at->first) < i)
                    ++at;
                PositionInfo* p = (at != end && std::get<2>(at->first) == i) ? at->second.get() : nullptr;
                if ((p ? p->generation : 0) != g)
                    break;
                // Already drawn, or no entry while the block is at generation 0. The loop goes on,
                // because a new overlay may lie above a picture drawn in an earlier pass.
                if (!p || !p->picture || p->picture->Size() == 0)
                    continue;
                FRef<TFBinary<unsigned char>> pixels = decodeData(p->picture, p->gif, p->png, p->rect);
                p->picture = nullptr;  // each picture is decoded once
                // Without this picture the overlays above it lack what they are laid over, so the
                // block ends here for this pass.
                if (!pixels || pixels->Size() == 0)
                    break;
                FWinRect clip(0, 0, -1, -1);
                m_renderer->PutFrameData(pixels, p->rect, &clip);
                area.left = std::min(area.left, p->rect.left);
                area.top = std::min(area.top, p->rect.top);
                area.right = std::max(area.right, p->rect.right);
                area.bottom = std::max(area.bottom, p->rect.bottom);
                drawn = true;
            }
            it = end;
        }
    }
    return drawn;
}

// Decodes one picture into 32-bit pixels of exactly the block's size, or returns an empty buffer.
// The result is the shared m_blockPixels, which the next call overwrites unless somebody still
// holds a reference to it.
FRef<TFBinary<unsigned char>> FEngineConferenceDecompressor::decodeData(FRef<TFBinary<unsigned char>> picture, bool gif,
                                                                        bool png, FWinRect rect)
{
    FRef<TFBinary<unsigned char>> empty(new TFBinary<unsigned char>());
    const int w = rect.calcWidth(), h = rect.calcHeight();
    // A picture larger than its block is refused before it is decoded.
    FPictureLimits limits;
    limits.maxWidth = w;
    limits.maxHeight = h;
    TFBinary<unsigned char> in;  // a view: the coder only reads it
    in.setData(picture->Data(), picture->Size(), false);
    Pixel* pixels = nullptr;
    int width = 0, height = 0;
    // The coders live as long as the decompressor: a block's picture array
    // is then allocated once, not once a block.
    Coders& c = m_coders;
    // Any picture type other than PNG or GIF is tried as JPEG.
    FEncPicture<Pixel>* coder = png ? static_cast<FEncPicture<Pixel>*>(&c.png)
                                    : gif ? static_cast<FEncPicture<Pixel>*>(&c.gif) : &c.jpeg;
    c.gif.setDecodeLimits(limits);
    c.jpeg.setDecodeLimits(limits);
    c.png.setDecodeLimits(limits);
    // The block buffer of the last pass is reused once the renderer let it go.
    if (!m_blockPixels || m_blockPixels.getRefCount() != 1)
        m_blockPixels = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>());
    if (png) {
        // Straight into the 32-bit form: a palette picture never passes
        // through red, green, blue pixels.
        if (c.png.deserialize32(in, *m_blockPixels) != 0 || c.png.Width() != w || c.png.Height() != h)
            return empty;
        return m_blockPixels;
    }
    if (coder->deserialize(in) != 0 || coder->getData(&pixels) != 0 || !pixels)
        return empty;
    width = coder->Width();
    height = coder->Height();
    // The limits above stop only pictures that are too large. A smaller one has to be refused too,
    // because the conversion reads w × h pixels of three bytes, 196608 for a full block, whatever
    // the coder holds.
    if (width != w || height != h)
        return empty;
    bit24to32(reinterpret_cast<const unsigned char*>(pixels), static_cast<long>(w) * h * 3, *m_blockPixels);
    return m_blockPixels;
}

FRef<TFBinary<unsigned char>> FEngineConferenceDecompressor::bit24to32(const unsigned char* rgb, long count)
{
    FRef<TFBinary<unsigned char>> out(new TFBinary<unsigned char>());
    bit24to32(rgb, count, *out);
    return out;
}

// Count is in bytes, and an incomplete last pixel is dropped: 7 bytes give 2 pixels and 8 bytes of
// output. A buffer that does not own its memory is replaced, never written into.
void FEngineConferenceDecompressor::bit24to32(const unsigned char* rgb, long count, TFBinary<unsigned char>& out)
{
    const long n = count / 3;
    if (n == 0) {
        out.clear();
        return;
    }
    if (out.Size() != n * 4 || !out.OwnsData())
        out.setData(new unsigned char[static_cast<size_t>(n) * 4], n * 4, true);  // every byte written below
    fRgbToScreen32(rgb, static_cast<size_t>(n), out.Data());
}

void FEngineConferenceDecompressor::setImageSize(int width, int height)
{
    if (m_renderer->xRes() != width || m_renderer->yRes() != height)
        m_renderer->Initialize(width, height, FEngineImageColorMode32);
}

// Two little-endian 32-bit integers, x first; further bytes are ignored.
void FEngineConferenceDecompressor::putCursorPosition(FRef<TFBinary<unsigned char>> data)
{
    if (data->Size() < 8)
        return;
    m_renderer->MousePos(FWinCoords{fReadLE32(data->Data()), fReadLE32(data->Data() + 4)});
}

// Hands out the shared thumbnail, a null reference before the first one. The count is read under
// the same lock, so it belongs to the thumbnail returned.
FRef<TFBinary<unsigned char>> FEngineConferenceDecompressor::GetMonitorThumbnail(long* count)
{
    Lock guard(*this);
    if (count)
        *count = static_cast<long>(m_thumbnailCount);
    return m_thumbnail;
}

void FEngineConferenceDecompressor::forceRender(bool force)
{
    {
        Lock guard(*this);
        if (!m_renderPending && !force)
            return;
        // Cleared before render, not after: render sets it again when the pictures must wait for
        // their canvas, and clearing it later would lose that request.
        m_renderPending = false;
    }
    render();
}

}  // namespace FSpace
