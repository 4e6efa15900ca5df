// The grabber's input side: a controlling viewer's pointer and keys posted
// through XTest after the sharing filter's admission.
//
// Threads: mouse() runs on the engine thread that calls it, under
// m_mouseLock, on a connection of its own. Every keyboard call only queues
// work on the X event thread (the library's work queue), where the key
// states, the character map and the spare keycode live without a lock and
// keys are posted in arrival order on the thread's connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FEngineTypes.h"
#include "FOCGeometry.h"
#include "FX11Connection.h"

union _XEvent;
struct xcb_connection_t;

namespace FSpace {

class FOCApplicationFilter;
class FX11EventThread;

class osx_grabber_input {
public:
    // events: the thread keys are posted on (none: every key is dropped).
    // spareResetDelay: how long after the last character typed through the
    // spare keycode its mapping is taken back.
    osx_grabber_input(std::shared_ptr<FX11EventThread> events, const std::string& displayName,
                      std::chrono::milliseconds spareResetDelay = std::chrono::seconds(1));
    // Waits for the queued keys, then gives the spare keycode back.
    ~osx_grabber_input();
    osx_grabber_input(const osx_grabber_input&) = delete;
    osx_grabber_input& operator=(const osx_grabber_input&) = delete;

    // Posts the viewer's pointer at p (global) as the filter admits it;
    // nothing without a filter.
    void mouse(const FEngineMouseData& d, const FOCPoint& p, const std::shared_ptr<FOCApplicationFilter>& filter);
    // Queues the key; dropped without a filter.
    void keyboard(const FEngineKeybData& k, std::shared_ptr<FOCApplicationFilter> filter);
    // Queues Alt+Tab ("ALTTAB") or Control+Escape ("CTRLESC").
    void specialKeys(const std::string& which, std::shared_ptr<FOCApplicationFilter> filter);
    // Queues the log line of the ignored secure attention sequence.
    void sas();
    // Queues the spare keycode's reset (input stopped).
    void inputStopped();
    // Tests: waits until the queued keys have run.
    bool sync();

private:
    struct Place {
        uint8_t keycode = 0;
        uint8_t level = 0;  // 0, 1 (with Shift), 2 (with ISO_Level3_Shift)
    };

    // Event thread only.
    void runKey(const FEngineKeybData& k, const std::shared_ptr<FOCApplicationFilter>& filter);
    void sendKeyCodeEvent(uint32_t keysym, bool down);
    void sendCharCodeEvent(uint32_t character, bool down);
    void postKey(uint8_t keycode, bool down);
    void typeThroughSpare(uint32_t keysym, bool down);
    void resetSpare();
    void ensureMap();
    void onEvent(_XEvent& event);
    void releaseKeysUnderModifiers();

    std::shared_ptr<FX11EventThread> m_events;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // expires when destruction begins
    uint64_t m_listener = 0;
    const std::chrono::milliseconds m_spareResetDelay;

    // Engine thread, under m_mouseLock.
    std::mutex m_mouseLock;  // leaf
    FX11Connection m_mouseConnection;
    bool m_mouseXTest = false;
    bool m_leftDown = false, m_middleDown = false, m_rightDown = false, m_leftRefused = false;

    // Event thread only.
    bool m_xtest = false;
    bool m_mapStale = true;
    int m_xkbEventBase = -1;
    xcb_connection_t* m_xcb = nullptr;  // reads the keyboard map
    bool m_xcbReady = false;
    std::unordered_map<uint32_t, Place> m_characters;  // code point -> place
    std::unordered_map<uint32_t, uint8_t> m_keysyms;   // keysym -> keycode at level 0
    uint8_t m_shiftKeycode = 0, m_level3Keycode = 0;
    bool m_shiftHeld = false, m_controlHeld = false, m_altHeld = false, m_windowsHeld = false;
    bool m_controlState = false;  // the viewer's Control as the right-Alt rule sees it
    std::vector<uint32_t> m_keysUnderModifiers;  // keysyms pressed by code while a modifier was held
    uint8_t m_spare = 0;                          // 0: none chosen
    uint32_t m_spareKeysym = 0;                   // what the spare holds now, 0 for nothing
    bool m_noSpareLogged = false;
    std::chrono::steady_clock::time_point m_spareUsedAt{};
    uint64_t m_spareResetTask = 0;
    uint16_t m_highSurrogate = 0;
};

}  // namespace FSpace
