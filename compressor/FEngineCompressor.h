#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "FEngineImageGrabber.h"
#include "FEngineImageRenderer.h"
#include "FEngineRecordingBase.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

using FEngineSlotMap = FMap<FGStr<wchar_t>, FRef<TFBinary<unsigned char>>>;

// The sharer's side of a screen codec. The FThreadLock_T base is the codec
// lock (recursive): it may be held while the recording lock is taken, never
// the reverse.
class FEngineCompressor : public FEngineRecordingBase, public FThreadLock_T<pthread_mutex_t> {
public:
    ~FEngineCompressor() override = default;

    // Slot entries to publish now.
    virtual FEngineSlotMap getDataForSlots() = 0;
    // Channel data of the next frame; empty when nothing is due.
    virtual FRef<TFBinary<unsigned char>> GetNextFrame() = 0;
    // False only when getDataForSlots and GetNextFrame would give nothing
    // now; from any thread, true when in doubt.
    virtual bool frameWaiting() { return true; }
    // -1 stands for the current video.
    virtual void BeginNewVideo(int videoId) = 0;
    virtual void ColorMode(FEngineImageColorMode mode) = 0;
    virtual FEngineImageColorMode ColorMode() = 0;
    virtual void setMonitorByExternalId(int id) = 0;
    virtual void setClipboardData(FRef<TFBinary<unsigned char>> data) = 0;
    virtual void updateClipboardVersion(unsigned long long version) = 0;
    virtual int getAvailableColorModes() = 0;
    virtual FRef<FEngineImageGrabber> GetGrabber() = 0;
    virtual FRef<TFBinary<unsigned char>> GetMonitorThumbnail() = 0;
    virtual void SuggestedViewMode(FEngineDataHeader::SuggestedViewMode mode) = 0;
    virtual FEngineDataHeader::SuggestedViewMode SuggestedViewMode() = 0;
    virtual void PauseStream(bool paused) = 0;
    virtual bool PauseStream() = 0;
    // Names of the slots published, for the engine to clear.
    virtual FList<FGStr<wchar_t>> shutdown() = 0;

    // A video identifier unique within the process; the first is 1.
    static int NewVideoID();
};

// How often a viewer follows a peer's picture size changes: each one
// allocates and fills a canvas, so a peer announcing another size with every
// small message would cost the viewer far more than the peer. A change that
// comes sooner waits until the interval has passed. The clock (steady
// milliseconds) can be replaced; not locked: its decompressor's lock guards it.
class FEngineSizePace {
public:
    static constexpr int64_t kIntervalMs = 1000;
    using Clock = std::function<int64_t()>;

    // A change may be followed now.
    bool due() const { return m_count == 0 || now() - m_lastMs >= kIntervalMs; }
    void followed()
    {
        m_lastMs = now();
        ++m_count;
    }
    long followedChanges() const { return m_count; }
    void clock(Clock clock) { m_clock = std::move(clock); }

private:
    int64_t now() const;

    Clock m_clock;
    int64_t m_lastMs = 0;
    long m_count = 0;
};

// The viewer's side of a screen codec. The FThreadLock_T base is the codec lock
// (recursive): it may be held while the recording lock is taken, never the
// reverse.
class FEngineDecompressor : public FEngineRecordingBase, public FThreadLock_T<pthread_mutex_t> {
public:
    ~FEngineDecompressor() override = default;

    virtual void putSlotData(FGStr<wchar_t> name, FRef<TFBinary<unsigned char>> data) = 0;
    // 0, or the video identifier whose restart the viewer must request.
    virtual int PutFrame(FRef<TFBinary<unsigned char>> data) = 0;
    virtual FEngineDataHeader::SuggestedViewMode getSuggestedViewMode() = 0;
    virtual bool VideoLoaded() = 0;
    virtual FRef<FEngineImageRenderer> GetRenderer() = 0;
    virtual FRef<TFBinary<unsigned char>> GetMonitorThumbnail(long* out) = 0;
    virtual FEngineImageColorMode ColorMode() = 0;
    virtual int getAvailableColorModes() = 0;
    virtual int isRemoteLocked() = 0;
    virtual void forceRender(bool force) = 0;
};

}  // namespace FSpace
