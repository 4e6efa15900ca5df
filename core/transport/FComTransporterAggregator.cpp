/*
 * Presents several transporters as one connection that falls back to the next when the current one
 * fails. The children are prototypes: each attempt clones the next in turn, makes the clone
 * active, configures it and connects it. The clone's events arrive in onEvent, which passes them
 * on under the aggregator's own name or, on a failure while not closing, starts another attempt
 * within a time budget. Replaced clones are parked in a garbage list, and a reaper thread releases
 * them once they are disconnected. The transporter lock guards the active child and the flags, a
 * second lock guards the garbage, and notifications are raised with neither held.
 */
#include "FComTransporterAggregator.h"

#include <thread>

#include "CNSLog.h"
#include "FComTransporterTcp.h"

namespace FSpace {

namespace {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

}  // namespace

FComTransporterAggregator::FComTransporterAggregator() : m_aggregatorProperties(this)
{
    // Two equal prototypes: the rotation in try_next_transporter goes 0, 1, 0 and so on, each time
    // with a fresh clone.
    m_children.add(FRef<FComTransporter>(new FComTransporterSocket(true, 30, 30)));
    m_children.add(FRef<FComTransporter>(new FComTransporterSocket(true, 30, 30)));
    CNSLog("FComTransporterAggregator c-tor(): %lx", address());
}

FComTransporterAggregator::FComTransporterAggregator(const Children& children)
    : m_children(children), m_aggregatorProperties(this)
{
    CNSLog("FComTransporterAggregator c-tor(l): %lx", address());
}

// Takes over the prototypes and the log tag alone. Server, port, active child, garbage and the
// properties set on the other aggregator are not carried over, so the new one has to be connected
// on its own.
FComTransporterAggregator::FComTransporterAggregator(const FComTransporterAggregator& other)
    : FComTransporterBase(),
      FEventHandler<FComTransporter, FComTransporterEvent>(),
      FValuePropertyOwner<FComTransporterProperty, FThreadLock_T<pthread_mutex_t>>(),
      m_children(other.m_children),
      m_aggregatorProperties(this)
{
    FGStr<char> tag;
    {
        Lock guard(const_cast<FComTransporterAggregator&>(other));
        tag = other.m_strLogTag;
    }
    LogTag(tag.str());
    CNSLog("FComTransporterAggregator c-tor(r): %lx", address());
}

FComTransporterAggregator::~FComTransporterAggregator()
{
    CNSLog("FComTransporterAggregator d-tor() entered    : %lx", address());
    {
        // No further attempt may start while the aggregator goes away.
        Lock guard(*this);
        m_bClosing = true;
        m_bReconnectPending = false;
    }
    // A call that got past the closing check before it was set may still
    // adopt a child: it ends first, and later calls see the flag.
    waitForCallsIn();
    // The clean-up below collects the garbage on this thread.
    stopReaper();
    // With the closing flag set and the calls in progress ended, no attempt can put a new child in
    // place after this one is dropped.
    if (activeChild()) {
        switch_transporter(FRef<FComTransporter>());
    }
    cleanupTransporters(true);
    m_disconnectThread.waitForThread();
    waitForDisconnection();
    // No child may reach onEvent once the members start to go: the sources
    // still registered wait for their calls here, and the calls of a child
    // that unregistered itself on its own thread are waited for after.
    stopHandler(nullptr);
    waitForCallsIn();
    CNSLog("FComTransporterAggregator d-tor() completed: %lx", address());
}

// Polls the counter that onEvent holds up for the length of each call. The destructor must not run
// inside such a call: that call would be counted too, and the wait would never end.
void FComTransporterAggregator::waitForCallsIn()
{
    if (m_callsIn.load() != 0) {
        CNSLog("FComTransporterAggregator d-tor() waits for %d calls in progress: %lx", m_callsIn.load(), address());
    }
    while (m_callsIn.load() != 0) {
        fSleepMs(1);
    }
}

FComTransporter* FComTransporterAggregator::clone() const { return new FComTransporterAggregator(*this); }

FRef<FComTransporter> FComTransporterAggregator::activeChild() const
{
    // The reference is copied under the lock, so the caller's child stays alive even if another
    // thread replaces the active one right after.
    Lock guard(const_cast<FComTransporterAggregator&>(*this));
    return m_active;
}

long FComTransporterAggregator::garbageCount() const
{
    Lock guard(m_garbageLock);
    return m_garbage.getCount();
}

bool FComTransporterAggregator::disconnectThreadBusy() const
{
    return m_disconnectThread.isRunning() && m_disconnectThread.isAlive();
}

// ---------------------------------------------------------------------------
// Connecting and falling back

bool FComTransporterAggregator::connect(const wchar_t* server, unsigned short port)
{
    if (State() != STATE_DISCONNECTED) {
        return false;
    }
    // Without a prototype there is nothing to connect through.
    if (m_children.isEmpty()) {
        return false;
    }
    {
        Lock guard(*this);
        // An earlier disconnect leaves this flag set, and with it set try_next_transporter would
        // return at once.
        m_bClosing = false;
        m_strAggregatorServer = server;
        m_usAggregatorPort = port;
        m_bReconnectPending = false;
        // Every connect starts a new series of attempts with its own budget.
        m_bSeriesStarted = false;
    }
    try_next_transporter();
    return true;
}

// Makes one attempt with the next prototype. It runs on the caller's thread for connect and on the
// thread that delivers the child's event for a fallback, so its sleeps hold up that thread.
void FComTransporterAggregator::try_next_transporter()
{
    const FComTransportTiming timing = FComGetTransportTiming();
    Clock::time_point start;
    {
        Lock guard(*this);
        if (m_bClosing) {
            return;
        }
        // The clock starts with the first attempt of a series and runs on through the later ones,
        // so the budget covers the whole series rather than a single attempt.
        if (!m_bSeriesStarted) {
            m_seriesStart = Clock::now();
            m_bSeriesStarted = true;
        }
        start = m_seriesStart;
    }
    // With the default of 40000 ms, an attempt asked for 41 s after the series began is not made:
    // listeners get ErrorNoConnection and the aggregator disconnects.
    if (Clock::now() - start > std::chrono::milliseconds(timing.aggregatorBudgetMs)) {
        onTransporterSendError(this, ErrorNoConnection);
        disconnect();
        return;
    }

    int waits = 0;
    // A disconnect thread still at work from an earlier connection would interfere with the new
    // state. The defaults allow 10 waits of 400 ms, 4 s in all, before the attempt is given up
    // with an error.
    while (disconnectThreadBusy() && waits < timing.aggregatorDisconnectWaits) {
        CNSLog("try_next_transporter: waiting for disconnect thread, state: %d", State());
        fSleepMs(timing.aggregatorDisconnectWaitMs);
        ++waits;
    }
    if (waits > 0) {
        if (disconnectThreadBusy()) {
            onTransporterSendError(this, ErrorNoConnection);
            CNSLog("try_next_transporter: cannot connect because disconnect thread did not terminate");
            return;
        }
        CNSLog("try_next_transporter: disconnect thread now terminated, can start connecting...");
    }

    bool pause = false;
    {
        Lock guard(*this);
        // Keeps a child that fails at once from causing a busy loop. With the defaults, a call 300
        // ms after the last attempt sleeps 500 ms and so starts about 800 ms after it; the first
        // attempt of all never pauses.
        pause = m_bAttempted && Clock::now() - m_lastAttempt < std::chrono::milliseconds(timing.aggregatorRetryWindowMs);
    }
    if (pause) {
        fSleepMs(timing.aggregatorRetryPauseMs);
    }
    {
        Lock guard(*this);
        // A disconnect begun meanwhile (during the pause) owns the state:
        // connecting again would leave it to end on "connecting", and its
        // owner would wait for a disconnected state that never comes.
        if (m_bClosing || State() == STATE_DISCONNECTING) {
            return;
        }
        m_lastAttempt = Clock::now();
        m_bAttempted = true;
        // Connected is among the states to leave because a fallback after a lost connection starts
        // from there. A refusal is only logged, and the attempt goes on.
        if (!updateState(STATE_CONNECTED, STATE_DISCONNECTED, STATE_CONNECTING)) {
            CNSLog("try_next_transporter: update state failed, current state: %d", State());
        }
    }

    const long count = m_children.getCount();
    long index = 0;
    {
        Lock guard(*this);
        // The remainder of a negative number is negative in C++, so it is lifted into range: with
        // two children, -1 gives -1 and then 1. count is not 0 here, because connect refuses an
        // empty list.
        long long at = m_llNextIndex % count;
        if (at < 0) {
            at += count;
        }
        index = static_cast<long>(at);
        // Advanced before the clone connects: its failure may call for the
        // next attempt on its own thread at once.
        m_llNextIndex = index + 1 == count ? 0 : index + 1;
    }
    FRef<FComTransporter> next(m_children[index]->clone());

    FRef<FComTransporter> previous;
    // Closing may have begun since the check above. The new clone is then dropped without having
    // been connected.
    if (!swapActive(next, true, previous)) {
        return;
    }
    if (previous && previous.get() != next.get()) {
        park(previous);
    }
    adopt(next);
    // Another thread may have replaced this clone while it was being configured. It then belongs
    // to the garbage and must not be connected.
    if (activeChild().get() != next.get()) {
        return;
    }
    FGStr<wchar_t> server;
    {
        Lock guard(*this);
        server = m_strAggregatorServer;
    }
    // Port 0: the child keeps its own port.
    next->connect(server.str(), 0);
}

// Exchanges the active child in one step under the lock and hands the old one back, so that
// parking it happens outside the lock. With attempt set, the exchange is refused once closing has
// begun; switch_transporter passes false because it has to clear the child during closing as well.
// If next is already active, previous equals next and the callers park nothing.
bool FComTransporterAggregator::swapActive(const FRef<FComTransporter>& next, bool attempt, FRef<FComTransporter>& previous)
{
    Lock guard(*this);
    if (attempt && m_bClosing) {
        return false;
    }
    previous = m_active;
    if (m_active.get() != next.get()) {
        m_active = next;
    }
    return true;
}

void FComTransporterAggregator::park(const FRef<FComTransporter>& previous)
{
    // The handlers go first, so that what the disconnect raises is not reported to the aggregator
    // as news of a live child.
    previous->unregisterHandler(nullptr);
    previous->disconnect();
    // Nobody reads or sends the dropped clone's bytes any more: a peer that
    // sends and resets again and again must not pile them up.
    if (auto* base = dynamic_cast<FComTransporterBase*>(previous.get())) {
        base->discardQueues();
    }
    {
        Lock guard(m_garbageLock);
        for (long i = 0; i < m_garbage.getCount(); ++i) {
            // The same clone is listed once at most, even if it is parked twice.
            if (m_garbage[i].get() == previous.get()) {
                return;
            }
        }
        m_garbage.add(previous);
    }
    startReaper();
}

void FComTransporterAggregator::startReaper()
{
    {
        Lock guard(m_garbageLock);
        if (m_bReaping || m_bReaperStopped || m_garbage.getCount() == 0) {
            return;
        }
        m_bReaping = true;
    }
    // The flag lets one caller through: a previous reaper has cleared it as
    // its last step and is joined at once.
    m_reaper.waitForThread();
    m_reaper.setRunning(true);
    if (!m_reaper.execute(new FExecutor0V<void>(
            new FDelegator0V<FComTransporterAggregator>(this, &FComTransporterAggregator::reapGarbage)))) {
        // No thread took the job, so the flag is given back; otherwise every later call would
        // believe a reaper is running. The garbage stays listed for the next reaper or for
        // cleanupTransporters.
        Lock guard(m_garbageLock);
        m_bReaping = false;
    }
}

void FComTransporterAggregator::stopReaper()
{
    {
        Lock guard(m_garbageLock);
        m_bReaperStopped = true;
    }
    // Wakes a reaper that is sleeping between two passes, so that it need not sleep out its
    // interval.
    m_reaperStop.set();
    // A caller of startReaper that got past the flag before the stop starts
    // its reaper still; that one sees the stop and ends.
    for (;;) {
        {
            Lock guard(m_garbageLock);
            if (!m_bReaping) {
                break;
            }
        }
        fSleepMs(1);
    }
    m_reaper.waitForThread();
}

void FComTransporterAggregator::reapGarbage()
{
    const unsigned int passMs = FComGetTransportTiming().aggregatorCleanupPassMs;
    for (;;) {
        releaseEndedGarbage();
        {
            // The emptiness check and the clearing of the flag share one locked section. A clone
            // added before it is seen here, and one added after it finds the flag clear, so its
            // startReaper starts a new thread. No clone is left without a reaper in between.
            Lock guard(m_garbageLock);
            if (m_bReaperStopped || m_garbage.getCount() == 0) {
                m_bReaping = false;
                return;
            }
        }
        fCondTimedWait(m_reaperStop, passMs);
    }
}

void FComTransporterAggregator::releaseEndedGarbage()
{
    // Released after the lock: a clone's destructor joins its threads.
    FQList<FRef<FComTransporter>> released;
    {
        Lock guard(m_garbageLock);
        // Runs from the end, so that removing an entry does not shift those still to be visited.
        for (long i = m_garbage.getCount() - 1; i >= 0; --i) {
            if (!m_garbage[i] || m_garbage[i]->State() == STATE_DISCONNECTED) {
                if (m_garbage[i]) {
                    released.add(m_garbage[i]);
                }
                m_garbage.removeAt(i);
            }
        }
    }
}

// Gives a clone the aggregator's log tag, log book and properties. The handler is registered last,
// so events start to count only for a configured clone, yet before connect is called and its first
// event can arise.
void FComTransporterAggregator::adopt(const FRef<FComTransporter>& next)
{
    FGStr<char> tag;
    {
        Lock guard(*this);
        tag = m_strLogTag;
    }
    next->LogTag(tag.str());
    next->attachLogBook(getLogBook());
    {
        Lock guard(*this);
        const auto properties = m_aggregatorProperties.PropertyMap();
        for (long i = 0; i < properties.getCount(); ++i) {
            next->Properties().set(properties[i].key, properties[i].value);
        }
    }
    next->registerHandler(this);
}

// The active child is swapped under the lock first, so that an event of the
// old child still in flight no longer counts (onEvent ignores it).
void FComTransporterAggregator::switch_transporter(FRef<FComTransporter> next)
{
    FRef<FComTransporter> previous;
    swapActive(next, false, previous);
    if (previous && previous.get() != next.get()) {
        park(previous);
    }
    // Without a successor the state becomes disconnected, but only from disconnecting or
    // disconnected; connecting and connected are not in the list of states to leave.
    if (!next) {
        updateState(STATE_DISCONNECTING, STATE_DISCONNECTED, STATE_DISCONNECTED);
    } else {
        adopt(next);
    }
}

// ---------------------------------------------------------------------------
// Events of the active child

bool FComTransporterAggregator::onEvent(FComTransporter* source, FComTransporterEvent& event)
{
    // Counts this call in for its whole length, on every way out. It has to come before any member
    // is used, as the destructor relies on the count to keep the members alive.
    struct CallIn {
        std::atomic<int>& calls;
        explicit CallIn(std::atomic<int>& c) : calls(c) { calls.fetch_add(1); }
        ~CallIn() { calls.fetch_sub(1); }
    } callIn(m_callsIn);
    if (source != activeChild().get()) {
        return true;
    }
    bool closing = false;
    bool pending = false;
    {
        // The flags are copied and the lock released, because listeners called below may call back
        // in and take it.
        Lock guard(*this);
        closing = m_bClosing;
        pending = m_bReconnectPending;
    }
    switch (event.Type()) {
    case EVENT_CONNECTING:
        // A lost connection that reported an error runs like this: the error sets the pending
        // flag, the close starts the next attempt, and the new child's connecting and connected
        // events are announced as reconnecting and reconnected. Without the flag they count as a
        // first connection.
        if (pending) {
            onTransporterReconnecting(this);
        } else {
            onTransporterConnecting(this);
        }
        break;
    case EVENT_CONNECTED:
        clearLastError(FComTransporterSocket::ErrorSource, pthread_t());
        if (pending) {
            // Connected again: the state says so before the listeners hear it.
            updateState(STATE_CONNECTING, STATE_CONNECTED);
            onTransporterReconnected(this);
        } else if (updateState(STATE_CONNECTING, STATE_CONNECTED)) {
            onTransporterConnected(this);
        }
        {
            Lock guard(*this);
            m_bReconnectPending = false;
        }
        break;
    case EVENT_CONNECT_FAILED:
        if (closing) {
            onTransporterConnectFailed(this, event.ErrorCode());
        } else {
            // Listeners do not hear of a single failed attempt. They get an error only when
            // try_next_transporter gives up.
            try_next_transporter();
        }
        break;
    case EVENT_CLOSING:
        // While not closing, a child that closes is about to be replaced, so its closing is not
        // passed on as the aggregator's own.
        if (closing) {
            onTransporterClosing(this);
            updateState(STATE_CONNECTING, STATE_CONNECTED, STATE_DISCONNECTING, STATE_DISCONNECTING);
        }
        break;
    case EVENT_CLOSED:
        if (closing) {
            switch_transporter(FRef<FComTransporter>());
        } else {
            // The child closed without being asked to: from the listeners' view the connection
            // goes on, and the next child takes over.
            onTransporterReconnecting(this);
            try_next_transporter();
        }
        break;
    case EVENT_ERROR:
        if (closing) {
            // EVENT_ERROR does not tell sending from receiving, so both errors are reported.
            onTransporterReceiveError(this, event.ErrorCode());
            onTransporterSendError(this, event.ErrorCode());
        } else {
            // The error is kept from the listeners and only remembered, so that the next
            // connection is announced as a reconnection.
            Lock guard(*this);
            m_bReconnectPending = true;
        }
        break;
    case EVENT_STOP_SENDING:
        onTransporterStopSending(this);
        break;
    case EVENT_STOP_RECEIVING:
        onTransporterStopReceiving(this);
        break;
    case EVENT_TRANSMISSION_QUEUED:
        onTransmissionQueued(this, event.ChangeSize());
        break;
    case EVENT_TRANSMISSION_SENT:
        {
            Lock guard(*this);
            // Bytes that moved prove the connection works, so a later failure gets a full new
            // budget. Being connected is not enough: children that connect and close without
            // moving a byte still use up the series.
            m_bSeriesStarted = false;
        }
        onTransmissionSent(this, event.ChangeSize());
        break;
    case EVENT_TRANSMISSION_RECEIVED:
        {
            Lock guard(*this);
            m_bSeriesStarted = false;
        }
        onTransmissionReceived(this, event.ChangeSize());
        break;
    default:
        // Requires data, reconnecting, reconnected, deleting: the child's own
        // event object, so that a listener's cancel reaches the child.
        raiseEvent(this, event);
        break;
    }
    return true;
}

// A changed property goes to the active clone and to every prototype. Clones made later also get
// the aggregator's whole map from adopt.
void FComTransporterAggregator::onPropertyChanged(const FComTransporterProperty& key, const TFValueBase<FTypeId>& value)
{
    if (FRef<FComTransporter> active = activeChild()) {
        active->Properties().set(key, value);
    }
    for (long i = 0; i < m_children.getCount(); ++i) {
        m_children[i]->Properties().set(key, value);
    }
}

// ---------------------------------------------------------------------------
// Garbage

bool FComTransporterAggregator::try2close_transporters()
{
    // Released after the lock: a clone's destructor joins its threads.
    FQList<FRef<FComTransporter>> released;
    bool removed = false;
    {
        Lock guard(m_garbageLock);
        CNSLog("FComTransporterAggregator::try2close_transporters: %lx garbage count: %ld", address(), m_garbage.getCount());
        for (long i = m_garbage.getCount() - 1; i >= 0; --i) {
            FRef<FComTransporter> clone = m_garbage[i];
            if (!clone) {
                m_garbage.removeAt(i);
            } else if (clone->State() != STATE_DISCONNECTED) {
                clone->disconnect();
            } else {
                released.add(clone);
                m_garbage.removeAt(i);
                removed = true;
            }
        }
    }
    return removed;
}

bool FComTransporterAggregator::cleanupTransporters(bool wait)
{
    CNSLog("FComTransporterAggregator::cleanupTransporters()");
    if (!wait) {
        return try2close_transporters();
    }
    long remaining = garbageCount();
    if (remaining == 0) {
        return true;
    }
    const unsigned int passMs = FComGetTransportTiming().aggregatorCleanupPassMs;
    // The limit comes from the count at the start and does not shrink: 3 clones give 15 passes, at
    // the default 300 ms at most about 4.5 s of sleep. What is left then is logged and stays
    // listed, and the result is still true.
    const long passes = 5 * remaining;
    for (long pass = 0; pass < passes && remaining > 0; ++pass) {
        try2close_transporters();
        fSleepMs(passMs);
        remaining = garbageCount();
    }
    if (remaining > 0) {
        Lock guard(m_garbageLock);
        CNSLog("FComTransporterAggregator::cleanupTransporters: %lx failed to collect all garbage. %ld Transporters remaining",
               address(), m_garbage.getCount());
        for (long i = 0; i < m_garbage.getCount(); ++i) {
            CNSLog("FComTransporterAggregator::cleanupTransporters: transporter still running: %lx",
                   reinterpret_cast<unsigned long>(m_garbage[i].get()));
        }
    }
    return true;
}

int FComTransporterAggregator::thread_prepare_disconnect()
{
    CNSLog("FComTransporterAggregator::thread_prepare_disconnect: %lx", address());
    {
        Lock guard(*this);
        // Set before the child is dropped; otherwise its closing could be taken for a lost
        // connection and start another attempt.
        m_bClosing = true;
    }
    switch_transporter(FRef<FComTransporter>());
    try2close_transporters();
    return 0;
}

int FComTransporterAggregator::thread_disconnect()
{
    CNSLog("FComTransporterAggregator::thread_disconnect: %lx", address());
    // The waiting part of the disconnect: thread_prepare_disconnect has already parked the active
    // child and made a single pass, and here the parked clones get time to end.
    cleanupTransporters(true);
    return 0;
}

void FComTransporterAggregator::onLogBookAttached(FRef<FLogBook>) {}

void FComTransporterAggregator::onLogBookDetached() {}

// ---------------------------------------------------------------------------
// Forwarded operations: each holds its own reference to the active child.

bool FComTransporterAggregator::send(const unsigned char* data, long length)
{
    const FRef<FComTransporter> active = activeChild();
    // Without an active child the data is refused, not queued for a later one, so the caller has
    // to send it again.
    return active ? active->send(data, length) : false;
}

bool FComTransporterAggregator::send(FComSendBuffer& buffer)
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->send(buffer) : false;
}

