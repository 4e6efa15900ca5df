// The session's notification hooks: each fills its argument record and
// raises the event of its name, with no session lock held.

#include "FComSession.h"
#include "FComSessionService.h"

namespace FSpace {

namespace {

// A null or empty text leaves the argument's text empty (no buffer).
}  // namespace

void FComSession::onSessionOperationResult(OperationType operation, int result, const wchar_t* text)
{
    OperationResultArg arg;
    arg.operation = operation;
    arg.result = result;
    arg.text = FMStrOf(text);
    OperationResult.raise(this, arg);
}

void FComSession::onSessionConnectionChange(ConnectionType connection, int value, const wchar_t* text)
{
    ConnectionChangeArg arg;
    arg.connection = connection;
    arg.value = value;
    arg.text = FMStrOf(text);
    ConnectionChange.raise(this, arg);
}

void FComSession::onSessionClosure(int closure, int reason, const wchar_t* description)
{
    ClosureArg arg;
    arg.closure = closure;
    arg.reason = reason;
    arg.description = FMStrOf(description);
    Closure.raise(this, arg);
}

void FComSession::onSessionError(int operation, int reason, const wchar_t* text)
{
    ErrorArg arg;
    arg.operation = operation;
    arg.reason = reason;
    arg.text = FMStrOf(text);
    Error.raise(this, arg);
}

// The handlers get a copy: a handler that changes its argument leaves the
// caller's id alone.
void FComSession::onSessionClientJoined(const int& clientId)
{
    int arg = clientId;
    ClientJoined.raise(this, arg);
}

void FComSession::onSessionClientUpdated(const int& clientId)
{
    int arg = clientId;
    ClientUpdated.raise(this, arg);
}

void FComSession::onSessionClientLeft(const int& clientId)
{
    int arg = clientId;
    ClientLeft.raise(this, arg);
}

void FComSession::onSessionServiceAttached(const FGUID& service)
{
    FGUID arg = service;
    ServiceAttached.raise(this, arg);
}

void FComSession::onSessionServiceDetached(const FGUID& service)
{
    FGUID arg = service;
    ServiceDetached.raise(this, arg);
}

void FComSession::onSessionFlushed(bool first, bool second)
{
    // Every attached service hears of it before the event's subscribers.
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    for (FReference<FComSessionService>& service : services) {
        service->onSessionDataFlushed(first, second);
    }
    SessionFlushedArg arg;
    arg.first = first;
    arg.second = second;
    SessionFlushed.raise(this, arg);
}

}  // namespace FSpace
