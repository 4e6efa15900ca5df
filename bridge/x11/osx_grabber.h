// The sharer's screen grabber on X11. It never scans the screen: XDamage on
// the root (raw rectangles) and top-level window moves grow an invalid
// rectangle, and each grab captures only that part of the shared monitor,
// blacks out what the application filter does not share, trims it against a
// back buffer of what the viewers have and hands out the changed pixels,
// with the key colour for unchanged ones in the difference picture.
//
// Threads: the frame calls (SwitchToActiveDesktop, detectChanges,
// getChangedRectangleBounds, getFrameData, GetCursorData) come from one
// engine thread at a time; everything else from any thread. Damage, window
// moves and screen changes arrive on the X event thread. m_imageLock guards
// the current image, m_monitorLock the back buffer and the current and
// pending monitor; both are held only to copy or swap references. The
// filter's lock is held around the window list, the capture, the marker
// update and the erase, never while waiting for the event thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FEngineImageGrabber.h"
#include "FTypeThread.h"
#include "FX11ScreenCapture.h"
#include "GrabbedImageData.h"
#include "Tal_system_pasteboard.h"
#include "active_displays.h"

namespace FSpace {

class FOCApplicationFilter;
class FX11EventThread;
class FX11GrabberInput;

// Process-wide grab pacing, in milliseconds.
class FGrabberPrefs {
public:
    static int64_t deferGrab() { return s_deferGrabAlways.load(); }
    static int64_t deferGrabWhenMouseButtonDown() { return s_deferGrabWhenBtnPressed.load(); }
    // A value of 0 or less leaves that setting as it is.
    static void deferGrab(int64_t always, int64_t whenMouseButtonDown);

private:
    static std::atomic<int64_t> s_deferGrabAlways;
    static std::atomic<int64_t> s_deferGrabWhenBtnPressed;
};

struct FGrabberInvalidatedArgs {};
struct FGrabberReconfiguredArgs {};

class osx_grabber : public FEngineImageGrabber, public FThreadLock_T<pthread_mutex_t> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // filter: the sharing session's filter (none: nothing is shared);
    // displayName: the X display (empty: $DISPLAY). The X event thread is the
    // filter's window list's when it has one, else one of the grabber's own.
    explicit osx_grabber(std::shared_ptr<FOCApplicationFilter> filter, const std::string& displayName = "");
    ~osx_grabber() override;

    // Ends the damage and move tracking (sharing stopped).
    void stop_screen_refresh();

    unsigned long long getClipboardVersion() override;
    FRef<TFBinary<unsigned char>> getClipboardData(unsigned long long version) override;
    void setClipboardData(FRef<TFBinary<unsigned char>> data) override;
    int xRes() override;
    int yRes() override;
    FEngineImageColorMode ColorMode() const override { return m_colorMode.load(); }
    void ColorMode(FEngineImageColorMode mode) override { m_colorMode.store(mode); }
    bool detectChanges() override;
    bool changesWaiting() override;
    FWinRect getChangedRectangleBounds() override;
    void Invalidate() override;
    int AutoDetectIntervalMs() override { return 0; }
    void AutoDetectIntervalMs(int) override {}
    void getFrameData(FWinRect& rect, FRef<TFBinary<unsigned char>>& difference, FRef<TFBinary<unsigned char>>& full,
                      unsigned int& width, bool wantDifference, bool wantFull, bool third) override;
    FRef<TFBinary<unsigned char>> getFrameBufferDirect(FWinRect&) override { return {}; }
    int getCurrentScreen() override { return 0; }
    FList<int> GetSessions() override { return {}; }
    int Session() const override { return 0; }
    void Session(int) override {}
    void SwitchToActiveSession() override;
    void SwitchToActiveDesktop() override;
    FList<FEngineMonitor> GetMonitors() override;
    bool Monitor(FEngineMonitor monitor) override;
    bool SetMonitorByExternalId(int id) override;
    int ExternalMonitorIdFor(int id) override { return m_displays.get_external_monitor_id(id); }
    FRef<TFBinary<unsigned char>> GetMonitorThumbnail(int width, int height) override;
    FRef<TFBinary<unsigned char>> GetMonitorThumbnailImageData(int width, int height) override;
    int GetSharedMonitorId() override;
    void MouseInput(FEngineMouseData data) override;
    FWinCoords TransformCoords(const FWinCoords& coords) override;
    void KeyboardInput(FEngineKeybData data) override;
    FWinCoords GetMousePos() override;
    bool MouseVisible() override { return true; }
    FRef<TFBinary<unsigned char>> GetCursorData(bool& changed) override;
    void ApplicationFilter(FRef<FEngineApplicationFilter> filter) override;
    FRef<FEngineApplicationFilter> ApplicationFilter() override { return {}; }
    void FilterDesktop(bool) override {}
    int isLocked() override { return 0; }
    void sendSAS() override;
    void sendSpecialKeys(const FGStr<char>& keys) override;
    void lockScreen(bool) override {}
    void startTaskManager() override {}
    void streamClosed() override;

    // Raised on the X event thread after each Invalidate.
    FEvent<osx_grabber, FGrabberInvalidatedArgs> Invalidated;
    // Raised on the X event thread after each screen change.
    FEvent<osx_grabber, FGrabberReconfiguredArgs> Reconfigured;

