// Agent users, the replies and records of the administration of unattended
// hosts, and the customer fields of the joined session.

#include "FComSession.h"
#include "FComSessionRecordSend.h"

namespace FSpace {

// True or false is only the result of sendRecord for the request; the list itself comes later,
// through onGetMyAgentUsersReplyReceived.
bool FComSession::getMyAgentUsers()
{
    Structs::GetMyAgentUsers record;
    record.dummy = 1;
    return sendRecord(*this, record);
}

// Turns one reply into a single MyAgentUsersReceived event that carries the whole list, copied
// field by field into the session's own ShortUserInfo.
void FComSession::onGetMyAgentUsersReplyReceived(Structs::GetMyAgentUsersReply& reply)
{
    // The announced count is the server's claim: never past the items there are.
    const long announced = reply.iNumUsers.Value();
    // Cast to a signed long so that the comparison below stays signed; against an unsigned count,
    // a negative announced value would turn into a huge one.
    const long present = static_cast<long>(reply.aryUsers.ArrayItemCount());
    // The smaller count wins: 10 announced with 3 present reads 3 items, 2 announced with 3
    // present reads 2. A negative count leaves the loop without a single turn.
    const long count = announced < present ? announced : present;
    MyAgentUsersReceivedArg arg;
    for (long i = 0; i < count; ++i) {
        const Structs::ShortUserInfo& item = reply.aryUsers[static_cast<unsigned int>(i)];
        ShortUserInfo user;
        user.guidUser = item.guidUser.Value();
        user.strUsername = item.strUsername.Value();
        user.strRealname = item.strRealname.Value();
        arg.lstUsers.add(user);
    }
    // Raised for an empty list too, so a listener learns that the reply has arrived even when it
    // names no users.
    MyAgentUsersReceived.raise(this, arg);
}

// A failed reply raises two events: ServiceReceiveFinished with the outcome, then
// ServiceOperationFailed with the same code and text. A success raises only the first.
void FComSession::onServiceAdminGetServersReplyReceived(Structs::ServiceAdminGetServersReply& reply)
{
    const Structs::ReplyBase& base = reply.base.Value();
    ServiceReceiveFinishedArg finished;
    finished.bSuccess = base.bSuccess.Value();
    finished.iErrorCode = base.iErrorCode.Value();
    finished.strParam = reply.strParam.Value();
    ServiceReceiveFinished.raise(this, finished);
    if (!base.bSuccess.Value()) {
        ServiceOperationFailedArg failed;
        failed.iErrorCode = base.iErrorCode.Value();
        failed.strText = reply.strParam.Value();
        ServiceOperationFailed.raise(this, failed);
    }
}

void FComSession::onServiceAdminGetCountReplyReceived(Structs::ServiceAdminGetCountReply& reply)
{
    const Structs::ReplyBase& base = reply.base.Value();
    ServiceCountReceivedArg counted;
    counted.bSuccess = base.bSuccess.Value();
    counted.iErrorCode = base.iErrorCode.Value();
    counted.strParam = reply.strParam.Value();
    // The three numbers are copied whatever the outcome, so a listener has to look at bSuccess
    // before relying on them.
    counted.iNumTotal = reply.iNumTotal.Value();
    counted.iNumOnline = reply.iNumOnline.Value();
    counted.iNumInUse = reply.iNumInUse.Value();
    ServiceCountReceived.raise(this, counted);
    if (!base.bSuccess.Value()) {
        ServiceOperationFailedArg failed;
        failed.iErrorCode = base.iErrorCode.Value();
        failed.strText = reply.strParam.Value();
        ServiceOperationFailed.raise(this, failed);
    }
}

// The record goes to the listeners as received, with no outcome to test and no conversion into an
// event argument of the session.
void FComSession::onServiceAdminServiceReceived(Structs::ServiceAdminService& service)
{
    ServiceAdminServiceReceived.raise(this, service);
}

void FComSession::onServiceAdminFolderReceived(Structs::ServiceAdminFolder& folder)
{
    ServiceAdminFolderReceived.raise(this, folder);
}

namespace {

// The failure of an operation whose reply carries nothing but its outcome.
template <class Event>
bool raiseFailure(FComSession* session, Event& event, const Structs::ReplyBase& base)
{
    // True tells the caller that the failure has been raised and no success event may follow; on
    // false nothing has been raised.
    if (base.bSuccess.Value()) {
        return false;
    }
    // Only the error code is filled in; strText keeps its initial value, unlike in the failures
    // raised for the server list and the counts.
    FComSession::ServiceOperationFailedArg failed;
    failed.iErrorCode = base.iErrorCode.Value();
    event.raise(session, failed);
    return true;
}

}  // namespace

// Raises exactly one event: ServiceOperationFailed or, on success, FolderCreateOrSaveReply.
void FComSession::onServiceAdminCreateFolderReplyReceived(Structs::ServiceAdminCreateFolderReply& reply)
{
    if (raiseFailure(this, ServiceOperationFailed, reply.base.Value())) {
        return;
    }
    FolderCreateOrSaveReplyArg arg;
    arg.bSuccess = true;
    // Creating and saving share this event, and bCreated is what tells them apart.
    arg.bCreated = true;
    FolderCreateOrSaveReply.raise(this, arg);
}

void FComSession::onServiceAdminSaveFolderReplyReceived(Structs::ServiceAdminSaveFolderReply& reply)
{
    if (raiseFailure(this, ServiceOperationFailed, reply.base.Value())) {
        return;
    }
    FolderCreateOrSaveReplyArg arg;
    arg.bSuccess = true;
    arg.bCreated = false;
    FolderCreateOrSaveReply.raise(this, arg);
}

void FComSession::onServiceAdminSaveServiceReplyReceived(Structs::ServiceAdminSaveServiceReply& reply)
{
    // Success passes silently here, as it does for the favorite and delete replies below. The
    // result can be ignored because no step follows.
    raiseFailure(this, ServiceOperationFailed, reply.base.Value());
}

void FComSession::onServiceAdminAddOrDeleteFavoriteReplyReceived(Structs::ServiceAdminAddOrDeleteFavoriteReply& reply)
{
    raiseFailure(this, ServiceOperationFailed, reply.base.Value());
}

void FComSession::onServiceAdminDeleteServiceOrFolderReplyReceived(
    Structs::ServiceAdminDeleteServiceOrFolderReply& reply)
{
    raiseFailure(this, ServiceOperationFailed, reply.base.Value());
}

// Success and failure both travel in this one event; ServiceOperationFailed is not raised, so
// listeners must check bSuccess here.
void FComSession::onServiceAdminPerformWOLReplyReceived(Structs::ServiceAdminPerformWOLReply& reply)
{
    ServicePerformWOLReplyReceivedArg arg;
    arg.bSuccess = reply.base.Value().bSuccess.Value();
    arg.iErrorCode = reply.base.Value().iErrorCode.Value();
    ServicePerformWOLReplyReceived.raise(this, arg);
}

FGStr<wchar_t> FComSession::CustomerField(int number) const
{
    // Fields are numbered from 1 to 5. Any other number yields an empty string, which a caller
    // can't tell from a field that is empty.
    if (number < 1 || number > 5) {
        return FGStr<wchar_t>();
    }
    // The join reply writes the fields on the receiving thread.
    Guard guard(const_cast<FComSession&>(*this));
    // Field 1 is index 0 and field 5 is index 4. The returned string is built before the guard is
    // released, so the read stays under the lock.
    return m_strCustomerField[number - 1];
}

void FComSession::setCustomerField(int number, const FGStr<wchar_t>& text)
{
    // A number out of range is dropped without a sign to the caller, and it must be stopped before
    // it becomes an array index.
    if (number < 1 || number > 5) {
        return;
    }
    // Takes the same guard as CustomerField, so a reader never meets a half-written string.
    Guard guard(*this);
    m_strCustomerField[number - 1] = text;
}

}  // namespace FSpace
