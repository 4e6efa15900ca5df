// Reservations: the requests about planned sessions and what the server
// sends back about them.

#include "FComSession.h"
#include "FComSessionRecordSend.h"

namespace FSpace {

// The session number, key and client id are read under one hold of the session lock, so a record
// cannot mix values from before and after a change made under that lock. The const_cast is there
// because Guard needs a non-const object. The two join requests do not call this; they carry only
// the reservation's own identification.
void FComSession::fillConnectedBase(Structs::SessionConnectedBase& base) const
{
    Guard guard(const_cast<FComSession&>(*this));
    base.iSession = m_iSessionId;
    base.iSessionKey = m_iSessionKey;
    base.iClientId = m_iClientId;
}

// Returns true once the packager took the request. The state is checked only at the start, so a
// session that goes offline afterwards shows up, if at all, in the result of sendRecord. The
// reservations themselves arrive later, one record at a time, through onReservationRecordReceived.
bool FComSession::requestReservations(bool sendOld, bool sendOtherUsers, FGUID otherUser)
{
    if (State() != StateOnline) {
        return false;
    }
    Structs::GetReservations record;
    record.bSendOldReservations = sendOld;
    record.bSendOtherUsersReservations = sendOtherUsers;
    record.guidSendOtherUsersReservations = otherUser;
    fillConnectedBase(record.base.Value());
    return sendRecord(*this, record);
}

// Shared by updateReservation and deleteReservation, which differ only in the deleted flag and in
// whether the user's GUID is filled in.
bool FComSession::sendReservationUpdate(const ReservationType& reservation, bool deleted)
{
    if (State() != StateOnline) {
        return false;
    }
    Structs::UpdateReservation record;
    fillConnectedBase(record.base.Value());
    Structs::Reservation& out = record.reservation.Value();
    out.guidReservation = reservation.guidReservation;
    out.strReservation = reservation.strReservation;
    out.strName = reservation.strName;
    out.strComments = reservation.strComments;
    out.strPassword = reservation.strPassword;
    out.dtBegin = reservation.dtBegin;
    out.dtEnd = reservation.dtEnd;
    out.bDeleted = deleted;
    // What the server keeps about who started it and who owns it is its own.
    out.bHasBeenStarted = false;
    out.strUsername = FGStr<wchar_t>();
    // A deletion leaves the user GUID at its default, while an update names the user given by the
    // caller.
    if (!deleted) {
        out.guidUser = reservation.guidUser;
    }
    return sendRecord(*this, record);
}

bool FComSession::updateReservation(ReservationType& reservation)
{
    return sendReservationUpdate(reservation, false);
}

bool FComSession::deleteReservation(ReservationType& reservation)
{
    return sendReservationUpdate(reservation, true);
}

// Unlike the other reservation requests this one has no state check, so the result of sendRecord
// alone tells whether it went out.
bool FComSession::joinReservation(FGUID reservation)
{
    Structs::JoinReservation record;
    record.guidReservation = reservation;
    return sendRecord(*this, record);
}

bool FComSession::joinReservation(FGStr<wchar_t> reservation)
{
    Structs::JoinReservation record;
    record.strReservation = reservation;
    return sendRecord(*this, record);
}

void FComSession::onReservationRecordReceived(Structs::Reservation& record)
{
    // Deleted records end here, so handlers of ReservationReceived are not told about a deletion.
    if (record.bDeleted.Value()) {
        return;
    }
    ReservationReceivedArg arg;
    arg.guidReservation = record.guidReservation.Value();
    arg.strReservation = record.strReservation.Value();
    arg.strName = record.strName.Value();
    arg.strComments = record.strComments.Value();
    arg.strPassword = record.strPassword.Value();
    arg.dtBegin = record.dtBegin.Value();
    arg.dtEnd = record.dtEnd.Value();
    arg.bHasBeenStarted = record.bHasBeenStarted.Value();
    arg.guidUser = record.guidUser.Value();
    arg.strUsername = record.strUsername.Value();
    ReservationReceived.raise(this, arg);
}

void FComSession::onJoinReservationInfoReceived(Structs::JoinReservationInfo& info)
{
    const int32_t sessionId = info.iSessionId.Value();
    // A number of 0 does not touch the flag and is passed on each time. With infos carrying 0, 0,
    // 512 and 700 in that order, handlers get 0, 0 and 512, and the 700 is dropped. The exchange
    // tests and sets in one step, so two threads cannot both pass.
    if (sessionId != 0) {
        // The number of a started planned session is passed on once in the
        // session object's life (a redirect counts as that once).
        if (m_bOldJoin.exchange(true)) {
            return;
        }
    }
    JoinInfoReceivedArg arg;
    arg.bDoesNotExist = info.bDoesNotExist.Value();
    arg.iSessionId = sessionId;
    arg.dtExpected = info.dtExpected.Value();
    JoinInfoReceived.raise(this, arg);
}

}  // namespace FSpace
