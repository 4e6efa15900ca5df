/*
 * Runs one FComExtendedSession on behalf of an FOCSession facade: it builds the core session,
 * feeds it settings and turns its events into calls on the facade's delegates. The three factories
 * make the core and run init; start must follow, since it subscribes the handlers before it opens
 * the connection. An event enters a handler, which takes the facade from a weak reference and
 * tells the matching delegate if there is one. A redirect swaps in a new core and runs init and
 * start again, while closeSession first waits for a running redirect and then takes everything
 * down. The references shared between threads are guarded by m_sessionLock and are copied out
 * under it, so delegates are called without the lock held.
 */
#include "BridgeSession.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <utility>

#include "CNSLog.h"
#include "FComLoginManager.h"
#include "FComProxy.h"
#include "FOCAccessRequest.h"
#include "FOCBinaryData.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FOCVersion.h"
#include "PlatMainLoop.h"
#include "FSysVersionInfo.h"
#include "SessionCloser.h"
#include "SessionNumberText.h"
#include "SessionStartParams.h"
#include "SettingsSlot.h"

namespace FSpace {

namespace {

using Self = session;

// A null buffer counts as empty, so callers need no separate null check before they look at a
// configuration value.
bool empty(const FGStr<wchar_t>& text)
{
    return text.c_str() == nullptr || text.c_str()[0] == 0;
}

// Building a std::wstring from a null pointer is undefined, so null optional arguments of the
// factories become empty strings here.
std::wstring textOf(const wchar_t* text)
{
    return text != nullptr ? std::wstring(text) : std::wstring();
}

// A facade that is already gone counts as not remote.
bool remoteOf(const std::shared_ptr<FOCSession>& facade)
{
    return facade && facade->isRemoteClient();
}

// A session's link ends on a thread of its own, which releases what the
// session holds: the session's last reference must not be among it, or the
// session would end on that thread in the middle of its own call. A retired
// session is therefore held until it has left its server (or, after the
// window manager's disconnect rounds, is forced off), as a close does.
class DisconnectWait {
public:
    explicit DisconnectWait(FComExtendedSession& session) : m_session(session)
    {
        // The delegate carries the plain address of this object. The listener is in place once the
        // constructor returns, so a disconnect started afterwards cannot finish unnoticed.
        m_session.StateChange.add(new FComSession::StateChangeDelegate<DisconnectWait>(this, &DisconnectWait::onState));
    }
    ~DisconnectWait()
    {
        // The listener is named by a second delegate built from the same object and method. It has
        // to go before m_lock and m_changed are destroyed, because onState uses both.
        m_session.StateChange.remove(
            new FComSession::StateChangeDelegate<DisconnectWait>(this, &DisconnectWait::onState));
    }
    // A copy would have an address that was never registered, and its destructor would remove a
    // listener it did not add.
    DisconnectWait(const DisconnectWait&) = delete;
    DisconnectWait& operator=(const DisconnectWait&) = delete;

    // True once the session is disconnected (or never connected); false
    // when the rounds ran out first.
    bool wait(std::chrono::milliseconds round, int rounds)
    {
        // One deadline covers all the rounds: a round of 500 ms and 4 rounds give 2 seconds in
        // total, however often a state change wakes the wait in between. The steady clock keeps
        // changes of the wall clock out of it.
        const auto deadline = std::chrono::steady_clock::now() + round * rounds;
        for (;;) {
            // The state is read without m_lock. A change that falls between this read and the wait
            // below has already set m_seen, so the wait returns at once and the state is read
            // again.
            const FComSession::StateType state = m_session.State();
            if (state == FComSession::StateDisconnected || state == FComSession::StateIdle) {
                return true;
            }
            std::unique_lock<std::mutex> guard(m_lock);
            const auto now = std::chrono::steady_clock::now();
            // The deadline is tested only after the state, so a session that disconnects in the
            // very last round still gives true.
            if (now >= deadline) {
                return false;
            }
            // Each wait lasts one round at most and never passes the deadline. Waking by timeout
            // is no failure; the loop reads the state again, so a change without an event costs
            // one round at most.
            m_changed.wait_until(guard, std::min(now + round, deadline), [this] { return m_seen; });
            // Reset under the lock and before the next read of the state, so that a later change
            // sets it again and is not lost.
            m_seen = false;
        }
    }

private:
    // The reported state is not kept: the waiter asks the session itself, so several changes in
    // quick succession may fold into one wake-up.
    void onState(FComSession*, FComSession::StateType&)
    {
        {
            // The lock is released before the notify, so the woken waiter does not run straight
            // into a mutex that is still held.
            std::lock_guard<std::mutex> guard(m_lock);
            m_seen = true;
        }
        m_changed.notify_all();
    }

    // Only a reference: whoever makes the wait must keep the session alive, as the redirect does
    // with its counted reference.
    FComExtendedSession& m_session;
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock; true means that a change arrived since the waiter last looked.
    bool m_seen = false;
};

}  // namespace

// --- Creation ---------------------------------------------------------------------------

session::session(Kind kind, const wchar_t* name, const wchar_t* password, int32_t sessionType,
                 const std::shared_ptr<FOCSession>& facade, const Customization& configuration,
                 const FRef<window_manager>& manager, const wchar_t* joinText)
    : m_kind(kind),
      m_clientName(textOf(name)),
      m_password(textOf(password)),
      m_focSession(facade),
      m_sessionType(kind == Kind::Master ? sessionType
                                         : (kind == Kind::Client ? FComSettingsFile::SessionSupport
                                                                 : FComSettingsFile::SessionRemote)),
      m_windowManager(manager),
      m_joinText(textOf(joinText)),
      m_settingsFile(configuration)
{
}

// The caller owns the returned pointer. Only a master keeps the session type it is given; the
// constructor replaces it by a fixed type for the other two kinds.
session* session::create_master_session(const wchar_t* name, const wchar_t* password, int32_t sessionType,
                                        const std::shared_ptr<FOCSession>& facade,
                                        const Customization& configuration, const FRef<window_manager>& manager,
                                        const wchar_t* connection)
{
    // Held by a unique_ptr until the build is through: if buildMaster throws, the destructor runs
    // and closes whatever part was already set up.
    std::unique_ptr<session> made(
        new session(Kind::Master, name, password, sessionType, facade, configuration, manager, nullptr));
    made->buildMaster(connection);
    CNSDbgLog("Master session created: %p", static_cast<void*>(made.get()));
    return made.release();
}

// The type 0 passed on here has no effect, since the constructor gives a client SessionSupport.
// The session number is only parsed in buildClient, before init needs it.
session* session::create_client_session(const wchar_t* name, const wchar_t* sessionNumber, const wchar_t* password,
                                        const std::shared_ptr<FOCSession>& facade,
                                        const Customization& configuration, const FRef<window_manager>& manager,
                                        const wchar_t* joinText, const wchar_t* connection)
{
    std::unique_ptr<session> made(
        new session(Kind::Client, name, password, 0, facade, configuration, manager, joinText));
    made->buildClient(sessionNumber, connection);
    CNSDbgLog("Client session created: %p", static_cast<void*>(made.get()));
    return made.release();
}

// No password and no join text are passed for this kind, so init leaves out both steps; the
// constructor sets the type to SessionRemote.
session* session::create_remote_session(const wchar_t* server, const FGUID& remoteGuid, const FGUID& userGuid,
                                        const wchar_t* remoteClientName, const std::shared_ptr<FOCSession>& facade,
                                        const Customization& configuration, const FRef<window_manager>& manager)
{
    std::unique_ptr<session> made(
        new session(Kind::Remote, remoteClientName, nullptr, 0, facade, configuration, manager, nullptr));
    made->buildRemote(server, remoteGuid, userGuid, remoteClientName);
    CNSDbgLog("Remote session created: %p", static_cast<void*>(made.get()));
    return made.release();
}

// Publishes a core to the other threads. The build methods call it before init, because init gets
// its core through sessionRef.
void session::setCore(FReference<FComExtendedSession> core)
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    m_session = std::move(core);
}

