#pragma once

// Records of the session log, short session messages, echo and no-op
// probes, the session-number look-up by connect GUID, agent users, the
// pending-authorisation notice and the replies of the service
// administration (the server's address book of unattended computers).
//
// Members the server may leave out and that have no stated initial value
// start at 0, so a record never carries an undefined value.

#include "FComStructsBase.h"

namespace FSpace {
namespace Structs {

// Received alone; sent nested as `entry` in SendSessionLogEntry.
struct LogEntry : F_RECORD(LogEntry) {
    F_MEMBER(FGUID, guidEntry);
    F_MEMBER(int, iSourceClientId);
    F_MEMBER(int, iTargetClientId);
    F_MEMBER(int, iServiceId);
    F_MEMBER(int, iOptionFlags);
    F_MEMBER(FGStr<wchar_t>, strMessageKey);
    F_MEMBER(FGStr<wchar_t>, strParam1);
    F_MEMBER(FGStr<wchar_t>, strParam2);
    F_MEMBER(FGStr<wchar_t>, strParam3);
    F_MEMBER(FGStr<wchar_t>, strParam4);
    F_MEMBER(FGStr<wchar_t>, strParam5);
    F_MEMBER(FGStr<wchar_t>, strSourceClientName);
    F_MEMBER(FGStr<wchar_t>, strTargetClientName);
    F_RECORD_END;
};

struct SendSessionLogEntry : F_RECORD(SendSessionLogEntry) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(LogEntry, entry);
    F_RECORD_END;
};

// Keep-alive outside a joined session.
struct Noop : F_RECORD(Noop) {
    F_MEMBER(int, dummy);
    F_RECORD_END;
};

struct Echo : F_RECORD(Echo) {
    F_MEMBER(int, iEchoId);
    F_RECORD_END;
};

struct EchoReply : F_RECORD(EchoReply) {
    F_MEMBER(int, iEchoId);
    F_RECORD_END;
};

struct SessionConnectGUIDToID : F_RECORD(SessionConnectGUIDToID) {
    F_MEMBER(FGUID, guidConnect);
    F_RECORD_END;
};

struct SessionConnectGUIDToIDReply : F_RECORD(SessionConnectGUIDToIDReply) {
    F_MEMBER(bool, bTimedOut);
    F_MEMBER(int, iSessionId);
    F_RECORD_END;
};

struct SessionSendMessage : F_RECORD(SessionSendMessage) {
    F_MEMBER(int, iTargetSessionId);
    F_MEMBER(int, iMsgCode);
    F_MEMBER(FGStr<wchar_t>, strMsgText);
    F_RECORD_END;
};

struct SessionMessage : F_RECORD(SessionMessage) {
    F_MEMBER(int, iMsgCode);
    F_MEMBER(FGStr<wchar_t>, strMsgText);
    F_RECORD_END;
};

struct GetMyAgentUsers : F_RECORD(GetMyAgentUsers) {
    F_MEMBER(int, dummy, 1);
    F_RECORD_END;
};

struct ShortUserInfo : F_RECORD(ShortUserInfo) {
    F_MEMBER(FGUID, guidUser);
    F_MEMBER(FGStr<wchar_t>, strUsername);
    F_MEMBER(FGStr<wchar_t>, strRealname);
    F_RECORD_END;
};

// iNumUsers is the server's claim; readers bound it by the array's count.
struct GetMyAgentUsersReply : F_RECORD(GetMyAgentUsersReply) {
    F_MEMBER(FArrayOf<ShortUserInfo>, aryUsers);
    F_MEMBER(int, iNumUsers);
    F_RECORD_END;
};

// Holds a secret: strAuthorizationPIN.
struct XMLRPCGrantAccessPending : F_RECORD(XMLRPCGrantAccessPending) {
    F_MEMBER(bool, bNotAuthorized);
    F_MEMBER(FGStr<wchar_t>, strAuthorizationPIN);
    F_RECORD_END;
};

// One unattended computer of the address book.
struct ServiceAdminService : F_RECORD(ServiceAdminService) {
    F_MEMBER(FGUID, guidService);
    F_MEMBER(FGStr<wchar_t>, strName);
    F_MEMBER(FGUID, guidParentFolder);
    F_MEMBER(FGStr<wchar_t>, strServerInfo);
    F_MEMBER(FTime, dtLastOnline);
    F_MEMBER(FTime, dtLastLogin);
    F_MEMBER(FGStr<wchar_t>, strLastLoginDisplayname);
    F_MEMBER(FGUID, guidLastLoginUser);
    F_MEMBER(bool, bOnline);
    F_MEMBER(bool, bInUse);
    F_MEMBER(FGStr<wchar_t>, strOnlineOnServer);
    F_MEMBER(FGStr<wchar_t>, strStateData);
    F_MEMBER(FGStr<wchar_t>, strProtocol);
    F_MEMBER(FGStr<wchar_t>, strClientVersion);
    F_MEMBER(FGStr<wchar_t>, strUpdateToVersion);
    F_MEMBER(FTime, dtAutoupdateScheduled);
    F_MEMBER(FGStr<wchar_t>, strUpdateError);
    F_MEMBER(FGStr<wchar_t>, strProtocolVersion);
    F_MEMBER(int, iCategory);
    F_MEMBER(int, iFavoriteType);
    F_MEMBER(bool, bWOLPossible);
    F_MEMBER(FGStr<wchar_t>, strParam);
    F_MEMBER(int, iCurrent);
    F_MEMBER(int, iNumTotal);
    F_RECORD_END;
};

// One folder of the address book.
struct ServiceAdminFolder : F_RECORD(ServiceAdminFolder) {
    F_MEMBER(FGUID, guidFolder);
    F_MEMBER(FGStr<wchar_t>, strName);
    F_MEMBER(FGUID, guidParentFolder);
    F_MEMBER(bool, bVirtualRoot);
    F_MEMBER(FGStr<wchar_t>, strFolderInfo);
    F_MEMBER(int, iCategory);
    F_MEMBER(int, iCurrent);
    F_MEMBER(int, iNumTotal);
    F_MEMBER(FGStr<wchar_t>, strParam);
    F_RECORD_END;
};

struct ServiceAdminGetServersReply : F_RECORD(ServiceAdminGetServersReply) {
    F_MEMBER(ReplyBase, base);
    F_MEMBER(FGStr<wchar_t>, strParam);
    F_RECORD_END;
};

struct ServiceAdminGetCountReply : F_RECORD(ServiceAdminGetCountReply) {
    F_MEMBER(ReplyBase, base);
    F_MEMBER(FGStr<wchar_t>, strParam);
    F_MEMBER(int, iNumTotal);
    F_MEMBER(int, iNumOnline);
    F_MEMBER(int, iNumInUse);
    F_RECORD_END;
};

struct ServiceAdminCreateFolderReply : F_RECORD(ServiceAdminCreateFolderReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct ServiceAdminSaveServiceReply : F_RECORD(ServiceAdminSaveServiceReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct ServiceAdminSaveFolderReply : F_RECORD(ServiceAdminSaveFolderReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct ServiceAdminAddOrDeleteFavoriteReply : F_RECORD(ServiceAdminAddOrDeleteFavoriteReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct ServiceAdminDeleteServiceOrFolderReply : F_RECORD(ServiceAdminDeleteServiceOrFolderReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct ServiceAdminPerformWOLReply : F_RECORD(ServiceAdminPerformWOLReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct ServiceConnectReply : F_RECORD(ServiceConnectReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

}  // namespace Structs
}  // namespace FSpace
