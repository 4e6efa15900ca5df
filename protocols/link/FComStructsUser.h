#pragma once

// Records of the server-side user manager: the login with its granted role,
// the users, groups, roles and folders the server sends, the replies to
// saving and deleting them, and the password policy.

#include "FComStructsBase.h"

namespace FSpace {
namespace Structs {

// A role and its rights; nested as `role` and pushed alone when saved.
// Copies are deep and keep the source's record name: the login manager
// keeps the logged-in user's role as one.
struct Role : F_RECORD(Role) {
    F_MEMBER(FGUID, guidRole);
    F_MEMBER(bool, bFixed);
    F_MEMBER(FGStr<wchar_t>, strRolename);
    F_MEMBER(bool, bCanLogon);
    F_MEMBER(bool, bAllowUseUsermanager);
    F_MEMBER(bool, bAllowMoveRemoteComputers);
    F_MEMBER(bool, bAllowChangeRemoteComputers);
    F_MEMBER(bool, bAllowDeleteRemoteComputers);
    F_MEMBER(bool, bAllowSupport);
    F_MEMBER(bool, bAllowPresentation);
    F_MEMBER(bool, bAllowConference);
    F_MEMBER(bool, bAllowRemote);
    F_MEMBER(bool, bAllowCreateUser);
    F_MEMBER(bool, bAllowEditUser);
    F_MEMBER(bool, bAllowDeleteUser);
    F_MEMBER(bool, bAllowChangePassword);
    F_MEMBER(bool, bAllowChangeGlobalSettings);
    F_MEMBER(int, iMaxParallelSessions);
    F_MEMBER(bool, bAllowCreateFolder);
    F_MEMBER(bool, bAllowMoveFolder);
    F_MEMBER(bool, bAllowEditFolder);
    F_MEMBER(bool, bAllowDeleteFolder);
    F_MEMBER(bool, bAllowShowConferencesOfOtherUsers);
    F_MEMBER(bool, bAllowAutoupdate, true);
    F_MEMBER(bool, bAllowRDPMapping, true);
    F_RECORD_END;

    Role() = default;
    Role(const Role& source) = default;
    Role& operator=(const Role& source) = default;
};

// Holds secrets: strPassword, strNewPassword. strToken names the login context.
struct LoginUser : F_RECORD(LoginUser) {
    F_MEMBER(FGStr<wchar_t>, strUsername);
    F_MEMBER(FGStr<wchar_t>, strPassword);
    F_MEMBER(FGStr<wchar_t>, strDirectoryID);
    F_MEMBER(FGStr<wchar_t>, strToken);
    F_MEMBER(FGStr<wchar_t>, strNewPassword);
    F_RECORD_END;
};

struct LoginUserReply : F_RECORD(LoginUserReply) {
    F_MEMBER(ReplyBase, base);
    F_MEMBER(Role, role);
    F_MEMBER(bool, bRestrictedAccess);
    F_MEMBER(FGStr<wchar_t>, strDisplayname);
    F_MEMBER(int, iSubError);
    F_MEMBER(FGUID, guidUser);
    F_MEMBER(FGStr<wchar_t>, strToken);
    F_RECORD_END;
};

// Holds a secret: strPassword.
struct User : F_RECORD(User) {
    F_MEMBER(FGUID, guidUser);
    F_MEMBER(bool, bFixed);
    F_MEMBER(FGStr<wchar_t>, strUsername);
    F_MEMBER(FGStr<wchar_t>, strPassword);
    F_MEMBER(FGStr<wchar_t>, strRealname);
    F_MEMBER(FGStr<wchar_t>, strDirectoryID);
    F_MEMBER(FGUID, guidGroup);
    F_MEMBER(bool, bCanLogon, true);
    F_MEMBER(bool, bValidSet);
    F_MEMBER(FTime, dtValid);
    F_MEMBER(FTime, dtCreated);
    F_MEMBER(FTime, dtLastLogin);
    F_MEMBER(FGUID, guidAgent);
    F_RECORD_END;
};

struct RootnodeEntry : F_RECORD(RootnodeEntry) {
    F_MEMBER(FGUID, guidRootnode);
    F_RECORD_END;
};

struct Group : F_RECORD(Group) {
    F_MEMBER(FGUID, guidGroup);
    F_MEMBER(bool, bFixed);
    F_MEMBER(FGStr<wchar_t>, strGroupname);
    F_MEMBER(FGUID, guidRole);
    F_MEMBER(bool, bCanLogon, true);
    F_MEMBER(bool, bRestrictedAccess);
    F_MEMBER(FArrayOf<RootnodeEntry>, listRootnodes);
    F_MEMBER(FGStr<wchar_t>, strStartTimeUTC);
    F_MEMBER(FGStr<wchar_t>, strEndTimeUTC);
    F_RECORD_END;
};

struct ReFolder : F_RECORD(ReFolder) {
    F_MEMBER(FGUID, guidFolder);
    F_MEMBER(FGStr<wchar_t>, strFoldername);
    F_MEMBER(FGUID, guidParentFolder);
    F_RECORD_END;
};

// At most one entry of each kind, each with its sent and total counters.
struct GetUsersChunk : F_RECORD(GetUsersChunk) {
    F_MEMBER(int, iNumUsersSent);
    F_MEMBER(int, iNumUsersTotal);
    F_MEMBER(User, user);
    F_MEMBER(int, iNumGroupsSent);
    F_MEMBER(int, iNumGroupsTotal);
    F_MEMBER(Group, group);
    F_MEMBER(int, iNumRolesSent);
    F_MEMBER(int, iNumRolesTotal);
    F_MEMBER(Role, role);
    F_MEMBER(int, iNumFoldersSent);
    F_MEMBER(int, iNumFoldersTotal);
    F_MEMBER(ReFolder, folder);
    F_RECORD_END;
};

struct GetUsersReply : F_RECORD(GetUsersReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct ChangePasswordReply : F_RECORD(ChangePasswordReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct SaveUserReply : F_RECORD(SaveUserReply) {
    F_MEMBER(ReplyBase, base);
    F_MEMBER(FGStr<wchar_t>, strTag);
    F_RECORD_END;
};

struct SaveUserBulkReply : F_RECORD(SaveUserBulkReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct DeleteUserReply : F_RECORD(DeleteUserReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct SaveGroupReply : F_RECORD(SaveGroupReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct DeleteGroupReply : F_RECORD(DeleteGroupReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct SaveRoleReply : F_RECORD(SaveRoleReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct DeleteRoleReply : F_RECORD(DeleteRoleReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct UserManagerSaveSettingsReply : F_RECORD(UserManagerSaveSettingsReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

// The user manager's password policy.
struct UserManagerSettings : F_RECORD(UserManagerSettings) {
    F_MEMBER(bool, bAuthMandatory, true);
    F_MEMBER(bool, bUseComplexPW);
    F_MEMBER(int, iMinPWLen, 7);
    F_MEMBER(bool, bUseSingleSignOn);
    F_RECORD_END;
};

}  // namespace Structs
}  // namespace FSpace
