/*
 * Carries log lines and error entries from a component to its logbook. An FLoggable takes a
 * counted copy of its logbook under bookLock and calls into it with that lock free; addLogRecord
 * then also sends the line to the system log when debug logging is on. FLogBook keeps the last
 * errors in one list, oldest first, under its own mutex. Its setLastError and clearLastError
 * report what they did through the virtual add, after the mutex is released. The two switches are
 * process-wide atomics that the system-log path reads.
 */
#include "FLog.h"

#include <atomic>
#include <cstdio>

#include "FTypeTime.h"
#include "PlatLog.h"
#include "PlatProcess.h"

namespace {

std::atomic<bool> g_debugLogEnabled{false};
// Set to switch the general fallback off (sink -1).
std::atomic<bool> g_nsLogEnabled{false};

}  // namespace

extern "C" bool CNSDbgLogEnabled()
{
    // Relaxed order is enough because the flag guards no other data; a thread may merely notice a
    // switch a little late.
    return g_debugLogEnabled.load(std::memory_order_relaxed);
}

extern "C" void CNSSysLogMsg(const char* text)
{
    if (!text) {
        return;
    }
    // An open system log takes the text whatever the general switch says; the switch counts for
    // the fallback alone. With the log closed and the fallback off, the text is dropped.
    if (FSpace::Platform::sysLogIsOpen()) {
        FSpace::Platform::sysLogNotice(text);
    } else if (!g_nsLogEnabled.load(std::memory_order_relaxed)) {
        FSpace::Platform::generalLog(text);
    }
}

namespace FSpace {

namespace LogSwitches {
void setDebugLogEnabled(bool enabled) { g_debugLogEnabled.store(enabled, std::memory_order_relaxed); }
void setGeneralLogDisabled(bool disabled) { g_nsLogEnabled.store(disabled, std::memory_order_relaxed); }
bool generalLogDisabled() { return g_nsLogEnabled.load(std::memory_order_relaxed); }
}  // namespace LogSwitches

// ---------------------------------------------------------------------------
// FLogRecord

FLogRecord::FLogRecord(const FLogRecord& other) : items(other.items) {}

FLogRecord& FLogRecord::operator=(const FLogRecord& other)
{
    // Without the self check removeAll would empty the very list that add reads next.
    if (this != &other) {
        items.removeAll();
        items.add(other.items);
    }
    return *this;
}

FLogRecord::Item FLogRecord::itemAt(long index) const
{
    // With 3 items, index -1 becomes 2, -5 becomes -2 and then 0, and 7 becomes 2. The empty
    // record has to leave first, since index 0 would otherwise be moved to -1.
    const long count = items.getCount();
    if (count == 0) {
        return Item();
    }
    if (index < 0) {
        index += count;
    }
    if (index < 0) {
        index = 0;
    } else if (index >= count) {
        index = count - 1;
    }
    return items[index];
}

FLogRecord& FLogRecord::append(TFValueBase<FTypeId>* value)
{
    // The new value goes straight into a counted reference that the list shares, so the operators
    // below must not delete it.
    items.add(Item(value));
    return *this;
}

FLogRecord& FLogRecord::operator<<(unsigned long long value) { return append(new TFValueBase<FTypeId>(value)); }
FLogRecord& FLogRecord::operator<<(unsigned int value) { return append(new TFValueBase<FTypeId>(value)); }
FLogRecord& FLogRecord::operator<<(unsigned short value) { return append(new TFValueBase<FTypeId>(value)); }
FLogRecord& FLogRecord::operator<<(int value) { return append(new TFValueBase<FTypeId>(value)); }
FLogRecord& FLogRecord::operator<<(bool value) { return append(new TFValueBase<FTypeId>(value)); }
FLogRecord& FLogRecord::operator<<(const char* text) { return append(new TFValueBase<FTypeId>(text)); }
FLogRecord& FLogRecord::operator<<(const wchar_t* text) { return append(new TFValueBase<FTypeId>(text)); }
FLogRecord& FLogRecord::operator<<(const FGStr<char>& text) { return append(new TFValueBase<FTypeId>(text)); }
FLogRecord& FLogRecord::operator<<(const FGStr<wchar_t>& text) { return append(new TFValueBase<FTypeId>(text)); }
FLogRecord& FLogRecord::operator<<(const FMStr<char>& text)
{
    return append(new TFValueBase<FTypeId>(FGStr<char>(FStrToken<char>(text))));
}
FLogRecord& FLogRecord::operator<<(const FGUID& guid) { return append(new TFValueBase<FTypeId>(guid)); }
FLogRecord& FLogRecord::operator<<(const TFValueBase<FTypeId>& value) { return append(new TFValueBase<FTypeId>(value)); }

// ---------------------------------------------------------------------------
// FLogLastError

FLogLastError::FLogLastError(int op, const char* callerName, const char* calleeName, int result, const char* message)
    : opId(op), caller(callerName), callee(calleeName), code(result), thread(pthread_self())
{
    // A null message leaves text empty, and toString then omits its brackets. The recorded thread
    // is the one running this constructor, so an entry has to be made on the thread whose call
    // failed.
    if (message) {
        text = message;
    }
}

FGStr<char> FLogLastError::toString() const
{
    FGStr<char> out("Error #");
    out.appendValueOf(code);
    if (!text.isEmpty()) {
        out.append("[").append(text).append("]");
    }
    out.append(" in [").append(callee).append(" < ").append(caller).append("] ");
    // pthread_t has no portable printed form, so the line tells only whether a thread is set.
    out.append(" Thread=").append(thread != pthread_t() ? "1" : "0");
    if (opId != 0) {
        out.append(" Op=").appendValueOf(opId);
    }
    return out;
}

// ---------------------------------------------------------------------------
// FLogBook

namespace {

// A zero thread and op 0 are each a wildcard, so both together match every entry.
// getLastThreadErrors and getLastOpErrors compare directly and have no wildcard.
bool matches(const FLogLastError& entry, int op, pthread_t thread)
{
    if (thread != pthread_t() && !pthread_equal(entry.thread, thread)) {
        return false;
    }
    return op == 0 || entry.opId == op;
}

}  // namespace

FLogBook::~FLogBook() = default;

void FLogBook::setLastError(int op, const char* caller, const char* callee, int code, const char* text)
{
    // Built before the mutex is taken, which keeps the allocation out of the locked part.
    FRef<FLogLastError> entry(new FLogLastError(op, caller, callee, code, text));
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        // Counts the entries of this op and remembers the first, which is the oldest because new
        // ones go to the end. Once there are 64, the oldest leaves before the new one is added, so
        // the count stays at 64 and other ops lose nothing.
        long sameOp = 0;
        long oldest = -1;
        for (long i = 0; i < lastErrors.getCount(); ++i) {
            if (lastErrors[i]->opId == op) {
                if (oldest < 0) {
                    oldest = i;
                }
                ++sameOp;
            }
        }
        if (sameOp >= kMaxLastErrorsPerOp) {
            lastErrors.il_removeAt(oldest);
        }
        lastErrors.add(entry);
    }

