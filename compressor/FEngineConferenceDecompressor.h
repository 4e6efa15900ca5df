#pragma once

// Stream type 1, viewing side: keeps the newest picture of every block,
// decides which belong to the current picture and draws them, base picture
// first and overlays over it.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "FEncPictureRgbGif.h"
#include "FEncPictureRgbJpeg.h"
#include "FEncPictureRgbPng.h"
#include "FEncZLib.h"
#include "FEngineCompressor.h"
#include "FEngineConferenceCompressor.h"

namespace FSpace {

// Threads: putSlotData and forceRender on the session's receiving thread;
// followDueSize on the engine's send thread; sizeDue from any thread;
// GetMonitorThumbnail, isRemoteLocked, VideoLoaded, ColorMode and
// GetRenderer from the user interface. The codec lock (this object) guards the held slots, the block
// table, the batch, size and render state, the thumbnail and its count;
// render holds it for the whole pass and calls Repaint after releasing it.
class FEngineConferenceDecompressor : public FEngineDecompressor {
public:
    static constexpr int kBlockSize = 256;
    static constexpr int kMaxPictureIndex = 4;
    static constexpr long kMaxSideSlotBytes = 1L << 20;  // "CURSOR" and a thumbnail's stored length

    struct PositionInfo {
        virtual ~PositionInfo() = default;
        int32_t column = 0;
        int32_t row = 0;
        int32_t index = 0;
        int32_t generation = 0;
        FWinRect rect{0, 0, 0, 0};
        FRef<TFBinary<unsigned char>> picture;
        bool gif = false;
        bool png = false;
        // The slot whose value is held for this position (see m_held).
        std::wstring slotName;
    };

    explicit FEngineConferenceDecompressor(FRef<FEngineImageRenderer> renderer);
    ~FEngineConferenceDecompressor() override;

    void onRecordStateChanged(bool recording) override;
    void putSlotData(FGStr<wchar_t> name, FRef<TFBinary<unsigned char>> data) override;
    int PutFrame(FRef<TFBinary<unsigned char>>) override { return 0; }
    FEngineDataHeader::SuggestedViewMode getSuggestedViewMode() override
    {
        return FEngineDataHeader::SuggestedViewModeDefault;
    }
    bool VideoLoaded() override { return m_loaded.load(); }
    FRef<FEngineImageRenderer> GetRenderer() override { return m_renderer; }
    FRef<TFBinary<unsigned char>> GetMonitorThumbnail(long* count) override;
    // 0 until the first image slot.
    FEngineImageColorMode ColorMode() override { return static_cast<FEngineImageColorMode>(m_colorMode.load()); }
    int getAvailableColorModes() override { return 56; }
    int isRemoteLocked() override { return m_remoteLock.load(); }
    void forceRender(bool force) override;

    // Image slots refused since the decompressor began (short or out of bounds).
    int refusedSlots();
    // Block entries held.
    long blockEntries();
    // A picture size change that waited for the interval of FEngineSizePace
    // is followed once the interval has passed, and what waited for it drawn.
    // Called from time to time by the engine: a quiet peer sends nothing that
    // would do it otherwise.
    void followDueSize();
    // Whether a size change waits for followDueSize; from any thread.
    bool sizeDue();
    // Picture size changes followed so far (canvases made).
    long sizeChangesFollowed();
    void sizeClock(FEngineSizePace::Clock clock);
    // Slot values held for a recording that begins later: their count and bytes.
    long heldSlots();
    long heldSlotBytes();

private:
    using Key = std::tuple<int, int, int>;  // (row, column, index): the drawing order
    // The newest value of every slot name the codec used, to replay to a
    // recording: each side slot once, each block position once. Names the
    // codec refused or ignored, cleared names and the blocks of a replaced
    // picture size are not kept, so what a peer writes cannot pile up.
    struct Held {
        FRef<TFBinary<unsigned char>> value;
        uint64_t order = 0;  // of first arrival, the replay order
        bool image = false;
        Key block{0, 0, 0};
    };
    using HeldMap = std::unordered_map<std::wstring, Held>;

    void putSlotData(FGStr<wchar_t> name, FRef<TFBinary<unsigned char>> data, bool);
    void imageSlot(const FGStr<wchar_t>& name, FRef<TFBinary<unsigned char>> data);
    bool admissible(const FEngineConferenceHeader& h) const;
    void refuse(const char* why);
    FRef<PositionInfo> getPositionInfo(int column, int row, int index);
    int highestGeneration(int column, int row);
    void render();
    // Under the codec lock: draws every picture not yet drawn; false when nothing was.
    bool drawPass(FWinRect& area);
    // Under the codec lock: makes the canvas of the announced size when it is
    // due and the pace allows.
    void followSize();
    FRef<TFBinary<unsigned char>> decodeData(FRef<TFBinary<unsigned char>> picture, bool gif, bool png, FWinRect rect);
    static FRef<TFBinary<unsigned char>> bit24to32(const unsigned char* rgb, long count);
    // The same into out, whose block is reused when it has the size already.
    static void bit24to32(const unsigned char* rgb, long count, TFBinary<unsigned char>& out);
    void setImageSize(int width, int height);
    // Under the codec lock. Keeps a copy of a slot the codec used; an image
    // slot replaces the one held for its block position.
    void hold(const FGStr<wchar_t>& name, const TFBinary<unsigned char>& data, const Key* block);
    // A cleared name, or every name a wildcard ("IMG:*", "*") matches.
    void dropHeld(const FGStr<wchar_t>& name);
    void dropHeld(HeldMap::iterator at);
    void dropHeldImages();
    void putCursorPosition(FRef<TFBinary<unsigned char>> data);

    std::map<Key, FRef<PositionInfo>> m_blocks;
    int m_highestColumn = 0;
    int m_highestRow = 0;
    HeldMap m_held;
    uint64_t m_heldOrder = 0;
    long m_heldBytes = 0;
    FRef<FEngineImageRenderer> m_renderer;
    int m_latestBatch = 0;
    int m_firstBatch = 0;
    // The newest batch known to be complete: named by "IMGCOUNTER" or by a
    // last-in-batch entry. A picture of such a batch is drawn at the next
    // flush even when it arrives after the batch's last entry, as a late
    // joiner's slot table delivers slots first written in later batches.
    int m_completeBatch = 0;
    bool m_firstDrawn = false;
    bool m_renderPending = false;
    // The picture size of the newest batch, which the block table belongs to,
    // and whether the renderer still has to be made that size.
    int m_width = 0;
    int m_height = 0;
    bool m_sizeDue = false;
    FEngineSizePace m_sizePace;
    FRef<TFBinary<unsigned char>> m_thumbnail;
    int64_t m_thumbnailCount = 0;
    FEncProviderZLib m_zlib;
    std::atomic<bool> m_loaded{false};
    std::atomic<int> m_remoteLock{0};
    std::atomic<int> m_colorMode{0};
    int m_refused = 0;
    // Used by render only, under the codec lock.
    struct Coders {
        FEncPictureRgbGif gif;
        FEncPictureRgbJpeg jpeg{85};
        FEncPictureRgbPng png;
    } m_coders;
    FRef<TFBinary<unsigned char>> m_blockPixels;
};

}  // namespace FSpace
