// The desktop-sharing controller's requests and its handler of permission
// changes: the local stream, viewer requests, session-log entries and the
// local user's consent.

#include <cstring>
#include <cwchar>
#include <string>

#include "CNSLog.h"
#include "FComSessionPermissionKmo.h"
#include "FEngDesktopSharingCtrl.h"

namespace FSpace {

namespace {

using Manager = FComSessionPermissionManager;
using Kmo = FComSessionPermissionManagerKmo;

// Sharing is one right per sharing client: the client is the target and the accessor stays 0,
// which stands for everyone. The events and acceptedByLocalUser tell whose desktop is meant by
// that target.
Manager::PermissionKey shareKey(const FComSessionEngine& engine, int client)
{
    return Manager::Key_EveryoneAccessToClient(engine, L"SHAREDESKTOP", client);
}
// Shaped like the sharing key: the target is the client whose desktop is opened to control. Who
// may do the controlling is not part of this key; that is what controlKey is for.
Manager::PermissionKey accessKey(const FComSessionEngine& engine, int client)
{
    return Manager::Key_EveryoneAccessToClient(engine, L"ACCESS", client);
}
// Here the client is the accessor and the target is the session, 0. controlChanged relies on this
// when it takes the controller from m_iAccessor and passes over keys with another target.
Manager::PermissionKey controlKey(const FComSessionEngine& engine, int client)
{
    return Manager::Key_ClientAccessToSession(engine, L"CONTROL", client);
}

// The participants that hold CONTROL now become the accepted controllers.
void acceptCurrentControllers(FComSessionEngine& engine, FComSession& s, Manager& m)
{
    // Works on the list as Clients() returned it, so entries are checked for null before use.
    // Controllers accepted earlier stay accepted, because this adds to the engine's set and does
    // not replace it.
    const FComSession::ClientList clients = s.Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        if (clients[i] && m.getAcceptedOrActive(controlKey(engine, clients[i]->ClientId()))) {
            engine.addAcceptedController(clients[i]->ClientId());
        }
    }
}

// The member pointer picks the setting to read. With a manager that has no such settings the
// answer is false, so the callers take the path that asks for confirmation.
bool flag(Manager& m, Kmo::Bindable (Kmo::*which)() const)
{
    Kmo* kmo = dynamic_cast<Kmo*>(&m);
    return kmo != nullptr && (kmo->*which)()->Value();
}

bool same(const FMStr<wchar_t>& text, const wchar_t* other)
{
    return std::wcscmp(text.c_str(), other) == 0;
}

// Keeps the low byte of each character, which is enough for the debug log but loses information:
// U+0141 becomes 0x41, the letter A. Do not compare or store the result as a name.
std::string narrow(const FMStr<wchar_t>& text)
{
    std::string out;
    for (long i = 0; i < text.length(); ++i) {
        out.push_back(static_cast<char>(text.c_str()[i] & 0xFF));
    }
    return out;
}

// The permission states of PermissionArgs::iState.
constexpr int kRequested = 0;
// Accepted and active are separate states of one key, and getAcceptedOrActive is true for either.
// An event with accepted false therefore does not prove that the grant is gone.
constexpr int kAccepted = 1;
constexpr int kRejected = 2;
constexpr int kActive = 3;

}  // namespace

// ---------------------------------------------------------------------------
// Requests

bool FEngDesktopSharingCtrl::requestApplies(const Key& key, bool stop, FReference<FComSession>& s,
                                            FRef<FComSessionPermissionManager>& m)
{
    // Both references are outputs and are set even when the answer is false. A true answer means
    // that they can be used without another check.
    s = session();
    m = s ? s->PermissionManager() : FRef<Manager>();
    if (!m) {
        return false;
    }
    // Starting needs neither granted nor requested, stopping either.
    const bool present = m->getAcceptedOrActive(key) || m->getRequested(key);
    if (present != stop) {
        return false;
    }
    // All three states are cleared because each of them alone makes the key count as present. If
    // one were left, a later start would be refused as already under way.
    if (stop) {
        m->cancelRequest(key);
        m->setInactive(key);
        m->setAccepted(key, false);
    }
    return true;
}

