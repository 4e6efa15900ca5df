/*
 * Keeps the monitor list and collects the screen areas that changed on the shared monitor. Getters
 * first rebuild the list if it was marked stale, then copy it under a short lock, so lookups work
 * on a snapshot. Damage enters through add_invalid_rect, passes the application filter, is cut to
 * the shared monitor and grows two rectangles. The grabber takes each rectangle with a call that
 * also empties it. Ids come in three forms: the monitor's own id, a 1-based external position and
 * a 0-based unit number.
 */
#include "active_displays.h"

#include <cmath>
#include <limits>

#include "FOCApplicationFilter.h"
#include "PlatUserDefaults.h"

namespace FSpace {

namespace {

constexpr const char* kLastSharedScreen = "LastSharedScreen";

// Drops the fraction and saturates, because converting an out-of-range double to int32_t is
// undefined: -3.7 gives -3, 5e9 gives 2147483647, and NaN or infinity gives 0.
int32_t truncated(double v)
{
    if (!std::isfinite(v)) {
        return 0;
    }
    v = std::trunc(v);
    if (v <= std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    if (v >= std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(v);
}

}  // namespace

FLastSharedScreen FLastSharedScreen::userDefaults()
{
    return {[] { return Platform::PlatUserDefaults::standard().integerForKey(kLastSharedScreen); },
            [](int64_t unit) { Platform::PlatUserDefaults::standard().setInteger(unit, kLastSharedScreen); }};
}

FWinRect toWinRect(const FOCRect& r)
{
    if (r.isNull()) {
        return FWinRect(0, 0, -1, -1);
    }
    const int32_t left = truncated(r.x);
    const int32_t top = truncated(r.y);
    // Right and bottom are inclusive: x 10 with width 100 gives right 109, and width 0 gives right
    // one less than left. The sum is made in 64 bits so that it cannot overflow before it is
    // saturated.
    const int64_t right = static_cast<int64_t>(left) + truncated(r.width) - 1;
    const int64_t bottom = static_cast<int64_t>(top) + truncated(r.height) - 1;
    return FWinRect(left, top, truncated(static_cast<double>(right)), truncated(static_cast<double>(bottom)));
}

FOCRect toRect(const FWinRect& r)
{
    return {static_cast<double>(r.left), static_cast<double>(r.top), static_cast<double>(r.calcWidth()),
            static_cast<double>(r.calcHeight())};
}

FOCRect unionRect(const FOCRect& a, const FOCRect& b)
{
    if (a.isNull()) {
        return b;
    }
    if (b.isNull()) {
        return a;
    }
    // The result also covers the gap between the two: (0, 0, 100, 100) and (200, 50, 50, 50) give
    // (0, 0, 250, 100).
    const double l = std::min(a.x, b.x);
    const double t = std::min(a.y, b.y);
    const double r = std::max(a.maxX(), b.maxX());
    const double bottom = std::max(a.maxY(), b.maxY());
    return {l, t, r - l, bottom - t};
}

active_displays::active_displays(FX11MonitorSource source, FLastSharedScreen lastShared)
    : m_source(std::move(source)), m_lastShared(std::move(lastShared))
{
    rebuild_if_needed();
}

void active_displays::rebuild_if_needed()
{
    if (!m_rebuildNeeded.load()) {
        return;
    }
    std::lock_guard<std::mutex> build(m_buildLock);
    // Cleared before reading: a change reported during the build makes one more.
    if (m_rebuildNeeded.exchange(false)) {
        update_display_list();
    }
}

void active_displays::update_display_list()
{
    ++m_builds;
    std::vector<FX11Monitor> found;
    // Without a source, or when it has no answer, found stays empty: the list and the full
    // rectangle are emptied below, while the shared id is left as it was.
    if (m_source) {
        if (auto list = m_source()) {
            found = std::move(*list);
        }
    }
    std::optional<int64_t> remembered;
    if (m_lastShared.read) {
        remembered = m_lastShared.read();
    }
    std::vector<FEngineMonitor> monitors;
    monitors.reserve(found.size() + 1);
    // The union starts as the empty rectangle at the origin.
    FOCRect all{0, 0, 0, 0};
    std::optional<size_t> lastShared;
    for (size_t i = 0; i < found.size(); ++i) {
        const FX11Monitor& m = found[i];
        // The remembered value is a position in the server's order, not an id. One beyond the
        // present monitors matches nothing and leaves lastShared empty.
        if (remembered && *remembered == static_cast<int64_t>(i)) {
            lastShared = i;
        }
        const FOCRect bounds = m.bounds.isNull() ? FOCRect{0, 0, 0, 0} : m.bounds;
        // For 1920x1080 at (0, 0) and 1280x1024 at (1920, 0) the union ends as (0, 0, 3200, 1080).
        all = unionRect(all, bounds);
        monitors.push_back(FEngineMonitor{m.id, false, toWinRect(bounds)});
    }
    FOCRect full{0, 0, 0, 0};
    if (found.size() >= 2) {
        monitors.push_back(FEngineMonitor{0, true, toWinRect(all)});
        // -1 means that no monitor has been chosen yet. The choice made here ends that state, so a
        // later rebuild keeps the shared id.
        if (m_sharedMonitor.load() == -1) {
            if (lastShared) {
                m_sharedMonitor.store(found[*lastShared].id);
                full = found[*lastShared].bounds;
            } else {
                // The grabber starts on the whole desktop; sharing the first
                // display instead would drop every change on the others.
                m_sharedMonitor.store(0);
                full = all;
            }
        } else {
            full = all;
        }
    } else if (found.size() == 1) {
        // A single monitor gets no whole-desktop entry, so a shared id of 0 left from before would
        // match nothing in the list; the only monitor's id replaces it.
        m_sharedMonitor.store(found[0].id);
        full = found[0].bounds;
    }
    // The source and the defaults were asked before this lock, which covers just the exchange of
    // the finished results.
    std::lock_guard<std::mutex> guard(m_lock);
    if (found.empty()) {
        m_fullDisplayRect = FOCRect{0, 0, 0, 0};
    } else {
        m_fullDisplayRect = full;
    }
    m_monitors.swap(monitors);
}

FOCRect active_displays::get_full_display_rect()
{
    rebuild_if_needed();
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fullDisplayRect;
}

std::vector<FEngineMonitor> active_displays::get_displays()
{
    rebuild_if_needed();
    std::lock_guard<std::mutex> guard(m_lock);
    return m_monitors;
}

FOCRect active_displays::get_display_rect(int id)
{
    const FEngineMonitor m = get_monitor_by_id(id);
    if (m.id == -1) {
        return FOCRect{0, 0, 0, 0};
    }
    return toRect(m.rect);
}

FEngineMonitor active_displays::get_monitor_by_id(int id)
{
    for (const FEngineMonitor& m : get_displays()) {
        if (m.id == id) {
            return m;
        }
    }
    return missing();
}

FEngineMonitor active_displays::get_monitor_by_external_id(int external)
{
    const auto monitors = get_displays();
    // 0 names the whole desktop, which exists only with two or more monitors. Other numbers count
    // the real monitors from 1: with two of them, 2 is the second and 3 is missing.
    if (external == 0) {
        for (const FEngineMonitor& m : monitors) {
            if (m.wholeDesktop) {
                return m;
            }
        }
        return missing();
    }
    if (external < 0) {
        return missing();
    }
    int position = 0;
    for (const FEngineMonitor& m : monitors) {
        if (!m.wholeDesktop && ++position == external) {
            return m;
        }
    }
    return missing();
}

int active_displays::get_external_monitor_id(int id)
{
    // Answered without looking at the list, so 0 maps to 0 even when there is no whole-desktop
    // entry.
    if (id == 0) {
        return 0;
    }
    int position = 0;
    for (const FEngineMonitor& m : get_displays()) {
        if (m.wholeDesktop) {
            continue;
        }
        ++position;
        if (m.id == id) {
            return position;
        }
    }
    return -1;
}

int active_displays::unit_number(int id)
{
    int position = 0;
    for (const FEngineMonitor& m : get_displays()) {
        // The whole desktop has no unit number and ends as -1, which is why SetMonitorByExternalId
        // leaves the remembered screen alone for it.
        if (m.wholeDesktop) {
            continue;
        }
        if (m.id == id) {
            return position;
        }
        ++position;
    }
    return -1;
}

std::vector<std::pair<FEngineMonitor, FOCRect>> active_displays::get_shared_display_areas(const FOCRect& r)
{
    std::vector<std::pair<FEngineMonitor, FOCRect>> areas;
    const int shared = m_sharedMonitor.load();
    for (const FEngineMonitor& m : get_displays()) {
        if (m.id != shared) {
            continue;
        }
        const FOCRect part = r.intersection(toRect(m.rect));
        // A rectangle that only touches the monitor's edge can leave a part without area, which is
        // dropped.
        if (!part.isNull() && part.width > 0 && part.height > 0) {
            areas.emplace_back(m, part);
        }
    }
    return areas;
}

// The display list is held by reference and must outlive this object.
display_update_info::display_update_info(active_displays& displays, std::shared_ptr<FOCApplicationFilter> filter)
    : m_displays(displays), m_filter(std::move(filter))
{
    const FOCRect full = m_displays.get_full_display_rect();
    m_invalid = full;
    m_fullInvalid = full;
    m_maxBounds = full;
}

void display_update_info::set_filter(std::shared_ptr<FOCApplicationFilter> filter)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_filter = std::move(filter);
}

void display_update_info::add_invalid_rect(const FOCRect& r)
{
    if (r.isNull() || !std::isfinite(r.width) || !std::isfinite(r.height)) {
        return;
    }
    std::shared_ptr<FOCApplicationFilter> filter;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Works on its own reference, so set_filter may replace the filter meanwhile; this call
        // still finishes with the old one.
        filter = m_filter;
    }
    // Asked outside the lock: the filter takes its window list's lock.
    if (filter && filter->includeWindowRectForDisplayInvalidation(r) == 0) {
        return;
    }
    const auto areas = m_displays.get_shared_display_areas(r);
    if (areas.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& [monitor, area] : areas) {
        // Only the first rectangle is cut to the bounds. With bounds (0, 0, 100, 100), area (80,
        // 80, 40, 40) adds (80, 80, 20, 20) here and the whole area to the other.
        m_invalid = unionRect(m_invalid, area.intersection(m_maxBounds));
        m_fullInvalid = unionRect(m_fullInvalid, area);
    }
}

void display_update_info::set_max_bounds_rect(const FOCRect& bounds)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_maxBounds = bounds;
    // Pending damage outside the new bounds is lost, and wider bounds do not mark the added area.
    // After a monitor switch the dropped back buffer makes grab_buffer call invalidate_all, which
    // fills it in.
    m_invalid = m_invalid.intersection(bounds);
}

