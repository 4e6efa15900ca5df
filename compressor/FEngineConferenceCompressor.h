#pragma once

// Stream type 1, sending side: the screen as 256 × 256 blocks, each a base
// picture (GIF, JPEG or PNG) and up to n - 1 transparent overlays, published
// as slot entries together with the batch counter, cursor, cursor position,
// lock state, clipboard parts and a monitor thumbnail.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "FClipboardSplitter.h"
#include "FEncPictureRgbGif.h"
#include "FEncZLib.h"
#include "FEngineCompressor.h"

namespace FSpace {

// The 56-byte header in front of every image entry.
struct FEngineConferenceHeader {
    static constexpr int kSize = 56;
    enum PictureType : int32_t { PictureJpeg = 1, PictureGif = 2, PicturePng = 4 };

    int32_t pictureType = 0;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    FWinRect block{0, 0, 0, 0};
    int32_t pictureIndex = 0;
    int32_t generation = 0;
    int32_t batch = 0;
    int32_t lastInBatch = 0;
    int32_t colorMode = 0;

    void write(unsigned char* out) const;
    // Reads kSize bytes; the caller has checked that they are there.
    void read(const unsigned char* in);
};

// Threads: getDataForSlots and GetNextFrame on the engine's send thread only;
// frameWaiting from any thread;
// the other operations from the remote-input, clipboard and recording
// threads. The codec lock (this object) guards the block state, batch
// counter, cursor position and sent slots; m_clipLock the clipboard version.
// The two are never held together. The thumbnail members belong to the send
// thread (BeginNewVideo only resets the time, atomically).
class FEngineConferenceCompressor : public FEngineCompressor {
public:
    using Pixel = TFEncColorRgb<unsigned char>;
    // Milliseconds of a steady clock; tests inject their own.
    using Clock = std::function<uint64_t()>;
    static constexpr uint32_t kThumbnailPeriodMs = 12000;

    FEngineConferenceCompressor(FRef<FEngineImageGrabber> grabber, FRef<FClipboardSplitterManager> splitters,
                                int blockWidth, int blockHeight, int overlayLimit);
    ~FEngineConferenceCompressor() override;

    void setClock(Clock clock) { m_clock = std::move(clock); }

    void onRecordStateChanged(bool recording) override;
    // Throws the integer 3 when a picture coder fails or a block buffer is short.
    FEngineSlotMap getDataForSlots() override;
    FRef<TFBinary<unsigned char>> GetNextFrame() override { return FRef<TFBinary<unsigned char>>(); }
    bool frameWaiting() override;
    void BeginNewVideo(int videoId) override;
    void ColorMode(FEngineImageColorMode mode) override;
    FEngineImageColorMode ColorMode() override { return static_cast<FEngineImageColorMode>(m_mode.load()); }
    void setMonitorByExternalId(int id) override;
    void setClipboardData(FRef<TFBinary<unsigned char>> data) override;
    void updateClipboardVersion(unsigned long long version) override;
    int getAvailableColorModes() override { return 56; }
    FRef<FEngineImageGrabber> GetGrabber() override { return m_grabber; }
    FRef<TFBinary<unsigned char>> GetMonitorThumbnail() override;
    void SuggestedViewMode(FEngineDataHeader::SuggestedViewMode mode) override { m_viewMode = mode; }
    FEngineDataHeader::SuggestedViewMode SuggestedViewMode() override
    {
        return static_cast<FEngineDataHeader::SuggestedViewMode>(m_viewMode.load());
    }
    void PauseStream(bool paused) override;
    bool PauseStream() override;
    FList<FGStr<wchar_t>> shutdown() override;

    // Internal steps, public for their tests.
    static FRef<TFBinary<unsigned char>> getSubRectangle(const TFBinary<unsigned char>& buffer, const FWinRect& rect,
                                                         unsigned int stride, const FWinRect& sub);
    bool try256Image(TFBinary<unsigned char>& pixels, std::vector<unsigned char>& indices, std::vector<Pixel>& palette,
                     long& transparentIndex, bool& allKey, TFBinary<unsigned char>* full, int width);
    bool fillMacroblocksIfChanged(TFBinary<unsigned char>& pixels, TFBinary<unsigned char>& full, int width);
    static FRef<TFBinary<unsigned char>> bit32to24(const TFBinary<unsigned char>& pixels);
    // The same into out, whose block is reused when it has the size already;
    // out is left empty when the buffer does not cover the sub-rectangle.
    static void getSubRectangle(const TFBinary<unsigned char>& buffer, const FWinRect& rect, unsigned int stride,
                                const FWinRect& sub, TFBinary<unsigned char>& out);
    // Whether the buffer holds every pixel of the sub-rectangle.
    static bool coversSubRectangle(const TFBinary<unsigned char>& buffer, const FWinRect& rect, unsigned int stride,
                                   const FWinRect& sub);
    // Whether it covers the sub-rectangle with nothing but the key colour (alpha ignored).
    static bool allKeyColour(const TFBinary<unsigned char>& buffer, const FWinRect& rect, unsigned int stride,
                             const FWinRect& sub);

private:
    using Cell = std::pair<int, int>;  // (column, row)

    void block(int column, int row, const FWinRect& grab, unsigned int stride, TFBinary<unsigned char>& diff,
               TFBinary<unsigned char>& full, FEngineSlotMap& out);
    FRef<TFBinary<unsigned char>> getMouseCursor();
    FRef<TFBinary<unsigned char>> getMousePosition();

    std::atomic<int> m_mode{16};
    FRef<FEngineImageGrabber> m_grabber;
    int m_batch = 0;
    int m_overlayLimit;
    int m_blockWidth;
    int m_blockHeight;
    std::atomic<uint32_t> m_thumbTime{0};
    FEncProviderZLib m_zlib;
    FRef<TFBinary<unsigned char>> m_lastThumb;
    int m_width = 0;
    int m_height = 0;
    bool m_haveCursorPos = false;
    FWinCoords m_cursorPos{0, 0};
    std::map<Cell, long> m_overlayCounters;
    std::map<Cell, long> m_generations;
    std::map<Cell, bool> m_lossyBase;
    std::vector<unsigned char> m_macroblocks;
    // Block buffers of the send thread, reused from block to block.
    TFBinary<unsigned char> m_blockPixels;
    TFBinary<unsigned char> m_blockFull;
    std::vector<unsigned char> m_blockRows;
    std::vector<unsigned char> m_blockIndices;
    std::vector<Pixel> m_blockPalette;
    FEngineSlotMap m_sentSlots;
    std::atomic<int> m_viewMode{0};
    std::atomic<int> m_lastLock{0};  // written on the send thread only
    // Written under m_clipLock; frameWaiting reads it without.
    std::atomic<unsigned long long> m_clipVersion{0};
    bool m_paused = false;
    FRef<FClipboardSplitterManager> m_splitters;
    FThreadLock_T<pthread_mutex_t> m_clipLock;
    Clock m_clock;
    // The palette search's hash index: colour to palette position, stamped
    // per block so that it is never cleared.
    std::vector<uint32_t> m_indexKeys;
    std::vector<uint32_t> m_indexStamps;
    std::vector<unsigned char> m_indexValues;
    uint32_t m_stamp = 0;
};

}  // namespace FSpace
