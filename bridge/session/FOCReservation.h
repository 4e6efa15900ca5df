#pragma once

// One planned conference as the user interface shows and edits it. Every
// change goes to the server at once through the bridge session, which
// sends it only while the session is online.
//
// Threads: the main thread; the object takes no lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "FComSession.h"
#include "FOCSessionDelegate.h"

namespace FSpace {

// What a reservation needs of its bridge session, which implements it.
class FOCReservationOwner {
public:
    virtual ~FOCReservationOwner() = default;
    // Send the whole record to the server: as changed, or to be deleted.
    virtual void update_reservation(const FComSession::ReservationType& reservation) = 0;
    virtual void delete_reservation(const FComSession::ReservationType& reservation) = 0;
    // The core session; empty when there is none.
    virtual FReference<FComSession> get_session_ref() = 0;
};

// How reservations reach their owner: the owner cuts it before it goes, so
// a reservation the user interface keeps longer then calls nothing.
class FOCReservationLink {
public:
    explicit FOCReservationLink(FOCReservationOwner* owner) : m_owner(owner) {}
    // Waits for a call in progress; none reaches the owner afterwards.
    void cut()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_owner = nullptr;
    }
    // Calls f with the owner while it is there; the owner's calls must not
    // cut this link.
    template <class F>
    void with(F&& f)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_owner != nullptr) {
            f(*m_owner);
        }
    }

private:
    std::mutex m_lock;
    FOCReservationOwner* m_owner;
};

class FOCReservation {
public:
    using Record = FComSession::ReservationType;
    // A column of the planned-conferences table.
    using Value = std::variant<std::string, int64_t, FOCDate>;

    FOCReservation(const Record& reservation, std::shared_ptr<FOCReservationLink> link);
    // An owner that outlives the reservation (or none).
    FOCReservation(const Record& reservation, FOCReservationOwner* owner);
    const Record& getReservation() const { return the_reservation; }

    // The GUIDs in the core's text form.
    std::string reservationGUID() const;
    std::string userGUID() const;
    std::string reservation() const;
    std::string name() const;
    std::string comments() const;
    std::string password() const;
    std::string userName() const;
    FOCDate beginDate() const;
    FOCDate endDate() const;
    bool hasBeenStarted() const;
    // Whole minutes from begin to end, half a minute and more rounded up.
    int64_t duration() const;

    // Each sends one update.
    void setName(const std::string& text);
    void setComments(const std::string& text);
    void setPassword(const std::string& text);
    void setBeginDate(FOCDate date);
    void setEndDate(FOCDate date);
    // Begin at date, end minutes later; one update.
    void setBeginDate_withDuration(FOCDate date, int64_t minutes);

    // The running session takes this reservation, or none.
    void useReservation();
    void clearReservation();
    void deleteReservation();

    // "name", "beginDate", "duration", "comments" and "userName"; none for
    // any other key.
    std::optional<Value> valueForKey(const std::string& key) const;

    // Equal when the reservation GUIDs are.
    bool operator==(const FOCReservation& other) const { return reservationGUID() == other.reservationGUID(); }
    size_t hash() const;

private:
    void sendUpdate();
    void sendUse(Record& record);

    std::shared_ptr<FOCReservationLink> the_session;
    Record the_reservation;
};

// Core times are UTC calendar fields; a cleared one is the epoch.
FOCDate focDate(const FTime& time);
FTime coreTime(FOCDate date);

}  // namespace FSpace
