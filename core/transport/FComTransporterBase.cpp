/*
 * Runs a connection as a state machine guarded by the transporter's own lock, with separate
 * threads for connecting, sending, receiving, teardown and an optional watchdog. connect starts
 * the connect thread, which on success starts the event and send threads. send and receive only
 * touch the two queues, while the thread_ hooks, which do nothing here, are where a subclass does
 * the real transport work. disconnect admits one teardown at a time; its thread joins the others,
 * reports the close and returns the state to disconnected, from which connect works again. The
 * destructor starts or awaits that teardown.
 */
#include "FComTransporterBase.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "CNSLog.h"

namespace FSpace {

namespace {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

// A thread body of the transporter, bound for FThread_T::execute.
FInvokable<void>* body(FComTransporterBase* transporter, void (FComTransporterBase::*method)())
{
    // Nothing here takes a reference on the transporter, so each thread started with such a body
    // has to end before the transporter's memory goes.
    return new FExecutor0V<void>(new FDelegator0V<FComTransporterBase>(transporter, method));
}

}  // namespace

// Address of the transporter whose destruction began last. It is only compared for log messages,
// never dereferenced, and the next destruction overwrites it.
std::atomic<const void*> FComTransporterBase::lastDeletedTransporter{nullptr};

FComTransporterBase::FComTransporterBase() = default;

// When this runs, the subclass part is already destroyed, so a teardown still going reaches the
// hooks of this class and not the overrides. A subclass whose hooks must take part has to end the
// connection in its own destructor. The second wait covers a watchdog that no teardown has joined.
FComTransporterBase::~FComTransporterBase()
{
    waitForDisconnection();
    waitForWatchdogThread();
}

// ---------------------------------------------------------------------------
// State

void FComTransporterBase::setStateLocked(int to)
{
    // The caller must hold the transporter lock and must have judged m_iState under that same
    // hold, because no transition is checked here.
    CNSDbgLog("FComTransporter %lx state change from %d to %d", address(), m_iState, to);
    m_iState = to;
}

// Compares and sets under one hold of the lock: when two threads try to leave the same state, one
// gets true and the other false with nothing changed.
bool FComTransporterBase::updateState(int from, int to)
{
    Lock guard(*this);
    if (m_iState != from) {
        return false;
    }
    setStateLocked(to);
    return true;
}

bool FComTransporterBase::updateState(int from1, int from2, int to)
{
    Lock guard(*this);
    if (m_iState != from1 && m_iState != from2) {
        return false;
    }
    setStateLocked(to);
    return true;
}

bool FComTransporterBase::updateState(int from1, int from2, int from3, int to)
{
    Lock guard(*this);
    if (m_iState != from1 && m_iState != from2 && m_iState != from3) {
        return false;
    }
    setStateLocked(to);
    return true;
}

int FComTransporterBase::State() const
{
    // The cast is needed because locking changes the lock. The answer may be outdated once the
    // guard is gone, so a change that depends on the state belongs in updateState or under the
    // caller's own lock.
    Lock guard(const_cast<FComTransporterBase&>(*this));
    return m_iState;
}

bool FComTransporterBase::isConnecting() const { return State() == STATE_CONNECTING; }
bool FComTransporterBase::isConnected() const { return State() == STATE_CONNECTED; }
bool FComTransporterBase::isDisconnecting() const { return State() == STATE_DISCONNECTING; }
bool FComTransporterBase::isDisconnected() const { return State() == STATE_DISCONNECTED; }

FGStr<wchar_t> FComTransporterBase::Server() const
{
    Lock guard(const_cast<FComTransporterBase&>(*this));
    return m_strServer;
}

unsigned short FComTransporterBase::Port() const
{
    Lock guard(const_cast<FComTransporterBase&>(*this));
    return m_usPort;
}

FComTransporterProperties& FComTransporterBase::Properties() { return m_properties; }

int FComTransporterBase::execute(int, void*) { return 0; }

// A stored value of the wrong type is a programming error; on a transport
// thread or in a destructor the exception would end the process, so it
// counts as false there.
bool FComTransporterBase::readBoolProperty(FComTransporterProperty key)
{
    try {
        return Properties().get(key, false);
    } catch (const FInvalidOperationException&) {
        CNSLog("FComTransporterBase(%lx) property %u is not a bool", address(), static_cast<unsigned>(key));
        return false;
    }
}

// ---------------------------------------------------------------------------
// Log id

void FComTransporterBase::InitLogId()
{
    // Name is virtual and is called before the lock is taken, so an override may use the lock
    // itself.
    const FGStr<char> name = Name();
    FGStr<char> tag;
    {
        Lock guard(*this);
        tag = m_strLogTag;
    }
    // Room for the sixteen hex digits of a 64-bit address and a terminating zero.
    char hex[17];
    FGStr<char>::hexOf(hex, address());
    hex[16] = 0;
    FGStr<char> id(name);
    id.append(" ").append(tag).append(" ").append(FStrToken<char>(hex, 16));
    Lock guard(*this);
    m_strLogId = id;
}

FGStr<char> FComTransporterBase::LogId()
{
    {
        // The id is built on first use. The guard ends before InitLogId, which takes the lock
        // itself.
        Lock guard(*this);
        if (!m_strLogId.isEmpty()) {
            return m_strLogId;
        }
    }
    InitLogId();
    Lock guard(*this);
    return m_strLogId;
}

void FComTransporterBase::LogTag(const char* tag)
{
    {
        Lock guard(*this);
        m_strLogTag = tag;
    }
    // Rebuilds the cached id at once; otherwise LogId would go on returning the one with the old
    // tag.
    InitLogId();
}

// ---------------------------------------------------------------------------
// Connecting

bool FComTransporterBase::connect(const wchar_t* server, unsigned short port)
{
    int refusedState = STATE_DISCONNECTED;
    {
        Lock guard(*this);
        refusedState = m_iState;
        if (refusedState == STATE_DISCONNECTED) {
            setStateLocked(STATE_CONNECTING);
            m_strServer = server;
            // Port 0 keeps the stored port. The failure path of _thread_connect does not reset it,
            // so after a failed attempt on 443 it is still 443, whereas a finished teardown has
            // set it to 0.
            if (port != 0) {
                m_usPort = port;
            }
            // Flags left from the previous connection would make send refuse bytes. Since send
            // looks at the flag and not at the state, bytes sent while still connecting are queued
            // and wait for the send thread.
            m_bStopSending = false;
            m_bStopReceiving = false;
            // Bytes queued before the connection are not for it.
            m_receiveQueue.clear();
            m_sendQueue.clear();
        }
    }
    if (refusedState != STATE_DISCONNECTED) {
        CNSDbgLog("FComTransporterBase::connect ignored: %lx current state: %d", address(), refusedState);
        return false;
    }
    m_connectThread.setRunning(true);
    m_connectThread.execute(body(this, &FComTransporterBase::_thread_connect));
    return true;
}

void FComTransporterBase::_thread_connect()
{
    onTransporterConnecting(this);
    unsigned int error = 0;
    const int result = thread_connect(error);
    const FGStr<char> id = LogId();
    if (result != 0) {
        CNSDbgLog("FComTransporterBase::_thread_connect: %s failed: %d, invoking disconnect", id.c_str(), error);
        // A failed attempt is cleaned up on this thread, without a teardown thread, unless someone
        // calls disconnect meanwhile.
        thread_disconnect();
        // Handlers run before the state returns to disconnected, so a connect called from inside
        // one is refused.
        onTransporterConnectFailed(this, error);
        Lock guard(*this);
        // If disconnect was called during the attempt, the state is already disconnecting and the
        // teardown thread, which waits for this one, sets the final state.
        if (m_iState == STATE_CONNECTING) {
            setStateLocked(STATE_DISCONNECTED);
        }
        return;
    }
    CNSDbgLog("FComTransporterBase::_thread_connect: %s current state: %d", id.c_str(), State());
    bool connected = false;
    {
        Lock guard(*this);
        // A disconnect during thread_connect has moved the state on. Then no connected event is
        // raised and no loop is started, and the waiting teardown can proceed.
        if (m_iState == STATE_CONNECTING) {
            setStateLocked(STATE_CONNECTED);
            connected = true;
        }
    }
    if (connected) {
        // Raised before the two loops are started here, so a handler can prepare for the
        // connection first.
        onTransporterConnected(this);
        startReceiving();
        startSending();
    }
}

// ---------------------------------------------------------------------------
// Queues

void FComTransporterBase::wakeSendThread() { m_sendWake.set(); }

void FComTransporterBase::sendQueued() { wakeSendThread(); }

bool FComTransporterBase::send(const unsigned char* data, long length)
{
    // A large copy is made before any lock is taken, so that the send thread
    // goes on passing earlier bytes to the socket meanwhile; the bytes are
    // queued, or dropped, together with the look at the end of sending.
    FComSendQueue::Staged staged;
    if (length >= FComSendQueue::StageMinimum && data != nullptr) {
        staged = m_sendQueue.stage(data, length);
    }
    {
        Lock guard(*this);
        if (m_bStopSending) {
            return false;
        }
        if (staged.size() > 0) {
            m_sendQueue.append(staged);
        } else if (length > 0 && data != nullptr) {
            m_sendQueue.write(data, length);
        }
    }
    // Raised without the transporter lock, so a handler may call back into the transporter. A
    // length of 0 or less queues nothing but still returns true and is reported as 0 bytes.
    onTransmissionQueued(this, static_cast<unsigned int>(length > 0 ? length : 0));
    sendQueued();
    return true;
}

bool FComTransporterBase::send(FComSendBuffer& buffer)
{
    long count = 0;
    {
        Lock guard(*this);
        if (m_bStopSending) {
            return false;
        }
        // The bytes leave the buffer only after the stop check, so a refused send leaves them with
        // the caller.
        unsigned char* block = buffer.takeAll(count);
        m_sendQueue.write(&block, count);
    }
    onTransmissionQueued(this, static_cast<unsigned int>(count));
    sendQueued();
    return true;
}

bool FComTransporterBase::send(TFBinary<unsigned char>& binary) { return send(binary.Data(), binary.Size()); }

// False tells the caller that the block was not taken; a subclass that can send a block while it
// is being filled overrides this.
bool FComTransporterBase::sendFilling(const std::shared_ptr<FComFillingBlock>&) { return false; }

long FComTransporterBase::peek(unsigned char*& out, long length)
{
    if (length <= 0) {
        return 0;
    }
    // The count and the copy under one hold of the queue's lock.
    m_receiveQueue.lock();
    // Limits the request to what is there: asking for 100 bytes with 40 unread yields 40, and the
    // bytes stay in the queue.
    const long count = std::min(length, m_receiveQueue.UnreadSize());
    if (count > 0) {
        // The caller receives a new array and must release it with delete[]. When nothing is
        // unread, out is left untouched.
        out = new unsigned char[static_cast<size_t>(count)];
        m_receiveQueue.peek(out, count);
    }
    m_receiveQueue.unlock();
    return count > 0 ? count : 0;
}

long FComTransporterBase::receive(unsigned char*& out, long maxLength)
{
    if (maxLength <= 0) {
        return 0;
    }
    unsigned char* block = nullptr;
    long got = 0;
    m_receiveQueue.read(&block, maxLength, got);
    out = block;
    return got;
}

long FComTransporterBase::receive(FComSendBuffer& buffer, long maxLength)
{
    unsigned char* block = nullptr;
    const long got = receive(block, maxLength);
    if (got > 0) {
        buffer.write(&block, got);
    }
    delete[] block;
    return got;
}

long FComTransporterBase::receive(TFBinary<unsigned char>& binary, long maxLength)
{
    if (maxLength <= 0) {
        return 0;
    }
    unsigned char* block = nullptr;
    const long got = receive(block, maxLength);
    binary.setData(block, got, true);
    return got;
}

void FComTransporterBase::discardQueues()
{
    m_receiveQueue.clear();
    m_sendQueue.clear();
}

long FComTransporterBase::SendQueueSize() const { return m_sendQueue.UnreadSize(); }

long FComTransporterBase::ReceiveQueueSize() const { return m_receiveQueue.UnreadSize(); }

long FComTransporterBase::PendingSendDataSize() const
{
    // Adds the queued bytes to those the subclass reported through SetBufferedSendDataSize, for
    // example 500 + 200 = 700. The two values are read one after the other, so the sum is
    // approximate while the send thread is moving data.
    const long queued = SendQueueSize();
    Lock guard(const_cast<FComTransporterBase&>(*this));
    return queued + m_lBufferedSendDataSize;
}

void FComTransporterBase::SetBufferedSendDataSize(long size)
{
    Lock guard(*this);
    m_lBufferedSendDataSize = size;
}

// ---------------------------------------------------------------------------
// Send and event threads

bool FComTransporterBase::isSending() const { return m_sendThread.isRunning(); }

bool FComTransporterBase::isReceiving() const { return m_eventThread.isRunning(); }

// Check and start under the transporter lock, so that two callers never
// start two receive loops on one connection.
bool FComTransporterBase::startReceiving()
{
    Lock guard(*this);
    if (!isReceiving()) {
        // Marked as running before the start, so that waitForEventThread does not skip a thread
        // that has been launched but has not yet begun.
        m_eventThread.setRunning(true);
        m_eventThread.execute(body(this, &FComTransporterBase::_thread_event));
    }
    return isReceiving();
}

bool FComTransporterBase::startSending()
{
    Lock guard(*this);
    if (isSending()) {
        return true;
    }
    m_sendThread.setRunning(true);
    return m_sendThread.execute(body(this, &FComTransporterBase::_thread_send));
}

void FComTransporterBase::stopSending()
{
    {
        Lock guard(*this);
        // From here on send refuses new bytes; those already queued stay in the queue.
        m_bStopSending = true;
    }
    // Spares the send loop the rest of its timed wait, which may last up to sendWakeMs.
    wakeSendThread();
}

void FComTransporterBase::stopReceiving()
{
    Lock guard(*this);
    // Only sets the flag; an event loop already inside thread_event is not interrupted by this
    // call.
    m_bStopReceiving = true;
}

void FComTransporterBase::waitForSendThread()
{
    // The send loop runs for as long as the state is connected, so call this after the state has
    // moved on; otherwise the wait may last as long as the connection.
    if (isSending()) {
        m_sendThread.waitForThread();
    }
}

void FComTransporterBase::waitForEventThread()
{
    if (isReceiving()) {
        m_eventThread.waitForThread();
    }
}

void FComTransporterBase::_thread_send()
{
    // Makes the first wait below return at once, so bytes queued during connecting go out without
    // a delay of sendWakeMs.
    wakeSendThread();
    const unsigned int wakeMs = FComGetTransportTiming().sendWakeMs;
    unsigned int error = 0;
    int result = 0;
    while (isConnected()) {
        fCondTimedWait(m_sendWake, wakeMs);
        // Reset before thread_send and not after it: a wake that arrives while thread_send works
        // then stays set and the next wait returns immediately. The other order would lose it and
        // leave the new bytes lying until the timeout.
        m_sendWake.reset();
        result = thread_send(error);
        if (result != 0 || !isConnected()) {
            break;
        }
    }
    if (result != 0) {
        FLogRecord record;
        record << "Transporter" << "send-thread returned due to an internal error";
        addLogRecord(record);
        onTransporterSendError(this, error);
        // This only launches the teardown thread, which in turn joins this one, so nothing here
        // may wait for the teardown to end.
        disconnect();
        return;
    }
    bool bothEnded = false;
    {
        Lock guard(*this);
        bothEnded = m_bStopReceiving && m_bStopSending;
    }
    if (bothEnded) {
        disconnect();
    }
}

void FComTransporterBase::_thread_event()
{
    unsigned int error = 0;
    if (isConnected()) {
        const int result = thread_event(error);
        // A result of 2 is a receive error, reported before the disconnect. A result of 1 reports
        // the end of receiving and keeps the connection open for sending. Any other non-zero value
        // disconnects without an event, and 0 just ends the loop.
        if (result == 2) {
            onTransporterReceiveError(this, error);
            disconnect();
        } else if (result == 1) {
            onTransporterStopReceiving(this);
        } else if (result != 0) {
            disconnect();
        }
    }
    bool stopSending = false;
    {
        Lock guard(*this);
        // However the loop ended, receiving is over. The connection is closed here only if sending
        // was stopped too; otherwise it can still carry outgoing bytes.
        m_bStopReceiving = true;
        stopSending = m_bStopSending;
    }
    if (stopSending) {
        disconnect();
    }
}

// ---------------------------------------------------------------------------
// Disconnecting

bool FComTransporterBase::prepareToDisconnect() { return updateState(STATE_CONNECTED, STATE_CONNECTING, STATE_PREPARED_TO_DISCONNECT); }

bool FComTransporterBase::disconnect()
{
    int state = 0;
    bool tearingDown = false;
    {
        Lock guard(*this);
        state = m_iState;
        // One teardown per connection: a second thread would release what
        // the first is releasing. The running one ends the connection.
        tearingDown = m_bTearingDown;
        if (!tearingDown && (state == STATE_CONNECTED || state == STATE_PREPARED_TO_DISCONNECT || state == STATE_CONNECTING)) {
            setStateLocked(STATE_DISCONNECTING);
            m_bTearingDown = true;
            // Cleared in the same hold that sets m_bTearingDown, so whoever sees the flag set does
            // not take the signal of an earlier teardown for the end of this one.
            m_teardownEnded.reset();
        }
    }
    if (tearingDown) {
        CNSDbgLog("FComTransporterBase(%lx) disconnect request ignored, already disconnecting", address());
        return false;
    }
    // state is the value found before the change above, so a transporter that was disconnected or
    // disconnecting falls through to the last branch and gets false.
    if (state == STATE_CONNECTING) {
        CNSDbgLog("FComTransporterBase(%lx) starting _thread_disconnect while in STATE_CONNECTING", address());
    } else if (state == STATE_CONNECTED || state == STATE_PREPARED_TO_DISCONNECT) {
        CNSDbgLog("FComTransporterBase(%lx) starting _thread_disconnect", address());
    } else {
        CNSDbgLog("FComTransporterBase(%lx) disconnect request ignored, state: %d", address(), state);
        return false;
    }
    // The thread of the previous teardown may still be in its last steps,
    // past the state change that let this connection start: it ends before
    // the holder starts the next one, which would otherwise detach it.
    if (m_disconnectThread.isAlive()) {
        m_disconnectThread.waitForThread();
    }
    m_disconnectThread.setRunning(true);
    if (!m_disconnectThread.execute(body(this, &FComTransporterBase::_thread_disconnect))) {
        // No thread will end this teardown: a destructor must not wait for it.
        CNSLog("FComTransporterBase(%lx) could not start _thread_disconnect", address());
        Lock guard(*this);
        endTeardownLocked();
        return false;
    }
    return true;
}

void FComTransporterBase::endTeardownLocked()
{
    // The caller holds the transporter lock. The thread id is marked unknown because the system
    // may give the same id to a later thread. A destructor woken by the signal rereads the flag
    // under the lock, so it goes on only after the caller has released it.
    m_bTearingDown = false;
    m_bTeardownThreadKnown = false;
    m_teardownEnded.set();
}

void FComTransporterBase::waitForDisconnectThread() { m_disconnectThread.waitForThread(); }

void FComTransporterBase::_thread_disconnect()
{
    // Kept in a local because the log lines after a possible delete can no longer ask the object.
    const unsigned long self = address();
    {
        Lock guard(*this);
        // Lets waitForDisconnection recognise that it runs on this very thread, where waiting for
        // the teardown would never end.
        m_teardownThread = pthread_self();
        m_bTeardownThreadKnown = true;
    }
    // The state has already left connected, so a send loop woken from its wait calls thread_send
    // once more and then ends.
    wakeSendThread();
    onTransporterClosing(this);
    CNSDbgLog("Preparing disconnect (%lx)", self);
    thread_prepare_disconnect();
    wakeSendThread();
    CNSDbgLog("Joining connect thread (%lx)", self);
    // Joined first because this thread starts the other two. If the loops were awaited before it,
    // one that it starts late could be missed.
    m_connectThread.waitForThread();
    CNSDbgLog("Waiting for send thread (%lx)", self);
    waitForSendThread();
    CNSDbgLog("Waiting for event thread (%lx)", self);
    waitForEventThread();
    if (lastDeletedTransporter.load() == static_cast<const void*>(static_cast<FComTransporter*>(this))) {
        CNSLog("_thread_disconnect(1): Transporter already deleted: %lx", self);
    }
    CNSDbgLog("Calling thread_disconnect (%lx)", self);
    // Called only after the connect, send and event threads have been joined, so the hook may
    // release what they were using.
    thread_disconnect();
    CNSDbgLog("thread_disconnect returned (%lx)", self);
    // This only joins. Nothing in this method signals m_watchdogStop, so the watchdog must end by
    // itself or be stopped by one of the hooks, or the teardown waits here.
    waitForWatchdogThread();
    {
        Lock guard(*this);
        // Cleared before the closed event, so a handler that still needs the server or port must
        // have saved them earlier.
        m_strServer = FGStr<wchar_t>();
        m_usPort = 0;
    }
    if (lastDeletedTransporter.load() == static_cast<const void*>(static_cast<FComTransporter*>(this))) {
        CNSLog("_thread_disconnect(2): Transporter already deleted: %lx", self);
    }
    // The state is still disconnecting at this point, so a connect from inside a handler is
    // refused.
    onTransporterClosed(this);
    const bool deleteAfter = readBoolProperty(PROPERTY_DELETE_AFTER_DISCONNECT);
    int endState = STATE_DISCONNECTED;
    {
        // The teardown ends with the state change: a disconnect from here on
        // belongs to the next connection.
        Lock guard(*this);
        endState = m_iState;
        if (endState == STATE_DISCONNECTING || endState == STATE_DISCONNECTED) {
            setStateLocked(STATE_DISCONNECTED);
        }
        endTeardownLocked();
    }
    if (endState != STATE_DISCONNECTING && endState != STATE_DISCONNECTED) {
        CNSLog("_thread_disconnect(%lx): failed to update disconnected state: %d", self, endState);
    }
    if (deleteAfter) {
        FComTransporterEvent event(EVENT_DELETING, 0, 0);
        raiseEvent(this, event);
        unregisterHandler(nullptr);
        CNSLog("FComTransporterBase::_thread_disconnect Deleting This-pointer: %lx", self);
        // Runs the destructor on this thread. With the state disconnected and the teardown flag
        // cleared, its own disconnect call is ignored and its wait loop ends at once. The property
        // therefore suits only a transporter created with new that nobody else deletes.
        delete this;
    }
    // From here on only the address is used: the object may be gone.
    if (lastDeletedTransporter.load() == reinterpret_cast<const void*>(self)) {
        CNSLog("_thread_disconnect(3): Transporter already deleted: %lx", self);
    }
    CNSDbgLog("Leaving _thread_disconnect (%lx)", self);
}

void FComTransporterBase::waitForDisconnection()
{
    lastDeletedTransporter.store(static_cast<const void*>(static_cast<FComTransporter*>(this)));
    disconnect();
    // A teardown that one of the transporter's threads has just begun may
    // not have its thread yet, so joining the disconnect thread alone could
    // miss it and leave that thread a deleted transporter. Its end is
    // awaited; it joins every other thread of the transporter.
    bool saidSo = false;
    for (;;) {
        {
            Lock guard(*this);
            // On the teardown's own thread (a handler that released the last
            // reference) there is nothing to wait for but itself.
            if (!m_bTearingDown || (m_bTeardownThreadKnown && pthread_equal(m_teardownThread, pthread_self()) != 0)) {
                break;
            }
        }
        if (!saidSo) {
            CNSDbgLog("FComTransporterBase (%lx), waitForDisconnection, waiting for the running teardown", address());
            saidSo = true;
        }
        // The flag is read again after each wake or timeout, so a missed signal costs one wait at
        // most and cannot block for good.
        fCondTimedWait(m_teardownEnded, 1000);
    }
    if (readBoolProperty(PROPERTY_WAIT_FOR_DISCONNECTION)) {
        CNSDbgLog("FComTransporterBase (%lx), waitForDisconnection", address());
        const FComTransportTiming timing = FComGetTransportTiming();
        // The deadline keeps the destructor from hanging on a state that never changes. With a
        // wait of 2000 ms and a poll of 100 ms, for example, it looks about twenty times and then
        // goes on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timing.destructorWaitMs);
        while (State() != STATE_DISCONNECTED && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timing.destructorPollMs));
        }
    }
    CNSDbgLog("FComTransporterBase (%lx), waitForDisconnection, joining connect thread", address());
    // A failed attempt sets the disconnected state itself and has no teardown to join its thread,
    // so that thread may still be in its last steps here.
    m_connectThread.waitForThread();
    CNSDbgLog("FComTransporterBase (%lx), waitForDisconnection, joining disconnect thread", address());
    // On the disconnect thread itself (a self-deleting transporter) this
    // returns without joining.
    m_disconnectThread.waitForThread();
    CNSDbgLog("FComTransporterBase (%lx), waitForDisconnection done", address());
}

