/*
 * Lists the windows of an X screen from a cache that the server's events keep up to date, so that
 * a read asks again only for what changed. apply turns each event into stale marks on the root's
 * lists, the top-levels and the clients; read then fetches the stale lists, finds each client's
 * top-level ancestor, reads the stale items in batches, has them described and keeps the result
 * for the next call. Events of a window are asked for before anything of it is read, so a change
 * after the reading shows up as an event. Replies are collected only after a whole group of
 * requests has been sent, which keeps the number of round trips low.
 */
#include "FX11WindowReader.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

namespace FSpace {

namespace {

// Windows whose requests are in flight together: bounds the replies held.
constexpr size_t kBatch = 256;

// What may have to be asked again of a described window.
enum : uint32_t {
    // A set bit in a client's stale mask means that item must be read again. The nine properties
    // take bits 4 to 12.
    kAttributes = 1u << 0,  // class, override-redirect, map state
    kGeometry = 1u << 1,    // size and position in the root
    kAncestry = 1u << 2,    // the windows between it and the root
    kPid = 1u << 3,         // the server's record of its client
    kPropertyShift = 4,     // one bit per entry of kProperties from here
};

// The properties of a description, their fields and how much of each is read.
constexpr uint32_t kNameItems = static_cast<uint32_t>(kFOCMaxNameBytes / 4);
// items32 is a length in 32-bit units, as GetProperty takes it, also for text: a name limit of
// kFOCMaxNameBytes bytes is a quarter of that in units.
struct PropertyField {
    FX11Property FOCRawWindow::*field;
    uint32_t items32;
};
// The order is shared with m_propertyAtoms, filled in open, and with the stale bits: entry i has
// atom i and bit kPropertyShift + i. A new entry has to go to the same place in both tables.
constexpr PropertyField kProperties[] = {
    {&FOCRawWindow::netWmName, kNameItems},     {&FOCRawWindow::wmName, kNameItems},
    {&FOCRawWindow::wmClass, kNameItems},       {&FOCRawWindow::netWmPid, 1},
    {&FOCRawWindow::netFrameExtents, 4},        {&FOCRawWindow::netWmState, 64},
    {&FOCRawWindow::netWmWindowType, 32},       {&FOCRawWindow::opacity, 1},
    {&FOCRawWindow::kmoLevel, 1},
};
constexpr size_t kPropertyCount = sizeof(kProperties) / sizeof(kProperties[0]);

// Events asked for: a described window's structure and properties; a
// window between a client and the root, its structure (moves, maps and
// reparenting change the client's position and whether it is viewable).
constexpr uint32_t kClientEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
constexpr uint32_t kAncestorEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
// Substructure events on the root report its children being created, destroyed, mapped, moved and
// restacked; property events report the window manager's lists.
constexpr uint32_t kRootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

// Owns a reply, which XCB allocates with malloc, and frees it at the end of the scope. Moving
// empties the source so that the memory is freed once.
template <class T>
struct Reply {
    explicit Reply(T* p = nullptr) : value(p) {}
    ~Reply() { std::free(value); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    Reply(Reply&& o) noexcept : value(o.value) { o.value = nullptr; }
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
    T* value;
};

// Frees an error reply; true when it says the window is gone. Errors are
// taken here, never left to pile up in the event queue.
bool takeError(xcb_generic_error_t* error)
{
    // Requests taking a drawable, such as GetGeometry, report a missing window as a bad drawable,
    // so both codes count.
    const bool gone = error && (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE);
    std::free(error);
    return gone;
}

// gone (when given) is set when the window no longer exists: a property
// read then says nothing about the window.
FX11Property toProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie, bool* gone = nullptr)
{
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &error));
    if (takeError(error) && gone) {
        *gone = true;
    }
    // No reply gives an empty property. gone is only ever set here and not cleared, so one flag
    // can gather the result of several reads.
    return reply ? propertyOfReply(*reply.value) : FX11Property{};
}

xcb_get_property_cookie_t ask(xcb_connection_t* c, uint32_t window, uint32_t property, uint32_t items32)
{
    return xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, items32);
}

// Any client can write these properties, so a value of another type or format counts as an empty
// list instead of being read as window ids.
std::vector<uint32_t> windows(const FX11Property& p)
{
    if (p.type != XCB_ATOM_WINDOW || p.format != 32) {
        return {};
    }
    return p.items32;
}

struct Candidate {
    uint32_t client;
    uint32_t frame;
    bool managed;
    bool fromStacking;  // not met in the tree walk
};

}  // namespace

// Turns a reply into bytes for format 8 or into items for format 32. A property that is not set
// has format 0, hence length 0, and comes back without a value; format 16 keeps only its type and
// format.
FX11Property propertyOfReply(const xcb_get_property_reply_t& reply)
{
    // XCB sizes the value by the count the reply announces, not by what the
    // reply holds: a value that would reach past the reply is no value.
    const uint64_t length = static_cast<uint64_t>(reply.value_len) * (reply.format / 8);
    // The reply's length is in 4-byte units: 100 announced items of format 32 are 400 bytes, which
    // a reply of length 2, holding 8 bytes, cannot contain.
    if (length > static_cast<uint64_t>(reply.length) * 4) {
        return {};
    }
    FX11Property p;
    p.type = reply.type;
    p.format = reply.format;
    const auto* bytes = static_cast<const unsigned char*>(xcb_get_property_value(&reply));
    if (length == 0 || !bytes) {
        return p;
    }
    if (reply.format == 8) {
        p.bytes.assign(bytes, bytes + length);
    } else if (reply.format == 32) {
        const auto* items = reinterpret_cast<const uint32_t*>(bytes);
        p.items32.assign(items, items + length / 4);
    }
    return p;
}

