// Short coded messages between sessions, the connect-GUID look-up, the
// notice that a join waits for the host, and the service-connect reply.

#include "FComSession.h"
#include "FComSessionRecordSend.h"

namespace FSpace {

// Turns session calls into wire records, and received records into events. A sending method fills
// one record and passes it to sendRecord without using the result, so its caller is not told
// whether the record went out. A receiving method copies the decoded values into a fresh event
// argument and raises the matching event; it keeps nothing in the session.
void FComSession::sendSessionMessage(int targetSessionId, int msgCode, const wchar_t* text)
{
    Structs::SessionSendMessage record;
    record.iTargetSessionId = targetSessionId;
    record.iMsgCode = msgCode;
    record.strMsgText = FGStr<wchar_t>(text);
    sendRecord(*this, record);
}

void FComSession::requestSessionIdFromConnectGUID(FGUID connect)
{
    Structs::SessionConnectGUIDToID record;
    record.guidConnect = connect;
    sendRecord(*this, record);
}

void FComSession::onSessionConnectGUIDToIDReplyReceived(Structs::SessionConnectGUIDToIDReply& reply)
{
    SessionIdForGUIDReceivedArg arg;
    // The listener gets the time-out flag and the id; the GUID that was asked about is not filled
    // in here.
    arg.bTimedOut = reply.bTimedOut.Value();
    arg.iSessionId = reply.iSessionId.Value();
    SessionIdForGUIDReceived.raise(this, arg);
}

void FComSession::onSessionMessageReceived(Structs::SessionMessage& message)
{
    SessionMessageReceivedArg arg;
    arg.iMsgCode = message.iMsgCode.Value();
    arg.strMsgText = message.strMsgText.Value();
    SessionMessageReceived.raise(this, arg);
}

void FComSession::onXMLRPCGrantAccessPendingReceived(Structs::XMLRPCGrantAccessPending& notice)
{
    GrantAccessPendingArg arg;
    arg.bNotAuthorized = notice.bNotAuthorized.Value();
    arg.strAuthorizationPIN = notice.strAuthorizationPIN.Value();
    GrantAccessPending.raise(this, arg);
}

void FComSession::onServiceConnectReplyReceived(Structs::ServiceConnectReply& reply)
{
    ServiceConnectReplyReceivedArg arg;
    // Both values sit in the nested base record, hence the two Value() steps.
    arg.bSuccess = reply.base.Value().bSuccess.Value();
    arg.iErrorCode = reply.base.Value().iErrorCode.Value();
    ServiceConnectReplyReceived.raise(this, arg);
}

}  // namespace FSpace