    FGStr<char> line("SetLastError(");
    line.appendValueOf(op);
    line.append("): [").append(caller).append("] has invoked [").append(callee).append("] which returned: ");
    line.appendValueOf(code);
    if (text) {
        line.append(" - ").append(text);
    }
    FLogRecord record;
    record << line;
    // Called with the mutex free. Being virtual, it lets a derived logbook write the line its own
    // way.
    add(record);
}

bool FLogBook::getLastError(FRef<FLogLastError>& out, int op, pthread_t thread)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    // Searched from the end, so the first match is the newest.
    for (long i = lastErrors.getCount() - 1; i >= 0; --i) {
        if (matches(*lastErrors[i], op, thread)) {
            out = lastErrors[i];
            return true;
        }
    }
    return false;
}

FLogLastErrors FLogBook::getLastThreadErrors(pthread_t thread)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    FLogLastErrors found;
    for (const auto& entry : lastErrors) {
        if (pthread_equal(entry->thread, thread)) {
            found.add(entry);
        }
    }
    return found;
}

FLogLastErrors FLogBook::getLastOpErrors(int op)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    FLogLastErrors found;
    for (const auto& entry : lastErrors) {
        if (entry->opId == op) {
            found.add(entry);
        }
    }
    return found;
}

FLogLastErrors FLogBook::getLastErrors()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    // The copy is made while the guard is held, so the caller can walk it without the lock; its
    // references keep the entries alive even after a clear.
    return lastErrors;
}

bool FLogBook::hasLastError(int op, pthread_t thread)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    for (const auto& entry : lastErrors) {
        if (matches(*entry, op, thread)) {
            return true;
        }
    }
    return false;
}

void FLogBook::clearLastError(int op, pthread_t thread)
{
    bool removed = false;
    // The entries are released after the mutex, with the rest of the scope.
    FLogLastErrors dropped;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        if (op == 0 && thread == pthread_t()) {
            removed = !lastErrors.isEmpty();
            dropped = std::move(lastErrors);
        } else {
            // Going backwards, a removal at i does not shift the indexes still to be visited.
            // dropped takes its reference before the list gives up its own, so no entry dies under
            // the mutex.
            for (long i = lastErrors.getCount() - 1; i >= 0; --i) {
                if (matches(*lastErrors[i], op, thread)) {
                    dropped.add(lastErrors[i]);
                    lastErrors.il_removeAt(i);
                    removed = true;
                }
            }
        }
    }
    // Clearing where nothing matched writes no line.
    if (removed) {
        FGStr<char> line("ClearLastError(");
        line.appendValueOf(op);
        line.append(")");
        FLogRecord record;
        record << line;
        add(record);
    }
}

bool FLogBook::isInactive() { return false; }