// Finds the first usable process id in the reply, or 0. Each entry is a 12-byte header followed by
// its value, and both are checked against the reply's size before they are copied. With one entry
// of 4 bytes the length is 4 units, so size is 48, and at goes from 32 to 44 for the value and
// ends at 48.
int32_t serverPidOfReply(const xcb_res_query_client_ids_reply_t& reply)
{
    // XCB's iterator walks the counts the reply announces, not the bytes it holds.
    const auto* base = reinterpret_cast<const unsigned char*>(&reply);
    const uint64_t size = 32 + static_cast<uint64_t>(reply.length) * 4;
    uint64_t at = sizeof reply;
    for (uint32_t i = 0; i < reply.num_ids; ++i) {
        xcb_res_client_id_value_t id;
        if (size < at + sizeof id) {
            return 0;
        }
        std::memcpy(&id, base + at, sizeof id);
        at += sizeof id;
        // The value's length is in bytes and is cut down to whole 32-bit units: 7 counts as 4.
        const uint64_t valueBytes = static_cast<uint64_t>(id.length / 4) * 4;
        if (size < at + valueBytes) {
            return 0;
        }
        if ((id.spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && valueBytes >= 4) {
            uint32_t pid = 0;
            std::memcpy(&pid, base + at, sizeof pid);
            // A value that would not be a positive int32_t is passed over, and the next entry is
            // tried.
            if (pid > 0 && pid <= 0x7FFFFFFF) {
                return static_cast<int32_t>(pid);
            }
        }
        at += valueBytes;
    }
    return 0;
}

FX11WindowReader::~FX11WindowReader()
{
    if (m_connection) {
        xcb_disconnect(m_connection);
    }
}

bool FX11WindowReader::alive() const
{
    return m_connection && !xcb_connection_has_error(m_connection);
}

// Connects, finds the root of the display's screen, interns the atoms and asks for the root's
// events. Must succeed before the other calls are of use: without a working connection alive() is
// false, and read answers an empty list.
bool FX11WindowReader::open(const std::string& displayName)
{
    int screenNumber = 0;
    m_connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (!m_connection || xcb_connection_has_error(m_connection)) {
        return false;
    }
    // Steps to the screen the display name selected; running out of screens first means there is
    // no such root.
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i) {
        xcb_screen_next(&screens);
    }
    if (!screens.rem) {
        return false;
    }
    m_root = screens.data->root;

    // The order decides where each atom goes: the first 16 names fill targets, the other 9 fill
    // own, so name 16, _NET_CLIENT_LIST, lands in own[0]. The three tables have to change
    // together.
    const char* names[] = {"UTF8_STRING",
                           "_NET_WM_WINDOW_TYPE_DESKTOP",
                           "_NET_WM_WINDOW_TYPE_DOCK",
                           "_NET_WM_WINDOW_TYPE_TOOLBAR",
                           "_NET_WM_WINDOW_TYPE_MENU",
                           "_NET_WM_WINDOW_TYPE_UTILITY",
                           "_NET_WM_WINDOW_TYPE_SPLASH",
                           "_NET_WM_WINDOW_TYPE_DIALOG",
                           "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                           "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                           "_NET_WM_WINDOW_TYPE_TOOLTIP",
                           "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                           "_NET_WM_WINDOW_TYPE_COMBO",
                           "_NET_WM_WINDOW_TYPE_DND",
                           "_NET_WM_WINDOW_TYPE_NORMAL",
                           "_NET_WM_STATE_HIDDEN",
                           "_NET_CLIENT_LIST",
                           "_NET_CLIENT_LIST_STACKING",
                           "_NET_WM_NAME",
                           "_NET_WM_PID",
                           "_NET_FRAME_EXTENTS",
                           "_NET_WM_STATE",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_OPACITY",
                           "_KMO_WINDOW_LEVEL"};
    Atom* targets[] = {&m_atoms.utf8String,   &m_atoms.typeDesktop,   &m_atoms.typeDock,       &m_atoms.typeToolbar,
                       &m_atoms.typeMenu,     &m_atoms.typeUtility,   &m_atoms.typeSplash,     &m_atoms.typeDialog,
                       &m_atoms.typeDropdownMenu, &m_atoms.typePopupMenu, &m_atoms.typeTooltip,
                       &m_atoms.typeNotification, &m_atoms.typeCombo, &m_atoms.typeDnd,     &m_atoms.typeNormal,
                       &m_atoms.stateHidden};
    uint32_t netWmName = 0, netWmPid = 0, netFrameExtents = 0, netWmState = 0, netWmWindowType = 0, opacity = 0,
             kmoLevel = 0;
    uint32_t* own[] = {&m_netClientList, &m_netClientStacking, &netWmName, &netWmPid, &netFrameExtents,
                       &netWmState, &netWmWindowType, &opacity, &kmoLevel};
    constexpr size_t count = sizeof(names) / sizeof(names[0]);
    xcb_intern_atom_cookie_t cookies[count];
    // All requests leave before the first reply is awaited, so 25 atoms cost about one round trip
    // rather than 25.
    for (size_t i = 0; i < count; ++i) {
        cookies[i] = xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(std::char_traits<char>::length(names[i])),
                                     names[i]);
    }
    for (size_t i = 0; i < count; ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection, cookies[i], nullptr));
        // A failed reply leaves the atom at 0, which is no valid atom.
        const uint32_t atom = reply ? reply->atom : 0;
        const size_t known = sizeof(targets) / sizeof(targets[0]);
        if (i < known) {
            *targets[i] = atom;
        } else {
            *own[i - known] = atom;
        }
    }
    m_atoms.string = XCB_ATOM_STRING;
    m_atoms.cardinal = XCB_ATOM_CARDINAL;
    m_atoms.atom = XCB_ATOM_ATOM;
    // Same order as kProperties. WM_NAME and WM_CLASS are predefined atoms and need no interning.
    const uint32_t properties[kPropertyCount] = {netWmName,  XCB_ATOM_WM_NAME, XCB_ATOM_WM_CLASS,
                                                 netWmPid,   netFrameExtents,  netWmState,
                                                 netWmWindowType, opacity,     kmoLevel};
    std::copy(std::begin(properties), std::end(properties), std::begin(m_propertyAtoms));

    // Asking the server which process a window belongs to needs version 1.2 of the X-Resource
    // extension. Without it, readClients leaves kPid out.
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(m_connection, &xcb_res_id);
    if (res && res->present) {
        Reply<xcb_res_query_version_reply_t> version(
            xcb_res_query_version_reply(m_connection, xcb_res_query_version(m_connection, 1, 2), nullptr));
        m_hasClientIds = version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }
    // Everything read later is read after this: no change of the root's
    // children or lists goes unnoticed.
    m_selected[m_root] = kRootEvents;
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &kRootEvents);
    return !xcb_connection_has_error(m_connection);
}

