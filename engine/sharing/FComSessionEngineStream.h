#pragma once

// The two kinds of stream of the engine: the local stream (what this client
// shares) and a remote stream (what another participant shares, decoded and
// drawn here). Both are held by FRef and keep their engine alive.

#include <atomic>

#include "FComSessionEngineDataHeader.h"
#include "FEngineCompressor.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"

namespace FSpace {

class FComSessionEngine;

// Threads: the members are set at construction and not changed; the engine
// reads them from its send thread and the command path.
class FComSessionEngineStream {
public:
    FComSessionEngineStream(FRef<FEngineImageGrabber> grabber, FRef<FEngineCompressor> compressor,
                            const FEngineKey& key, FReference<FComSessionEngine> engine);
    // Switches the grabber's change detection off first.
    ~FComSessionEngineStream();
    FComSessionEngineStream(const FComSessionEngineStream&) = delete;
    FComSessionEngineStream& operator=(const FComSessionEngineStream&) = delete;

    FRef<FEngineImageGrabber> Grabber() const { return m_grabber; }
    FRef<FEngineCompressor> Compressor() const { return m_compressor; }
    const FEngineKey& Key() const { return m_key; }

    // A remote-input command from clientId. Carrying commands out belongs to
    // the remote-input commands; until they exist a command changes nothing
    // here, and is counted so that its delivery can be seen.
    void ProcessCommand(int clientId, const char* text);
    long CommandsReceived() const { return m_commands.load(); }

private:
    FRef<FEngineImageGrabber> m_grabber;
    FRef<FEngineCompressor> m_compressor;
    FEngineKey m_key;
    FReference<FComSessionEngine> m_engine;
    bool m_doubleClickPending = false;
    FWinCoords m_lastLeftPress{0, 0};
    std::atomic<long> m_commands{0};
};

// Threads: ProcessData and ProcessSlotData run on the session's receiving
// thread; GetKey and the mode accessors from any thread.
class FComSessionEngineRemoteStream {
public:
    struct SuggestedViewChangedArg {
        int mode = 0;
    };

    // Sets the renderer's render mode to 1.
    FComSessionEngineRemoteStream(FRef<FEngineDecompressor> decompressor, FRef<FEngineImageRenderer> renderer,
                                  const FEngineKey& key, FReference<FComSessionEngine> engine);
    ~FComSessionEngineRemoteStream();
    FComSessionEngineRemoteStream(const FComSessionEngineRemoteStream&) = delete;
    FComSessionEngineRemoteStream& operator=(const FComSessionEngineRemoteStream&) = delete;

    FEngineKey GetKey() const { return m_key; }
    FRef<FEngineDecompressor> Decompressor() const { return m_decompressor; }
    FRef<FEngineImageRenderer> Renderer() const { return m_renderer; }

    // The codec slot name (may be empty) and its bytes to the decompressor.
    void ProcessSlotData(FGStr<wchar_t> name, FRef<TFBinary<unsigned char>> data);
    // One channel frame to the decompressor; a refused frame asks the sharer
    // for a new video.
    void ProcessData(FRef<TFBinary<unsigned char>> data);
    // Asks the sharer to start the video with this id again.
    void RequestNewVideo(int id);

    int SuggestedViewMode() const { return m_suggestedViewMode.load(); }
    void SuggestedViewMode(int mode) { m_suggestedViewMode.store(mode); }

    FEvent<FComSessionEngineRemoteStream, SuggestedViewChangedArg> SuggestedViewChanged{true};

private:
    FRef<FEngineDecompressor> m_decompressor;
    FRef<FEngineImageRenderer> m_renderer;
    FEngineKey m_key;
    FReference<FComSessionEngine> m_engine;
    std::atomic<int> m_requestedColorMode{0};
    std::atomic<int> m_suggestedViewMode{0};
};

}  // namespace FSpace
