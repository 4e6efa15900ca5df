// The desktop-sharing controller: session and engine following, the
// permission-manager binding, the automatic rules of a meeting's first join,
// the current remote stream and its special keys.

#include "FEngDesktopSharingCtrl.h"

#include "CNSLog.h"
#include "FComSessionPermissionKmo.h"

namespace FSpace {

namespace {

using Ctrl = FEngDesktopSharingCtrl;
// The receiver and sender types are fixed here, so a subscription names just its argument type.
template <class A>
using SessionDelegate = FEventDelegate<Ctrl, FComSession, A>;
template <class A>
using EngineDelegate = FEventDelegate<Ctrl, FComSessionEngine, A>;
using PermissionDelegate = FEventDelegate<Ctrl, FComSessionPermissionManager, FComSessionPermissionManager::PermissionArgs>;

// The seven permission events the controller follows, in binding order.
void bind(FComSessionPermissionManager& m, Ctrl* ctrl, bool add)
{
    // Adding and removing walk this same list, so an event entered here is also unbound again.
    FEvent<FComSessionPermissionManager, FComSessionPermissionManager::PermissionArgs>* const events[] = {
        &m.Accepted, &m.ActiveChanged, &m.ClientAccepted, &m.ClientActiveChanged,
        &m.Requested, &m.ClientRequestedChanged, &m.ClientRejected};
    for (auto* event : events) {
        if (add) {
            event->add(new PermissionDelegate(ctrl, &Ctrl::PermissionMap_Handler));
        } else {
            // Removal passes a newly made delegate, not the one that was added, so it relies on
            // the event matching by target and method instead of by address.
            event->remove(new PermissionDelegate(ctrl, &Ctrl::PermissionMap_Handler));
        }
    }
}

}  // namespace

// Nothing is subscribed yet; that happens in attachSession. The engine must be set by then,
// because subscribe dereferences it without a check.
FEngDesktopSharingCtrl::FEngDesktopSharingCtrl(FReference<FComSessionEngine> engine) : m_engine(engine) {}

FEngDesktopSharingCtrl::~FEngDesktopSharingCtrl()
{
    // Detaching comes before unbinding the manager: while StateChange is still subscribed, a state
    // change could bind another manager after the old one was let go.
    attachSession(FReference<FComSession>());
    unregisterPermissionManagerEvents();
    {
        Guard refs(m_refs);
        m_currentRemote = nullptr;
        m_filter = nullptr;
    }
    m_localStream = nullptr;
    m_manager = nullptr;
}

FReference<FComSession> FEngDesktopSharingCtrl::session()
{
    // The copy is taken under m_refs, so a caller keeps working with one session even if
    // attachSession swaps the member meanwhile.
    Guard refs(m_refs);
    return m_session;
}

FRef<FComSessionPermissionManager> FEngDesktopSharingCtrl::manager()
{
    // Asks the session afresh instead of reading m_manager, which follows only when a state change
    // is handled, so the two can differ for a while.
    FReference<FComSession> s = session();
    return s ? s->PermissionManager() : FRef<FComSessionPermissionManager>();
}

// ---------------------------------------------------------------------------
// Session and manager

void FEngDesktopSharingCtrl::attachSession(FReference<FComSession> next)
{
    FReference<FComSession> previous = session();
    // Attaching the same session again must stop here, or each handler would be subscribed twice
    // and run twice per event. Two nulls also count as equal, so a repeated detach does nothing.
    if (previous.get() == next.get()) {
        CNSDbgLog("DSC session already attached");
        return;
    }
    CNSDbgLog(next ? "DSC attachSession" : "DSC detachSession");
    // The old session is unsubscribed before m_session changes and the new one subscribed after
    // it, so handlers that call session() for an event of the new session find that session in
    // place.
    if (previous) {
        subscribe(*previous, false);
    }
    {
        Guard refs(m_refs);
        m_session = next;
    }
    // A detach ends here and leaves the two flags below as they were; they are cleared when the
    // next session is attached.
    if (!next) {
        return;
    }
    subscribe(*next, true);
    // Cleared without raising ControlledChanged. The next checkControlled compares against false,
    // so it raises the event only if this client is controlled in the new session.
    m_controlled.store(false);
    m_accessAccepted.store(false);
}

void FEngDesktopSharingCtrl::subscribe(FComSession& s, bool add)
{
    // Each lambda makes its delegate only when called, so just the branch taken allocates, and
    // adding and removing cannot drift apart in target or method. The engine's events are switched
    // together with the session's, although the engine itself stays the same.
    auto joined = [this] { return new SessionDelegate<int>(this, &Ctrl::onSessionClientJoined); };
    auto left = [this] { return new SessionDelegate<int>(this, &Ctrl::onSessionClientLeft); };
    auto updated = [this] { return new SessionDelegate<int>(this, &Ctrl::onSessionClientUpdated); };
    auto state = [this] { return new SessionDelegate<FComSession::StateType>(this, &Ctrl::onSessionStateChange); };
    auto added = [this] {
        return new EngineDelegate<FComSessionEngineEventArgs>(this, &Ctrl::Service_OnRemoteStreamAdded);
    };
    auto cursor = [this] {
        return new EngineDelegate<FComSessionEngineShowCursorArgs>(this, &Ctrl::Service_OnShowCursor);
    };
    auto picture = [this] {
        return new EngineDelegate<FComSessionEngineEventArgs>(this, &Ctrl::Service_OnFirstPictureSent);
    };
    if (add) {
        s.ClientJoined.add(joined());
        s.ClientLeft.add(left());
        s.ClientUpdated.add(updated());
        s.StateChange.add(state());
        m_engine->RemoteStreamAdded.add(added());
        m_engine->ShowCursor.add(cursor());
        m_engine->FirstPictureSent.add(picture());
    } else {
        s.ClientJoined.remove(joined());
        s.ClientLeft.remove(left());
        s.ClientUpdated.remove(updated());
        s.StateChange.remove(state());
        m_engine->RemoteStreamAdded.remove(added());
        m_engine->ShowCursor.remove(cursor());
        m_engine->FirstPictureSent.remove(picture());
    }
}

// Unbinds the events but leaves m_manager set, so a later state change that finds the same manager
// returns early and does not bind it again.
void FEngDesktopSharingCtrl::unregisterPermissionManagerEvents()
{
    FRef<FComSessionPermissionManager> bound;
    {
        Guard guard(*this);
        bound = m_manager;
    }
    if (bound) {
        bind(*bound, this, false);
    }
}

// The state value is only logged; any state change serves as the occasion to look at the session's
// manager again. A null session counts as having no manager, which unbinds the previous one.
void FEngDesktopSharingCtrl::onSessionStateChange(FComSession* s, FComSession::StateType& state)
{
    CNSDbgLog("DSC State Changed (%d)", static_cast<int>(state));
    FRef<FComSessionPermissionManager> current = s != nullptr ? s->PermissionManager() : FRef<FComSessionPermissionManager>();
    FRef<FComSessionPermissionManager> previous;
    {
        Guard guard(*this);
        // Comparison and swap share one lock, so if two threads report the same new manager, only
        // the first goes on to bind it.
        if (current.get() == m_manager.get()) {
            return;
        }
        previous = m_manager;
        m_manager = current;
    }
    // The events are changed outside the lock: a handler running on another
    // thread may be waiting for it inside a raise of the same events.
    if (previous) {
        bind(*previous, this, false);
    }
    if (current) {
        bind(*current, this, true);
    }
}

// Subscribed along with the other session events, but an update changes nothing here.
void FEngDesktopSharingCtrl::onSessionClientUpdated(FComSession*, int&) {}

int FEngDesktopSharingCtrl::getRemoteClientCount()
{
    FReference<FComSession> s = session();
    return s ? static_cast<int>(s->RemoteClients().getCount()) : 0;
}

// ---------------------------------------------------------------------------
// The automatic rules

FComSessionPermissionManagerKmo* FEngDesktopSharingCtrl::policy(FRef<FComSessionPermissionManager>& m)
{
    // Gives null for a null manager as well as for one of another kind, so callers need a single
    // check. The raw pointer holds no reference: it is good only while the caller keeps m.
    return dynamic_cast<FComSessionPermissionManagerKmo*>(m.get());
}

// Lists the clients that the settings let control automatically. With client 5 a master and client
// 7 not, the master setting alone gives 5, the setting for all gives 5 and 7, and neither gives an
// empty list.
FList<int> FEngDesktopSharingCtrl::controllerList(FComSession& s)
{
    FList<int> ids;
    FRef<FComSessionPermissionManager> m = s.PermissionManager();
    FComSessionPermissionManagerKmo* kmo = policy(m);
    if (kmo == nullptr) {
        return ids;
    }
    const bool all = kmo->bindableDesktopSharing_AutoControl_All()->Value();
    const bool masters = kmo->bindableDesktopSharing_AutoControl_Master()->Value();
    const FComSession::ClientList clients = s.Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        if (clients[i] && (all || (masters && clients[i]->hasPermission(FComSession::PermissionMaster)))) {
            ids.add(clients[i]->ClientId());
        }
    }
    return ids;
}

