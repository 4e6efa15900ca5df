/*
 * Stands between the user interface and the bridge session it owns. The three creators share one
 * builder, which makes the facade before the bridge because the bridge takes the facade as an
 * argument. Queries copy the bridge pointer under the lock and call through the copy with the lock
 * released, so a close meanwhile cannot delete the bridge under them. Closing and destruction both
 * move the pointer out and leave the slow teardown to the closer thread. Permission changes run
 * through a timer that gathers them into one notice.
 */
#include "FOCSession.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "BridgeSession.h"
#include "CNSLog.h"
#include "FComSessionReaper.h"
#include "FOCNotificationCenter.h"
#include "FOCSettings.h"
#include "FOCTypes.h"
#include "FOCWindowManager.h"
#include "PlatMainLoop.h"
#include "ProxySettings.h"
#include "SessionCloser.h"
#include "CustomizationRules.h"
#include "SessionQueries.h"
#include "SessionStatisticsTexts.h"

namespace FSpace {

namespace {

// Guards gTiming. Readers get a copy of the whole struct, so both waits come from the same
// replace().
std::mutex gTimingLock;
FOCBridgeTiming gTiming;

// The result owns its characters, since the text from coreText is a temporary that ends with the
// return. Reading through c_str stops at the first zero character.
std::wstring wide(const std::string& text)
{
    return coreText(text).c_str();
}

// The core window manager of a window-manager object; none without one.
FRef<window_manager> managerOf(const std::shared_ptr<FOCWindowManager>& windowManager)
{
    return windowManager ? windowManager->getWindowManager() : FRef<window_manager>();
}

// The bridge closes and is deleted on the closer thread.
void handToCloser(std::shared_ptr<session> bridge, bool force)
{
    SessionCloser::hand([bridge = std::move(bridge), force]() mutable {
        bridge->closeSession(false, force);
        // Dropping the reference inside the job makes the bridge's destruction part of the job, if
        // no query still holds a copy, instead of leaving it to the moment the lambda itself is
        // destroyed. Moving and resetting the capture is what needs the lambda to be mutable.
        bridge.reset();
    });
}

}  // namespace

FOCBridgeTiming FOCBridgeTiming::current()
{
    std::lock_guard<std::mutex> guard(gTimingLock);
    return gTiming;
}

void FOCBridgeTiming::replace(const FOCBridgeTiming& timing)
{
    std::lock_guard<std::mutex> guard(gTimingLock);
    gTiming = timing;
}

FOCSession::FOCSession() = default;

FOCSession::~FOCSession()
{
    // Logged before the bridge is moved out, because description() reads the session number and
    // the core session through it.
    CNSDbgLog("%s: dealloc", description().c_str());
    std::shared_ptr<session> bridge;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        bridge = std::move(m_bridge);
    }
    // Empty when closeSession has already taken the bridge, or when the facade never had one; then
    // there is nothing left to close.
    if (bridge) {
        // Cut on this thread, so the link is gone before the destructor returns, however long the
        // closer takes.
        bridge->cutAccessLink();
        handToCloser(std::move(bridge), true);
    }
    CNSDbgLog("FOCSession dealloc done: %p", static_cast<void*>(this));
}

// kind and who serve the log alone; build receives the facade and returns the bridge for it. If
// build throws, the exception reaches the creator's caller and the facade goes without a bridge,
// so its destructor hands nothing to the closer.
template <class Make>
std::shared_ptr<FOCSession> FOCSession::make(const char* kind, const std::string& who, bool audioProtocol,
                                             const FRef<FOCSettings>& settings, Make build)
{
    CNSDbgLog("FOCSession init as %s: %s", kind, who.c_str());
    // The facade has to be owned by a shared_ptr from the start: permissionChanged relies on
    // weak_from_this, and the bridge is given this pointer.
    auto facade = std::make_shared<FOCSession>();
    facade->m_audioProtocolSupported.store(audioProtocol);
    facade->m_localClientId.store(-1);
    // In place before the bridge is built: it asks isRemoteClient.
    facade->m_settings = settings;
    // Until the bridge is stored below, queries it makes of the facade while being built answer as
    // on a closed one. What it needs that early must be set above this line.
    std::shared_ptr<session> bridge(build(facade));
    {
        std::lock_guard<std::mutex> guard(facade->m_lock);
        facade->m_bridge = std::move(bridge);
    }
    // The proxy settings are read again for every facade made, before the creator returns and the
    // caller can start the session.
    proxyChanged();
    CNSDbgLog("FOCSession initialized as %s: %s", kind, facade->description().c_str());
    return facade;
}