void FEngDesktopSharingCtrl::requestRemoteSharing(int clientId, bool stop)
{
    FReference<FComSession> s;
    FRef<Manager> m;
    const Manager::PermissionKey key = shareKey(*m_engine, clientId);
    // The consent ends before the grant does, so that no event finds it.
    const bool own = session() && clientId == session()->ClientId();
    if (stop && own) {
        m_engine->SharingConsent(false);
    }
    // The call comes first in the condition because it is what carries out a stop. After that a
    // stop has nothing left to do, and a start goes on only when the key was neither granted nor
    // requested.
    if (!requestApplies(key, stop, s, m) || stop) {
        return;
    }
    if (own) {
        // The mark has to stand before the request or grant below: the resulting event runs
        // shareDesktopChanged, which withdraws a grant it finds without consent. Setting it after
        // requestApplies means that a refused start leaves the mark as it was.
        m_engine->SharingConsent(true);
    }
    FRef<FComSession::Client> client = s->getClient(clientId);
    // Without the client's entry its role is unknown, so neither confirmation setting can be
    // applied and the request is put to the other side.
    if (!client) {
        m->request(key);
        return;
    }
    // The role of the client that is to share picks the setting, not the role of the one asking.
    // For a client with PermissionMaster the FromMaster setting decides, for any other the
    // FromClient one.
    const bool noConfirmation = client->hasPermission(FComSession::PermissionMaster)
                                    ? flag(*m, &Kmo::bindableDesktopSharing_NoConfirmation_FromMaster)
                                    : flag(*m, &Kmo::bindableDesktopSharing_NoConfirmation_FromClient);
    if (!noConfirmation) {
        m->request(key);
    } else if (!client->ViewerOnly()) {
        m->setAccepted(key, true);
    }
}

void FEngDesktopSharingCtrl::requestRemoteControlling(int clientId, bool stop, bool clearAlways)
{
    FReference<FComSession> s;
    FRef<Manager> m;
    const Manager::PermissionKey key = accessKey(*m_engine, clientId);
    const bool own = session() && clientId == session()->ClientId();
    if (stop && own) {
        // Done before the key is examined, so the consent ends even when there is neither a grant
        // nor a request left to stop.
        m_engine->ControlConsent(false);
    }
    if (!requestApplies(key, stop, s, m)) {
        return;
    }
    if (stop) {
        // requestApplies has already cancelled the request and cleared the grant here. What
        // remains is the stored "always" answer, which is dropped when the caller asks for it.
        if (clearAlways) {
            m->clearAlways(key);
        }
        return;
    }
    if (own) {
        // Opening the own desktop needs no request. Consent and controllers are recorded before
        // setActive, since its events arrive on this thread and localAccessChanged would withdraw
        // a grant that has no backing.
        m_engine->ControlConsent(true);
        acceptCurrentControllers(*m_engine, *s, *m);
        m->setActive(key);
        return;
    }
    FRef<FComSession::Client> client = s->getClient(clientId);
    if (!client) {
        m->request(key);
        return;
    }
    const bool noConfirmation = client->hasPermission(FComSession::PermissionMaster)
                                    ? flag(*m, &Kmo::bindableDesktopSharing_Control_NoConfirmation_FromMaster)
                                    : flag(*m, &Kmo::bindableDesktopSharing_Control_NoConfirmation_FromClient);
    if (noConfirmation) {
        m->setAccepted(key, true);
    } else {
        m->request(key);
    }
}

