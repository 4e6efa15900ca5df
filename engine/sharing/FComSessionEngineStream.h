#pragma once

// The two kinds of stream of the engine: the local stream (what this client
// shares) and a remote stream (what another participant shares, decoded and
// drawn here). Both are held by FRef and keep their engine alive.

#include <atomic>
#include <string>

#include "FComSessionEngineDataHeader.h"
#include "FEngineCompressor.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"

namespace FSpace {

class FComSessionEngine;

// The steady clock in milliseconds: the engine's one time base.
long long engineSteadyMs();

// Whether text (null: no) begins with prefix.
bool engineBeginsWith(const wchar_t* text, const wchar_t* prefix);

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

    // A remote-input command from clientId ("MI:10:20:1" and the like; a null
    // text counts as empty), carried out as far as the sender's control
    // permission allows. Called on the receiving thread only; malformed or
    // refused commands are dropped without answer.
    void ProcessCommand(int clientId, const char* text);
    void ProcessCommand(int clientId, FGStr<char> word, const FArray<FGStr<char>>& args);
    // Commands handed to ProcessCommand so far, obeyed or not.
    long CommandsReceived() const { return m_commands.load(); }
    // Whether a picture of this stream went out; markPictureSent is true
    // only for the first.
    bool PictureSent() const { return m_pictureSent.load(); }
    bool markPictureSent() { return !m_pictureSent.exchange(true); }

private:
    bool controlAllowed(int clientId);
    void pointerCommand(int clientId, const FArray<FGStr<char>>& args);
    void specialCommand(int clientId, const FArray<FGStr<char>>& args);

    FRef<FEngineImageGrabber> m_grabber;
    FRef<FEngineCompressor> m_compressor;
    FEngineKey m_key;
    FReference<FComSessionEngine> m_engine;
    bool m_doubleClickPending = false;
    FWinCoords m_lastLeftPress{0, 0};
    std::atomic<long> m_commands{0};
    std::atomic<bool> m_pictureSent{false};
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
    // Commands to the sharer, sent on the caller's thread.
    // Asks the sharer to start the video with this id again.
    void RequestNewVideo(int id);
    // Whether a new video should be asked for at nowMs: none has shown for
    // waitMs since the stream was made, a video last showed or the last ask.
    // Called on the engine's send thread.
    bool NewVideoDue(long long nowMs, long long waitMs);
    void setMonitorId(int id);
    // Also noted as requested until the pictures carry the mode.
    void ColorMode(FEngineImageColorMode mode);
    // The requested mode until the decompressor reports it, then the decompressor's.
    FEngineImageColorMode ColorMode();

    // Button bits of a pointer command; 8 marks the second press of a double click.
    enum MouseButton : int { MouseLeft = 1, MouseOther = 2, MouseRight = 4, MouseDoubleClick = 8 };
    // Sent whether or not the sharer obeys; the result tells whether it will
    // (false without a session, and then nothing is sent).
    bool SendMouseInput(int x, int y, MouseButton buttons);
    bool SendMouseInput(int x, int y, int wheel);
    void SendKeybInput(short virtualKey, bool up, short scanCode, bool extended);
    void SendUnicodeInput(unsigned short character);
    void SendAltTab();
    void SendCtrlEsc();
    void SendCtrlAltDel();
    // Whether this client may control the sharer's desktop now.
    bool IsMouseInputAllowed();
    // Whether the engine's tunnel takes more data now.
    bool canSendMousemove();
    // Starts a clipboard transfer to the sharer.
    void sendClipboardData(FRef<TFBinary<unsigned char>> data);

    int SuggestedViewMode() const { return m_suggestedViewMode.load(); }
    void SuggestedViewMode(int mode) { m_suggestedViewMode.store(mode); }

    FEvent<FComSessionEngineRemoteStream, SuggestedViewChangedArg> SuggestedViewChanged{true};

private:
    void send(const std::string& text);
    bool pointerSent(const std::string& text);

    FRef<FEngineDecompressor> m_decompressor;
    FRef<FEngineImageRenderer> m_renderer;
    FEngineKey m_key;
    FReference<FComSessionEngine> m_engine;
    std::atomic<int> m_requestedColorMode{0};
    std::atomic<int> m_suggestedViewMode{0};
    long long m_quietSinceMs;  // the send thread's after construction
};

}  // namespace FSpace
