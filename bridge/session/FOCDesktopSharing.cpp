// The session headers come before the X11 ones: Xlib defines None and Bool.
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCClient.h"
#include "SessionQueries.h"
#include "FOCDesktopSharing.h"

#include <algorithm>

#include "CNSLog.h"
#include "FFLocalizedText.h"
#include "FOCApplicationFilter.h"
#include "FX11DesktopWindows.h"
#include "FX11EventThread.h"
#include "FX11StopKey.h"
#include "PlatMainLoop.h"
#include "SystemSleepMonitor.h"
#include "osx_grabber.h"

namespace FSpace {

namespace {

using Kmo = FComSessionPermissionManagerKmo;

// The filter may be null, and its window list may have no event thread. Either way the result is
// an empty string, which the constructor stores as the display name and hands to the control, the
// hooks and the stop key.
std::string displayOf(const std::shared_ptr<FOCApplicationFilter>& filter)
{
    std::shared_ptr<FOCWindowElements> list = filter ? filter->windowElements() : nullptr;
    return list && list->eventThread() ? list->eventThread()->displayName() : std::string();
}

FGStr<wchar_t> widened(const std::string& bytes)
{
    std::wstring wide;
    // Going through unsigned char keeps bytes above 127 positive: 0xE9 becomes wide character 233
    // rather than a negative value. Each byte becomes one wide character; no multi-byte sequence
    // is decoded.
    for (unsigned char c : bytes) {
        wide.push_back(static_cast<wchar_t>(c));
    }
    return FGStr<wchar_t>(wide.c_str());
}

std::wstring widenedString(const std::string& bytes)
{
    std::wstring wide;
    for (unsigned char c : bytes) {
        wide.push_back(static_cast<wchar_t>(c));
    }
    return wide;
}

// Reads one boolean policy through a pointer to the member that returns its bindable. A missing
// session, policy object or bindable counts as false, so a feature behind such a flag stays off
// until a policy is there to turn it on.
bool policyFlag(const FReference<FComSession>& session, Kmo::Bindable (Kmo::*which)() const)
{
    if (!session) {
        return false;
    }
    FRef<Kmo> policy = productPolicy(*session);
    if (!policy) {
        return false;
    }
    Kmo::Bindable bindable = ((*policy).*which)();
    return bindable && bindable->Value();
}

}  // namespace

// Each hook forwards to FX11DesktopWindows with the display name the facade passes in. The facade
// tests a hook before it calls it, so a replacement set may leave any of the three empty.
FOCDesktopSharingHooks FOCDesktopSharingHooks::standard()
{
    FOCDesktopSharingHooks hooks;
    hooks.inputPermission = [](const std::string& display) { return FX11DesktopWindows::inputInjectionAvailable(display); };
    hooks.minimiseOwnWindows = [](const std::string& display) { return FX11DesktopWindows::iconifyOwnWindows(display); };
    hooks.activateWindow = [](const std::string& display, unsigned long window) {
        FX11DesktopWindows::activateWindow(display, window);
    };
    return hooks;
}

// ---------------------------------------------------------------------------
// Creation

std::shared_ptr<FOCDesktopSharing> FOCDesktopSharing::objectWithSession_applicationFilter(
    const std::shared_ptr<FOCSession>& session, const std::shared_ptr<FOCApplicationFilter>& filter,
    FOCDesktopSharingOptions options)
{
    // The constructor is private, so std::make_shared cannot reach it. The shared pointer must own
    // the object before the filter is given it, and until then weak_from_this() yields an empty
    // pointer, so nothing the constructor runs may depend on it.
    std::shared_ptr<FOCDesktopSharing> made(new FOCDesktopSharing(session, filter, std::move(options)));
    if (filter) {
        filter->setDesktopSharing(made);
    }
    return made;
}

void FOCDesktopSharing::registerAsAdapter()
{
    // The factory makes a new facade on each call, with default options, so the core session and
    // settings come from the session itself.
    FOCDesktopSharingAdapter::registerFactory(
        [](const std::shared_ptr<FOCSession>& session, const ApplicationFilter& filter) {
            return std::static_pointer_cast<FOCDesktopSharingAdapter>(objectWithSession_applicationFilter(
                session, std::static_pointer_cast<FOCApplicationFilter>(filter)));
        });
}

FOCDesktopSharing::FOCDesktopSharing(std::shared_ptr<FOCSession> session, std::shared_ptr<FOCApplicationFilter> filter,
                                     FOCDesktopSharingOptions options)
    : m_session(std::move(session)), m_filter(std::move(filter)), m_hooks(std::move(options.hooks)),
      m_displayName(displayOf(m_filter))
{
    // A core or settings object in the options wins over the session's own. With neither, the
    // reference stays null, and methods such as ownClientId() and startGrabber() test for that.
    // The parameters were moved from in the initialiser list, so the body has to read m_session
    // and m_filter.
    m_core = options.core ? options.core
                          : (m_session ? FReference<FComSession>(m_session->getFComSession()) : FReference<FComSession>());
    const int type = m_session ? m_session->getSessionType() : 0;
    m_settings = options.settings ? options.settings : (m_session ? m_session->settings() : FRef<FOCSettings>());
    // Without settings the control starts in colour mode 16.
    const int colorMode = m_settings ? m_settings->defaultColorMode(m_session.get()) : 16;
    // The control receives this object as its owner while the constructor is still running. It
    // also gets m_displayName, which is computed from m_filter and therefore relies on m_filter
    // being declared before it.
    m_control = std::make_unique<desktop_sharing_control>(m_core, this, m_filter, type, colorMode, m_displayName,
                                                          options.timing);
    // The consent handler is attached before start() can run, so a request made once the control
    // is running already meets both refusals.
    m_control->engine()->BeforeShareControl.add(
        new FEventDelegate<FOCDesktopSharing, FComSessionEngine, FComSessionEngine::BeforeShareControlArg>(
            this, &FOCDesktopSharing::onBeforeShareControl));
    initStopKeySettings(m_settings);
    // Comes last because it reads m_settings and m_filter and, for a remote client, overrides the
    // refusing defaults of the two consent flags.
    consentUnattended();
}

void FOCDesktopSharing::consentUnattended()
{
    if (!m_settings || !m_settings->isRemoteClient()) {
        return;
    }
    // The client the service starts for a remote start has nobody at the
    // desk to answer: the installed service is the consent, for the whole
    // desktop. Each request is still granted only as the session's settings
    // say (without confirmation, or by whoever answers it).
    m_shareAllowed.store(true);
    // Both flags are plain stores, so running this again from start() after a stop() gives the
    // same result as the first time.
    m_controlAllowed.store(true);
    if (m_filter) {
        m_filter->setShowDesktop(true);
        m_filter->activateAllWindows();
    }
    CNSLog("FOCDesktopSharing: remote-access client, sharing the whole desktop as the session's settings allow");
}

FOCDesktopSharing::~FOCDesktopSharing()
{
    // The stop key goes first because its callback holds a raw pointer to this object. Next the
    // consent handler is taken off the engine, which has to happen while the control that supplies
    // the engine still exists.
    m_stopKey.reset();
    m_control->engine()->BeforeShareControl.remove(
        new FEventDelegate<FOCDesktopSharing, FComSessionEngine, FComSessionEngine::BeforeShareControlArg>(
            this, &FOCDesktopSharing::onBeforeShareControl));
    // Destroyed by hand while the other members are alive. Left to the implicit order, m_lock,
    // m_remoteStreams and m_elevatedClients would go before the control, as they are declared
    // after it, and a late call to its owner would touch dead members.
    m_control.reset();
}

void FOCDesktopSharing::initStopKeySettings(const FRef<FOCSettings>& settings)
{
    // Each early return in this method leaves m_stopKey null. Sharing still works then, and
    // holdStopKey() does nothing.
    if (!settings) {
        return;
    }
    const unsigned stopKey = settings->stopKey();
    const std::optional<unsigned long> keysym = FX11StopKey::keysymFor(stopKey);
    if (!keysym) {
        CNSLog("Invalid stop key defined: %d", static_cast<int>(stopKey));
        return;
    }
    std::shared_ptr<FOCWindowElements> list = m_filter ? m_filter->windowElements() : nullptr;
    // The filter's X event thread is reused when there is one; otherwise a thread is started for
    // m_displayName. m_events shares ownership, so the thread object outlives the filter if need
    // be.
    m_events = list && list->eventThread() ? list->eventThread() : FX11EventThread::start(m_displayName);
    if (!m_events) {
        CNSLog("RegisterEventHotKey failed: %x", 0u);
        return;
    }
    FOCDesktopSharing* self = this;
    m_stopKey = std::make_unique<FX11StopKey>(
        m_events, *keysym, FX11StopKey::modifierMask(settings->stopKeyModifiers()), [self] {
            // The X event thread: the facade's work runs on the main loop.
            // The key is released before the facade goes, so self is alive.
            std::weak_ptr<FOCDesktopSharing> owner = self->weak_from_this();
            // Only a weak reference travels to the main loop. If the facade is destroyed between
            // the key press and the posted call, lock() returns null and the press has no effect.
            if (!Platform::PlatMainLoop::post([owner] {
                    if (auto facade = owner.lock()) {
                        facade->cancelRemoteControl();
                    }
                })) {
                CNSLog("FOCDesktopSharing: no main loop; the stop key is ignored");
            }
        });
}

// ---------------------------------------------------------------------------
// Consent

void FOCDesktopSharing::onBeforeShareControl(FComSessionEngine*, FComSessionEngine::BeforeShareControlArg& args)
{
    // Never waits or locks: the engine may ask under its locks.
    if (!m_shareAllowed.load()) {
        // The handler sets a refusal but does not clear one, so a refusal already in the arguments
        // stays even when the local user allows sharing. Sharing and control are judged
        // separately: with sharing allowed and control not, only bRefuseControl is set here.
        args.bRefuseSharing = true;
    }
    if (!m_controlAllowed.load()) {
        args.bRefuseControl = true;
    }
}

void FOCDesktopSharing::setShareConsent_control(bool sharing, bool control)
{
    // The flags are two separate atomics, so a request arriving between the stores can see the new
    // sharing answer beside the old control answer. Nothing running is ended here; the values
    // count from the next request on.
    m_shareAllowed.store(sharing);
    m_controlAllowed.store(control);
}

// ---------------------------------------------------------------------------
// Adapter

void FOCDesktopSharing::start()
{
    // A missing delegate is logged and the start goes on. Events that arrive without a delegate
    // are dropped, as each caller of delegate() tests the result.
    if (!delegate()) {
        CNSLog("The delegate for FOCDesktopSharing should be set before calling start!");
    }
    // A stop took the consent back; a new start of the remote-access client gives it again.
    consentUnattended();
    m_control->start();
}

void FOCDesktopSharing::stop()
{
    // Consent is withdrawn before the control stops, so a grant that arrives during the shutdown
    // is already refused.
    m_shareAllowed.store(false);
    m_controlAllowed.store(false);
    m_control->stop();
    holdStopKey(false);
    // Control ends with the sharing: the display may sleep again, and what
    // was changed for the controller is put back, on the main thread.
    std::weak_ptr<FOCDesktopSharing> weak = weak_from_this();
    // On the main thread the state is put back at once. From another thread it is posted, and if
    // there is no main loop to take it, it runs here instead. If the client was not being
    // controlled, updateAppStateForRemoteControl() returns without doing anything.
    if (Platform::PlatMainLoop::isMainThread() || !Platform::PlatMainLoop::post([weak] {
            if (auto facade = weak.lock()) {
                facade->updateAppStateForRemoteControl(false);
            }
        })) {
        updateAppStateForRemoteControl(false);
    }
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // Only the facade's session reference is dropped. m_core stays, so ownClientId() and the
        // policy checks keep working after a stop.
        m_session.reset();
    }
    // The objects leave the set under the lock and go after it: the last
    // reference's destructor detaches from the renderer under its lock.
    std::unordered_set<std::shared_ptr<FOCEngineRemoteStream>, FOCEngineRemoteStream::Hash,
                       FOCEngineRemoteStream::Equal>
        dropped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The swap empties the member in one step, and the streams are released when the function
        // returns. The delegate gets no removal notice for them, and a later remoteStreamRemoved()
        // for one of them finds nothing and just logs.
        dropped.swap(m_remoteStreams);
    }
}

