#include "FX11GrabberInput.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "CNSLog.h"
#include "FKeyEventHelper.h"
#include "FOCApplicationFilter.h"
#include "FOCWindowElements.h"
#include "FTimingSetting.h"
#include "FX11EventThread.h"
#include "key_codes.h"

namespace FSpace {

namespace {

constexpr uint32_t kShiftL = 0xFFE1, kControlL = 0xFFE3, kAltL = 0xFFE9, kLevel3Shift = 0xFE03;
constexpr uint32_t kTab = 0xFF09, kEscape = 0xFF1B;
constexpr uint16_t kVkShift = 0x10, kVkControl = 0x11, kVkAlt = 0x12, kVkWindows = 0x5B;
// A peer's wheel delta is cut to this many clicks per command.
constexpr int64_t kMaxWheelClicks = 10;

bool isKeypadKeysym(uint32_t keysym) { return keysym >= 0xFF80 && keysym <= 0xFFBD; }

// The keysym of a character: Latin-1 ones are their own keysym.
uint32_t keysymOfCharacter(uint32_t c)
{
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) {
        return c;
    }
    return 0x01000000u + c;
}

FTimingSetting<FX11GrabberInput::Timing>& inputTiming()
{
    static FTimingSetting<FX11GrabberInput::Timing> setting;
    return setting;
}

struct XkbContext {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    ~XkbContext()
    {
        xkb_state_unref(state);
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }
};


// Which key a viewer typed stays out of the log, debug lines included: the
// text typed into a shared desktop may be a password. Keys that type no text
// (modifiers, arrows, editing and function keys) are named.
constexpr const char* kHiddenKey = "(hidden)";

bool virtualKeyTypesText(uint32_t vk)
{
    // Space, digits and letters, the keypad's digits and operators, the
    // punctuation keys.
    return vk == 0x20 || (vk >= 0x30 && vk <= 0x5A) || (vk >= 0x60 && vk <= 0x6F) || (vk >= 0xBA && vk <= 0xE2);
}

bool keysymTypesText(uint32_t keysym)
{
    // Below 0xFF00 Latin and Unicode symbols; 0xFF80 to 0xFFBD the keypad.
    return keysym < 0xFF00 || (keysym >= 0xFF80 && keysym <= 0xFFBD) || keysym > 0xFFFF;
}

std::string keyShown(uint32_t value, bool typesText)
{
    if (typesText) {
        return kHiddenKey;
    }
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

FX11GrabberInput::Timing FX11GrabberInput::timing()
{
    return inputTiming().get();
}

void FX11GrabberInput::setTiming(const Timing& timing)
{
    inputTiming().set(timing);
}

FX11GrabberInput::FX11GrabberInput(std::shared_ptr<FX11EventThread> events, const std::string& displayName)
    : m_events(std::move(events)), m_timing(timing())
{
    int event = 0, error = 0, major = 0, minor = 0;
    if (m_mouseConnection.open(displayName)) {
        m_mouseXTest = XTestQueryExtension(m_mouseConnection.display(), &event, &error, &major, &minor);
    }
    if (!m_mouseXTest) {
        CNSLog("osx_grabber: no XTest on the display; the pointer is not injected");
    }
    if (!m_events) {
        return;
    }
    m_events->runAndWait([this] {
        if (!m_events->alive()) {
            return;
        }
        Display* display = m_events->connection().display();
        int e = 0, r = 0, ma = 0, mi = 0;
        m_xtest = XTestQueryExtension(display, &e, &r, &ma, &mi);
        int opcode = 0, xkbError = 0;
        int xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
        if (XkbQueryExtension(display, &opcode, &m_xkbEventBase, &xkbError, &xkbMajor, &xkbMinor)) {
            XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                            XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        } else {
            m_xkbEventBase = -1;
        }
        XFlush(display);
        if (!m_xtest) {
            CNSLog("osx_grabber: no XTest on the display; keys are not injected");
        }
    });
    m_listener = m_events->addEventListener([this](XEvent& event) { onEvent(event); });
}

FX11GrabberInput::~FX11GrabberInput()
{
    if (!m_events) {
        return;
    }
    m_events->removeEventListener(m_listener);
    // On the event thread, whose drain copies the token: never while it reads it.
    if (!m_events->runAndWait([this] { m_alive.reset(); })) {
        m_alive.reset();
    }
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.clear();
    }
    m_events->runAndWait([this] {
        for (const uint64_t task : {m_spareResetTask, m_retryTask}) {
            if (task != 0) {
                m_events->removePeriodicTask(task);
            }
        }
        resetSpare(true);
        if (m_xkbMap) {
            XkbFreeKeyboard(m_xkbMap, 0, True);
            m_xkbMap = nullptr;
        }
        if (m_xcb) {
            xcb_disconnect(m_xcb);
            m_xcb = nullptr;
        }
    });
    // The periodic task's removal holds once the work queued after it ran.
    m_events->runAndWait([] {});
}

bool FX11GrabberInput::sync()
{
    return m_events && m_events->runAndWait([this] {
        if (m_events->alive()) {
            XSync(m_events->connection().display(), False);
        }
    });
}

// ---- Pointer ----

void FX11GrabberInput::mouse(const FEngineMouseData& d, const FOCPoint& p,
                              const std::shared_ptr<FOCApplicationFilter>& filter)
{
    if (!filter) {
        return;  // sharing ended: nothing reaches the desktop
    }
    const uint32_t buttons = (d.leftButton ? 1u : 0u) | (d.otherButton ? 2u : 0u) | (d.rightButton ? 4u : 0u);
    bool ownAppClicked = false;
    const bool allowed = filter->mouseClickAllowedAtPosition(p, buttons, &ownAppClicked);

    std::lock_guard<std::mutex> guard(m_mouseLock);
    Display* display = m_mouseConnection.display();
    const bool canPost = m_mouseXTest && m_mouseConnection.alive();
    const int x = static_cast<int>(std::clamp(p.x, -kFOCMaxCoordinate, kFOCMaxCoordinate));
    const int y = static_cast<int>(std::clamp(p.y, -kFOCMaxCoordinate, kFOCMaxCoordinate));
    auto move = [&] {
        if (canPost) {
            XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        }
    };
    // A window manager's click-to-focus grab freezes the pointer from a
    // press until the manager replays it; the server queues the core
    // pointer's events meanwhile but updates XTest's own device at once. A
    // queued release replayed while that device holds the button again is
    // dropped, and so is every press of it after that: clicks posted back
    // to back (a wheel's notches, a double click) were lost. So a button's
    // next press or release waits until the server has taken its last one,
    // as the core state shows it, bounded: a local user may hold the button.
    unsigned char pointerMap[256];
    int mapped = -1;
    auto stateMask = [&](unsigned int number) -> unsigned int {
        if (mapped < 0) {
            mapped = XGetPointerMapping(display, pointerMap, sizeof(pointerMap));
        }
        const int logical = static_cast<int>(number) <= mapped ? pointerMap[number - 1] : 0;
        return logical >= 1 && logical <= 5 ? static_cast<unsigned int>(Button1Mask) << (logical - 1) : 0;
    };
    auto awaitTaken = [&](unsigned int number) {
        const unsigned int bit = 1u << number;
        if (!(m_buttonsPending & bit)) {
            return;
        }
        m_buttonsPending &= ~bit;
        const unsigned int mask = stateMask(number);
        const bool down = (m_buttonsPosted & bit) != 0;
        const auto end = std::chrono::steady_clock::now() + m_timing.buttonTaken;
        while (mask != 0 && m_mouseConnection.alive()) {
            Window root = 0, child = 0;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned int state = 0;
            XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &state);
            if (((state & mask) != 0) == down || std::chrono::steady_clock::now() >= end) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    auto button = [&](unsigned int number, bool press) {
        if (!canPost) {
            return;
        }
        awaitTaken(number);
        XTestFakeButtonEvent(display, number, press ? True : False, CurrentTime);
        const unsigned int bit = 1u << number;
        m_buttonsPending |= bit;
        m_buttonsPosted = press ? m_buttonsPosted | bit : m_buttonsPosted & ~bit;
    };

    // What the motion stands for: a drag, a plain move, or nothing (a press
    // or release without a move of its own).
    enum class Motion { Still, Moved, Dragged };
    Motion motion = Motion::Still;
    if (d.leftButton) {
        motion = m_leftDown ? Motion::Dragged : Motion::Still;
        if (!m_leftDown && !allowed) {
            m_leftRefused = true;
        }
    } else {
        motion = m_leftDown ? Motion::Still : Motion::Moved;
        m_leftRefused = false;
    }

    bool buttonsPosted = false;
    if (allowed && m_leftRefused) {
        move();
    } else if (allowed) {
        // A press lands where the pointer is: it moves first.
        move();
        if (d.leftButton && !m_leftDown) {
            button(1, true);
            m_leftDown = true;
        } else if (!d.leftButton && m_leftDown) {
            button(1, false);
            m_leftDown = false;
        }
        if (d.otherButton != m_middleDown) {
            button(2, d.otherButton);
            m_middleDown = d.otherButton;
        }
        if (d.rightButton != m_rightDown) {
            button(3, d.rightButton);
            m_rightDown = d.rightButton;
        }
        if (d.wheelDelta != 0) {
            // One click per 120 units, at least one and at most ten.
            const int64_t delta = d.wheelDelta;
            const int64_t clicks = std::clamp<int64_t>(std::llabs(delta) / 120, 1, kMaxWheelClicks);
            const unsigned int number = delta > 0 ? 4 : 5;
            for (int64_t i = 0; i < clicks; ++i) {
                button(number, true);
                button(number, false);
            }
        }
        buttonsPosted = true;
    } else if (motion == Motion::Moved || (motion == Motion::Dragged && !m_leftRefused)) {
        move();
    }

    if (!buttonsPosted) {
        if (d.leftButton && ownAppClicked && !m_leftDown) {
            // Our own windows cover the shared ones the viewer aims at.
            if (const auto list = filter->windowElements(); list && canPost) {
                const int32_t own = static_cast<int32_t>(getpid());
                for (const FOCWindowDescription& w : list->copyWindowDescriptions(false)) {
                    if (w.ownerPid == own && !(w.name && *w.name == kFOCMarkerWindowName)) {
                        XIconifyWindow(display, w.windowNumber, DefaultScreen(display));
                    }
                }
            }
        } else if (!d.leftButton) {
            m_leftDown = false;
        }
    }
    if (canPost) {
        XFlush(display);
    }
}

// ---- Keyboard ----

void FX11GrabberInput::keyboard(const FEngineKeybData& k, std::shared_ptr<FOCApplicationFilter> filter)
{
    // Releases have room beyond the presses: a key the queue took is let go.
    const size_t limit = k.down != 0 || k.unicodeChar != 0 ? kMaxQueuedKeys : 2 * kMaxQueuedKeys;
    enqueue(Queued{k, std::move(filter), {}}, limit);
}

void FX11GrabberInput::enqueue(Queued item, size_t limit)
{
    if (!m_events) {
        return;
    }
    bool post = false, dropped = false, log = false;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_queue.size() >= limit) {
            dropped = true;
            log = !std::exchange(m_dropLogged, true);
        } else {
            m_queue.push_back(std::move(item));
            post = !std::exchange(m_drainPosted, true);
        }
    }
    if (log) {
        CNSLog("KeyboardInput: %zu keys wait already; further keys are dropped", limit);
    }
    if (post && !dropped) {
        postDrain();
    }
}

