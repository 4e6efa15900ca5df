#pragma once

// Log records, logbooks with their last-error store, and the loggable mix-in
// through which every component writes its lines.

#include <pthread.h>

#include <mutex>

#include "FTypeContainer.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"
#include "FTypeValue.h"

namespace FSpace {

// One log line: nameless typed values in the order they were appended.
// Copies share the item objects.
class FLogRecord {
public:
    using Item = FRef<TFValueBase<FTypeId>>;

    FLogRecord() = default;
    FLogRecord(const FLogRecord& other);
    FLogRecord& operator=(const FLogRecord& other);

    long Count() const noexcept { return items.getCount(); }
    // A negative index counts from the end; an index out of range is moved
    // to the nearest end. A record without items gives an empty reference.
    Item itemAt(long index) const;
    const FList<Item>& Items() const noexcept { return items; }

    FLogRecord& operator<<(unsigned long long value);
    FLogRecord& operator<<(unsigned int value);
    FLogRecord& operator<<(unsigned short value);
    FLogRecord& operator<<(int value);
    FLogRecord& operator<<(bool value);
    // The text is not copied: it must outlive the record.
    FLogRecord& operator<<(const char* text);
    FLogRecord& operator<<(const wchar_t* text);
    FLogRecord& operator<<(const FGStr<char>& text);
    FLogRecord& operator<<(const FGStr<wchar_t>& text);
    // One narrow-text item holding the builder's text (empty for an empty builder).
    FLogRecord& operator<<(const FMStr<char>& text);
    FLogRecord& operator<<(const FGUID& guid);
    // A deep copy of the value, of the value's own type.
    FLogRecord& operator<<(const TFValueBase<FTypeId>& value);

private:
    FLogRecord& append(TFValueBase<FTypeId>* value);

    FList<Item> items;
};

// One failed call as a component recorded it.
class FLogLastError {
public:
    FLogLastError(int opId, const char* caller, const char* callee, int code, const char* text);

    // Error #code[text] in [callee < caller]  Thread=1 Op=op
    FGStr<char> toString() const;

    int opId;
    FGStr<char> caller;
    FGStr<char> callee;
    int code;
    FGStr<char> text;
    pthread_t thread;
};

using FLogLastErrors = FList<FRef<FLogLastError>>;

// A logbook: turns records into lines its own way and keeps the last errors.
// The recursive mutex guards the store; derived logbooks take it around
// their output.
class FLogBook : protected FThreadLock_T<pthread_mutex_t> {
public:
    // Entries kept per operation id; a further one drops the oldest of that id,
    // so a failure that repeats for days cannot grow the store without bound.
    static constexpr long kMaxLastErrorsPerOp = 64;

    FLogBook() = default;
    FLogBook(const FLogBook&) = delete;
    FLogBook& operator=(const FLogBook&) = delete;
    virtual ~FLogBook();

    virtual void add(const FLogRecord& record) = 0;
    virtual void writeStream(unsigned char direction, int streamId, const void* data, long length) = 0;
    virtual void setLastError(int op, const char* caller, const char* callee, int code, const char* text);
    // The newest entry matching (op, thread); false leaves out unchanged.
    virtual bool getLastError(FRef<FLogLastError>& out, int op, pthread_t thread);
    virtual FLogLastErrors getLastThreadErrors(pthread_t thread);
    // Op 0 selects the entries recorded with op 0: no wildcard here.
    virtual FLogLastErrors getLastOpErrors(int op);
    virtual FLogLastErrors getLastErrors();
    virtual bool hasLastError(int op, pthread_t thread);
    virtual void clearLastError(int op, pthread_t thread);
    virtual bool isInactive();
    virtual bool getSessionTransferLog(FGStr<wchar_t>& out) = 0;

    // Every entry's text widened, each followed by "\r\n", appended to out.
    bool getLastErrorString(FGStr<wchar_t>& out);

protected:
    FLogLastErrors lastErrors;
};

// The second line that the file and memory logbooks write for a recorded
// error: "Set LastError:", 4294967295, op, caller, callee, code, text.
FLogRecord FLogSetLastErrorRecord(int op, const char* caller, const char* callee, int code, const char* text);

// Drops every line; its last-error store still works.
class FLogBookDummy : public FLogBook {
public:
    ~FLogBookDummy() override = default;
    void add(const FLogRecord& record) override;
    void writeStream(unsigned char direction, int streamId, const void* data, long length) override;
    bool getSessionTransferLog(FGStr<wchar_t>& out) override;
};

// Base of every component that logs. The logbook reference may be replaced
// while other threads log: each call works on a counted copy of it.
class FLoggable {
public:
    FLoggable();
    // The copy shares the logbook.
    FLoggable(const FLoggable& other);
    FLoggable& operator=(const FLoggable& other);

    virtual void onLogBookAttached(FRef<FLogBook> book);
    virtual void onLogBookDetached();
    virtual void writeStream(unsigned char direction, int streamId, const void* data, long length);
    virtual ~FLoggable();
    // An empty reference leaves the loggable without logbook.
    virtual void attachLogBook(FRef<FLogBook> book);
    virtual void detachLogBook();
    virtual void addLogRecord(const FLogRecord& record);

    void setLastError(int op, const char* caller, const char* callee, int code, const char* text);
    // Records under logOpId; does nothing while logOpId is 0.
    void setLastError(const char* caller, const char* callee, int code, const char* text);
    void clearLastError(int op, pthread_t thread);

    // A counted copy of the attached logbook; empty when none is attached.
    FRef<FLogBook> getLogBook() const;

    // "Thread[<kernel thread number in hex>]"
    static FGStr<char> getLogThreadId();

protected:
    int logOpId = 0;

private:
    // Guards only the copy and the swap of logBook, never a call into it.
    mutable std::mutex bookLock;
    FRef<FLogBook> logBook;
};

}  // namespace FSpace

// Process-wide logging switches, read by every logging call.
extern "C" {
bool CNSDbgLogEnabled();
// The system-log output alone: the system log when open, else the general
// fallback unless it is switched off. Never reaches a logbook.
void CNSSysLogMsg(const char* text);
}

namespace FSpace::LogSwitches {
// Set by CNSInitLog.
void setDebugLogEnabled(bool enabled);
void setGeneralLogDisabled(bool disabled);
bool generalLogDisabled();
}  // namespace FSpace::LogSwitches