// Marks everything for reading again after events were thrown away, when no cached value can be
// relied on. The entries themselves stay, with their ancestors and the record of selected events,
// so that the next read can correct or drop them in the usual way.
void FX11WindowReader::forget()
{
    m_unchanged = false;
    m_absent.clear();
    m_treeStale = m_clientsStale = m_stackingStale = true;
    for (auto& [window, client] : m_clients) {
        client.stale = ~0u;
        client.described = false;
    }
    for (auto& [window, top] : m_tops) {
        top.stale = true;
    }
}

// Adds to the items to be read again and withdraws the cached answer. A window that is not a
// cached client changes nothing, so events from strangers do not cost a new answer.
void FX11WindowReader::markClient(uint32_t window, uint32_t items)
{
    const auto it = m_clients.find(window);
    if (it != m_clients.end()) {
        it->second.stale |= items;
        m_unchanged = false;
    }
}

// Passes a change on to the clients that stand below the window. A frame that moves changes its
// client's place in the root, though the client's position inside the frame is the same.
void FX11WindowReader::markDependents(uint32_t window, uint32_t items)
{
    const auto it = m_dependents.find(window);
    if (it == m_dependents.end()) {
        return;
    }
    for (const uint32_t client : it->second) {
        markClient(client, items);
    }
}

// Covers both roles, because one window can be a client itself and also stand above another
// client.
void FX11WindowReader::markWindow(uint32_t window, uint32_t items)
{
    markClient(window, items);
    markDependents(window, items);
}

// The entry is made, or marked stale, so that readTopLevels asks for its attributes if no client
// claims it as a frame.
void FX11WindowReader::addTopLevel(uint32_t window)
{
    m_unchanged = false;
    m_treeStale = true;
    m_tops[window].stale = true;
}

void FX11WindowReader::removeTopLevel(uint32_t window)
{
    m_unchanged = false;
    m_treeStale = true;
    m_tops.erase(window);
}

// Setting an event mask replaces the one this connection had on the window, so the wanted bits are
// added to those recorded and the whole is sent. A window that serves as client and as ancestor
// keeps the events of both. Nothing is sent when the bits are there already.
void FX11WindowReader::select(uint32_t window, uint32_t mask)
{
    uint32_t& selected = m_selected[window];
    if ((selected & mask) == mask) {
        return;
    }
    selected |= mask;
    xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &selected);
}

// Gives up a window's events once it is neither a cached client nor above one. Callers take the
// window out of m_clients or m_dependents first; otherwise the test at the top keeps it.
void FX11WindowReader::release(uint32_t window)
{
    // The root's events stay asked for, whatever a client list names.
    if (window == m_root || m_clients.count(window) || m_dependents.count(window)) {
        return;
    }
    if (m_walking) {
        // A walk still under way may find another client below it.
        m_unreleased.push_back(window);
        return;
    }
    const auto it = m_selected.find(window);
    if (it == m_selected.end()) {
        return;
    }
    m_selected.erase(it);
    // A window destroyed meanwhile answers with an error, taken when the
    // events are drained.
    const uint32_t none = 0;
    xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &none);
}

void FX11WindowReader::releaseAll(const std::vector<uint32_t>& windows)
{
    // Asked for on the way up, kept only where a client depends on them.
    for (const uint32_t window : windows) {
        release(window);
    }
}

// Replaces a client's chain of ancestors and keeps m_dependents, the reverse map from ancestor to
// clients, in step with it. The chain runs upwards from the client's parent, so its last entry is
// the top-level. Going from {5, 3} to {6, 3} adds the client under 6, leaves 3 alone and takes it
// from 5, whose events are given up if no other client is below it.
void FX11WindowReader::setAncestors(uint32_t client, std::vector<uint32_t> ancestors)
{
    const auto it = m_clients.find(client);
    if (it == m_clients.end()) {
        return;
    }
    std::vector<uint32_t> old = std::move(it->second.ancestors);
    for (const uint32_t window : ancestors) {
        if (std::find(old.begin(), old.end(), window) == old.end()) {
            m_dependents[window].push_back(client);
        }
    }
    it->second.ancestors = std::move(ancestors);
    const std::vector<uint32_t>& kept = it->second.ancestors;
    for (const uint32_t window : old) {
        if (std::find(kept.begin(), kept.end(), window) != kept.end()) {
            continue;
        }
        const auto dependents = m_dependents.find(window);
        if (dependents == m_dependents.end()) {
            continue;
        }
        auto& list = dependents->second;
        list.erase(std::remove(list.begin(), list.end(), client), list.end());
        // The entry has to go before release is called, because release keeps any window still
        // found in m_dependents.
        if (list.empty()) {
            m_dependents.erase(dependents);
            release(window);
        }
    }
}