// The facade is held weakly, so the result is null once its owner has dropped it. A non-null
// result keeps it alive for as long as the caller holds it.
std::shared_ptr<FOCSession> session::facade() const
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_focSession.lock();
}

// Returns a counted reference, so the core outlives the call that uses it even if a close or a
// redirect replaces m_session meanwhile. It is null after closeSession, and callers must test for
// that.
FReference<FComExtendedSession> session::sessionRef() const
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_session;
}

// The link is copied out first and cut without m_sessionLock, so that its code never runs while
// this session's mutex is held.
void session::cutAccessLink()
{
    std::shared_ptr<FOCAccessControlLink> link;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        link = m_accessLink;
    }
    if (link) {
        link->cut();
    }
}

FReference<FComAccessControl> session::accessControl() const
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_accessControl;
}

void session::buildMaster(const wchar_t* connection)
{
    FSessionSettings settings;
    // The true marks the master role; client and remote pass false, and a redirect repeats the
    // same choice from m_kind.
    fillSessionSettings(settings, m_settingsFile.configuration(), true, remoteOf(facade()));
    FReference<FComExtendedSession> core(createBOSession(connection, false, settings));
    setCore(core);
    // The log book is attached before init, so that it is there when the core starts to work;
    // onDisplayError later reads the last error from it.
    core->attachLogBook(core->createLogbook());
    init(true);
    // Stored only after init, because init takes a positive m_sessionId for a number to join and
    // would hand it to the core as its ID.
    m_sessionId.store(core->SessionId().iSessionId);
}

void session::buildClient(const wchar_t* sessionNumber, const wchar_t* connection)
{
    FSessionSettings settings;
    fillSessionSettings(settings, m_settingsFile.configuration(), false, remoteOf(facade()));
    FReference<FComExtendedSession> core(createBOSession(connection, true, settings));
    setCore(core);
    core->attachLogBook(core->createLogbook());
    // Parsed before init, which decides by these two values how to join. With a null number both
    // keep their initial values, and a join text, if there is one, has to carry the join alone.
    if (sessionNumber != nullptr) {
        const SessionNumberText number = parseSessionNumberText(sessionNumber);
        m_reservationId = number.reservationId;
        m_sessionId.store(number.sessionId);
    }
    init(true);
}

void session::buildRemote(const wchar_t* server, const FGUID& remoteGuid, const FGUID& userGuid,
                          const wchar_t* remoteClientName)
{
    const Customization& configuration = m_settingsFile.configuration();
    FSessionSettings settings;
    fillSessionSettings(settings, configuration, false, remoteOf(facade()));
    FReference<FComExtendedSession> core(createBOSession(L"", false, settings));
    setCore(core);
    // Every session number goes to the given server.
    const std::wstring list = L"10000-9999999:" + textOf(server);
    // Set before init, since init falls back to the configured server list only when the core has
    // none of its own.
    core->ServerList(list.c_str());
    core->attachLogBook(core->createLogbook());
    core->setTunnelProperties(configuration.flagP2PEnabled, configuration.iP2PPort,
                              static_cast<unsigned>(configuration.iP2PTimeoutMs), configuration.flagP2PClientIsServer,
                              false);
    // This mark makes setSessionType choose the SessionRemote profile once the session is online.
    core->IsRESession(true);
    core->REClientName(remoteClientName != nullptr ? remoteClientName : L"");
    core->REClientGUID(remoteGuid);
    core->REUserGUID(userGuid);
    init(true);
}

// Returns a plain new object; each caller wraps it in a counted reference at once, and that
// reference owns it.
FComExtendedSession* session::createBOSession(const wchar_t* connection, bool asClient, FSessionSettings& settings)
{
    auto* core = new FComExtendedSession(connection, asClient, settings);
    const std::optional<std::string> version = FOCVersion::versionInfo();
    // Without a version text the core keeps its own version data. A missing source revision alone
    // does not prevent the call; it is sent as empty text.
    if (version && !version->empty()) {
        core->setVersionInfo(coreText(*version), coreText(FOCVersion::sourceRevision().value_or(std::string())));
    }
    return core;
}

// --- Handshake description ----------------------------------------------------------------

std::wstring session::releaseNumbers(std::wstring_view description)
{
    // Everything before the first digit is dropped. "Ubuntu 22.04.3 LTS" starts at the 2 and gives
    // "22.04.3"; a text without digits gives an empty string.
    size_t at = description.find_first_of(L"0123456789");
    if (at == std::wstring_view::npos) {
        return std::wstring();
    }
    std::wstring out;
    for (int run = 0; run < 3 && at < description.size() && std::iswdigit(description[at]); ++run) {
        if (run > 0) {
            out.push_back(L'.');
        }
        while (at < description.size() && std::iswdigit(description[at])) {
            out.push_back(description[at++]);
        }
        // A dot is consumed only if a digit follows it, which keeps a trailing dot out: "6." gives
        // "6", and "6.1-rc2" stops at "6.1". The length test comes first, so the look ahead stays
        // within the text.
        if (at + 1 < description.size() && description[at] == L'.' && std::iswdigit(description[at + 1])) {
            ++at;
        } else {
            break;
        }
    }
    return out;
}

// Only the release numbers of the system description go into the handshake; "Ubuntu 22.04.3 LTS"
// becomes "Linux 22.04.3".
std::wstring session::handshakeOSDesc()
{
    const FGStr<wchar_t> info = getSystemVersionInfo();
    // A null text is replaced before the call, because a wstring_view must not be built from a
    // null pointer.
    return L"Linux " + releaseNumbers(info.c_str() != nullptr ? info.c_str() : L"");
}

// --- init and start ---------------------------------------------------------------------