// settings must not be null here, as it is dereferenced to build the bridge; the same holds for
// the other two creators. windowManager may be null.
std::shared_ptr<FOCSession> FOCSession::sessionAsMaster(const std::string& name, const std::string& password,
                                                        const FRef<FOCSettings>& settings,
                                                        const std::shared_ptr<FOCWindowManager>& windowManager,
                                                        int32_t type, const std::string& connection)
{
    return make("master", name, true, settings, [&](const std::shared_ptr<FOCSession>& facade) {
        return session::create_master_session(wide(name).c_str(), wide(password).c_str(), type, facade,
                                              settings->getSettingsClass(), managerOf(windowManager),
                                              wide(connection).c_str());
    });
}

std::shared_ptr<FOCSession> FOCSession::sessionAsClient(const std::string& name, const std::string& sessionId,
                                                        const std::string& password, const FRef<FOCSettings>& settings,
                                                        const std::shared_ptr<FOCWindowManager>& windowManager,
                                                        const std::string& joinV2Text, const std::string& connection)
{
    // A joining session begins with the audio protocol marked unsupported, unlike the other two
    // kinds, until setAudioProtocolSupported says otherwise.
    return make("client", name, false, settings, [&](const std::shared_ptr<FOCSession>& facade) {
        return session::create_client_session(wide(name).c_str(), wide(sessionId).c_str(), wide(password).c_str(),
                                              facade, settings->getSettingsClass(), managerOf(windowManager),
                                              wide(joinV2Text).c_str(), wide(connection).c_str());
    });
}

std::shared_ptr<FOCSession> FOCSession::remoteSessionForServer(const std::string& server, const FGUID& remoteGUID,
                                                               const FGUID& userGUID,
                                                               const std::string& remoteClientName,
                                                               const FRef<FOCSettings>& settings,
                                                               const std::shared_ptr<FOCWindowManager>& windowManager)
{
    return make("remote session", server, true, settings, [&](const std::shared_ptr<FOCSession>& facade) {
        return session::create_remote_session(wide(server).c_str(), remoteGUID, userGUID,
                                              wide(remoteClientName).c_str(), facade, settings->getSettingsClass(),
                                              managerOf(windowManager));
    });
}

// The copy keeps the bridge alive for its holder. A method that needs several answers should call
// this once and keep the result, because a close can fall between two calls.
std::shared_ptr<session> FOCSession::bridge() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bridge;
}

void FOCSession::start()
{
    if (const auto held = bridge()) {
        held->start();
    }
}

bool FOCSession::closeSession(bool force)
{
    // Remembered while the bridge still answers.
    lastSessionId();
    std::shared_ptr<session> bridge;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Taking the pointer and emptying the member happen in one locked step. Of two closes, or
        // a close and the later destructor, just one finds the bridge and hands it over.
        bridge = std::move(m_bridge);
    }
    if (!bridge) {
        return false;
    }
    // Requests the user interface keeps answer nothing from now on.
    bridge->cutAccessLink();
    handToCloser(std::move(bridge), force);
    return true;
}

// The closer comes first, since a close still running may yet leave a packager to the reaper. Both
// waits share one fixed deadline: the second gets the time the first left over and is skipped if
// the first timed out.
bool FOCSession::waitForClosedSessions(std::chrono::steady_clock::time_point deadline)
{
    // A core session that ended on its packager's thread left the packager
    // to the reaper: the close is over once that has ended too.
    return SessionCloser::waitIdle(deadline) && FComSessionReaper::waitIdle(deadline);
}

int32_t FOCSession::state() const
{
    const auto held = bridge();
    // 0 differs from StateOnline (40), so isOnline() is false once the bridge is gone.
    return held ? held->state() : 0;
}

void FOCSession::setDelegate(const std::shared_ptr<FOCSessionDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_delegate = delegate;
}

void FOCSession::setClientDelegate(const std::shared_ptr<FOCSessionClientDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_clientDelegate = delegate;
}

// Returns a strong pointer, so the listener cannot vanish during the caller's use of it, or null
// once it is gone. Callers use it with m_lock released; that mutex is not recursive, and a
// listener that queries the facade would otherwise block itself.
std::shared_ptr<FOCSessionDelegate> FOCSession::delegate() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_delegate.lock();
}

std::shared_ptr<FOCSessionClientDelegate> FOCSession::clientDelegate() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clientDelegate.lock();
}

void FOCSession::setAccessDelegate(const std::shared_ptr<FOCSessionAccessDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_accessDelegate = delegate;
}