// Forgets a client. exists tells whether the window is still there: if so its events are given up
// with a request, if not only the record of them is erased, unless the window is still noted as an
// ancestor.
void FX11WindowReader::dropClient(uint32_t window, bool exists)
{
    if (!m_clients.count(window)) {
        return;
    }
    // Done while the entry still exists, since setAncestors finds the old chain there; erasing
    // first would leave the client's number behind in m_dependents.
    setAncestors(window, {});
    m_clients.erase(window);
    if (exists) {
        release(window);
    } else if (!m_dependents.count(window)) {
        m_selected.erase(window);
    }
}

// Only marks what an event makes stale and sends no request for the new values, so a burst of
// events on one window costs one reading at the next read.
void FX11WindowReader::apply(const void* generic)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(generic);
    // The top bit only says that another client sent the event, so it is masked off before the
    // type is compared.
    switch (event->response_type & 0x7F) {
    case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (e->window == m_root) {
            // No need to touch m_unchanged here: a stale list is fetched by the next read, and a
            // fetched list already rules out the cached answer.
            m_clientsStale = m_clientsStale || e->atom == m_netClientList;
            m_stackingStale = m_stackingStale || e->atom == m_netClientStacking;
            return;
        }
        for (size_t i = 0; i < kPropertyCount; ++i) {
            if (e->atom == m_propertyAtoms[i]) {
                // _NET_WM_STATE is entry 5, so its change sets bit 9 and has that one property
                // read again.
                markClient(e->window, 1u << (kPropertyShift + i));
            }
        }
        return;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (e->event == m_root && !m_treeStale) {
            // A restack shows as a new sibling below the window.
            const auto at = std::find(m_topLevels.begin(), m_topLevels.end(), e->window);
            // m_topLevels runs from bottom to top. With {10, 20, 30}, a move of 20 that names 10
            // as the sibling below leaves the order valid, while naming 30 makes it stale. The
            // lowest window has 0 below it, and a window not in the list gets a value that equals
            // no sibling.
            const uint32_t below = at == m_topLevels.end() ? ~0u : (at == m_topLevels.begin() ? 0 : *(at - 1));
            m_treeStale = below != e->above_sibling;
        }
        markWindow(e->window, kGeometry);
        return;
    }
    case XCB_GRAVITY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_gravity_notify_event_t*>(event);
        // Sent when a window is shifted because its parent was resized.
        markWindow(e->window, kGeometry);
        return;
    }
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY: {
        // Same layout up to the window; the map event adds override-redirect.
        const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
        if (e->event == m_root) {
            m_tops[e->window].stale = true;
            m_unchanged = false;
        }
        // Dependents are marked too: a client counts as viewable only while all its ancestors are
        // mapped.
        markWindow(e->window, kAttributes);
        return;
    }
    case XCB_CREATE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(event);
        if (e->parent == m_root) {
            addTopLevel(e->window);
        }
        return;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        if (e->event == m_root) {
            removeTopLevel(e->window);
        }
        // The cached answer is kept if the window was not a client. This has to be decided before
        // dropClient removes the entry it looks for.
        m_unchanged = m_unchanged && !m_clients.count(e->window);
        dropClient(e->window, false);
        // Clients that stood below it need a new walk, and setAncestors then clears the dead
        // window out of their chains.
        markDependents(e->window, kAncestry | kAttributes | kGeometry);
        // Nothing is asked of it any more, not even to stop its events.
        m_selected.erase(e->window);
        return;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
        // Coming to the root makes the window a top-level. The root also reports a window that
        // leaves it, as when a window manager puts a client into a frame, and then it stops being
        // one.
        if (e->parent == m_root) {
            addTopLevel(e->window);
        } else if (e->event == m_root) {
            removeTopLevel(e->window);
        }
        markWindow(e->window, kAncestry | kAttributes | kGeometry);
        return;
    }
    case XCB_CIRCULATE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_circulate_notify_event_t*>(event);
        m_treeStale = m_treeStale || e->event == m_root;
        return;
    }
    default:
        // Errors of requests without replies (a window destroyed before its
        // events were asked for or given up) and events of no concern.
        return;
    }
}

// Applies the waiting events. Past kMaxQueuedEvents between two reads the rest are freed without
// being applied, and m_overflowed makes read start afresh, so a long pause between reads costs a
// bounded amount of work.
void FX11WindowReader::drainEvents(bool readSocket)
{
    // After a round trip only what the connection has read already is
    // needed: it brought in every event sent before its reply.
    while (xcb_generic_event_t* event =
               readSocket ? xcb_poll_for_event(m_connection) : xcb_poll_for_queued_event(m_connection)) {
        if (++m_queuedEvents > kMaxQueuedEvents) {
            m_overflowed = true;
        } else if (!m_overflowed) {
            apply(event);
        }
        std::free(event);
    }
}

// Lets events be taken from the socket between reads, so they do not pile up there. They still
// count towards the limit, as only read resets the count. False means the connection is lost.
bool FX11WindowReader::takeEvents()
{
    if (!alive()) {
        return false;
    }
    drainEvents(true);
    return alive();
}