void session::init(bool registerWithWindowManager)
{
    CNSDbgLog("session::init(%d)", registerWithWindowManager ? 1 : 0);
    const FReference<FComExtendedSession> core = sessionRef();
    {
        // A new core session counts its bytes from zero.
        std::lock_guard<std::mutex> guard(m_rateLock);
        m_receivedRate.reset();
        m_sentRate.reset();
    }
    // False only on a redirect: ReplaceFOCSession has then already put the new core in the old
    // one's place at the window manager.
    if (registerWithWindowManager) {
        const std::shared_ptr<FOCSession> owner = facade();
        m_windowManager->RegisterFOCSession(core.get(), owner.get());
    }

    const Customization& configuration = m_settingsFile.configuration();
    const wchar_t* fallback = nullptr;
    // The restricted list takes precedence, but not for a core started as client, which uses the
    // general list. On the restricted path fallback stays null, so the configured strServerList is
    // not brought in by the back door.
    if (!empty(configuration.strRestrictedServerListURL.Value()) && !core->StartedAsClient()) {
        core->UpdateServerList(configuration.strRestrictedServerListURL.Value().c_str());
    } else {
        if (!empty(configuration.strServerListURL.Value())) {
            core->UpdateServerList(configuration.strServerListURL.Value().c_str());
        }
        fallback = configuration.strServerList.Value().c_str();
    }
    // A list that is already there wins over the fallback, such as the one buildRemote sets.
    if (empty(core->ServerList())) {
        core->ServerList(fallback);
    }

    core->ClientName(m_clientName.c_str());

    // The order of precedence is reservation, then session number, then join text alone. The flag
    // records whether the core accepted the text.
    bool joinTextTaken = false;
    const int32_t number = m_sessionId.load();
    if (!m_reservationId.empty()) {
        core->ReservationID(FGStr<wchar_t>(m_reservationId.c_str()));
    } else if (number > 0) {
        // With a number known the join text only accompanies it, hence the false; the branch for a
        // text without a number passes true instead.
        core->ID(number);
        if (!m_joinText.empty()) {
            joinTextTaken = core->JoinV2Text(m_joinText.c_str(), false);
        }
    } else if (!m_joinText.empty()) {
        joinTextTaken = core->JoinV2Text(m_joinText.c_str(), true);
    }
    // A join text that was not taken must not leave a plain number behind: with number 1234567 and
    // a refused text the core ends with ID -1 instead of 1234567. Without a join text this never
    // applies.
    if (!m_joinText.empty() && !joinTextTaken) {
        core->ID(-1);
    }

    // Copied under the lock because RejoinWithClientPassword may write m_password from another
    // thread. The core is called after the lock is released, and an empty password is not passed
    // on at all.
    std::wstring password;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        password = m_password;
    }
    if (!password.empty()) {
        core->ClientPassword(password.c_str());
    }

    CNSDbgLog("session::init setting handshake properties");
    // The handshake properties belong here because start, which opens the connection, runs after
    // init; a redirect passes through the same lines for its new core.
    core->handshake_OSDesc(handshakeOSDesc().c_str());
    core->handshake_Platform(L"Linux");
    core->handshake_setCapability(L"kmo.engine.canpresent", true);
    core->handshake_setCapability(L"kmo.engine.sscv2", false);
    core->handshake_setCapability(L"kmo.client.fastpackets", true);

    CNSDbgLog("session::init connecting delegates");
    // The access control is built on the state map of this very core, so each core session needs a
    // new one.
    const FReference<FComAccessControl> control(new FComAccessControl(core->StateMap()));
    FReference<FComAccessControl> previous;
    std::shared_ptr<FOCAccessControlLink> previousLink;
    {
        // Control and link are exchanged under one lock, so no other thread finds the control of
        // one core beside the link of another.
        std::lock_guard<std::mutex> guard(m_sessionLock);
        previous = std::exchange(m_accessControl, control);
        previousLink = std::exchange(m_accessLink, std::make_shared<FOCAccessControlLink>(control.get()));
    }
    // There is none on the first init. After a redirect, access requests already handed out still
    // share the old link; cutting it separates them from the control that is about to go.
    if (previousLink) {
        previousLink->cut();
    }
    // The previous one (a redirect's) is released here, outside the lock.
    previous = nullptr;
    control->AccessChanged.add(
        new FComAccessControl::AccessChangedDelegate<Self>(this, &Self::onChangedAccessControl));
    // Undone in UnregisterSession, which a redirect calls for the old core first; so this second
    // pass through init does not subscribe the handlers twice.
    subscribeManager(true);
    CNSDbgLog("session::init completed");
}

// The source type in the handlers is FComSession, although the raising object is an
// FComExtendedSession; handlers that need the extended type have to cast.
template <class E>
using CoreDelegate = FEventDelegate<session, FComSession, E>;
template <class E>
using ManagerDelegate = FEventDelegate<session, FWindowManager, E>;

// Every event added here has its counterpart in UnregisterSession. A handler added to one list
// alone would stay behind with a plain pointer to this session after a close or a redirect.
void session::subscribe(FComExtendedSession& core)
{
    core.CapabilityHandshakeReply.add(
        new CoreDelegate<FComSession::CapabilityHandshakeReplyArg>(this, &Self::onCapabilityHandshakeReply));
    core.ConnectionChange.add(
        new CoreDelegate<FComSession::ConnectionChangeArg>(this, &Self::onSessionConnectionChange));
    core.StateChange.add(new FComSession::StateChangeDelegate<Self>(this, &Self::onStateChange));
    core.Error.add(new CoreDelegate<FComSession::ErrorArg>(this, &Self::onError));
    core.UserLoginReply.add(new CoreDelegate<FComSession::UserLoginReplyArg>(this, &Self::onUserLoginReply));
    core.ServerAuthRequired.add(new CoreDelegate<bool>(this, &Self::onServerAuthRequired));
    core.GetUsersChunk.add(new FComSession::GetUsersChunkDelegate<Self>(this, &Self::onGetUsersChunk));
    core.GetUsersReply.add(new FComSession::GetUsersReplyDelegate<Self>(this, &Self::onGetUsersReply));
    core.AutoUpdateInfo.add(new FComDownloadSession::AutoUpdateInfoDelegate<Self>(this, &Self::onAutoUpdateInfo));
    core.ClientJoined.add(new CoreDelegate<int>(this, &Self::onSessionClientJoined));
    core.ClientLeft.add(new CoreDelegate<int>(this, &Self::onSessionClientLeft));
    core.ClientUpdated.add(new CoreDelegate<int>(this, &Self::onSessionClientUpdated));
    core.Closure.add(new CoreDelegate<FComSession::ClosureArg>(this, &Self::onSessionClosure));
    core.JoinInfoReceived.add(new CoreDelegate<FComSession::JoinInfoReceivedArg>(this, &Self::onJoinInfoReceived));
    core.RedirectReceived.add(new CoreDelegate<FComSession::RedirectReceivedArg>(this, &Self::onRedirectReceived));
    core.ReservationReceived.add(
        new CoreDelegate<FComSession::ReservationReceivedArg>(this, &Self::onReservationReceived));
    core.MyAgentUsersReceived.add(
        new CoreDelegate<FComSession::MyAgentUsersReceivedArg>(this, &Self::onMyAgentUsersReceived));
    core.RPCSetPresentatorReceived.add(
        new CoreDelegate<FComSession::RPCSetPresentatorReceivedArg>(this, &Self::onRPCSetPresentatorReceived));
    core.RPCSetControllerReceived.add(
        new CoreDelegate<FComSession::RPCSetControllerReceivedArg>(this, &Self::onRPCSetControllerReceived));
    core.GrantAccessPending.add(new FComSession::GrantAccessPendingDelegate<Self>(this, &Self::onGrantAccessPending));
    core.ServerRecordStateChanged.add(new CoreDelegate<bool>(this, &Self::onServerRecordStateChanged));
    core.SessionSlotUpdate.add(new FComSession::SessionSlotUpdateDelegate<Self>(this, &Self::Session_SlotUpdated));
}

// Adding and removing stand together so that the two lists are easy to keep equal. The manager
// outlives a single core, so its subscriptions must be taken back even when only the core changes.
void session::subscribeManager(bool add)
{
    FWindowManager& manager = *m_windowManager;
    if (add) {
        manager.DisplayError.add(
            new ManagerDelegate<FWindowManager::DisplayErrorArg>(this, &Self::onDisplayError));
        manager.TabWindow.add(new ManagerDelegate<FWindowManager::TabWindowArg>(this, &Self::onTabWindowVisible));
        manager.ControlSetting.add(
            new ManagerDelegate<FWindowManager::ControlSettingArg>(this, &Self::onControlSettingChanged));
        return;
    }
    manager.DisplayError.remove(new ManagerDelegate<FWindowManager::DisplayErrorArg>(this, &Self::onDisplayError));
    manager.TabWindow.remove(new ManagerDelegate<FWindowManager::TabWindowArg>(this, &Self::onTabWindowVisible));
    manager.ControlSetting.remove(
        new ManagerDelegate<FWindowManager::ControlSettingArg>(this, &Self::onControlSettingChanged));
}