void FX11GrabberInput::postDrain()
{
    m_events->post([this, alive = std::weak_ptr<int>(m_alive)] {
        if (!alive.expired()) {
            drain();
        }
    });
}

void FX11GrabberInput::drain()
{
    Queued item;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_queue.empty()) {
            m_drainPosted = false;
            m_dropLogged = false;
            return;
        }
        item = m_queue.front();
    }
    if (!item.work) {
        const auto now = std::chrono::steady_clock::now();
        const auto freeAt = spareFreeAt(item.key);
        if (freeAt > now) {
            // The thread goes on with other work meanwhile.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(freeAt - now);
            m_retryTask = m_events->addPeriodicTask(wait, [this, alive = std::weak_ptr<int>(m_alive)] {
                if (!alive.expired()) {
                    m_retryTask = 0;
                    drain();
                }
                return false;
            });
            return;
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_queue.empty()) {
            // The destructor dropped the waiting keys meanwhile, this one too.
            m_drainPosted = false;
            return;
        }
        m_queue.pop_front();
    }
    if (item.work) {
        item.work();
    } else {
        runKey(item.key, item.filter);
    }
    // One at a time, with the thread's other work between.
    postDrain();
}

std::chrono::steady_clock::time_point FX11GrabberInput::spareFreeAt(const FEngineKeybData& k)
{
    if (k.unicodeChar == 0 || !k.down) {
        return {};
    }
    uint32_t c = k.unicodeChar;
    if (c >= 0xD800 && c <= 0xDBFF) {
        return {};
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
        if (m_highSurrogate == 0) {
            return {};
        }
        c = 0x10000u + ((static_cast<uint32_t>(m_highSurrogate) - 0xD800u) << 10) + (c - 0xDC00u);
    }
    if (const auto helper = FKeyEventHelper::current(); helper && helper->verifyAgentConnection()) {
        return {};
    }
    ensureMap();
    if (m_characters.count(c) != 0) {
        return {};
    }
    SpareChoice choice;
    if (!chooseSpare(keysymOfCharacter(c), choice) || choice.bound) {
        return {};
    }
    return choice.freeAt;
}

