#pragma once

#include "FEngineApplicationFilter.h"
#include "FEngineTypes.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeString.h"

namespace FSpace {

// The sharer's platform layer: capture, monitors, cursor, clipboard and input
// injection. The real one grabs the X11 screen; testing/ holds a scripted one
// that obeys the same contracts.
//
// Threads: a compressor calls it from the engine's send thread, from the
// thread that delivers remote-input commands and from the clipboard thread;
// an implementation accepts calls from all of them at once.
class FEngineImageGrabber {
public:
    virtual ~FEngineImageGrabber() = default;

    // Grows each time the local clipboard changes.
    virtual unsigned long long getClipboardVersion() = 0;
    // The clipboard container of that version; empty if there is none.
    virtual FRef<TFBinary<unsigned char>> getClipboardData(unsigned long long version) = 0;
    // Puts a received container on the local clipboard (a new version).
    virtual void setClipboardData(FRef<TFBinary<unsigned char>> data) = 0;
    virtual int xRes() = 0;
    virtual int yRes() = 0;
    virtual FEngineImageColorMode ColorMode() const = 0;
    virtual void ColorMode(FEngineImageColorMode mode) = 0;
    // True when the picture changed since frame data were last taken.
    virtual bool detectChanges() = 0;
    // False only when the frame calls would neither change nor find anything
    // now: no grab is due, no monitor switch waits, and the pointer position
    // they would read is the one they read last. From any thread, without
    // waiting for the display; true when in doubt.
    virtual bool changesWaiting() { return true; }
    // Bounds of the changed area in picture coordinates (inclusive).
    virtual FWinRect getChangedRectangleBounds() = 0;
    // The next change detection reports the whole picture.
    virtual void Invalidate() = 0;
    virtual int AutoDetectIntervalMs() = 0;
    virtual void AutoDetectIntervalMs(int ms) = 0;
    // Grabs rect (which it may clip to the picture) at 4 bytes a pixel, blue,
    // green, red, alpha, stride pixels a row. Real pixels of the key colour
    // arrive as 0x00FFFFFF. The difference buffer holds the key colour for
    // every pixel equal to the previous grab; the full buffer every pixel.
    // wantDifference and wantFull ask for each; a buffer not asked for, or
    // with nothing to hold, stays empty. The previous grab becomes this one.
    virtual void getFrameData(FWinRect& rect, FRef<TFBinary<unsigned char>>& difference,
                              FRef<TFBinary<unsigned char>>& full, unsigned int& stride, bool wantDifference,
                              bool wantFull, bool third) = 0;
    virtual FRef<TFBinary<unsigned char>> getFrameBufferDirect(FWinRect& rect) = 0;
    virtual int getCurrentScreen() = 0;
    virtual FList<int> GetSessions() = 0;
    virtual int Session() const = 0;
    virtual void Session(int id) = 0;
    virtual void SwitchToActiveSession() = 0;
    // Follows the active desktop or monitor; called before a frame or a
    // thumbnail is taken.
    virtual void SwitchToActiveDesktop() = 0;
    virtual FList<FEngineMonitor> GetMonitors() = 0;
    // Each asks for a switch to a monitor of GetMonitors; false (and no
    // change) when the list does not hold it.
    virtual bool Monitor(FEngineMonitor monitor) = 0;
    virtual bool SetMonitorByExternalId(int id) = 0;
    virtual int ExternalMonitorIdFor(int index) = 0;
    // The raw thumbnail record (408-byte monitor header and a serialized
    // surface) of the desktop scaled into width × height; empty if none.
    virtual FRef<TFBinary<unsigned char>> GetMonitorThumbnail(int width, int height) = 0;
    virtual FRef<TFBinary<unsigned char>> GetMonitorThumbnailImageData(int width, int height) = 0;
    virtual int GetSharedMonitorId() = 0;
    virtual void MouseInput(FEngineMouseData data) = 0;
    virtual FWinCoords TransformCoords(const FWinCoords& coords) = 0;
    virtual void KeyboardInput(FEngineKeybData data) = 0;
    virtual FWinCoords GetMousePos() = 0;
    virtual bool MouseVisible() = 0;
    // The current cursor record; changed is set when the shape differs from
    // the previous call. Empty when there is no cursor.
    virtual FRef<TFBinary<unsigned char>> GetCursorData(bool& changed) = 0;
    virtual void ApplicationFilter(FRef<FEngineApplicationFilter> filter) = 0;
    virtual FRef<FEngineApplicationFilter> ApplicationFilter() = 0;
    virtual void FilterDesktop(bool on) = 0;
    // Non-zero while the sharer's desktop is locked.
    virtual int isLocked() = 0;
    virtual void sendSAS() = 0;
    virtual void sendSpecialKeys(const FGStr<char>& keys) = 0;
    virtual void lockScreen(bool lock) = 0;
    virtual void startTaskManager() = 0;
    // The stream that used the grabber was removed.
    virtual void streamClosed() {}

    FEvent<FEngineImageGrabber, FEngineBeforeTransmitArgs> BeforeTransmit;
    FEvent<FEngineImageGrabber, FEngineChangeDetectedArgs> ChangeDetected;
};

}  // namespace FSpace
