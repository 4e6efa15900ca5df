#pragma once

// Session-control records: open, join, leave and close a session, answer the
// join requests of others, the capability handshake, redirects and the
// presenter and controller notices.

#include "FComStructsBase.h"

namespace FSpace {
namespace Structs {

// Client to server. Holds secrets: strSessionPassword, strLogonPassword.
struct SessionOpen : F_RECORD(SessionOpen) {
    F_MEMBER(FGStr<wchar_t>, strVersion);
    F_MEMBER(FGStr<wchar_t>, strClientVersion);
    F_MEMBER(int, iMaxClients);
    F_MEMBER(FGStr<wchar_t>, strSessionPassword);
    F_MEMBER(bool, bIsRemoteEdition);
    F_MEMBER(FGUID, guidREService);
    F_MEMBER(FGStr<wchar_t>, strLogonUsername);
    F_MEMBER(FGStr<wchar_t>, strLogonPassword);
    F_MEMBER(int, iDesiredSessionId);
    F_MEMBER(int, iEncryptionType);
    F_MEMBER(FGStr<wchar_t>, strInformation);
    F_MEMBER(FGStr<wchar_t>, strLockKey);
    F_MEMBER(FGStr<wchar_t>, strReservation);
    F_RECORD_END;
};

// Client to server.
struct SessionOpenDelay : F_RECORD(SessionOpenDelay) {
    F_MEMBER(int, iSessionId);
    F_RECORD_END;
};

// Server to client.
struct SessionOpenReply : F_RECORD(SessionOpenReply) {
    F_MEMBER(ReplyBase, base);
    F_MEMBER(int, iSessionId);
    F_MEMBER(int, iMaxClients);
    F_RECORD_END;
};

// Server to client.
struct Redirect : F_RECORD(Redirect) {
    F_MEMBER(FGStr<wchar_t>, strRedirect);
    F_RECORD_END;
};

// Client to server: the join request. Holds a secret: strSessionPassword.
// The two frame sizes start at 0 so that a record never carries garbage.
struct SessionConnect : F_RECORD(SessionConnect) {
    F_MEMBER(int, iSessionId);
    F_MEMBER(FGStr<wchar_t>, strIP);
    F_MEMBER(FGStr<wchar_t>, strSessionPassword);
    F_MEMBER(FGStr<wchar_t>, strSessionUsername);
    F_MEMBER(FGStr<wchar_t>, strVersion);
    F_MEMBER(FGStr<wchar_t>, strClientVersion);
    F_MEMBER(bool, bOmitOptionalUpdate);
    F_MEMBER(FGStr<wchar_t>, strRSAPK);
    F_MEMBER(bool, bJoinAsMaster);
    F_MEMBER(FGStr<wchar_t>, strParticipant);
    F_MEMBER(FGStr<wchar_t>, strCountryID);
    F_MEMBER(int, iCodecOpusFrameSize);
    F_MEMBER(int, iCodecG722FrameSize);
    F_RECORD_END;
};

// Server to client: identity, keys and tunnel settings of a joined client.
struct SessionConnectReply : F_RECORD(SessionConnectReply) {
    F_MEMBER(ReplyBase, base);
    F_MEMBER(int, iSessionKey);
    F_MEMBER(int, iClientId);
    F_MEMBER(int, iMaxSendBuffer);
    F_MEMBER(int, iMaxSlotSizeSingle);
    F_MEMBER(int, iMaxSlotSizeAll);
    F_MEMBER(FTime, dtSessionCreateTime);
    F_MEMBER(FTime, dtJoinTime);
    F_MEMBER(FGStr<wchar_t>, strUpdateUrl);
    F_MEMBER(FGStr<wchar_t>, strAESEncrypted);
    F_MEMBER(FGStr<wchar_t>, strClientURL);
    F_MEMBER(FGStr<wchar_t>, strWebclientURL);
    F_MEMBER(FGStr<wchar_t>, strSessioninfoURL);
    F_MEMBER(FGStr<wchar_t>, strCustomerField1);
    F_MEMBER(FGStr<wchar_t>, strCustomerField2);
    F_MEMBER(FGStr<wchar_t>, strCustomerField3);
    F_MEMBER(FGStr<wchar_t>, strCustomerField4);
    F_MEMBER(FGStr<wchar_t>, strCustomerField5);
    F_MEMBER(FGUID, guidFastTunnel);
    F_MEMBER(FGStr<wchar_t>, strFastTunnelServer);
    F_MEMBER(unsigned short, iFastTunnelPort);
    F_MEMBER(bool, bUseDirect);
    F_MEMBER(FGStr<wchar_t>, strSessionAppVersion);
    F_MEMBER(FGStr<wchar_t>, strSessionProtoVersion);
    F_MEMBER(FGStr<wchar_t>, strCreatorCaps);
    F_RECORD_END;
};

// Server to client: another client asks to join.
struct ClientRequestingJoin : F_RECORD(ClientRequestingJoin) {
    F_MEMBER(int, identifier);
    F_MEMBER(FGStr<wchar_t>, strRSAPK);
    F_RECORD_END;
};

// Client to server: the answer to ClientRequestingJoin.
struct ClientPermitJoin : F_RECORD(ClientPermitJoin) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(int, identifier);
    F_MEMBER(FGStr<wchar_t>, strAESEncrypted);
    F_MEMBER(bool, bUseDirect);
    F_RECORD_END;
};

// Client to server.
struct SessionDisconnect : F_RECORD(SessionDisconnect) {
    F_MEMBER(SessionConnectedBase, base);
    F_RECORD_END;
};

// Server to client.
struct SessionDisconnectReply : F_RECORD(SessionDisconnectReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

// Client to server.
struct SessionClose : F_RECORD(SessionClose) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(FGStr<wchar_t>, strInformation);
    F_RECORD_END;
};

// Server to client.
struct SessionCloseReply : F_RECORD(SessionCloseReply) {
    F_MEMBER(ReplyBase, base);
    F_RECORD_END;
};

// Client to server.
struct SessionTunnelConnected : F_RECORD(SessionTunnelConnected) {
    F_MEMBER(SessionConnectedBase, base);
    F_RECORD_END;
};

// Server to client.
struct RPCSetPresentator : F_RECORD(RPCSetPresentator) {
    F_MEMBER(int, iPresentatorId);
    F_RECORD_END;
};

// Server to client.
struct RPCSetController : F_RECORD(RPCSetController) {
    F_MEMBER(int, iControllerId);
    F_RECORD_END;
};

// Client to server. strPlatform and strOSDescription name the platform the
// client runs on ("Linux" and its version here).
struct CapabilityHandshake : F_RECORD(CapabilityHandshake) {
    F_MEMBER(FGStr<wchar_t>, strCapabilities);
    F_MEMBER(FGStr<wchar_t>, strPlatform);
    F_MEMBER(FGStr<wchar_t>, strOSDescription);
    F_MEMBER(FGStr<wchar_t>, strRedirector);
    F_RECORD_END;
};

// Server to client.
struct CapabilityHandshakeReply : F_RECORD(CapabilityHandshakeReply) {
    F_MEMBER(FGStr<wchar_t>, strVersion);
    F_MEMBER(FGStr<wchar_t>, strCapabilities);
    F_RECORD_END;
};

}  // namespace Structs
}  // namespace FSpace