void FX11GrabberInput::specialKeys(const std::string& which, std::shared_ptr<FOCApplicationFilter> filter)
{
    uint32_t modifier = 0, key = 0;
    if (which == "ALTTAB") {
        modifier = kAltL;
        key = kTab;
    } else if (which == "CTRLESC") {
        modifier = kControlL;
        key = kEscape;
    } else {
        return;
    }
    if (!filter) {
        return;
    }
    // In order with the keys queued before.
    auto work = [this, modifier, key, filter] {
        if (!filter->keyboardClickAllowedAtFrontWindow()) {
            return;
        }
        sendKeyCodeEvent(modifier, true);
        sendKeyCodeEvent(key, true);
        sendKeyCodeEvent(key, false);
        sendKeyCodeEvent(modifier, false);
    };
    enqueue(Queued{{}, {}, std::move(work)}, kMaxQueuedKeys);
}

void FX11GrabberInput::sas()
{
    if (m_events) {
        m_events->post([] { CNSLog("sendSAS: ignored on Linux"); });
    } else {
        CNSLog("sendSAS: ignored on Linux");
    }
}

void FX11GrabberInput::inputStopped()
{
    // After the keys queued before; a key not settled yet is reset later.
    enqueue(Queued{{}, {}, [this] {
                if (!resetSpare(false)) {
                    scheduleReset();
                }
            }},
            std::numeric_limits<size_t>::max());
}