// Finds the windows between each client and the root by asking for parents, all clients going up
// one level at a time. For client 7 in window 5 in top-level 3 the chain becomes {5, 3}. A client
// whose walk does not reach the root keeps kAncestry set and is tried again at a later read.
void FX11WindowReader::walkAncestors(const std::vector<uint32_t>& clients)
{
    xcb_connection_t* c = m_connection;
    struct Walk {
        uint32_t client;
        uint32_t current;
        std::vector<uint32_t> chain;
    };
    std::vector<Walk> walking;
    walking.reserve(clients.size());
    // While this is set, release only notes windows in m_unreleased, as a window that looks unused
    // now may be an ancestor found by a walk not yet finished.
    m_walking = true;
    for (const uint32_t client : clients) {
        // Asked for before anything of the window is read.
        select(client, kClientEvents);
        // Cleared before the question is sent, so that a reparenting seen later sets it again
        // instead of being lost.
        m_clients[client].stale &= ~kAncestry;
        walking.push_back({client, client, {}});
    }
    // One round trip per level for all; each window's events are asked for
    // before its parent is asked.
    for (int depth = 0; depth < 16 && !walking.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> cookies;
        cookies.reserve(walking.size());
        for (const Walk& walk : walking) {
            cookies.push_back(xcb_query_tree(c, walk.current));
        }
        m_counters.treeQueries += walking.size();
        std::vector<Walk> next;
        for (size_t i = 0; i < walking.size(); ++i) {
            Walk& walk = walking[i];
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, cookies[i], &error));
            const bool gone = takeError(error);
            if (!tree) {
                if (gone && walk.current != m_root) {
                    // No events come from it: a window given its number
                    // later must be asked for them again.
                    m_selected.erase(walk.current);
                }
                // The client itself is gone: it is noted as absent, and read does not ask for it
                // again until the client list is fetched anew.
                if (gone && walk.current == walk.client) {
                    dropClient(walk.client, false);
                    m_absent.insert(walk.client);
                } else {
                    // Moved away meanwhile: its reparenting is on the way.
                    markClient(walk.client, kAncestry);
                }
                // The ancestors met so far had their events selected but never got into
                // m_dependents by this walk, so they are handed on for release.
                m_unreleased.insert(m_unreleased.end(), walk.chain.begin(), walk.chain.end());
                continue;
            }
            // Parent 0 is what the root itself answers, which happens when a client list names the
            // root.
            if (tree->parent == m_root || tree->parent == 0) {
                setAncestors(walk.client, std::move(walk.chain));
                continue;
            }
            select(tree->parent, kAncestorEvents);
            walk.chain.push_back(tree->parent);
            walk.current = tree->parent;
            next.push_back(std::move(walk));
        }
        walking.swap(next);
    }
    for (const Walk& walk : walking) {
        markClient(walk.client, kAncestry);  // deeper than we follow
        m_unreleased.insert(m_unreleased.end(), walk.chain.begin(), walk.chain.end());
    }
    // Windows asked for on the way up that no client stands below, and those
    // let go meanwhile, once every walk is done.
    m_walking = false;
    std::vector<uint32_t> unreleased;
    unreleased.swap(m_unreleased);
    releaseAll(unreleased);
}

// Reads just what decides whether an unmanaged top-level is listed. A window destroyed meanwhile
// gets known = false, which read takes as a reason to pass over it, whatever its older flags say.
void FX11WindowReader::readTopLevels(const std::vector<uint32_t>& tops)
{
    xcb_connection_t* c = m_connection;
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(tops.size());
    for (const uint32_t top : tops) {
        m_tops[top].stale = false;
        cookies.push_back(xcb_get_window_attributes(c, top));
    }
    for (size_t i = 0; i < tops.size(); ++i) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, cookies[i], &error));
        takeError(error);
        TopLevel& top = m_tops[tops[i]];
        top.known = static_cast<bool>(a);
        if (a) {
            top.overrideRedirect = a->override_redirect;
            top.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
            top.inputOnly = a->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
        }
    }
}