bool FComTransporterAggregator::send(TFBinary<unsigned char>& binary)
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->send(binary) : false;
}

bool FComTransporterAggregator::sendFilling(const std::shared_ptr<FComFillingBlock>& block)
{
    const FRef<FComTransporter> active = activeChild();
    // The cast gives null both when there is no active child and when the child is not an
    // FComTransporterBase; either way the block is refused.
    auto* child = dynamic_cast<FComTransporterBase*>(active.get());
    return child != nullptr && child->sendFilling(block);
}

long FComTransporterAggregator::peek(unsigned char*& out, long length)
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->peek(out, length) : 0;
}

long FComTransporterAggregator::receive(unsigned char*& out, long maxLength)
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->receive(out, maxLength) : 0;
}

long FComTransporterAggregator::receive(FComSendBuffer& buffer, long maxLength)
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->receive(buffer, maxLength) : 0;
}

long FComTransporterAggregator::receive(TFBinary<unsigned char>& binary, long maxLength)
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->receive(binary, maxLength) : 0;
}

long FComTransporterAggregator::PendingSendDataSize() const
{
    const FRef<FComTransporter> active = activeChild();
    // The three size queries describe the active clone alone. After a fallback they refer to the
    // new clone, and bytes left in the old one are discarded by park.
    return active ? active->PendingSendDataSize() : 0;
}

