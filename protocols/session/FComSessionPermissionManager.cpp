/*
 * Stores permissions as boolean states in a session's state map and turns changes of that map back
 * into events. A PermissionKey becomes a map key through StateKey, and the setters and getters
 * pass it to write and read, which do nothing or answer false while no session is bound. Binding
 * swaps in the session and two interfaces on its map, then subscribes, then calls
 * onSessionChanged; release unsubscribes first. Incoming changes are sorted by whether their
 * target is the local participant; session events end in overridable hooks. m_lock guards the
 * references and lists, not calls to session or map.
 */
#include "FComSessionPermissionManager.h"

#include <string_view>
#include <utility>

#include "CNSLog.h"
#include "FComSession.h"
#include "FComSessionService.h"

namespace FSpace {

namespace {

using Key = FComSessionPermissionManager::PermissionKey;

FMStr<wchar_t> textOf(std::wstring_view text)
{
    FMStr<wchar_t> out;
    // A default-constructed view has a null data pointer, so an empty text is not handed to
    // append.
    if (!text.empty()) {
        out.append(text.data(), static_cast<long>(text.size()));
    }
    return out;
}

// Writes the GUID into the object text in the form the text constructor recognises, so that a key
// built from a GUID and one parsed from its text name the same state.
FMStr<wchar_t> guidObject(const FGUID& guid)
{
    FMStr<wchar_t> out;
    out.appendValueOf(L"GUID:");
    const FMStr<wchar_t> text = guid.toString();
    out.append(text.c_str(), text.length());
    return out;
}

// Must equal the literal in guidObject; otherwise a parsed key would keep its object text but
// leave m_guidObject unset.
constexpr std::wstring_view kGuidPrefix = L"GUID:";

// For log lines: the key text, narrowed, cut to a readable length.
std::string logText(const FMStr<wchar_t>& text)
{
    std::string out;
    const long shown = text.length() < 200 ? text.length() : 200;
    for (long i = 0; i < shown; ++i) {
        const wchar_t c = text.c_str()[i];
        // Units outside printable ASCII become '?', so a line break in a peer's name cannot split
        // a log line.
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    if (shown < text.length()) {
        out += "...";
    }
    return out;
}

// Puts the new parent and interfaces in place under the lock; the old ones
// go after it, in this order: the interfaces disconnect, and the old session
// may end, as they go.
template <class Lock, class Session, class Interface>
void exchangeParent(Lock& lock, Session& parent, Interface& writer, Interface& listener, Session newParent,
                    Interface newWriter, Interface newListener)
{
    {
        FLockGuard<Lock> guard(lock);
        // After the swaps the by-value parameters hold the old references, so none of them is
        // released while the lock is held.
        std::swap(parent, newParent);
        std::swap(writer, newWriter);
        std::swap(listener, newListener);
    }
    newWriter = nullptr;
    newListener = nullptr;
    newParent = Session();
}

}  // namespace

// ---------------------------------------------------------------------------
// PermissionKey

Key::PermissionKey(const wchar_t* object, const wchar_t* permission, int target, int accessor)
    : m_strObject(FMStrOf(object)), m_strPermission(FMStrOf(permission)), m_iTarget(target), m_iAccessor(accessor)
{
}

// Parses "OBJECT#PERMISSION", optionally led by "TEMPLATE#" or "DEFAULT#". In
// "DEFAULT#CHAT#ACTIVE" the first part sets m_bDefault and is dropped, then the next "#" splits
// the rest into object "CHAT" and permission "ACTIVE". Without such a lead only the first "#"
// splits: "A#B#C" gives object "A" and permission "B#C". The two ids are not part of the text and
// come from the caller.
Key::PermissionKey(const wchar_t* text, int target, int accessor) : m_iTarget(target), m_iAccessor(accessor)
{
    const std::wstring_view all = text == nullptr ? std::wstring_view() : std::wstring_view(text);
    const size_t hash = all.find(L'#');
    if (hash == std::wstring_view::npos) {
        // No "#": all object, not examined further (a "GUID:" text included).
        m_strObject = textOf(all);
        // The permission stays empty, and Text() still adds the separator, so "CHAT" is written
        // back as "CHAT#".
        return;
    }
    std::wstring_view head = all.substr(0, hash);
    std::wstring_view tail = all.substr(hash + 1);
    if (head == L"TEMPLATE") {
        m_bTemplate = true;
        head = std::wstring_view();
    } else if (head == L"DEFAULT") {
        m_bDefault = true;
        head = std::wstring_view();
    }
    // A text that starts with "#" also gets here: "#A#B" gives the same parts as "A#B".
    // "DEFAULT#CHAT" has no second "#", so its object stays empty and "CHAT" becomes the
    // permission.
    if (head.empty()) {
        const size_t next = tail.find(L'#');
        if (next != std::wstring_view::npos) {
            head = tail.substr(0, next);
            tail = tail.substr(next + 1);
        }
    }
    m_strObject = textOf(head);
    m_strPermission = textOf(tail);
    if (head.substr(0, kGuidPrefix.size()) == kGuidPrefix) {
        m_guidObject = FGUID(FStrToken<wchar_t>(head.data() + kGuidPrefix.size(),
                                                static_cast<long>(head.size() - kGuidPrefix.size())));
    }
}

Key::PermissionKey(const FComSessionService& service, const wchar_t* permission, int target, int accessor)
    : PermissionKey(service.Guid(), permission, target, accessor)
{
}

Key::PermissionKey(const FGUID& guid, const wchar_t* permission, int target, int accessor)
    : m_strObject(guidObject(guid)),
      m_strPermission(FMStrOf(permission)),
      m_iTarget(target),
      m_iAccessor(accessor),
      m_guidObject(guid)
{
}

// Writes the form the text constructor reads. The 10 extra units cover the longer lead,
// "TEMPLATE#" with 9, and the separator with 1.
FMStr<wchar_t> Key::Text() const
{
    FMStr<wchar_t> out(m_strObject.length() + m_strPermission.length() + 10);
    if (m_bTemplate) {
        out.appendValueOf(L"TEMPLATE#");
    } else if (m_bDefault) {
        out.appendValueOf(L"DEFAULT#");
    }
    out.append(m_strObject.c_str(), m_strObject.length());
    out.append(L"#", 1);
    out.append(m_strPermission.c_str(), m_strPermission.length());
    return out;
}

// The accessor goes first and the target second, the reverse of the PermissionKey constructors;
// StateMap_Change swaps them back when it rebuilds a key. The lead is part of the name, so a
// default and its live permission are separate states.
FComSessionStateKey Key::StateKey() const
{
    return FComSessionStateKey(Text(), m_iAccessor, m_iTarget);
}

// Accessor 0 stands for everyone: client 5 gives a state key with accessor 0 and target 5.
Key FComSessionPermissionManager::Key_EveryoneAccessToClient(const FComSessionService& service,
                                                             const wchar_t* permission, int client)
{
    return Key(service, permission, client, 0);
}

Key FComSessionPermissionManager::Key_EveryoneAccessToClient(const FGUID& guid, const wchar_t* permission,
                                                             int client)
{
    return Key(guid, permission, client, 0);
}

// The mirror image, with target 0 for the session: client 5 gives accessor 5 and target 0.
Key FComSessionPermissionManager::Key_ClientAccessToSession(const wchar_t* object, const wchar_t* permission,
                                                            int client)
{
    return Key(object, permission, 0, client);
}

Key FComSessionPermissionManager::Key_ClientAccessToSession(const FComSessionService& service,
                                                            const wchar_t* permission, int client)
{
    return Key(service, permission, 0, client);
}

Key FComSessionPermissionManager::Key_ClientAccessToSession(const FGUID& guid, const wchar_t* permission, int client)
{
    return Key(guid, permission, 0, client);
}

// ---------------------------------------------------------------------------
// Life and binding

FComSessionPermissionManager::FComSessionPermissionManager() = default;

// Takes nothing from the source, so clone() yields a manager with its own reference count, no
// session and empty lists; it must be bound with setParentSession before its states mean anything.
FComSessionPermissionManager::FComSessionPermissionManager(const FComSessionPermissionManager&)
    : TFReferenceable<TFRefCounter<int>>()
{
}

// Any subclass part is already gone here. Unsubscribing comes before the lists are emptied, so
// that no handler is still registered when the members go.
FComSessionPermissionManager::~FComSessionPermissionManager()
{
    FComSessionPermissionManager::releaseParentSession();
    Guard guard(m_lock);
    m_lstDefaults.removeAll();
    m_lstAutoActive.removeAll();
}

// Ends the subscriptions but keeps the references, so read and write still work afterwards. The
// pair is taken under the lock and used after it, because removing handlers calls into the session
// and the map.
void FComSessionPermissionManager::stopEvents()
{
    FReference<FComSession> session;
    InterfaceRef listener;
    {
        Guard guard(m_lock);
        session = m_refParent;
        listener = m_refStateListener;
    }
    unbind(session, listener);
}

FComSessionPermissionManager* FComSessionPermissionManager::clone() const
{
    return new FComSessionPermissionManager(*this);
}

void FComSessionPermissionManager::unbind(const FReference<FComSession>& session, const InterfaceRef& listener)
{
    using Self = FComSessionPermissionManager;
    // Each new delegate names the same object and method as the one setParentSession added. The
    // two sets must stay in step, or a handler would remain registered after release.
    if (session) {
        session->SessionSlotUpdate.remove(
            new FComSession::SessionSlotUpdateDelegate<Self>(this, &Self::Session_SlotUpdate));
        session->ClientJoined.remove(new FComSession::ClientJoinedDelegate<Self>(this, &Self::Session_ClientJoined));
        session->ClientUpdated.remove(
            new FComSession::ClientUpdatedDelegate<Self>(this, &Self::Session_ClientUpdated));
        session->UserLoginReply.remove(
            new FComSession::UserLoginReplyDelegate<Self>(this, &Self::Session_onLoginReply));
    }
    if (listener) {
        listener->Created.remove(new FComSessionStateInterfaceExDelegate<Self>(this, &Self::StateMap_Create));
        listener->Removed.remove(new FComSessionStateInterfaceExDelegate<Self>(this, &Self::StateMap_Remove));
        listener->Changed.remove(new FComSessionStateInterfaceExDelegateEvent<Self>(this, &Self::StateMap_Change));
    }
}

void FComSessionPermissionManager::setParentSession(FReference<FComSession> session)
{
    using Self = FComSessionPermissionManager;
    // A null session leaves the present binding as it is; releaseParentSession is the way to
    // unbind.
    if (!session) {
        CNSLog("PermissionManager: setParentSession without a session ignored");
        return;
    }
    // A second binding first lets go of the first: otherwise every event
    // would come twice, and the old session would call a freed manager.
    stopEvents();

    // Two interfaces on one map: the writer supplies the id that write and read use, the listener
    // carries the event handlers and serves the copying of defaults.
    InterfaceRef writer(new FComSessionStateInterfaceEx(session->StateMap()));
    InterfaceRef listener(new FComSessionStateInterfaceEx(session->StateMap()));
    exchangeParent(m_lock, m_refParent, m_refStateWriter, m_refStateListener, session, writer, listener);

    // Subscribing follows the exchange, so that a handler called at once already finds the new
    // session and writer. onSessionChanged comes last, when the whole binding is in place.
    listener->Created.add(new FComSessionStateInterfaceExDelegate<Self>(this, &Self::StateMap_Create));
    listener->Removed.add(new FComSessionStateInterfaceExDelegate<Self>(this, &Self::StateMap_Remove));
    listener->Changed.add(new FComSessionStateInterfaceExDelegateEvent<Self>(this, &Self::StateMap_Change));
    session->SessionSlotUpdate.add(new FComSession::SessionSlotUpdateDelegate<Self>(this, &Self::Session_SlotUpdate));
    session->ClientJoined.add(new FComSession::ClientJoinedDelegate<Self>(this, &Self::Session_ClientJoined));
    session->ClientUpdated.add(new FComSession::ClientUpdatedDelegate<Self>(this, &Self::Session_ClientUpdated));
    session->UserLoginReply.add(new FComSession::UserLoginReplyDelegate<Self>(this, &Self::Session_onLoginReply));
    onSessionChanged();
}

// stopEvents must come first: it takes the session and listener from the members that the exchange
// then clears.
void FComSessionPermissionManager::releaseParentSession()
{
    stopEvents();
    exchangeParent(m_lock, m_refParent, m_refStateWriter, m_refStateListener, FReference<FComSession>(),
                   InterfaceRef(), InterfaceRef());
}

// The returned counted reference keeps the session alive for the caller even if another thread
// rebinds meanwhile, so the lock need not be held during use.
FReference<FComSession> FComSessionPermissionManager::ParentSession() const
{
    Guard guard(m_lock);
    return m_refParent;
}

FComSessionPermissionManager::InterfaceRef FComSessionPermissionManager::Writer() const
{
    Guard guard(m_lock);
    return m_refStateWriter;
}

FComSessionPermissionManager::InterfaceRef FComSessionPermissionManager::Listener() const
{
    Guard guard(m_lock);
    return m_refStateListener;
}

// ---------------------------------------------------------------------------
// States

void FComSessionPermissionManager::write(const PermissionKey& key, int state, bool value)
{
    // A counted copy: a concurrent rebinding cannot free it under us.
    const InterfaceRef writer = Writer();
    // While unbound the write is dropped, and callers such as setAccepted get no sign of it.
    if (!writer || !writer->Map()) {
        return;
    }
    writer->Map()->set(writer->Id(), key.StateKey(), state, value);
}

// False means either that the state is not set or that no session is bound; the caller cannot tell
// which.
bool FComSessionPermissionManager::read(const PermissionKey& key, int state) const
{
    const InterfaceRef writer = Writer();
    if (!writer || !writer->Map()) {
        return false;
    }
    return writer->Map()->get(writer->Id(), key.StateKey(), state);
}

void FComSessionPermissionManager::request(const PermissionKey& key)
{
    write(key, StateRequested, true);
}

void FComSessionPermissionManager::cancelRequest(const PermissionKey& key)
{
    write(key, StateRequested, false);
}

// An earlier rejection is cleared for either value of flag, so withdrawing an acceptance does not
// count as a rejection.
void FComSessionPermissionManager::setAccepted(const PermissionKey& key, bool flag)
{
    write(key, StateAccepted, flag);
    write(key, StateRejected, false);
}

// Moves the key on from accepted to active. Accepted is cleared first, so this method does not
// leave both set; a caller to whom either will do asks getAcceptedOrActive.
void FComSessionPermissionManager::setActive(const PermissionKey& key)
{
    write(key, StateAccepted, false);
    write(key, StateActive, true);
}

// Touches active only. After setActive, which cleared accepted, the key ends with neither state;
// after the automatic activation in StateMap_Change, accepted is still set.
void FComSessionPermissionManager::setInactive(const PermissionKey& key)
{
    write(key, StateActive, false);
}

void FComSessionPermissionManager::clearAlways(const PermissionKey& key)
{
    write(key, StateAlways, false);
}

bool FComSessionPermissionManager::getRequested(const PermissionKey& key) const
{
    return read(key, StateRequested);
}

bool FComSessionPermissionManager::getAccepted(const PermissionKey& key) const
{
    return read(key, StateAccepted);
}

bool FComSessionPermissionManager::getActive(const PermissionKey& key) const
{
    return read(key, StateActive);
}

bool FComSessionPermissionManager::getAcceptedOrActive(const PermissionKey& key) const
{
    return getActive(key) || getAccepted(key);
}

// ---------------------------------------------------------------------------
// Events

void FComSessionPermissionManager::onClientJoined(int) {}
void FComSessionPermissionManager::onSettingChanged(SettingsArgs&) {}
void FComSessionPermissionManager::onSessionChanged() {}
// A participant update counts as a session change unless overridden, so a subclass that overrides
// just onSessionChanged is told of both.
void FComSessionPermissionManager::onClientUpdated(FComSession&) { onSessionChanged(); }
void FComSessionPermissionManager::onLoginReply(FComSessionUserLoginReplyArg&) {}

void FComSessionPermissionManager::addAutoActive(const PermissionKey& key)
{
    Guard guard(m_lock);
    m_lstAutoActive.add(key);
}

// kind says which id the participant takes in the copied key: 0 the accessor, 1 the target. It is
// not checked here; another value makes CopyAndApplyDefaults stop with a log line.
void FComSessionPermissionManager::addDefault(const PermissionKey& key, int kind)
{
    Guard guard(m_lock);
    m_lstDefaults.add(Default{key, kind});
}

bool FComSessionPermissionManager::isLocal(int target) const
{
    const FReference<FComSession> session = ParentSession();
    const int local = session ? session->ClientId() : 0;
    // Before the session knows its own id, the session's keys count as ours.
    return target == local;
}

// The ids are ignored, so one entry covers its object and permission for every participant.
bool FComSessionPermissionManager::AutoActive(const PermissionKey& key) const
{
    Guard guard(m_lock);
    for (long i = 0; i < m_lstAutoActive.getCount(); ++i) {
        const PermissionKey& entry = m_lstAutoActive[i];
        if (sameStateText(entry.m_strObject, key.m_strObject) &&
            sameStateText(entry.m_strPermission, key.m_strPermission)) {
            return true;
        }
    }
    return false;
}

void FComSessionPermissionManager::StateMap_Create(FComSessionStateInterfaceEx*, FComSessionStateKey&) {}

void FComSessionPermissionManager::StateMap_Remove(FComSessionStateInterfaceEx*, FComSessionStateKey&) {}

// Picks the event by the state and by whether the key's target is the local participant. The
// automatic follow-ups, active after accepted and the reset of rejected, are written after the
// event is raised, so its handlers run before the state moves on.
void FComSessionPermissionManager::StateMap_Change(FComSessionStateInterfaceEx*, FComSessionStateInterfaceExArg& change)
{
    // The state key holds the accessor first and the target second.
    const FMStr<wchar_t>& name = change.Key.Name();
    PermissionArgs args;
    // The text up to its first zero unit: a peer's name may hold more.
    args.Key = PermissionKey(name.c_str(), change.Key.Second(), change.Key.First());
    // Such keys are sources for CopyAndApplyDefaults; the live permission is the key without the
    // lead, which that copy writes.
    if (args.Key.m_bTemplate || args.Key.m_bDefault) {
        return;
    }
    args.bValue = change.bValue;
    switch (change.iState) {
    case StateRequested:
    case StateAccepted:
    case StateRejected:
    case StateActive:
        // Events number the states one lower than the map does.
        args.iState = change.iState - 1;
        break;
    // This state is stored and copied with the defaults but raises no event.
    case StateAlways:
        return;
    default:
        CNSLog("PermissionManager: change of unknown state %d of \"%s\" (%d, %d) ignored", change.iState,
               logText(name).c_str(), change.Key.First(), change.Key.Second());
        return;
    }
    const bool local = isLocal(args.Key.m_iTarget);
    switch (change.iState) {
    case StateRequested:
        // A new request aimed at the local participant raises two events: Requested with
        // bOwnRequest set, then ClientRequestedChanged with it cleared again. A withdrawn request
        // raises the second alone.
        if (local && args.bValue) {
            args.bOwnRequest = true;
            Requested.raise(this, args);
            args.bOwnRequest = false;
        }
        ClientRequestedChanged.raise(this, args);
        break;
    case StateAccepted:
        if (local) {
            Accepted.raise(this, args);
        } else {
            ClientAccepted.raise(this, args);
        }
        // Permissions registered with addAutoActive need no separate activation. Unlike setActive,
        // this leaves accepted set.
        if (args.bValue && AutoActive(args.Key)) {
            write(args.Key, StateActive, true);
        }
        break;
    case StateActive:
        if (args.bValue && local) {
            ActiveChanged.raise(this, args);
        } else {
            ClientActiveChanged.raise(this, args);
        }
        break;
    case StateRejected:
        // A one-shot signal: announced, then set back.
        if (args.bValue) {
            ClientRejected.raise(this, args);
            // If this reset is reported back as a change, bValue is false and nothing more is
            // raised or written, so the signal cannot loop.
            write(args.Key, StateRejected, false);
        }
        break;
    default:
        break;
    }
}

// Stops at the first participant whose copy fails, leaving the later ones unvisited. Without a
// session there is nothing to copy, which counts as success.
bool FComSessionPermissionManager::CopyAndApplyDefaults()
{
    const FReference<FComSession> session = ParentSession();
    if (!session) {
        return true;
    }
    const FList<FRef<FComSession::Client>> clients = session->RemoteClients();
    for (long i = 0; i < clients.getCount(); ++i) {
        if (clients[i] && !CopyAndApplyDefaults(clients[i]->ClientId())) {
            return false;
        }
    }
    return true;
}

// Gives one participant its own copy of the registered defaults. For client 5, an entry of kind 0
// becomes a key with accessor 5 and target 0, and one of kind 1 a key with accessor 0 and target
// 5. The result is false only for an unknown kind; an unbound manager or an empty list gives true.
bool FComSessionPermissionManager::CopyAndApplyDefaults(int client)
{
    FList<Default> defaults;
    {
        Guard guard(m_lock);
        // The list is taken under the lock and walked after it, since the loop calls into the map
        // and write takes the same lock through Writer().
        defaults = m_lstDefaults;
    }
    const InterfaceRef listener = Listener();
    if (!listener || !listener->Map() || defaults.getCount() == 0) {
        return true;
    }
    static constexpr int kCopied[] = {StateAccepted, StateAlways, StateActive};
    // Runs from the last entry added to the first. As existing values are kept, when two entries
    // lead to the same key the later one gets to write first.
    for (long i = defaults.getCount() - 1; i >= 0; --i) {
        const Default& entry = defaults[i];
        const FComSessionStateKey source = entry.Key.StateKey();
        bool values[3];
        for (int s = 0; s < 3; ++s) {
            values[s] = listener->Map()->get(listener->Id(), source, kCopied[s]);
        }
        PermissionKey own(entry.Key);
        // Without the flags the text loses its "DEFAULT#" or "TEMPLATE#" lead, so the copy becomes
        // the live permission and StateMap_Change no longer skips it.
        own.m_bTemplate = false;
        own.m_bDefault = false;
        if (entry.iKind == 0) {
            own.m_iTarget = 0;
            own.m_iAccessor = client;
        } else if (entry.iKind == 1) {
            own.m_iTarget = client;
            own.m_iAccessor = 0;
        } else {
            CNSLog("PermissionManager: default \"%s\" (%d, %d) of unknown kind %d ends the copy for client %d",
                   logText(entry.Key.Text()).c_str(), entry.Key.m_iAccessor, entry.Key.m_iTarget, entry.iKind,
                   client);
            // Entries nearer the end of the list have already been written and stay so.
            return false;
        }
        const FComSessionStateKey target = own.StateKey();
        for (int s = 0; s < 3; ++s) {
            // Each of the three states is checked by itself and filled in only where it has no
            // value yet. This lets Session_ClientJoined run the copy over all remote participants
            // at each join without undoing what was decided for those already there.
            if (!listener->hasValue(target, kCopied[s])) {
                write(own, kCopied[s], values[s]);
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Settings

namespace {

constexpr std::wstring_view kSettingPrefix = L"SETTING_";

// The result must match what Session_SlotUpdate takes apart: kSettingPrefix, then "BOOL_", then
// the setting's name. The 14 extra units cover the 13 of the lead and one more.
FMStr<wchar_t> boolSettingSlot(const FMStr<wchar_t>& name)
{
    FMStr<wchar_t> out(name.length() + 14);
    out.appendValueOf(L"SETTING_BOOL_");
    out.append(name.c_str(), name.length());
    return out;
}

}  // namespace

// The participant's own slot wins over the session-wide one, which is kept under client 0, and
// false is the last resort. With true stored session-wide, client 7 reads true until its own slot
// holds false. Here client 0 asks for the local participant, not for the session-wide value.
bool FComSessionPermissionManager::getSettingBool(const FMStr<wchar_t>& name, int client) const
{
    const FReference<FComSession> session = ParentSession();
    if (!session) {
        return false;
    }
    if (client == 0) {
        client = session->ClientId();
    }
    const FMStr<wchar_t> slot = boolSettingSlot(name);
    const bool sessionWide = session->getSlotData(FComSessionSlotKey(slot.c_str(), 0), false);
    return session->getSlotData(FComSessionSlotKey(slot.c_str(), client), sessionWide);
}

// Client 0 is not replaced by the local id as in getSettingBool: it writes the session-wide value,
// which applies to each participant without a slot of its own.
void FComSessionPermissionManager::setSettingBool(const FMStr<wchar_t>& name, int client, bool value)
{
    const FReference<FComSession> session = ParentSession();
    if (!session) {
        return;
    }
    const FMStr<wchar_t> slot = boolSettingSlot(name);
    session->setSlotData(FComSessionSlotKey(slot.c_str(), client), value);
}

void FComSessionPermissionManager::Session_SlotUpdate(FComSession* session, FComSessionSlotKey& key)
{
    // name and rest below are views into this string, so it must live until the end of the method.
    const FGStr<wchar_t> full = key.Name();
    const std::wstring_view name = full.str() == nullptr ? std::wstring_view() : std::wstring_view(full.str());
    // substr cuts at the end of a shorter name, so a name of fewer units than the prefix simply
    // fails the comparison.
    if (session == nullptr || name.substr(0, kSettingPrefix.size()) != kSettingPrefix) {
        return;
    }
    const std::wstring_view rest = name.substr(kSettingPrefix.size());
    SettingsArgs args;
    args.iClientId = key.ClientId();
    const FComSessionSlotKey slot(full.str(), key.ClientId());
    // Drops the type word from the name: for "SETTING_BOOL_X", rest is "BOOL_X" and strName
    // becomes "X".
    auto named = [&args, &rest](std::wstring_view word) {
        args.strName = FGStr<wchar_t>(FStrToken<wchar_t>(rest.data() + word.size(), static_cast<long>(rest.size() - word.size())));
    };
    if (rest.substr(0, 5) == L"BOOL_") {
        args.iType = 0;
        named(L"BOOL_");
        // The event brings only the key, so the value is read back from the session; false, 0 or
        // an empty text stands in when the slot holds none.
        args.bValue = session->getSlotData(slot, false);
    } else if (rest.substr(0, 4) == L"INT_") {
        args.iType = 1;
        named(L"INT_");
        args.iValue = session->getSlotData(slot, 0);
    } else if (rest.substr(0, 4) == L"STR_") {
        args.iType = 2;
        named(L"STR_");
        args.strValue = FGStr<wchar_t>(FStrToken<wchar_t>(session->getSlotData(slot, FMStr<wchar_t>())));
    } else {
        FMStr<wchar_t> shown;
        shown.append(name.data(), static_cast<long>(name.size()));
        CNSLog("PermissionManager: setting slot \"%s\" of client %d has no known type, ignored",
               logText(shown).c_str(), key.ClientId());
        return;
    }
    onSettingChanged(args);
}

// The defaults are written before the hook runs, so a subclass finds them in place. An entry of
// unknown kind ends the copy, and then the hook is not called.
void FComSessionPermissionManager::Session_ClientJoined(FComSession*, int& client)
{
    if (CopyAndApplyDefaults()) {
        onClientJoined(client);
    }
}

// onClientUpdated needs a session reference, so an event without one goes straight to
// onSessionChanged, where the base version of onClientUpdated leads as well.
void FComSessionPermissionManager::Session_ClientUpdated(FComSession* session, int&)
{
    if (session != nullptr) {
        onClientUpdated(*session);
    } else {
        onSessionChanged();
    }
}

void FComSessionPermissionManager::Session_onLoginReply(FComSession*, FComSessionUserLoginReplyArg& reply)
{
    onLoginReply(reply);
}

}  // namespace FSpace
