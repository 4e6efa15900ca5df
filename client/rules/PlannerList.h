// The planner's list of reservations: the rows the table shows, the GUIDs
// they hold (a reservation received twice is listed once), the filter of
// past ones and the bound on what a server's replies may fill it with.
//
// Threads: any thread adds; the table's pass (sort, then take the rows)
// runs on the main thread. m_lock guards everything; nothing but the case
// fold, which must not come back here, is called out while it is held. A
// reservation's texts are read only by the pass.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace FSpace {
class FOCReservation;
}

namespace FSpace::Client {

// One sort descriptor: a column identifier ("beginDate", "duration",
// "name", "comments", "userName") and its direction. Texts compare
// case-insensitively.
struct PlannerSortKey {
    std::string key;
    bool ascending = true;
    bool operator==(const PlannerSortKey&) const = default;
};

class PlannerList {
public:
    using Entry = std::shared_ptr<FOCReservation>;
    enum class Outcome { Added, AlreadyListed, FilteredOut, Full };
    struct Added {
        Outcome outcome;
        // The first change since the last pass: the caller schedules one.
        bool passDue;
    };

    // A text's form for comparing without case, UTF-8 to UTF-8.
    using CaseFold = std::function<std::string(const std::string&)>;

    // fold: how the text columns drop case; none folds ASCII letters alone.
    explicit PlannerList(size_t limit, CaseFold fold = nullptr);

    // With the past switch every reservation is taken, else one beginning
    // later than now or on today's local date; past the limit none is (the
    // first one dropped after a clear is logged).
    Added add(const Entry& reservation, std::time_t now);
    void setShowPast(bool on);
    // Empties the list; true when a pass is due for it.
    bool clear();
    // Takes the reservation with this GUID out; true when a pass is due.
    bool remove(const std::string& reservationGUID);

    // The pass: sorts by keys (stable, the first key first) and gives the
    // rows in their new order.
    std::vector<Entry> sortedRows(const std::vector<PlannerSortKey>& keys);
    size_t size() const;
    bool passPending() const;
    size_t dropped() const;

private:
    bool markChangedLocked();

    const size_t m_limit;
    const CaseFold m_fold;
    mutable std::mutex m_lock;
    std::vector<Entry> m_rows;
    std::unordered_set<std::string> m_guids;
    bool m_showPast = false;
    bool m_passPending = false;
    size_t m_dropped = 0;
};

// True when a orders before b by keys; equal rows compare false. fold as
// the list's.
bool plannerRowLess(const FOCReservation& a, const FOCReservation& b, const std::vector<PlannerSortKey>& keys,
                    const PlannerList::CaseFold& fold = nullptr);

}  // namespace FSpace::Client
