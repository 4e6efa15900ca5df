/*
 * Collects lines in one growing text under the logbook's mutex until a limit is reached; the
 * atomic inactive flag then makes add return before it composes anything.
 */
#include "FLogMem.h"

namespace FSpace {

FLogBookMem::FLogBookMem(long limit) : text(limit > 0 ? limit : 0), maxLength(limit) {}

FLogBookMem::~FLogBookMem() = default;

void FLogBookMem::add(const FLogRecord& record)
{
    if (inactive.load(std::memory_order_relaxed)) {
        return;
    }
    FMStr<char> line;
    for (const auto& item : record.Items()) {
        const FGStr<char> itemText = item->toCString();
        line.appendValueOf("\t");
        line.append(itemText.c_str(), itemText.length());
    }
    line.appendValueOf("\n");

    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    // The limit is tested before the append, so the last line may pass it: with limit 100, length
    // 95 and a line of 20 give 115, and the next add stores nothing and sets the flag.
    if (text.length() < maxLength) {
        text.append(line.c_str(), line.length());
    } else {
        inactive.store(true, std::memory_order_relaxed);
    }
}

void FLogBookMem::writeStream(unsigned char, int, const void*, long) {}

void FLogBookMem::setLastError(int op, const char* caller, const char* callee, int code, const char* message)
{
    FLogBook::setLastError(op, caller, callee, code, message);
    add(FLogSetLastErrorRecord(op, caller, callee, code, message));
}

bool FLogBookMem::isInactive() { return inactive.load(std::memory_order_relaxed); }

bool FLogBookMem::getSessionTransferLog(FGStr<wchar_t>& out)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    out.appendValueOf(text.c_str());
    return true;
}

}  // namespace FSpace