bool FLogBook::getLastErrorString(FGStr<wchar_t>& out)
{
    const FLogLastErrors errors = getLastErrors();
    if (errors.isEmpty()) {
        return false;
    }
    FMStr<wchar_t> text;
    for (const auto& entry : errors) {
        text.appendValueOf(entry->text.c_str());
        text.appendValueOf(L"\r\n");
    }
    out.append(FStrToken<wchar_t>(text));
    return true;
}

FLogRecord FLogSetLastErrorRecord(int op, const char* caller, const char* callee, int code, const char* text)
{
    // The record keeps the const char* arguments uncopied, so it must be used while they live; the
    // setLastError overrides hand it to add at once.
    FLogRecord record;
    record << "Set LastError:" << 0xffffffffu << op << caller << callee << code << text;
    return record;
}

// ---------------------------------------------------------------------------
// FLogBookDummy

void FLogBookDummy::add(const FLogRecord&) {}
void FLogBookDummy::writeStream(unsigned char, int, const void*, long) {}
bool FLogBookDummy::getSessionTransferLog(FGStr<wchar_t>&) { return false; }

// ---------------------------------------------------------------------------
// FLoggable

FLoggable::FLoggable() : logBook(new FLogBookDummy()) {}

// Reads through getLogBook so that the other object's bookLock covers the copy.
FLoggable::FLoggable(const FLoggable& other) : logOpId(other.logOpId), logBook(other.getLogBook()) {}

FLoggable& FLoggable::operator=(const FLoggable& other)
{
    if (this != &other) {
        // The two bookLocks are taken one after the other, never together, so a = b and b = a on
        // two threads cannot block each other. The replaced logbook ends up in book and is
        // released after the guard.
        FRef<FLogBook> book = other.getLogBook();
        {
            std::lock_guard<std::mutex> guard(bookLock);
            logBook.swap(book);
        }
        logOpId = other.logOpId;
    }
    return *this;
}

FLoggable::~FLoggable() = default;

void FLoggable::onLogBookAttached(FRef<FLogBook>) {}
void FLoggable::onLogBookDetached() {}

FRef<FLogBook> FLoggable::getLogBook() const
{
    std::lock_guard<std::mutex> guard(bookLock);
    return logBook;
}

void FLoggable::attachLogBook(FRef<FLogBook> book)
{
    // Starts as a second reference to the new logbook. If that one is already attached, no swap
    // happens and just this extra reference is dropped; otherwise old leaves with the previous
    // logbook.
    FRef<FLogBook> old = book;
    {
        std::lock_guard<std::mutex> guard(bookLock);
        if (logBook.get() != book.get()) {
            logBook.swap(old);
        }
    }
    // The previous logbook is released here, outside the guard.
    old.release();
    // Runs even when the same logbook was attached again. bookLock is not recursive, so it has to
    // be free here for an override that calls getLogBook.
    onLogBookAttached(book);
}

void FLoggable::detachLogBook()
{
    FRef<FLogBook> old;
    {
        std::lock_guard<std::mutex> guard(bookLock);
        logBook.swap(old);
    }
    old.release();
    onLogBookDetached();
}

void FLoggable::addLogRecord(const FLogRecord& record)
{
    if (FRef<FLogBook> book = getLogBook()) {
        book->add(record);
    }
    // The logbook has the record by now; the switch decides on the system-log line alone, and when
    // off it saves composing that line.
    if (!CNSDbgLogEnabled()) {
        return;
    }
    FMStr<char> line = FTime(true).toCStringEx();
    line.appendValueOf(" ");
    const FGStr<char> thread = getLogThreadId();
    line.append(thread.c_str(), thread.length());
    line.appendValueOf(": ");
    for (const auto& item : record.Items()) {
        const FGStr<char> text = item->toCString();
        // Empty items are left out together with their tab, whereas the file and memory logbooks
        // write a tab for each item.
        if (!text.isEmpty()) {
            line.append(text.c_str(), text.length());
            line.appendValueOf("\t");
        }
    }
    CNSSysLogMsg(line.c_str());
}

void FLoggable::writeStream(unsigned char direction, int streamId, const void* data, long length)
{
    if (FRef<FLogBook> book = getLogBook()) {
        book->writeStream(direction, streamId, data, length);
    }
}

void FLoggable::setLastError(int op, const char* caller, const char* callee, int code, const char* text)
{
    if (FRef<FLogBook> book = getLogBook()) {
        book->setLastError(op, caller, callee, code, text);
    }
}

void FLoggable::setLastError(const char* caller, const char* callee, int code, const char* text)
{
    if (logOpId == 0) {
        return;
    }
    setLastError(logOpId, caller, callee, code, text);
}

void FLoggable::clearLastError(int op, pthread_t thread)
{
    if (FRef<FLogBook> book = getLogBook()) {
        book->clearLastError(op, thread);
    }
}

FGStr<char> FLoggable::getLogThreadId()
{
    // Even 16 hex digits make only 24 characters with "Thread[" and "]", well within the buffer.
    char text[64];
    std::snprintf(text, sizeof text, "Thread[%lx]", Platform::threadNumber());
    return FGStr<char>(text);
}

}  // namespace FSpace
