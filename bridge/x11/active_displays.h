// The sharer's displays and what on them needs grabbing.
//
// active_displays: the RandR monitors as engine monitor records (each
// monitor's id is its name atom), then the whole-desktop entry (id 0) when
// there are two or more; which one is shared; the rectangle the grabber may
// cover. The list is rebuilt lazily after a screen change.
//
// display_update_info: damage and window moves accumulated into two
// rectangles, one inside the shared monitor's bounds (the next grab) and one
// unlimited (thumbnails and previews).
//
// Threads: every member accepts calls from any thread. Each class has one
// lock, held only to copy or swap; add_invalid_rect asks the application
// filter before it takes its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FEngineTypes.h"
#include "FOCGeometry.h"

namespace FSpace {

class FOCApplicationFilter;

// One active monitor as the server lists it.
struct FX11Monitor {
    int32_t id = 0;  // the name atom
    FOCRect bounds;
};

// Reads the active monitors in the server's order; none when the server
// cannot be asked.
using FX11MonitorSource = std::function<std::optional<std::vector<FX11Monitor>>()>;

// Reads and writes the remembered screen ("LastSharedScreen").
struct FLastSharedScreen {
    std::function<std::optional<int64_t>()> read;
    std::function<void(int64_t)> write;
    // The standard user defaults.
    static FLastSharedScreen userDefaults();
};

FWinRect toWinRect(const FOCRect& r);
FOCRect toRect(const FWinRect& r);

class active_displays {
public:
    active_displays(FX11MonitorSource source, FLastSharedScreen lastShared);

    // Marks the list for rebuilding; any thread (the X event thread calls it
    // on every screen change).
    void reconfiguration_callback() { m_rebuildNeeded.store(true); }
    void invalidate() { m_rebuildNeeded.store(true); }

    FOCRect get_full_display_rect();
    std::vector<FEngineMonitor> get_displays();
    // Lookups on the current list (rebuilt first when needed).
    FOCRect get_display_rect(int id);
    FEngineMonitor get_monitor_by_id(int id);
    FEngineMonitor get_monitor_by_external_id(int external);
    int get_external_monitor_id(int id);
    // The 0-based position of the monitor among the server's monitors (the
    // unit number kept as the remembered screen); -1 for none.
    int unit_number(int id);
    int get_shared_monitor() const { return m_sharedMonitor.load(); }
    void set_shared_monitor(int id) { m_sharedMonitor.store(id); }
    // For the shared monitor's entries: the part of r inside each, when it
    // has area.
    std::vector<std::pair<FEngineMonitor, FOCRect>> get_shared_display_areas(const FOCRect& r);

    // How often the list was built (tests).
    uint64_t build_count() const { return m_builds.load(); }

    static FEngineMonitor missing() { return FEngineMonitor{-1, false, FWinRect(0, 0, 0, 0)}; }

private:
    void rebuild_if_needed();
    void update_display_list();

    FX11MonitorSource m_source;
    FLastSharedScreen m_lastShared;
    std::atomic<bool> m_rebuildNeeded{true};
    std::atomic<int> m_sharedMonitor{-1};
    std::atomic<uint64_t> m_builds{0};
    std::mutex m_buildLock;  // one build at a time; taken before m_lock
    mutable std::mutex m_lock;  // leaf: the two fields below
    std::vector<FEngineMonitor> m_monitors;
    FOCRect m_fullDisplayRect{0, 0, 0, 0};
};

class display_update_info {
public:
    // The rectangles and the maximum bounds start as the full display
    // rectangle, so the first grab takes everything.
    display_update_info(active_displays& displays, std::shared_ptr<FOCApplicationFilter> filter);

    void add_invalid_rect(const FOCRect& r);
    void set_max_bounds_rect(const FOCRect& bounds);
    void invalidate_all();
    bool is_inside_max_bounds_invalid() const;
    FOCRect get_invalid_rect_and_reset();
    FOCRect get_full_invalid_rect_and_reset();

    // The filter asked about each rectangle (none: every rectangle counts).
    void set_filter(std::shared_ptr<FOCApplicationFilter> filter);

    // Tests and fuzzing.
    FOCRect invalid_rect() const;
    FOCRect full_invalid_rect() const;
    FOCRect max_bounds() const;

private:
    active_displays& m_displays;
    mutable std::mutex m_lock;  // leaf: the fields below
    FOCRect m_invalid;
    FOCRect m_fullInvalid;
    FOCRect m_maxBounds;
    std::shared_ptr<FOCApplicationFilter> m_filter;
};

// The smallest rectangle holding both; the null rectangle yields the other.
FOCRect unionRect(const FOCRect& a, const FOCRect& b);

}  // namespace FSpace