// Brings the stale items of the given clients up to date: first all requests are sent, then the
// replies are taken in the same order, so a batch costs about one round trip. Windows with nothing
// stale are skipped. Entries may be dropped here, so callers must look a client up again
// afterwards. False only when the connection is lost.
bool FX11WindowReader::readClients(const std::vector<uint32_t>& clients)
{
    xcb_connection_t* c = m_connection;
    struct Pending {
        uint32_t window;
        uint32_t items;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t position;
        xcb_get_property_cookie_t properties[kPropertyCount];
        xcb_res_query_client_ids_cookie_t ids;
    };
    std::vector<Pending> pending;
    for (const uint32_t window : clients) {
        Client& client = m_clients[window];
        // Ancestry is the business of walkAncestors. The process id is masked out where the server
        // cannot tell it; its bit then stays set without causing requests.
        const uint32_t items = client.stale & ~kAncestry & (m_hasClientIds ? ~0u : ~kPid);
        if (!items) {
            continue;
        }
        select(window, kClientEvents);
        // Cleared as the requests go out, so that an event applied later marks the item again.
        client.stale &= ~items;
        Pending p{};
        p.window = window;
        p.items = items;
        if (items & kAttributes) {
            p.attributes = xcb_get_window_attributes(c, window);
        }
        if (items & kGeometry) {
            p.geometry = xcb_get_geometry(c, window);
            // GetGeometry gives a position relative to the parent only, so the window's origin is
            // translated into root coordinates, which is right however many frames lie between.
            p.position = xcb_translate_coordinates(c, window, m_root, 0, 0);
        }
        for (size_t i = 0; i < kPropertyCount; ++i) {
            if (items & (1u << (kPropertyShift + i))) {
                p.properties[i] = ask(c, window, m_propertyAtoms[i], kProperties[i].items32);
            }
        }
        if (items & kPid) {
            xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            p.ids = xcb_res_query_client_ids(c, 1, &spec);
        }
        pending.push_back(p);
    }
    m_counters.windowsRead += pending.size();
    for (Pending& p : pending) {
        // The server serves other clients between these requests: a window
        // destroyed meanwhile answers some of them with errors and must not
        // be listed with the rest missing.
        Client& client = m_clients[p.window];
        FOCRawWindow& raw = client.raw;
        // gone is acted on only after every reply of the window has been taken, so that none is
        // left waiting in the connection.
        bool gone = false;
        bool unread = false;
        if (p.items & kAttributes) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, p.attributes, &error));
            gone = takeError(error) || gone;
            if (a) {
                raw.overrideRedirect = a->override_redirect;
                raw.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
                client.inputOnly = a->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
            } else {
                unread = true;
            }
        }
        if (p.items & kGeometry) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, p.geometry, &error));
            gone = takeError(error) || gone;
            error = nullptr;
            Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(c, p.position, &error));
            gone = takeError(error) || gone;
            if (g && t) {
                raw.width = g->width;
                raw.height = g->height;
                raw.rootX = t->dst_x;
                raw.rootY = t->dst_y;
            } else {
                unread = true;
            }
        }
        for (size_t i = 0; i < kPropertyCount; ++i) {
            if (p.items & (1u << (kPropertyShift + i))) {
                raw.*kProperties[i].field = toProperty(c, p.properties[i], &gone);
            }
        }
        if (p.items & kPid) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_res_query_client_ids_reply_t> ids(xcb_res_query_client_ids_reply(c, p.ids, &error));
            takeError(error);
            raw.serverPid = ids ? serverPidOfReply(*ids.value) : 0;
        }
        if (gone) {
            dropClient(p.window, false);
            // dropClient keeps the record of a window that is still an ancestor. It is erased here
            // as well, because a window given the same number later would otherwise be taken as
            // already selected. The root's record stays.
            if (p.window != m_root) {
                m_selected.erase(p.window);
            }
            m_unchanged = false;
            continue;
        }
        if (unread) {
            // Read again next time. Until then the stale bits make read leave the window out
            // instead of listing it with old or missing values.
            client.stale |= p.items & (kAttributes | kGeometry);
            m_unchanged = false;
        }
        client.described = false;
    }
    return !xcb_connection_has_error(c);
}

// Sends the round trip of a coming read ahead of time, so the caller can do other work while the
// reply travels. GetInputFocus is used for its small reply only. At most one is outstanding: an
// older one is discarded first.
void FX11WindowReader::prepareRead()
{
    if (!alive()) {
        return;
    }
    if (m_prepared) {
        xcb_discard_reply(m_connection, *m_prepared);
    }
    m_prepared = xcb_get_input_focus(m_connection).sequence;
    // Without the flush the request could stay in the output buffer, and nothing would be gained.
    xcb_flush(m_connection);
}