// ---------------------------------------------------------------------------
// Watchdog

int FComTransporterBase::thread_connect(unsigned int&) { return 0; }
// Called after every wake and every timeout, so an override must cope with an empty queue.
// Returning 0 keeps the loop going; anything else is reported as a send error and disconnects.
int FComTransporterBase::thread_send(unsigned int&) { return 0; }
int FComTransporterBase::thread_event(unsigned int&) { return 0; }
int FComTransporterBase::thread_prepare_disconnect() { return 0; }
int FComTransporterBase::thread_disconnect() { return 0; }
int FComTransporterBase::thread_watchdog(unsigned int&) { return 0; }

bool FComTransporterBase::startConnectionWatchDog()
{
    Lock guard(*this);
    // True means that a watchdog already exists, false that this call created one. The pointer
    // stays set after the thread has ended, until waitForWatchdogThread clears it.
    if (m_pWatchdogThread != nullptr) {
        return true;
    }
    m_pWatchdogThread = new FThread_T<pthread_t>();
    CNSDbgLog("Starting connection watchdog %lx", address());
    // A stop signal from an earlier watchdog would otherwise still be set when the new one starts.
    m_watchdogStop.reset();
    m_pWatchdogThread->setRunning(true);
    m_pWatchdogThread->execute(body(this, &FComTransporterBase::_thread_watchdog));
    return false;
}

