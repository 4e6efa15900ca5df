/*
 * Holds a bounded set of reservations without duplicates and hands it out sorted. Adding and
 * removing change the rows and the GUID set together under one mutex, and the first change raises
 * a pending flag that asks the caller for one table pass. sortedRows() is that pass: it lowers the
 * flag, sorts the stored rows in place and returns a copy. Both it and plannerRowLess() compare
 * through the same extracted key values, so they order alike.
 */
#include "PlannerList.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <utility>
#include <variant>

#include "CNSLog.h"
#include "FOCReservation.h"
#include "PlannerRules.h"

namespace FSpace::Client {

namespace {

using SortValue = std::variant<int64_t, std::string>;

// The ASCII path leaves the bytes of multi-byte UTF-8 characters alone, since none lies between A
// and Z.
std::string foldedCase(std::string text, const PlannerList::CaseFold& fold)
{
    if (fold)
        return fold(text);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

int64_t seconds(FOCDate date)
{
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// The value a row sorts by under one key; none for an unknown key.
SortValue sortValue(const FOCReservation& r, const std::string& key, const PlannerList::CaseFold& fold)
{
    if (key == "beginDate")
        return seconds(r.beginDate());
    if (key == "duration")
        return r.duration();
    if (key == "name")
        return foldedCase(r.name(), fold);
    if (key == "comments")
        return foldedCase(r.comments(), fold);
    if (key == "userName")
        return foldedCase(r.userName(), fold);
    // An unknown key gives every row the same value, so it ties and the next key decides.
    return int64_t(0);
}

// -1, 0 or 1 as a orders before, with or after b under the keys.
int compareValues(const std::vector<SortValue>& a, const std::vector<SortValue>& b,
                  const std::vector<PlannerSortKey>& keys)
{
    for (size_t i = 0; i < keys.size(); ++i) {
        if (a[i] == b[i])
            continue;
        const bool less = a[i] < b[i];
        // Descending order flips the result: for 30 against 60, less is true and ascending false,
        // so 1 puts 30 after 60.
        return (less == keys[i].ascending) ? -1 : 1;
    }
    return 0;
}

std::vector<SortValue> sortValues(const FOCReservation& r, const std::vector<PlannerSortKey>& keys,
                                  const PlannerList::CaseFold& fold)
{
    std::vector<SortValue> out;
    out.reserve(keys.size());
    for (const PlannerSortKey& key : keys)
        out.push_back(sortValue(r, key.key, fold));
    return out;
}

}  // namespace

bool plannerRowLess(const FOCReservation& a, const FOCReservation& b, const std::vector<PlannerSortKey>& keys,
                    const PlannerList::CaseFold& fold)
{
    return compareValues(sortValues(a, keys, fold), sortValues(b, keys, fold), keys) < 0;
}

PlannerList::PlannerList(size_t limit, CaseFold fold) : m_limit(limit), m_fold(std::move(fold))
{
    m_rows.reserve(100);
}

PlannerList::Added PlannerList::add(const Entry& reservation, std::time_t now)
{
    // Null is refused here, so m_rows holds no null entry and the pass and remove() can
    // dereference each row.
    if (!reservation)
        return {Outcome::FilteredOut, false};
    // Read before the lock: the reservation's own conversions.
    const std::string guid = reservation->reservationGUID();
    const std::time_t begin = std::chrono::system_clock::to_time_t(reservation->beginDate());
    std::lock_guard<std::mutex> guard(m_lock);
    // Tested before the filter and the limit, so a listed reservation is reported as such even
    // when the list is full.
    if (m_guids.count(guid) != 0)
        return {Outcome::AlreadyListed, false};
    if (!plannerListsReservation(m_showPast, begin, now))
        return {Outcome::FilteredOut, false};
    if (m_rows.size() >= m_limit) {
        // Only the step from 0 logs. A dropped GUID is not remembered, so offering it again counts
        // again.
        if (m_dropped++ == 0)
            CNSLog("Planner: the list holds %zu reservations; the server's further ones are dropped", m_limit);
        return {Outcome::Full, false};
    }
    m_guids.insert(guid);
    m_rows.push_back(reservation);
    return {Outcome::Added, markChangedLocked()};
}

void PlannerList::setShowPast(bool on)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Affects later add() calls only; rows already listed stay, and no pass becomes due.
    m_showPast = on;
}

bool PlannerList::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_rows.clear();
    m_guids.clear();
    m_dropped = 0;
    return markChangedLocked();
}

bool PlannerList::remove(const std::string& reservationGUID)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The set answers first, so an unknown GUID costs no scan of the rows and makes no pass due.
    if (m_guids.erase(reservationGUID) == 0)
        return false;
    m_rows.erase(std::remove_if(m_rows.begin(), m_rows.end(),
                                [&](const Entry& e) { return e->reservationGUID() == reservationGUID; }),
                 m_rows.end());
    return markChangedLocked();
}

std::vector<PlannerList::Entry> PlannerList::sortedRows(const std::vector<PlannerSortKey>& keys)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Lowered under the same lock that covers the copy, so a change arriving afterwards finds it
    // false and asks for a new pass.
    m_passPending = false;
    if (!keys.empty()) {
        // Each row's values once, not once a comparison.
        std::vector<std::pair<std::vector<SortValue>, Entry>> decorated;
        decorated.reserve(m_rows.size());
        // std::move is only a cast here; the pointer moves when the pair is built, after
        // sortValues() has read the row.
        for (Entry& row : m_rows)
            decorated.emplace_back(sortValues(*row, keys, m_fold), std::move(row));
        // Ties keep the order left by the previous pass, because the result is written back to
        // m_rows.
        std::stable_sort(decorated.begin(), decorated.end(), [&keys](const auto& a, const auto& b) {
            return compareValues(a.first, b.first, keys) < 0;
        });
        for (size_t i = 0; i < decorated.size(); ++i)
            m_rows[i] = std::move(decorated[i].second);
    }
    return m_rows;
}

size_t PlannerList::size() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rows.size();
}

bool PlannerList::passPending() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_passPending;
}

size_t PlannerList::dropped() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_dropped;
}

// The caller must hold m_lock, which is not recursive. Three adds in a row return true, false,
// false until sortedRows() resets the flag.
bool PlannerList::markChangedLocked()
{
    const bool due = !m_passPending;
    m_passPending = true;
    return due;
}

}  // namespace FSpace::Client
