/*
 * Serves a StatusNotifierWatcher object on a given bus and, as a separate client, reads items'
 * status and clicks their menu entries. The constructor sets up the connection and then hands it
 * to a thread in run(), where sd-bus calls the static handlers with the TrayWatcher as their self
 * pointer. The handlers change the item list under m_lock, and items() and the two waits read it
 * from the caller's thread through copies. itemStatus() and clickMenuEntry() don't touch the
 * served connection: each opens a short-lived one through connect() and closes it before it
 * returns.
 */
#include "TrayWatcher.h"

#include <algorithm>
#include <cstdlib>

#include "PeerProcess.h"

namespace FSpace::Testing {

TrayWatcher::TrayWatcher(const std::string& address) : m_address(address)
{
    // Static because sd-bus keeps a pointer to the table rather than a copy, so it has to outlive
    // the slot. The three properties share one getter that tells them apart by name; their offset
    // 0 hands it the userdata pointer unchanged, which is the TrayWatcher.
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &TrayWatcher::onRegisterItem, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", &TrayWatcher::onRegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", &TrayWatcher::itemsProperty, 0, 0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &TrayWatcher::itemsProperty, 0, 0),
        SD_BUS_PROPERTY("ProtocolVersion", "i", &TrayWatcher::itemsProperty, 0, 0),
        SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
        SD_BUS_VTABLE_END,
    };
    if (sd_bus_new(&m_bus) < 0) {
        return;
    }
    // Being a bus client makes the start send the Hello call, which gives the connection its
    // unique name on the bus.
    if (sd_bus_set_address(m_bus, address.c_str()) < 0 || sd_bus_set_bus_client(m_bus, 1) < 0 ||
        sd_bus_start(m_bus) < 0) {
        return;
    }
    if (sd_bus_add_object_vtable(m_bus, &m_slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", table,
                                 this) < 0) {
        return;
    }
    // Object and match are in place before the name is requested, so whoever reacts to the name
    // finds the object served, and an item's owner that leaves afterwards is noticed.
    if (sd_bus_match_signal(m_bus, &m_ownerSlot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", &TrayWatcher::onNameOwnerChanged, this) < 0) {
        return;
    }
    // With no flags the request neither queues nor replaces: if another connection owns the name
    // it fails, and ok() stays false.
    if (sd_bus_request_name(m_bus, "org.kde.StatusNotifierWatcher", 0) < 0) {
        return;
    }
    m_ok = true;
    // Started last, since a bus connection must not be used by two threads at once: from here on
    // it belongs to run(). After an early return there is no thread, and the destructor's
    // joinable() check covers that.
    m_thread = std::thread([this] { run(); });
}

TrayWatcher::~TrayWatcher()
{
    m_stop.store(true);
    if (m_thread.joinable()) {
        // The thread must have ended before the slots and the bus are released, as it may still be
        // dispatching on them.
        m_thread.join();
    }
    sd_bus_slot_unref(m_ownerSlot);
    sd_bus_slot_unref(m_slot);
    if (m_bus != nullptr) {
        sd_bus_flush_close_unref(m_bus);
    }
}

std::vector<std::string> TrayWatcher::items() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_items;
}

bool TrayWatcher::waitForItems(size_t count, int timeoutMs) const
{
    return waitUntil([&] { return items().size() >= count; }, timeoutMs);
}

bool TrayWatcher::waitForNoItems(int timeoutMs) const
{
    return waitUntil([&] { return items().empty(); }, timeoutMs);
}