// Undoes subscribe and the subscriptions made in init. It must run while m_accessControl still
// belongs to this core and m_windowManager is still set; otherwise the handlers on those two would
// not be removed.
void session::UnregisterSession(FComExtendedSession& core)
{
    CNSDbgLog("session::UnregisterSession: %p (%p)", static_cast<void*>(this), static_cast<void*>(&core));
    core.ConnectionChange.remove(
        new CoreDelegate<FComSession::ConnectionChangeArg>(this, &Self::onSessionConnectionChange));
    core.StateChange.remove(new FComSession::StateChangeDelegate<Self>(this, &Self::onStateChange));
    core.Error.remove(new CoreDelegate<FComSession::ErrorArg>(this, &Self::onError));
    core.UserLoginReply.remove(new CoreDelegate<FComSession::UserLoginReplyArg>(this, &Self::onUserLoginReply));
    core.ServerAuthRequired.remove(new CoreDelegate<bool>(this, &Self::onServerAuthRequired));
    core.GetUsersChunk.remove(new FComSession::GetUsersChunkDelegate<Self>(this, &Self::onGetUsersChunk));
    core.GetUsersReply.remove(new FComSession::GetUsersReplyDelegate<Self>(this, &Self::onGetUsersReply));
    core.AutoUpdateInfo.remove(
        new FComDownloadSession::AutoUpdateInfoDelegate<Self>(this, &Self::onAutoUpdateInfo));
    core.ClientJoined.remove(new CoreDelegate<int>(this, &Self::onSessionClientJoined));
    core.ClientLeft.remove(new CoreDelegate<int>(this, &Self::onSessionClientLeft));
    core.ClientUpdated.remove(new CoreDelegate<int>(this, &Self::onSessionClientUpdated));
    core.Closure.remove(new CoreDelegate<FComSession::ClosureArg>(this, &Self::onSessionClosure));
    core.JoinInfoReceived.remove(
        new CoreDelegate<FComSession::JoinInfoReceivedArg>(this, &Self::onJoinInfoReceived));
    core.CapabilityHandshakeReply.remove(
        new CoreDelegate<FComSession::CapabilityHandshakeReplyArg>(this, &Self::onCapabilityHandshakeReply));
    if (const FReference<FComAccessControl> control = accessControl()) {
        control->AccessChanged.remove(
            new FComAccessControl::AccessChangedDelegate<Self>(this, &Self::onChangedAccessControl));
    }
    // The manager is null once closeSession has given it up, and there is then nothing to take
    // back.
    if (m_windowManager) {
        subscribeManager(false);
    }
    core.RedirectReceived.remove(
        new CoreDelegate<FComSession::RedirectReceivedArg>(this, &Self::onRedirectReceived));
    core.ReservationReceived.remove(
        new CoreDelegate<FComSession::ReservationReceivedArg>(this, &Self::onReservationReceived));
    core.MyAgentUsersReceived.remove(
        new CoreDelegate<FComSession::MyAgentUsersReceivedArg>(this, &Self::onMyAgentUsersReceived));
    core.RPCSetPresentatorReceived.remove(
        new CoreDelegate<FComSession::RPCSetPresentatorReceivedArg>(this, &Self::onRPCSetPresentatorReceived));
    core.RPCSetControllerReceived.remove(
        new CoreDelegate<FComSession::RPCSetControllerReceivedArg>(this, &Self::onRPCSetControllerReceived));
    core.GrantAccessPending.remove(
        new FComSession::GrantAccessPendingDelegate<Self>(this, &Self::onGrantAccessPending));
    core.ServerRecordStateChanged.remove(new CoreDelegate<bool>(this, &Self::onServerRecordStateChanged));
    core.SessionSlotUpdate.remove(new FComSession::SessionSlotUpdateDelegate<Self>(this, &Self::Session_SlotUpdated));
}

// Needs a core, so it is valid only after a build and before closeSession. It also runs at the end
// of each redirect.
void session::start()
{
    const FReference<FComExtendedSession> core = sessionRef();
    CNSDbgLog("session::start registering event handlers: %p (%p)", static_cast<void*>(this),
              static_cast<void*>(core.get()));
    // Helper and user manager are tied to one core session, which is why they are made here anew
    // for each start and not once in the constructor.
    m_permissionHelper = FReference<FComPermissionHelper>(new FComPermissionHelper(FReference<FComSession>(core.get())));
    m_permissionHelper->PermissionChanged.add(new FComPermissionHelper::PermissionChangedDelegate<Self>(
        this, &Self::PermissionHelper_PermissionChanged));
    const FRef<FUserManager> users(new FUserManager(FReference<FComSession>(core.get())));
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_userManager = users;
    }
    // Must stand before initConnection: events raised while the connection is being made would
    // otherwise find no handler.
    subscribe(*core);
    CNSDbgLog("session::start event handlers registered");
    core->initConnection();
    CNSDbgLog("session::start completed");
}

// Settles the permission profile, which only the creator with master permission does. The call
// comes from both onStateChange and onSessionClientJoined, because either may be the first at
// which all conditions hold.
void session::setSessionType()
{
    const FReference<FComExtendedSession> core = sessionRef();
    if (!core || !core->PermissionManager()) {
        return;
    }
    // These tests come before the core is marked as settled. A call that is too early, with no own
    // entry in the participant list yet, therefore leaves no mark and the next one can still do
    // the work.
    const FRef<FComSession::Client> local = core->LocalClient();
    if (!local || !local->hasPermission(FComSession::PermissionMaster) || !core->isCreator()) {
        return;
    }
    // Once per core session: online and the own entry's arrival both ask.
    if (m_profileSettledFor.exchange(core.get()) == core.get()) {
        return;
    }
    // A joined reservation takes its type from the settings, even if the core is also marked as a
    // remote session. If neither applies, the type from creation stays.
    if (core->isReservatedJoinedSession()) {
        m_sessionType.store(m_settingsFile.getSettingsSessionType());
    } else if (core->IsRESession()) {
        m_sessionType.store(FComSettingsFile::SessionRemote);
    }
    // The type is read back from m_sessionType, so the choice just stored is the one the profile
    // is prepared for.
    m_settingsFile.prepareSessionPermission(FReference<FComSession>(core.get()),
                                            static_cast<FComSettingsFile::SessionType>(m_sessionType.load()));
    core->UseOpusCodec(true);
    const std::shared_ptr<FOCSession> owner = facade();
    if (const auto delegate = owner ? owner->delegate() : nullptr) {
        delegate->sessionObject_opusCodecEnabled(owner, true);
    }
}

// --- Closing ------------------------------------------------------------------------------