void FOCDesktopSharing::setDelegate(const std::shared_ptr<FOCDesktopSharingDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    // The delegate is held weakly, so its owner must keep it alive; once it is gone, events are
    // silently dropped.
    m_delegate = delegate;
}

std::shared_ptr<FOCDesktopSharingDelegate> FOCDesktopSharing::delegate() const
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    // Returns a strong reference, so the delegate cannot be destroyed in the middle of a call. The
    // lock is released on return, which lets the delegate call back into getSession() or
    // setDelegate().
    return m_delegate.lock();
}

void FOCDesktopSharing::setSession(const std::shared_ptr<FOCSession>& session)
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    // Replaces only the stored session. The control, m_core and m_settings remain those chosen in
    // the constructor.
    m_session = session;
}

std::shared_ptr<FOCSession> FOCDesktopSharing::getSession() const
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_session;
}

FReference<FComSession> FOCDesktopSharing::core() const
{
    return m_core;
}

int FOCDesktopSharing::ownClientId() const
{
    // 0 stands for "no client" throughout this class. Since this also returns 0 without a core
    // session, callers that compare ids test for 0 first, or two missing clients would look equal.
    return m_core ? m_core->ClientId() : 0;
}

std::shared_ptr<FOCClient> FOCDesktopSharing::clientObject(int clientId)
{
    return FOCFactory::createFOCClientWithId_session(clientId, m_core);
}