void FOCSession::setAutoUpdateDelegate(const std::shared_ptr<FOCSessionAutoUpdateDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_autoUpdateDelegate = delegate;
}

std::shared_ptr<FOCSessionAccessDelegate> FOCSession::accessDelegate() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_accessDelegate.lock();
}

std::shared_ptr<FOCSessionAutoUpdateDelegate> FOCSession::autoUpdateDelegate() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_autoUpdateDelegate.lock();
}

void FOCSession::startRemoteCommandListener()
{
    if (const auto held = bridge()) {
        held->startRemoteCommandListener();
    }
}

// The first change opens a fixed window that later ones do not extend. With the default 300 ms,
// changes at 0, 100 and 250 ms give one update at about 300 ms, and a change after that opens a
// new window.
void FOCSession::permissionChanged()
{
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        if (m_permissionTimerPending) {
            return;
        }
        m_permissionTimerPending = true;
    }
    // The timer holds the facade weakly, so a pending notice neither prolongs its life nor runs
    // once it is gone.
    const std::weak_ptr<FOCSession> weak = weak_from_this();
    const bool queued = Platform::PlatMainLoop::postAfter(FOCBridgeTiming::current().permissionCoalescing, [weak] {
        if (const auto facade = weak.lock()) {
            facade->permissionChangedUpdate();
        }
    });
    // No timer will come to clear the flag, so it is cleared here. Left set, it would make every
    // later change return early and no notice would go out again.
    if (!queued) {
        std::lock_guard<std::mutex> guard(m_timerLock);
        m_permissionTimerPending = false;
    }
}

void FOCSession::permissionChangedUpdate()
{
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        // Cleared before the online check and before the listeners run. A change that arrives
        // while they are being told then starts a new timer instead of being swallowed, and an
        // update skipped offline does not block later ones.
        m_permissionTimerPending = false;
    }
    if (!isOnline()) {
        return;
    }
    // Works because the timer's callback holds a shared pointer to the facade while this runs. The
    // delegate hears first; the notification goes out even without a delegate.
    const std::shared_ptr<FOCSession> self = shared_from_this();
    if (const auto listener = delegate()) {
        listener->permissionsChangedForSessionObject(self);
    }
    FOCNotificationCenter::post(PermissionsChangedNotification, self);
}

// Read without m_lock: make sets the member before the bridge or the creator's caller gets to see
// the facade.
FRef<FOCSettings> FOCSession::settings() const
{
    return m_settings;
}

bool FOCSession::isRemoteClient() const
{
    return m_settings && m_settings->isRemoteClient();
}

// Empty in two cases, a facade without a bridge and a bridge without a core session. Callers test
// the one reference and so cover both.
FReference<FComExtendedSession> FOCSession::getFComSession() const
{
    const auto held = bridge();
    return held ? held->sessionRef() : FReference<FComExtendedSession>();
}

int FOCSession::getSessionType() const
{
    const auto held = bridge();
    // 0 is also the user-defined type, so this value alone does not tell whether a session exists.
    return held && held->sessionRef() ? held->sessionType() : 0;
}

unsigned FOCSession::getLocalClientId() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    const FRef<FComSession::Client> local = core ? core->LocalClient() : FRef<FComSession::Client>();
    if (!local) {
        // Returned even if an id was stored earlier: the stored id counts just while the core
        // lists a local participant.
        return static_cast<unsigned>(-1);
    }
    // The first reader stores it; later local entries do not replace it.
    int32_t expected = -1;
    // The exchange succeeds only while the stored value is -1. With 7 stored and a local entry now
    // numbered 9, it fails and 7 is returned, until forgetLocalClientId puts -1 back.
    m_localClientId.compare_exchange_strong(expected, local->ClientId());
    return static_cast<unsigned>(m_localClientId.load());
}

bool FOCSession::isClientMaster(unsigned clientId) const
{
    const FReference<FComExtendedSession> core = getFComSession();
    if (!core) {
        return false;
    }
    // The cast turns getLocalClientId's unsigned "none" back into -1. An id the session does not
    // know gives no client and therefore false.
    const FRef<FComSession::Client> client = core->getClient(static_cast<int>(clientId));
    return client && client->hasPermission(FComSession::PermissionMaster);
}

long FOCSession::numberOfClients() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core ? core->Clients().getCount() : 0;
}

}  // namespace FSpace

namespace FSpace {

std::string FOCSession::sessionPassword() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core ? focText(core->getPassword().c_str()) : std::string();
}

