// Opening and joining: what the bridge put into the session decides between
// a login, a reservation join, a join by number and an open.

#include "FComExtendedSession.h"

namespace FSpace {

namespace {

// The first letter alone decides: "R123" is a reservation, "123" is not. The empty test comes
// first, so an empty text gives false.
bool beginsWithR(const FGStr<wchar_t>& text) { return !text.isEmpty() && (text.c_str()[0] == L'r' || text.c_str()[0] == L'R'); }

// The leading decimal digits as a signed 32-bit number (wrapping like the
// 32-bit sum); no digits give 0.
int32_t leadingNumber(const wchar_t* text)
{
    // Unsigned arithmetic keeps overflow defined. "12-34" gives 12; "3000000000" wraps to
    // -1294967296, which fails the callers' "at least 1" test.
    uint32_t value = 0;
    for (const wchar_t* p = text; p != nullptr && *p >= L'0' && *p <= L'9'; ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - L'0');
    }
    return static_cast<int32_t>(value);
}

}  // namespace

void FComExtendedSession::ReservationID(const FGStr<wchar_t>& id)
{
    // Kind and id change under one lock, so a reader never sees a new id with an old kind. The
    // moderator flag and m_iSessionNumber stay as they were.
    Guard guard(*this);
    m_oReservation.iKind = beginsWithR(id) ? FComJoinEvaluator::sReservation::Reservation
                                           : FComJoinEvaluator::sReservation::SessionNumber;
    m_oReservation.strReservationId = id;
}

bool FComExtendedSession::JoinV2Text(const wchar_t* text, bool withoutNumber)
{
    // Parsed into a local first, so an unreadable text leaves the held reservation untouched.
    FComJoinEvaluator::sReservation read;
    if (!FComJoinEvaluator::getJoinV2DataFromString(text, read)) {
        // Once set, the flag stays set, and OpenOrJoinSession then sends no open request.
        m_bJoinV2Failure.store(true);
        return false;
    }
    using R = FComJoinEvaluator::sReservation;
    // With withoutNumber the text may supply the number or a whole reservation. Otherwise only a
    // participant entry is taken; other kinds are ignored, yet the result is true because the text
    // was readable.
    if (withoutNumber) {
        if (read.iKind == R::SessionNumber) {
            const int32_t number = leadingNumber(read.strReservationId.c_str());
            if (number >= 1 && m_bStartedAsClient.load()) {
                Guard guard(*this);
                m_iSessionNumber = number;
            }
        } else if (read.iKind == R::Reservation || read.iKind == R::Participant) {
            Guard guard(*this);
            m_oReservation = read;
        }
    } else if (read.iKind == R::Participant) {
        Guard guard(*this);
        m_oReservation = read;
    }
    return true;
}

bool FComExtendedSession::isJoinV2TextFailure()
{
    Guard guard(*this);
    return m_bJoinV2Failure.load();
}

bool FComExtendedSession::isReservatedJoinedSession() const
{
    Guard guard(const_cast<FComExtendedSession&>(*this));
    return m_oReservation.iKind == FComJoinEvaluator::sReservation::Reservation ||
           m_oReservation.iKind == FComJoinEvaluator::sReservation::Participant;
}

FComJoinEvaluator::sReservation FComExtendedSession::Reservation() const
{
    Guard guard(const_cast<FComExtendedSession&>(*this));
    return m_oReservation;
}

void FComExtendedSession::registerUserLoginInfo(FGStr<wchar_t> user, FGStr<wchar_t> password)
{
    // No lock is taken, so this must happen before the session runs. Only the user name is tested
    // later: a password without one triggers no login.
    m_strLoginUser = user;
    m_strLoginPassword = password;
}