void FX11GrabberInput::runKey(const FEngineKeybData& k, const std::shared_ptr<FOCApplicationFilter>& filter)
{
    if (!filter || !filter->keyboardClickAllowedAtFrontWindow()) {
        return;
    }
    ensureMap();
    const bool typesText = k.unicodeChar != 0 || virtualKeyTypesText(k.virtualKey);
    CNSDbgLog("KeyboardInput, unicode char: %s vk: %s scan: %s %s %s", keyShown(k.unicodeChar, k.unicodeChar != 0).c_str(),
              keyShown(k.virtualKey, typesText).c_str(), keyShown(k.scanCode, typesText).c_str(), k.down ? "down" : "up",
              k.extended ? "extended" : "");

    if (k.unicodeChar != 0) {
        uint32_t c = k.unicodeChar;
        const uint16_t high = std::exchange(m_highSurrogate, 0);
        if (c >= 0xD800 && c <= 0xDBFF) {
            m_highSurrogate = static_cast<uint16_t>(c);  // the low half comes in the next record
            return;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) {
            if (high == 0) {
                return;  // a low half alone names no character
            }
            c = 0x10000u + ((static_cast<uint32_t>(high) - 0xD800u) << 10) + (c - 0xDC00u);
        }
        if (!k.down) {
            return;  // a character is typed whole on its press
        }
        if (m_shiftHeld) {
            sendKeyCodeEvent(key_codes[kVkShift], false);
        }
        sendCharCodeEvent(c, true);
        sendCharCodeEvent(c, false);
        return;
    }
    m_highSurrogate = 0;

    const uint16_t vk = k.virtualKey;
    uint32_t keysym = 0;
    if (vk >= 1 && vk <= 255) {
        keysym = key_codes[vk];
    }
    if (keysym == 0 && vk < 128) {
        const uint16_t c = winKeyCodeToUniCode[vk];
        const auto it = c != 0 ? m_characters.find(c) : m_characters.end();
        if (it != m_characters.end()) {
            keysym = keysymOfCharacter(c);
            // The key itself: the viewer's own Shift makes the level.
            m_keysyms.emplace(keysym, it->second.keycode);
        }
    }
    if (vk == kVkWindows) {
        // No key of ours, but what was pressed under it is let go with it.
        m_windowsHeld = k.down != 0;
        if (!k.down) {
            releaseKeysUnderModifiers();
        }
        return;
    }
    if (keysym == 0) {
        return;
    }

    if (vk == kVkAlt && k.extended && m_controlState) {
        // Windows reports right Alt as Control plus Alt.
        sendKeyCodeEvent(key_codes[kVkControl], false);
        m_controlState = false;
        return;
    }
    if (vk == kVkShift && !k.extended && !k.down && !m_shiftHeld) {
        return;
    }
    if (vk == kVkControl && !k.extended) {
        if (!k.down && !m_controlState) {
            return;
        }
        m_controlState = k.down != 0;
    }
    sendKeyCodeEvent(keysym, k.down != 0);
}

void FX11GrabberInput::releaseKeysUnderModifiers()
{
    // The viewers send a combination without its key's release; X would
    // repeat a key left down.
    const std::vector<uint32_t> keys = std::move(m_keysUnderModifiers);
    m_keysUnderModifiers.clear();
    for (const uint32_t keysym : keys) {
        sendKeyCodeEvent(keysym, false);
    }
}