void FOCSession::setSessionPassword(const std::string& password)
{
    if (const FReference<FComExtendedSession> core = getFComSession()) {
        // Notes that the password changed without writing the password itself to the log.
        CNSDbgLog("new session password!");
        core->setPassword(coreText(password).c_str());
    }
}

void FOCSession::repeatJoinWithPassword(const std::string& password)
{
    if (const auto held = bridge()) {
        // A new join numbers this participant anew; the old id may by then
        // belong to someone else.
        forgetLocalClientId();
        held->RejoinWithClientPassword(coreText(password).c_str());
    }
}

std::string FOCSession::participant() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core ? focText(core->getParticipant().c_str()) : std::string();
}

void FOCSession::setSessionLocked(bool locked)
{
    if (const FReference<FComExtendedSession> core = getFComSession()) {
        core->setSessionLock(locked);
    }
}

// No value means there is no core session, which keeps that case apart from a server whose text is
// empty.
std::optional<std::string> FOCSession::serverURL() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    if (!core) {
        return std::nullopt;
    }
    return focText(core->Server().c_str());
}

std::map<std::string, std::string> FOCSession::getSessionInformation()
{
    // The bridge is taken once, so the number, the rates and the core's data belong to the same
    // session even if a close comes in between.
    const auto held = bridge();
    const FReference<FComExtendedSession> core = held ? held->sessionRef() : FReference<FComExtendedSession>();
    if (!core) {
        return {{"SessionInvalid", "yes"}};
    }
    const std::string number = std::to_string(held->resolvedSessionId());
    // The PIN is the session number with a 0 in front: 123456 gives "0123456". Totals are raised
    // to at least 0 before the unsigned cast, where -1 would read as 18446744073709551615 bytes.
    // The map orders its entries by key, not as listed here.
    return {
        {"SessionID", number},
        {"TelephonePinCode", "0" + number},
        {"ServerAdress", focText(core->Server().c_str())},
        {"ConnectionType", core->Connector().c_str()},
        {"BytesReceivedPerSec", held->get_bytes_received_per_sec()},
        {"BytesSentPerSec", held->get_bytes_sent_per_sec()},
        {"BytesReceived", create_total_bytes_string(static_cast<uint64_t>(std::max<long>(core->TotalBytesReceived(), 0)))},
        {"BytesSent", create_total_bytes_string(static_cast<uint64_t>(std::max<long>(core->TotalBytesSent(), 0)))},
        {"SessionRunningTime", sessionTimeText(core->SessionTimeLocal())},
        {"Profile", focText(core->ConnectionContext().User().c_str())},
        {"Version", focText(core->ClientVersion().c_str())},
    };
}

std::string FOCSession::description() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    // With 64-bit addresses the text takes at most 43 characters, so 64 leaves room; snprintf
    // would cut a longer one rather than write past the end.
    char text[64];
    std::snprintf(text, sizeof text, "FOCSession(%d, %p)", static_cast<int>(sessionId()),
                  static_cast<const void*>(core.get()));
    return text;
}

bool FOCSession::isAudioControlsAllowed() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core && core->AudioControls();
}

bool FOCSession::isAudioControlsExternal() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    return core && core->AudioControlsExternal();
}

bool FOCSession::isLogFilterEnabled() const
{
    const auto held = bridge();
    // Asked of the bridge without a test for a core session, unlike the audio queries above.
    return held && held->configuration().flagFileLogFilter.Value();
}

long FOCSession::maxUploadFileSizeMB() const
{
    const auto held = bridge();
    // The namespace prefix is needed: inside this method the plain name finds the member itself,
    // which takes no argument. A closed facade gives 0, not the default that applies to an unset
    // limit.
    return held ? FSpace::maxUploadFileSizeMB(held->configuration()) : 0;
}

std::string FOCSession::getSessionTransferLog() const
{
    const FReference<FComExtendedSession> core = getFComSession();
    if (!core) {
        // A closed session answers with a sentence here, not with the empty text the other queries
        // give, so testing for an empty result does not detect it.
        return "No transfer log available for closed session";
    }
    FGStr<wchar_t> text;
    core->getSessionTransferLog(text);
    return focText(text.c_str());
}

void FOCSession::attachLogger(FRef<FComSessionLogger> logger)
{
    if (const FReference<FComExtendedSession> core = getFComSession()) {
        core->attachLogger(std::move(logger));
    }
}

// Static and tied to no facade: it can be called when the desktop's settings change, without a
// session at hand.
void FOCSession::proxyChanged()
{
    Tal::ProxySettings::initFromSystemPreferences();
}

}  // namespace FSpace