// The list is the complete new set, not an addition. With participants 3, 5 and 8 and the list
// {5}, participant 5 is granted control while 3 and 8 lose it; an empty list takes control from
// every participant.
void FEngDesktopSharingCtrl::setRemoteControllingClients(const FList<int>& clientIds)
{
    FReference<FComSession> s = session();
    FRef<Manager> m = s ? s->PermissionManager() : FRef<Manager>();
    if (!m) {
        return;
    }
    // This process's choice: accepted before the grants go out, so that
    // their events find it.
    m_engine->AcceptedControllers(clientIds);
    const FComSession::ClientList clients = s->Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        if (!clients[i]) {
            continue;
        }
        const int id = clients[i]->ClientId();
        const Manager::PermissionKey key = controlKey(*m_engine, id);
        bool listed = false;
        for (long j = 0; j < clientIds.getCount() && !listed; ++j) {
            listed = clientIds[j] == id;
        }
        if (listed) {
            m->setAccepted(key, true);
        } else {
            // Both states are cleared, as a participant that was made active without being
            // accepted would otherwise keep control.
            m->setInactive(key);
            m->setAccepted(key, false);
        }
    }
}

void FEngDesktopSharingCtrl::MySharingActive(bool on)
{
    FReference<FComSession> s = session();
    FRef<Manager> m = s ? s->PermissionManager() : FRef<Manager>();
    if (!m) {
        return;
    }
    const Manager::PermissionKey key = shareKey(*m_engine, s->ClientId());
    if (on) {
        // Recorded before the grant or request so that the event it causes finds the consent.
        // Unlike requestRemoteSharing, this path does not first check whether the key is already
        // granted or requested.
        m_engine->SharingConsent(true);
        FRef<FComSession::Client> local = s->LocalClient();
        const bool noConfirmation = local && local->hasPermission(FComSession::PermissionMaster)
                                        ? flag(*m, &Kmo::bindableDesktopSharing_NoConfirmation_FromMaster)
                                        : flag(*m, &Kmo::bindableDesktopSharing_NoConfirmation_FromClient);
        if (noConfirmation) {
            m->setAccepted(key, true);
        } else {
            m->request(key);
        }
        return;
    }
    // The mark goes first, so an event raised by the changes below cannot find consent for a grant
    // that is ending. shareDesktopChanged also comes through here to withdraw a grant without
    // backing.
    m_engine->SharingConsent(false);
    m->setAccepted(key, false);
    m->cancelRequest(key);
    m->setAccepted(key, false);
    m->setInactive(key);
}

// True for a grant alone. A request that still waits for its answer counts in
// MySharingActiveOrRequested but not here.
bool FEngDesktopSharingCtrl::MySharingActive()
{
    FReference<FComSession> s = session();
    FRef<Manager> m = s ? s->PermissionManager() : FRef<Manager>();
    return m && m->getAcceptedOrActive(shareKey(*m_engine, s->ClientId()));
}

// PermissionMap_Handler compares this value between events, so MySharingChanged is already raised
// when the request goes out and not again when it is accepted.
bool FEngDesktopSharingCtrl::MySharingActiveOrRequested()
{
    FReference<FComSession> s = session();
    FRef<Manager> m = s ? s->PermissionManager() : FRef<Manager>();
    if (!m) {
        return false;
    }
    const Manager::PermissionKey key = shareKey(*m_engine, s->ClientId());
    return m->getAcceptedOrActive(key) || m->getRequested(key);
}

void FEngDesktopSharingCtrl::applyPermissionsAndContext()
{
    FRef<FComSessionEngineStream> local;
    {
        Guard guard(*this);
        local = m_localStream;
    }
    ZoomPossibleArgs arg;
    ZoomPossible.raise(this, arg);
}

// Only records consent; the grant comes later as a permission event, which shareDesktopChanged or
// localAccessChanged then checks against the mark. Without a session there is no own id to compare
// with, and nothing is recorded.
void FEngDesktopSharingCtrl::acceptedByLocalUser(const FComSessionStateKey& stateKey)
{
    FReference<FComSession> s = session();
    if (!s) {
        return;
    }
    // The state key names the accessor first and the target second.
    const Manager::PermissionKey key(stateKey.Name().c_str(), stateKey.Second(), stateKey.First());
    if (!(key.m_guidObject == FComSessionEngine::EngineGUID()) || key.m_iTarget != s->ClientId() ||
        key.m_iAccessor != 0 || key.m_bTemplate || key.m_bDefault) {
        // A key for another object, another client's desktop, a single accessor, a template or a
        // default leaves the marks alone. Accepting such a request must not count as consent to
        // show or open this desktop.
        return;
    }
    if (same(key.m_strPermission, L"SHAREDESKTOP")) {
        m_engine->SharingConsent(true);
    } else if (same(key.m_strPermission, L"ACCESS")) {
        m_engine->ControlConsent(true);
        // The request names no controller: the user accepts the one that
        // holds control as it is asked.
        FRef<Manager> m = s->PermissionManager();
        if (m) {
            acceptCurrentControllers(*m_engine, *s, *m);
        }
    }
}