bool FOCDesktopSharing::isRecordingAllowed()
{
    return m_control->is_recording_allowed();
}

// ---------------------------------------------------------------------------
// Sharing and control

void FOCDesktopSharing::startGrabber()
{
    FReference<FComSession> s = core();
    FRef<FComSession::Client> own = s ? s->LocalClient() : FRef<FComSession::Client>();
    // The local client must hold the master permission; otherwise the call ends here and the
    // consent flag is left as it was.
    if (!own || !own->hasPermission(FComSession::PermissionMaster)) {
        return;
    }
    // Consent has to be stored before the grabber starts, or the facade's own BeforeShareControl
    // handler would refuse the sharing this call asks for.
    m_shareAllowed.store(true);
    m_control->start_grabber();
}

bool FOCDesktopSharing::isSharing(int clientId)
{
    return m_control->is_sharing(clientId);
}

bool FOCDesktopSharing::isRemoteControlling(int clientId)
{
    return m_control->is_remote_controlling(clientId);
}

bool FOCDesktopSharing::isRemoteControlled(int clientId)
{
    return m_control->is_remote_controlled(clientId);
}

bool FOCDesktopSharing::haveRemoteControl()
{
    return isRemoteControlling(ownClientId());
}

bool FOCDesktopSharing::isRemoteControlled()
{
    return isRemoteControlled(ownClientId());
}

