/*
 * Carries the screen, the cursor and small named slots between sharer and viewer as messages of a
 * 68-byte header and a zlib-packed payload. The compressor takes a difference picture from the
 * grabber, numbers it within a video and appends a cursor message when the pointer moved or
 * changed shape. The decompressor splits a payload into messages again, checks each and hands
 * pixels or cursor to the renderer. Differences build on each other, so a gap makes PutFrame
 * answer the video's id, and passing that id to BeginNewVideo starts afresh at frame 0. The codec
 * lock is taken again by nested calls, so it must be recursive; the clipboard has its own lock.
 */
#include "FEngineSimpleCodec.h"

#include <cstring>
#include <utility>

#include "CNSLog.h"
#include "FPictureLimits.h"

namespace FSpace {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

namespace {

// Works on a copy of the header, so the caller's stays as it was. The total covers header and
// payload: 10 payload bytes give 78.
FRef<TFBinary<unsigned char>> message(const FEngineDataHeader& header, const TFBinary<unsigned char>& payload)
{
    FEngineDataHeader h = header;
    h.totalSize = FEngineDataHeader::kSize + static_cast<int32_t>(payload.Size());
    FRef<TFBinary<unsigned char>> out(new TFBinary<unsigned char>());
    unsigned char* block = out->resize(h.totalSize);
    h.write(block);
    if (payload.Size() > 0)
        std::memcpy(block + FEngineDataHeader::kSize, payload.Data(), static_cast<size_t>(payload.Size()));
    return out;
}

// Puts more behind what out holds, or makes out a new buffer if it was empty. This is how a frame
// and a cursor message travel in one payload.
void appendTo(FRef<TFBinary<unsigned char>>& out, const TFBinary<unsigned char>& more)
{
    if (!out) {
        out = fMakeBytes(more.Data(), more.Size());
        return;
    }
    const long before = out->Size();
    TFBinary<unsigned char> joined;
    unsigned char* block = joined.resize(before + more.Size());
    std::memcpy(block, out->Data(), static_cast<size_t>(before));
    std::memcpy(block + before, more.Data(), static_cast<size_t>(more.Size()));
    out->swap(joined);
}

// Reads the unpacked size from the first four bytes of the packed form, so a size can be refused
// before anything is unpacked. The cast turns a negative value into one above two billion, which
// fails the size checks too.
uint32_t storedLength(const TFBinary<unsigned char>& zlibForm)
{
    return zlibForm.Size() >= 4 ? static_cast<uint32_t>(fReadLE32(zlibForm.Data())) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Compressor

FEngineSimpleCompressor::FEngineSimpleCompressor(FRef<FEngineImageGrabber> grabber,
                                                 FRef<FClipboardSplitterManager> splitters)
    : m_grabber(grabber), m_splitters(splitters)
{
}

// Detaches while the compressor's own members still exist, so a recorder event cannot call into a
// half-destroyed object. The base destructor then finds no recorder.
FEngineSimpleCompressor::~FEngineSimpleCompressor() { Recorder(FRef<FEngineRecorder>()); }

int FEngineSimpleCompressor::videoId()
{
    Lock guard(*this);
    return m_videoId;
}

// Answers an empty reference when neither picture nor cursor has news. The frame number goes up
// only when a difference was really taken, so the viewer sees no gap for quiet rounds.
FRef<TFBinary<unsigned char>> FEngineSimpleCompressor::GetNextFrame()
{
    FRef<TFBinary<unsigned char>> result;
    {
        Lock guard(*this);
        if (m_videoId == -1) {
            m_videoId = NewVideoID();
            m_frameNumber = 0;
        }
        // Must come before change detection, so that changes and pixels are taken from the desktop
        // now active.
        m_grabber->SwitchToActiveDesktop();
        if (m_grabber->detectChanges()) {
            FWinRect rect = m_grabber->getChangedRectangleBounds();
            FRef<TFBinary<unsigned char>> difference, full;
            unsigned int stride = 0;
            m_grabber->getFrameData(rect, difference, full, stride, true, false, false);
            if (difference && difference->Size() > 0) {
                FEngineDataHeader header;
                header.videoId = m_videoId;
                header.viewMode = m_viewMode.load();
                header.frameNumber = m_frameNumber++;
                header.width = m_grabber->xRes();
                header.height = m_grabber->yRes();
                // Read after getFrameData, which may have clipped the rectangle; the viewer checks
                // the payload size against it.
                header.rect = rect;
                header.colorMode = m_grabber->ColorMode();
                TFBinary<unsigned char> packed;
                // If packing fails, the frame still goes out, with an empty payload. Its stored
                // length of 0 cannot match the rectangle, so the viewer refuses it and asks for a
                // new video.
                if (m_zlib.encode(difference->Data(), difference->Size(), packed) != 0)
                    packed.clear();
                result = message(header, packed);
            }
        }
        FRef<TFBinary<unsigned char>> cursor = GetCursorData();
        if (cursor && cursor->Size() > 0)
            appendTo(result, *cursor);
    }
    // Done after the codec lock is released, and also when the result is empty.
    writeChannelData(FEngineRecordHeader::CompressorSimple, result);
    return result;
}

// Sends a shape in full once per video and by its number afterwards. Nothing is sent while both
// shape and position stay the same.
FRef<TFBinary<unsigned char>> FEngineSimpleCompressor::GetCursorData()
{
    Lock guard(*this);
    bool changed = false;
    FRef<TFBinary<unsigned char>> shape = m_grabber->GetCursorData(changed);
    if (!shape || shape->Size() == 0)
        return FRef<TFBinary<unsigned char>>();
    const FWinCoords pos = m_grabber->GetMousePos();
    if (!changed && pos.x == m_lastCursorX && pos.y == m_lastCursorY)
        return FRef<TFBinary<unsigned char>>();
    TFBinary<unsigned char> packed;
    if (m_zlib.encode(shape->Data(), shape->Size(), packed) != 0)
        packed.clear();
    // A shape already sent in this video goes as its identifier alone.
    int id = 0;
    // Packed bytes are compared, not raw ones, which relies on equal shapes packing to equal
    // bytes.
    for (long i = 0; i < m_cursors.getCount(); ++i) {
        const TFBinary<unsigned char>& known = *m_cursors[i].value;
        if (known.Size() == packed.Size() &&
            (packed.Size() == 0 || std::memcmp(known.Data(), packed.Data(), static_cast<size_t>(packed.Size())) == 0)) {
            id = m_cursors[i].key;
            break;
        }
    }
    TFBinary<unsigned char> payload;
    if (id != 0) {
        // The viewer tells the two kinds apart by size: up to 4 bytes is a reference, more is a
        // shape, as a packed shape has 4 length bytes before its data. It looks the number up from
        // the header, not from these bytes.
        unsigned char ref[4];
        fWriteLE32(ref, id);
        payload.assign(ref, 4);
    } else {
        // A full list is emptied by starting a new video, so this must run before the id is chosen
        // and before the header takes the video id.
        if (m_cursors.getCount() >= kMaxCursorShapes)
            BeginNewVideo(-1);
        // Shapes are never removed singly, so count + 1 is free: with 3 known the next is 4, and
        // after a new video it is 1 again.
        id = static_cast<int>(m_cursors.getCount()) + 1;
        m_cursors.add(id, fMakeBytes(packed.Data(), packed.Size()));
        payload.swap(packed);
    }
    m_lastCursorX = pos.x;
    m_lastCursorY = pos.y;
    FEngineDataHeader header;
    header.videoId = m_videoId;
    header.cursorX = pos.x;
    header.cursorY = pos.y;
    header.cursorId = id;
    // A non-zero kind makes the viewer treat the message as a cursor, not as a picture.
    header.kind = 1;
    return message(header, payload);
}

// Collects what changed since the last call: the lock state as 4 bytes, and the clipboard split
// into its slots. An unchanged state adds nothing.
FEngineSlotMap FEngineSimpleCompressor::getDataForSlots()
{
    FEngineSlotMap out;
    const int locked = m_grabber->isLocked();
    if (locked != m_lastLock.load()) {
        m_lastLock = locked;
        unsigned char value[4];
        fWriteLE32(value, locked);
        out.add(FGStr<wchar_t>(L"DESKTOPLOCKED"), fMakeBytes(value, 4));
    }
    Lock guard(m_clipLock);
    const unsigned long long version = m_grabber->getClipboardVersion();
    if (version > m_clipVersion) {
        FRef<TFBinary<unsigned char>> container = m_grabber->getClipboardData(version);
        if (container && container->Size() > 0 && m_splitters) {
            FRef<FClipboardSplitter> splitter = m_splitters->createClipboardSplitter(L"CLIPBOARDBINARY");
            FEngineSlotMap parts = splitter->split(container);
            for (long i = 0; i < parts.getCount(); ++i)
                out.add(parts[i].key, parts[i].value);
        }
        // Moved on even when the container was empty, so the same version is not asked for again.
        m_clipVersion = version;
    }
    return out;
}

// Starts a new video if the named one is still current; -1 forces it. If two requests name video
// 5, the first replaces it and the second no longer matches, so one gap does not cause two
// restarts.
void FEngineSimpleCompressor::BeginNewVideo(int videoId)
{
    Lock guard(*this);
    if (videoId != -1 && videoId != m_videoId)
        return;
    m_videoId = NewVideoID();
    m_frameNumber = 0;
    // The first frame of a video has to cover the whole picture, as the viewer has nothing valid
    // to put a difference on.
    m_grabber->Invalidate();
    // A viewer that joins with this video knows no shapes, so each must be sent in full again.
    m_cursors.removeAll();
}

void FEngineSimpleCompressor::ColorMode(FEngineImageColorMode mode) { m_grabber->ColorMode(mode); }

FEngineImageColorMode FEngineSimpleCompressor::ColorMode() { return m_grabber->ColorMode(); }

void FEngineSimpleCompressor::setMonitorByExternalId(int id)
{
    Lock guard(*this);
    m_grabber->SetMonitorByExternalId(id);
    // Frames of the old monitor are no base for differences of the new one.
    BeginNewVideo(-1);
}

// Storing the data and noting the resulting version happen under one lock. Otherwise
// getDataForSlots could run in between, take the received clipboard for a local change and send it
// back.
void FEngineSimpleCompressor::setClipboardData(FRef<TFBinary<unsigned char>> data)
{
    Lock guard(m_clipLock);
    m_grabber->setClipboardData(data);
    updateClipboardVersion(m_grabber->getClipboardVersion());
}

// Marks a version as already handled. setClipboardData calls it with the clipboard lock held, so
// that lock must be recursive as well.
void FEngineSimpleCompressor::updateClipboardVersion(unsigned long long version)
{
    Lock guard(m_clipLock);
    m_clipVersion = version;
}

FRef<TFBinary<unsigned char>> FEngineSimpleCompressor::GetMonitorThumbnail()
{
    Lock guard(*this);
    m_grabber->SwitchToActiveDesktop();
    return m_grabber->GetMonitorThumbnail(160, 120);
}

void FEngineSimpleCompressor::PauseStream(bool paused)
{
    Lock guard(*this);
    m_paused = paused;
    // The picture may have changed much during the pause, so the next detection reports all of it.
    if (!paused)
        m_grabber->Invalidate();
}

bool FEngineSimpleCompressor::PauseStream()
{
    Lock guard(*this);
    return m_paused;
}

// ---------------------------------------------------------------------------
// Decompressor

FEngineSimpleDecompressor::FEngineSimpleDecompressor(FRef<FEngineImageRenderer> renderer) : m_renderer(renderer) {}

FEngineSimpleDecompressor::~FEngineSimpleDecompressor() { Recorder(FRef<FEngineRecorder>()); }

int FEngineSimpleDecompressor::currentVideo()
{
    Lock guard(*this);
    return m_video;
}

// Counts payloads cut short by a malformed header. Frames refused for a gap or a wrong size are
// not included.
int FEngineSimpleDecompressor::droppedPayloads()
{
    Lock guard(*this);
    return m_dropped;
}

long FEngineSimpleDecompressor::sizeChangesFollowed()
{
    Lock guard(*this);
    return m_sizePace.followedChanges();
}

// Replaces the time source that decides when a size change may be followed.
void FEngineSimpleDecompressor::sizeClock(FEngineSizePace::Clock clock)
{
    Lock guard(*this);
    m_sizePace.clock(std::move(clock));
}

// Answers 0 when all is well, else the id of the video to be replaced. With several frames in one
// payload the last one decides: after a refusal, later differences are refused too, until a frame
// 0 puts things right.
int FEngineSimpleDecompressor::PutFrame(FRef<TFBinary<unsigned char>> data)
{
    writeChannelData(FEngineRecordHeader::CompressorSimple, data);
    if (!data)
        return 0;
    Lock guard(*this);
    int result = 0;
    const unsigned char* at = data->Data();
    long left = data->Size();
    while (left >= FEngineDataHeader::kSize) {
        FEngineSimpleHeader header;
        header.read(at);  // exactly 68 bytes
        // A header that cannot be taken apart ends the payload: what follows
        // has no trustworthy boundary.
        if (header.headerSize != FEngineDataHeader::kSize || header.totalSize < FEngineDataHeader::kSize ||
            header.totalSize > left) {
            // Only the first case is logged, so a broken stream cannot flood the log; the counter
            // still goes up each time.
            if (m_dropped++ == 0)
                CNSLog("simple screen stream: malformed message header (header size %d, total size %d, %ld bytes "
                       "left); rest of payload dropped",
                       header.headerSize, header.totalSize, left);
            break;
        }
        FRef<TFBinary<unsigned char>> payload =
            fMakeBytes(at + FEngineDataHeader::kSize, header.totalSize - FEngineDataHeader::kSize);
        if (header.kind != 0)
            PutCursor(header, payload);
        else
            result = PutFrame(header, payload);
        // The total was checked to be at least 68, so the loop moves forward each time and ends.
        at += header.totalSize;
        left -= header.totalSize;
    }
    return result;
}

// Forgets the current video, so further differences are refused until a frame 0 arrives. Answering
// the id is what asks for a new video.
int FEngineSimpleDecompressor::refuseFrame(int videoId)
{
    m_video = -1;
    m_loaded = false;
    return videoId;
}

int FEngineSimpleDecompressor::PutFrame(FEngineSimpleHeader header, FRef<TFBinary<unsigned char>> payload)
{
    Lock guard(*this);
    if (header.frameNumber != 0 && m_deferredVideo != 0 && header.videoId == m_deferredVideo) {
        // Frames of a video whose size change waits: dropped until it may be
        // followed, then a new video is asked for, whose first frame makes it.
        if (!m_sizePace.due())
            return 0;
        m_deferredVideo = 0;
        return refuseFrame(header.videoId);
    }
    if (header.frameNumber != 0) {
        // Each frame changes the one before it: after frame 7 of video 3, only frame 8 of video 3
        // fits. Frame 9 would answer 3. Frame 0 skips this test, as it needs no predecessor.
        if (header.videoId != m_video || header.frameNumber != m_lastFrame + 1)
            return refuseFrame(header.videoId);
    }
    // A frame that cannot be drawn exactly is a gap: the viewer asks for a
    // new video rather than drawing a picture from a wrong buffer.
    const FWinRect& r = header.rect;
    // Bounds are inclusive, so in a picture 640 wide the largest right edge is 639.
    const bool inside = r.left >= 0 && r.left <= r.right && r.right < header.width && r.top >= 0 &&
                        r.top <= r.bottom && r.bottom < header.height &&
                        FPictureLimits().admits(header.width, header.height);
    if (!inside)
        return refuseFrame(header.videoId);
    // Four bytes a pixel, so 10 × 10 pixels need 400 bytes. The product is formed in 64 bits so
    // that large sizes do not overflow.
    const uint64_t expected = static_cast<uint64_t>(r.calcWidth()) * static_cast<uint64_t>(r.calcHeight()) * 4;
    if (!payload || storedLength(*payload) != expected)
        return refuseFrame(header.videoId);
    TFBinary<unsigned char> pixels;
    // The stored length is only what the sender claims, so the unpacked size is compared as well.
    if (m_zlib.decode(payload->Data(), payload->Size(), pixels) != 0 ||
        static_cast<uint64_t>(pixels.Size()) != expected)
        return refuseFrame(header.videoId);
    // State moves on only here, after the pixels are known to be complete.
    if (header.frameNumber != 0) {
        m_lastFrame = header.frameNumber;
    } else {
        const auto mode = static_cast<FEngineImageColorMode>(header.colorMode);
        // A new video of the size and mode shown draws over the canvas it
        // has: its first frame covers the whole picture.
        if (m_renderer->xRes() != header.width || m_renderer->yRes() != header.height ||
            m_renderer->ColorMode() != mode) {
            if (!m_sizePace.due()) {
                // Nothing of it is drawn meanwhile; without a frame of it
                // later, the engine asks for a video as it does for any
                // viewer that shows none.
                m_deferredVideo = header.videoId;
                m_video = -1;
                m_loaded = false;
                return 0;
            }
            m_sizePace.followed();
            m_renderer->Initialize(header.width, header.height, mode);
        }
        // A video that is now being drawn takes the place of one whose size change was waiting.
        m_deferredVideo = 0;
        m_video = header.videoId;
        m_lastFrame = 0;
        m_loaded = true;
    }
    FRef<TFBinary<unsigned char>> drawn(new TFBinary<unsigned char>());
    drawn->swap(pixels);
    // Unchanged pixels hold the key colour, which this call leaves transparent, so the earlier
    // picture shows through. The opaque variant would paint over it.
    m_renderer->PutFrameData(drawn, header.rect, nullptr);
    return 0;
}

// Answers 0 in every case: a cursor that cannot be used is dropped and does not cost a new video.
int FEngineSimpleDecompressor::PutCursor(FEngineSimpleHeader header, FRef<TFBinary<unsigned char>> payload)
{
    Lock guard(*this);
    FRef<TFBinary<unsigned char>> shape;
    if (payload && payload->Size() > 4) {
        if (payload->Size() > kMaxCursorBytes)
            return 0;
        // The id range limits how many shapes are kept, and the two size tests limit both packed
        // and unpacked bytes.
        if (header.cursorId < 1 || header.cursorId > kMaxCursorId || storedLength(*payload) > kMaxCursorBytes)
            return 0;
        // Kept in packed form, so each later reference unpacks it again.
        m_cursors.add(header.cursorId, payload);
        shape = payload;
    } else {
        shape = m_cursors.Item(header.cursorId, FRef<TFBinary<unsigned char>>());
    }
    // A reference to a shape that never arrived changes neither position nor cursor.
    if (!shape)
        return 0;
    FRef<TFBinary<unsigned char>> unpacked(new TFBinary<unsigned char>());
    if (m_zlib.decode(shape->Data(), shape->Size(), *unpacked) != 0)
        unpacked->clear();
    m_renderer->MousePos(FWinCoords{header.cursorX, header.cursorY});
    m_renderer->PutCursorData(unpacked);
    return 0;
}

// Handles the lock state alone and leaves other slots untouched. Fewer than 4 bytes count as not
// locked.
void FEngineSimpleDecompressor::putSlotData(FGStr<wchar_t> name, FRef<TFBinary<unsigned char>> data)
{
    if (!(name == L"DESKTOPLOCKED") || !data)
        return;
    if (data->Size() >= 4) {
        m_remoteLock = fReadLE32(data->Data());
        // Acts on the caller's own buffer, not on a copy.
        fDropFront(*data, 4);
    } else {
        m_remoteLock = 0;
    }
}

// The answer is empty whatever the state; out may be null and is otherwise set to 1.
FRef<TFBinary<unsigned char>> FEngineSimpleDecompressor::GetMonitorThumbnail(long* out)
{
    if (out)
        *out = 1;
    return FRef<TFBinary<unsigned char>>();
}

}  // namespace FSpace
