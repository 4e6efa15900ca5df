/*
 * Joins a session's desktop sharing to the X display and to an owner that is told of streams,
 * viewers, cursors and elevation. LocalStream serves the side that shares and CurrentRemoteStream
 * the side that watches, so many queries and commands first decide which side applies. Rights come
 * from the session's permission manager, fetched anew through policy(). start() registers for
 * screen changes before it runs the engine; stop() drops that registration first, and the
 * destructor unsubscribes before it stops. m_registerLock guards the screen-change register,
 * m_thumbnailLock the cached remote thumbnail.
 */
#include "desktop_sharing_control.h"

#include <cstring>

#include "CNSLog.h"
#include "FComSessionPermissionKmo.h"
#include "FOCClient.h"
#include "FOCEngineRemoteStream.h"
#include "FOCApplicationFilter.h"
#include "FOCThumbnail.h"
#include "FWinDIBSurface.h"
#include "FX11EventThread.h"
#include "PlatElevation.h"
#include "SessionQueries.h"
#include "Tal_system_pasteboard.h"
#include "app_filter.h"
#include "osx_grabber.h"
#include "osx_renderer.h"

namespace FSpace {

namespace {

// A missing bindable counts as a flag that is off.
bool flagOf(const FComSessionPermissionManagerKmo::Bindable& bindable)
{
    return bindable && bindable->Value();
}

// Wide text to bytes, one byte per unit.
std::string bytesOf(const FGStr<wchar_t>& text)
{
    std::string out;
    // Stops at the first zero unit. Only the low eight bits survive: U+00E9 gives the byte E9, but
    // U+0141 gives 41, the letter A. The result is used for a log line only.
    for (const wchar_t* c = text.c_str(); *c != 0; ++c) {
        out.push_back(static_cast<char>(*c & 0xFF));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// session_engine

session_engine::session_engine(std::shared_ptr<FOCApplicationFilter> filter, FEngineImageColorMode colorMode,
                               std::string displayName, const Timing& timing)
    : FComSessionEngine(timing), m_filter(std::move(filter)), m_colorMode(colorMode),
      m_displayName(std::move(displayName))
{
}

FRef<FEngineImageRenderer> session_engine::createOSSpecificRenderer()
{
    CNSDbgLog("Creating renderer");
    return FRef<FEngineImageRenderer>(new osx_renderer());
}

// Gives an empty reference when the display cannot be reached, so a stream may have no grabber;
// the control's methods test for that before they use one.
FRef<FEngineImageGrabber> session_engine::createOSSpecificGrabber()
{
    CNSDbgLog("Creating grabber");
    FRef<osx_grabber> grabber(new osx_grabber(m_filter, m_displayName));
    if (!grabber->connected()) {
        CNSLog("session_engine: the display \"%s\" cannot be reached; nothing is shared", m_displayName.c_str());
        return {};
    }
    // Set before the grabber is handed over, so the caller receives it already in the engine's
    // colour mode.
    grabber->ColorMode(m_colorMode.load());
    return FRef<FEngineImageGrabber>(grabber);
}

// ---------------------------------------------------------------------------
// Display reconfiguration: a screen-change listener on an X event thread.
// Destroying the register removes the listener; a notice already queued on
// the thread finds the register gone and does nothing.

struct desktop_sharing_control::display_reconfiguration_register {
    // Held strongly, so the thread lives at least until the listener has been removed from it.
    // Null when no display could be reached.
    std::shared_ptr<FX11EventThread> events;
    uint64_t listener = 0;
    // Shared with the queued notices: cleared when the register goes.
    std::shared_ptr<std::atomic<desktop_sharing_control*>> target;
    // True from the moment a notice is queued until it starts to run; screen changes in between
    // add no second notice.
    std::shared_ptr<std::atomic<bool>> pending;

    ~display_reconfiguration_register()
    {
        // Cleared before the listener goes, so that a notice which starts from here on loads null
        // and leaves the control alone.
        target->store(nullptr);
        if (events) {
            events->removeScreenChangeListener(listener);
            // A notice running now on the thread ends before this returns.
            if (!events->isCurrentThread()) {
                // An empty task is enough: once it has run, whatever the thread was doing before
                // it is over. On the event thread itself the wait is skipped, because the work to
                // wait for would be the caller's own.
                events->runAndWait([] {});
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Construction

namespace {

// A name given by the caller wins. Otherwise the display is that of the filter's window list, so
// that grabbing and window filtering look at the same one; without a filter, list or event thread
// the given name is returned unchanged.
std::string controlDisplayOf(const std::shared_ptr<FOCApplicationFilter>& filter, const std::string& given)
{
    if (!given.empty() || !filter) {
        return given;
    }
    std::shared_ptr<FOCWindowElements> list = filter->windowElements();
    return list && list->eventThread() ? list->eventThread()->displayName() : given;
}

}  // namespace

// The base initialiser copies filter and displayName before the members take them. By the time
// m_displayName is set, filter has been moved from, which is why m_filter is read there; m_filter
// must therefore stay declared ahead of m_displayName.
desktop_sharing_control::desktop_sharing_control(FReference<FComSession> session, Owner* owner,
                                                 std::shared_ptr<FOCApplicationFilter> filter, int32_t sessionType,
                                                 int32_t colorMode, std::string displayName,
                                                 const FComSessionEngine::Timing& timing)
    : FEngDesktopSharingCtrl(FReference<FComSessionEngine>(
          new session_engine(filter, static_cast<FEngineImageColorMode>(colorMode), controlDisplayOf(filter, displayName),
                             timing))),
      m_session(std::move(session)), m_owner(owner), m_filter(std::move(filter)), m_sessionType(sessionType),
      m_defaultColorMode(static_cast<FEngineImageColorMode>(colorMode)),
      m_displayName(controlDisplayOf(m_filter, displayName))
{
    // The cast holds because the base was given a session_engine in the initialiser above. The raw
    // pointer relies on the base keeping that engine alive.
    m_engine = static_cast<session_engine*>(Engine().get());
    m_pasteboard = std::make_shared<Tal::system_pasteboard>(m_displayName);
    ApplicationFilter(FRef<FEngineApplicationFilter>(new app_filter()));
    // The tools must exist before subscribe(), which skips their events otherwise, and they get
    // the session only afterwards, so the handlers are in place when the session is connected.
    m_remoteTools = std::make_unique<RemoteTools>();
    subscribe(true);
    m_remoteTools->Session(m_session);
}

// Handlers go first, so that stopping the engine calls nothing on a half-destroyed object. The
// tools lose their session before they are destroyed, and m_session is released last because
// stop() still needs it to detach the engine.
desktop_sharing_control::~desktop_sharing_control()
{
    CNSDbgLog("~desktop_sharing_control");
    subscribe(false);
    if (m_remoteTools) {
        m_remoteTools->Session(FReference<FComSession>());
        m_remoteTools.reset();
    }
    stop();
    {
        std::lock_guard<std::mutex> guard(m_registerLock);
        m_register.reset();
    }
    m_pasteboard.reset();
    m_session = nullptr;
}

// Adds or removes the same set of handlers, so the two sides cannot drift apart. Removal passes
// freshly made delegates and not the pointers once added, so it has to match them by object and
// method.
void desktop_sharing_control::subscribe(bool add)
{
    using Self = desktop_sharing_control;
    auto on = [add](auto& event, auto* delegate) {
        if (add) {
            event.add(delegate);
        } else {
            event.remove(delegate);
        }
    };
    FComSessionEngine& e = *m_engine;
    on(e.RemoteStreamAdded, new FEventDelegate<Self, FComSessionEngine, FComSessionEngineEventArgs>(
                                this, &Self::onRemoteStreamAdded));
    on(e.RemoteStreamRemoved, new FEventDelegate<Self, FComSessionEngine, FComSessionEngineEventArgs>(
                                  this, &Self::onRemoteStreamRemoved));
    on(e.ShowCursor, new FEventDelegate<Self, FComSessionEngine, FComSessionEngineShowCursorArgs>(
                         this, &Self::onShowCursor));
    on(e.ClipboardTextReceived,
       new FEventDelegate<Self, FComSessionEngine, FComSessionEngine::ClipboardTextReceivedArg>(
           this, &Self::onClipboardTextReceived));
    on(ViewerRequired, new FEventDelegate<Self, FEngDesktopSharingCtrl, ViewerRequiredArgs>(
                           this, &Self::onViewerRequired));
    on(ViewerObsolete, new FEventDelegate<Self, FEngDesktopSharingCtrl, ViewerObsoleteArgs>(
                           this, &Self::onViewerObsolete));
    on(ControlledChanged, new FEventDelegate<Self, FEngDesktopSharingCtrl, ControlledChangedArg>(
                              this, &Self::onControlledChanged));
    // Holds on both calls: the constructor makes the tools before subscribing, and the destructor
    // unsubscribes before it resets them.
    if (m_remoteTools) {
        RemoteTools& t = *m_remoteTools;
        on(t.ElevateFailed, new RemoteTools::ElevateFailedDelegate<Self>(this, &Self::onElevateFailed));
        on(t.GetElevationInfo, new RemoteTools::ElevationInfoDelegate<Self>(this, &Self::onGetElevationInfo));
        on(t.ElevateInformationReceived,
           new RemoteTools::ElevateInformationReceivedDelegate<Self>(this, &Self::onElevateInformationReceived));
        on(t.ElevateRequest, new RemoteTools::ElevateRequestDelegate<Self>(this, &Self::onElevateRequest));
    }
}

// ---------------------------------------------------------------------------
// Start and stop

void desktop_sharing_control::start()
{
    if (!m_session) {
        return;
    }
    // The register is completed in a local variable and stored under the lock only when it is
    // ready, so stop() finds either none or a whole one.
    auto reg = std::make_unique<display_reconfiguration_register>();
    reg->target = std::make_shared<std::atomic<desktop_sharing_control*>>(this);
    reg->pending = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<FOCWindowElements> list = m_filter ? m_filter->windowElements() : nullptr;
    // Reuses the window list's event thread where there is one; otherwise a thread is started for
    // this display, and a null result means the display is out of reach.
    reg->events = list && list->eventThread() ? list->eventThread() : FX11EventThread::start(m_displayName);
    if (reg->events) {
        // The listener is kept by the thread itself, so a strong pointer in it would hold the
        // thread alive through its own listener.
        std::weak_ptr<FX11EventThread> events = reg->events;
        // One server change comes as several events; they are handled as one
        // notice, queued behind the events already read.
        reg->listener = reg->events->addScreenChangeListener([events, target = reg->target, pending = reg->pending] {
            std::shared_ptr<FX11EventThread> thread = events.lock();
            // With three events in a row, the first finds pending false, sets it and posts a
            // notice; the second and third find it true and return. One notice runs for all three.
            if (!thread || pending->exchange(true)) {
                return;
            }
            thread->post([target, pending] {
                // Cleared before the work and not after it, so a change that arrives during the
                // callback queues another notice and is not lost.
                pending->store(false);
                if (desktop_sharing_control* control = target->load()) {
                    control->display_reconfig_callback();
                }
            });
        });
    } else {
        CNSLog("desktop_sharing_control: display \"%s\" not reachable; screen changes are not followed",
               m_displayName.c_str());
    }
    {
        std::lock_guard<std::mutex> guard(m_registerLock);
        m_register = std::move(reg);
    }
    // The engine is attached to the session before it starts, and the controller is connected to
    // the session once the engine runs. Without a reachable display this still happens; only
    // screen changes go unnoticed.
    m_session->attachService(Engine());
    Engine()->start();
    attachSession(m_session);
}

// Ends the notices first, then the grabber's refresh, then the engine, and detaches the engine
// last, the reverse of the attach and start above. A second call finds no register and passes over
// that step.
void desktop_sharing_control::stop()
{
    std::unique_ptr<display_reconfiguration_register> old;
    {
        std::lock_guard<std::mutex> guard(m_registerLock);
        old = std::move(m_register);
    }
    // Destroyed outside the lock, since the destructor may wait for a notice that is running on
    // the event thread.
    old.reset();
    FRef<FComSessionEngineStream> stream = LocalStream();
    if (stream) {
        // A missing grabber or one of another type gives null here, and there is then no refresh
        // to stop.
        if (auto* grabber = dynamic_cast<osx_grabber*>(stream->Grabber().get())) {
            grabber->stop_screen_refresh();
        }
    }
    Engine()->stop();
    if (m_session) {
        m_session->detachService(Engine());
    }
}

// Runs on the X event thread through the queued notice. The grabber is invalidated before the
// owner hears of the change. The owner is used unchecked here and in the event handlers, so it
// must be non-null and outlive this object.
void desktop_sharing_control::display_reconfig_callback()
{
    FRef<FComSessionEngineStream> stream = LocalStream();
    if (stream && stream->Grabber()) {
        stream->Grabber()->Invalidate();
    }
    m_reconfigurations.fetch_add(1);
    m_owner->notifyDisplayReconfiguraton();
}

// ---------------------------------------------------------------------------
// Queries

FReference<FComSession> desktop_sharing_control::sessionRef()
{
    return m_session;
}

// Empty without a session. Callers treat an empty result as a missing policy, and most answer
// false then.
FRef<FComSessionPermissionManagerKmo> desktop_sharing_control::policy()
{
    return m_session ? productPolicy(*m_session) : FRef<FComSessionPermissionManagerKmo>();
}

int desktop_sharing_control::ownClientId()
{
    return m_session ? m_session->ClientId() : 0;
}

// Makes no grabber itself: it enters the own client as the sharer in the permission manager.
// Without a session, a manager or a local client nothing is changed.
void desktop_sharing_control::start_grabber()
{
    CNSDbgLog("start_grabber");
    if (!m_session) {
        return;
    }
    FRef<FComSessionPermissionManagerKmo> m = policy();
    FRef<FComSession::Client> own = m_session->LocalClient();
    if (!m) {
        CNSLog("start_grabber: No Permission Manager found!");
    } else if (own) {
        m->setSharing(own->ClientId());
    }
    CNSDbgLog("start_grabber done");
}

// Client 0 stands for the own client here and in the two queries below. The manager's second
// result, requested, is dropped, so the answer is the return value alone.
bool desktop_sharing_control::is_sharing(int clientId)
{
    FRef<FComSessionPermissionManagerKmo> m = policy();
    bool requested = false;
    return m && m->isSharing(clientId == 0 ? ownClientId() : clientId, requested);
}

bool desktop_sharing_control::is_remote_controlling(int clientId)
{
    FRef<FComSessionPermissionManagerKmo> m = policy();
    return m && m->isController(clientId == 0 ? ownClientId() : clientId);
}

bool desktop_sharing_control::is_remote_controlled(int clientId)
{
    FRef<FComSessionPermissionManagerKmo> m = policy();
    bool requested = false;
    return m && m->isControlled(clientId == 0 ? ownClientId() : clientId, requested);
}

bool desktop_sharing_control::local_client_is_sharing()
{
    FRef<FComSession::Client> own = m_session ? m_session->LocalClient() : FRef<FComSession::Client>();
    return own && is_sharing(own->ClientId());
}

// Without a policy the answer is true, unlike the other policy queries here, which fall back to
// false.
bool desktop_sharing_control::should_desktop_init_with_zoom()
{
    FRef<FComSessionPermissionManagerKmo> m = policy();
    return !m || flagOf(m->bindableDesktopSharing_InitZoom());
}

bool desktop_sharing_control::is_recording_allowed()
{
    FRef<FComSessionPermissionManagerKmo> m = policy();
    FRef<FComSession::Client> own = m_session ? m_session->LocalClient() : FRef<FComSession::Client>();
    if (!m || !own) {
        return false;
    }
    // The sharer is bound by the flag for recording its own desktop, a viewer by the one for
    // remote recording. That flag, the general record function and the session's server-side
    // recording must all be on: a viewer with the first two but no server-side recording gets
    // false.
    const bool first = is_sharing(own->ClientId()) ? flagOf(m->bindableDesktopSharing_AllowMyRecording())
                                                   : flagOf(m->bindableDesktopSharing_AllowRemoteRecording());
    return first && flagOf(m->bindableFunction_Record()) && m_session->ServerSideRecording();
}

// Without a remote stream or a decompressor the remote side counts as not locked.
bool desktop_sharing_control::is_remote_locked()
{
    FRef<FComSessionEngineRemoteStream> remote = CurrentRemoteStream();
    return remote && remote->Decompressor() && remote->Decompressor()->isRemoteLocked() != 0;
}

// ---------------------------------------------------------------------------
// Commands

void desktop_sharing_control::set_sharing(int clientId)
{
    FRef<FComSessionPermissionManagerKmo> m = policy();
    if (!m) {
        CNSLog("No Permission Manager found!");
        return;
    }
    m->setSharing(clientId);
    // A new sharer starts without a controller, so control over the earlier desktop does not carry
    // over to the next.
    m->setControlling(0);
}

// Example with own client 5 as the sharer: controller 7 sets the accepted list to {7} and then the
// policy to 7; controller 0 empties the list and sets the policy to 0; a negative controller
// empties the list and leaves the policy as it is. For another sharer only the policy step
// applies.
void desktop_sharing_control::set_remote_controlling(int sharingClientId, int controllingClientId)
{
    CNSDbgLog("set_remote_controlling");
    FRef<FComSessionPermissionManagerKmo> m = policy();
    if (!m) {
        CNSLog("set_remote_controlling: No Permission Manager found!");
        return;
    }
    FRef<FComSession::Client> own = m_session ? m_session->LocalClient() : FRef<FComSession::Client>();
    if (own && sharingClientId != 0 && sharingClientId == own->ClientId() && Engine()) {
        // The sharer's own choice of its controller, before the grant goes out.
        FList<int> chosen;
        if (controllingClientId > 0) {
            chosen.add(controllingClientId);
        }
        Engine()->AcceptedControllers(chosen);
    }
    if (controllingClientId >= 0) {
        m->setControlling(controllingClientId);
    }
}

// Returns whether the own client controls a remote desktop and, if access is given, adds up what
// it may change there. The word is zeroed first, so it is 0 on each false return. Callers test it
// with &, so the Access constants must be separate bits.
bool desktop_sharing_control::have_remote_control(int* access)
{
    if (access != nullptr) {
        *access = 0;
    }
    FRef<FComSession::Client> own = m_session ? m_session->LocalClient() : FRef<FComSession::Client>();
    if (!m_session || !own || !CurrentRemoteStream()) {
        return false;
    }
    const bool controlling = is_remote_controlling(own->ClientId());
    if (access == nullptr || !controlling) {
        return controlling;
    }
    *access = AccessControl;
    // Monitor choice needs both the master permission and session type 1 or 4. A master in type 4
    // with the colour flag on gets control, monitor and colour mode; in type 2 the same client
    // gets control and colour mode only.
    if (own->hasPermission(FComSession::PermissionMaster) && (m_sessionType == 1 || m_sessionType == 4)) {
        *access += AccessMonitor;
    }
    FRef<FComSessionPermissionManagerKmo> m = policy();
    if (m && flagOf(m->bindableDesktopSharing_AllowRemoteColormode())) {
        *access += AccessColorMode;
    }
    return true;
}

// A controller with the colour right changes the remote stream and nothing local, even if that
// stream has gone by now. Everyone else, a controller without the right included, changes the
// engine's own choice and the local compressor, if there is one.
void desktop_sharing_control::selectColorMode(int mode)
{
    const auto colorMode = static_cast<FEngineImageColorMode>(mode);
    int access = 0;
    if (have_remote_control(&access) && (access & AccessColorMode) != 0) {
        if (FRef<FComSessionEngineRemoteStream> remote = CurrentRemoteStream()) {
            remote->ColorMode(colorMode);
        }
        return;
    }
    m_engine->selectColorMode(colorMode);
    FRef<FComSessionEngineStream> stream = LocalStream();
    if (stream && stream->Compressor()) {
        stream->Compressor()->ColorMode(colorMode);
    }
}

// Without local sharing the mode is that of the remote stream, or the default from construction if
// there is none. While sharing, the compressor's mode counts.
int desktop_sharing_control::getColorMode()
{
    if (!local_client_is_sharing()) {
        FRef<FComSessionEngineRemoteStream> remote = CurrentRemoteStream();
        return remote ? remote->ColorMode() : m_defaultColorMode;
    }
    FRef<FComSessionEngineStream> stream = LocalStream();
    if (stream && stream->Compressor()) {
        const FEngineImageColorMode mode = stream->Compressor()->ColorMode();
        // Copied back to the engine, so that the fallback below answers with the last known mode
        // when the compressor is gone.
        m_engine->selectColorMode(mode);
        return mode;
    }
    return m_engine->selectedColorMode();
}

// ---------------------------------------------------------------------------
// Monitors

void desktop_sharing_control::set_monitor(const FEngineMonitor& monitor)
{
    // A controller acts on the remote desktop or, without the monitor right, not at all; it never
    // reaches the local grabber below.
    int access = 0;
    if (have_remote_control(&access)) {
        FRef<FComSessionEngineRemoteStream> remote = CurrentRemoteStream();
        if ((access & AccessMonitor) != 0 && remote) {
            {
                std::lock_guard<std::mutex> guard(m_thumbnailLock);
                if (m_thumbnail) {
                    // The thumbnail is told which monitor to expect before the request goes out,
                    // so it is already waiting when the remote side switches. The lock is released
                    // before the stream is called.
                    m_thumbnail->waitForActiveMonitorId(static_cast<uint32_t>(monitor.id));
                }
            }
            remote->setMonitorId(monitor.id);
        }
        return;
    }
    FRef<FComSessionEngineStream> stream = LocalStream();
    FRef<FEngineImageGrabber> grabber = stream ? stream->Grabber() : FRef<FEngineImageGrabber>();
    FRef<FEngineCompressor> compressor = stream ? stream->Compressor() : FRef<FEngineCompressor>();
    if (grabber) {
        // The grabber switches first; the compressor then gets the grabber's external id for the
        // monitor, not monitor.id itself.
        grabber->Monitor(monitor);
        if (compressor) {
            compressor->setMonitorByExternalId(grabber->ExternalMonitorIdFor(monitor.id));
        }
    }
}

// A controller reads the active monitor from the cached thumbnail and gets 0 while none has been
// made; without the monitor right it gets NoMonitor. Everyone else is answered by the local
// grabber, or NoMonitor if there is none.
uint32_t desktop_sharing_control::get_shared_display_id()
{
    int access = 0;
    if (have_remote_control(&access)) {
        if ((access & AccessMonitor) == 0) {
            return NoMonitor;
        }
        std::lock_guard<std::mutex> guard(m_thumbnailLock);
        return m_thumbnail ? static_cast<uint32_t>(m_thumbnail->getActiveMonitorId()) : 0;
    }
    FRef<FComSessionEngineStream> stream = LocalStream();
    FRef<FEngineImageGrabber> grabber = stream ? stream->Grabber() : FRef<FEngineImageGrabber>();
    return grabber ? static_cast<uint32_t>(grabber->GetSharedMonitorId()) : NoMonitor;
}

// The sharer gets its grabber's monitors with monitor and colour rights, and no control bit. On
// the watching side the list comes from the thumbnail and stays empty until CreateMonitorThumbnail
// has made one.
std::vector<FEngineMonitor> desktop_sharing_control::create_display_list(int* access)
{
    std::vector<FEngineMonitor> out;
    if (local_client_is_sharing()) {
        if (access != nullptr) {
            *access = AccessMonitor + AccessColorMode;
        }
        FRef<FComSessionEngineStream> stream = LocalStream();
        FRef<FEngineImageGrabber> grabber = stream ? stream->Grabber() : FRef<FEngineImageGrabber>();
        if (grabber) {
            const FList<FEngineMonitor> monitors = grabber->GetMonitors();
            for (long i = 0; i < monitors.getCount(); ++i) {
                out.push_back(monitors[i]);
            }
        }
        return out;
    }
    int word = 0;
    // The return value is not needed: word stays 0 when there is no control.
    have_remote_control(&word);
    if (access != nullptr) {
        *access = word;
    }
    std::vector<FOCMonitor> listed;
    {
        std::lock_guard<std::mutex> guard(m_thumbnailLock);
        if (m_thumbnail) {
            // Without the monitor right only the active monitor is listed. The list is taken under
            // the lock and converted after it, so the lock is held briefly.
            listed = (word & AccessMonitor) != 0 ? m_thumbnail->createMonitorList()
                                                 : m_thumbnail->createActiveMonitorList();
        }
    }
    for (const FOCMonitor& m : listed) {
        out.push_back(m.engineMonitor());
    }
    return out;
}

// The watching side draws from a cached remote thumbnail, which is created on first use and kept
// even while there is no decompressor. The sharing side copies fresh pixels from its grabber and
// returns an empty reference if that fails.
FRef<FWinDIBSurface> desktop_sharing_control::CreateMonitorThumbnail(int width, int height)
{
    if (!local_client_is_sharing()) {
        FRef<FComSessionEngineRemoteStream> remote = CurrentRemoteStream();
        FRef<FEngineDecompressor> decompressor = remote ? remote->Decompressor() : FRef<FEngineDecompressor>();
        std::lock_guard<std::mutex> guard(m_thumbnailLock);
        if (!m_thumbnail) {
            m_thumbnail = std::make_unique<FOCThumbnail>();
        }
        if (decompressor) {
            // The tag goes in as the cached version and comes back as the current one. With
            // version 3 cached, a returned 3 keeps the picture and a returned 4 loads the new data
            // under tag 4.
            long tag = static_cast<long>(m_thumbnail->versionTag());
            FRef<TFBinary<unsigned char>> data = decompressor->GetMonitorThumbnail(&tag);
            if (tag != m_thumbnail->versionTag()) {
                m_thumbnail->loadRemoteThumb(data, tag);
            }
        }
        return m_thumbnail->getImageWithSize(FOCSize{static_cast<double>(width), static_cast<double>(height)});
    }
    // Checked before the product below, where two negative sides would pass: -2 by -3 would give a
    // size of 24.
    if (width <= 0 || height <= 0) {
        return {};
    }
    FRef<FComSessionEngineStream> stream = LocalStream();
    FRef<FEngineImageGrabber> grabber = stream ? stream->Grabber() : FRef<FEngineImageGrabber>();
    FRef<TFBinary<unsigned char>> data = grabber ? grabber->GetMonitorThumbnailImageData(width, height)
                                                 : FRef<TFBinary<unsigned char>>();
    // Four bytes for each pixel: 160 by 90 needs 57600. The cast comes first so that the product
    // is formed in 64 bits; 40000 by 20000 gives 3200000000, more than a 32-bit int holds. Longer
    // data is accepted and its tail ignored.
    const int64_t size = static_cast<int64_t>(width) * height * 4;
    if (!data || data->Size() < size) {
        return {};
    }
    // The surface gets its own copy, because data is released when this method returns.
    auto* pixels = new unsigned char[static_cast<size_t>(size)];
    std::memcpy(pixels, data->Data(), static_cast<size_t>(size));
    return FRef<FWinDIBSurface>(new FWinDIBSurface(width, height, 32, pixels, true));
}

void desktop_sharing_control::invalidate_display()
{
    // Does nothing while no local stream or grabber exists.
    FRef<FComSessionEngineStream> stream = LocalStream();
    if (stream && stream->Grabber()) {
        stream->Grabber()->Invalidate();
    }
}

// ---------------------------------------------------------------------------
// Clipboard

void desktop_sharing_control::checkClipboardTextChanged()
{
    // An unchanged pasteboard version ends the check here, so repeated calls do not send the same
    // text again.
    if (m_pasteboard->getPasteboardVersionChanged()) {
        localClipboardTextChanged();
    }
}

// Works for the watching side only: with a local stream it returns at once. The text goes to the
// sharer only while mouse input is allowed on the remote stream, and a null pasteboard result
// sends nothing.
void desktop_sharing_control::localClipboardTextChanged()
{
    if (LocalStream()) {
        return;
    }
    FRef<FComSessionEngineRemoteStream> remote = CurrentRemoteStream();
    if (remote && remote->IsMouseInputAllowed()) {
        FRef<TFBinary<unsigned char>> data = m_pasteboard->getPasteboardData(~uint64_t{0});
        if (data) {
            remote->sendClipboardData(data);
        }
    }
}

// The version that the clearing produced is passed to the compressor, so its record matches the
// pasteboard after the change.
void desktop_sharing_control::clearLocalClipboard()
{
    const uint64_t version = m_pasteboard->clearPasteboard();
    FRef<FComSessionEngineStream> stream = LocalStream();
    if (stream && stream->Compressor()) {
        stream->Compressor()->updateClipboardVersion(version);
    }
}

void desktop_sharing_control::onClipboardTextReceived(FComSessionEngine*,
                                                      FComSessionEngine::ClipboardTextReceivedArg& args)
{
    if (!m_session || !args.data) {
        return;
    }
    // Only the sharer of the stream this client controls sets its clipboard.
    FRef<FComSessionEngineRemoteStream> remote = CurrentRemoteStream();
    // While the stream of client 3 is watched, text from client 5 is dropped, and so is text from
    // client 3 itself when mouse input is not allowed.
    if (remote && args.iClientId == remote->GetKey().iClientId && remote->IsMouseInputAllowed()) {
        m_pasteboard->writeDataToPasteboard(args.data);
    }
}

// ---------------------------------------------------------------------------
// Engine and controller events

void desktop_sharing_control::onRemoteStreamAdded(FComSessionEngine*, FComSessionEngineEventArgs& args)
{
    if (args.stream) {
        // The engine raises this before the stream receives anything, so the
        // owner's delegate is set before the first picture arrives.
        std::shared_ptr<FOCEngineRemoteStream> stream = FOCFactory::createRemoteStreamWith(&args.stream);
        // Bound to its renderer before the owner is told, so the owner receives a stream that is
        // ready for pictures. Removal below likewise detaches first and reports afterwards.
        stream->attachToRenderer();
        m_owner->remoteStreamAdded(stream);
    }
}

void desktop_sharing_control::onRemoteStreamRemoved(FComSessionEngine*, FComSessionEngineEventArgs& args)
{
    if (args.stream) {
        std::shared_ptr<FOCEngineRemoteStream> stream = FOCFactory::createRemoteStreamWith(&args.stream);
        stream->detachFromRenderer();
        m_owner->remoteStreamRemoved(stream);
    }
}

// The trigger is 2 for the right button, 1 for the left and 0 for none; with both pressed the
// right one wins and 2 is reported.
void desktop_sharing_control::onShowCursor(FComSessionEngine*, FComSessionEngineShowCursorArgs& args)
{
    if (!m_session) {
        return;
    }
    // X11 and the viewers count y from the top: the point goes on as received.
    const int trigger = args.rightButton ? 2 : (args.leftButton ? 1 : 0);
    m_owner->showCursorAt(args.position.x, args.position.y, args.clientId, trigger);
}

// Both viewer events are dropped without a session, so the owner is not asked to open or close a
// viewer for a client of no session.
void desktop_sharing_control::onViewerRequired(FEngDesktopSharingCtrl*, ViewerRequiredArgs& args)
{
    if (m_session) {
        m_owner->viewerRequiredForClient(args.iClientId);
    }
}

void desktop_sharing_control::onViewerObsolete(FEngDesktopSharingCtrl*, ViewerObsoleteArgs& args)
{
    if (m_session) {
        m_owner->viewerObsoleteForClient(args.iClientId);
    }
}

void desktop_sharing_control::onControlledChanged(FEngDesktopSharingCtrl*, ControlledChangedArg& args)
{
    m_owner->controlledChanged(args.bControlled);
}

// ---------------------------------------------------------------------------
// Rights elevation and reboot

void desktop_sharing_control::onElevateRequest(RemoteTools*, RemoteTools::ElevateRequestArg& args)
{
    CNSDbgLog("Elevation Request from client: %d, with userId: '%s', password length:%ld", args.client,
              bytesOf(args.user).c_str(), args.password.length());
    // Input goes through XTest, which needs no rights: nothing is installed,
    // the credentials are wiped unused and the answer is a failure at once.
    args.result = Platform::elevationInstallHelper(args.user.str(), args.password.str());
}

void desktop_sharing_control::onGetElevationInfo(RemoteTools*, RemoteTools::GetElevationInfoArg& args)
{
    args.alreadyElevated = Platform::elevationIsAlreadyElevated();
}

void desktop_sharing_control::onElevateInformationReceived(RemoteTools*,
                                                           RemoteTools::ElevateInformationReceivedArg& args)
{
    CNSDbgLog("Received elevation status: %d (%d) of remote client %d", args.bIsAlreadyElevated ? 1 : 0,
              static_cast<int>(args.bIsUACEnabled), args.client);
    // The field serves as a marker here: only ClientMarker makes the elevation flag count. The
    // owner then gets 1 for elevated or 0 for not elevated; with another value it gets -1,
    // whatever the flag says.
    const int status = args.bIsUACEnabled == RemoteTools::ClientMarker ? (args.bIsAlreadyElevated ? 1 : 0) : -1;
    m_owner->setElevationStatus(status, args.client);
}

void desktop_sharing_control::onElevateFailed(RemoteTools*, RemoteTools::ElevateFailedArg& args)
{
    CNSLog("Elevation request failed: %d", args.reason);
    m_owner->elevationRequestFailedWithError(args.reason);
}

// This request and the two below return false when the remote tools are gone; otherwise the result
// is that of the tools' call. The remote status arrives separately, through
// onElevateInformationReceived.
bool desktop_sharing_control::request_reboot_from_client(int clientId)
{
    return m_remoteTools && m_remoteTools->rebootClient(clientId);
}

bool desktop_sharing_control::request_elevation_of_client(int clientId, const std::wstring& user,
                                                          const std::wstring& password)
{
    // The pointers are valid only as long as the caller's strings are, so the tools must not keep
    // them beyond the call.
    return m_remoteTools && m_remoteTools->performElevation(clientId, user.c_str(), password.c_str());
}

bool desktop_sharing_control::get_elevation_info_from_client(int clientId)
{
    return m_remoteTools && m_remoteTools->getElevationInformation(clientId);
}

}  // namespace FSpace