void FComExtendedSession::OpenOrJoinSession()
{
    // The first case that applies wins, in the order login, reservation join, join by number,
    // open. Each of the first three returns, so at most one request leaves per call.
    int number = 0;
    {
        Guard guard(*this);
        number = m_iSessionNumber;
    }
    FGStr<wchar_t> reservationId;
    {
        Guard guard(*this);
        reservationId = m_oReservation.strReservationId;
    }
    // A pending login comes before everything else, and nothing is joined or opened in the same
    // call.
    if (!isLoggedIn() && !m_strLoginUser.isEmpty()) {
        loginUser(m_strLoginUser, m_strLoginPassword, FGStr<wchar_t>(), FGStr<wchar_t>(), FComLoginManager::Kalmo);
        return;
    }
    const bool startedAsClient = m_bStartedAsClient.load();
    if (!reservationId.isEmpty() && startedAsClient) {
        bool moderator = false;
        int32_t kind = 0;
        {
            Guard guard(*this);
            moderator = m_oReservation.bModerator;
            kind = m_oReservation.iKind;
        }
        // A moderator or participant falls through to the join by number, since callJoin sends the
        // moderator flag and the participant id along with it.
        if (!moderator && kind != FComJoinEvaluator::sReservation::Participant) {
            if (!joinReservation(reservationId)) {
                disconnectServer();
            }
            return;
        }
    }
    // callJoin disconnects by itself on failure, so its result needs no handling. A session not
    // started as client opens even if it has a number.
    if (number >= 1 && startedAsClient) {
        callJoin(static_cast<unsigned int>(number));
        return;
    }
    {
        Guard guard(*this);
        // Without this stop, a user whose join text could not be read would end up opening a
        // session instead.
        if (m_bJoinV2Failure.load()) {
            return;
        }
    }
    if (!sendOpen()) {
        disconnectServer();
    }
    // From here on the session counts as an opener: a further call skips both join branches.
    m_bStartedAsClient.store(false);
}

bool FComExtendedSession::callJoin(unsigned int number)
{
    // Every value is copied under the lock and used after it, so join runs unlocked and its text
    // pointers stay valid until it returns. The id is passed only for the participant kind;
    // otherwise join gets null there.
    FGStr<wchar_t> participant;
    bool withParticipant = false;
    {
        Guard guard(*this);
        if (m_oReservation.iKind == FComJoinEvaluator::sReservation::Participant) {
            participant = m_oReservation.strReservationId;
            withParticipant = true;
        }
    }
    FGStr<wchar_t> name;
    {
        Guard guard(*this);
        name = m_strClientName;
    }
    FGStr<wchar_t> password;
    {
        Guard guard(*this);
        password = m_strClientPassword;
    }
    bool moderator = false;
    {
        Guard guard(*this);
        moderator = m_oReservation.bModerator;
    }
    if (!join(static_cast<int>(number), ProtocolVersion, DefaultVersion, name.c_str(), password.c_str(), true,
              moderator, withParticipant ? participant.c_str() : nullptr)) {
        disconnectServer();
        return false;
    }
    return true;
}

bool FComExtendedSession::OpenSessionAfterMasterLogin()
{
    // Goes straight to the open request, without looking at the session number or the join-text
    // failure.
    if (!sendOpen()) {
        disconnectServer();
    }
    return true;
}

bool FComExtendedSession::sendOpen()
{
    // This password comes from getPassword(), not from the ClientPassword text that callJoin
    // sends.
    const FGStr<wchar_t> password = getPassword();
    FGStr<wchar_t> name;
    {
        Guard guard(*this);
        name = m_strClientName;
    }
    FGStr<wchar_t> reservation;
    {
        Guard guard(*this);
        reservation = m_oReservation.strReservationId;
    }
    // Without a reservation the last argument is an empty text, not null.
    return open(ProtocolVersion, DefaultVersion, 100, password.c_str(), nullptr, nullptr, 0,
                name.c_str(), nullptr, reservation.c_str());
}

void FComExtendedSession::onSessionOpened(int sessionId, int clientId)
{
    // The base handles the opening first, so subscribers to SessionOpened are told after the core
    // has done its part.
    FComDownloadSession::onSessionOpened(sessionId, clientId);
    SessionOpenedArg arg;
    arg.iSessionId = sessionId;
    arg.iClientId = clientId;
    SessionOpened.raise(this, arg);
}

void FComExtendedSession::onSessionJoined()
{
    // Base first here too, for the same reason as in onSessionOpened.
    FComDownloadSession::onSessionJoined();
    SessionJoinedArg arg;
    SessionJoined.raise(this, arg);
}

}  // namespace FSpace