void FComTransporterBase::stopConnectionWatchDog()
{
    CNSDbgLog("Stopping connection watchdog %lx", address());
    // Only signals; joining and freeing the thread is left to waitForWatchdogThread.
    m_watchdogStop.set();
}

void FComTransporterBase::_thread_watchdog()
{
    unsigned int error = 0;
    const int result = thread_watchdog(error);
    // A result of 2 is reported as a receive error first; every non-zero result then disconnects,
    // and 0 leaves the connection alone.
    if (result == 2) {
        onTransporterReceiveError(this, error);
    }
    if (result != 0) {
        disconnect();
    }
    CNSDbgLog("Leaving connection watchdog thread %lx", address());
}

void FComTransporterBase::waitForWatchdogThread()
{
    FThread_T<pthread_t>* watchdog = nullptr;
    {
        Lock guard(*this);
        // Taking the pointer out under the lock lets only one of several callers join and delete
        // the thread. The join itself happens without the lock, because the watchdog needs that
        // lock when it calls disconnect.
        watchdog = m_pWatchdogThread;
        m_pWatchdogThread = nullptr;
    }
    if (watchdog == nullptr) {
        return;
    }
    watchdog->waitForThread();
    CNSLog("Deleting connection watchdog %lx", address());
    delete watchdog;
}

}  // namespace FSpace
