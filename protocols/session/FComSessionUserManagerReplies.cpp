// Log-in to the server's user manager and the user manager's replies.

#include "FComSession.h"
#include "FComSessionRecordSend.h"

namespace FSpace {

namespace {

// Takes the two fields that every user-manager reply here carries in its base record. The other
// fields of the argument keep their defaults unless the caller fills them in afterwards, as the
// log-in reply does.
FComSession::UserLoginReplyArg outcomeOf(const Structs::ReplyBase& base)
{
    FComSession::UserLoginReplyArg arg;
    arg.bSuccess = base.bSuccess.Value();
    arg.iErrorCode = base.iErrorCode.Value();
    return arg;
}

}  // namespace

bool FComSession::loginUser(FGStr<wchar_t> user, FGStr<wchar_t> password, FGStr<wchar_t> newPassword,
                            FGStr<wchar_t> directoryId, FComLoginManager::LoginContext context)
{
    Structs::LoginUser record;
    record.strUsername = user;
    record.strPassword = password;
    record.strNewPassword = newPassword;
    record.strDirectoryID = directoryId;
    // The context travels as text in the token; onLoginUserReplyReceived turns the token of the
    // reply back into a context, so listeners can tell which log-in was answered.
    record.strToken = FComLoginManager::GetStringFromLoginContext(context);
    FMStr<wchar_t> text;
    FEncXmlTools<wchar_t>::serializeStructure(record, text, true);
    {
        // On record before the send: the reply may arrive before sendMessage returns.
        Guard guard(*this);
        m_oLoginManager.TryLogin(user, directoryId, password);
    }
    sendMessage(text);
    // Says nothing about the log-in itself. Its outcome comes later, through the UserLoginReply
    // event.
    return true;
}

void FComSession::onLoginUserReplyReceived(Structs::LoginUserReply& reply)
{
    const Structs::ReplyBase& base = reply.base.Value();
    {
        // getLoginRole copies the role under the same lock.
        Guard guard(*this);
        if (base.bSuccess.Value()) {
            m_oLoginManager.SetLoginSuccess(reply.role.Value());
        } else {
            m_oLoginManager.SetLoginFailed();
        }
    }
    // The event is raised after the lock is released and the log-in state is updated, so a
    // listener that calls isLoggedIn or getLoginRole already meets the new state.
    UserLoginReplyArg arg = outcomeOf(base);
    arg.iSubError = reply.iSubError.Value();
    arg.role = reply.role.Value();
    arg.strDisplayname = reply.strDisplayname.Value();
    arg.context = FComLoginManager::GetLoginContextFromString(reply.strToken.Value());
    arg.guidUser = reply.guidUser.Value();
    arg.bRestrictedAccess = reply.bRestrictedAccess.Value();
    UserLoginReply.raise(this, arg);
}

bool FComSession::isLoggedIn() const
{
    return m_oLoginManager.isLoggedIn();
}

// The test and the copy share one lock, so the role belongs to the log-in that was tested. When
// nobody is logged in, the caller's record is left untouched.
bool FComSession::getLoginRole(Structs::Role& role) const
{
    Guard guard(const_cast<FComSession&>(*this));
    if (!m_oLoginManager.isLoggedIn()) {
        return false;
    }
    // A record's assignment takes the source's element name too; the
    // caller's record keeps its own.
    const FGStr<char> name = role.Name();
    role = m_oLoginManager.GrantedRole();
    role.setName(name);
    return true;
}

// Defines a handler that reduces its record to success and error code and raises one event. The
// Structs:: prefix is needed because most records share their name with a session event, which
// would otherwise be found first inside the member function.
#define KMO_USER_MANAGER_REPLY(Handler, Record, Event)      \
    void FComSession::Handler(Structs::Record& reply)       \
    {                                                       \
        UserLoginReplyArg arg = outcomeOf(reply.base.Value()); \
        Event.raise(this, arg);                             \
    }

KMO_USER_MANAGER_REPLY(onChangePasswordReplyReceived, ChangePasswordReply, ChangePasswordReply)
KMO_USER_MANAGER_REPLY(onGetUsersReplyReceived, GetUsersReply, GetUsersReply)
KMO_USER_MANAGER_REPLY(onSaveUserReplyReceived, SaveUserReply, SaveUserReply)
KMO_USER_MANAGER_REPLY(onSaveUserBulkReplyReceived, SaveUserBulkReply, SaveUserBulkReply)
KMO_USER_MANAGER_REPLY(onDeleteUserReplyReceived, DeleteUserReply, DeleteUserReply)
KMO_USER_MANAGER_REPLY(onSaveGroupReplyReceived, SaveGroupReply, SaveGroupReply)
KMO_USER_MANAGER_REPLY(onDeleteGroupReplyReceived, DeleteGroupReply, DeleteGroupReply)
KMO_USER_MANAGER_REPLY(onSaveRoleReplyReceived, SaveRoleReply, SaveRoleReply)
KMO_USER_MANAGER_REPLY(onDeleteRoleReplyReceived, DeleteRoleReply, DeleteRoleReply)
KMO_USER_MANAGER_REPLY(onSaveUMSettingsReplyReceived, UserManagerSaveSettingsReply, SaveUMSettingsReply)

#undef KMO_USER_MANAGER_REPLY

}  // namespace FSpace
