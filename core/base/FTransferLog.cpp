#include "FTransferLog.h"

#include <mutex>

namespace FSpace {

namespace {

// Serialises useLogBook calls, which are rare.
std::mutex g_useLock;
// Guards only the copy and the swap of g_theLog.
std::mutex g_ptrLock;
// Never destroyed: a thread that outlives main (a session ending on its
// transport's thread at exit) may still log while static objects go.
FRef<FTransferLog>& g_theLog = *new FRef<FTransferLog>();

void publish(FRef<FTransferLog>& log)
{
    std::lock_guard<std::mutex> guard(g_ptrLock);
    g_theLog.swap(log);
}

}  // namespace

FRef<FTransferLog> theLog()
{
    std::lock_guard<std::mutex> guard(g_ptrLock);
    return g_theLog;
}

FTransferLog::~FTransferLog() = default;

void FTransferLog::useLogBook(FRef<FLogBook> book)
{
    std::lock_guard<std::mutex> serial(g_useLock);
    FRef<FTransferLog> current = theLog();
    if (book) {
        if (current) {
            current->attachLogBook(book);
            return;
        }
        FRef<FTransferLog> created(new FTransferLog());
        created->attachLogBook(book);
        publish(created);
        return;
    }
    if (current) {
        current->detachLogBook();
        FRef<FTransferLog> none;
        publish(none);
        // `none` now holds the detached instance; it goes with the last copy.
    }
}

bool FTransferLog::log(const char* text)
{
    FRef<FTransferLog> current = theLog();
    if (!current) {
        return false;
    }
    FRef<FLogBook> book = current->getLogBook();
    if (!book || book->isInactive()) {
        return false;
    }
    FLogRecord record;
    record << text;
    current->addLogRecord(record);
    return true;
}

}  // namespace FSpace