int FOCDesktopSharing::isRemoteLocked()
{
    // Reports 0 while no controlled client is recorded, without asking the control.
    return m_remoteControlledClient.load() == 0 ? 0 : (m_control->is_remote_locked() ? 1 : 0);
}

bool FOCDesktopSharing::shouldDesktopSharingInitWithZoom()
{
    return m_control->should_desktop_init_with_zoom();
}

void FOCDesktopSharing::setSharing(int clientId)
{
    // Consent follows only from naming this client. Choosing another client, or 0, leaves the flag
    // unchanged.
    if (clientId != 0 && clientId == ownClientId()) {
        m_shareAllowed.store(true);
    }
    m_control->set_sharing(clientId);
}

void FOCDesktopSharing::setRemoteControlling_desktopSharingClient(int controllingClientId, int sharingClientId)
{
    if (sharingClientId != 0 && sharingClientId == ownClientId()) {
        // The sharer's own choice of a controller; choosing nobody ends it.
        m_controlAllowed.store(controllingClientId != 0);
    }
    m_control->requestRemoteControlling(sharingClientId, controllingClientId == 0, false);
    m_control->set_remote_controlling(sharingClientId, controllingClientId);
}

void FOCDesktopSharing::cancelRemoteControl()
{
    // Refusing first closes the gap in which a new grant could arrive while the present one is
    // being ended. The refusal holds even if nobody is in control now, and lasts until a later
    // call allows control again.
    m_controlAllowed.store(false);
    if (isRemoteControlled()) {
        m_control->requestRemoteControlling(ownClientId(), true, true);
    }
}

