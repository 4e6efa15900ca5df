// The bridge session's log-in, planned-conference and invitation requests:
// each copies the counted reference to the core session and asks it outside
// the bridge's lock.

#include "BridgeSession.h"
#include "CNSLog.h"
#include "FComMail.h"
#include "FComMailMessage.h"
#include "SessionQueries.h"

namespace FSpace {

void session::login_user(const FGStr<wchar_t>& user, const FGStr<wchar_t>& password,
                         const FGStr<wchar_t>& newPassword, FComLoginManager::LoginContext context)
{
    // The reference lives until the end of the if statement, so the core session outlasts the call
    // even when another thread drops this object's own reference meanwhile. Without a core session
    // nothing is sent, and the caller is not told.
    if (const FReference<FComExtendedSession> core = sessionRef()) {
        core->loginUser(user, password, newPassword, FGStr<wchar_t>(), context);
    }
}

void session::register_user_login_info(const FGStr<wchar_t>& user, const FGStr<wchar_t>& password)
{
    if (const FReference<FComExtendedSession> core = sessionRef()) {
        core->registerUserLoginInfo(user, password);
    }
}

bool session::testPasswordStrength(const FGStr<wchar_t>& password, FGStr<wchar_t>& messageKey,
                                   FGStr<wchar_t>& replacement)
{
    // The lock covers only the copy of the reference. The check itself works on the local one,
    // after the inner block has released the lock.
    FRef<FUserManager> users;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        users = m_userManager;
    }
    // True here means that nothing could be checked: messageKey and replacement stay as the caller
    // left them.
    if (!users) {
        return true;
    }
    // The namespace must be spelled out: inside this member the plain name finds the member
    // itself, which hides the free function.
    return FSpace::testPasswordStrength(*users, password, messageKey, replacement);
}

FGStr<wchar_t> session::prepare_invitation_message(const FGStr<wchar_t>& subject, const FGStr<wchar_t>& body,
                                                   const FGStr<wchar_t>& clientUrl,
                                                   const FGStr<wchar_t>& webClientUrl,
                                                   const FGStr<wchar_t>& sessionInfoUrl)
{
    FGStr<wchar_t> out;
    const FReference<FComExtendedSession> core = sessionRef();
    // The core is tested first, so the builder is never called without one. The null last argument
    // stands for an invitation without a reservation text; the reservation variant below passes
    // one. A failure is only logged, and the caller gets out as it then is.
    if (!core || !FComMailMessage::prepareInvitationMessage(core.get(), out, subject.c_str(), body.c_str(),
                                                            clientUrl.c_str(), webClientUrl.c_str(),
                                                            sessionInfoUrl.c_str(), nullptr)) {
        CNSLog("prepare_invitation_message failed!");
    }
    return out;
}

FGStr<wchar_t> session::prepare_invitation_message_for_reservation(
    const FGStr<wchar_t>& subject, const FGStr<wchar_t>& body, const FGStr<wchar_t>& clientUrl,
    const FGStr<wchar_t>& webClientUrl, const FGStr<wchar_t>& sessionInfoUrl,
    const FComSession::ReservationType& reservation)
{
    FGStr<wchar_t> out;
    const FReference<FComExtendedSession> core = sessionRef();
    if (!core || !FComMailMessage::prepareInvitationMessage(core.get(), out, subject.c_str(), body.c_str(),
                                                            clientUrl.c_str(), webClientUrl.c_str(),
                                                            sessionInfoUrl.c_str(),
                                                            reservation.strReservation.c_str())) {
        CNSLog("prepare_invitation_message failed!");
    }
    // The calendar entry takes the finished message as its text, so it can be made only after the
    // builder has filled out. A file that cannot be written is logged and does not hold back the
    // message.
    FComICSFile calendar(subject.c_str(), out.c_str(), reservation.dtBegin, reservation.dtEnd);
    if (!calendar.SaveToTemp()) {
        CNSLog("prepare_invitation_message: the calendar file could not be written");
    }
    return out;
}

bool session::request_reservations(bool old, bool otherUsers, const FGUID& user)
{
    // The core's state, not the copy this object keeps: the window manager
    // shows the session window from the same change before that copy is
    // written, and the planner shown with it asks at once.
    const FReference<FComExtendedSession> core = sessionRef();
    // False without asking when there is no core session or it is not online; the caller cannot
    // tell this from a false returned by the core.
    if (!core || core->State() != FComSession::StateOnline) {
        return false;
    }
    return core->requestReservations(old, otherUsers, user);
}

void session::request_agent_users()
{
    // The first part of the if holds the reference for the whole statement; the second tests it
    // before the state is read. Unless the session is online, no request is made.
    if (const FReference<FComExtendedSession> core = sessionRef(); core && core->State() == FComSession::StateOnline) {
        core->getMyAgentUsers();
    }
}

FGUID session::getAgentUserGUIDFromDisplayName(const FGStr<wchar_t>& name) const
{
    return agentUserGUIDFromDisplayName(agentUsers(), name.c_str());
}

bool session::canShowAllUserConferences() const
{
    const FReference<FComExtendedSession> core = sessionRef();
    Structs::Role role;
    // The order of the tests matters: the flag in role is read only after getLoginRole has
    // reported success. No core session or no login role both mean no permission.
    return core && core->getLoginRole(role) && role.bAllowShowConferencesOfOtherUsers.Value();
}

}  // namespace FSpace