void FEngDesktopSharingCtrl::onSessionClientJoined(FComSession*, int& joinedId)
{
    FReference<FComSession> s = session();
    // The rules run only when the join leaves exactly one remote client. A second one makes the
    // count 2 and is ignored, but if all leave and one joins again, the count is 1 and the rules
    // run once more.
    if (!s || getRemoteClientCount() != 1) {
        return;
    }
    FRef<FComSession::Client> local = s->LocalClient();
    FRef<FComSessionPermissionManager> m = s->PermissionManager();
    if (!local || !local->hasPermission(FComSession::PermissionMaster) || !m) {
        return;
    }
    FComSessionPermissionManagerKmo* kmo = policy(m);
    if (kmo == nullptr) {
        return;
    }
    // Read at each use: a handler of the requests may change the settings.
    auto flag = [&](FComSessionPermissionManagerKmo::Bindable (FComSessionPermissionManagerKmo::*which)() const) {
        return (kmo->*which)()->Value();
    };
    using K = FComSessionPermissionManagerKmo;
    const int joined = joinedId;
    if (flag(&K::bindableDesktopSharing_AutoShare_FirstClient)) {
        requestRemoteSharing(joined, false);
        if (flag(&K::bindableDesktopSharing_AutoControl_All) || flag(&K::bindableDesktopSharing_AutoControl_Master)) {
            // Built before the control request goes out, so a handler that changes the settings
            // during the request does not alter this list.
            const FList<int> list = controllerList(*s);
            requestRemoteControlling(joined, false, false);
            setRemoteControllingClients(list);
        }
    }
    // Not an alternative to the block above: with both settings on, one join passes through both,
    // and the list is built again from the settings as they are now.
    if (flag(&K::bindableDesktopSharing_AutoShare_Master)) {
        const FList<int> list = controllerList(*s);
        setRemoteControllingClients(list);
        // An empty list is still handed on above, but control of this client's own desktop is
        // requested only if someone is in it. Sharing starts last, once the controllers are set.
        if (list.getCount() > 0) {
            requestRemoteControlling(s->ClientId(), false, false);
        }
        MySharingActive(true);
    }
}

