/*
 * Looks up the key code for Up, grabs it on the root window once for each lock state, and picks
 * the key's events out of Qt's native event stream. The key code in m_keycode ties the steps
 * together: it is set only when all grabs succeeded, and while it is 0 the filter lets everything
 * pass and unregistering does nothing. The event filter is installed at the first successful
 * registration and stays until destruction, so registering again renews only the grabs.
 */
#include "AgentHotKey.h"

#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>

#include "CNSLog.h"

namespace FSpace {

namespace {

constexpr uint32_t UpKeysym = 0xff52;
constexpr uint16_t HotKeyModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4;
// Lock and NumLock (Mod2): held or not, the key counts.
constexpr uint16_t IgnoredModifiers[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr int BadAccess = 10;
constexpr int NoConnection = -1;

xcb_connection_t* connection()
{
    auto* x11 = qApp != nullptr ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_window_t rootOf(xcb_connection_t* c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// The first key code whose map holds Up; 0 when none does.
uint8_t upKeycode(xcb_connection_t* c)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    const uint8_t first = setup->min_keycode;
    // X key codes lie within 8 to 255, so the count is at most 248 and fits a byte.
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
    xcb_get_keyboard_mapping_reply_t* reply =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
    if (reply == nullptr) {
        return 0;
    }
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
    const int perKey = reply->keysyms_per_keycode;
    uint8_t found = 0;
    for (int at = 0; perKey > 0 && at < length; ++at) {
        if (keysyms[at] == UpKeysym) {
            // The table holds perKey keysyms for each key code in turn. With first 8 and 7 per
            // key, index 721 gives 8 + 721 / 7 = 111.
            found = static_cast<uint8_t>(first + at / perKey);
            break;
        }
    }
    std::free(reply);
    return found;
}

}  // namespace

AgentHotKey::AgentHotKey(std::function<void()> pressed) : m_pressed(std::move(pressed)) {}

AgentHotKey::~AgentHotKey()
{
    unregisterHotKey();
    // The application object may already be gone when this is destroyed; then there is no filter
    // list to leave.
    if (m_filtering && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

bool AgentHotKey::registerHotKey()
{
    unregisterHotKey();
    xcb_connection_t* c = connection();
    const uint8_t keycode = c != nullptr ? upKeycode(c) : 0;
    // Zero stands both for a missing connection and for a keyboard map without Up; either way
    // nothing has been grabbed yet.
    if (keycode == 0) {
        CNSLog("RegisterEventHotKey failed: %d", NoConnection);
        return false;
    }
    const xcb_window_t root = rootOf(c);
    xcb_void_cookie_t cookies[std::size(IgnoredModifiers)];
    for (size_t i = 0; i < std::size(IgnoredModifiers); ++i) {
        // A grab matches the modifier state exactly, hence one for each lock combination. All
        // requests are sent before the first check waits for the server.
        cookies[i] = xcb_grab_key_checked(c, 1, root, HotKeyModifiers | IgnoredModifiers[i], keycode,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    int failure = 0;
    // Each cookie is checked even after a failure, so that no error is left unclaimed; the first
    // code is the one reported.
    for (const xcb_void_cookie_t& cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            if (failure == 0) {
                failure = error->error_code;
            }
            std::free(error);
        }
    }
    if (failure != 0) {
        // What was grabbed before the refusal is let go.
        for (uint16_t ignored : IgnoredModifiers) {
            xcb_ungrab_key(c, keycode, root, HotKeyModifiers | ignored);
        }
        xcb_flush(c);
        CNSLog("RegisterEventHotKey failed: %d", failure == BadAccess ? BadAccess : failure);
        return false;
    }
    m_keycode = keycode;
    if (!m_filtering) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filtering = true;
    }
    return true;
}

void AgentHotKey::unregisterHotKey()
{
    if (m_keycode == 0) {
        return;
    }
    if (xcb_connection_t* c = connection()) {
        const xcb_window_t root = rootOf(c);
        for (uint16_t ignored : IgnoredModifiers) {
            xcb_ungrab_key(c, m_keycode, root, HotKeyModifiers | ignored);
        }
        // Requests are buffered on the client side; without the flush the key could stay grabbed
        // until something else is sent.
        xcb_flush(c);
    }
    m_keycode = 0;
}

bool AgentHotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (m_keycode == 0 || eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client, so it is masked off before comparing
    // types.
    const uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
        return false;
    }
    // Press and release events share one layout, so this cast serves both.
    const auto* key = static_cast<const xcb_key_press_event_t*>(message);
    // The low byte holds the modifiers, the bits above it the mouse buttons. Control + Super with
    // NumLock is 0x54, which becomes 0x44 and matches; Shift added leaves 0x45, which does not.
    const uint16_t held = key->state & 0xff & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
    if (key->detail != m_keycode || held != HotKeyModifiers) {
        return false;
    }
    if (type == XCB_KEY_PRESS && m_pressed) {
        m_pressed();
    }
    return true;
}

}  // namespace FSpace