// ---------------------------------------------------------------------------
// Permission changes

bool FEngDesktopSharingCtrl::consentBacked(bool sharing)
{
    // A registered handler counts as backing even without the mark. For sharing it gets its say
    // afterwards, when createStream raises BeforeShareControl.
    const bool mark = sharing ? m_engine->SharingConsent() : m_engine->ControlConsent();
    return mark || m_engine->BeforeShareControl.hasHandlers();
}

void FEngDesktopSharingCtrl::logChange(FComSession& s, const PermissionArgs& args)
{
    const Manager::PermissionKey& key = args.Key;
    // Entries are written for keys that target this client, so changes to another participant's
    // desktop add nothing to the log from here.
    if (key.m_iTarget != s.ClientId() || key.m_strPermission.length() == 0) {
        return;
    }
    const wchar_t* message = nullptr;
    bool own = false;
    const bool share = same(key.m_strPermission, L"SHAREDESKTOP");
    const bool access = same(key.m_strPermission, L"ACCESS");
    // Only a change from accepted ends control.
    const bool wasAccepted =
        access && args.iState == kAccepted ? m_accessAccepted.exchange(args.bValue) : false;
    if (share || access) {
        if (args.iState == kRequested && args.bValue && args.bOwnRequest) {
            message = share ? L"LOG_DESKTOP_SHARING_REQUESTED" : L"LOG_DESKTOP_CONTROLLING_REQUESTED";
            own = true;
        } else if (args.iState == kAccepted && args.bValue) {
            message = share ? L"LOG_DESKTOP_SHARING_ACCEPTED" : L"LOG_DESKTOP_CONTROLLING_ACCEPTED";
        } else if (args.iState == kAccepted && !args.bValue) {
            // An access right entered as not accepted (as a control grant
            // does) ends no sharing: only the sharing right's own change does.
            if (access && wasAccepted) {
                // Example: setActive on a key that was not accepted first reports accepted false.
                // The stored value was already false, so no stop is logged, whereas a change from
                // true to false reaches this line.
                message = L"LOG_DESKTOP_CONTROLLING_STOPPED";
            } else if (share && LocalStream()) {
                // The stream still exists at this point because PermissionMap_Handler logs before
                // shareDesktopChanged removes it. In the opposite order the stop entry would be
                // lost.
                message = L"LOG_DESKTOP_SHARING_STOPPED";
            }
        } else if (args.iState == kRejected && args.bValue) {
            message = share ? L"LOG_DESKTOP_SHARING_REJECTED" : L"LOG_DESKTOP_CONTROLLING_REJECTED";
        }
    } else if (same(key.m_strPermission, L"CONTROL") && args.iState == kAccepted && args.bValue) {
        message = L"LOG_DESKTOP_CONTROLLER_SET";
    }
    // A held acceptance is not dropped: Service_OnFirstPictureSent writes it later, unless the
    // sharing ends before that.
    if (message == nullptr || holdUntilPictureSent(message)) {
        return;
    }
    logEntry(s, message, own);
}

void FEngDesktopSharingCtrl::logEntry(FComSession& s, const wchar_t* message, bool own)
{
    static_cast<FComSessionLogManager&>(s).log(FComSessionLogManager::ServiceDesktopSharing, s.ClientId(), FGStr<wchar_t>(message),
          own ? FComSessionLogManager::FlagOwnRequest : static_cast<FComSessionLogManager::LogEntryOptionFlags>(0),
          FList<FGStr<wchar_t>>());
}