bool session::closeSession(bool first, bool disconnect)
{
    {
        // A redirect under way finishes first; none begins from now on.
        std::unique_lock<std::mutex> guard(m_sessionLock);
        // Set before the wait, so beginRedirect refuses from now on. The wait gives up the lock,
        // which lets endRedirect clear the flag. A close made from inside the redirect's own
        // thread would wait for itself, so it has to come from elsewhere.
        m_closing = true;
        m_redirectDone.wait(guard, [this] { return !m_redirecting; });
    }
    const FReference<FComExtendedSession> core = sessionRef();
    CNSDbgLog("session::closeSession: %p, alive: %d,  wait: %d", static_cast<void*>(this), core ? 1 : 0,
              first ? 1 : 0);
    // A second close ends here with success. This is the normal case in the destructor when the
    // owner has closed the session before.
    if (!core) {
        return true;
    }
    std::shared_ptr<RemoteTools> tools;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        tools = m_remoteTools;
    }
    if (tools) {
        tools->RebootRequest.remove(
            new RemoteTools::RebootRequestDelegate<Self>(this, &Self::RemoteTools_RebootRequested));
    }
    // The handler is removed before the reference is dropped, since another holder could keep the
    // helper alive and still raise the event.
    if (m_permissionHelper) {
        m_permissionHelper->PermissionChanged.remove(new FComPermissionHelper::PermissionChangedDelegate<Self>(
            this, &Self::PermissionHelper_PermissionChanged));
        m_permissionHelper = nullptr;
    }
    // Runs while the handlers are still subscribed, so state changes raised during the teardown
    // still reach the delegate.
    m_windowManager->DestroySession(core.get(), first, disconnect);
    UnregisterSession(*core);
    // Only after UnregisterSession, which needs the manager to remove the subscriptions there.
    m_windowManager = FRef<window_manager>();
    // Access requests given to the delegate share this link and may outlive the session; they are
    // cut off before the control is released.
    cutAccessLink();
    FReference<FComAccessControl> control;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // Moved out under the lock and released after it, so that the control's destructor does
        // not run with m_sessionLock held.
        control = std::move(m_accessControl);
    }
    control = nullptr;
    core->shutdown();
    // Services hold the core session and it holds them: its owner breaks the
    // cycle, or the session and its threads would stay until the process ends.
    core->detachAllServices();
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // From here on sessionRef and facade return null, so a late handler or a query does
        // nothing, and a further close returns at the top.
        m_session = nullptr;
        m_focSession.reset();
    }
    CNSDbgLog("session::closeSession completed");
    return true;
}

session::~session()
{
    CNSDbgLog("~session: %p", static_cast<void*>(this));
    // Reservations handed to the delegate hold this link and can outlive the session, so it is cut
    // before anything they could reach is taken down.
    m_reservationLink->cut();
    closeSession(true, true);
    CNSDbgLog("~session done");
}

// --- Handlers -------------------------------------------------------------------------------

void session::onSessionConnectionChange(FComSession*, FComSession::ConnectionChangeArg& arg)
{
    m_connectionType.store(static_cast<int32_t>(arg.connection));
}

void session::onStateChange(FComSession* source, FComSession::StateType& state)
{
    // Stored before setSessionType is tried. If the own participant entry is still missing there,
    // onSessionClientJoined finds the online state here and settles the profile later.
    m_state.store(state);
    const std::shared_ptr<FOCSession> owner = facade();
    const std::shared_ptr<FOCSessionDelegate> delegate = owner ? owner->delegate() : nullptr;
    if (state == FComSession::StateOnline) {
        setSessionType();
        const FReference<FComExtendedSession> core = sessionRef();
        if (core) {
            // Being online proves that the join worked, so an error kept by onError or
            // onJoinInfoReceived is cleared.
            core->LastJoinError(0);
        }
        auto* raiser = dynamic_cast<FComExtendedSession*>(source);
        // Only the creator publishes the settings slot; a participant receives it through
        // Session_SlotUpdated. Without a delegate the slot is still written, with empty texts.
        if (raiser != nullptr && raiser->isCreator()) {
            const FOCLangTexts telco = delegate ? delegate->localizedStringsForKey("BAR_TAB_TELCO_INFO") : FOCLangTexts();
            const FOCLangTexts conference =
                delegate ? delegate->localizedStringsForKey("BAR_CONFERENCE_LBL_INFO") : FOCLangTexts();
            const Customization& configuration = m_settingsFile.configuration();
            // The visibility of the two tabs comes from what onTabWindowVisible last recorded.
            const std::string xml = settingXmlForSlot(telco, conference, configuration, m_telcoTabVisible.load(),
                                                      m_oldConfTabVisible.load());
            raiser->setSlotData(FComSessionSlotKey(SettingXmlSlotName, 0), settingXmlSlotValue(xml));
            if (delegate) {
                const std::string info = core ? focText(core->CustomerField(2).c_str()) : std::string();
                delegate->sessionObject_telcoInfoUpdated_sessionInfoText_entries(
                    owner, telco, info, copyTelcoInfoSettings(configuration.telcoEntries));
            }
        }
        CNSDbgLog("FComSession::State_Online");
    } else {
        CNSDbgLog("FComSession state changed: %d", static_cast<int>(state));
    }
    // Told last, after the profile, the slot and the telco information, so the delegate finds
    // these settled when it learns of the online state.
    if (delegate) {
        delegate->sessionObject_stateChanged(owner, m_state.load());
    }
}

// Drops the event if the facade or its delegate is gone. The local references keep both alive
// during the call, and no lock is held, so the delegate may call back into the session.
template <class F>
void session::tellDelegate(F f)
{
    const std::shared_ptr<FOCSession> owner = facade();
    if (const auto delegate = owner ? owner->delegate() : nullptr) {
        f(owner, *delegate);
    }
}

// Like tellDelegate, but for the separate client delegate, which also receives a client object
// made from the id and the core.
template <class F>
void session::tellClientDelegate(int clientId, F f)
{
    // Facade and core under one lock: every participant event comes here.
    std::shared_ptr<FOCSession> owner;
    FReference<FComSession> core;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        owner = m_focSession.lock();
        if (!owner) {
            return;
        }
        core = FReference<FComSession>(m_session.get());
    }
    const auto delegate = owner->clientDelegate();
    if (!delegate) {
        return;
    }
    // The client object is only made once a delegate is known to want it.
    f(owner, *delegate, FOCFactory::createFOCClientWithId_session(clientId, core));
}

void session::onError(FComSession*, FComSession::ErrorArg& arg)
{
    CNSLog("onError - Reason: %d", arg.reason);
    // Reason 9 is the only one kept as the last join error; the others are just logged here. What
    // the user gets to see comes through onDisplayError.
    if (arg.reason == 9) {
        if (const FReference<FComExtendedSession> core = sessionRef()) {
            core->LastJoinError(9);
        }
    }
}

void session::onUserLoginReply(FComSession*, FComSession::UserLoginReplyArg& arg)
{
    const std::string context = focText(FComLoginManager::GetStringFromLoginContext(arg.context).c_str());
    const FReference<FComExtendedSession> core = sessionRef();
    if (!arg.bSuccess) {
        CNSDbgLog("onUserLoginReply: failed with error code %d, sub error code: %d", arg.iErrorCode, arg.iSubError);
        // Error and sub error go out as unsigned, so a negative code arrives as a large number: -1
        // becomes 4294967295.
        tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
            delegate.sessionObject_loginFailedWithErrorCode_reason_context(
                owner, static_cast<uint32_t>(arg.iErrorCode), static_cast<uint32_t>(arg.iSubError), context);
        });
        return;
    }
    // "ROOTUSER" stands for the local user: the name he gave is shown.
    std::string displayName = focText(arg.strDisplayname.c_str());
    if (core) {
        // For any other name the core takes over what the login returned, so that the session
        // shows the name of the account and not the one given at creation.
        if (displayName == "ROOTUSER") {
            displayName = focText(core->ClientName().c_str());
        } else {
            core->ClientName(arg.strDisplayname.c_str());
        }
    }
    // The keys are the contract with the delegate; renaming one here breaks the reader of the
    // dictionary without a compile error.
    const FOCDictionary login{{"loginContext", context},
                              {"displayName", displayName},
                              {"userGUID", focText(arg.guidUser.toWString().c_str())},
                              {"restrictedFolderAccess", arg.bRestrictedAccess}};
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        delegate.sessionObject_loginSucceeded(owner, login);
    });
    // Follows the delegate call, so the login is reported before the session is opened. Other
    // login contexts stop at the report.
    if (core && arg.context == FComLoginManager::Kalmo) {
        core->OpenSessionAfterMasterLogin();
    }
}

