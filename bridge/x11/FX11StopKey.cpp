/*
 * Holds a passive key grab on the root window and calls a function on each matching press. The
 * constructor registers a listener for X events; grab and release put the server's grab on and off
 * on the event thread, and the listener lets a press through only while the grab is held. They
 * share one State through shared pointers, so a job or listener call under way keeps what it uses.
 * The grab flag, the press count and the masks may be read from other threads.
 */
#include "FX11StopKey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <mutex>

#include "CNSLog.h"
#include "FX11EventThread.h"

namespace FSpace {

// Touched on the X event thread only, except the counters.
struct FX11StopKey::State {
    unsigned long keysym = 0;
    unsigned mask = 0;
    std::function<void()> pressed;
    KeyCode keycode = 0;
    unsigned numLockMask = 0;
    std::vector<unsigned> masks;
    std::atomic<bool> grabbed{false};
    std::atomic<long> presses{0};
    mutable std::mutex masksLock;  // guards masks for readers off the thread
};

std::optional<unsigned long> FX11StopKey::keysymFor(unsigned stopKey)
{
    if (stopKey < 112 || stopKey > 123) {
        return std::nullopt;
    }
    // The keysyms of F1 to F12 are consecutive: 116 gives XK_F1 + 4, which is XK_F5.
    return static_cast<unsigned long>(XK_F1 + (stopKey - 112));
}

// Bits 1 and 2 together (3) give Mod1Mask | ControlMask = 8 | 4 = 12.
unsigned FX11StopKey::modifierMask(unsigned modifiers)
{
    unsigned mask = 0;
    mask |= (modifiers & 1) != 0 ? Mod1Mask : 0;
    mask |= (modifiers & 2) != 0 ? ControlMask : 0;
    mask |= (modifiers & 4) != 0 ? ShiftMask : 0;
    mask |= (modifiers & 8) != 0 ? Mod4Mask : 0;
    return mask;
}

namespace {

// The modifier bit NumLock sets on this server; Mod2 when it has none.
unsigned numLockMaskOf(Display* display)
{
    unsigned mask = 0;
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
        // The map has eight rows of max_keypermod keycodes, with unused slots 0. A server without
        // a NumLock key also gives keycode 0, which would match such a slot, so the search is
        // skipped then.
        for (int modifier = 0; modifier < 8 && numLock != 0; ++modifier) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) {
                    // A key found in row 4 gives 1 << 4 = 16, which is Mod2Mask.
                    mask = 1u << modifier;
                }
            }
        }
        XFreeModifiermap(map);
    }
    return mask != 0 ? mask : Mod2Mask;
}

}  // namespace

FX11StopKey::FX11StopKey(std::shared_ptr<FX11EventThread> events, unsigned long keysym, unsigned modifierMask,
                         std::function<void()> pressed)
    : m_events(std::move(events)), m_state(std::make_shared<State>())
{
    m_state->keysym = keysym;
    m_state->mask = modifierMask;
    m_state->pressed = std::move(pressed);
    if (!m_events) {
        return;
    }
    // Weak, so that the registered listener does not keep the state alive after its owner has
    // gone.
    std::weak_ptr<State> weak = m_state;
    m_listener = m_events->addEventListener([weak](XEvent& event) {
        std::shared_ptr<State> state = weak.lock();
        if (!state || event.type != KeyPress || !state->grabbed.load() || event.xkey.keycode != state->keycode) {
            return;
        }
        const unsigned ignored = LockMask | state->numLockMask;
        // Lock keys are taken out, and 0xFF drops the pointer button bits above the eight
        // modifiers. Control (4) with NumLock on Mod2 (16) arrives as 20 and compares as 4.
        if ((event.xkey.state & ~ignored & 0xFF) != state->mask) {
            return;
        }
        state->presses.fetch_add(1);
        if (state->pressed) {
            state->pressed();
        }
    });
}

FX11StopKey::~FX11StopKey()
{
    release();
    if (m_events) {
        m_events->removeEventListener(m_listener);
        // A press being handled now ends before the owner of pressed goes.
        if (!m_events->isCurrentThread()) {
            // An empty job serves as a barrier. On the event thread itself it is left out, because
            // the thread would wait for itself.
            m_events->runAndWait([] {});
        }
    }
}

bool FX11StopKey::grab()
{
    if (!m_events) {
        return false;
    }
    bool held = false;
    std::shared_ptr<State> state = m_state;
    std::shared_ptr<FX11EventThread> events = m_events;
    // held may be captured by reference because the call returns only when the work is done.
    events->runAndWait([&held, state, events] {
        if (state->grabbed.load()) {
            held = true;
            return;
        }
        FX11Connection& connection = events->connection();
        Display* display = connection.display();
        if (!connection.alive()) {
            return;
        }
        const Window root = DefaultRootWindow(display);
        state->keycode = XKeysymToKeycode(display, state->keysym);
        if (state->keycode == 0) {
            CNSLog("RegisterEventHotKey failed: %x", 0u);
            return;
        }
        state->numLockMask = numLockMaskOf(display);
        // A grab matches its modifiers exactly, so each state of the lock keys needs its own. For
        // Control (4) with NumLock on 16 the masks are 4, 6, 20 and 22.
        std::vector<unsigned> masks{state->mask, state->mask | LockMask, state->mask | state->numLockMask,
                                    state->mask | LockMask | state->numLockMask};
        const uint64_t errors = connection.errorCount();
        for (unsigned mask : masks) {
            XGrabKey(display, state->keycode, mask, root, False, GrabModeAsync, GrabModeAsync);
        }
        // A refusal, as when another client has grabbed the key, comes back as an error later; the
        // sync brings it in before the counts are compared.
        XSync(display, False);
        if (connection.errorCount() != errors) {
            CNSLog("RegisterEventHotKey failed: %x", static_cast<unsigned>(connection.lastErrorCode()));
            // All four or none: those granted are given back, and ungrabbing one that was refused
            // does nothing.
            for (unsigned mask : masks) {
                XUngrabKey(display, state->keycode, mask, root);
            }
            XSync(display, False);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(state->masksLock);
            state->masks = masks;
        }
        state->grabbed.store(true);
        held = true;
    });
    return held;
}

void FX11StopKey::release()
{
    if (!m_events || !m_state->grabbed.load()) {
        return;
    }
    std::shared_ptr<State> state = m_state;
    std::shared_ptr<FX11EventThread> events = m_events;
    events->runAndWait([state, events] {
        // The exchange lets only one of several releases waiting for the event thread do the
        // ungrabbing.
        if (!state->grabbed.exchange(false)) {
            return;
        }
        FX11Connection& connection = events->connection();
        if (!connection.alive()) {
            return;
        }
        Display* display = connection.display();
        std::vector<unsigned> masks;
        {
            std::lock_guard<std::mutex> guard(state->masksLock);
            masks = state->masks;
        }
        for (unsigned mask : masks) {
            XUngrabKey(display, state->keycode, mask, DefaultRootWindow(display));
        }
        XSync(display, False);
    });
}

bool FX11StopKey::grabbed() const
{
    return m_state->grabbed.load();
}

std::vector<unsigned> FX11StopKey::grabMasks() const
{
    std::lock_guard<std::mutex> guard(m_state->masksLock);
    return m_state->masks;
}

long FX11StopKey::presses() const
{
    return m_state->presses.load();
}

}  // namespace FSpace