void display_update_info::invalidate_all()
{
    // Fetched before the lock, since it may rebuild the monitor list.
    const FOCRect full = m_displays.get_full_display_rect();
    std::lock_guard<std::mutex> guard(m_lock);
    m_fullInvalid = full;
    m_invalid = full.intersection(m_maxBounds);
}

bool display_update_info::is_inside_max_bounds_invalid() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_invalid.isNull() && m_invalid.width != 0 && m_invalid.height != 0;
}

FOCRect display_update_info::get_invalid_rect_and_reset()
{
    std::lock_guard<std::mutex> guard(m_lock);
    const FOCRect r = m_invalid;
    // Reading and emptying under one lock keeps damage that arrives meanwhile for the next grab.
    // The null rectangle is used because unionRect skips it, while a zero-sized one at the origin
    // would stretch the next union to there.
    m_invalid = FOCRect::null();
    return r;
}

FOCRect display_update_info::get_full_invalid_rect_and_reset()
{
    std::lock_guard<std::mutex> guard(m_lock);
    const FOCRect r = m_fullInvalid;
    m_fullInvalid = FOCRect::null();
    return r;
}

FOCRect display_update_info::invalid_rect() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_invalid;
}

FOCRect display_update_info::full_invalid_rect() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fullInvalid;
}

FOCRect display_update_info::max_bounds() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_maxBounds;
}

}  // namespace FSpace
