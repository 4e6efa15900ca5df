/*
 * Keeps, for each registered session, the state of its windows and turns session events into
 * window changes and error notices. A request to show a window is first tested against the rule
 * table, which may refuse it or have other windows hidden or blocked. Each change is then proposed
 * to onWindowStateChanging and stored only if accepted, along with what caused it, so that it can
 * be undone when the causing window goes away. Sessions, windows and the rejection flag are
 * guarded by m_lock, which nested calls take again on the same thread. The wait for a session's
 * state uses a lock of its own.
 */
#include "FWindowManager.h"

#include <cstdio>

#include "CNSLog.h"

namespace FSpace {

// Which other windows a shown window refuses, prepares (hides or blocks) or
// leaves alone: {shown, other, rule, tested visibility, tested blocking, new
// visibility, new blocking}, scanned in this order.
const int32_t gWindowTest[50][7] = {
    {8, 7, 1, 1, 0, 0, 0},  {8, 4, 0, 1, 0, 0, 2},  {8, 3, 0, 1, 0, 0, 2},  {8, 5, 0, 1, 0, 0, 2},
    {8, 1, 1, 1, 0, 0, 0},  {8, 2, 1, 1, 0, 0, 0},  {8, 10, 1, 1, 0, 0, 0}, {7, 8, 0, 1, 0, 0, 2},
    {7, 4, 0, 1, 0, 0, 2},  {7, 3, 0, 1, 0, 0, 2},  {7, 5, 0, 1, 0, 0, 2},  {7, 1, 1, 1, 0, 0, 0},
    {7, 2, 1, 1, 0, 0, 0},  {7, 10, 1, 1, 0, 0, 0}, {1, 8, 0, 1, 0, 2, 0},  {1, 4, 0, 1, 0, 2, 0},
    {1, 3, 0, 1, 0, 2, 0},  {1, 5, 0, 1, 0, 2, 0},  {1, 7, 0, 1, 0, 2, 0},  {1, 2, 0, 1, 0, 2, 0},
    {1, 10, 1, 1, 0, 0, 0}, {2, 8, 0, 0, 0, 0, 2},  {2, 4, 0, 0, 0, 0, 2},  {2, 3, 0, 0, 0, 0, 2},
    {2, 5, 0, 0, 0, 0, 2},  {2, 7, 0, 0, 0, 0, 2},  {2, 1, 1, 1, 0, 0, 0},  {2, 10, 0, 0, 0, 0, 2},
    {3, 8, 1, 1, 0, 0, 0},  {3, 4, 2, 1, 0, 0, 2},  {3, 2, 2, 1, 0, 0, 2},  {3, 5, 0, 1, 0, 2, 0},
    {3, 7, 1, 1, 0, 0, 0},  {3, 1, 1, 1, 0, 0, 0},  {3, 10, 1, 1, 0, 0, 0}, {10, 8, 1, 1, 0, 0, 0},
    {10, 4, 2, 1, 0, 0, 2}, {10, 2, 2, 1, 0, 0, 2}, {10, 5, 2, 1, 0, 0, 2}, {10, 7, 1, 1, 0, 0, 0},
    {10, 1, 1, 1, 0, 0, 0}, {10, 3, 1, 1, 0, 0, 0}, {6, 3, 0, 1, 0, 2, 0},  {6, 8, 0, 1, 0, 2, 0},
    {6, 4, 0, 1, 0, 2, 0},  {6, 2, 0, 1, 0, 2, 0},  {6, 5, 0, 1, 0, 2, 0},  {6, 7, 0, 1, 0, 2, 0},
    {6, 1, 0, 1, 0, 2, 0},  {6, 10, 0, 1, 0, 2, 0},
};

namespace {

// Gives null when the source is not an extended session; the event handlers below return early in
// that case.
FComExtendedSession* extendedOf(FComSession* source)
{
    return dynamic_cast<FComExtendedSession*>(source);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exchange data and records

void FWindowExchangeData::SetValue(const wchar_t* key, const wchar_t* value)
{
    m_values.add(FGStr<wchar_t>(key), FGStr<wchar_t>(value));
}

// The output is written only when the key exists, so a caller's preset value survives a miss.
bool FWindowExchangeData::GetValue(const wchar_t* key, FGStr<wchar_t>& value) const
{
    long index = -1;
    if (!m_values.contains(FGStr<wchar_t>(key), index)) {
        return false;
    }
    value = m_values[index].value;
    return true;
}

// A zero in the request means keep the current value: state {1, 1} with request {0, 2} becomes {1,
// 2}. If either value is still zero after merging, nothing is stored and the result is false.
bool FWindowManager::sWindow::UpdateState(eWindow cause, const sWindowState& requested)
{
    const sWindowState next{requested.iVisibility != 0 ? requested.iVisibility : state.iVisibility,
                            requested.iBlocking != 0 ? requested.iBlocking : state.iBlocking};
    if (next.iVisibility == 0 || next.iBlocking == 0) {
        return false;
    }
    const sWindowState previous = state;
    state = next;
    // Only a change caused by another window is remembered, with the state before it, for
    // removeStateChanges to restore. Changes asked for directly come with ewNone and leave no
    // entry.
    if (cause != ewNone) {
        changes.add(sWindowStateChange{cause, eKind, previous, next});
    }
    return true;
}

// ---------------------------------------------------------------------------
// Construction

FWindowManager::FWindowManager(std::chrono::milliseconds round) : m_round(round)
{
    CNSDbgLog("FWindowManager(%p) created", static_cast<void*>(this));
}

FWindowManager::~FWindowManager()
{
    // A session that outlives the manager must not raise into freed memory.
    UnregisterAllSessions();
}

void FWindowManager::UnregisterAllSessions()
{
    // The keys are copied under the lock and the sessions are called after it is released, so no
    // call into a session is made from here with m_lock held.
    FList<FComExtendedSession*> sessions;
    {
        Guard guard(m_lock);
        for (long i = 0; i < m_sessions.getCount(); ++i) {
            sessions.add(m_sessions[i].key);
        }
    }
    for (FComExtendedSession* session : sessions) {
        UnregisterDelegates(session);
    }
    releasePermissions(nullptr);
}

// ---------------------------------------------------------------------------
// Lookups under the lock

FWindowManager::sWindow* FWindowManager::findWindow(FComExtendedSession* session, eWindow kind) const
{
    for (long i = 0; i < m_windows.getCount(); ++i) {
        sWindow& window = const_cast<sWindow&>(m_windows[i]);
        if (window.pSession == session && window.eKind == kind) {
            return &window;
        }
    }
    return nullptr;
}

bool FWindowManager::hasVisibleWindow(FComExtendedSession* session) const
{
    for (long i = 0; i < m_windows.getCount(); ++i) {
        if (m_windows[i].pSession == session && m_windows[i].state.matches(scwsVisible)) {
            return true;
        }
    }
    return false;
}

bool FWindowManager::sessionData(FComExtendedSession* session, void*& data) const
{
    // Takes the lock itself, so it works both alone and inside a method that already holds it. The
    // output is left untouched when the session has no entry.
    Guard guard(m_lock);
    long index = -1;
    if (!m_sessions.contains(session, index)) {
        return false;
    }
    data = m_sessions[index].value;
    return true;
}

// Takes no lock, unlike RemoveSessionWindowsFromList; the caller must hold m_lock.
void FWindowManager::dropSessionEntry(FComExtendedSession* session)
{
    long index = -1;
    if (m_sessions.contains(session, index)) {
        m_sessions.il_removeAt(index);
    }
}

bool FWindowManager::WindowRecord(FComExtendedSession* session, eWindow kind, sWindowState& state,
                                  FList<sWindowStateChange>* changes) const
{
    // State and changes are copied out under the lock, so the caller gets a snapshot and no
    // pointer into the list.
    Guard guard(m_lock);
    const sWindow* window = findWindow(session, kind);
    if (window == nullptr) {
        return false;
    }
    state = window->state;
    if (changes != nullptr) {
        *changes = window->changes;
    }
    return true;
}

long FWindowManager::WindowCount() const
{
    Guard guard(m_lock);
    return m_windows.getCount();
}

long FWindowManager::SessionCount() const
{
    Guard guard(m_lock);
    return m_sessions.getCount();
}

bool FWindowManager::IsRegistered(FComExtendedSession* session) const
{
    void* ignored = nullptr;
    return sessionData(session, ignored);
}

bool FWindowManager::RemoteAccessRejected() const
{
    Guard guard(m_lock);
    return m_bRemoteAccessRejected;
}

// ---------------------------------------------------------------------------
// Rules and proposals

int FWindowManager::canShowWindow(FComExtendedSession* session, eWindow kind)
{
    // Returns 0 when nothing stands in the way, 1 when other windows must be prepared first and 2
    // when the window is refused. A session without a visible window skips the table altogether.
    Guard guard(m_lock);
    if (!hasVisibleWindow(session)) {
        return 0;
    }
    int result = 0;
    for (const auto& row : gWindowTest) {
        if (row[0] != kind) {
            continue;
        }
        const sWindow* other = findWindow(session, static_cast<eWindow>(row[1]));
        if (other == nullptr) {
            continue;
        }
        const bool matches = other->state.matches(sWindowState{row[3], row[4]});
        // A match on a rule 0 row only notes that preparation is needed and the scan goes on,
        // because a later rule 1 row can still refuse. For kind 1, a match on the row for window 4
        // gives 1, but a match on the later row for window 10 gives 2. Rows with rule 2 have no
        // effect here.
        if (row[2] == 0 && result == 0 && matches) {
            result = 1;
        } else if (row[2] == 1 && matches) {
            return 2;
        }
    }
    return result;
}

void FWindowManager::PrepareWindows(FComExtendedSession* session, eWindow kind)
{
    Guard guard(m_lock);
    // Row by row, so that a change made for an earlier row is in place
    // before later rows are tested.
    for (const auto& row : gWindowTest) {
        // Only rule 0 rows carry out a change; the others are skipped.
        if (row[0] != kind || row[2] != 0) {
            continue;
        }
        sWindow* other = findWindow(session, static_cast<eWindow>(row[1]));
        if (other != nullptr && other->state.matches(sWindowState{row[3], row[4]})) {
            // The shown window's kind is passed as the cause, which is what lets the change be
            // undone later. For kind 1 and a matching window 4, the row requests {2, 0}: hide
            // window 4 and keep its blocking value.
            fireWindowStateChange(kind, other, sWindowState{row[5], row[6]}, FRef<FWindowExchangeData>());
        }
    }
}

bool FWindowManager::fireWindowStateChange(eWindow cause, sWindow* record, const sWindowState& requested,
                                           FRef<FWindowExchangeData> data)
{
    // Every window change goes through here. The handler sees the current and the requested state
    // under m_lock, and the record changes only if it agrees. The return value tells whether the
    // state was stored.
    Guard guard(m_lock);
    NotifyData proposal;
    proposal.eWindowType = record->eKind;
    proposal.pWindowData = record->pWindowData;
    proposal.pSession = record->pSession;
    proposal.current = record->state;
    proposal.requested = requested;
    proposal.data = data;
    // A record whose session is no longer registered gets no proposal, since there is no session
    // data to pass along.
    if (!sessionData(record->pSession, proposal.pSessionData)) {
        return false;
    }
    // A window about to be hidden first gives back what it had changed in other windows. The cause
    // is skipped, so the window being shown is not altered by hiding this one.
    if (requested.iVisibility == 2) {
        removeStateChanges(cause, record);
    }
    if (onWindowStateChanging(proposal)) {
        return record->UpdateState(cause, requested);
    }
    // After a refusal, changes that were made to other windows for this one are taken back. For a
    // refused ShowWindow this undoes what PrepareWindows did.
    removeStateChanges(record->eKind, record);
    return false;
}

// Undoes the changes that record caused in other windows of its session. If window 1 hid window 4
// when it was shown, window 4 holds an entry with cause 1 and its earlier state; hiding window 1
// finds that entry and requests the earlier state again. The restoration is itself a proposal and
// can be refused.
bool FWindowManager::removeStateChanges(eWindow skipKind, sWindow* record)
{
    Guard guard(m_lock);
    for (long i = 0; i < m_windows.getCount(); ++i) {
        sWindow& window = m_windows[i];
        if (window.pSession != record->pSession || window.eKind == skipKind || window.eKind == record->eKind) {
            continue;
        }
        for (long j = 0; j < window.changes.getCount(); ++j) {
            if (window.changes[j].eCause == record->eKind) {
                // Copied before the removal, which destroys the entry it comes from.
                const sWindowState previous = window.changes[j].previous;
                window.changes.il_removeAt(j);
                fireWindowStateChange(record->eKind, &window, previous, FRef<FWindowExchangeData>());
                // At most one entry per window is undone in a call. The loop must not go on here,
                // because the change just fired may have added to the list being scanned.
                break;
            }
        }
    }
    return true;
}

bool FWindowManager::ShowWindow(FComExtendedSession* session, void* windowData, eWindow kind,
                                FRef<FWindowExchangeData> data)
{
    Guard guard(m_lock);
    // The order matters: a refusal must come before any other window is touched, and the others
    // are prepared before this window is proposed as visible.
    const int rule = canShowWindow(session, kind);
    if (rule == 2) {
        return false;
    }
    if (rule == 1) {
        PrepareWindows(session, kind);
    }
    sWindow* record = findWindow(session, kind);
    if (record == nullptr) {
        // A record of a session the manager does not know could never be
        // dropped, and a later session at the same address would inherit it.
        void* ignored = nullptr;
        if (!sessionData(session, ignored)) {
            return false;
        }
        sWindow created;
        // The window data is stored only when the record is created. A later call for the same
        // session and kind keeps the data the record already has.
        created.pWindowData = windowData;
        created.eKind = kind;
        created.pSession = session;
        record = m_windows.add(std::move(created));
    }
    // Showing a window that is already visible counts as no change and returns false, without a
    // proposal to the handler.
    if (record->state.iVisibility == 1) {
        return false;
    }
    return fireWindowStateChange(ewNone, record, scwsVisible, data);
}

bool FWindowManager::CloseWindow(FComExtendedSession* session, eWindow kind)
{
    Guard guard(m_lock);
    sWindow* record = findWindow(session, kind);
    if (record == nullptr) {
        return false;
    }
    // Closing a window that is not visible succeeds at once, without a proposal. False means that
    // there is no record, or that the change was not made.
    if (record->state.iVisibility != 1) {
        return true;
    }
    return fireWindowStateChange(ewNone, record, scwsInvisible, FRef<FWindowExchangeData>());
}

// ---------------------------------------------------------------------------
// Sessions

void FWindowManager::RegisterDelegates(FComExtendedSession* session)
{
    using Self = FWindowManager;
    session->ConnectionChange.add(
        new FEventDelegate<Self, FComSession, FComSession::ConnectionChangeArg>(this, &Self::onSessionConnectionChange));
    session->StateChange.add(new FComSession::StateChangeDelegate<Self>(this, &Self::onStateChange));
    session->Error.add(new FEventDelegate<Self, FComSession, FComSession::ErrorArg>(this, &Self::onError));
    session->ServerChallenged.add(
        new FEventDelegate<Self, FComSession, FComSession::ServerChallengedArg>(this, &Self::onSessionServerChallenged));
    session->OperationResult.add(
        new FEventDelegate<Self, FComSession, FComSession::OperationResultArg>(this, &Self::onSessionOperationResult));
    session->GrantAccessPending.add(
        new FComSession::GrantAccessPendingDelegate<Self>(this, &Self::onXMLRPCGrantAccessPendingReceived));
    session->CapabilityHandshakeReply.add(new FEventDelegate<Self, FComSession, FComSession::CapabilityHandshakeReplyArg>(
        this, &Self::onEventCapabilityHandshakeReply));
}

void FWindowManager::UnregisterDelegates(FComExtendedSession* session)
{
    using Self = FWindowManager;
    // Every handler added in RegisterDelegates needs its counterpart here, naming the same object
    // and method. One left behind could call into this manager after it is gone.
    releasePermissions(session);
    session->ConnectionChange.remove(
        new FEventDelegate<Self, FComSession, FComSession::ConnectionChangeArg>(this, &Self::onSessionConnectionChange));
    session->StateChange.remove(new FComSession::StateChangeDelegate<Self>(this, &Self::onStateChange));
    session->Error.remove(new FEventDelegate<Self, FComSession, FComSession::ErrorArg>(this, &Self::onError));
    session->ServerChallenged.remove(
        new FEventDelegate<Self, FComSession, FComSession::ServerChallengedArg>(this, &Self::onSessionServerChallenged));
    session->OperationResult.remove(
        new FEventDelegate<Self, FComSession, FComSession::OperationResultArg>(this, &Self::onSessionOperationResult));
    session->GrantAccessPending.remove(
        new FComSession::GrantAccessPendingDelegate<Self>(this, &Self::onXMLRPCGrantAccessPendingReceived));
    session->CapabilityHandshakeReply.remove(
        new FEventDelegate<Self, FComSession, FComSession::CapabilityHandshakeReplyArg>(
            this, &Self::onEventCapabilityHandshakeReply));
}

bool FWindowManager::RegisterSession(FComExtendedSession* session, void* sessionData)
{
    CNSDbgLog("FWindowManager(%p) RegisterSession(%p) begin", static_cast<void*>(this), static_cast<void*>(session));
    RegisterDelegates(session);
    {
        Guard guard(m_lock);
        m_sessions.add(session, sessionData);
    }
    CNSDbgLog("FWindowManager(%p) RegisterSession(%p) complete", static_cast<void*>(this), static_cast<void*>(session));
    return true;
}

bool FWindowManager::ReplaceSession(FComExtendedSession* oldSession, FComExtendedSession* newSession,
                                    void* sessionData)
{
    CNSDbgLog("FWindowManager(%p) ReplaceSession %p with %p", static_cast<void*>(this),
              static_cast<void*>(oldSession), static_cast<void*>(newSession));
    UnregisterDelegates(oldSession);
    RegisterDelegates(newSession);
    Guard guard(m_lock);
    long index = -1;
    if (!m_sessions.contains(oldSession, index)) {
        return false;
    }
    m_sessions.il_removeAt(index);
    m_sessions.add(newSession, sessionData);
    // The window records move to the new session and are not rebuilt, so their state, window data
    // and remembered changes carry over.
    for (long i = 0; i < m_windows.getCount(); ++i) {
        if (m_windows[i].pSession == oldSession) {
            m_windows[i].pSession = newSession;
        }
    }
    return true;
}

void FWindowManager::RemoveSessionWindowsFromList(FComExtendedSession* session)
{
    Guard guard(m_lock);
    // Runs backwards so that removing an entry does not shift those still to be visited.
    for (long i = m_windows.getCount() - 1; i >= 0; --i) {
        if (m_windows[i].pSession == session) {
            m_windows.il_removeAt(i);
        }
    }
}

// Waits until the session reaches target, for at most the given number of rounds, and returns
// whether it did. The first argument is the state the caller wants to start from, which need not
// be the real one: passing the target itself skips the wait.
bool FWindowManager::waitForState(FComExtendedSession* session, FComSession::StateType target, int first, int rounds)
{
    if (first == target) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + m_round * rounds;
    std::unique_lock<std::mutex> guard(m_waitLock);
    for (;;) {
        // The count is read before the state. A change that arrives between the two makes the
        // count differ from this value, so the wait below returns at once and the state is read
        // again.
        const uint64_t seen = m_stateChanges;
        guard.unlock();
        // A change counted before `seen` was read shows in the state itself;
        // one after it ends the wait below at once.
        if (session->State() == target) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        guard.lock();
        // The state is read again at least once a round.
        m_stateChanged.wait_until(guard, std::min(now + m_round, deadline), [&] { return m_stateChanges != seen; });
    }
}

// Takes a session down in order: leave, wait for offline, disconnect, wait again, tell
// onSessionDestroyed, then drop the delegates, the entry and the window records. The waits run
// without m_lock, because the handlers of the awaited events take it. Returns false when the
// session is not registered or onSessionDestroyed declines.
bool FWindowManager::DestroySession(FComExtendedSession* session, bool shortWait, bool disconnect)
{
    CNSLog("FWindowManager(%p): DestroySession(%p)", static_cast<void*>(this), static_cast<void*>(session));
    if (!IsRegistered(session)) {
        return false;
    }
    const FComSession::StateType state = session->State();
    CNSLog("FWindowManager::DestroySession(%p) state: %d", static_cast<void*>(session), static_cast<int>(state));
    if (state == FComSession::StateIdle || state == FComSession::StateDisconnected) {
        std::printf("FWindowManager::DestroySession state is Uninit or Disconnected\n");
        std::fflush(stdout);
        // Nothing is left to leave or disconnect, so this path skips the waits and does not call
        // onSessionDestroyed.
        UnregisterDelegates(session);
        // The entry goes with the records: its data is freed after the close,
        // and a later session at the same address must not inherit it.
        Guard guard(m_lock);
        RemoveSessionWindowsFromList(session);
        dropSessionEntry(session);
        return true;
    }

    int working = state;
    bool connecting = false;
    switch (state) {
    case FComSession::StateSearching:
    case FComSession::StateJoining:
        // While searching, joining or connecting there is nothing to leave. Setting the starting
        // state to the target makes the first wait below return immediately.
        working = FComSession::StateOffline;
        break;
    case FComSession::StateConnecting:
        working = FComSession::StateOffline;
        connecting = true;
        break;
    default:
        if (state == FComSession::StateOnline) {
            session->leave();
        }
        // For an REManager session the offline wait is skipped even after leave(). Others start
        // from the state read at the top, so a session that was already offline does not wait
        // either.
        working = session->IsREManager() ? static_cast<int>(FComSession::StateOffline) : static_cast<int>(state);
        break;
    }
    CNSLog("FWindowManager::DestroySession: waiting for offline state, current state: %d", working);
    // The result is ignored on purpose of progress: if the session is not offline after
    // LeaveRounds, the teardown still goes on to the disconnect.
    waitForState(session, FComSession::StateOffline, working, LeaveRounds);

    if (disconnect) {
        CNSLog("FWindowManager::DestroySession: disconnecting server, state: %d", static_cast<int>(session->State()));
        session->disconnectServer();
        // A session caught while connecting gets the short limit even if the caller did not ask
        // for it.
        const int limit = shortWait || connecting ? ShortDisconnectRounds : DisconnectRounds;
        const int current = session->State();
        CNSLog("FWindowManager::DestroySession: waiting for disconnected state, wait limit: %d, current state: %d",
               limit, current);
        if (!waitForState(session, FComSession::StateDisconnected, current, limit)) {
            CNSLog("FWindowManager::DestroySession: forcing disconnect, state: %d", static_cast<int>(session->State()));
            session->ForceDisconnect();
        }
    }

    {
        Guard guard(m_lock);
        void* data = nullptr;
        // Looked up again because the lock was free during the waits, and another thread may have
        // removed the entry meanwhile.
        if (!sessionData(session, data)) {
            return false;
        }
        // Called while the entry still exists, so its data can be passed on. On false, the entry,
        // the window records and the delegates all stay in place.
        if (!onSessionDestroyed(session, data)) {
            CNSLog("FWindowManager::DestroySession: onSessionDestroyed returned false");
            return false;
        }
    }
    CNSLog("FWindowManager::DestroySession: unregistering delegates, state: %d", static_cast<int>(session->State()));
    UnregisterDelegates(session);
    {
        Guard guard(m_lock);
        dropSessionEntry(session);
        RemoveSessionWindowsFromList(session);
    }
    CNSLog("FWindowManager::DestroySession: completed");
    return true;
}

// Picks the step that fits the current state: disconnect while a connection is in use or being set
// up, leave when online, and raise the join error when already disconnected. States not listed,
// such as connecting, are left alone.
void FWindowManager::closeSession(FComExtendedSession* session)
{
    switch (session->State()) {
    case FComSession::StateSearching:
    case FComSession::StateConnected:
    case FComSession::StateOffline:
    case FComSession::StateJoining:
    case FComSession::StateLeaving:
    case FComSession::StateError:
        session->disconnectServer();
        break;
    case FComSession::StateDisconnected:
        session->raiseJoinError();
        break;
    case FComSession::StateOnline:
        session->leave();
        break;
    default:
        break;
    }
}

void FWindowManager::remoteAccessWasRejected()
{
    Guard guard(m_lock);
    // The flag belongs to the manager and not to one session. It takes effect when a capability
    // handshake reply arrives, where it stops the join.
    m_bRemoteAccessRejected = true;
}

// ---------------------------------------------------------------------------
// Errors

void FWindowManager::displaySessionError(FErrorController::ErrorAction action, int reason, int code,
                                         const wchar_t* text)
{
    CNSLog("displaySessionError: %d reason: %d, action: %d", code, reason, static_cast<int>(action));
    DisplayErrorArg arg;
    arg.bShow = true;
    arg.strText = FGStr<wchar_t>(text);
    // The flag starts false on each call, so code 2 shown through here gets the password-required
    // keys.
    bool passwordAsked = false;
    FErrorController::getErrorDescription(action, reason, code, arg.desc, passwordAsked);
    DisplayError.raise(this, arg);
}

void FWindowManager::hideSessionError()
{
    DisplayErrorArg arg;
    // Sent when the connection is back. The modeless kind is the one eaReconnecting gets, so the
    // notice names the same kind of dialog as the one shown during the reconnect.
    arg.bShow = false;
    arg.desc.eAction = FErrorController::eaConnectionLost;
    arg.desc.iMode = FErrorController::dkModeless;
    DisplayError.raise(this, arg);
}

void FWindowManager::onSessionJoinFailed(FComExtendedSession* session, int code)
{
    // For a session started as client these codes raise no DisplayError here: the code is stored
    // on the session and the session is closed. Other failures are displayed.
    if (session->StartedAsClient() && (code == -2 || code == 1 || code == 4 || code == 5)) {
        // Stored before closeSession, which may raise the join error straight away if the session
        // is already disconnected.
        session->LastJoinError(code);
        closeSession(session);
        return;
    }
    displaySessionError(FErrorController::eaSessionError, -1, code, nullptr);
}

// ---------------------------------------------------------------------------
// Session-event handlers

void FWindowManager::notifyStateWaiters()
{
    {
        // The count goes up under m_waitLock, so a waiter cannot miss it between testing the count
        // and going to sleep. The handlers call this before they take m_lock, so a waiter is not
        // held up by window work.
        std::lock_guard<std::mutex> guard(m_waitLock);
        ++m_stateChanges;
    }
    m_stateChanged.notify_all();
}

void FWindowManager::onSessionConnectionChange(FComSession* source, FComSession::ConnectionChangeArg& arg)
{
    FComExtendedSession* session = extendedOf(source);
    if (session == nullptr) {
        return;
    }
    // A disconnection ends DestroySession's wait as a state change does.
    notifyStateWaiters();
    // An unreadable invitation text takes precedence: whatever the connection value is, only this
    // error is shown.
    if (session->isJoinV2TextFailure()) {
        displaySessionError(FErrorController::eaJoinText, -1, -1, nullptr);
        return;
    }
    CNSDbgLog("onSessionConnectionChange: %d", static_cast<int>(arg.connection));
    switch (static_cast<int>(arg.connection)) {
    case FComSession::ConnectionDisconnected: {
        const FRef<FLogBook> book = session->LogBook();
        // A disconnection is reported only when the log book holds errors, so an ordinary one
        // stays silent.
        if (book && !book->getLastErrors().isEmpty()) {
            const FGStr<wchar_t> text = session->getSessionErrorStr();
            displaySessionError(FErrorController::eaConnectionLost, 0, 0, text.c_str());
        }
        break;
    }
    case FComSession::ConnectionReconnecting: {
        const FGStr<wchar_t> text = session->getSessionErrorStr();
        displaySessionError(FErrorController::eaReconnecting, 0, 0, text.c_str());
        break;
    }
    case FComSession::ConnectionReconnected:
        hideSessionError();
        break;
    case 18:
        CNSDbgLog("Reconnect Failed - no valid operation!");
        break;
    case FComSession::ConnectionFatalError:
        // The event's value serves as the error code; a value of 5, for example, selects the
        // session-full texts.
        displaySessionError(FErrorController::eaSessionError, 0, arg.value, nullptr);
        break;
    default:
        break;
    }
}

void FWindowManager::onStateChange(FComSession* source, FComSession::StateType& state)
{
    FComExtendedSession* session = extendedOf(source);
    if (session == nullptr) {
        return;
    }
    notifyStateWaiters();
    // On disconnection the session's visible windows are hidden one after another until a change
    // is not made. On going online the session window is shown, unless it is already visible with
    // a blocking value set.
    if (state == FComSession::StateDisconnected) {
        Guard guard(m_lock);
        for (long i = 0; i < m_windows.getCount(); ++i) {
            sWindow& window = m_windows[i];
            if (window.pSession == session && window.state.matches(scwsVisible) &&
                !fireWindowStateChange(ewNone, &window, scwsInvisible, FRef<FWindowExchangeData>())) {
                break;
            }
        }
    } else if (state == FComSession::StateOnline) {
        initPermissions(session);
        Guard guard(m_lock);
        const sWindow* window = findWindow(session, ewSession);
        if (window == nullptr || !(window->state.iVisibility == 1 && window->state.iBlocking != 0)) {
            // The data of an existing record is passed along; without a record there is none to
            // give, and ShowWindow creates one with null.
            ShowWindow(session, window != nullptr ? window->pWindowData : nullptr, ewSession,
                       FRef<FWindowExchangeData>());
        }
    }
}

void FWindowManager::onError(FComSession* source, FComSession::ErrorArg& arg)
{
    FComExtendedSession* session = extendedOf(source);
    if (session == nullptr) {
        return;
    }
    // The argument by position: code, reason, text.
    const int code = arg.operation;
    const int reason = arg.reason;
    // This reason leads to the login window instead of an error text, and is stored as the last
    // join error.
    if (reason == 14) {
        ShowWindow(session, nullptr, ewLogin, FRef<FWindowExchangeData>());
        session->LastJoinError(14);
        return;
    }
    bool connecting = false;
    void* data = nullptr;
    {
        Guard guard(m_lock);
        const sWindow* window = findWindow(session, ewConnecting);
        // While the connecting window is visible, the error goes to onSetError and DisplayError is
        // not raised. Both the check and the session data are read under one lock, which is
        // released before the handler is called.
        connecting = window != nullptr && window->state.matches(scwsVisible);
        sessionData(session, data);
    }
    const FGStr<wchar_t> text(arg.text.c_str());
    if (connecting) {
        DisplayErrorArg display;
        display.bShow = true;
        bool passwordAsked = false;
        FErrorController::getErrorDescription(FErrorController::eaSessionError, reason, code, display.desc,
                                              passwordAsked);
        // Replaces the kind chosen by getErrorDescription, which would be modal for most codes, so
        // that no separate dialog is asked for.
        display.desc.iMode = FErrorController::dkNone;
        display.strText = text;
        onSetError(session, display, data);
        return;
    }
    displaySessionError(FErrorController::eaSessionError, reason, code, text.c_str());
}

void FWindowManager::onSessionServerChallenged(FComSession* source, FComSession::ServerChallengedArg& arg)
{
    // Only failed challenges are reported.
    if (extendedOf(source) == nullptr || !arg.m_bFailed) {
        return;
    }
    FGStr<wchar_t> text;
    for (const FGStr<wchar_t>& server : arg.m_lstErrors) {
        // Each entry gets its own line break in front, so the entries a and b become two lines
        // after an initial break.
        text.append(L"\r\n");
        text.append(server.c_str());
    }
    // Code -1 has no case of its own among the session errors, so the general connecting texts are
    // used, with the list as detail.
    displaySessionError(FErrorController::eaSessionError, -1, -1, text.c_str());
}

void FWindowManager::onSessionOperationResult(FComSession* source, FComSession::OperationResultArg& arg)
{
    FComExtendedSession* session = extendedOf(source);
    if (session == nullptr) {
        return;
    }
    // Only a failed join is handled; results of other operations and a join result of 0 are
    // ignored.
    if (arg.operation == FComSession::OperationJoin && arg.result != 0) {
        onSessionJoinFailed(session, arg.result);
    }
}

void FWindowManager::onXMLRPCGrantAccessPendingReceived(FComSession* source, FComSession::GrantAccessPendingArg& arg)
{
    FComExtendedSession* session = extendedOf(source);
    if (session == nullptr) {
        return;
    }
    // While authorization is missing, the PIN travels to the handler as exchange data of the
    // proposal and is not kept in the window record. Once access is granted, the PIN window is
    // hidden if visible and the join is repeated.
    if (arg.bNotAuthorized) {
        FRef<FWindowExchangeData> data(new FWindowExchangeData);
        data->SetValue(L"PIN", arg.strAuthorizationPIN.c_str());
        ShowWindow(session, nullptr, ewPin, data);
        return;
    }
    {
        Guard guard(m_lock);
        sWindow* window = findWindow(session, ewPin);
        if (window != nullptr && window->state.matches(scwsVisible)) {
            fireWindowStateChange(ewNone, window, scwsInvisible, FRef<FWindowExchangeData>());
        }
    }
    // Runs after the lock is released, and also when no PIN window was open.
    session->repeatJoin(true, nullptr);
}

void FWindowManager::onEventCapabilityHandshakeReply(FComSession* source,
                                                     FComSession::CapabilityHandshakeReplyArg& arg)
{
    FComExtendedSession* session = extendedOf(source);
    if (session == nullptr) {
        return;
    }
    // The checks come before the join: a refused reply or a rejected remote access closes the
    // session, and only a reply that passes both goes on to open or join.
    if (arg.refuseSemiEncryption) {
        // Code 24 selects the media-server-not-supported texts.
        displaySessionError(FErrorController::eaSessionError, 0, 24, nullptr);
        closeSession(session);
        return;
    }
    if (RemoteAccessRejected()) {
        CNSLog("Remote Access was rejected by user or confirmation timeout");
        // The message has to go out before closeSession, which may leave or disconnect the
        // session. No error is displayed on this path.
        session->sendSessionMessage(session->ID(), 1, L"");
        closeSession(session);
        return;
    }
    session->OpenOrJoinSession();
}

}  // namespace FSpace
