#pragma once

// The controlled sharer's stop key: a passive grab of one function key with
// its modifiers on the root window, so that the key ends remote control
// whatever window has the focus. A grab takes the key from every other
// application, so it is held only while asked for.
//
// Threads: any thread may grab and release (the work runs on the X event
// thread and is waited for). pressed runs on the X event thread; it must
// not wait for that thread (post the work elsewhere).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace FSpace {

class FX11EventThread;

class FX11StopKey {
public:
    // The keysym of a stop key given as a Windows virtual-key code: F1 to
    // F12 for 112 to 123, none for any other value.
    static std::optional<unsigned long> keysymFor(unsigned stopKey);
    // X modifier mask of Windows modifier bits: 1 Alt (Mod1), 2 Control,
    // 4 Shift, 8 Windows key (Mod4); other bits are ignored.
    static unsigned modifierMask(unsigned modifiers);

    FX11StopKey(std::shared_ptr<FX11EventThread> events, unsigned long keysym, unsigned modifierMask,
                std::function<void()> pressed);
    // Releases the grab.
    ~FX11StopKey();
    FX11StopKey(const FX11StopKey&) = delete;
    FX11StopKey& operator=(const FX11StopKey&) = delete;

    // Grabs the key with the modifiers, also with CapsLock and NumLock held
    // (four grabs). True when held (also when it was held already); a grab
    // the server refuses logs "RegisterEventHotKey failed: %x" with the X
    // error code, and nothing stays grabbed.
    bool grab();
    void release();
    bool grabbed() const;
    // The modifier masks of the four grabs (valid after a grab).
    std::vector<unsigned> grabMasks() const;
    // Presses handed to pressed so far.
    long presses() const;

private:
    struct State;
    std::shared_ptr<FX11EventThread> m_events;
    std::shared_ptr<State> m_state;
    uint64_t m_listener = 0;
};

}  // namespace FSpace