void FX11GrabberInput::sendKeyCodeEvent(uint32_t keysym, bool down)
{
    CNSDbgLog("KeyboardInput KeyCode: %s %s", keyShown(keysym, keysymTypesText(keysym)).c_str(), down ? "Down" : "Up");
    const bool isModifier = keysym == kShiftL || keysym == kControlL || keysym == kAltL;
    if (!down && (keysym == kControlL || keysym == kAltL)) {
        releaseKeysUnderModifiers();
    }
    if (isModifier) {
        bool& held = keysym == kShiftL ? m_shiftHeld : keysym == kControlL ? m_controlHeld : m_altHeld;
        held = down;
    } else if (m_controlHeld || m_altHeld || m_windowsHeld) {
        auto it = std::find(m_keysUnderModifiers.begin(), m_keysUnderModifiers.end(), keysym);
        if (down && it == m_keysUnderModifiers.end()) {
            m_keysUnderModifiers.push_back(keysym);
        } else if (!down && it != m_keysUnderModifiers.end()) {
            m_keysUnderModifiers.erase(it);
        }
    } else if (!down) {
        std::erase(m_keysUnderModifiers, keysym);
    }

    if (const auto helper = FKeyEventHelper::current(); helper && helper->verifyAgentConnection()) {
        helper->sendKeyCodeEvent(keysym, down);
        return;
    }
    const auto it = m_keysyms.find(keysym);
    if (it == m_keysyms.end()) {
        CNSDbgLog("KeyboardInput: keysym %s has no key", keyShown(keysym, keysymTypesText(keysym)).c_str());
        return;
    }
    postKey(it->second, down);
}

void FX11GrabberInput::sendCharCodeEvent(uint32_t character, bool down)
{
    CNSDbgLog("KeyboardInput Character: <%s> %s", kHiddenKey, down ? "Down" : "Up");
    if (const auto helper = FKeyEventHelper::current(); helper && helper->verifyAgentConnection()) {
        helper->sendCharCodeEvent(character, down);
        return;
    }
    const auto it = m_characters.find(character);
    if (it == m_characters.end()) {
        typeThroughSpare(keysymOfCharacter(character), down);
        return;
    }
    const Place place = it->second;
    const uint8_t shifter = place.level == 1 ? m_shiftKeycode : place.level == 2 ? m_level3Keycode : 0;
    if (down) {
        if (shifter != 0) {
            postKey(shifter, true);
        }
        postKey(place.keycode, true);
    } else {
        postKey(place.keycode, false);
        if (shifter != 0) {
            postKey(shifter, false);
        }
    }
}

void FX11GrabberInput::postKey(uint8_t keycode, bool down)
{
    if (!m_xtest || !m_events->alive()) {
        return;
    }
    Display* display = m_events->connection().display();
    XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
    XFlush(display);
}

bool FX11GrabberInput::isSpareKeycode(unsigned int keycode) const
{
    return std::any_of(m_spares.begin(), m_spares.end(), [&](const SpareKey& s) { return s.keycode == keycode; });
}

bool FX11GrabberInput::chooseSpare(uint32_t keysym, SpareChoice& choice) const
{
    const int levels = spareLevels();
    // Still on a free key: typed again as it is.
    for (size_t i = 0; i < m_spares.size(); ++i) {
        for (int l = 0; l < levels; ++l) {
            if (m_spares[i].keysyms[l] == keysym) {
                choice = SpareChoice{i, l, true, {}};
                return true;
            }
        }
    }
    // Else an empty place (a lower level first: fewer shifts), or the one
    // used longest ago. A higher level needs a first symbol: on a key of
    // the core map a lone second one is no level 2.
    using Rank = std::tuple<int, int, std::chrono::steady_clock::time_point>;
    std::optional<Rank> best;
    for (size_t i = 0; i < m_spares.size(); ++i) {
        for (int l = 0; l < levels; ++l) {
            const SpareKey& s = m_spares[i];
            if (l > 0 && s.keysyms[0] == 0) {
                continue;
            }
            // A shifted level repeating the one below was never typed.
            const bool empty = s.keysyms[l] == 0 || (l % 2 == 1 && s.keysyms[l] == s.keysyms[l - 1]);
            auto lastUse = s.usedAt[l];
            if (levels < kSpareLevels) {
                // Written through the core map, the key loses what a map
                // with a level-3 shift gave it above.
                lastUse = std::max({lastUse, s.usedAt[2], s.usedAt[3]});
            }
            const Rank rank{empty ? 0 : 1, empty ? l : 0, lastUse};
            if (!best || rank < *best) {
                best = rank;
                // A client behind may not have read the symbol's last use yet.
                choice = SpareChoice{i, l, false, lastUse + m_timing.spareSettle};
            }
        }
    }
    return best.has_value();
}

