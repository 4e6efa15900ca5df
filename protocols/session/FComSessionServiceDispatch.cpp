// The dispatcher's branches for settings, reservations, short messages and
// look-ups, agent users, host administration and the user manager: each
// reads its record from the root element and hands it to one operation.
// None looks at the session state.

#include <cstring>

#include "FComSession.h"
#include "FEncStruct.h"

namespace FSpace {

namespace {

using Branch = void (*)(FComSession&, const FEncXmlNode<char>&);

// Members the element lacks keep their defaults; the operation runs on them.
template <class Record, auto Handler>
void take(FComSession& session, const FEncXmlNode<char>& root)
{
    // The record lives only for this call. The operation gets it by reference, so whatever it
    // wants to keep it must copy before it returns.
    Record record;
    FEncXmlTools<char>::deserializeStructure(record, root);
    (session.*Handler)(record);
}

}  // namespace

// Finds the branch for an element name and runs it on the calling thread before returning. True
// means only that the name is known here: an element with missing members, or an operation that
// merely logs a failure, still gives true. False means nothing was run, so the caller can treat
// the element as unclaimed. name must not be null, since it goes straight to strcmp.
bool FComSession::dispatchServiceRecord(const char* name, const FEncXmlNode<char>& root)
{
    // Pairs an element name with one instantiation of take. The instantiation is a plain function
    // pointer that carries no state, so one table serves every session.
    struct Row {
        const char* name;
        Branch branch;
    };
    using S = FComSession;
    namespace R = Structs;
    // Built once and shared. To add a record, name its structure and an operation that accepts it
    // by reference; the operation's name must not be overloaded, because the template deduces the
    // member pointer's type from it. The element name does not always resemble the operation:
    // "User" leads to onSaveUser and "UserManagerSettings" to onGetUMSettingsReceived. The names
    // are distinct, so the order of the rows does not affect the result.
    static const Row rows[] = {
        {"SessionConnectGUIDToIDReply",
         &take<R::SessionConnectGUIDToIDReply, &S::onSessionConnectGUIDToIDReplyReceived>},
        {"XMLRPCGrantAccessPending", &take<R::XMLRPCGrantAccessPending, &S::onXMLRPCGrantAccessPendingReceived>},
        {"SessionMessage", &take<R::SessionMessage, &S::onSessionMessageReceived>},
        {"Reservation", &take<R::Reservation, &S::onReservationRecordReceived>},
        {"JoinReservationInfo", &take<R::JoinReservationInfo, &S::onJoinReservationInfoReceived>},
        {"SessionLoadSettingReply", &take<R::SessionLoadSettingReply, &S::onSessionLoadSettingReplyReceived>},
        {"SessionSaveSettingReply", &take<R::SessionSaveSettingReply, &S::onSessionSaveSettingReplyReceived>},
        {"LoginUserReply", &take<R::LoginUserReply, &S::onLoginUserReplyReceived>},
        {"ChangePasswordReply", &take<R::ChangePasswordReply, &S::onChangePasswordReplyReceived>},
        {"GetMyAgentUsersReply", &take<R::GetMyAgentUsersReply, &S::onGetMyAgentUsersReplyReceived>},
        {"GetUsersReply", &take<R::GetUsersReply, &S::onGetUsersReplyReceived>},
        {"SaveUserReply", &take<R::SaveUserReply, &S::onSaveUserReplyReceived>},
        {"SaveUserBulkReply", &take<R::SaveUserBulkReply, &S::onSaveUserBulkReplyReceived>},
        {"DeleteUserReply", &take<R::DeleteUserReply, &S::onDeleteUserReplyReceived>},
        {"SaveGroupReply", &take<R::SaveGroupReply, &S::onSaveGroupReplyReceived>},
        {"DeleteGroupReply", &take<R::DeleteGroupReply, &S::onDeleteGroupReplyReceived>},
        {"SaveRoleReply", &take<R::SaveRoleReply, &S::onSaveRoleReplyReceived>},
        {"DeleteRoleReply", &take<R::DeleteRoleReply, &S::onDeleteRoleReplyReceived>},
        {"GetUsersChunk", &take<R::GetUsersChunk, &S::onGetUsersChunkReceived>},
        {"User", &take<R::User, &S::onSaveUser>},
        {"Group", &take<R::Group, &S::onSaveGroup>},
        {"Role", &take<R::Role, &S::onSaveRole>},
        {"UserManagerSettings", &take<R::UserManagerSettings, &S::onGetUMSettingsReceived>},
        {"UserManagerSaveSettingsReply",
         &take<R::UserManagerSaveSettingsReply, &S::onSaveUMSettingsReplyReceived>},
        {"ServiceAdminGetServersReply",
         &take<R::ServiceAdminGetServersReply, &S::onServiceAdminGetServersReplyReceived>},
        {"ServiceAdminGetCountReply", &take<R::ServiceAdminGetCountReply, &S::onServiceAdminGetCountReplyReceived>},
        {"ServiceAdminCreateFolderReply",
         &take<R::ServiceAdminCreateFolderReply, &S::onServiceAdminCreateFolderReplyReceived>},
        {"ServiceAdminSaveServiceReply",
         &take<R::ServiceAdminSaveServiceReply, &S::onServiceAdminSaveServiceReplyReceived>},
        {"ServiceAdminAddOrDeleteFavoriteReply",
         &take<R::ServiceAdminAddOrDeleteFavoriteReply, &S::onServiceAdminAddOrDeleteFavoriteReplyReceived>},
        {"ServiceAdminSaveFolderReply",
         &take<R::ServiceAdminSaveFolderReply, &S::onServiceAdminSaveFolderReplyReceived>},
        {"ServiceAdminDeleteServiceOrFolderReply",
         &take<R::ServiceAdminDeleteServiceOrFolderReply, &S::onServiceAdminDeleteServiceOrFolderReplyReceived>},
        {"ServiceAdminService", &take<R::ServiceAdminService, &S::onServiceAdminServiceReceived>},
        {"ServiceAdminFolder", &take<R::ServiceAdminFolder, &S::onServiceAdminFolderReceived>},
        {"ServiceConnectReply", &take<R::ServiceConnectReply, &S::onServiceConnectReplyReceived>},
        {"ServiceAdminPerformWOLReply",
         &take<R::ServiceAdminPerformWOLReply, &S::onServiceAdminPerformWOLReplyReceived>},
    };
    // A linear search over whole, case-sensitive names. "User" therefore does not catch
    // "UserManagerSettings", and "user" finds nothing.
    for (const Row& row : rows) {
        if (std::strcmp(row.name, name) == 0) {
            // The operation's outcome is not passed on; an exception from reading the record or
            // from the operation leaves through here to the caller.
            row.branch(*this, root);
            return true;
        }
    }
    // No operation has run and the session is unchanged by this call.
    return false;
}

}  // namespace FSpace
