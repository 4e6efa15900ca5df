// The grabber's input side: a controlling viewer's pointer and keys posted
// through XTest after the sharing filter's admission.
//
// Threads: mouse() runs on the engine thread that calls it, under
// m_mouseLock, on a connection of its own; a button may wait there, bounded,
// while another client's grab holds the pointer (see mouse()). Every
// keyboard call only queues the key (a bounded queue of its own), run one
// at a time on the X event thread (the library's work queue), where the key
// states, the character map and the free keys live without a lock and keys
// are posted in arrival order on the thread's connection.
//
// Characters off the keyboard map are typed through the map's free keys,
// each given the character's symbol: four per key where the map has a
// level-3 shift and a four-level key type (the second with Shift, the
// third with the level-3 shift, the fourth with both), else two.
// A client reads a key's symbol from the server when it gets to the key's
// event, not when the event was sent: a key keeps its symbols while a
// client may still be behind, so the free keys are taken in turn, a
// character still on one is typed again without a change, and a symbol
// is replaced only a settle time after its last use. When every free key
// is younger, the queue waits and the thread goes on with other work.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FEngineTypes.h"
#include "FOCGeometry.h"
#include "FX11Connection.h"

union _XEvent;
struct _XkbDesc;
struct xcb_connection_t;

namespace FSpace {

class FOCApplicationFilter;
class FX11EventThread;

class FX11GrabberInput {
public:
    struct Timing {
        // How long after the last character typed through the free keys
        // their symbols are taken back.
        std::chrono::milliseconds spareReset{1000};
        // How long a free key's symbol stays after its last use: how far
        // behind the slowest client may read.
        std::chrono::milliseconds spareSettle{250};
        // How long a button's press or release waits for the server to
        // have taken the one before (see mouse()).
        std::chrono::milliseconds buttonTaken{1000};
    };
    // Read by each new instance.
    static Timing timing();
    static void setTiming(const Timing& timing);

    // Keys waiting beyond this are dropped (releases beyond twice as many):
    // a peer cannot queue without bound.
    static constexpr size_t kMaxQueuedKeys = 4096;

    // events: the thread keys are posted on (none: every key is dropped).
    FX11GrabberInput(std::shared_ptr<FX11EventThread> events, const std::string& displayName);
    // Drops the keys still queued, then gives the free keys back (after
    // their settle time).
    ~FX11GrabberInput();
    FX11GrabberInput(const FX11GrabberInput&) = delete;
    FX11GrabberInput& operator=(const FX11GrabberInput&) = delete;

    // Posts the viewer's pointer at p (global) as the filter admits it;
    // nothing without a filter.
    void mouse(const FEngineMouseData& d, const FOCPoint& p, const std::shared_ptr<FOCApplicationFilter>& filter);
    // Queues the key; dropped without a filter.
    void keyboard(const FEngineKeybData& k, std::shared_ptr<FOCApplicationFilter> filter);
    // Queues Alt+Tab ("ALTTAB") or Control+Escape ("CTRLESC").
    void specialKeys(const std::string& which, std::shared_ptr<FOCApplicationFilter> filter);
    // Queues the log line of the ignored secure attention sequence.
    void sas();
    // Queues the free keys' reset (input stopped).
    void inputStopped();
    // Tests: a round trip on the event thread.
    bool sync();

private:
    struct Place {
        uint8_t keycode = 0;
        uint8_t level = 0;  // 0, 1 (with Shift), 2 (with ISO_Level3_Shift)
    };
    static constexpr int kSpareLevels = 4;
    // A key without symbols of its own, lent to characters off the map.
    struct SpareKey {
        uint8_t keycode = 0;
        // Given at levels 1 to 4 (none, Shift, level-3 shift, both); 0 for none.
        uint32_t keysyms[kSpareLevels] = {0, 0, 0, 0};
        std::chrono::steady_clock::time_point usedAt[kSpareLevels]{};
    };