bool FX11GrabberInput::bindSpare(uint32_t keysym, size_t& key, int& level)
{
    SpareChoice choice;
    if (!chooseSpare(keysym, choice)) {
        return false;
    }
    key = choice.key;
    level = choice.level;
    if (choice.bound) {
        return true;
    }
    // Past already: the queue waited for it (unless the key helper was lost
    // between the queue's look and the key).
    std::this_thread::sleep_until(choice.freeAt);
    if (!m_events->alive()) {
        return false;
    }
    SpareKey& s = m_spares[key];
    const SpareKey before = s;
    s.keysyms[level] = keysym;
    if (level % 2 == 0 && s.keysyms[level + 1] == 0) {
        // A lone symbol would stand for its lower and upper case.
        s.keysyms[level + 1] = keysym;
    }
    if (!writeSpare(s)) {
        // Nothing reached the server: the key keeps what it had.
        s = before;
        CNSLog("KeyboardInput: a free key could not be given its symbol; the character is dropped");
        return false;
    }
    // The server has told every client before the key's press reaches it.
    XSync(m_events->connection().display(), False);
    return true;
}

bool FX11GrabberInput::writeSpare(const SpareKey& s)
{
    Display* display = m_events->connection().display();
    if (m_fourLevelType < 0 || !m_xkbMap) {
        KeySym syms[2] = {s.keysyms[0], s.keysyms[1]};
        XChangeKeyboardMapping(display, s.keycode, 2, syms, 1);
        return true;
    }
    // The core map cannot say it: its columns past the fourth are groups
    // to the server, not the level-3 shift's levels.
    XkbMapChangesRec changes{};
    int types[XkbNumKbdGroups] = {m_fourLevelType, m_fourLevelType, m_fourLevelType, m_fourLevelType};
    if (XkbChangeTypesOfKey(m_xkbMap, s.keycode, 1, XkbGroup1Mask, types, &changes) != Success) {
        return false;
    }
    KeySym* syms = XkbResizeKeySyms(m_xkbMap, s.keycode, kSpareLevels);
    if (!syms) {
        return false;
    }
    std::copy(std::begin(s.keysyms), std::end(s.keysyms), syms);
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = s.keycode;
    changes.num_key_syms = 1;
    return XkbChangeMap(display, m_xkbMap, &changes);
}

int FX11GrabberInput::spareLevels() const
{
    return m_shiftKeycode == 0 ? 1 : m_fourLevelType >= 0 ? kSpareLevels : 2;
}

void FX11GrabberInput::readFourLevelType()
{
    m_fourLevelType = -1;
    if (m_xkbMap) {
        XkbFreeKeyboard(m_xkbMap, 0, True);
        m_xkbMap = nullptr;
    }
    if (m_xkbEventBase < 0 || m_shiftKeycode == 0 || m_level3Keycode == 0) {
        return;
    }
    Display* display = m_events->connection().display();
    m_xkbMap = XkbGetMap(display, XkbAllMapComponentsMask, XkbUseCoreKbd);
    if (!m_xkbMap || !m_xkbMap->map || !m_xkbMap->map->modmap ||
        XkbGetNames(display, XkbKeyTypeNamesMask, m_xkbMap) != Success) {
        return;
    }
    const Atom name = XInternAtom(display, "FOUR_LEVEL", True);
    const unsigned int level3Mods = m_xkbMap->map->modmap[m_level3Keycode];
    for (int t = 0; name != None && t < m_xkbMap->map->num_types; ++t) {
        const XkbKeyTypeRec& type = m_xkbMap->map->types[t];
        if (type.name != name || type.num_levels != kSpareLevels) {
            continue;
        }
        // Shift gives the second level, the level-3 shift key the third,
        // both the fourth: the shifts typeThroughSpare presses.
        unsigned int levelMods[kSpareLevels] = {0, 0, 0, 0};
        bool found[kSpareLevels] = {true, false, false, false};
        for (int e = 0; e < type.map_count; ++e) {
            const XkbKTMapEntryRec& entry = type.map[e];
            if (entry.active && entry.level > 0 && entry.level < kSpareLevels && !found[entry.level]) {
                levelMods[entry.level] = entry.mods.mask;
                found[entry.level] = true;
            }
        }
        const unsigned int third = levelMods[2];
        if (found[1] && found[2] && found[3] && levelMods[1] == ShiftMask && third != 0 &&
            (third & ShiftMask) == 0 && (third & ~level3Mods) == 0 && levelMods[3] == (third | ShiftMask)) {
            m_fourLevelType = t;
        }
        return;
    }
}

