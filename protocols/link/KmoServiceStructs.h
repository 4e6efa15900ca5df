#pragma once

// The service's own message records with the session server: its requests
// (registration, its update and withdrawal, the state report), the
// server's replies and its three notifications. Element names are class
// names and member names are wire names in wire order: keep both exactly.
// ServiceAdminService here is the service's view of that element; the
// client's record of the same name in Structs has two more members.

#include "FComStructsBase.h"
#include "FEncStruct.h"
#include "FTypeContainer.h"

namespace FSpace {
namespace ServiceStructs {

using Structs::ReplyBase;

// --- Requests, service to server ---------------------------------------------

struct RegisterService : F_RECORD(RegisterService) {
    F_MEMBER(int, servicetype);
    F_MEMBER(FGStr<wchar_t>, strName);
    // The XML text of one ServiceAdminServiceInfo.
    F_MEMBER(FGStr<wchar_t>, strServerInfo);
    F_MEMBER(FGStr<wchar_t>, strParentFolder);
    F_MEMBER(FGUID, guidOldService);
    F_MEMBER(FGStr<wchar_t>, strPCKey);
    F_MEMBER(bool, bReplaceExistingPCKey);
    F_MEMBER(FGStr<wchar_t>, strMACAddress);
    F_RECORD_END;
};

// Travels only as the text of RegisterService's strServerInfo.
struct ServiceAdminServiceInfo : F_RECORD(ServiceAdminServiceInfo) {
    F_MEMBER(FGStr<wchar_t>, strComment);
    F_MEMBER(FGStr<wchar_t>, strInfo1);
    F_MEMBER(FGStr<wchar_t>, strInfo2);
    F_MEMBER(FGStr<wchar_t>, strInfo3);
    F_MEMBER(FGStr<wchar_t>, strInfo4);
    F_MEMBER(FGStr<wchar_t>, strInfo5);
    F_MEMBER(FGStr<wchar_t>, strInfo6);
    F_MEMBER(FGStr<wchar_t>, strInfo7);
    F_MEMBER(FGStr<wchar_t>, strInfo8);
    F_MEMBER(FGStr<wchar_t>, strInfo9);
    F_MEMBER(FGStr<wchar_t>, strInfo10);
    F_RECORD_END;

    static constexpr long InfoLines = 10;

    // strInfo1 to strInfo10 from the first ten lines; the rest are dropped
    // and strComment stays empty.
    void setInfoLines(const FArray<FGStr<wchar_t>>& lines)
    {
        FGStr<wchar_t>* const slots[InfoLines] = {
            &strInfo1.Value(), &strInfo2.Value(), &strInfo3.Value(), &strInfo4.Value(), &strInfo5.Value(),
            &strInfo6.Value(), &strInfo7.Value(), &strInfo8.Value(), &strInfo9.Value(), &strInfo10.Value()};
        for (long i = 0; i < InfoLines && i < lines.getCount(); ++i) {
            *slots[i] = lines[i];
        }
    }

    // The wide XML text that RegisterService carries; empty when it cannot
    // be written.
    FGStr<wchar_t> wideText() const
    {
        FMStr<wchar_t> text;
        if (!FEncXmlTools<wchar_t>::serializeStructure(*this, text, true)) {
            return FGStr<wchar_t>();
        }
        return FGStr<wchar_t>(FStrToken<wchar_t>(text));
    }
};

struct UpdateServiceRegistration : F_RECORD(UpdateServiceRegistration) {
    F_MEMBER(FGUID, guidService);
    // The computer's fully qualified domain name.
    F_MEMBER(FGStr<wchar_t>, strPCKey);
    F_MEMBER(FGStr<wchar_t>, strMACAddress);
    F_RECORD_END;
};

struct UnregisterService : F_RECORD(UnregisterService) {
    F_MEMBER(FGUID, guidService);
    F_RECORD_END;
};

struct UpdateServiceState : F_RECORD(UpdateServiceState) {
    F_MEMBER(FGUID, guidService);
    F_MEMBER(bool, bOnline);
    F_MEMBER(FGStr<wchar_t>, strStateData);
    F_MEMBER(FGStr<wchar_t>, strClientVersion);
    F_MEMBER(FGStr<wchar_t>, strProtocolVersion);
    F_MEMBER(FGStr<wchar_t>, strUpdateError);
    F_RECORD_END;
};

// --- Replies, server to service ----------------------------------------------

struct RegisterServiceReply : F_RECORD(RegisterServiceReply) {
    F_MEMBER(ReplyBase, base);
    F_MEMBER(FGUID, guidService);
    F_RECORD_END;
};

struct UpdateServiceRegistrationReply : F_RECORD(UpdateServiceRegistrationReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

struct UnregisterServiceReply : F_RECORD(UnregisterServiceReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

// The server's view of one registered computer.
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
    F_MEMBER(FGStr<wchar_t>, strParam);
    F_MEMBER(int, iCurrent);
    F_MEMBER(int, iNumTotal);
    F_RECORD_END;
};

// The service record comes first.
struct UpdateServiceStateReply : F_RECORD(UpdateServiceStateReply) {
    F_MEMBER(ServiceAdminService, service);
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

// --- Notifications, server to service ----------------------------------------

struct ServiceConnectNotification : F_RECORD(ServiceConnectNotification) {
    F_MEMBER(FGStr<wchar_t>, strCommand);
    F_MEMBER(FGStr<wchar_t>, strParameters);
    F_RECORD_END;
};

struct ServiceWOLNotification : F_RECORD(ServiceWOLNotification) {
    F_MEMBER(FGStr<wchar_t>, strMACAddress);
    F_RECORD_END;
};

struct ServiceAutoUpdateNotification : F_RECORD(ServiceAutoUpdateNotification) {
    F_MEMBER(FGStr<wchar_t>, strUpdateURL);
    F_RECORD_END;
};

}  // namespace ServiceStructs
}  // namespace FSpace