// ---------------------------------------------------------------------------
// Colour mode, monitors, keys

void FOCDesktopSharing::selectColorMode(int32_t mode)
{
    m_control->selectColorMode(mode);
}

int32_t FOCDesktopSharing::getColorMode()
{
    return m_control->getColorMode();
}

void FOCDesktopSharing::selectSharingDisplay(const FOCMonitor& monitor)
{
    m_control->set_monitor(monitor.engineMonitor());
    // The delegate is told directly, on the caller's thread, once the control has the new monitor.
    if (auto d = delegate()) {
        d->displayReconfiguratonForDesktopSharingObject(*this);
    }
}

std::vector<FOCMonitor> FOCDesktopSharing::getDisplayListAndAccess(int32_t* access)
{
    std::vector<FOCMonitor> out;
    for (const FEngineMonitor& monitor : m_control->create_display_list(access)) {
        out.emplace_back(monitor);
    }
    return out;
}

uint32_t FOCDesktopSharing::getSharedDisplayId()
{
    return m_control->get_shared_display_id();
}

FRef<FWinDIBSurface> FOCDesktopSharing::createMonitorThumbnailWithSize(const FOCSize& size)
{
    // Fractions of the size are cut off, not rounded: 199.9 becomes 199.
    return m_control->CreateMonitorThumbnail(static_cast<int>(size.width), static_cast<int>(size.height));
}

void FOCDesktopSharing::invalidateDisplay()
{
    m_control->invalidate_display();
}

void FOCDesktopSharing::performSendKeyCommand(int command)
{
    switch (command) {
    case 3:
        m_control->sendAltTab();
        break;
    case 4:
        m_control->sendCtrlEsc();
        break;
    case 5:
        m_control->sendCtrlAltDel();
        break;
    default:
        CNSLog("Failed to dend keys, unknown command: %d", command);
    }
}

void FOCDesktopSharing::sendRebootRequestToSharingClient()
{
    FReference<FComSession> s = core();
    if (!s) {
        return;
    }
    int sharer = 0;
    const FComSession::ClientList clients = s->Clients();
    // The loop ends at the first client that shares, and null entries in the list are skipped. If
    // nobody shares, sharer stays 0 and no request goes out; nor does one go out when the sharer
    // is this client.
    for (long i = 0; i < clients.getCount() && sharer == 0; ++i) {
        if (clients[i] && m_control->is_sharing(clients[i]->ClientId())) {
            sharer = clients[i]->ClientId();
        }
    }
    if (sharer != 0 && sharer != ownClientId()) {
        m_control->request_reboot_from_client(sharer);
    }
}

void FOCDesktopSharing::checkClipboardTextChanged()
{
    m_control->checkClipboardTextChanged();
}

// ---------------------------------------------------------------------------
// Being controlled

void FOCDesktopSharing::controlledChanged(bool controlled)
{
    // The session's thread: the key's grab waits for the X event thread, so
    // it is taken on the main loop.
    std::weak_ptr<FOCDesktopSharing> weak = weak_from_this();
    // The value is captured as it was when the notice came; holdStopKey() checks it against the
    // control when it runs. If there is no main loop, the key is handled on the calling thread.
    if (!Platform::PlatMainLoop::post([weak, controlled] {
            if (auto facade = weak.lock()) {
                facade->holdStopKey(controlled);
            }
        })) {
        holdStopKey(controlled);
    }
}