// Walks one layout node, (id, properties, children), and recurses into the children. Returns a
// negative code on a read error; the match comes back in found, which stays untouched when no
// label fits. The walk goes on after a match, so with the same label on ids 4 and 9, in that
// order, found ends as 9.
int TrayWatcher::findEntry(sd_bus_message* layout, const std::string& label, int& found)
{
    int rc = sd_bus_message_enter_container(layout, 'r', "ia{sv}av");
    int id = 0;
    if (rc < 0 || (rc = sd_bus_message_read(layout, "i", &id)) < 0 ||
        (rc = sd_bus_message_enter_container(layout, 'a', "{sv}")) < 0) {
        return rc;
    }
    // Entering gives 0 at the end of the array and a negative code on an error; both end the loop,
    // and the check after it tells them apart.
    while ((rc = sd_bus_message_enter_container(layout, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((rc = sd_bus_message_read(layout, "s", &key)) < 0) {
            return rc;
        }
        const char* text = nullptr;
        // The value has to be consumed, read or skipped, before the entry can be left: sd-bus
        // refuses to exit a container with unread contents.
        if (std::string(key) == "label" && sd_bus_message_read(layout, "v", "s", &text) >= 0) {
            if (label == text) {
                found = id;
            }
        } else if ((rc = sd_bus_message_skip(layout, "v")) < 0) {
            return rc;
        }
        if ((rc = sd_bus_message_exit_container(layout)) < 0) {
            return rc;
        }
    }
    if (rc < 0 || (rc = sd_bus_message_exit_container(layout)) < 0 ||
        (rc = sd_bus_message_enter_container(layout, 'a', "v")) < 0) {
        return rc;
    }
    // Each child is a variant around a node of the same shape. The recursive call leaves the
    // node's struct itself, so only the variant remains to be exited here.
    while ((rc = sd_bus_message_enter_container(layout, 'v', "(ia{sv}av)")) > 0) {
        if ((rc = findEntry(layout, label, found)) < 0 || (rc = sd_bus_message_exit_container(layout)) < 0) {
            return rc;
        }
    }
    if (rc < 0 || (rc = sd_bus_message_exit_container(layout)) < 0) {
        return rc;
    }
    return sd_bus_message_exit_container(layout);
}

// The caller owns the result and ends it with sd_bus_flush_close_unref.
sd_bus* TrayWatcher::connect() const
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return nullptr;
    }
    if (sd_bus_set_address(bus, m_address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

std::string TrayWatcher::itemStatus(const std::string& item) const
{
    // Bus names contain no slash, so the first one starts the object path:
    // ":1.7/StatusNotifierItem" splits into ":1.7" and "/StatusNotifierItem".
    const size_t slash = item.find('/');
    sd_bus* bus = slash == std::string::npos ? nullptr : connect();
    if (bus == nullptr) {
        return std::string();
    }
    char* status = nullptr;
    std::string read;
    if (sd_bus_get_property_string(bus, item.substr(0, slash).c_str(), item.substr(slash).c_str(),
                                   "org.kde.StatusNotifierItem", "Status", nullptr, &status) >= 0) {
        read = status;
    }
    // The string is allocated for the caller; after a failed read the pointer is still null, which
    // free accepts.
    free(status);
    sd_bus_flush_close_unref(bus);
    return read;
}

bool TrayWatcher::clickMenuEntry(const std::string& item, const std::string& label) const
{
    const size_t slash = item.find('/');
    if (slash == std::string::npos) {
        return false;
    }
    const std::string name = item.substr(0, slash);
    const std::string path = item.substr(slash);
    sd_bus* bus = connect();
    if (bus == nullptr) {
        return false;
    }
    bool clicked = false;
    // The menu's path: the item's "Menu" property, an object path (the
    // reply comes with its variant entered).
    sd_bus_message* property = nullptr;
    // Points into the property message, which therefore has to live until the Event call below has
    // been made.
    const char* menu = nullptr;
    sd_bus_message* layout = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t revision = 0;
    // Stays -1 when no entry has the label, which the last test of the chain below turns into "not
    // clicked".
    int found = -1;
    // Each step needs the result of the one before, and the first failure ends the chain.
    // GetLayout asks for parent 0 (the root), depth -1 (the whole tree) and an empty list of
    // property names, meaning all of them.
    if (sd_bus_get_property(bus, name.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Menu", &error,
                            &property, "o") >= 0 &&
        sd_bus_message_read(property, "o", &menu) >= 0 &&
        sd_bus_call_method(bus, name.c_str(), menu, "com.canonical.dbusmenu", "GetLayout", &error, &layout, "iias", 0,
                           -1, 0) >= 0 &&
        sd_bus_message_read(layout, "u", &revision) >= 0 && findEntry(layout, label, found) >= 0 && found >= 0) {
        // The arguments are the entry's id, the event name, an empty string as the variant's data
        // and a timestamp of 0. The call waits for the reply, so true means that the application
        // answered without an error.
        clicked = sd_bus_call_method(bus, name.c_str(), menu, "com.canonical.dbusmenu", "Event", &error, nullptr,
                                     "isvu", found, "clicked", "s", "", 0u) >= 0;
    }
    sd_bus_message_unref(layout);
    sd_bus_message_unref(property);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return clicked;
}

int TrayWatcher::onRegisterItem(sd_bus_message* message, void* self, sd_bus_error*)
{
    const char* given = nullptr;
    const int rc = sd_bus_message_read(message, "s", &given);
    if (rc < 0) {
        return rc;
    }
    // An object path alone names an object of the caller.
    const char* sender = sd_bus_message_get_sender(message);
    // From caller ":1.42", "/tray/icon" becomes ":1.42/tray/icon"; a name such as
    // "org.example.App" becomes "org.example.App/StatusNotifierItem". Both forms start with the
    // bus name, which onNameOwnerChanged() relies on.
    const std::string item = given[0] == '/' ? std::string(sender != nullptr ? sender : "") + given
                                             : std::string(given) + "/StatusNotifierItem";
    auto* watcher = static_cast<TrayWatcher*>(self);
    {
        std::lock_guard<std::mutex> guard(watcher->m_lock);
        // A repeated registration adds no second entry, so waitForItems() counts distinct items;
        // the signal below is still sent.
        if (std::find(watcher->m_items.begin(), watcher->m_items.end(), item) == watcher->m_items.end()) {
            watcher->m_items.push_back(item);
        }
    }
    sd_bus_emit_signal(sd_bus_message_get_bus(message), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                       "StatusNotifierItemRegistered", "s", item.c_str());
    return sd_bus_reply_method_return(message, "");
}

int TrayWatcher::onRegisterHost(sd_bus_message* message, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(message, "");
}

int TrayWatcher::onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*)
{
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // A non-empty new owner means the name appeared or changed hands, so its items stay.
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || after[0] != '\0') {
        return 0;
    }
    auto* watcher = static_cast<TrayWatcher*>(self);
    // The slash keeps ":1.1" from also matching the items of ":1.12".
    const std::string gone = std::string(name) + "/";
    std::vector<std::string> dropped;
    {
        std::lock_guard<std::mutex> guard(watcher->m_lock);
        std::vector<std::string>& items = watcher->m_items;
        for (auto it = items.begin(); it != items.end();) {
            if (it->compare(0, gone.size(), gone) == 0) {
                dropped.push_back(*it);
                it = items.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Signals go out after m_lock is released, from the copies collected above.
    for (const std::string& item : dropped) {
        sd_bus_emit_signal(sd_bus_message_get_bus(message), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                           "StatusNotifierItemUnregistered", "s", item.c_str());
    }
    return 0;
}

int TrayWatcher::itemsProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                               void* self, sd_bus_error*)
{
    const std::string name(property);
    if (name == "IsStatusNotifierHostRegistered") {
        return sd_bus_message_append(reply, "b", 1);
    }
    if (name == "ProtocolVersion") {
        return sd_bus_message_append(reply, "i", 0);
    }
    // Works on a copy, so m_lock isn't held while the reply is built. The first append that fails
    // ends the loop, and its code is returned.
    const std::vector<std::string> all = static_cast<TrayWatcher*>(self)->items();
    int rc = sd_bus_message_open_container(reply, 'a', "s");
    for (size_t i = 0; rc >= 0 && i < all.size(); ++i) {
        rc = sd_bus_message_append(reply, "s", all[i].c_str());
    }
    return rc < 0 ? rc : sd_bus_message_close_container(reply);
}

void TrayWatcher::run()
{
    while (!m_stop.load()) {
        const int rc = sd_bus_process(m_bus, nullptr);
        if (rc < 0) {
            break;
        }
        // One call handles at most one step of work, so it is repeated until nothing is pending,
        // and only then does the thread wait.
        if (rc > 0) {
            continue;
        }
        // Wakes at least every 50 ms to see the stop flag.
        sd_bus_wait(m_bus, 50000);
    }
}

}  // namespace FSpace::Testing
