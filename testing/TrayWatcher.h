#pragma once

// A panel's side of StatusNotifierItem on a private bus: owns
// "org.kde.StatusNotifierWatcher" with a host registered, so that
// toolkits show their tray icons as items, and records the items that
// register, dropping those whose bus name goes away. Served on a thread
// of its own. Clicks an item's menu entry as a panel does, over dbusmenu.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace FSpace::Testing {

class TrayWatcher {
public:
    // address: the bus ("unix:path=..."), as a session bus for the items.
    explicit TrayWatcher(const std::string& address);
    ~TrayWatcher();
    TrayWatcher(const TrayWatcher&) = delete;
    TrayWatcher& operator=(const TrayWatcher&) = delete;

    bool ok() const { return m_ok; }
    // The registered items, each "<bus name><object path>" as a watcher
    // lists them.
    std::vector<std::string> items() const;
    // Waits until that many items are registered, or (exactly) none.
    bool waitForItems(size_t count, int timeoutMs = 30000) const;
    bool waitForNoItems(int timeoutMs = 30000) const;
    // Finds the entry of that label in the item's menu layout and sends
    // its "clicked" event; false when the item, its menu or the entry
    // cannot be had.
    bool clickMenuEntry(const std::string& item, const std::string& label) const;
    // The item's "Status" property ("Passive", "Active", "NeedsAttention");
    // empty when it cannot be read.
    std::string itemStatus(const std::string& item) const;

private:
    static int onRegisterItem(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onRegisterHost(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error);
    static int itemsProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                             sd_bus_message* reply, void* self, sd_bus_error* error);
    // A connection of the caller's own (the serving thread has the other);
    // null when none could be made.
    sd_bus* connect() const;
    static int findEntry(sd_bus_message* layout, const std::string& label, int& found);
    void run();

    const std::string m_address;

    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_slot = nullptr;
    sd_bus_slot* m_ownerSlot = nullptr;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::vector<std::string> m_items;
    std::thread m_thread;
};

}  // namespace FSpace::Testing