bool FEngDesktopSharingCtrl::holdUntilPictureSent(const wchar_t* message)
{
    if (std::wcscmp(message, L"LOG_DESKTOP_SHARING_ACCEPTED") != 0 &&
        std::wcscmp(message, L"LOG_DESKTOP_CONTROLLING_ACCEPTED") != 0) {
        return false;
    }
    // Under the lock that the first picture's handler takes: the stream
    // marks its picture before the handler runs, so no entry is left behind.
    std::lock_guard<std::mutex> held(m_heldLock);
    const FRef<FComSessionEngineStream> local = LocalStream();
    if (local && local->PictureSent()) {
        return false;
    }
    // The bare pointer may be kept because logChange passes string literals, which live as long as
    // the program. A message built at run time would dangle here.
    m_heldAccepted.push_back(message);
    return true;
}

void FEngDesktopSharingCtrl::Service_OnFirstPictureSent(FComSessionEngine*, FComSessionEngineEventArgs&)
{
    std::vector<const wchar_t*> due;
    {
        std::lock_guard<std::mutex> held(m_heldLock);
        const FRef<FComSessionEngineStream> local = LocalStream();
        // Leaves the entries in place when the picture is not out or the stream has gone; a later
        // call, or the end of the sharing, deals with them.
        if (!local || !local->PictureSent()) {
            return;
        }
        // The swap takes the entries and empties the list in one step under the lock, so each is
        // logged once, and the logging itself runs after the lock is released.
        due.swap(m_heldAccepted);
    }
    FReference<FComSession> s = session();
    if (!s) {
        return;
    }
    for (const wchar_t* message : due) {
        // The own-request flag is not stored with the entry. None is needed, as logChange sets it
        // for requests and those are not held.
        logEntry(*s, message, false);
    }
}

void FEngDesktopSharingCtrl::shareDesktopChanged(FComSession& s, const PermissionArgs& args)
{
    const int target = args.Key.m_iTarget;
    if (target == s.ClientId()) {
        if (args.bValue) {
            // A repeated grant while the stream runs changes nothing, and consent is not examined
            // again.
            if (LocalStream()) {
                return;
            }
            if (!consentBacked(true)) {
                CNSLog("FEngDesktopSharingCtrl: this client's sharing was granted without the local user's "
                       "consent; the grant is withdrawn");
                // Clears the shared state and not just the local reaction, so the other
                // participants see the grant end too. The change comes back as an event with
                // bValue false.
                MySharingActive(false);
                return;
            }
            // The stream is looked up again under the lock, since another thread may have created
            // one after the check above.
            Guard guard(*this);
            if (!m_localStream) {
                m_localStream = m_engine->createStream(FComSessionEngineStreamConference, ApplicationFilter(), 0, -1);
            }
            return;
        }
        // Consent lasts for one grant: the next one needs a new mark or a handler, even if it
        // follows at once.
        m_engine->SharingConsent(false);
        {
            Guard guard(*this);
            if (m_localStream) {
                m_engine->removeStream();
                m_localStream = nullptr;
            }
        }
        // What waited for a picture that never went out is not told.
        std::lock_guard<std::mutex> held(m_heldLock);
        m_heldAccepted.clear();
        return;
    }
    if (args.bValue) {
        ViewerRequiredArgs arg{target};
        ViewerRequired.raise(this, arg);
        return;
    }
    const FComSessionEngine::RemoteStreamList streams = m_engine->RemoteStreams();
    for (long i = 0; i < streams.getCount(); ++i) {
        // One client can have several streams, so the loop does not stop at the first match. The
        // renderers lose their surface before ViewerObsolete is raised, so its handlers can let go
        // of the window.
        if (streams[i] && streams[i]->GetKey().iClientId == target && streams[i]->Renderer()) {
            streams[i]->Renderer()->Surface(FRef<FWinSurface>());
        }
    }
    ViewerObsoleteArgs arg{target};
    ViewerObsolete.raise(this, arg);
}

