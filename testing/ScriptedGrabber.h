#pragma once

// A grabber over a scripted, desktop-like picture, for every suite of desktop
// sharing until the X11 grabber runs. It obeys FEngineImageGrabber's
// contracts: real key-colour pixels arrive as white, the difference buffer
// marks pixels equal to the previous grab with the key colour, change bounds
// cover the script's changes, Invalidate forgets the previous grab, and a
// grab takes only the changes inside its rectangle (the script runs on while
// a codec goes from the bounds to the grab).
//
// Threads: every member takes the one internal mutex, so the codec's send
// thread, command threads and the test thread may call at once.

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "FEngineImageGrabber.h"

namespace FSpace {

class ScriptedGrabber : public FEngineImageGrabber {
public:
    ScriptedGrabber(int width, int height, uint32_t seed);

    // --- script ---------------------------------------------------------
    // One random change: a moved or redrawn window, typed text, a scrolled
    // area, a small photo region or pixels of the key colour.
    void step();
    // Fills the rectangle (clipped) with one colour, as raw screen content.
    void fillRect(const FWinRect& rect, uint32_t colour);
    // Sets one raw pixel (may be the key colour, which the grabber whitens).
    void setPixel(int x, int y, uint32_t colour);
    // Sets the rectangle's raw pixels, row by row from its top left, as one
    // change: no grab sees a part of it. Pixels outside the screen are skipped.
    void setPixels(const FWinRect& rect, const std::vector<uint32_t>& colours);
    void setMousePos(int x, int y);
    void changeCursorShape();
    void setLocked(int state);
    // A new local clipboard version holding these bytes.
    void setLocalClipboard(const std::vector<unsigned char>& bytes);
    // The picture of the selected monitor as a grab delivers it (key colour
    // already whitened), alpha 0, rows from the top.
    std::vector<uint32_t> screen();
    // Pixels of the renderer's picture that differ from screen(), without copies.
    long differingPixels(class OffscreenRenderer& renderer);
    // Calls of the input and clipboard operations, in order, as text.
    std::vector<std::string> calls();
    int invalidateCount();

    // --- FEngineImageGrabber -------------------------------------------
    unsigned long long getClipboardVersion() override;
    FRef<TFBinary<unsigned char>> getClipboardData(unsigned long long version) override;
    void setClipboardData(FRef<TFBinary<unsigned char>> data) override;
    int xRes() override;
    int yRes() override;
    FEngineImageColorMode ColorMode() const override;
    void ColorMode(FEngineImageColorMode mode) override;
    bool detectChanges() override;
    FWinRect getChangedRectangleBounds() override;
    void Invalidate() override;
    int AutoDetectIntervalMs() override;
    void AutoDetectIntervalMs(int ms) override;
    void getFrameData(FWinRect& rect, FRef<TFBinary<unsigned char>>& difference, FRef<TFBinary<unsigned char>>& full,
                      unsigned int& stride, bool wantDifference, bool wantFull, bool third) override;
    FRef<TFBinary<unsigned char>> getFrameBufferDirect(FWinRect& rect) override;
    int getCurrentScreen() override { return 0; }
    FList<int> GetSessions() override { return FList<int>(); }
    int Session() const override { return 0; }
    void Session(int) override {}
    void SwitchToActiveSession() override {}
    void SwitchToActiveDesktop() override;
    FList<FEngineMonitor> GetMonitors() override;
    bool Monitor(FEngineMonitor monitor) override;
    bool SetMonitorByExternalId(int id) override;
    int ExternalMonitorIdFor(int index) override { return index + 1; }
    FRef<TFBinary<unsigned char>> GetMonitorThumbnail(int width, int height) override;
    FRef<TFBinary<unsigned char>> GetMonitorThumbnailImageData(int width, int height) override;
    int GetSharedMonitorId() override;
    void MouseInput(FEngineMouseData data) override;
    FWinCoords TransformCoords(const FWinCoords& coords) override { return coords; }
    void KeyboardInput(FEngineKeybData data) override;
    FWinCoords GetMousePos() override;
    bool MouseVisible() override { return true; }
    FRef<TFBinary<unsigned char>> GetCursorData(bool& changed) override;
    void ApplicationFilter(FRef<FEngineApplicationFilter> filter) override;
    FRef<FEngineApplicationFilter> ApplicationFilter() override;
    void FilterDesktop(bool on) override;
    int isLocked() override;
    void sendSAS() override;
    void sendSpecialKeys(const FGStr<char>& keys) override;
    void lockScreen(bool lock) override;
    void startTaskManager() override;

private:
    struct Desktop {
        int width = 0;
        int height = 0;
        std::vector<uint32_t> pixels;  // raw content, rows from the top
        std::vector<uint32_t> previous;
        bool havePrevious = false;
        bool changed = true;
        FWinRect bounds{0, 0, -1, -1};
        uint64_t version = 1;
    };

    Desktop& current() { return m_desktops[m_monitor]; }
    void paintDesktop(Desktop& d);
    void touch(Desktop& d, FWinRect r);
    void fillLocked(Desktop& d, FWinRect r, uint32_t colour);
    void windowLocked(Desktop& d, FWinRect r);
    void textLocked(Desktop& d, FWinRect r);
    void photoLocked(Desktop& d, FWinRect r);
    static uint32_t delivered(uint32_t raw)
    {
        return (raw & 0x00FFFFFFu) == kEngineKeyColour ? 0x00FFFFFFu : (raw & 0x00FFFFFFu);
    }

    mutable std::mutex m_mutex;
    std::mt19937 m_random;
    Desktop m_desktops[2];
    int m_monitor = 0;
    FEngineImageColorMode m_mode = FEngineImageColorMode32;
    int m_interval = 50;
    FWinCoords m_mouse{10, 10};
    int m_shape = 0;
    int m_shapeSent = -1;
    int m_locked = 0;
    unsigned long long m_clipVersion = 0;
    std::vector<unsigned char> m_clipboard;
    std::vector<std::string> m_calls;
    int m_invalidates = 0;
    FRef<FEngineApplicationFilter> m_filter;
    uint64_t m_thumbVersion = 0;
    int m_thumbMonitor = -1;
    FRef<TFBinary<unsigned char>> m_thumb;
    // The buffers of the last grab, reused once their takers let them go.
    FRef<TFBinary<unsigned char>> m_diffBuffer;
    FRef<TFBinary<unsigned char>> m_fullBuffer;
};

}  // namespace FSpace