void FX11GrabberInput::typeThroughSpare(uint32_t keysym, bool down)
{
    if (m_spares.empty()) {
        if (!m_noSpareLogged) {
            m_noSpareLogged = true;
            CNSLog("KeyboardInput: no spare keycode; characters outside the keyboard map are dropped");
        }
        return;
    }
    if (!m_xtest || !m_events->alive()) {
        return;
    }
    Display* display = m_events->connection().display();
    if (down) {
        size_t key = 0;
        int level = 0;
        if (!bindSpare(keysym, key, level)) {
            return;
        }
        if (level >= 2) {
            XTestFakeKeyEvent(display, m_level3Keycode, True, CurrentTime);
        }
        if (level % 2 == 1) {
            XTestFakeKeyEvent(display, m_shiftKeycode, True, CurrentTime);
        }
        XTestFakeKeyEvent(display, m_spares[key].keycode, True, CurrentTime);
        XFlush(display);
        m_spareDownKey = key;
        m_spareDownLevel = level;
        m_spares[key].usedAt[level] = std::chrono::steady_clock::now();
    } else {
        if (m_spareDownLevel < 0 || m_spares[m_spareDownKey].keysyms[m_spareDownLevel] != keysym) {
            return;
        }
        SpareKey& s = m_spares[m_spareDownKey];
        XTestFakeKeyEvent(display, s.keycode, False, CurrentTime);
        if (m_spareDownLevel % 2 == 1) {
            XTestFakeKeyEvent(display, m_shiftKeycode, False, CurrentTime);
        }
        if (m_spareDownLevel >= 2) {
            XTestFakeKeyEvent(display, m_level3Keycode, False, CurrentTime);
        }
        // The settle time counts from when the server has sent the release.
        XSync(display, False);
        s.usedAt[m_spareDownLevel] = std::chrono::steady_clock::now();
        m_spareDownLevel = -1;
    }
    m_spareUsedAt = std::chrono::steady_clock::now();
    scheduleReset();
}

void FX11GrabberInput::scheduleReset()
{
    if (m_spareResetTask != 0) {
        return;
    }
    m_spareResetTask = m_events->addPeriodicTask(m_timing.spareReset, [this, alive = std::weak_ptr<int>(m_alive)] {
        if (alive.expired()) {
            return false;
        }
        if (std::chrono::steady_clock::now() - m_spareUsedAt < m_timing.spareReset || !resetSpare(false)) {
            return true;
        }
        m_spareResetTask = 0;
        return false;
    });
}

bool FX11GrabberInput::resetSpare(bool wait)
{
    if (!m_events->alive()) {
        return true;
    }
    Display* display = m_events->connection().display();
    // Through the core map: a key without symbols there has none at any
    // level, and the server gives it back the type it had.
    KeySym none[2] = {NoSymbol, NoSymbol};
    bool all = true, changed = false;
    for (SpareKey& s : m_spares) {
        if (std::all_of(std::begin(s.keysyms), std::end(s.keysyms), [](uint32_t k) { return k == 0; })) {
            continue;
        }
        const auto settled = *std::max_element(std::begin(s.usedAt), std::end(s.usedAt)) + m_timing.spareSettle;
        if (!wait && std::chrono::steady_clock::now() < settled) {
            all = false;
            continue;
        }
        // A key a new map gave symbols of its own is left to them.
        int perKeycode = 0;
        KeySym* now = XGetKeyboardMapping(display, s.keycode, 1, &perKeycode);
        const bool ours = now && perKeycode > 0 && now[0] == s.keysyms[0];
        if (now) {
            XFree(now);
        }
        if (ours) {
            std::this_thread::sleep_until(settled);
            XChangeKeyboardMapping(display, s.keycode, 2, none, 1);
            changed = true;
        }
        std::fill(std::begin(s.keysyms), std::end(s.keysyms), 0);
    }
    if (changed) {
        XSync(display, False);
    }
    return all;
}

void FX11GrabberInput::onEvent(XEvent& event)
{
    // Our own remaps of the free keys change nothing else.
    if (event.type == MappingNotify) {
        if (event.xmapping.request == MappingKeyboard &&
            !(event.xmapping.count == 1 && isSpareKeycode(static_cast<unsigned>(event.xmapping.first_keycode)))) {
            m_mapStale = true;
        }
        XRefreshKeyboardMapping(&event.xmapping);
        return;
    }
    if (m_xkbEventBase >= 0 && event.type == m_xkbEventBase) {
        const auto& any = reinterpret_cast<const XkbAnyEvent&>(event);
        if (any.xkb_type == XkbNewKeyboardNotify) {
            m_mapStale = true;
        } else if (any.xkb_type == XkbMapNotify) {
            const auto& map = reinterpret_cast<const XkbMapNotifyEvent&>(event);
            if (!(map.num_key_syms == 1 && isSpareKeycode(static_cast<unsigned>(map.first_key_sym)))) {
                m_mapStale = true;
            }
        }
    }
}