void session::onServerAuthRequired(FComSession*, bool& cancel)
{
    // cancel comes in true while nobody has supplied credentials; false means that the request is
    // already taken care of. After one declined question the user is not asked again on every
    // further request.
    if (!cancel || m_proxyCredentialsDeclined.load()) {
        return;
    }
    const FReference<FComExtendedSession> core = sessionRef();
    if (!core) {
        return;
    }
    // The proxy that serves the session's server; before the connection
    // knows its kind, the server is reached over HTTP.
    FGStr<wchar_t> url = core->ServerURL();
    if (empty(url)) {
        url = FGStr<wchar_t>((L"http://" + textOf(core->Server().c_str())).c_str());
    }
    sProxyData proxy;
    FGStr<wchar_t> proxyText;
    FComProxyConfig::getCurlProxyServerString(url.c_str(), proxy, proxyText);
    sProxyUser saved;
    // Only the saved user name is offered to the delegate, as a suggestion; the saved password is
    // not passed to it.
    FComProxyConfig::getSavedPassword(saved);
    const std::string proxyName = focText(proxyText.c_str());
    std::optional<FOCDictionary> answer;
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        answer = delegate.sessionObject_getUserCredentialsForProxy_userName(owner, proxyName,
                                                                            focText(saved.user.c_str()));
    });
    // The answer's texts, taken out of it so that no copy of the password
    // is left behind.
    const auto take = [&](const char* key) {
        // A missing answer, a missing key or a value that is not text all give an empty string,
        // which for the user name counts as declined.
        std::string value;
        if (answer) {
            if (const auto found = answer->find(key); found != answer->end()) {
                if (auto* held = std::get_if<std::string>(&found->second)) {
                    // The swap leaves the empty string in the dictionary, so the text moves out
                    // instead of being copied.
                    value.swap(*held);
                }
            }
        }
        return value;
    };
    const std::string user = take("userName");
    std::string password = take("password");
    // The user name alone decides: a password without a name is ignored, while a name with an
    // empty password is accepted.
    if (user.empty()) {
        CNSLog("Proxy %s: no credentials given", proxyName.c_str());
        m_proxyCredentialsDeclined.store(true);
    } else {
        sProxyUser given;
        given.user = coreText(user);
        given.password = coreText(password);
        FComProxyConfig::setSavedPassword(given);
        CNSLog("Proxy %s: credentials given for the next request", proxyName.c_str());
        // Cleared only after the credentials are saved, because this lets the request go on and it
        // must find them there.
        cancel = false;
    }
    std::fill(password.begin(), password.end(), '\0');
}

void session::onJoinInfoReceived(FComSession*, FComSession::JoinInfoReceivedArg& arg)
{
    if (const FReference<FComExtendedSession> core = sessionRef()) {
        core->LastJoinError(-1000);
    }
    // A positive number means that the reservation already has a session, which can be joined
    // directly; neither error nor date is reported then.
    if (arg.iSessionId > 0) {
        tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
            delegate.sessionObject_joinReservedSession(owner, arg.iSessionId);
        });
        return;
    }
    // 100 stands for a reservation that does not exist, 101 for one that does but has no session
    // yet. One expected in 1995 gives 101 with the date, an unset date gives 101 without it, and
    // an unknown reservation gives 100 and no date.
    int32_t error = 100;
    std::optional<FOCDate> date;
    if (!arg.bDoesNotExist) {
        error = 101;
        // A start before 1991 is no date at all.
        const FOCDate expected = focDate(arg.dtExpected);
        if (expected >= std::chrono::system_clock::from_time_t(662688000)) {
            date = expected;
        }
    }
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        delegate.sessionObject_joinReservationError_date(owner, error, date);
    });
}

void session::onMyAgentUsersReceived(FComSession*, FComSession::MyAgentUsersReceivedArg& arg)
{
    std::vector<FOCDictionary> users;
    for (const FComSession::ShortUserInfo& user : arg.lstUsers) {
        users.push_back({{"displayName", focText(user.strRealname.c_str())},
                         {"loginName", focText(user.strUsername.c_str())},
                         {"userGUID", focText(user.guidUser.toWString().c_str())}});
    }
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // The core's own form is kept beside the texts for the delegate, so that agentUsers can
        // return full entries. Each reply replaces the previous list, an empty one too.
        m_agentUsers = arg.lstUsers;
    }
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        delegate.sessionObject_agentUsersReceived(owner, users);
    });
}

void session::onReservationReceived(FComSession*, FComSession::ReservationReceivedArg& arg)
{
    // The reservation gets the link and not a pointer to this session, so it can be kept longer
    // than the session lives; the destructor cuts the link.
    const auto reservation = FOCFactory::createFOCReservationWith_session(&arg, m_reservationLink);
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        delegate.sessionObject_reservationReceived(owner, reservation);
    });
}

// Returns the list by value, so the caller can walk it while a new reply replaces the member.
FList<FComSession::ShortUserInfo> session::agentUsers() const
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_agentUsers;
}

// Works only while online; in any other state the request is dropped without a report. The core
// gets a copy of its own, so the caller's reservation stays as it is.
void session::update_reservation(const FComSession::ReservationType& reservation)
{
    if (const FReference<FComExtendedSession> core = sessionRef(); core && core->State() == FComSession::StateOnline) {
        FComSession::ReservationType copy = reservation;
        core->updateReservation(copy);
    }
}

// Follows the same rule as update_reservation: nothing is sent and nothing is reported unless the
// session is online.
void session::delete_reservation(const FComSession::ReservationType& reservation)
{
    if (const FReference<FComExtendedSession> core = sessionRef(); core && core->State() == FComSession::StateOnline) {
        FComSession::ReservationType copy = reservation;
        core->deleteReservation(copy);
    }
}

// Gives a null reference after closeSession, so the caller has to test it.
FReference<FComSession> session::get_session_ref()
{
    return FReference<FComSession>(sessionRef().get());
}

void session::onSessionClosure(FComSession*, FComSession::ClosureArg& arg)
{
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        // The core supplies only codes, so the description is always empty and the wording is left
        // to the delegate.
        delegate.sessionObject_sessionClosure_reason_description(owner, arg.closure, arg.reason, std::string());
    });
}

void session::onSessionClientJoined(FComSession* source, int& clientId)
{
    // Online may come before the participant list holds the own entry; the
    // profile is settled once it does.
    if (source != nullptr && clientId == source->ClientId() && m_state.load() == FComSession::StateOnline) {
        setSessionType();
    }
    tellClientDelegate(clientId, [](const auto& owner, FOCSessionClientDelegate& delegate, const auto& client) {
        delegate.sessionObject_clientJoined(owner, client);
    });
}

void session::onSessionClientLeft(FComSession*, int& clientId)
{
    tellClientDelegate(clientId, [](const auto& owner, FOCSessionClientDelegate& delegate, const auto& client) {
        delegate.sessionObject_clientLeft(owner, client);
    });
}

void session::onSessionClientUpdated(FComSession*, int& clientId)
{
    tellClientDelegate(clientId, [](const auto& owner, FOCSessionClientDelegate& delegate, const auto& client) {
        delegate.sessionObject_clientUpdated(owner, client);
    });
}

void session::onRPCSetPresentatorReceived(FComSession*, FComSession::RPCSetPresentatorReceivedArg& arg)
{
    tellClientDelegate(arg.iPresentatorId,
                       [](const auto& owner, FOCSessionClientDelegate& delegate, const auto& client) {
                           delegate.sessionObject_RPCPresentatorReceived(owner, client);
                       });
}

