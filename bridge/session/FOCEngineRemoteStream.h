#pragma once

// The viewer's object for one remote desktop stream: it turns the user
// interface's mouse and key events into the engine's remote-input commands
// ("MI", "KI", "KIU") to the sharer, and passes what the picture renderer
// forwards on to the rendering delegate.
//
// Input: mouse event types are numbers (1 left down, 2 left up, 3 right
// down, 4 right up, 25 other down, 26 other up); keys come as the character
// the key typed, the modifier bits below and the key's X keysym.
//
// Threads: the input methods are called from the main thread only (the
// button state is theirs). The sink methods come from the engine's receiving
// thread under the renderer's lock; the delegate may be swapped from any
// thread meanwhile (m_delegateLock), and is called without that lock. The
// delegate is held weakly: one being destroyed is simply not called.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "FComSessionEngineStream.h"
#include "FOCRemoteStreamDelegate.h"
#include "FRemoteStreamSink.h"

namespace FSpace {

class FOCEngineRemoteStream : public FRemoteStreamSink {
public:
    // Modifier bits of the key methods.
    static constexpr uint64_t kShift = 0x20000;
    static constexpr uint64_t kControl = 0x40000;
    static constexpr uint64_t kAlt = 0x80000;
    static constexpr uint64_t kSuper = 0x100000;

    // Milliseconds on a steady clock; the double-click detection reads it.
    using MillisecondClock = std::function<uint64_t()>;

    // Keeps a counted reference to the engine stream (none: an object
    // without stream, whose input methods send nothing). An empty clock is
    // the steady clock.
    explicit FOCEngineRemoteStream(const FRef<FComSessionEngineRemoteStream>* stream,
                                   MillisecondClock clock = MillisecondClock());
    // Detaches from the renderer when this object is the one attached.
    ~FOCEngineRemoteStream() override;
    FOCEngineRemoteStream(const FOCEngineRemoteStream&) = delete;
    FOCEngineRemoteStream& operator=(const FOCEngineRemoteStream&) = delete;

    FRef<FComSessionEngineRemoteStream> remoteStream() const { return m_stream; }

    // Equal: the same object, or both wrap engine streams of equal keys.
    bool isEqual(const FRemoteStreamSink* other) const override;
    // The engine key's client id (0 without stream).
    size_t hash() const;
    // For sets of counted references, which the facade keeps.
    struct Hash {
        size_t operator()(const std::shared_ptr<FOCEngineRemoteStream>& s) const { return s ? s->hash() : 0; }
    };
    struct Equal {
        bool operator()(const std::shared_ptr<FOCEngineRemoteStream>& a,
                        const std::shared_ptr<FOCEngineRemoteStream>& b) const
        {
            return a == b || (a && b && a->isEqual(b.get()));
        }
    };

    // The engine stream's renderer calls this object from now on, or no
    // longer (only when it is this object or an equal one that is attached).
    // Nothing without a stream or a renderer of ours.
    void attachToRenderer();
    void detachFromRenderer();

    std::shared_ptr<FOCRemoteStreamDelegate> renderingDelegate() const;
    // A delegate given while this object is attached is sent the picture so
    // far (osx_renderer::replayTo) before this returns. Not from inside a
    // delegate method.
    void setRenderingDelegate(const std::shared_ptr<FOCRemoteStreamDelegate>& delegate);

    // Mouse: each returns whether the own client may control the sharer
    // (false without a stream). Positions are truncated to whole pixels.
    bool sendMouseInput(double x, double y);
    // False, nothing sent, for other event types.
    bool sendMouseInput_withEventType(double x, double y, uint64_t eventType);
    bool sendMouseInput_withWheel(double x, double y, int32_t wheel);
    bool canSendMouseMove();
    // The buttons now held: 1 left, 2 other, 4 right.
    int32_t mouseButtons() const { return m_mouseButtons; }

    // Keys: a press with Control, Alt or Super held goes out as one
    // combination (the modifiers' virtual keys down, the key, the modifiers
    // up); keys of the tables as virtual keys; other keys type their
    // character (or a dead key's accent) when pressed.
    void sendKeyDown_modifier_keyCode(uint16_t character, uint64_t modifiers, uint32_t keysym);
    void sendKeyUp_modifier_keyCode(uint16_t character, uint64_t modifiers, uint32_t keysym);
    void sendWithKey_modifier_keyCode_buttonUp(uint16_t character, uint64_t modifiers, uint32_t keysym,
                                               bool buttonUp);

    // The spacing accent of a dead keysym, else 0.
    static uint16_t checkForDeadKey_buttonUp_modifierStates(uint32_t keysym, bool buttonUp, uint32_t modifiers);
    // The virtual key of a digit or lower-case letter; 0 for others and above 128.
    static uint16_t uniCodeToWinKeyCode(uint32_t character);
    // The character an X key code gives alone (first level) in the current
    // layout of the display in $DISPLAY, read afresh; 0 when unknown or
    // beyond 16 bits, and without a display (logged).
    static uint16_t keyCodeToUniCode(uint16_t keyCode);
    // Debug lines "Keycode: %x -> unicode: %x" for the key codes 0 to 127.
    static void initKeyCodeMaps();

    // FRemoteStreamSink: each goes to the rendering delegate, if any.
    void initializeDisplaySize(double width, double height) override;
    void putFrameData(FRef<TFBinary<unsigned char>> data, const FPictureRect& position) override;
    void mouseVisible(bool visible) override;
    void mousePosition(double x, double y) override;
    void cursorData(FRef<TFBinary<unsigned char>> pixels, double width, double height, double hotSpotX,
                    double hotSpotY) override;
    void repaint(const FPictureRect& rect) override;
    void receivedMonitorThumb(FRef<TFBinary<unsigned char>> thumbnail) override;

private:
    bool sendButtons(int x, int y, int buttons);
    template <class Call>
    void toDelegate(Call call);

    FRef<FComSessionEngineRemoteStream> m_stream;
    MillisecondClock m_clock;
    int32_t m_mouseButtons = 0;
    uint64_t m_lastLeftButtonClick = 0;
    int64_t m_lastLeftButtonX = 0;
    int64_t m_lastLeftButtonY = 0;

    mutable std::mutex m_delegateLock;  // guards m_delegate
    std::weak_ptr<FOCRemoteStreamDelegate> m_delegate;
};

}  // namespace FSpace