long FComTransporterAggregator::SendQueueSize() const
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->SendQueueSize() : 0;
}

long FComTransporterAggregator::ReceiveQueueSize() const
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->ReceiveQueueSize() : 0;
}

bool FComTransporterAggregator::startReceiving()
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->startReceiving() : false;
}

bool FComTransporterAggregator::startSending()
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->startSending() : false;
}

void FComTransporterAggregator::stopSending()
{
    if (const FRef<FComTransporter> active = activeChild()) {
        active->stopSending();
    }
}

void FComTransporterAggregator::stopReceiving()
{
    if (const FRef<FComTransporter> active = activeChild()) {
        active->stopReceiving();
    }
}

bool FComTransporterAggregator::isSending() const
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->isSending() : false;
}

bool FComTransporterAggregator::isReceiving() const
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->isReceiving() : false;
}

int FComTransporterAggregator::execute(int code, void* data)
{
    for (long i = 0; i < m_children.getCount(); ++i) {
        // The prototypes get the code as well, but their results are dropped; the caller sees the
        // active child's result, or 0 without one.
        m_children[i]->execute(code, data);
    }
    const FRef<FComTransporter> active = activeChild();
    return active ? active->execute(code, data) : 0;
}

// These four answer from the aggregator's own state, not the child's. During a fallback the
// aggregator can be connecting while the clone it has just replaced is already disconnected.
bool FComTransporterAggregator::isConnecting() const { return State() == STATE_CONNECTING; }
bool FComTransporterAggregator::isConnected() const { return State() == STATE_CONNECTED; }
bool FComTransporterAggregator::isDisconnecting() const { return State() == STATE_DISCONNECTING; }
bool FComTransporterAggregator::isDisconnected() const { return State() == STATE_DISCONNECTED; }

