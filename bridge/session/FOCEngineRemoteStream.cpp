/*
 * Turns local mouse and key events into calls on the engine's remote stream, and passes the
 * renderer's output on to a weakly held delegate. Input methods return early without a stream;
 * button events update a held-button mask that later moves send along. Output comes from the
 * osx_renderer to which attachToRenderer gives this object, and each sink method goes through
 * toDelegate, which takes a strong reference first. A delegate set late gets the picture through a
 * replay. The keyboard map helpers stand apart from this: they open their own X connection on each
 * call.
 */
#include "FOCEngineRemoteStream.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "CNSLog.h"
#include "FOCClient.h"
#include "FOCRemoteStreamKeys.h"
#include "osx_renderer.h"

namespace FSpace {

namespace {

using Stream = FComSessionEngineRemoteStream;

// Both limits are exclusive: 399 ms and 19 pixels still make a double click, 400 ms or 20 pixels
// do not.
constexpr uint64_t kDoubleClickMs = 400;
constexpr int64_t kDoubleClickDistance = 20;

uint64_t steadyMilliseconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A position truncated to whole pixels (the range of the command's fields).
int whole(double value)
{
    // The negated comparison also catches NaN, which becomes 0. Converting an out-of-range double
    // to int is undefined, so both ends are clamped first; between them the cast drops the
    // fraction, so -3.7 gives -3.
    if (!(value > std::numeric_limits<int>::min()))
        return value < 0 ? std::numeric_limits<int>::min() : 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

template <size_t N>
const FOCRemoteKey* findKey(const std::array<FOCRemoteKey, N>& table, uint32_t keysym)
{
    for (const FOCRemoteKey& key : table)
        if (key.keysym == keysym)
            return &key;
    return nullptr;
}

// Null when there is no stream, no renderer, or a renderer of another class, so callers need just
// one test.
osx_renderer* rendererOf(const FRef<Stream>& stream)
{
    if (!stream)
        return nullptr;
    FRef<FEngineImageRenderer> renderer = stream->Renderer();
    return dynamic_cast<osx_renderer*>(renderer.get());
}

// The keyboard map of the display in $DISPLAY, read on a connection of its
// own: xkbcommon speaks XCB.
class CurrentKeymap {
public:
    // Stops at the first step that fails and leaves the later members null. m_state is set last,
    // so valid() needs to test only that one.
    CurrentKeymap()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection) ||
            !xkb_x11_setup_xkb_extension(m_connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
            return;
        m_context = xkb_context_new(
            static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
        const int32_t device = m_context ? xkb_x11_get_core_keyboard_device_id(m_connection) : -1;
        if (device < 0)
            return;
        m_keymap = xkb_x11_keymap_new_from_device(m_context, m_connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (m_keymap)
            m_state = xkb_x11_state_new_from_device(m_keymap, m_connection, device);
    }
    ~CurrentKeymap()
    {
        if (m_state)
            xkb_state_unref(m_state);
        if (m_keymap)
            xkb_keymap_unref(m_keymap);
        if (m_context)
            xkb_context_unref(m_context);
        // Unconditional, because xcb_connect returns a connection object even on failure, and that
        // must be freed as well.
        xcb_disconnect(m_connection);
    }
    // A copy would release the same handles a second time.
    CurrentKeymap(const CurrentKeymap&) = delete;
    CurrentKeymap& operator=(const CurrentKeymap&) = delete;

    bool valid() const { return m_state != nullptr; }

    // The character of the key's first level in the current layout.
    uint16_t character(uint16_t keyCode) const
    {
        // Needs valid() to be true, since m_state is used unchecked. The layout is the one in
        // effect for this key when the state was read; a key code outside the keymap gives the
        // invalid layout and so 0.
        const xkb_layout_index_t layout = xkb_state_key_get_layout(m_state, keyCode);
        if (layout == XKB_LAYOUT_INVALID)
            return 0;
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(m_keymap, keyCode, layout, 0, &syms) < 1)
            return 0;
        const uint32_t c = xkb_keysym_to_utf32(syms[0]);
        // Characters beyond 16 bits become 0 instead of being cut: 0x1F600 would otherwise turn
        // into the unrelated 0xF600.
        return c <= 0xFFFF ? static_cast<uint16_t>(c) : 0;
    }

private:
    xcb_connection_t* m_connection = nullptr;
    xkb_context* m_context = nullptr;
    xkb_keymap* m_keymap = nullptr;
    xkb_state* m_state = nullptr;
};

}  // namespace

std::shared_ptr<FOCEngineRemoteStream> FOCFactory::createRemoteStreamWith(
    const FRef<FComSessionEngineRemoteStream>* stream)
{
    return std::make_shared<FOCEngineRemoteStream>(stream);
}

FOCEngineRemoteStream::FOCEngineRemoteStream(const FRef<FComSessionEngineRemoteStream>* stream, MillisecondClock clock)
    : m_clock(clock ? std::move(clock) : MillisecondClock(steadyMilliseconds))
{
    if (stream != nullptr)
        m_stream = *stream;
}

FOCEngineRemoteStream::~FOCEngineRemoteStream()
{
    // Only this object: an equal one attached since (the same engine stream
    // added again) keeps receiving.
    if (osx_renderer* renderer = rendererOf(m_stream))
        renderer->release_remote_stream_sink(this);
}

bool FOCEngineRemoteStream::isEqual(const FRemoteStreamSink* other) const
{
    // Tested first so that an object without a stream still equals itself; two different objects
    // without streams are unequal.
    if (other == this)
        return true;
    const auto* stream = dynamic_cast<const FOCEngineRemoteStream*>(other);
    return stream != nullptr && m_stream && stream->m_stream && m_stream->GetKey() == stream->m_stream->GetKey();
}

size_t FOCEngineRemoteStream::hash() const
{
    // Uses just part of the key, so unequal streams may share a hash value; isEqual decides
    // between them.
    return m_stream ? static_cast<size_t>(static_cast<uint32_t>(m_stream->GetKey().iClientId)) : 0;
}

void FOCEngineRemoteStream::attachToRenderer()
{
    // The renderer gets a bare pointer, not shared ownership, which is why the destructor has to
    // withdraw it.
    if (osx_renderer* renderer = rendererOf(m_stream))
        renderer->set_objc_remote_stream(this);
}

void FOCEngineRemoteStream::detachFromRenderer()
{
    if (osx_renderer* renderer = rendererOf(m_stream))
        renderer->remove_objc_remote_stream(this);
}

std::shared_ptr<FOCRemoteStreamDelegate> FOCEngineRemoteStream::renderingDelegate() const
{
    std::lock_guard<std::mutex> g(m_delegateLock);
    return m_delegate.lock();
}

void FOCEngineRemoteStream::setRenderingDelegate(const std::shared_ptr<FOCRemoteStreamDelegate>& delegate)
{
    {
        // The lock's scope must end before the replay: replayed output comes back through the sink
        // methods, which take this non-recursive mutex in renderingDelegate, and would deadlock.
        std::lock_guard<std::mutex> g(m_delegateLock);
        m_delegate = delegate;
    }
    // A view set after the picture began learns its size and pixels now:
    // the renderer sent them to no view, and may send nothing more until
    // the sharer's screen changes.
    if (delegate)
        if (osx_renderer* renderer = rendererOf(m_stream))
            renderer->replayTo(this);
}

// --- Mouse ---------------------------------------------------------------------

bool FOCEngineRemoteStream::sendButtons(int x, int y, int buttons)
{
    if (!m_stream)
        return false;
    return m_stream->SendMouseInput(x, y, static_cast<Stream::MouseButton>(buttons));
}

bool FOCEngineRemoteStream::sendMouseInput(double x, double y)
{
    // Sends the held buttons with the new position, so a move with the left button down arrives as
    // a drag.
    return sendButtons(whole(x), whole(y), m_mouseButtons);
}

bool FOCEngineRemoteStream::sendMouseInput_withEventType(double x, double y, uint64_t eventType)
{
    const int px = whole(x);
    const int py = whole(y);
    int extra = 0;
    switch (eventType) {
    case 1: {
        const uint64_t now = m_clock();
        // Widened to 64 bits because whole() can return either end of the int range, and the
        // difference of two such values overflows an int.
        const int64_t dx = std::llabs(int64_t{px} - m_lastLeftButtonX);
        const int64_t dy = std::llabs(int64_t{py} - m_lastLeftButtonY);
        const uint64_t since = now - m_lastLeftButtonClick;
        // Each left press becomes the reference for the next, whether or not it counted as a
        // double click. Presses at 1000 ms (100,100) and 1300 ms (110,105) differ by 300 ms, 10
        // and 5 pixels, so the second is a double click; a third at 1500 ms in the same place is
        // flagged too.
        m_lastLeftButtonClick = now;
        m_lastLeftButtonX = px;
        m_lastLeftButtonY = py;
        m_mouseButtons |= Stream::MouseLeft;
        if (dx < kDoubleClickDistance && dy < kDoubleClickDistance && since < kDoubleClickMs)
            extra = Stream::MouseDoubleClick;
        break;
    }
    case 2:
        m_mouseButtons &= ~Stream::MouseLeft;
        break;
    case 3:
        m_mouseButtons |= Stream::MouseRight;
        break;
    case 4:
        m_mouseButtons &= ~Stream::MouseRight;
        break;
    case 25:
        m_mouseButtons |= Stream::MouseOther;
        break;
    case 26:
        m_mouseButtons &= ~Stream::MouseOther;
        break;
    default:
        // Leaves before anything is sent, with the button mask unchanged.
        return false;
    }
    // The double-click flag is added to this one command and not stored in m_mouseButtons;
    // otherwise later moves and releases would repeat it.
    return sendButtons(px, py, m_mouseButtons | extra);
}

bool FOCEngineRemoteStream::sendMouseInput_withWheel(double x, double y, int32_t wheel)
{
    if (!m_stream)
        return false;
    // The int argument carries the wheel amount where sendButtons passes a MouseButton, so the
    // held buttons are not part of this command.
    return m_stream->SendMouseInput(whole(x), whole(y), static_cast<int>(wheel));
}

bool FOCEngineRemoteStream::canSendMouseMove()
{
    return m_stream && m_stream->canSendMousemove();
}

// --- Keys ----------------------------------------------------------------------

void FOCEngineRemoteStream::sendKeyDown_modifier_keyCode(uint16_t character, uint64_t modifiers, uint32_t keysym)
{
    sendWithKey_modifier_keyCode_buttonUp(character, modifiers, keysym, false);
}

void FOCEngineRemoteStream::sendKeyUp_modifier_keyCode(uint16_t character, uint64_t modifiers, uint32_t keysym)
{
    sendWithKey_modifier_keyCode_buttonUp(character, modifiers, keysym, true);
}

void FOCEngineRemoteStream::sendWithKey_modifier_keyCode_buttonUp(uint16_t character, uint64_t modifiers,
                                                                  uint32_t keysym, bool buttonUp)
{
    if (!m_stream)
        return;
    // The modifiers' virtual keys, in the order they go down and up.
    static constexpr struct {
        uint64_t bit;
        short virtualKey;
    } kModifierKeys[] = {{kShift, 16}, {kControl, 17}, {kAlt, 18}, {kSuper, 91}};

    // Shift alone does not make a combination, as the typed character already reflects it. Shift
    // held together with Control, Alt or Super is sent with them.
    const bool combination = !buttonUp && (modifiers & (kControl | kAlt | kSuper)) != 0;
    if (combination)
        for (const auto& m : kModifierKeys)
            if (modifiers & m.bit)
                m_stream->SendKeybInput(m.virtualKey, false, 0, false);

    // The function key table is searched before the keypad table, and a hit in either wins over
    // the character. Only keys in neither table can type a character, where a dead key's accent
    // replaces the one passed in.
    uint16_t virtualKey = 0;
    bool extended = false;
    uint16_t typed = 0;
    if (const FOCRemoteKey* key = findKey(kRemoteFunctionKeys, keysym)) {
        virtualKey = key->virtualKey;
        extended = key->extended;
    } else if (const FOCRemoteKey* pad = findKey(kRemoteKeypadKeys, keysym)) {
        virtualKey = pad->virtualKey;
        extended = pad->extended;
    } else {
        const uint16_t accent =
            checkForDeadKey_buttonUp_modifierStates(keysym, buttonUp, static_cast<uint32_t>(modifiers));
        typed = accent != 0 ? accent : character;
    }
    // Inside a combination a plain character needs a virtual key: Control with c goes out as 17
    // down, the key for c, 17 up. A character without one stays at 0 and is sent as Unicode
    // between the modifiers.
    if (combination && virtualKey == 0)
        virtualKey = uniCodeToWinKeyCode(character);

    // Virtual keys are sent for press and release alike, while a Unicode character is sent on the
    // press only; sending it on release as well would type it twice.
    if (virtualKey != 0)
        m_stream->SendKeybInput(static_cast<short>(virtualKey), buttonUp, 0, extended);
    else if (typed != 0 && !buttonUp)
        m_stream->SendUnicodeInput(typed);

    // Releases the modifiers even if the user still holds them, so each combination is complete in
    // itself and the next one presses them again.
    if (combination)
        for (const auto& m : kModifierKeys)
            if (modifiers & m.bit)
                m_stream->SendKeybInput(m.virtualKey, true, 0, false);
}

// Event direction and modifiers are ignored: a release yields the accent too, and the caller is
// what keeps it from being typed again.
uint16_t FOCEngineRemoteStream::checkForDeadKey_buttonUp_modifierStates(uint32_t keysym, bool, uint32_t)
{
    for (const FOCDeadKeyAccent& dead : kDeadKeyAccents)
        if (dead.keysym == keysym)
            return dead.accent;
    return 0;
}

uint16_t FOCEngineRemoteStream::uniCodeToWinKeyCode(uint32_t character)
{
    // The bound check keeps characters past the table's end from reading outside it; 0 tells the
    // caller there is no virtual key.
    return character < kUniCodeToWinKeyCode.size() ? kUniCodeToWinKeyCode[character] : 0;
}

uint16_t FOCEngineRemoteStream::keyCodeToUniCode(uint16_t keyCode)
{
    CurrentKeymap keymap;
    if (!keymap.valid()) {
        CNSLog("Failed to get current keyboard input source");
        return 0;
    }
    return keymap.character(keyCode);
}

void FOCEngineRemoteStream::initKeyCodeMaps()
{
    // One snapshot serves the whole loop, so all lines describe the same layout and the display is
    // contacted once instead of 128 times.
    CurrentKeymap keymap;
    if (!keymap.valid()) {
        CNSLog("Failed to get current keyboard input source");
        return;
    }
    for (uint16_t keyCode = 0; keyCode < 128; ++keyCode)
        OCNSDbgLog("Keycode: %x -> unicode: %x", keyCode, keymap.character(keyCode));
}

// --- Output --------------------------------------------------------------------

template <class Call>
void FOCEngineRemoteStream::toDelegate(Call call)
{
    // The local strong reference keeps the delegate alive until the call returns, even if another
    // thread replaces or drops it meanwhile. The delegate's lock is already released here, so the
    // delegate may read renderingDelegate itself.
    std::shared_ptr<FOCRemoteStreamDelegate> delegate = renderingDelegate();
    if (delegate)
        call(*delegate);
}

void FOCEngineRemoteStream::initializeDisplaySize(double width, double height)
{
    // Capturing by reference works because toDelegate runs the lambda before it returns; it must
    // not be stored or deferred. Passing *this lets a delegate that serves several streams tell
    // them apart.
    toDelegate([&](FOCRemoteStreamDelegate& d) { d.remoteStream_initializeSize(*this, width, height); });
}

void FOCEngineRemoteStream::putFrameData(FRef<TFBinary<unsigned char>> data, const FPictureRect& position)
{
    toDelegate([&](FOCRemoteStreamDelegate& d) { d.remoteStream_putFrameData_position(*this, data, position); });
}

void FOCEngineRemoteStream::mouseVisible(bool visible)
{
    toDelegate([&](FOCRemoteStreamDelegate& d) { d.remoteStream_mouseVisible(*this, visible); });
}

void FOCEngineRemoteStream::mousePosition(double x, double y)
{
    // Forwarded with its fraction intact; whole() applies only to positions sent to the sharer.
    toDelegate([&](FOCRemoteStreamDelegate& d) { d.remoteStream_mousePosition(*this, x, y); });
}

void FOCEngineRemoteStream::cursorData(FRef<TFBinary<unsigned char>> pixels, double width, double height,
                                       double hotSpotX, double hotSpotY)
{
    toDelegate([&](FOCRemoteStreamDelegate& d) {
        d.remoteStream_cursorData_size_hotSpot(*this, pixels, width, height, hotSpotX, hotSpotY);
    });
}

void FOCEngineRemoteStream::repaint(const FPictureRect& rect)
{
    toDelegate([&](FOCRemoteStreamDelegate& d) { d.remoteStream_repaint(*this, rect); });
}

void FOCEngineRemoteStream::receivedMonitorThumb(FRef<TFBinary<unsigned char>> thumbnail)
{
    toDelegate([&](FOCRemoteStreamDelegate& d) { d.remoteStream_receivedMonitorThumb(*this, thumbnail); });
}

}  // namespace FSpace