    // A key, or other work kept in order with the keys.
    struct Queued {
        FEngineKeybData key;
        std::shared_ptr<FOCApplicationFilter> filter;
        std::function<void()> work;  // instead of the key when set
    };
    struct SpareChoice {
        size_t key = 0;
        int level = 0;
        bool bound = false;  // holds the symbol already
        std::chrono::steady_clock::time_point freeAt{};
    };
    void enqueue(Queued item, size_t limit);
    void postDrain();

    // Event thread only.
    // Runs the first queued item, or waits for its free key off the thread.
    void drain();
    // When the key can be typed without waiting for a free key.
    std::chrono::steady_clock::time_point spareFreeAt(const FEngineKeybData& k);
    void runKey(const FEngineKeybData& k, const std::shared_ptr<FOCApplicationFilter>& filter);
    void sendKeyCodeEvent(uint32_t keysym, bool down);
    void sendCharCodeEvent(uint32_t character, bool down);
    void postKey(uint8_t keycode, bool down);
    void typeThroughSpare(uint32_t keysym, bool down);
    // The free key and level holding keysym, or to be given it; false
    // without free keys.
    bool chooseSpare(uint32_t keysym, SpareChoice& choice) const;
    // The free key and level holding keysym, given to it when needed.
    bool bindSpare(uint32_t keysym, size_t& key, int& level);
    bool isSpareKeycode(unsigned int keycode) const;
    // How many levels of a free key can be typed: 4, 2, or 1 without Shift.
    int spareLevels() const;
    // Reads the four-level key type the free keys get, if the map has one
    // the level-3 shift key selects.
    void readFourLevelType();
    // Gives the free key its symbols: as a four-level key, else through the
    // core map (two levels). False when the map refused them.
    bool writeSpare(const SpareKey& s);
    // Takes back the free keys' symbols: those settled, or all after
    // waiting; true when none is left.
    bool resetSpare(bool wait);
    void scheduleReset();
    void ensureMap();
    void onEvent(_XEvent& event);
    void releaseKeysUnderModifiers();

    std::shared_ptr<FX11EventThread> m_events;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // expires when destruction begins
    uint64_t m_listener = 0;
    const Timing m_timing;

    std::mutex m_queueLock;  // leaf: guards the three below
    std::deque<Queued> m_queue;
    bool m_drainPosted = false;  // a drain is queued or waits
    bool m_dropLogged = false;

    // Engine thread, under m_mouseLock.
    std::mutex m_mouseLock;  // leaf
    FX11Connection m_mouseConnection;
    bool m_mouseXTest = false;
    bool m_leftDown = false, m_middleDown = false, m_rightDown = false, m_leftRefused = false;
    // Bit n: button n's last press or release, not yet seen taken; the
    // button's last posted transition was a press.
    unsigned int m_buttonsPending = 0, m_buttonsPosted = 0;

    // Event thread only.
    bool m_xtest = false;
    bool m_mapStale = true;
    int m_xkbEventBase = -1;
    xcb_connection_t* m_xcb = nullptr;  // reads the keyboard map
    bool m_xcbReady = false;
    std::unordered_map<uint32_t, Place> m_characters;  // code point -> place
    std::unordered_map<uint32_t, uint8_t> m_keysyms;   // keysym -> keycode at level 0
    uint8_t m_shiftKeycode = 0, m_level3Keycode = 0;
    _XkbDesc* m_xkbMap = nullptr;  // the server's map as of the last read, for the free keys' type
    int m_fourLevelType = -1;      // its four-level key type; -1: the free keys have two levels
    bool m_shiftHeld = false, m_controlHeld = false, m_altHeld = false, m_windowsHeld = false;
    bool m_controlState = false;  // the viewer's Control as the right-Alt rule sees it
    std::vector<uint32_t> m_keysUnderModifiers;  // keysyms pressed by code while a modifier was held
    std::vector<SpareKey> m_spares;               // highest keycode first
    size_t m_spareDownKey = 0;                    // the free key pressed for a character, and its level
    int m_spareDownLevel = -1;                    // -1: none
    bool m_noSpareLogged = false;
    std::chrono::steady_clock::time_point m_spareUsedAt{};
    uint64_t m_spareResetTask = 0;
    uint64_t m_retryTask = 0;
    uint16_t m_highSurrogate = 0;
};

}  // namespace FSpace