FComTransporterProperties& FComTransporterAggregator::Properties() { return m_aggregatorProperties; }

FGStr<wchar_t> FComTransporterAggregator::Server() const
{
    Lock guard(const_cast<FComTransporterAggregator&>(*this));
    return m_strAggregatorServer;
}

unsigned short FComTransporterAggregator::Port() const
{
    Lock guard(const_cast<FComTransporterAggregator&>(*this));
    // The port given to connect. It is kept for this query; the children are connected with port 0
    // and use their own.
    return m_usAggregatorPort;
}

FGStr<char> FComTransporterAggregator::Name() const
{
    const FRef<FComTransporter> active = activeChild();
    return active ? active->Name() : FGStr<char>("(No primary)");
}

FGStr<char> FComTransporterAggregator::LogId()
{
    // The active child's id is used while there is one, so log lines of the aggregator and its
    // child share it. The suffix marks lines written with no child in place.
    if (const FRef<FComTransporter> active = activeChild()) {
        return active->LogId();
    }
    FGStr<char> id = FComTransporterBase::LogId();
    id.append("-Aggr");
    return id;
}

void FComTransporterAggregator::LogTag(const char* tag)
{
    if (const FRef<FComTransporter> active = activeChild()) {
        active->LogTag(tag);
    }
    // The tag is also set on the aggregator itself, since adopt hands the aggregator's tag to each
    // later clone.
    FComTransporterBase::LogTag(tag);
}

}  // namespace FSpace
