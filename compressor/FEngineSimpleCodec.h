#pragma once

// Stream type 0: changed rectangles as zlib frames behind a 68-byte header,
// the cursor as a second kind of message, lock state and clipboard as slots.

#include <pthread.h>

#include <atomic>

#include "FClipboardSplitter.h"
#include "FEncZLib.h"
#include "FEngineCompressor.h"

namespace FSpace {

// Threads: GetNextFrame and GetMonitorThumbnail on the engine's send thread;
// BeginNewVideo, setMonitorByExternalId and ColorMode on the remote-input
// thread; setClipboardData on the clipboard thread. The codec lock guards the
// video, frame number, cursor position and cursor table; m_clipLock guards
// the clipboard version. The two are never held together.
class FEngineSimpleCompressor : public FEngineCompressor {
public:
    // Shapes one video may carry before a new video begins.
    static constexpr int kMaxCursorShapes = 256;

    FEngineSimpleCompressor(FRef<FEngineImageGrabber> grabber, FRef<FClipboardSplitterManager> splitters);
    ~FEngineSimpleCompressor() override;

    FEngineSlotMap getDataForSlots() override;
    FRef<TFBinary<unsigned char>> GetNextFrame() override;
    void BeginNewVideo(int videoId) override;
    void ColorMode(FEngineImageColorMode mode) override;
    FEngineImageColorMode ColorMode() override;
    void setMonitorByExternalId(int id) override;
    void setClipboardData(FRef<TFBinary<unsigned char>> data) override;
    void updateClipboardVersion(unsigned long long version) override;
    int getAvailableColorModes() override { return 60; }
    FRef<FEngineImageGrabber> GetGrabber() override { return m_grabber; }
    FRef<TFBinary<unsigned char>> GetMonitorThumbnail() override;
    void SuggestedViewMode(FEngineDataHeader::SuggestedViewMode mode) override { m_viewMode = mode; }
    FEngineDataHeader::SuggestedViewMode SuggestedViewMode() override
    {
        return static_cast<FEngineDataHeader::SuggestedViewMode>(m_viewMode.load());
    }
    void PauseStream(bool paused) override;
    bool PauseStream() override;
    FList<FGStr<wchar_t>> shutdown() override { return FList<FGStr<wchar_t>>(); }

    // A cursor message, or empty (runs under the codec lock).
    virtual FRef<TFBinary<unsigned char>> GetCursorData();
    int videoId();

private:
    FRef<FEngineImageGrabber> m_grabber;
    int m_videoId = -1;
    int m_frameNumber = 0;
    int m_lastCursorX = -1;
    int m_lastCursorY = -1;
    std::atomic<int> m_viewMode{0};
    FMap<int, FRef<TFBinary<unsigned char>>> m_cursors;  // identifier to compressed shape
    FEncProviderZLib m_zlib;
    std::atomic<int> m_lastLock{0};
    unsigned long long m_clipVersion = 0;  // guarded by m_clipLock
    bool m_paused = false;
    FRef<FClipboardSplitterManager> m_splitters;
    FThreadLock_T<pthread_mutex_t> m_clipLock;
};

// Threads: everything on the session's receiving thread, except the getters
// the user interface reads (isRemoteLocked, ColorMode, VideoLoaded).
class FEngineSimpleDecompressor : public FEngineDecompressor {
public:
    static constexpr int kMaxCursorId = 256;
    static constexpr long kMaxCursorBytes = 1L << 20;

    explicit FEngineSimpleDecompressor(FRef<FEngineImageRenderer> renderer);
    ~FEngineSimpleDecompressor() override;

    void putSlotData(FGStr<wchar_t> name, FRef<TFBinary<unsigned char>> data) override;
    int PutFrame(FRef<TFBinary<unsigned char>> data) override;
    virtual int PutFrame(FEngineSimpleHeader header, FRef<TFBinary<unsigned char>> payload);
    virtual int PutCursor(FEngineSimpleHeader header, FRef<TFBinary<unsigned char>> payload);
    FEngineDataHeader::SuggestedViewMode getSuggestedViewMode() override
    {
        return FEngineDataHeader::SuggestedViewModeDefault;
    }
    bool VideoLoaded() override { return m_loaded.load(); }
    FRef<FEngineImageRenderer> GetRenderer() override { return m_renderer; }
    FRef<TFBinary<unsigned char>> GetMonitorThumbnail(long* out) override;
    FEngineImageColorMode ColorMode() override { return m_renderer->ColorMode(); }
    int getAvailableColorModes() override { return 60; }
    int isRemoteLocked() override { return m_remoteLock.load(); }
    void forceRender(bool) override {}

    int currentVideo();
    // Payloads cut short by a malformed header since the decompressor began.
    int droppedPayloads();
    // Picture size changes followed so far (canvases made), at the pace of
    // FEngineSizePace; its clock.
    long sizeChangesFollowed();
    void sizeClock(FEngineSizePace::Clock clock);

private:
    int refuseFrame(int videoId);

    FRef<FEngineImageRenderer> m_renderer;
    int m_video = -1;
    int m_lastFrame = 0;
    std::atomic<bool> m_loaded{false};
    std::atomic<int> m_remoteLock{0};
    FEncProviderZLib m_zlib;
    FMap<int, FRef<TFBinary<unsigned char>>> m_cursors;
    int m_dropped = 0;
    FEngineSizePace m_sizePace;
    // A video whose first frame announced a size change too soon after the
    // last one; 0 when none.
    int m_deferredVideo = 0;
};

}  // namespace FSpace
