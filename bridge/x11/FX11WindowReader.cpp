#include "FX11WindowReader.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

namespace FSpace {

namespace {

// Windows whose requests are in flight together: bounds the replies held.
constexpr size_t kBatch = 256;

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
    const bool gone = error && (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE);
    std::free(error);
    return gone;
}

// gone (when given) is set when the window no longer exists: a property
// read then says nothing about the window.
FX11Property toProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie, bool* gone = nullptr)
{
    FX11Property p;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &error));
    if (takeError(error) && gone) {
        *gone = true;
    }
    if (!reply) {
        return p;
    }
    p.type = reply->type;
    p.format = reply->format;
    const int length = xcb_get_property_value_length(reply.value);
    const auto* bytes = static_cast<const unsigned char*>(xcb_get_property_value(reply.value));
    if (length <= 0 || !bytes) {
        return p;
    }
    if (reply->format == 8) {
        p.bytes.assign(bytes, bytes + length);
    } else if (reply->format == 32) {
        const auto* items = reinterpret_cast<const uint32_t*>(bytes);
        p.items32.assign(items, items + length / 4);
    }
    return p;
}

xcb_get_property_cookie_t ask(xcb_connection_t* c, uint32_t window, uint32_t property, uint32_t items32)
{
    return xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, items32);
}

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

bool FX11WindowReader::open(const std::string& displayName)
{
    int screenNumber = 0;
    m_connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (!m_connection || xcb_connection_has_error(m_connection)) {
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i) {
        xcb_screen_next(&screens);
    }
    if (!screens.rem) {
        return false;
    }
    m_root = screens.data->root;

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
    uint32_t* own[] = {&m_netClientList, &m_netClientStacking, &m_netWmName, &m_netWmPid, &m_netFrameExtents,
                       &m_netWmState, &m_netWmWindowType, &m_opacity, &m_kmoLevel};
    constexpr size_t count = sizeof(names) / sizeof(names[0]);
    xcb_intern_atom_cookie_t cookies[count];
    for (size_t i = 0; i < count; ++i) {
        cookies[i] = xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(std::char_traits<char>::length(names[i])),
                                     names[i]);
    }
    for (size_t i = 0; i < count; ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection, cookies[i], nullptr));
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

    const xcb_query_extension_reply_t* res = xcb_get_extension_data(m_connection, &xcb_res_id);
    if (res && res->present) {
        Reply<xcb_res_query_version_reply_t> version(
            xcb_res_query_version_reply(m_connection, xcb_res_query_version(m_connection, 1, 2), nullptr));
        m_hasClientIds = version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }
    return !xcb_connection_has_error(m_connection);
}

