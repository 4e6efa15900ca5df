#pragma once

// Sequential, positionable streams of items of one type, and the
// asynchronous extension whose reads and writes run on worker threads.
//
// Lock is the transaction policy a stream derives from; every stream of the
// system uses TFThreadSafeTransaction<FThreadPseudoLock_T<pthread_mutex_t>>,
// whose locking does nothing: a stream is used by one thread at a time.

#include <cerrno>
#include <cstring>

#include "FTypeContainer.h"
#include "FTypeDelegate.h"
#include "FTypeRef.h"
#include "FTypeThread.h"

namespace FSpace {

// Holds the lock of a transaction over several stream calls.
template <class L>
class TFThreadSafeTransaction {
public:
    void lockTransaction() { m_lock.lock(); }
    void unlockTransaction() { m_lock.unlock(); }

protected:
    [[no_unique_address]] L m_lock;
};

template <class Lock>
class FStreamBase : public Lock {
public:
    virtual ~FStreamBase() = default;

    virtual long ItemSize() = 0;
    virtual long long Size() = 0;
    // At the beginning of the stream.
    virtual bool BOS() = 0;
    // At the end of the stream.
    virtual bool EOS() = 0;
    virtual long long Position() = 0;
    virtual int moveBegin() = 0;
    virtual int moveEnd() = 0;
    virtual int moveTo(long long position) = 0;
    virtual int move(long long offset) = 0;
    virtual int State() const = 0;
    virtual int close() = 0;
    virtual void beginTransaction() {}
    virtual void endTransaction() {}
};

template <class T, class Lock>
class FInStream : public virtual FStreamBase<Lock> {
public:
    // 0 on success, otherwise an error code; count receives the items read.
    virtual int read(T* buffer, long length, long& count) = 0;

    // The items read, or -1 on any error.
    virtual long read(T* buffer, long length)
    {
        long count = 0;
        return read(buffer, length, count) == 0 ? count : -1;
    }

    ~FInStream() override = default;
};

template <class T, class Lock>
class FOutStream : public virtual FStreamBase<Lock> {
public:
    // 0 on success, otherwise an error code; count receives the items written.
    virtual int write(const T* data, long length, long& count) = 0;

    // A negative length means data ends at its first zero item. Returns the
    // items written, or -1 on any error.
    virtual long write(const T* data, long length)
    {
        if (length < 0) {
            length = 0;
            if (data != nullptr)
                while (data[length] != T())
                    ++length;
        }
        long count = 0;
        return write(data, length, count) == 0 ? count : -1;
    }

    ~FOutStream() override = default;
};

template <class T, class Lock>
class FStream : public virtual FInStream<T, Lock>, public virtual FOutStream<T, Lock> {
public:
    using FInStream<T, Lock>::read;
    using FOutStream<T, Lock>::write;

    ~FStream() override = default;

    long ItemSize() override { return static_cast<long>(sizeof(T)); }
    // A new stream of the same kind; the caller owns it.
    virtual FStream* clone() = 0;
};

template <class T, class Lock>
class FStreamAsync;

// The asynchronous face of a character stream. Each operation returns true
// when the request was taken; its delegate is called on a worker thread.
template <class Lock>
class FStreamAsync<char, Lock> : public FStream<char, Lock> {
public:
    using Data = FRef<FArray<char, FAllocation<char>>>;

    ~FStreamAsync() override = default;

    virtual bool SizeAsync(FDelegate2<void, FStreamAsync*, long long>* callback) = 0;
    virtual bool BOSAsync(FDelegate2<void, FStreamAsync*, bool>* callback) = 0;
    virtual bool EOSAsync(FDelegate2<void, FStreamAsync*, bool>* callback) = 0;
    virtual bool PositionAsync(FDelegate2<void, FStreamAsync*, long long>* callback) = 0;
    virtual bool moveBeginAsync(FDelegate2<void, FStreamAsync*, int>* callback) = 0;
    virtual bool moveEndAsync(FDelegate2<void, FStreamAsync*, int>* callback) = 0;
    virtual bool moveToAsync(FDelegate3<void, FStreamAsync*, int, long long>* callback, long long position) = 0;
    virtual bool moveAsync(FDelegate3<void, FStreamAsync*, int, long long>* callback, long long offset) = 0;
    virtual bool StateAsync(FDelegate2<void, FStreamAsync*, int>* callback) = 0;
    virtual bool closeAsync(FDelegate2<void, FStreamAsync*, int>* callback) = 0;
    // The callback gets (stream, error code, length asked, data, count read).
    virtual bool readAsync(FDelegate5<void, FStreamAsync*, int, long, const char*, long>* callback, long length) = 0;
    // The callback gets (stream, error code, data, count written).
    virtual bool writeAsync(FDelegate4<void, FStreamAsync*, int, Data, long>* callback, Data data) = 0;
};

template <class T, class Lock>
class FStreamEx;

// Runs reads and writes on worker threads, one per operation; the other
// asynchronous operations are not supported and refuse at once. A request is
// refused, not queued, while the previous one of its kind still runs.
template <class Lock>
class FStreamEx<char, Lock> : public FStreamAsync<char, Lock> {
public:
    using Async = FStreamAsync<char, Lock>;
    using Data = typename Async::Data;
    using ReadCallback = FDelegate5<void, Async*, int, long, const char*, long>;
    using WriteCallback = FDelegate4<void, Async*, int, Data, long>;

