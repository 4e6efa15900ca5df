#pragma once

// Records of the moderator's in-session requests, the settings the server
// stores for the client, the session log information item and reservations
// (sessions planned ahead). Times are UTC.

#include "FComStructsBase.h"

namespace FSpace {
namespace Structs {

// Holds a secret: pwd.
struct SessionSetPassword : F_RECORD(SessionSetPassword) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(FGStr<wchar_t>, pwd);
    F_RECORD_END;
};

struct SessionSetUsername : F_RECORD(SessionSetUsername) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(int, iUserClientId);
    F_MEMBER(FGStr<wchar_t>, username);
    F_RECORD_END;
};

struct SessionLock : F_RECORD(SessionLock) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(bool, lock);
    F_RECORD_END;
};

struct SessionDisconnectClient : F_RECORD(SessionDisconnectClient) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(int, iClientId);
    F_RECORD_END;
};

// bRemove false makes the participant master, true takes the role away.
struct SessionSetMaster : F_RECORD(SessionSetMaster) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(int, iClientId);
    F_MEMBER(bool, bRemove);
    F_RECORD_END;
};

struct SessionSetPasswordReply : F_RECORD(SessionSetPasswordReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct SessionSetUsernameReply : F_RECORD(SessionSetUsernameReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct SessionLockReply : F_RECORD(SessionLockReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct SessionDisconnectClientReply : F_RECORD(SessionDisconnectClientReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct SessionSetMasterReply : F_RECORD(SessionSetMasterReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct SessionSaveSettingReply : F_RECORD(SessionSaveSettingReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct SaveLogInformation : F_RECORD(SaveLogInformation) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(int, idInfo);
    F_MEMBER(FGStr<wchar_t>, strInfo);
    F_RECORD_END;
};

struct SessionSaveSetting : F_RECORD(SessionSaveSetting) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(FGStr<wchar_t>, strKey);
    F_MEMBER(FGStr<wchar_t>, strSetting);
    F_RECORD_END;
};

struct SessionLoadSetting : F_RECORD(SessionLoadSetting) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(FGStr<wchar_t>, strKey);
    F_RECORD_END;
};

struct SessionLoadSettingReply : F_RECORD(SessionLoadSettingReply) {
    F_MEMBER(ReplyBase, base);
    F_MEMBER(FGStr<wchar_t>, strKey);
    F_MEMBER(FGStr<wchar_t>, strSetting);
    F_RECORD_END;
};

// The same read and write outside a session's identity.
struct LoadSetting : F_RECORD(LoadSetting) {
    F_MEMBER(FGStr<wchar_t>, strKey);
    F_RECORD_END;
};

struct SaveSetting : F_RECORD(SaveSetting) {
    F_MEMBER(FGStr<wchar_t>, strKey);
    F_MEMBER(FGStr<wchar_t>, strSetting);
    F_RECORD_END;
};

// One planned session; nested as `reservation` in UpdateReservation.
// Holds a secret: strPassword.
struct Reservation : F_RECORD(Reservation) {
    F_MEMBER(FGUID, guidReservation);
    F_MEMBER(FGStr<wchar_t>, strReservation);
    F_MEMBER(bool, bDeleted);
    F_MEMBER(FGStr<wchar_t>, strName);
    F_MEMBER(FGStr<wchar_t>, strComments);
    F_MEMBER(FGStr<wchar_t>, strPassword);
    F_MEMBER(FTime, dtBegin);
    F_MEMBER(FTime, dtEnd);
    F_MEMBER(bool, bHasBeenStarted);
    F_MEMBER(FGUID, guidUser);
    F_MEMBER(FGStr<wchar_t>, strUsername);
    F_RECORD_END;
};

// The base stands last here: the server expects the selectors first.
struct GetReservations : F_RECORD(GetReservations) {
    F_MEMBER(bool, bSendOldReservations);
    F_MEMBER(bool, bSendOtherUsersReservations);
    F_MEMBER(FGUID, guidSendOtherUsersReservations);
    F_MEMBER(SessionConnectedBase, base);
    F_RECORD_END;
};

struct UpdateReservation : F_RECORD(UpdateReservation) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(Reservation, reservation);
    F_RECORD_END;
};

struct UseReservation : F_RECORD(UseReservation) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(FGUID, guidReservation);
    F_RECORD_END;
};

// Asked before a session exists, so without a base.
struct JoinReservation : F_RECORD(JoinReservation) {
    F_MEMBER(FGUID, guidReservation);
    F_MEMBER(FGStr<wchar_t>, strReservation);
    F_RECORD_END;
};

struct JoinReservationInfo : F_RECORD(JoinReservationInfo) {
    F_MEMBER(bool, bDoesNotExist);
    F_MEMBER(int, iSessionId);
    F_MEMBER(FTime, dtExpected);
    F_RECORD_END;
};

}  // namespace Structs
}  // namespace FSpace