void FOCDesktopSharing::holdStopKey(bool controlled)
{
    if (!m_stopKey) {
        return;
    }
    // The state may have changed again since the notice was posted.
    if (controlled && m_control->is_remote_controlled(0)) {
        m_stopKey->grab();
    } else if (!controlled) {
        m_stopKey->release();
    }
}

void FOCDesktopSharing::updateAppStateForRemoteControl(bool controlled)
{
    // Repeated notices of the same state stop here. Without this, a second "controlled" would save
    // the slowed-down grabber values as if they were the user's, and the end of control would
    // restore the wrong ones.
    if (controlled == m_localClientIsControlled.load()) {
        return;
    }
    const bool remoteClient = m_settings && m_settings->isRemoteClient();
    if (controlled) {
        // A remote client skips both the display wake-up and the minimising, and the branch for
        // the end of control leaves out the matching sleep call on the same condition.
        if (!remoteClient) {
            SystemSleepMonitor::sharedInstance().wakeupDisplayAndPreventSleep();
        }
        if (policyFlag(core(), &Kmo::bindableDesktopSharing_ResetClipboard)) {
            m_control->clearLocalClipboard();
        }
        // This only writes a log line when input cannot be injected; the rest of the change of
        // state goes ahead.
        checkOSRemoteControlPermission();
        // Both values must be read before deferGrab(150, 150) overwrites them. They are handed
        // back in the same argument order when control ends.
        m_savedDeferGrabWhenBtnPressed = FGrabberPrefs::deferGrabWhenMouseButtonDown();
        m_savedDeferGrab = FGrabberPrefs::deferGrab();
        FGrabberPrefs::deferGrab(150, 150);
        if (!m_didMinimize && !remoteClient && m_hooks.minimiseOwnWindows) {
            m_minimizedWindow = m_hooks.minimiseOwnWindows(m_displayName);
            // Set even when the hook returns 0 for "no window to restore". The end of control then
            // skips the activation but still clears the flag, so the next controlled period
            // minimises again.
            m_didMinimize = true;
        }
    } else {
        if (!remoteClient) {
            SystemSleepMonitor::sharedInstance().allowDisplaySleep();
        }
        FGrabberPrefs::deferGrab(m_savedDeferGrab, m_savedDeferGrabWhenBtnPressed);
        if (m_didMinimize) {
            if (m_minimizedWindow != 0 && m_hooks.activateWindow) {
                m_hooks.activateWindow(m_displayName, m_minimizedWindow);
            }
            m_minimizedWindow = 0;
            m_didMinimize = false;
        }
    }
    m_localClientIsControlled.store(controlled);
}

void FOCDesktopSharing::checkOSRemoteControlPermission()
{
    if (m_hooks.inputPermission && !m_hooks.inputPermission(m_displayName)) {
        CNSLog("FOCDesktopSharing: the X server offers no XTest; remote input cannot be injected");
    }
}

// ---------------------------------------------------------------------------
// Controlling

void FOCDesktopSharing::updateRemoteControlledClientStatus(int clientId)
{
    // Once this client controls nobody, the record is cleared, and remoteClientElevationRequired()
    // and isRemoteLocked() then answer false and 0.
    if (!haveRemoteControl()) {
        m_remoteControlledClient.store(0);
        return;
    }
    m_remoteControlledClient.store(clientId);
    bool ask = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ask = m_elevatedClients.find(clientId) == m_elevatedClients.end();
        if (ask) {
            // -2 marks a question already sent, so further updates for the same client do not ask
            // again. setElevationStatus() later overwrites it with the answer. Entries are not
            // erased, so a client controlled a second time is not asked anew.
            m_elevatedClients[clientId] = -2;
        }
    }
    if (ask) {
        // Asked after m_lock is released: the answer comes in through setElevationStatus(), which
        // takes the same non-recursive mutex.
        getElevationInfoFromClient(clientId);
    }
}