void session::onRPCSetControllerReceived(FComSession*, FComSession::RPCSetControllerReceivedArg& arg)
{
    tellClientDelegate(arg.iControllerId,
                       [](const auto& owner, FOCSessionClientDelegate& delegate, const auto& client) {
                           delegate.sessionObject_RPCControllerReceived(owner, client);
                       });
}

void session::onServerRecordStateChanged(FComSession*, bool& recording)
{
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        delegate.sessionObject_changedServerRecordState(owner, recording);
    });
}

void session::onDisplayError(FWindowManager*, FWindowManager::DisplayErrorArg& arg)
{
    const FErrorController::sErrorDesc& desc = arg.desc;
    const std::string description = focText(desc.strDescription.c_str());
    // A hint is passed on only together with a description, and for reason 26 not at all.
    const std::string hint =
        !description.empty() && desc.iReason != 26 ? focText(desc.strHint.c_str()) : std::string();
    std::string lastErrors = focText(arg.strText.c_str());
    if (const FReference<FComExtendedSession> core = sessionRef()) {
        FGStr<wchar_t> last;
        const FRef<FLogBook> book = core->LogBook();
        // The last entry of the log book is appended directly to the text of the event, with no
        // separator between them.
        if (book && book->getLastErrorString(last)) {
            lastErrors += focText(last.c_str());
        }
    }
    // Errors of this mode are logged and not shown. For the rest, every mode but dkModeless is
    // reported to the delegate as modal.
    if (desc.iMode == FErrorController::dkNone) {
        CNSLog("onDisplayError ignored: code: %d, reason:%d description: %s", desc.iCode, desc.iReason,
               description.c_str());
        return;
    }
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        delegate.sessionObject_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
            owner, desc.iReason, static_cast<int32_t>(desc.eAction), desc.iMode != FErrorController::dkModeless,
            description, hint, lastErrors, arg.bShow);
    });
}

void session::onTabWindowVisible(FWindowManager*, FWindowManager::TabWindowArg& arg)
{
    // The two tabs are remembered because onStateChange writes their visibility into the settings
    // slot when the session goes online. Other tabs are only passed on.
    if (arg.iTab == 12) {
        m_telcoTabVisible.store(arg.bVisible);
    } else if (arg.iTab == 11) {
        m_oldConfTabVisible.store(arg.bVisible);
    }
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        delegate.sessionObject_tabWindow_visible(owner, arg.iTab, arg.bVisible);
    });
}

void session::onControlSettingChanged(FWindowManager*, FWindowManager::ControlSettingArg& arg)
{
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        delegate.sessionObject_control_enabled(owner, arg.iControl, arg.bEnabled);
    });
}

void session::Session_SlotUpdated(FComSession* source, FComSessionSlotKey& key)
{
    auto* raiser = dynamic_cast<FComExtendedSession*>(source);
    if (raiser == nullptr) {
        return;
    }
    const std::shared_ptr<FOCSession> owner = facade();
    const std::shared_ptr<FOCSessionDelegate> delegate = owner ? owner->delegate() : nullptr;
    const FReference<FComExtendedSession> core = sessionRef();
    // The raising session and the current core are passed separately, as they can differ around a
    // redirect and the core can be null after a close. The delegate may be null too; the local
    // reference holds it during the call.
    settingsSlotUpdated(*raiser, key, core.get(), owner, delegate.get());
}

void session::PermissionHelper_PermissionChanged(FComPermissionHelper*, FComPermissionHelper::PermissionChangedArg&)
{
    const FReference<FComExtendedSession> core = sessionRef();
    if (!core || !core->PermissionManager()) {
        return;
    }
    // Only a weak reference travels with the posted task: a facade that is gone by the time the
    // main loop runs it is skipped and not kept alive by the queue.
    const std::weak_ptr<FOCSession> weak = facade();
    Platform::PlatMainLoop::post([weak] {
        if (const auto facade = weak.lock()) {
            facade->permissionChanged();
        }
    });
}

// --- Remote commands, access requests, updates -------------------------------------------

void session::startRemoteCommandListener()
{
    const FReference<FComExtendedSession> core = sessionRef();
    if (!core) {
        return;
    }
    auto tools = std::make_shared<RemoteTools>();
    tools->Session(FReference<FComSession>(core.get()));
    // Subscribed before the tools are stored, so whoever finds them in m_remoteTools finds them
    // ready for use.
    tools->RebootRequest.add(new RemoteTools::RebootRequestDelegate<Self>(this, &Self::RemoteTools_RebootRequested));
    std::shared_ptr<RemoteTools> previous;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // A second call replaces the tools; the handler on the earlier ones is removed afterwards
        // and outside the lock, or a request could be reported twice.
        previous = std::exchange(m_remoteTools, tools);
    }
    if (previous) {
        previous->RebootRequest.remove(
            new RemoteTools::RebootRequestDelegate<Self>(this, &Self::RemoteTools_RebootRequested));
    }
}

// Only the user decides on a restart: the request goes to the delegate and
// nowhere else.
void session::RemoteTools_RebootRequested(RemoteTools*, RemoteTools::RebootRequestArg& arg)
{
    tellDelegate([&](const auto& owner, FOCSessionDelegate& delegate) {
        delegate.sessionObject_receivedRebootRequestFromClient(owner, static_cast<uint32_t>(arg.client));
    });
}

void session::onChangedAccessControl(FComAccessControl* source, FComAccessControl::AccessChangedArg& arg)
{
    const std::string name = focText(FGStr<wchar_t>(arg.Key.Name().c_str()).c_str());
    // Action 0 asks for nothing and is passed over silently; 1 is a new request and 2 takes one
    // back. Anything else is logged and ignored.
    if (arg.iAction == 0) {
        return;
    }
    if (arg.iAction != 1 && arg.iAction != 2) {
        CNSLog("Unknown Action in Access Control: %x", static_cast<unsigned>(arg.iAction));
        return;
    }
    const std::shared_ptr<FOCSession> owner = facade();
    const auto delegate = owner ? owner->accessDelegate() : nullptr;
    if (!delegate) {
        return;
    }
    std::shared_ptr<FOCAccessControlLink> link;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // Copied under the lock, because a redirect may exchange the link while this event is
        // being handled.
        link = m_accessLink;
    }
    // Only the current access control's requests can still be answered.
    if (!link || link->get().get() != source) {
        return;
    }
    const auto request = FOCFactory::createFOCAccessRequestWithKey_name_accessControl(arg.uId, name, link);
    if (!request) {
        return;
    }
    if (arg.iAction == 1) {
        delegate->sessionObject_accessRequest(owner, request);
    } else {
        delegate->sessionObject_revokeRequest(owner, request);
    }
}

