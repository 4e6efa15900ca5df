#pragma once

// Participant, channel-data and slot records of a running session, with the
// server's notices, buffer reports and recording switch.

#include "FComStructsBase.h"

namespace FSpace {
namespace Structs {

// One participant; nested as `client` and as the items of SessionInfo.
// strPlatform and strOSDescription describe the participant's platform.
// Copies are deep and keep the source's record name.
struct Client : F_RECORD(Client) {
    F_MEMBER(int, iClientId);
    F_MEMBER(FGStr<wchar_t>, sVersion);
    F_MEMBER(FGStr<wchar_t>, sUsername);
    F_MEMBER(bool, bIsMaster);
    F_MEMBER(FGStr<wchar_t>, sIpExt);
    F_MEMBER(FGStr<wchar_t>, sIpInt);
    F_MEMBER(FTime, tsConnected);
    F_MEMBER(int, connType);
    F_MEMBER(FGStr<wchar_t>, strCapabilities);
    F_MEMBER(FGStr<wchar_t>, strPlatform);
    F_MEMBER(FGStr<wchar_t>, strOSDescription);
    F_MEMBER(bool, bViewerOnly);
    F_MEMBER(FGStr<wchar_t>, strTelephoneNo);
    F_MEMBER(bool, bAudioControls);
    F_RECORD_END;

    Client() = default;
    Client(const Client& source) = default;
    Client& operator=(const Client& source) = default;
};

struct ClientUpdateNotification : F_RECORD(ClientUpdateNotification) {
    F_MEMBER(Client, client);
    F_RECORD_END;
};

struct ClientLeftNotification : F_RECORD(ClientLeftNotification) {
    F_MEMBER(int, idClient);
    F_RECORD_END;
};

// The whole participant list; the items are written as "Client" elements.
struct SessionInfo : F_RECORD(SessionInfo) {
    F_MEMBER(int, iSession);
    F_MEMBER(bool, bLocked);
    F_MEMBER(int, iNumClients);
    F_MEMBER(int, iMaxClients);
    F_MEMBER(FArrayOf<Client>, clients);
    F_RECORD_END;
};

// Header of outgoing channel data; iDataLen bytes follow as content.
struct SessionSendData : F_RECORD(SessionSendData) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(int, iTargetClientId);
    F_MEMBER(int, iChannelId);
    F_MEMBER(int, iDataLen);
    F_RECORD_END;
};

// Header of relayed channel data. iDataLen is the peer's claim: receivers
// take the smaller of it and the content actually received.
struct SessionData : F_RECORD(SessionData) {
    F_MEMBER(int, iSourceClientId);
    F_MEMBER(int, iChannelId);
    F_MEMBER(int, iDataLen);
    F_RECORD_END;
};

struct SessionNotification : F_RECORD(SessionNotification) {
    F_MEMBER(int, code);
    F_RECORD_END;
};

// The server's view of one participant's send buffer.
// Copies are deep and keep the source's record name.
struct ClientBufferInfo : F_RECORD(ClientBufferInfo) {
    F_MEMBER(int, iClientId);
    F_MEMBER(int, iOutstandingSize);
    F_MEMBER(int, iSendBufferSize);
    F_MEMBER(bool, bOverflow);
    F_RECORD_END;

    ClientBufferInfo() = default;
    ClientBufferInfo(const ClientBufferInfo& source) = default;
    ClientBufferInfo& operator=(const ClientBufferInfo& source) = default;
};

struct SessionSendDataReply : F_RECORD(SessionSendDataReply) {
    F_MEMBER(ReplyBase, base);
    F_MEMBER(bool, bOverflow);
    F_MEMBER(int, iMyBufSize);
    F_MEMBER(FArrayOf<ClientBufferInfo>, ClientBuffers);
    F_RECORD_END;
};

struct SessionBufferInfo : F_RECORD(SessionBufferInfo) {
    F_MEMBER(int, iMyBufSize);
    F_MEMBER(int, iSlotRecvSize);
    F_MEMBER(FArrayOf<ClientBufferInfo>, ClientBuffers);
    F_RECORD_END;
};

// In-session keep-alive.
struct SessionNoop : F_RECORD(SessionNoop) {
    F_MEMBER(SessionConnectedBase, base);
    F_RECORD_END;
};

struct SessionSetRecording : F_RECORD(SessionSetRecording) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(bool, bRecord);
    F_RECORD_END;
};

struct SessionRecordingState : F_RECORD(SessionRecordingState) {
    F_MEMBER(bool, bRecord);
    F_RECORD_END;
};

// The value of one slot: only the member of dataType's kind is filled. A
// binary value travels as content behind the header.
struct SessionSlotData : F_RECORD(SessionSlotData) {
    F_MEMBER(int, iClientId);
    F_MEMBER(FGStr<wchar_t>, sKey);
    F_MEMBER(int, dataType);
    F_MEMBER(bool, bBoolValue);
    F_MEMBER(int, iIntValue);
    F_MEMBER(double, dDecimalValue);
    F_MEMBER(FGStr<wchar_t>, sStringValue);
    F_MEMBER(int, iBinaryDataLength);
    F_RECORD_END;
};

// Bracket one batch of slot updates.
struct SessionBeginUpdateSlots : F_RECORD(SessionBeginUpdateSlots) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(FGStr<wchar_t>, strPrefix);
    F_RECORD_END;
};

struct SessionEndUpdateSlots : F_RECORD(SessionEndUpdateSlots) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(FGStr<wchar_t>, strPrefix);
    F_RECORD_END;
};

struct SessionUpdateSlot : F_RECORD(SessionUpdateSlot) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(SessionSlotData, sd);
    F_RECORD_END;
};

struct SessionUpdateSlotReply : F_RECORD(SessionUpdateSlotReply) {
    F_MEMBER(ReplyBase, base);
    F_MEMBER(int, iSlotRecvSize);
    F_RECORD_END;
};

struct SessionRequestManualSlot : F_RECORD(SessionRequestManualSlot) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(int, iClientId);
    F_MEMBER(FGStr<wchar_t>, sKey);
    F_MEMBER(int, type);
    F_RECORD_END;
};

struct SessionClearSlot : F_RECORD(SessionClearSlot) {
    F_MEMBER(SessionConnectedBase, base);
    F_MEMBER(int, iClientId);
    F_MEMBER(FGStr<wchar_t>, sKey);
    F_RECORD_END;
};

struct SessionClearSlotNotification : F_RECORD(SessionClearSlotNotification) {
    F_MEMBER(int, iClientId);
    F_MEMBER(FGStr<wchar_t>, sKey);
    F_RECORD_END;
};

}  // namespace Structs
}  // namespace FSpace