void FX11GrabberInput::ensureMap()
{
    if (!m_mapStale || !m_events->alive()) {
        return;
    }
    m_mapStale = false;
    m_characters.clear();
    m_keysyms.clear();
    m_shiftKeycode = m_level3Keycode = 0;

    if (!m_xcb) {
        // The map is read on a connection of its own: xkbcommon speaks XCB.
        m_xcb = xcb_connect(m_events->displayName().empty() ? nullptr : m_events->displayName().c_str(), nullptr);
        m_xcbReady = !xcb_connection_has_error(m_xcb) &&
                     xkb_x11_setup_xkb_extension(m_xcb, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                                 XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                                 nullptr);
    }
    xcb_connection_t* connection = m_xcb;
    XkbContext xkb;
    int32_t device = -1;
    if (m_xcbReady) {
        xkb.context = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
        device = xkb.context ? xkb_x11_get_core_keyboard_device_id(connection) : -1;
    }
    if (device >= 0 && xkb.context) {
        xkb.keymap = xkb_x11_keymap_new_from_device(xkb.context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    if (xkb.keymap) {
        xkb.state = xkb_x11_state_new_from_device(xkb.keymap, connection, device);
    }
    if (!xkb.state) {
        CNSLog("Failed to get current keyboard input source");
        return;
    }
    const xkb_layout_index_t layout = xkb_state_serialize_layout(xkb.state, XKB_STATE_LAYOUT_EFFECTIVE);
    const xkb_keycode_t first = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(xkb.keymap), 8);
    const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(xkb.keymap), 255);
    // Free keys: those without symbols, and those still holding what we
    // gave them (the first symbol tells).
    std::vector<SpareKey> spares;
    for (xkb_keycode_t kc = last; kc >= first; --kc) {
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(xkb.keymap, kc);
        bool any = false;
        for (xkb_layout_index_t l = 0; l < layouts && !any; ++l) {
            for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(xkb.keymap, kc, l); ++level) {
                const xkb_keysym_t* syms = nullptr;
                if (xkb_keymap_key_get_syms_by_level(xkb.keymap, kc, l, level, &syms) > 0) {
                    any = true;
                    break;
                }
            }
        }
        const auto was = std::find_if(m_spares.begin(), m_spares.end(),
                                      [&](const SpareKey& s) { return s.keycode == kc; });
        if (!any || was != m_spares.end()) {
            SpareKey spare;
            spare.keycode = static_cast<uint8_t>(kc);
            if (was != m_spares.end()) {
                const xkb_keysym_t* syms = nullptr;
                const bool ours = was->keysyms[0] != 0 && layouts > 0 &&
                                  xkb_keymap_key_get_syms_by_level(xkb.keymap, kc, 0, 0, &syms) == 1 &&
                                  syms[0] == was->keysyms[0];
                if (ours) {
                    spare = *was;
                } else if (any) {
                    spare.keycode = 0;  // the new map gave it symbols of its own
                } else {
                    std::copy(std::begin(was->usedAt), std::end(was->usedAt), std::begin(spare.usedAt));
                }
            }
            if (spare.keycode != 0) {
                spares.push_back(spare);
                continue;
            }
        }
        if (!any) {
            continue;
        }
        const xkb_layout_index_t l = layouts == 0 ? 0 : (layout < layouts ? layout : 0);
        const xkb_level_index_t levels = std::min<xkb_level_index_t>(xkb_keymap_num_levels_for_key(xkb.keymap, kc, l), 3);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(xkb.keymap, kc, l, level, &syms) != 1) {
                continue;
            }
            const uint32_t sym = syms[0];
            // A keysym of a higher level only (the keypad's digits) is
            // reached through its key: the local state picks the level.
            if (level == 0) {
                m_keysyms[sym] = static_cast<uint8_t>(kc);
            } else {
                m_keysyms.emplace(sym, static_cast<uint8_t>(kc));
            }
            const uint32_t c = xkb_keysym_to_utf32(sym);
            // Keypad keys carry digits too; the main row is the one meant.
            if (c == 0 || isKeypadKeysym(sym)) {
                continue;
            }
            const Place place{static_cast<uint8_t>(kc), static_cast<uint8_t>(level)};
            const auto [it, added] = m_characters.emplace(c, place);
            if (!added && place.level < it->second.level) {
                it->second = place;
            }
        }
    }
    if (const auto it = m_keysyms.find(kShiftL); it != m_keysyms.end()) {
        m_shiftKeycode = it->second;
    }
    if (const auto it = m_keysyms.find(kLevel3Shift); it != m_keysyms.end()) {
        m_level3Keycode = it->second;
    }
    // Without their shifter, those levels cannot be typed.
    std::erase_if(m_characters, [this](const auto& entry) {
        return (entry.second.level == 1 && m_shiftKeycode == 0) || (entry.second.level == 2 && m_level3Keycode == 0);
    });
    m_spares = std::move(spares);
    m_spareDownLevel = -1;
    readFourLevelType();
    CNSDbgLog("KeyboardInput: %zu characters on the keyboard, %zu free keys of %d levels", m_characters.size(),
              m_spares.size(), spareLevels());
}

}  // namespace FSpace
