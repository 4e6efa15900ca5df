#pragma once

// The user interface's handle on desktop sharing in one meeting: it runs the
// desktop-sharing control, answers who shares and who controls, hands out
// the monitors, keeps the remote streams this client views and reports the
// engine's events to one delegate. Around being controlled it keeps the
// local user's consent, the stop key, the display awake, the grabber slowed
// down and the client's windows minimised; it receives the sharing filter's
// window and screen log.
//
// Local consent: any participant can write this client's sharing and
// control grants. The facade attaches one BeforeShareControl handler to its
// engine that refuses each of the two that the local user has not allowed;
// both start refused, and only the user's own calls (startGrabber,
// setSharing and setRemoteControlling for this client, setShareConsent)
// allow them. cancelRemoteControl refuses control first, stop refuses both.
//
// Threads: the user interface calls on the main thread. The control's
// events (streams, viewers, cursor, display, elevation) arrive on the core's
// threads and reach the delegate there; the stop key's presses come from
// the X event thread and are posted to the main loop. m_lock guards
// remoteStreams and elevatedClients; the delegate is called after it is
// released.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "FComSessionEngine.h"
#include "FOCDesktopSharingAdapter.h"
#include "FOCDesktopSharingObserver.h"
#include "FOCDesktopSharingMonitors.h"
#include "FOCEngineRemoteStream.h"
#include "FOCMonitor.h"
#include "FOCSettings.h"
#include "FWinDIBSurface.h"
#include "desktop_sharing_control.h"