bool FOCDesktopSharing::remoteClientElevationRequired()
{
    const int client = m_remoteControlledClient.load();
    if (client == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_elevatedClients.find(client);
    // A client with no entry counts as needing elevation, and so does one with status 0. While the
    // answer is pending the status is -2, so the result is false; if the answer is 0 it turns
    // true.
    return found == m_elevatedClients.end() || found->second == 0;
}

void FOCDesktopSharing::requestRemoteClientElevationAsUser_withPassword(const std::string& user,
                                                                        const std::string& password)
{
    std::wstring wideUser = widenedString(user);
    std::wstring widePassword = widenedString(password);
    m_control->request_elevation_of_client(m_remoteControlledClient.load(), wideUser, widePassword);
    std::fill(widePassword.begin(), widePassword.end(), L'\0');
}

void FOCDesktopSharing::getElevationInfoFromClient(int clientId)
{
    m_control->get_elevation_info_from_client(clientId);
}

void FOCDesktopSharing::setElevationStatus(int status, int clientId)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_elevatedClients[clientId] = status;
}

std::map<int, int> FOCDesktopSharing::elevatedClients() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_elevatedClients;
}

void FOCDesktopSharing::elevationRequestFailedWithError(int error)
{
    if (auto d = delegate()) {
        d->desktopSharingObject_elevationRequestFailedWithError(*this, error);
    }
}

// ---------------------------------------------------------------------------
// Streams and viewers

std::vector<std::shared_ptr<FOCEngineRemoteStream>> FOCDesktopSharing::remoteStreams() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The result is a copy that shares ownership, so callers can walk it without the lock, and a
    // stream in it stays alive even if it is removed meanwhile.
    return {m_remoteStreams.begin(), m_remoteStreams.end()};
}

void FOCDesktopSharing::remoteStreamAdded(const std::shared_ptr<FOCEngineRemoteStream>& stream)
{
    if (!stream) {
        return;
    }
    std::shared_ptr<FOCEngineRemoteStream> replaced;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // An equal object still held is one whose renderer moved to this
        // new one: the set keeps the object that receives the pictures.
        auto it = m_remoteStreams.find(stream);
        // Inserting into an unordered_set leaves an equal element in place, so the old object has
        // to be erased first. Copying it to "replaced" beforehand keeps it alive until the lock is
        // released.
        if (it != m_remoteStreams.end()) {
            replaced = *it;
            m_remoteStreams.erase(it);
        }
        m_remoteStreams.insert(stream);
    }
    // The replaced object, if this was its last reference, goes after the
    // lock: its destructor takes the renderer's.
    replaced.reset();
    if (auto d = delegate()) {
        d->desktopSharingObject_remoteStreamAdded(*this, stream);
    }
}

void FOCDesktopSharing::remoteStreamRemoved(const std::shared_ptr<FOCEngineRemoteStream>& stream)
{
    std::shared_ptr<FOCEngineRemoteStream> found;
    if (stream) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_remoteStreams.find(stream);
        if (it != m_remoteStreams.end()) {
            found = *it;
            m_remoteStreams.erase(it);
        }
    }
    // Covers a null stream as well as one that is not in the set, so the delegate hears of a
    // removal only for a stream that was held.
    if (!found) {
        CNSLog("Could not find Obj-C Remote Stream in Service_OnRemoteStreamRemoved.");
        return;
    }
    if (auto d = delegate()) {
        // The delegate gets the object from the set, which is equal to the argument but may be a
        // different instance.
        d->desktopSharingObject_remoteStreamRemoved(*this, found);
    }
}

void FOCDesktopSharing::showCursorAt(int x, int y, int clientId, int trigger)
{
    if (auto d = delegate()) {
        // The client object is created for this call, and only if there is a delegate to receive
        // it.
        d->desktopSharingObject_showCursorAt_forClient_trigger(*this, x, y, clientObject(clientId), trigger);
    }
}