// Answers the window list, on-screen windows first. It fetches the stale lists of the root,
// returns the kept answer if nothing changed, and otherwise pairs clients with their top-levels,
// picks the candidates, reads and describes them and fills m_onScreen and m_offScreen. A lost
// connection gives an empty list with tooMany false.
std::vector<FOCWindowDescription> FX11WindowReader::read(bool onScreenOnly, int32_t ownPid, bool& tooMany,
                                                         bool usePrepared)
{
    tooMany = false;
    std::optional<unsigned int> prepared;
    // Taken out of the member at once, so a prepared reply is used or discarded by this call and
    // not met by a later one.
    prepared.swap(m_prepared);
    if (!alive()) {
        return {};
    }
    xcb_connection_t* c = m_connection;
    // The prepared reply brings in only events sent before the server answered it. A caller that
    // needs later ones gets a fresh round trip.
    if (prepared && !usePrepared) {
        xcb_discard_reply(c, *prepared);
        prepared.reset();
    }
    // In 32-bit units, one per window id, so the lists are read up to four times the number of
    // windows that can be answered.
    const uint32_t listItems = static_cast<uint32_t>(kFOCMaxWindows * 4);
    ++m_counters.reads;

    // The root's children and the manager's lists as far as they changed;
    // the first round trip also brings in every event sent before it, the
    // second reads what those events say changed.
    bool treeRead = false, clientsRead = false, stackingRead = false;
    bool restarted = false;
    for (int pass = 0; pass < 2; ++pass) {
        // Each list is fetched at most once per round of passes. If an event makes it stale again
        // after that, the flag stays set for the next read, so steady changes cannot hold this one
        // up.
        const bool tree = m_treeStale && !treeRead, clients = m_clientsStale && !clientsRead,
                   stacking = m_stackingStale && !stackingRead;
        if (pass == 1 && !tree && !clients && !stacking) {
            break;
        }
        xcb_query_tree_cookie_t treeCookie{};
        xcb_get_property_cookie_t clientsCookie{}, stackingCookie{};
        xcb_get_input_focus_cookie_t syncCookie{};
        if (tree) {
            // Each flag is cleared before its request, so that an event drained after the reply
            // can set it again.
            m_treeStale = false;
            treeCookie = xcb_query_tree(c, m_root);
        }
        if (clients) {
            m_clientsStale = false;
            clientsCookie = ask(c, m_root, m_netClientList, listItems);
        }
        if (stacking) {
            m_stackingStale = false;
            stackingCookie = ask(c, m_root, m_netClientStacking, listItems);
        }
        // With nothing to fetch, a round trip is still needed to bring in the events; the reply's
        // content does not matter.
        if (!tree && !clients && !stacking) {
            syncCookie = prepared ? xcb_get_input_focus_cookie_t{*prepared} : xcb_get_input_focus(c);
            prepared.reset();
            std::free(xcb_get_input_focus_reply(c, syncCookie, nullptr));
        }
        if (tree) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(c, treeCookie, &error));
            takeError(error);
            m_topLevels.clear();
            if (reply) {
                const xcb_window_t* children = xcb_query_tree_children(reply.value);
                m_topLevels.assign(children, children + xcb_query_tree_children_length(reply.value));
            }
        }
        if (clients) {
            m_clientList = windows(toProperty(c, clientsCookie));
            // A new list may name the absent windows again with windows behind the numbers, so
            // they get another try.
            m_absent.clear();
        }
        if (stacking) {
            m_stacking = windows(toProperty(c, stackingCookie));
        }
        treeRead = treeRead || tree;
        clientsRead = clientsRead || clients;
        stackingRead = stackingRead || stacking;
        drainEvents(false);
        m_queuedEvents = 0;
        if (m_overflowed) {
            // Too much happened since the last read: everything afresh.
            m_overflowed = false;
            forget();
            ++m_counters.fullReads;
            if (!restarted) {
                restarted = true;
                treeRead = clientsRead = stackingRead = false;
                // The loop's increment makes this 0, which gives two more passes. That happens
                // once per call; after a second overflow the stale marks are left for the next
                // read.
                pass = -1;
            }
        }
    }
    if (prepared) {
        // The list's own requests served as the round trip.
        xcb_discard_reply(c, *prepared);
    }
    // The descriptions depend on the caller's process id, so another id makes them all due again,
    // though nothing needs to be read from the server.
    if (ownPid != m_describedFor) {
        m_describedFor = ownPid;
        m_unchanged = false;
        for (auto& [window, client] : m_clients) {
            client.described = false;
        }
    }
    if (m_unchanged && !treeRead && !clientsRead && !stackingRead) {
        // No event since the last answer was made, and that one was whole.
        return answer(onScreenOnly, tooMany);
    }
    // Cleared below wherever this answer leaves something to ask again.
    m_unchanged = true;

    // The server and the window manager both list windows from bottom to top; reversed, the
    // topmost comes first.
    std::vector<uint32_t> topLevels(m_topLevels.rbegin(), m_topLevels.rend());
    std::vector<uint32_t> stacking(m_stacking.rbegin(), m_stacking.rend());
    const std::unordered_set<uint32_t> clientSet(m_clientList.begin(), m_clientList.end());

    // Each client's top-level ancestor, walked again where it changed.
    {
        std::vector<uint32_t> walk;
        for (const uint32_t client : m_clientList) {
            const auto it = m_clients.find(client);
            // A listed window that does not exist is asked for again only
            // once the list changes (any client may write the list).
            if ((it == m_clients.end() && !m_absent.count(client)) ||
                (it != m_clients.end() && (it->second.stale & kAncestry))) {
                walk.push_back(client);
            }
        }
        if (!walk.empty()) {
            walkAncestors(walk);
        }
    }
    std::unordered_map<uint32_t, uint32_t> frameOfClient, clientOfFrame;
    for (const uint32_t client : m_clientList) {
        const auto it = m_clients.find(client);
        if (it != m_clients.end() && !(it->second.stale & kAncestry)) {
            // The last ancestor is the top-level that holds the client. A client placed directly
            // in the root has none and is its own frame.
            const uint32_t frame = it->second.ancestors.empty() ? client : it->second.ancestors.back();
            frameOfClient[client] = frame;
            clientOfFrame[frame] = client;
        }
    }

    // Unmanaged top-levels: only mapped override-redirect InputOutput ones.
    std::vector<Candidate> candidates;
    std::unordered_set<uint32_t> accepted;
    {
        std::vector<uint32_t> unknown;
        for (const uint32_t top : topLevels) {
            // The attributes of a top-level that frames a managed client are not needed here, as
            // the client is read instead.
            if (!clientOfFrame.count(top)) {
                const auto it = m_tops.find(top);
                if (it == m_tops.end() || it->second.stale) {
                    unknown.push_back(top);
                }
            }
        }
        if (!unknown.empty()) {
            readTopLevels(unknown);
        }
        std::unordered_set<uint32_t> seen;
        for (const uint32_t top : topLevels) {
            const auto managed = clientOfFrame.find(top);
            if (managed != clientOfFrame.end()) {
                // The client takes the place its frame has in the stacking of the top-levels, so
                // managed and unmanaged windows come out in one common order.
                if (seen.insert(managed->second).second) {
                    candidates.push_back({managed->second, top, true, false});
                }
                continue;
            }
            const auto it = m_tops.find(top);
            if (it != m_tops.end() && it->second.known && it->second.overrideRedirect && it->second.viewable &&
                !it->second.inputOnly && seen.insert(top).second) {
                // Remembered so that the clean-up below keeps its cached entry, though no client
                // list names it.
                accepted.insert(top);
                candidates.push_back({top, top, false, false});
            }
        }
        // Managed clients outside the tree walk (no frame found); the walk's
        // own clients are placed by their stacking order below when they
        // turn out not to be on screen.
        for (const uint32_t client : stacking) {
            if (clientSet.count(client) && seen.insert(client).second) {
                const auto frame = frameOfClient.find(client);
                candidates.push_back({client, frame == frameOfClient.end() ? client : frame->second, true, true});
            }
        }
    }
    // What is neither managed nor an accepted top-level any more is let go.
    {
        // Collected first, because dropClient erases from the map the loop is going over.
        std::vector<uint32_t> gone;
        for (const auto& [window, client] : m_clients) {
            if (!clientSet.count(window) && !accepted.count(window)) {
                gone.push_back(window);
            }
        }
        for (const uint32_t window : gone) {
            dropClient(window, true);
        }
        if (treeRead) {
            // Top-levels the tree no longer holds (their events were lost
            // in an overflow) are forgotten.
            const std::unordered_set<uint32_t> present(m_topLevels.begin(), m_topLevels.end());
            for (auto it = m_tops.begin(); it != m_tops.end();) {
                it = present.count(it->first) ? std::next(it) : m_tops.erase(it);
            }
        }
    }

    // The descriptions, a batch of windows per round trip, asked again only
    // where something changed.
    size_t shown = 0;
    std::vector<const FOCWindowDescription*> described(candidates.size(), nullptr);
    // Candidates are in order from the top, so reading can stop after the batch in which enough
    // windows are found on screen. Those left over keep a null in described.
    for (size_t start = 0; start < candidates.size() && shown < kFOCMaxWindows; start += kBatch) {
        const size_t end = std::min(candidates.size(), start + kBatch);
        std::vector<uint32_t> batch;
        batch.reserve(end - start);
        for (size_t i = start; i < end; ++i) {
            batch.push_back(candidates[i].client);
        }
        if (!readClients(batch)) {
            m_unchanged = false;
            return {};
        }
        for (size_t i = start; i < end; ++i) {
            const Candidate& candidate = candidates[i];
            // Looked up again because readClients drops windows that vanished while it was asking.
            const auto it = m_clients.find(candidate.client);
            if (it == m_clients.end()) {
                continue;  // gone meanwhile
            }
            Client& client = it->second;
            if (client.inputOnly || (client.stale & (kAttributes | kGeometry))) {
                continue;  // input only, or not readable this time
            }
            // The frame or the managed state can change without any item of the window being read
            // again, and the description is made from them too.
            if (client.raw.client != candidate.client || client.raw.frame != candidate.frame ||
                client.raw.managed != candidate.managed) {
                client.raw.client = candidate.client;
                client.raw.frame = candidate.frame;
                client.raw.managed = candidate.managed;
                client.described = false;
            }
            if (!client.described) {
                client.description = describeWindow(client.raw, m_atoms, ownPid);
                client.described = true;
            }
            if (client.description.isOnScreen && !candidate.fromStacking) {
                ++shown;
            }
            // Points into the cached entry, so no client may be dropped between here and the
            // copying into the two lists. A later batch drops only windows of its own.
            described[i] = &client.description;
        }
    }
    if (xcb_connection_has_error(c)) {
        m_unchanged = false;
        return {};
    }
    // On screen in the tree walk's order, then the managed clients that are
    // not, in reverse stacking order.
    m_onScreen.clear();
    m_offScreen.clear();
    m_tooManyOnScreen = m_tooManyOffScreen = false;
    std::unordered_set<uint32_t> listedIds;
    size_t listed = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const FOCWindowDescription* d = described[i];
        if (!d || candidates[i].fromStacking || !d->isOnScreen) {
            continue;
        }
        // The test comes before the window is added: exactly kFOCMaxWindows fit, and tooMany is
        // set only when one more turns up.
        if (listed++ >= kFOCMaxWindows) {
            m_tooManyOnScreen = true;
            break;
        }
        m_onScreen.push_back(*d);
        listedIds.insert(candidates[i].client);
    }
    // What was described but not listed above. On-screen windows cut off by the limit are here as
    // well and are skipped in the loop below.
    std::unordered_map<uint32_t, const FOCWindowDescription*> byClient;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (described[i] && !listedIds.count(candidates[i].client)) {
            byClient.emplace(candidates[i].client, described[i]);
        }
    }
    for (const uint32_t client : stacking) {
        const auto it = byClient.find(client);
        if (it == byClient.end() || it->second->isOnScreen || !clientSet.count(client)) {
            continue;
        }
        // The count goes on from the on-screen windows, so the limit holds for both lists
        // together.
        if (listed++ >= kFOCMaxWindows) {
            m_tooManyOffScreen = true;
            break;
        }
        m_offScreen.push_back(*it->second);
        // A stacking list may name a client twice; without the erase it would be listed twice.
        byClient.erase(it);
    }
    // The batches stopped early, so windows may remain that were never looked at, and the answer
    // has to be reported as cut.
    if (shown >= kFOCMaxWindows && candidates.size() > kFOCMaxWindows) {
        m_tooManyOnScreen = true;
    }
    return answer(onScreenOnly, tooMany);
}

// Puts the reply together from the kept lists, for a new answer and for an unchanged one alike.
// Off-screen windows that were cut off count as too many only when the caller asked for them.
std::vector<FOCWindowDescription> FX11WindowReader::answer(bool onScreenOnly, bool& tooMany) const
{
    tooMany = m_tooManyOnScreen || (!onScreenOnly && m_tooManyOffScreen);
    std::vector<FOCWindowDescription> out;
    out.reserve(m_onScreen.size() + (onScreenOnly ? 0 : m_offScreen.size()));
    out.insert(out.end(), m_onScreen.begin(), m_onScreen.end());
    if (!onScreenOnly) {
        out.insert(out.end(), m_offScreen.begin(), m_offScreen.end());
    }
    return out;
}

}  // namespace FSpace