void FEngDesktopSharingCtrl::onSessionClientLeft(FComSession*, int& clientId)
{
    ViewerObsoleteArgs arg{clientId};
    ViewerObsolete.raise(this, arg);
}

// ---------------------------------------------------------------------------
// Engine events and keys

void FEngDesktopSharingCtrl::Service_OnRemoteStreamAdded(FComSessionEngine*, FComSessionEngineEventArgs& args)
{
    CNSDbgLog("Desktop Remote Added");
    // Declared before the guard so that it is destroyed after the lock is released. If this was
    // the last reference, the old stream's destructor then runs outside m_refs.
    FRef<FComSessionEngineRemoteStream> released;
    Guard refs(m_refs);
    released = m_currentRemote;
    m_currentRemote = args.stream;
}

void FEngDesktopSharingCtrl::Service_OnShowCursor(FComSessionEngine*, FComSessionEngineShowCursorArgs& args)
{
    FReference<FComSession> s = session();
    // The cursor event is passed on only for a client still in the session and allowed by the
    // policy; with a manager of another kind it is dropped.
    if (!s || !s->getClient(args.clientId)) {
        return;
    }
    FRef<FComSessionPermissionManager> m = s->PermissionManager();
    FComSessionPermissionManagerKmo* kmo = policy(m);
    if (kmo == nullptr || !kmo->ShowcursorAllowed(args.clientId)) {
        return;
    }
    ShowCursor.raise(this, args);
}