void session::onAutoUpdateInfo(FComDownloadSession*, FComDownloadSession::AutoUpdateInfoArg& arg)
{
    // Updates have a delegate of their own on the facade; without it each known kind is ignored.
    const std::shared_ptr<FOCSession> owner = facade();
    const auto delegate = owner ? owner->autoUpdateDelegate() : nullptr;
    // The meaning of the text depends on the kind: an address at the beginning, a description on
    // failure or rejection.
    const std::string text = focText(arg.text.c_str());
    switch (arg.kind) {
    case FComDownloadSession::AutoUpdateBegin:
        if (delegate) {
            delegate->sessionObject_beginAutoUpdateWithUrl(owner, text);
        }
        break;
    case FComDownloadSession::AutoUpdateProgress:
        if (delegate) {
            delegate->sessionObject_progressAutoUpdateWithBytes_totalBytes(
                owner, static_cast<uint32_t>(arg.received), static_cast<uint32_t>(arg.total));
        }
        break;
    case FComDownloadSession::AutoUpdateFinished:
        if (delegate) {
            delegate->sessionObject_finishedAutoUpdateWithData(owner, FOCBinaryData::objectWithRFBinary(&arg.data));
        }
        break;
    case FComDownloadSession::AutoUpdateFailed:
        if (delegate) {
            delegate->sessionObject_failedAutoUpdate_description(owner, arg.reason, text);
        }
        break;
    case FComDownloadSession::AutoUpdateRejected:
        if (delegate) {
            delegate->sessionObject_rejectedAutoUpdateWithDescription(owner, text);
        }
        break;
    default:
        CNSDbgLog("Update info ignored: %d", static_cast<int>(arg.kind));
        break;
    }
}

void session::onGetUsersReply(FComSession*, FComSession::UserLoginReplyArg& arg)
{
    // A failure is only logged, and a success needs no action here; the delegate is told in
    // neither case.
    if (!arg.bSuccess) {
        CNSLog("onGetUsersReply: failed with error code %d", static_cast<int>(arg.iErrorCode));
    }
}

// These three do nothing with their events, yet they are subscribed and removed like the others,
// so both lists must keep them.
void session::onCapabilityHandshakeReply(FComSession*, FComSession::CapabilityHandshakeReplyArg&) {}
void session::onGetUsersChunk(FComSession*, FComSession::GetUsersChunkArg&) {}
void session::onGrantAccessPending(FComSession*, FComSession::GrantAccessPendingArg&) {}

// --- Redirect -------------------------------------------------------------------------------

void session::RejoinWithClientPassword(const std::wstring& password)
{
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // Stored as well as passed on, so that init gives the new password to the core that
        // follows after a redirect.
        m_password = password;
    }
    if (const FReference<FComExtendedSession> core = sessionRef()) {
        core->ClientPassword(password.c_str());
        core->repeatJoin(true, password.c_str());
    }
}

bool session::beginRedirect(FComSession* sender)
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    // Refuses when the session is closing or closed, when another redirect is running, or when the
    // sender is no longer the current core, as with a late event from a retired one. Success must
    // be matched by endRedirect, since closeSession waits for it.
    if (m_closing || !m_session || m_session.get() != sender || m_redirecting) {
        return false;
    }
    m_redirecting = true;
    return true;
}

void session::endRedirect()
{
    {
        // Cleared under the lock that closeSession waits with; otherwise the change could slip
        // between its test and its sleep and the wake-up would be lost.
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_redirecting = false;
    }
    m_redirectDone.notify_all();
}

void session::onRedirectReceived(FComSession* source, FComSession::RedirectReceivedArg& arg)
{
    CNSDbgLog("Redirect Received!");
    if (!beginRedirect(source)) {
        CNSLog("Redirect ignored: the session is closing");
        return;
    }
    // This reference keeps the old core alive while m_session is switched to the new one. It
    // cannot be null: beginRedirect has checked the core, and a close waits until the redirect is
    // over.
    const FReference<FComExtendedSession> old = sessionRef();
    moveToRedirectedSession(*old, source, arg.strRedirect.c_str() != nullptr ? arg.strRedirect.c_str() : L"");
    endRedirect();
}

// Replaces the core while the bridge object and its facade stay. The order matters: handlers leave
// the old core first, the services move next, and only then is the old connection ended and the
// new core published and started.
void session::moveToRedirectedSession(FComExtendedSession& old, FComSession* sender, const std::wstring& text)
{
    const RedirectTarget target = parseRedirectText(text);
    if (m_permissionHelper) {
        m_permissionHelper->PermissionChanged.remove(new FComPermissionHelper::PermissionChangedDelegate<Self>(
            this, &Self::PermissionHelper_PermissionChanged));
        m_permissionHelper = nullptr;
    }
    // Done while m_accessControl still belongs to the old core; init exchanges it further down.
    UnregisterSession(old);

    // The role the bridge was made for keeps its start parameters.
    FSessionSettings settings;
    const std::shared_ptr<FOCSession> owner = facade();
    // The settings follow the original role, although the new core is always created as a client
    // below: a redirected master joins the new server but keeps a master's settings.
    fillSessionSettings(settings, m_settingsFile.configuration(), m_kind == Kind::Master, remoteOf(owner));
    const FReference<FComExtendedSession> core(createBOSession(nullptr, true, settings));
    core->takeOverRedirectingValues(&old);
    // Takes the place of RegisterFOCSession, and so init is called with false at the end.
    m_windowManager->ReplaceFOCSession(&old, core.get(), owner.get());

    // getService clamps an index past the end to the last entry, so the
    // count read once moves every service exactly once.
    const long services = old.ServiceCount();
    // Each detach shortens the list while i goes on, so the order changes but nothing is left out:
    // of A, B, C, D the loop takes A, then C, then D, and the clamped last index gives B.
    for (long i = 0; i < services; ++i) {
        const FReference<FComSessionService> service = old.getService(i);
        if (!service) {
            continue;
        }
        // Detached before it is attached, so a service never belongs to both sessions at once.
        old.detachService(service);
        core->attachService(service);
    }

    if (auto* raiser = dynamic_cast<FComExtendedSession*>(sender)) {
        // No longer registered: this only logs.
        m_windowManager->DestroySession(raiser, true, true);
    }
    // The old link ends on the closer thread: this is its receiving thread.
    const FReference<FComExtendedSession> retired(&old);
    // The task owns a counted reference by value, so the old core lives until its disconnect is
    // through, however soon this method returns.
    SessionCloser::hand([retired]() {
        {
            // Created before disconnectServer so that the state change it waits for is not missed.
            // The inner block ends the listener before the shutdown below.
            DisconnectWait left(*retired);
            retired->disconnectServer();
            // If the rounds run out the link is forced off, so a server that does not answer
            // cannot hold the closer thread for good.
            if (!left.wait(FOCBridgeTiming::current().windowManagerRound, FWindowManager::DisconnectRounds)) {
                retired->ForceDisconnect();
            }
        }
        retired->shutdown();
    });

    // A query that finds the new session finds it not yet connected.
    m_connectionType.store(9);
    // State, connection type and number are reset before the new core is published, so a query
    // does not pair the new core with the old online state.
    m_state.store(0);
    m_sessionId.store(target.sessionId);
    setCore(core);
    if (owner) {
        // The new server numbers this participant anew.
        owner->forgetLocalClientId();
    }
    core->attachLogBook(core->createLogbook());
    std::shared_ptr<RemoteTools> tools;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        tools = m_remoteTools;
    }
    if (tools) {
        // They follow the command service, which moved with the others.
        tools->Session(FReference<FComSession>(core.get()));
    }
    // Asked for after setCore and the move of the services, so a delegate that turns to the
    // session at once already gets the new core.
    tellDelegate([](const auto& self, FOCSessionDelegate& delegate) { delegate.restartDesktopSharing(self); });
    // The join text belonged to the first join. If it stayed, init would hand it to the new core,
    // and a refusal there would replace the redirect's number by -1.
    m_joinText.clear();
    core->ID(target.sessionId);
    // Without a server in the redirect text no server is set here, and the choice stays with the
    // core and the lists that init supplies.
    if (target.serverGiven) {
        core->RedirectedServer(target.server.c_str());
    }
    // Must precede start, as at creation: init sets identity, handshake and access control, and
    // start then subscribes the handlers and connects.
    init(false);
    start();
}

}  // namespace FSpace