namespace FSpace {

class FOCApplicationFilter;
class FOCClient;
class FOCDesktopSharing;
class FOCSession;
class FX11EventThread;
class FX11StopKey;

// Called on the thread of the event (see above); a delegate moves its work
// to the main loop itself.
class FOCDesktopSharingDelegate {
public:
    // The viewer's object for one sharer's stream: the delegate sets its
    // rendering delegate and sends input through it.
    using RemoteStream = std::shared_ptr<FOCEngineRemoteStream>;
    virtual ~FOCDesktopSharingDelegate() = default;
    virtual void desktopSharingObject_remoteStreamAdded(FOCDesktopSharing& sharing, const RemoteStream& stream) = 0;
    virtual void desktopSharingObject_remoteStreamRemoved(FOCDesktopSharing& sharing,
                                                          const RemoteStream& stream) = 0;
    virtual void desktopSharingObject_viewerRequiredForClient(FOCDesktopSharing& sharing,
                                                              const std::shared_ptr<FOCClient>& client) = 0;
    virtual void desktopSharingObject_viewerObsoleteForClient(FOCDesktopSharing& sharing,
                                                              const std::shared_ptr<FOCClient>& client) = 0;
    // trigger: 0 move, 1 left button, 2 right button; (x, y) from the top left.
    virtual void desktopSharingObject_showCursorAt_forClient_trigger(FOCDesktopSharing& sharing, int x, int y,
                                                                     const std::shared_ptr<FOCClient>& client,
                                                                     int trigger) = 0;
    virtual void displayReconfiguratonForDesktopSharingObject(FOCDesktopSharing& sharing) = 0;
    virtual void desktopSharingObject_elevationRequestFailedWithError(FOCDesktopSharing& sharing, int error) = 0;
};

// The facade's platform hooks; tests replace them.
struct FOCDesktopSharingHooks {
    // Whether remote input can be injected (XTest on the display).
    std::function<bool(const std::string& display)> inputPermission;
    // Minimises the client's windows; the window to restore later, 0 for none.
    std::function<unsigned long(const std::string& display)> minimiseOwnWindows;
    // Asks the window manager to raise and focus the window.
    std::function<void(const std::string& display, unsigned long window)> activateWindow;
    static FOCDesktopSharingHooks standard();
};

// How a facade is made: the engine's timing and the platform hooks; a core
// session or settings given here stand in for the session's own (test
// kits run facades on core sessions of their own).
struct FOCDesktopSharingOptions {
    FComSessionEngine::Timing timing;
    FOCDesktopSharingHooks hooks = FOCDesktopSharingHooks::standard();
    FReference<FComSession> core;
    FRef<FOCSettings> settings;
};

class FOCDesktopSharing : public FOCDesktopSharingAdapter,
                          public FOCDesktopSharingObserver,
                          public FOCDesktopSharingMonitors,
                          public desktop_sharing_control::Owner,
                          public std::enable_shared_from_this<FOCDesktopSharing> {
public:
    // A new facade for the session, its control made with the session's
    // core session; it hands itself to the filter as its sharing log.
    static std::shared_ptr<FOCDesktopSharing> objectWithSession_applicationFilter(
        const std::shared_ptr<FOCSession>& session, const std::shared_ptr<FOCApplicationFilter>& filter,
        FOCDesktopSharingOptions options = FOCDesktopSharingOptions());
    // Makes the adapter factory of the session controller answer with new
    // facades (the application filter passed through must be an
    // FOCApplicationFilter or none).
    static void registerAsAdapter();

    ~FOCDesktopSharing() override;

    // --- FOCDesktopSharingAdapter --------------------------------------------
    void start() override;
    void stop() override;
    void setDelegate(const std::shared_ptr<FOCDesktopSharingDelegate>& delegate) override;
    void setSession(const std::shared_ptr<FOCSession>& session) override;
    bool isRecordingAllowed() override;
    bool remoteClientElevationRequired() override;
    void requestRemoteClientElevationAsUser_withPassword(const std::string& user,
                                                        const std::string& password) override;

    std::shared_ptr<FOCSession> getSession() const;
    std::shared_ptr<FOCDesktopSharingDelegate> delegate() const;

    // --- sharing and control ---------------------------------------------------
    // Only in a session whose own client is the moderator.
    void startGrabber();
    bool isSharing(int clientId);
    bool isRemoteControlling(int clientId);
    bool isRemoteControlled(int clientId);
    bool haveRemoteControl();
    bool isRemoteControlled();
    int isRemoteLocked();
    bool shouldDesktopSharingInitWithZoom();
    void setSharing(int clientId);
    void setRemoteControlling_desktopSharingClient(int controllingClientId, int sharingClientId);
    // Gives up being controlled (the stop key's action).
    void cancelRemoteControl();
    // The local user's answers (accepting a request, an unattended host's
    // stored choice); true allows.
    void setShareConsent_control(bool sharing, bool control);
    bool sharingConsent() const { return m_shareAllowed.load(); }
    bool controlConsent() const { return m_controlAllowed.load(); }

    // --- colour mode, monitors, keys ------------------------------------------
    void selectColorMode(int32_t mode) override;
    int32_t getColorMode() override;
    void selectSharingDisplay(const FOCMonitor& monitor) override;
    std::vector<FOCMonitor> getDisplayListAndAccess(int32_t* access) override;
    uint32_t getSharedDisplayId() override;
    FRef<FWinDIBSurface> createMonitorThumbnailWithSize(const FOCSize& size) override;
    void invalidateDisplay();
    void performSendKeyCommand(int command);
    void sendRebootRequestToSharingClient();
    void checkClipboardTextChanged();

    // --- being controlled ------------------------------------------------------
    void updateAppStateForRemoteControl(bool controlled);
    void checkOSRemoteControlPermission();

    // --- controlling -------------------------------------------------------------
    void updateRemoteControlledClientStatus(int clientId);
    void getElevationInfoFromClient(int clientId);
    void setElevationStatus(int status, int clientId) override;
    std::map<int, int> elevatedClients() const;

    // --- streams ---------------------------------------------------------------
    // The viewer objects of the streams this client views, in no order.
    std::vector<std::shared_ptr<FOCEngineRemoteStream>> remoteStreams() const;

    // --- FOCDesktopSharingObserver (the filter's sharing log) ----------------------
    bool sharedWindowFramesEnabled() override;
    bool sharedWindowLogEnabled() override;
    void startedSharingWindow(const FOCWindowElementRef& window) override;
    void stoppedSharingWindow(const FOCWindowElementRef& window) override;
    void startedSharingScreen(const FOCScreen& screen) override;
    void stoppedSharingScreen(const FOCScreen& screen) override;
    void logSharedScreenChange_isShared(const FOCScreen& screen, bool shared);

    // --- desktop_sharing_control::Owner --------------------------------------------
    void remoteStreamAdded(const std::shared_ptr<FOCEngineRemoteStream>& stream) override;
    void remoteStreamRemoved(const std::shared_ptr<FOCEngineRemoteStream>& stream) override;
    void showCursorAt(int x, int y, int clientId, int trigger) override;
    void viewerRequiredForClient(int clientId) override;
    void viewerObsoleteForClient(int clientId) override;
    void notifyDisplayReconfiguraton() override;
    void elevationRequestFailedWithError(int error) override;
    void controlledChanged(bool controlled) override;

    // Tests.
    desktop_sharing_control& control() { return *m_control; }
    FX11StopKey* stopKey() { return m_stopKey.get(); }
    bool localClientIsControlled() const { return m_localClientIsControlled.load(); }
    bool didMinimizeAppWhenControlled() const { return m_didMinimize; }

private:
    FOCDesktopSharing(std::shared_ptr<FOCSession> session, std::shared_ptr<FOCApplicationFilter> filter,
                      FOCDesktopSharingOptions options);
    void initStopKeySettings(const FRef<FOCSettings>& settings);
    // The remote-access client's standing consent; nothing for any other.
    void consentUnattended();
    void onBeforeShareControl(FComSessionEngine*, FComSessionEngine::BeforeShareControlArg& args);
    int ownClientId() const;
    FReference<FComSession> core() const;
    std::shared_ptr<FOCClient> clientObject(int clientId);
    void logToSession(const std::string& name, bool shared);
    void holdStopKey(bool controlled);

    mutable std::mutex m_sessionLock;  // guards m_session and m_delegate
    std::shared_ptr<FOCSession> m_session;
    std::weak_ptr<FOCDesktopSharingDelegate> m_delegate;
    std::shared_ptr<FOCApplicationFilter> m_filter;
    const FOCDesktopSharingHooks m_hooks;
    std::string m_displayName;
    FReference<FComSession> m_core;  // for the control's life
    FRef<FOCSettings> m_settings;
    std::unique_ptr<desktop_sharing_control> m_control;

    std::atomic<bool> m_shareAllowed{false};
    std::atomic<bool> m_controlAllowed{false};

    std::shared_ptr<FX11EventThread> m_events;
    std::unique_ptr<FX11StopKey> m_stopKey;

    // Main thread only.
    std::atomic<int> m_remoteControlledClient{0};
    bool m_didMinimize = false;
    unsigned long m_minimizedWindow = 0;
    std::atomic<bool> m_localClientIsControlled{false};
    int64_t m_savedDeferGrab = 0;
    int64_t m_savedDeferGrabWhenBtnPressed = 0;

    mutable std::mutex m_lock;  // guards the two below
    // Counted references; equal (and hashed) by the engine stream's key.
    std::unordered_set<std::shared_ptr<FOCEngineRemoteStream>, FOCEngineRemoteStream::Hash,
                       FOCEngineRemoteStream::Equal>
        m_remoteStreams;
    std::map<int, int> m_elevatedClients;
};

}  // namespace FSpace