    FStreamEx() = default;
    FStreamEx(const FStreamEx&) = delete;
    FStreamEx& operator=(const FStreamEx&) = delete;

    // Waits for a read or write still running, so that its callback has
    // finished before the stream is gone.
    ~FStreamEx() override { waitForWorkers(); }

    bool SizeAsync(FDelegate2<void, Async*, long long>*) override { return false; }
    bool BOSAsync(FDelegate2<void, Async*, bool>*) override { return false; }
    bool EOSAsync(FDelegate2<void, Async*, bool>*) override { return false; }
    bool PositionAsync(FDelegate2<void, Async*, long long>*) override { return false; }
    bool moveBeginAsync(FDelegate2<void, Async*, int>*) override { return false; }
    bool moveEndAsync(FDelegate2<void, Async*, int>*) override { return false; }
    bool moveToAsync(FDelegate3<void, Async*, int, long long>*, long long) override { return false; }
    bool moveAsync(FDelegate3<void, Async*, int, long long>*, long long) override { return false; }
    bool StateAsync(FDelegate2<void, Async*, int>*) override { return false; }
    bool closeAsync(FDelegate2<void, Async*, int>*) override { return false; }

    // Reads up to length bytes on the read worker. Once this returns true the
    // stream owns the callback and deletes it after calling it; on false the
    // caller keeps it. The deletion follows the call on the worker, which
    // stays busy until it is done: what the callback's destructor touches
    // must outlive the worker, which the next request being taken or the
    // stream's destruction guarantees, the call itself does not.
    bool readAsync(ReadCallback* callback, long length) override
    {
        if (callback == nullptr || length < 0 || m_threadRead.isAlive())
            return false;
        m_threadRead.setRunning(true);
        if (!m_threadRead.execute(new FExecutor2V<ReadCallback*, long>(
                new FDelegator2V<FStreamEx, ReadCallback*, long>(this, &FStreamEx::thread_ReadAsync), callback,
                length))) {
            m_threadRead.setRunning(false);
            return false;
        }
        return true;
    }

    // Writes the whole array on the write worker, then calls the callback,
    // which stays the caller's.
    bool writeAsync(WriteCallback* callback, Data data) override
    {
        if (m_threadWrite.isAlive())
            return false;
        m_threadWrite.setRunning(true);
        if (!m_threadWrite.execute(new FExecutor2V<WriteCallback*, Data>(
                new FDelegator2V<FStreamEx, WriteCallback*, Data>(this, &FStreamEx::thread_WriteAsync), callback,
                data))) {
            m_threadWrite.setRunning(false);
            return false;
        }
        return true;
    }

protected:
    // Joins a read or write still running. A derived stream calls this first
    // in its own destructor: the workers call its read and write, which must
    // not meet a half-destroyed stream.
    void waitForWorkers()
    {
        m_threadRead.waitForThread();
        m_threadWrite.waitForThread();
    }

    void thread_ReadAsync(ReadCallback* callback, long length)
    {
        char* buffer = new char[static_cast<size_t>(length > 0 ? length : 1)];
        long count = 0;
        const int result = this->read(buffer, length, count);
        (*callback)(this, result, length, buffer, count);
        delete[] buffer;
        delete callback;
    }

    // A write that reports success without progress ends the loop with EIO
    // rather than spinning.
    void thread_WriteAsync(WriteCallback* callback, Data data)
    {
        const char* items = data ? data->begin() : nullptr;
        const long total = data ? data->getCount() : 0;
        long done = 0;
        int result = 0;
        while (done < total) {
            long count = 0;
            result = this->write(items + done, total - done, count);
            if (count > 0)
                done += count < total - done ? count : total - done;
            if (result != 0)
                break;
            if (count <= 0) {
                result = EIO;
                break;
            }
        }
        if (callback != nullptr)
            (*callback)(this, result, data, done);
    }

private:
    // One worker per asynchronous operation, in the order of the operations.
    FThread_T<pthread_t> m_threadSize;
    FThread_T<pthread_t> m_threadBOS;
    FThread_T<pthread_t> m_threadEOS;
    FThread_T<pthread_t> m_threadPosition;
    FThread_T<pthread_t> m_threadMoveBegin;
    FThread_T<pthread_t> m_threadMoveEnd;
    FThread_T<pthread_t> m_threadMoveTo;
    FThread_T<pthread_t> m_threadMove;
    FThread_T<pthread_t> m_threadState;
    FThread_T<pthread_t> m_threadClose;
    FThread_T<pthread_t> m_threadRead;
    FThread_T<pthread_t> m_threadWrite;
};

// The lock policy of every stream of the system.
using FStreamTransaction = TFThreadSafeTransaction<FThreadPseudoLock_T<pthread_mutex_t>>;

}  // namespace FSpace
