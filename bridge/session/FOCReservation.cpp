/*
 * Keeps its own copy of one reservation record and turns it into texts, dates and minutes. A
 * setter changes that copy first and then sends the whole record through the link, whose lock
 * stays held during the owner's call. Using a reservation takes another path: the core session is
 * fetched through the link and called after the link's lock is free again. Two free functions
 * convert between the core's calendar fields and time points, both in UTC.
 */
#include "FOCReservation.h"

#include <ctime>
#include <functional>

namespace FSpace {

namespace {

std::string guidText(const FGUID& guid)
{
    return focText(guid.toString().c_str());
}

}  // namespace

FOCDate focDate(const FTime& time)
{
    // A cleared time has no calendar fields to convert. The way back differs: coreTime gives the
    // epoch as the fields of 1 January 1970.
    if (time.isCleared()) {
        return FOCDate{};
    }
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0, so March 2024 becomes tm_year 124 and
    // tm_mon 2. Milliseconds have no field there and are added after the conversion.
    fields.tm_year = time.Year() - 1900;
    fields.tm_mon = time.Month() - 1;
    fields.tm_mday = time.Day();
    fields.tm_hour = time.Hour();
    fields.tm_min = time.Minute();
    fields.tm_sec = time.Second();
    return std::chrono::system_clock::from_time_t(::timegm(&fields)) +
           std::chrono::milliseconds(time.MilliSeconds());
}

FTime coreTime(FOCDate date)
{
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch());
    // Whole seconds towards the past, so a date before 1970 keeps its fields.
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    // Never negative thanks to the floor: -1500 ms gives -2 s and a remainder of 500 ms, which
    // fits the unsigned field below.
    const auto milliseconds = (sinceEpoch - seconds).count();
    const std::time_t t = seconds.count();
    std::tm fields{};
    // The year must fit an unsigned short; 65536 would wrap to 0 in the cast, so such dates give a
    // default FTime instead.
    if (::gmtime_r(&t, &fields) == nullptr || fields.tm_year + 1900 < 1 || fields.tm_year + 1900 > 65535) {
        return FTime();
    }
    return FTime(static_cast<unsigned short>(fields.tm_year + 1900), static_cast<unsigned char>(fields.tm_mon + 1),
                 static_cast<unsigned char>(fields.tm_mday), static_cast<unsigned char>(fields.tm_hour),
                 static_cast<unsigned char>(fields.tm_min), static_cast<unsigned char>(fields.tm_sec),
                 static_cast<unsigned short>(milliseconds));
}

FOCReservation::FOCReservation(const Record& reservation, std::shared_ptr<FOCReservationLink> link)
    : the_session(std::move(link)), the_reservation(reservation)
{
}

// The link made here is private to this reservation and its copies, so no owner can cut it. That
// is why the owner has to live longer; with a null owner the sends do nothing.
FOCReservation::FOCReservation(const Record& reservation, FOCReservationOwner* owner)
    : FOCReservation(reservation, std::make_shared<FOCReservationLink>(owner))
{
}

std::string FOCReservation::reservationGUID() const
{
    return guidText(the_reservation.guidReservation);
}

std::string FOCReservation::userGUID() const
{
    return guidText(the_reservation.guidUser);
}

std::string FOCReservation::reservation() const
{
    return focText(the_reservation.strReservation.c_str());
}

std::string FOCReservation::name() const
{
    return focText(the_reservation.strName.c_str());
}

std::string FOCReservation::comments() const
{
    return focText(the_reservation.strComments.c_str());
}

std::string FOCReservation::password() const
{
    return focText(the_reservation.strPassword.c_str());
}

std::string FOCReservation::userName() const
{
    return focText(the_reservation.strUsername.c_str());
}

FOCDate FOCReservation::beginDate() const
{
    return focDate(the_reservation.dtBegin);
}

FOCDate FOCReservation::endDate() const
{
    return focDate(the_reservation.dtEnd);
}

bool FOCReservation::hasBeenStarted() const
{
    return the_reservation.bHasBeenStarted;
}

int64_t FOCReservation::duration() const
{
    // The difference is in seconds, and adding 30 before the integer division does the rounding:
    // 89 s gives 119 / 60 = 1, 90 s gives 120 / 60 = 2.
    return (the_reservation.dtEnd - the_reservation.dtBegin + 30) / 60;
}

// After the owner has cut the link nothing is sent, yet the local copy keeps the change the setter
// made.
void FOCReservation::sendUpdate()
{
    the_session->with([this](FOCReservationOwner& owner) { owner.update_reservation(the_reservation); });
}

void FOCReservation::setName(const std::string& text)
{
    the_reservation.strName = coreText(text);
    sendUpdate();
}

void FOCReservation::setComments(const std::string& text)
{
    the_reservation.strComments = coreText(text);
    sendUpdate();
}

void FOCReservation::setPassword(const std::string& text)
{
    the_reservation.strPassword = coreText(text);
    sendUpdate();
}

// The end stays where it is, so moving the begin also changes the duration.
void FOCReservation::setBeginDate(FOCDate date)
{
    the_reservation.dtBegin = coreTime(date);
    sendUpdate();
}

void FOCReservation::setEndDate(FOCDate date)
{
    the_reservation.dtEnd = coreTime(date);
    sendUpdate();
}

void FOCReservation::setBeginDate_withDuration(FOCDate date, int64_t minutes)
{
    the_reservation.dtBegin = coreTime(date);
    // Both ends are set before the send, so the owner sees no record with a new begin and an old
    // end. 90 minutes put the end 5400 s after date.
    the_reservation.dtEnd = coreTime(date + std::chrono::seconds(minutes * 60));
    sendUpdate();
}

void FOCReservation::useReservation() { sendUse(the_reservation); }

void FOCReservation::clearReservation()
{
    // The use of no reservation goes out on a copy: emptying the record's own
    // GUID would send a later edit or deletion of this one with no GUID, which
    // the server takes for a new reservation while this one stays.
    Record none = the_reservation;
    none.guidReservation = FGUID();
    sendUse(none);
}

// The link's lock covers just the fetching of the reference. The core is called without it, so a
// cut() need not wait for that call. A cut link or an owner without a core session leaves core
// empty, and nothing is sent.
void FOCReservation::sendUse(Record& record)
{
    FReference<FComSession> core;
    the_session->with([&core](FOCReservationOwner& owner) { core = owner.get_session_ref(); });
    if (core) {
        core->useReservation(record);
    }
}

void FOCReservation::deleteReservation()
{
    the_session->with([this](FOCReservationOwner& owner) { owner.delete_reservation(the_reservation); });
}

// Keys match exactly, case included. The key decides which type the variant holds: FOCDate for the
// begin, int64_t for the duration, text for the rest.
std::optional<FOCReservation::Value> FOCReservation::valueForKey(const std::string& key) const
{
    if (key == "name") {
        return name();
    }
    if (key == "beginDate") {
        return beginDate();
    }
    if (key == "duration") {
        return duration();
    }
    if (key == "comments") {
        return comments();
    }
    if (key == "userName") {
        return userName();
    }
    return std::nullopt;
}

size_t FOCReservation::hash() const
{
    // Built from the same text that operator== compares, so equal reservations hash alike. The
    // setters leave the GUID alone, and an edit therefore keeps the hash.
    return std::hash<std::string>{}(reservationGUID());
}

}  // namespace FSpace