FRef<FComSessionEngineRemoteStream> FEngDesktopSharingCtrl::keyTarget()
{
    // The returned reference keeps the stream alive while a key is being sent, even if a newly
    // added stream replaces it as the current one.
    Guard refs(m_refs);
    return m_currentRemote;
}

void FEngDesktopSharingCtrl::sendAltTab()
{
    FRef<FComSessionEngineRemoteStream> stream = keyTarget();
    // Permission is asked at each key, since it can change while the stream stays current. Without
    // a stream or permission the key is dropped silently, and the other two special keys follow
    // the same rule.
    if (stream && stream->IsMouseInputAllowed()) {
        stream->SendAltTab();
    }
}

void FEngDesktopSharingCtrl::sendCtrlEsc()
{
    FRef<FComSessionEngineRemoteStream> stream = keyTarget();
    if (stream && stream->IsMouseInputAllowed()) {
        stream->SendCtrlEsc();
    }
}

void FEngDesktopSharingCtrl::sendCtrlAltDel()
{
    FRef<FComSessionEngineRemoteStream> stream = keyTarget();
    if (stream && stream->IsMouseInputAllowed()) {
        stream->SendCtrlAltDel();
    }
}

void FEngDesktopSharingCtrl::checkControlled()
{
    FReference<FComSession> s = session();
    FRef<FComSessionPermissionManager> m = s ? s->PermissionManager() : FRef<FComSessionPermissionManager>();
    // Without a session or manager the last known state is kept and no event is raised.
    if (!m) {
        return;
    }
    const bool sharing = MySharingActive();
    // The permission is looked up only while sharing is active; when it is not, the result is
    // false whatever has been granted.
    const bool controlled =
        sharing && m->getAcceptedOrActive(
                       FComSessionPermissionManager::Key_EveryoneAccessToClient(*m_engine, L"ACCESS", s->ClientId()));
    // The exchange stores the new state and returns the old one, so only a change raises the
    // event. Results of true, true, false after a start at false raise it twice, with true and
    // then false.
    if (m_controlled.exchange(controlled) != controlled) {
        ControlledChangedArg arg{controlled};
        ControlledChanged.raise(this, arg);
    }
}

// ---------------------------------------------------------------------------
// Members for the derived class

FRef<FEngineApplicationFilter> FEngDesktopSharingCtrl::ApplicationFilter()
{
    Guard refs(m_refs);
    return m_filter;
}

void FEngDesktopSharingCtrl::ApplicationFilter(FRef<FEngineApplicationFilter> filter)
{
    Guard refs(m_refs);
    m_filter = filter;
}

FRef<FComSessionEngineStream> FEngDesktopSharingCtrl::LocalStream()
{
    // The local stream is read under the controller's own lock, as m_manager is, whereas the
    // session, the filter and the current remote stream use m_refs.
    Guard guard(*this);
    return m_localStream;
}

FRef<FComSessionEngineRemoteStream> FEngDesktopSharingCtrl::CurrentRemoteStream()
{
    return keyTarget();
}

}  // namespace FSpace
