// What the session-server search reports while it runs.

#include "KmoHostService.h"

namespace FSpace {

void KmoHostService::ServerSearch_Failed(FComSearch*, FComSearch::SearchWarningArg& arg)
{
    FLogRecord record;
    record << "RemoteService" << "Server Search Error" << arg.nativeError << arg.description << "Source:"
           << arg.source;
    addLogRecord(record);
}

void KmoHostService::ServerSearch_Warning(FComSearch*, FComSearch::SearchWarningArg& arg)
{
    FLogRecord record;
    record << "RemoteService" << "Server Search Warning" << arg.nativeError << arg.description << "Source:"
           << arg.source;
    addLogRecord(record);
}

}  // namespace FSpace