void FOCDesktopSharing::viewerRequiredForClient(int clientId)
{
    if (auto d = delegate()) {
        d->desktopSharingObject_viewerRequiredForClient(*this, clientObject(clientId));
    }
}

void FOCDesktopSharing::viewerObsoleteForClient(int clientId)
{
    if (auto d = delegate()) {
        d->desktopSharingObject_viewerObsoleteForClient(*this, clientObject(clientId));
    }
}

void FOCDesktopSharing::notifyDisplayReconfiguraton()
{
    if (auto d = delegate()) {
        d->displayReconfiguratonForDesktopSharingObject(*this);
    }
}

// ---------------------------------------------------------------------------
// The sharing log

bool FOCDesktopSharing::sharedWindowFramesEnabled()
{
    return policyFlag(core(), &Kmo::bindableDesktopSharing_WindowFramesEnabled);
}

bool FOCDesktopSharing::sharedWindowLogEnabled()
{
    return policyFlag(core(), &Kmo::bindableDesktopSharing_WindowLogEnabled);
}

void FOCDesktopSharing::logToSession(const std::string& name, bool shared)
{
    FReference<FComSession> s = core();
    // The policy is read for each entry, so a change during the session applies from the next
    // window or screen on. The local reference s keeps the core session alive while it is being
    // written to.
    if (s && sharedWindowLogEnabled()) {
        logWindowSharingState(*s, widened(name), shared);
    }
}

void FOCDesktopSharing::startedSharingWindow(const FOCWindowElementRef& window)
{
    if (window) {
        // A window without a name is treated like one with an empty name. The entry is then the
        // owner alone; otherwise it is the owner and the title joined by " - ".
        const std::string title = window->name().value_or("");
        logToSession(title.empty() ? window->windowOwner() : window->windowOwner() + " - " + title, true);
    }
}

void FOCDesktopSharing::stoppedSharingWindow(const FOCWindowElementRef& window)
{
    if (window) {
        const std::string title = window->name().value_or("");
        logToSession(title.empty() ? window->windowOwner() : window->windowOwner() + " - " + title, false);
    }
}

void FOCDesktopSharing::startedSharingScreen(const FOCScreen& screen)
{
    logSharedScreenChange_isShared(screen, true);
}

void FOCDesktopSharing::stoppedSharingScreen(const FOCScreen& screen)
{
    logSharedScreenChange_isShared(screen, false);
}

void FOCDesktopSharing::logSharedScreenChange_isShared(const FOCScreen& screen, bool shared)
{
    std::vector<FOCMonitor> monitors = getDisplayListAndAccess(nullptr);
    // With one monitor or none there is nothing to tell apart, so no entry is written.
    if (monitors.size() <= 1) {
        return;
    }
    // X screens are told apart by their bounds.
    auto match = std::find_if(monitors.begin(), monitors.end(), [&](const FOCMonitor& m) {
        return m.displayBounds() == screen.frame;
    });
    if (match == monitors.end()) {
        return;
    }
    const FFLocalizedText* texts = FFLocalizedText::shared();
    std::string name;
    if (match->virtualDesktop()) {
        // The lookup key itself is used as the text when no localised texts are loaded.
        name = texts ? texts->stringForKey("MONITOR_ENTIREVIRTUAL") : "MONITOR_ENTIREVIRTUAL";
    } else {
        FRef<FComSessionEngineStream> stream = m_control->localStream();
        FRef<FEngineImageGrabber> grabber = stream ? stream->Grabber() : FRef<FEngineImageGrabber>();
        // The number is the grabber's external id for the display, not the display id itself. It
        // is 0 when there is no local stream or grabber. With external id 2 and no texts loaded,
        // the entry reads "MONITOR_MONITOR 2".
        const int number =
            grabber ? grabber->ExternalMonitorIdFor(static_cast<int>(match->displayID())) : 0;
        name = (texts ? texts->stringForKey("MONITOR_MONITOR") : std::string("MONITOR_MONITOR")) + " " +
               std::to_string(number);
    }
    logToSession(name, shared);
}

}  // namespace FSpace