    // Tests and benchmarks.
    void setClockForTests(Clock clock);
    active_displays& displays() { return m_displays; }
    display_update_info& updates() { return m_updates; }
    // Whether the X event thread and the capture connection are up.
    bool connected() const { return m_events != nullptr && m_capture.alive(); }
    // Damage rectangles received so far.
    uint64_t damageCount() const { return m_damageCount.load(); }
    // Waits until the event thread has handled what the server sent so far.
    bool syncEvents();

    // The frame of rect (relative to the image's monitor) from a grab:
    // fills the pictures asked for and updates the back buffer's compared
    // pixels; false, with nothing changed, for an empty request.
    // backReplaced (when given) may come back true: then the back buffer's
    // pixels were only compared, not updated, and the grab's own pixels are
    // the new back buffer (the caller installs them).
    static bool prepare_frame(process::grabbed_argb_image_data& image, const FWinRect& rect,
                              FRef<TFBinary<unsigned char>>& difference, FRef<TFBinary<unsigned char>>& full,
                              unsigned int& width, bool wantDifference, bool wantFull, bool* backReplaced = nullptr);
    // The grab rectangle from the monitor M and the invalid part V: M without
    // a back buffer, else V, joined with fullInvalid when that is not null;
    // widened to whole pixels; null when empty.
    static FOCRect grab_rectangle(const FOCRect& M, const FOCRect& V, bool backBuffer, const FOCRect& fullInvalid);

private:
    bool grab_buffer();
    void update_back_buffer(const FReference<process::grabbed_argb_image_data>& image);
    // Makes fresh the back buffer when it is of the current monitor.
    void install_back_buffer(FRef<process::grab_back_buffer> fresh);
    void startTracking();
    void onEvent(XEvent& event);
    std::shared_ptr<FOCApplicationFilter> filter() const;
    std::chrono::steady_clock::time_point now() const;
    uint32_t pressedMouseButtons();
    FRef<FEngineMonitor> currentMonitor() const;

    FX11ScreenCapture m_capture;
    active_displays m_displays;
    display_update_info m_updates;
    std::atomic<FEngineImageColorMode> m_colorMode{FEngineImageColorMode32};

    mutable std::mutex m_filterLock;  // leaf: m_filter
    std::shared_ptr<FOCApplicationFilter> m_filter;

    std::shared_ptr<FX11EventThread> m_events;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // expires when destruction begins
    uint64_t m_eventListener = 0;
    uint64_t m_screenListener = 0;
    std::atomic<bool> m_tracking{false};
    unsigned long m_damage = 0;       // event thread
    int m_damageEventBase = -1;       // set before the listener runs
    std::map<unsigned long, FOCRect> m_windowBounds;  // event thread
    std::atomic<uint64_t> m_damageCount{0};
    int m_xiOpcode = -1;  // set before the listener runs
    std::atomic<bool> m_pointerEventsSelected{false};  // raw button and motion events
    std::atomic<uint64_t> m_buttonEvents{0};  // raw button presses and releases seen
    std::atomic<uint64_t> m_motionEvents{0};  // raw pointer motions seen
    // The buttons the last query answered and the event count before it (frame thread).
    std::optional<uint32_t> m_buttons;
    uint64_t m_buttonEventsAtQuery = 0;

    mutable std::mutex m_clockLock;  // leaf: m_clock
    Clock m_clock;
    // Written on the frame thread; changesWaiting reads it from any.
    std::atomic<std::chrono::steady_clock::time_point> m_lastGrab{std::chrono::steady_clock::time_point{}};
    bool m_logGrabFailure = true;                          // frame thread

    mutable std::mutex m_imageLock;  // leaf
    FReference<process::grabbed_argb_image_data> m_currentImage;
    std::vector<unsigned char> m_sparePixels;  // a spent grab's, for the next

    mutable std::mutex m_monitorLock;  // leaf
    FRef<process::grab_back_buffer> m_backBuffer;
    FRef<FEngineMonitor> m_currentMonitor;
    FRef<FEngineMonitor> m_pendingMonitor;

    // The last pointer position read for GetMousePos, when, and the motion
    // count before it.
    static constexpr std::chrono::milliseconds kPointerPollPeriod{20};
    static constexpr std::chrono::milliseconds kPointerRefreshPeriod{250};
    std::mutex m_pointerLock;  // then the capture connection's lock, across the read
    std::optional<FX11ScreenCapture::Pointer> m_pointer;
    std::chrono::steady_clock::time_point m_pointerReadAt{};
    uint64_t m_motionEventsAtRead = 0;
    // Under m_pointerLock: the last read still serves at t, with motions the
    // motion count taken before the lock.
    bool lastPointerReadAnswers(std::chrono::steady_clock::time_point t, uint64_t motions) const;
    uint64_t msSinceLastGrab(std::chrono::steady_clock::time_point t) const;

    std::atomic<bool> m_fullArea{false};
    std::atomic<bool> m_cursorSent{false};
    FRef<Tal::system_pasteboard> m_pasteboard;
    uint64_t m_initialClipboardVersion = 0;

    // The last desktop thumbnail and what it was made from.
    struct ThumbnailKey {
        int width = 0;
        int height = 0;
        std::vector<FEngineMonitor> monitors;
        int shared = 0;
        uint64_t damage = 0;
        uint64_t windows = 0;
        uint32_t flags = 0;
        bool operator==(const ThumbnailKey& o) const;
    };
    std::mutex m_thumbnailLock;  // leaf
    ThumbnailKey m_thumbnailKey;
    FRef<TFBinary<unsigned char>> m_thumbnail;

    // The injected pointer and keys; ends before the event thread is let go.
    std::unique_ptr<FX11GrabberInput> m_input;
};

}  // namespace FSpace