void FEngDesktopSharingCtrl::localAccessChanged(FComSession& s, const PermissionArgs& args)
{
    // Requests and rejections neither open the desktop nor close it, so they must not touch
    // m_accessGranted or the consent.
    if (args.iState != kAccepted && args.iState != kActive) {
        return;
    }
    FRef<Manager> m = s.PermissionManager();
    if (!m) {
        return;
    }
    // The consent ends with the grant. setActive writes accepted false
    // before active true: an event that leaves the key as ungranted as it
    // was ends nothing.
    const bool granted = m->getAcceptedOrActive(accessKey(*m_engine, s.ClientId()));
    // Example: setActive reports accepted false while was and granted are both false, so the
    // consent stays; active true then gives was false and granted true. When the grant ends, was
    // is true and granted false, and the consent is cleared.
    const bool was = m_accessGranted.exchange(granted);
    if (!args.bValue) {
        if (was && !granted) {
            m_engine->ControlConsent(false);
        }
        return;
    }
    if (!consentBacked(false)) {
        CNSLog("FEngDesktopSharingCtrl: control of this client's desktop was granted without the local user's "
               "consent; the grant is withdrawn");
        // The stop path clears request, active and accepted together. The stored "always" answer
        // is left alone because clearAlways is false.
        requestRemoteControlling(s.ClientId(), true, false);
        return;
    }
    if (!was && granted) {
        // Runs on the change from closed to open only. Doing it on each event would also accept
        // participants that obtained CONTROL while the desktop was already open, which
        // controlChanged is there to judge.
        acceptCurrentControllers(*m_engine, s, *m);
    }
}

void FEngDesktopSharingCtrl::controlChanged(FComSession& s, const PermissionArgs& args)
{
    const int controller = args.Key.m_iAccessor;
    // Passing over false values also ends the chain: the withdrawal below raises events with
    // false, and those return here.
    if (args.iState != kAccepted || !args.bValue || args.Key.m_iTarget != 0 || controller == 0) {
        return;
    }
    FRef<Manager> m = s.PermissionManager();
    // Only the desktop open to control judges: CONTROL is one grant for the
    // whole session, and another sharer may have accepted this controller.
    if (!m || !m->getAcceptedOrActive(accessKey(*m_engine, s.ClientId())) || !consentBacked(false) ||
        m_engine->isAcceptedController(controller)) {
        return;
    }
    CNSLog("FEngDesktopSharingCtrl: participant %d was granted control that this client's user did not accept; "
           "the grant is withdrawn",
           controller);
    const Manager::PermissionKey key = controlKey(*m_engine, controller);
    m->setInactive(key);
    m->setAccepted(key, false);
}

void FEngDesktopSharingCtrl::PermissionMap_Handler(FComSessionPermissionManager*, PermissionArgs& args)
{
    FReference<FComSession> s = session();
    if (!s) {
        return;
    }
    CNSDbgLog("PermissionMap_Handler: %s (%s)", narrow(args.Key.m_strObject).c_str(), args.bValue ? "true" : "false");
    if (args.Key.m_guidObject == FComSessionEngine::EngineGUID()) {
        // Logging comes first because it looks at the state before the change, above all at the
        // local stream that shareDesktopChanged may remove.
        logChange(*s, args);
        const bool share = same(args.Key.m_strPermission, L"SHAREDESKTOP");
        if (share && args.iState == kAccepted) {
            shareDesktopChanged(*s, args);
            applyPermissionsAndContext();
        } else {
            if (same(args.Key.m_strPermission, L"ACCESS") && args.Key.m_iTarget == s->ClientId()) {
                localAccessChanged(*s, args);
            } else if (same(args.Key.m_strPermission, L"CONTROL")) {
                controlChanged(*s, args);
            }
            if (args.iState == kRequested || args.iState == kAccepted) {
                applyPermissionsAndContext();
            }
        }
    }
    // From here on the steps run for every permission event of the session, including those for
    // objects other than the engine's.
    checkControlled();
    const bool sharing = MySharingActiveOrRequested();
    // The exchange stores the new value and yields the old one in one step, so two threads that
    // see the same change do not both raise the event.
    if (m_mySharing.exchange(sharing) != sharing) {
        MySharingChangedArg arg{sharing};
        MySharingChanged.raise(this, arg);
    }
    applyPermissionsAndContext();
}

}  // namespace FSpace
