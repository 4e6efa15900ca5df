// Session log entries to and from the server, the flush and automatic-update
// notices, the server-side recording state, and the presenter and
// controller choices.

#include "FComSession.h"
#include "FComSessionRecordSend.h"
#include "FComSessionService.h"

namespace FSpace {

// Called by log between remembering the GUID and handing the entry out. The source id and both
// names are references, so what is set here is what the local loggers receive.
void FComSession::sendLogEntry(FGUID id, LogEntryServiceId serviceId, int& sourceClientId, int targetClientId,
                               FGStr<wchar_t> messageKey, LogEntryOptionFlags flags, FGStr<wchar_t>& sourceName,
                               FGStr<wchar_t>& targetName, FList<FGStr<wchar_t>> parameters)
{
    Structs::SendSessionLogEntry record;
    fillConnectedBase(record.base.Value());
    Structs::LogEntry& entry = record.entry.Value();
    entry.guidEntry = id;
    entry.iSourceClientId = ClientId();
    entry.iTargetClientId = targetClientId;
    entry.iOptionFlags = static_cast<int>(flags);
    entry.iServiceId = static_cast<int>(serviceId);
    entry.strMessageKey = messageKey;
    // The record has five separate text fields; the pointers let one loop fill them. With two
    // parameters the last three fields are left alone; with seven, the last two are not sent,
    // though the local loggers still get all seven.
    FGStr<wchar_t>* params[5] = {&entry.strParam1.Value(), &entry.strParam2.Value(), &entry.strParam3.Value(),
                                 &entry.strParam4.Value(), &entry.strParam5.Value()};
    for (long i = 0; i < 5 && i < parameters.getCount(); ++i) {
        *params[i] = parameters[i];
    }
    // The result is not looked at: the caller's entry stands either way.
    sendRecord(*this, record);

    sourceClientId = ClientId();
    // Emptied first, so a client that is not found leaves an empty name instead of text the caller
    // passed in.
    sourceName = FGStr<wchar_t>();
    targetName = FGStr<wchar_t>();
    if (FRef<Client> source = getClient(sourceClientId)) {
        sourceName = source->Displayname();
    }
    if (FRef<Client> target = getClient(targetClientId)) {
        targetName = target->Displayname();
    }
}

// The list gets five texts even when the sender used fewer; loggers see the unused ones as
// whatever the record holds for them.
void FComSession::onLogEntryStructReceived(Structs::LogEntry& entry)
{
    FList<FGStr<wchar_t>> parameters;
    parameters.add(entry.strParam1.Value());
    parameters.add(entry.strParam2.Value());
    parameters.add(entry.strParam3.Value());
    parameters.add(entry.strParam4.Value());
    parameters.add(entry.strParam5.Value());
    // The flags go from int to uint32_t before they become the enum, so a set top bit survives:
    // -2147483648 turns into 0x80000000.
    onLogEntryReceived(entry.guidEntry.Value(), static_cast<LogEntryServiceId>(entry.iServiceId.Value()),
                       entry.iSourceClientId.Value(), entry.iTargetClientId.Value(), entry.strMessageKey.Value(),
                       static_cast<LogEntryOptionFlags>(static_cast<uint32_t>(entry.iOptionFlags.Value())),
                       entry.strSourceClientName.Value(), entry.strTargetClientName.Value(), parameters);
}

// Takes the codes that onSessionNotificationReceived has no case for. False means unknown, and the
// caller then does nothing.
bool FComSession::onNoticeCode(int code)
{
    switch (code) {
    case 8:
        logSession("<SessionNotification> has notified, that a joining client is performing autoupdate");
        onClientPerformingAutoupdate();
        return true;
    case 9:
        onSessionFlushed(true, false);
        return true;
    case 10:
        onSessionFlushed(false, true);
        return true;
    default:
        return false;
    }
}

void FComSession::onClientPerformingAutoupdate()
{
    ClientPerformingAutoupdateArg arg;
    ClientPerformingAutoupdate.raise(this, arg);
}

void FComSession::onRPCSetPresentatorReceived(Structs::RPCSetPresentator& record)
{
    RPCSetPresentatorReceivedArg arg;
    arg.iPresentatorId = record.iPresentatorId.Value();
    RPCSetPresentatorReceived.raise(this, arg);
}

void FComSession::onRPCSetControllerReceived(Structs::RPCSetController& record)
{
    RPCSetControllerReceivedArg arg;
    arg.iControllerId = record.iControllerId.Value();
    RPCSetControllerReceived.raise(this, arg);
}

// Separate from the recording state below: this flag is not changed by setServerSideRecordState or
// by the server's state record. Both are read without the session lock.
bool FComSession::ServerSideRecording() const
{
    return m_bServerSideRecording.load();
}

bool FComSession::getServerSideRecordState() const
{
    return m_bServerRecording.load();
}

void FComSession::setServerSideRecordState(bool record)
{
    Structs::SessionSetRecording request;
    fillConnectedBase(request.base.Value());
    request.bRecord = record;
    // A request the packager did not take leaves the state as it was: the
    // server never heard of it.
    if (sendRecord(*this, request)) {
        // No event is raised here; ServerRecordStateChanged follows when the server's own state
        // record arrives.
        m_bServerRecording.store(record);
    }
}

void FComSession::onSessionRecordingState(Structs::SessionRecordingState& record)
{
    bool state = record.bRecord.Value();
    // Stored before the event, so a handler that asks getServerSideRecordState gets the new value.
    m_bServerRecording.store(state);
    ServerRecordStateChanged.raise(this, state);
}

}  // namespace FSpace
