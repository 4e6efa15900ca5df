#pragma once

#include "FLog.h"

namespace FSpace {

// The process-wide logger behind CNSLog and its siblings. The one instance
// is held by a counted reference that may be replaced while other threads
// log: a logging call works on its own copy, so an instance detached by
// useLogBook lives until the last call that uses it has returned.
class FTransferLog : public FLoggable {
public:
    FTransferLog() = default;
    ~FTransferLog() override;

    // With a logbook: attach it to the process-wide instance, creating that
    // on first use. With an empty reference: detach and drop the instance.
    static void useLogBook(FRef<FLogBook> book);
    // True when the line went to an active logbook; false when the caller
    // should send it elsewhere. The text is not copied.
    static bool log(const char* text);
};

// A counted copy of the process-wide transfer log; empty before the first
// useLogBook with a logbook and after one with an empty reference.
FRef<FTransferLog> theLog();

}  // namespace FSpace