std::vector<FOCWindowDescription> FX11WindowReader::read(bool onScreenOnly, int32_t ownPid, bool& tooMany)
{
    tooMany = false;
    std::vector<FOCWindowDescription> onScreen, offScreen;
    if (!alive()) {
        return onScreen;
    }
    xcb_connection_t* c = m_connection;
    const uint32_t listItems = static_cast<uint32_t>(kFOCMaxWindows * 4);

    // The root's children and the manager's lists, in one round trip.
    const auto treeCookie = xcb_query_tree(c, m_root);
    const auto clientsCookie = ask(c, m_root, m_netClientList, listItems);
    const auto stackingCookie = ask(c, m_root, m_netClientStacking, listItems);
    std::vector<uint32_t> topLevels;
    {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, treeCookie, &error));
        takeError(error);
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.value);
            topLevels.assign(children, children + xcb_query_tree_children_length(tree.value));
        }
    }
    const std::vector<uint32_t> clients = windows(toProperty(c, clientsCookie));
    std::vector<uint32_t> stacking = windows(toProperty(c, stackingCookie));
    std::reverse(topLevels.begin(), topLevels.end());
    std::reverse(stacking.begin(), stacking.end());
    const std::set<uint32_t> clientSet(clients.begin(), clients.end());

    // Each client's top-level ancestor: one round trip per level for all.
    std::map<uint32_t, uint32_t> frameOfClient, clientOfFrame;
    {
        std::vector<std::pair<uint32_t, uint32_t>> walking;  // client, current
        for (const uint32_t client : clients) {
            walking.emplace_back(client, client);
        }
        for (int depth = 0; depth < 16 && !walking.empty(); ++depth) {
            std::vector<xcb_query_tree_cookie_t> cookies;
            cookies.reserve(walking.size());
            for (const auto& [client, current] : walking) {
                cookies.push_back(xcb_query_tree(c, current));
            }
            std::vector<std::pair<uint32_t, uint32_t>> next;
            for (size_t i = 0; i < walking.size(); ++i) {
                xcb_generic_error_t* error = nullptr;
                Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, cookies[i], &error));
                takeError(error);
                if (!tree) {
                    continue;  // gone
                }
                if (tree->parent == m_root || tree->parent == 0) {
                    frameOfClient[walking[i].first] = walking[i].second;
                    clientOfFrame[walking[i].second] = walking[i].first;
                } else {
                    next.emplace_back(walking[i].first, tree->parent);
                }
            }
            walking.swap(next);
        }
    }

    // Unmanaged top-levels: only mapped override-redirect InputOutput ones.
    std::vector<Candidate> candidates;
    {
        std::vector<std::pair<uint32_t, xcb_get_window_attributes_cookie_t>> unmanaged;
        for (const uint32_t top : topLevels) {
            if (!clientOfFrame.count(top)) {
                unmanaged.emplace_back(top, xcb_get_window_attributes(c, top));
            }
        }
        std::set<uint32_t> accepted;
        for (auto& [window, cookie] : unmanaged) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, cookie, &error));
            takeError(error);
            if (a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE &&
                a->_class != XCB_WINDOW_CLASS_INPUT_ONLY) {
                accepted.insert(window);
            }
        }
        std::set<uint32_t> seen;
        for (const uint32_t top : topLevels) {
            const auto managed = clientOfFrame.find(top);
            if (managed != clientOfFrame.end()) {
                if (seen.insert(managed->second).second) {
                    candidates.push_back({managed->second, top, true, false});
                }
            } else if (accepted.count(top) && seen.insert(top).second) {
                candidates.push_back({top, top, false, false});
            }
        }
        if (!onScreenOnly) {
            // Managed clients outside the tree walk (no frame found); the
            // walk's own clients are placed by their stacking order below
            // when they turn out not to be on screen.
            for (const uint32_t client : stacking) {
                if (clientSet.count(client) && seen.insert(client).second) {
                    const auto frame = frameOfClient.find(client);
                    candidates.push_back({client, frame == frameOfClient.end() ? client : frame->second, true, true});
                }
            }
        }
    }

    // The descriptions, a batch of windows per round trip.
    const uint32_t nameItems = static_cast<uint32_t>(kFOCMaxNameBytes / 4);
    struct Pending {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t position;
        xcb_get_property_cookie_t netWmName, wmName, wmClass, netWmPid, extents, state, type, opacity, level;
        xcb_res_query_client_ids_cookie_t ids;
    };
    std::map<uint32_t, FOCWindowDescription> described;
    size_t shown = 0;
    for (size_t start = 0; start < candidates.size() && shown < kFOCMaxWindows; start += kBatch) {
        const size_t end = std::min(candidates.size(), start + kBatch);
        std::vector<Pending> pending(end - start);
        for (size_t i = start; i < end; ++i) {
            const uint32_t w = candidates[i].client;
            Pending& p = pending[i - start];
            p.attributes = xcb_get_window_attributes(c, w);
            p.geometry = xcb_get_geometry(c, w);
            p.position = xcb_translate_coordinates(c, w, m_root, 0, 0);
            p.netWmName = ask(c, w, m_netWmName, nameItems);
            p.wmName = ask(c, w, XCB_ATOM_WM_NAME, nameItems);
            p.wmClass = ask(c, w, XCB_ATOM_WM_CLASS, nameItems);
            p.netWmPid = ask(c, w, m_netWmPid, 1);
            p.extents = ask(c, w, m_netFrameExtents, 4);
            p.state = ask(c, w, m_netWmState, 64);
            p.type = ask(c, w, m_netWmWindowType, 32);
            p.opacity = ask(c, w, m_opacity, 1);
            p.level = ask(c, w, m_kmoLevel, 1);
            if (m_hasClientIds) {
                xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
                p.ids = xcb_res_query_client_ids(c, 1, &spec);
            }
        }
        for (size_t i = start; i < end; ++i) {
            const Candidate& candidate = candidates[i];
            Pending& p = pending[i - start];
            // The server serves other clients between these requests: a
            // window destroyed meanwhile answers some of them with errors
            // and must not be listed with the rest missing.
            bool gone = false;
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, p.attributes, &error));
            gone = takeError(error) || gone;
            error = nullptr;
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, p.geometry, &error));
            gone = takeError(error) || gone;
            error = nullptr;
            Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(c, p.position, &error));
            gone = takeError(error) || gone;
            FOCRawWindow raw;
            raw.client = candidate.client;
            raw.frame = candidate.frame;
            raw.managed = candidate.managed;
            raw.netWmName = toProperty(c, p.netWmName, &gone);
            raw.wmName = toProperty(c, p.wmName, &gone);
            raw.wmClass = toProperty(c, p.wmClass, &gone);
            raw.netWmPid = toProperty(c, p.netWmPid, &gone);
            if (candidate.managed) {
                raw.netFrameExtents = toProperty(c, p.extents, &gone);
            } else {
                toProperty(c, p.extents, &gone);
            }
            raw.netWmState = toProperty(c, p.state, &gone);
            raw.netWmWindowType = toProperty(c, p.type, &gone);
            raw.opacity = toProperty(c, p.opacity, &gone);
            raw.kmoLevel = toProperty(c, p.level, &gone);
            if (m_hasClientIds) {
                error = nullptr;
                Reply<xcb_res_query_client_ids_reply_t> ids(xcb_res_query_client_ids_reply(c, p.ids, &error));
                takeError(error);
                if (ids) {
                    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.value); it.rem;
                         xcb_res_client_id_value_next(&it)) {
                        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                            xcb_res_client_id_value_value_length(it.data) >= 1) {
                            const uint32_t pid = xcb_res_client_id_value_value(it.data)[0];
                            if (pid > 0 && pid <= 0x7FFFFFFF) {
                                raw.serverPid = static_cast<int32_t>(pid);
                                break;
                            }
                        }
                    }
                }
            }
            if (gone || !a || !g || !t || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
                continue;  // gone meanwhile, or input only
            }
            raw.overrideRedirect = a->override_redirect;
            raw.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
            raw.rootX = t->dst_x;
            raw.rootY = t->dst_y;
            raw.width = g->width;
            raw.height = g->height;
            FOCWindowDescription d = describeWindow(raw, m_atoms, ownPid);
            if (d.isOnScreen && !candidate.fromStacking) {
                ++shown;
            }
            described[candidate.client] = std::move(d);
        }
    }
    if (xcb_connection_has_error(c)) {
        return {};
    }
    // On screen in the tree walk's order, then the managed clients that are
    // not, in reverse stacking order.
    size_t listed = 0;
    for (const Candidate& candidate : candidates) {
        auto it = described.find(candidate.client);
        if (it == described.end() || candidate.fromStacking || !it->second.isOnScreen) {
            continue;
        }
        if (listed++ >= kFOCMaxWindows) {
            tooMany = true;
            break;
        }
        onScreen.push_back(std::move(it->second));
        described.erase(it);
    }
    if (!onScreenOnly) {
        for (const uint32_t client : stacking) {
            auto it = described.find(client);
            if (it == described.end() || it->second.isOnScreen || !clientSet.count(client)) {
                continue;
            }
            if (listed++ >= kFOCMaxWindows) {
                tooMany = true;
                break;
            }
            offScreen.push_back(std::move(it->second));
            described.erase(it);
        }
    }
    if (shown >= kFOCMaxWindows && candidates.size() > kFOCMaxWindows) {
        tooMany = true;
    }
    onScreen.insert(onScreen.end(), std::make_move_iterator(offScreen.begin()), std::make_move_iterator(offScreen.end()));
    return onScreen;
}

}  // namespace FSpace
