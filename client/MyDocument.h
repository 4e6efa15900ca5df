// The main document window of the client.
#pragma once
#include "ChangePwdController.h"
#include "ClientCommandLine.h"
#include "ConnectRules.h"
#include "CriticalDialogSync.h"
#include "ElevationController.h"
#include "FOCSettings.h"
#include "MyDocumentWidgets.h"

#include <QMainWindow>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

#include <QMargins>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>

#include <string>

namespace FSpace {
class AbstractSessionController;
class FOCBinaryData;
class FOCSessionAutoUpdateDelegate;
class SystemSleepObserver;
class KRFileSysWatcher;
class FxCameraSource;
class FOCSession;
class FOCClient;
}

namespace FSpace::Client {

class ApplicationFilterController;
class DesktopSharingController;
class DesktopSharingViewQuartz;
class AudioOutputController;
class CriticalDialogSync;
class DocumentSessionUIController;
class LoginController;
class MediaSessionWiring;
class MonitorController;
class VideoCaptureController;
class VideoContentItem;
class PermissionDialogController;
class PinController;
class ProxyController;
class RebootConsentDialog;
class SessionErrorController;
struct TelcoInfoUpdate;
struct UpdateRestartRecord;

class MyDocument : public QMainWindow, public ElevationControllerDelegate, public PasswordStrengthVerifier {
    Q_OBJECT
public:
    // cameraSource: where the own-camera tab finds cameras; null for this
    // machine's video devices.
    explicit MyDocument(ClientCommandLine commandLine = {}, QWidget* parent = nullptr,
                        std::shared_ptr<FxCameraSource> cameraSource = nullptr);
    ~MyDocument() override;

    // The application is ending: the document closes as part of it.
    void applicationWillTerminate();
    bool isEndingWithApplication() const { return m_endingWithApplication; }

    // Closes the window and leaves the open documents.
    void closeDocument();
    bool isClosed() const { return m_closed; }

    const ClientCommandLine& commandLine() const { return m_commandLine; }
    // The module configuration this document's sessions use.
    const FRef<FOCSettings>& settings() const { return m_settings; }
    // Another configuration for the joins that follow, and the start page
    // laid out for it; ignored when empty.
    void useSettings(const FRef<FOCSettings>& settings);

    // "moduleconfig.xml" from programFolder with "-useconfigxml", else from
    // the client's folder of the system configuration; the built-in defaults
    // when that gives nothing (the loader logs why).
    static FRef<FOCSettings> loadSettings(const ClientCommandLine& commandLine, const std::string& programFolder);
    // The service's settings for the session log: when the user may change
    // it and it is on, every session writes its log book to a file in the
    // folder they name. Run at start and before every connect.
    static void checkForLogTypeModifier();
    // The folder holding the running program; empty when unknown.
    static std::string programFolder();
    const MyDocumentWidgets& widgets() const { return m_widgets; }
    // The dialogs a session's login and proxy ask through; owned by the window.
    LoginController* loginController() const { return m_loginController; }
    ProxyController* proxyController() const { return m_proxyController; }
    RebootConsentDialog* rebootConsentDialog() const { return m_rebootConsent; }
    PinController* pinController() const { return m_pinController; }
    // The session's errors; a modal one ends the client through the quit path.
    SessionErrorController* sessionErrorController() const { return m_sessionErrorController; }
    // The connect timeout's clock, stopped while a session dialog runs.
    const std::shared_ptr<CriticalDialogSync>& criticalDialogSync() const { return m_criticalDialogSync; }

    // GUI thread: the session's PIN window was shown; the PIN dialog runs
    // until it is hidden (the grant went on) or cancelled (reported as a
    // session error).
    void setPIN(const std::string& pin);
    // GUI thread: the session hid its PIN window.
    void pinWindowHidden();
    // GUI thread: the server wants a user logged in before the session
    // opens (error: the last attempt's failure, shown with the question).
    // The login dialog asks with the last login's name; a name logs that
    // user in, after which the session opens; a cancel is reported as a
    // session error. A question already running makes this do nothing.
    void queryLoginData(const std::optional<std::string>& error);
    // GUI thread: the server wants the login with a new password (error:
    // the refusal's text). The password-change dialog asks with the last
    // login, checking each new password against the session's rules; an
    // answer with a name and a password logs in with the new password; a
    // cancel is reported as a session error. A question already running
    // makes this do nothing.
    void queryLoginDataWithPasswordChange(const std::optional<std::string>& error);
    ChangePwdController* getPasswordChangeController() const { return m_changePwdController; }
    // The password-change dialog's verifier: the session's password rules;
    // false without a session.
    bool verifyPasswordStrength_errorMsg(const std::string& password, std::string* errorMsg) override;

    // Shows the session layout (side bar on its sharing page) for the
    // session with this number, and logs it once it is visible.
    void showSessionLayout(int sessionNumber);

    // Pages and navigation (MyDocumentPages.cpp); GUI thread.
    // Selects a page of MyDocumentWidgets::WindowPage, leaving the session layout.
    void selectMainTabViewWithIndex(int index);
    int selectedPageIndex() const;
    void navigateToStartScreen();
    void navigateToJoinConferenceView();
    void navigateToCreateConferenceView();
    void navigateToCreateSupportView();
    void navigateToCreateConferencePlannerView();
    void navigateToFinishScreen();
    void clickedOnStartRemoteManager();
    void showPlanner();
    // The name field: the command line's name, else the user's full name.
    void setDefaultUserName();
    void showPasswordTextField();
    void hideSessionIdTextField();
    // The window back to 480 x 504 content, its top edge kept.
    void verifyDefaultMainWindowSize();
    // The area the window sizes itself to (top-down, screen coordinates).
    QRect getMaxDisplayBounds() const;
    // A display area taller than the window's largest height becomes its
    // largest height, and, unless keepWidth, its width the largest width.
    void updateMaxContentSize(bool keepWidth);
    // The start page's buttons for the sessions the settings allow.
    void layoutStartViewWithConferenceButton_supportButton_planningButton(bool conference, bool support,
                                                                          bool planning);
    // The user's full name (the GECOS field up to its first ","), else the
    // login name.
    static std::string defaultUserName();
    // 0 no session layout, 1 remote viewer beside the side bar, 2 side bar only.
    int viewingMode() const { return m_viewingMode; }
    bool sessionShouldJoin() const { return m_sessionShouldJoin; }
    bool sessionShouldRejoin() const { return m_sessionShouldRejoin; }
    int sessionCreateType() const { return m_sessionCreateType; }
    bool conferencePlannerActive() const { return m_conferencePlannerActive; }

    // Connecting and the session's lifecycle (MyDocumentConnect.cpp); GUI
    // thread.
    // The join button: rejoin with the password, join, or create.
    void clickedOnConnectSession();
    void clickedOnCancelConnectingToSession();
    // Back to the idle form, with the report's texts when there is one; the
    // session goes unless the report keeps it for a password. A client
    // started to join quits after timing().quitAfterFailedJoin.
    void cancelConnectionWithReason(const std::optional<ErrorReport>& report);
    void cancelConnectionWithReasonAndMakePasswordFirstResponder(const ErrorReport& report);
    void waitForReservedSession(const ErrorReport& report);
    // A session error reason, as the reason table says.
    void handleErrorReason(int32_t reason, const std::string& description);
    // A window-manager error while the connecting window shows.
    void windowManagerError(int32_t reason, const std::string& text);
    // A reservation not started (101, with or without its date) or unknown (100).
    void joinReservationError(int32_t code, const std::optional<std::string>& date);
    void joinReservedSession(const std::string& number);
    // The status timer's tick.
    void checkSessionStatus();
    // The session window became visible: the session layout.
    void finalizeInitWithSessionAndShowSideBar();
    // The session this document has (callbacks of others are ignored).
    bool isCurrentSession(const std::shared_ptr<FOCSession>& session) const;
    // Takes the session down; a second call while one runs returns at once.
    void removeSession();
    bool removeSessionInProgress() const { return m_removeSessionInProgress; }
    // The transfer log of the last session taken down.
    const std::string& lastSessionLog() const { return m_strSessionLog; }
    // The session window of the bridge was shown (type 3, visible).
    void sessionWindowShown();
    // The session closed (the server ended it, or it was left).
    void sessionClosed();
    // The periods of the status timer, the time-out and the exits.
    const DocumentTiming& timing() const { return m_timing; }
    void setTiming(const DocumentTiming& timing) { m_timing = timing; }
    // What ends the client after a failed join it was started for; by
    // default the application's quit.
    void setQuitHandler(std::function<void()> handler);
    // The client was started to join (a "-sid", an invitation): a failure
    // ends it.
    bool startedToJoin() const { return m_startedToJoin; }

    // The window's side of a session the controller made (its interface
    // callbacks, the log, the access dialog and the panes), then starts it.
    // A document hosts one session: later calls change nothing.
    void initWithSession(const std::shared_ptr<AbstractSessionController>& controller,
                         const std::shared_ptr<FOCSession>& session);

    // The session this document joined; null before the join and after it ended.
    std::shared_ptr<AbstractSessionController> sessionController() const { return m_sessionController; }
    // The application filter of the sharing tab and the access dialog.
    ApplicationFilterController* applicationFilterController() const { return m_appFilter; }
    // The dialog answering the session's access requests.
    const std::shared_ptr<PermissionDialogController>& permissionDialog() const { return m_permissionDialog; }
    // The name a join uses without "-sessionclientname": the login name.
    static std::string loginName();

    // The side-bar tab element a window outlet names ("chat_tab_data"); null
    // when there is none.
    QObject* tabElementForOutlet(const std::string& outlet) const;
    // The control a text row names that is no object name: a tab element,
    // a check box of the application filter or the audio tab's mute button
    // ("audioTabMute"); null when none.
    QObject* outletForWindowText(const std::string& outlet) const;

    // The audio tab's controller.
    AudioOutputController* audioController() const { return m_audioController; }

    // Shows or hides the side-bar tab of a session window type, on the main
    // loop; types without a tab change nothing.
    void changeTabWindow_visible(int32_t windowType, bool visible);
    // The same at once, on the GUI thread.
    void applyTabWindow_visible(int32_t windowType, bool visible);

    // The own-camera tab, the video tab's content and the wiring that hands
    // them a session's media objects.
    VideoCaptureController* videoCaptureController() const { return m_camera; }
    VideoContentItem* videoContent() const { return m_videoContent; }
    MediaSessionWiring& mediaWiring() const { return *m_media; }
    // GUI thread: a participant joined (localIsModerator: taken when it
    // was reported). A moderator's support session of two locks itself when
    // the settings ask; a join ends the planner's wait; the first web
    // participant (type 6) reduces the camera's quality.
    void clientJoined(const FOCClient& client, bool localIsModerator = false);
    int webClientsJoined() const { return m_webClientsJoined; }
    // GUI thread: the server records the session, or stopped: a status-bar
    // label always, a tray icon where a tray runs.
    void changedServerRecordState(bool recording);
    bool recordingShown() const;
    static constexpr int32_t SlowConnectionType = 6;
    // GUI thread: a participant changed or left the session.
    void clientUpdated(const FOCClient& client, bool local);
    void clientLeft(const FOCClient& client);

    // GUI thread: the session's telephone-conference data to the information group.
    void updateTelcoInfo(const TelcoInfoUpdate& update);

    // GUI thread: the remote view beside the side bar, zoomed or at its
    // original size as desktop sharing prefers; the window takes the work
    // area of its screen. Nothing while it is shown.
    void showRemoteViewer();
    // GUI thread: back to the side bar alone, the view emptied and the
    // window as narrow as the side bar.
    void hideRemoteViewer();
    // The side bar alone (nothing while it is so): the window at most as
    // wide as the side bar and as tall as the display area; with
    // maximizeToBorder it moves to the area's right edge at the area's
    // height.
    void hideRemoteViewer_maximizeToBorder(bool maximizeToBorder);
    // The session layout's first frame: the side bar alone at the border.
    void initRemoteViewer();
    // The viewer's toolbar: the picture at its original size, or fitted to
    // the view (nothing when the session allows no zoom); remote control
    // switched on and off. The side-bar and full-screen items do nothing.
    void clickedOnOriginalSize();
    void clickedOnZoomSize();
    void clickedOnRemoteControl();
    void toggleSideBar() {}
    void toggleFullScreen() {}
    bool originalSizeView() const { return m_originalSizeView; }
    bool remoteActive() const { return m_remoteActive; }
    // Whether the window's item of an action ("toggleSideBar",
    // "clickedOnOriginalSize", "clickedOnParticipants", ...) is enabled:
    // the viewer's items only while the session layout shows the viewer,
    // the side bar's while it shows; every other item always.
    bool validateUserInterfaceItem(const std::string& action) const;
    // The window is being minimised: notification panels do not stay open
    // over it.
    void windowWillMiniaturize();
    // GUI thread: the session's permissions changed: the active and passive
    // lists' titles are bold while new participants join that group, the
    // list is rebuilt and the monitor tab takes its size anew.
    void updatePermissionsChanged();
    // GUI thread: the camera tab offers the quality choice or not.
    void videoQualitySelectionPermissionChanged(bool allowed);
    // GUI thread: the session's core is gone. A session that had a number
    // is removed when the form offers quitting (a join-only client) and
    // otherwise kept for its closure to finish; without one the window
    // closes, and with it the application.
    void clickedOnCloseSession();
    // The title a moderator's session shows (its number, with the
    // application's name while the remote viewer is shown); empty otherwise.
    void updateWindowTitle();
    bool isRemoteViewerShown() const { return m_remoteViewerShown; }
    DesktopSharingViewQuartz* desktopSharingView() const { return m_desktopSharingView; }
    const std::shared_ptr<DesktopSharingController>& desktopSharingController() const
    {
        return m_desktopSharingController;
    }
    // GUI thread: the rights-elevation dialog, with {"previousError": code}
    // after a failed elevation.
    void showRightsElevationDialogWith(const std::optional<FOCDictionary>& request);
    ElevationController* elevationController() const { return m_elevationController; }
    // The monitor tab's controller; its selection view is made with the
    // first session.
    const std::shared_ptr<MonitorController>& monitorController() const { return m_monitorController; }
    // The dialog's answer goes to the session's desktop sharing.
    void credentialsForRightsElevation(const std::optional<FOCDictionary>& credentials) override;

    // Automatic actions at launch (MyDocumentAutoStart.cpp).
    // Whether the logged-in user lets the supporter in: always as root and
    // without a confirmation time-out, else the question's answer.
    bool verifyRemoteAccessConfirmation();
    // Runs before any user logged in (effective user root); tests of the
    // question set it off.
    bool preLoginMode() const { return m_preLoginMode; }
    void setPreLoginMode(bool preLogin) { m_preLoginMode = preLogin; }
    // The question with its countdown; a refusal or a refusing expiry ends
    // the client timing().quitAfterRefusedAccess later.
    bool showRemoteAccessConfirmationDialog();
    // The question's text: "%1" the command line's name, or "(%1)" removed
    // without one.
    static std::string confirmationText(const std::string& text, const std::optional<std::string>& name);

    // System sleep while a session runs (MyDocumentSleep.cpp), on the main
    // loop: the first idle-sleep request is refused, the next accepted and
    // the session removed; a wake-up makes the next one a first again; a
    // forced sleep longer than timing().sleepWindow after a refusal ends
    // the client.
    bool canSystemSleep();
    void systemWillSleep();
    void systemDidWakeup();
    bool didRejectSystemSleepRequest() const { return m_didRejectSystemSleepRequest; }

    // GUI thread: a participant asks to restart this machine. The reboot
    // question asks; after its Yes and timing().rebootWait the request goes
    // to the background service with the client's command line, and once
    // the service took it the session is left and the client ends
    // timing().quitAfterReboot later. A refusal, or a service that cannot
    // be reached, leaves the client running.
    void handleRebootRequest(int clientId, bool senderIsMaster);

    // An automatic update (MyDocumentUpdate.cpp); GUI thread. The finish
    // page shows its address and progress.
    void startAutoUpdateWithUrl(const std::string& url);
    void progressAutoUpdateWithPercentage(double percentage);
    void failedAutoUpdate(int32_t reason, const std::string& description);
    void rejectedAutoUpdateWithDescription(const std::string& description);
    // The downloaded program: checked to be an ELF program of this machine,
    // put in place of the running one, the form's state stored in a restart
    // record (its password in the secret service), the new program started
    // with "-restartrecord:" and this client ended. Any failure leaves the
    // file as it was and reports the update failed; the client runs on.
    void finishedAutoUpdateWithData(const std::shared_ptr<FOCBinaryData>& data);
    bool autoUpdating() const { return m_autoUpdating; }
    // The program an update replaces; the running one when empty (tests).
    void setUpdateTarget(const std::string& program) { m_updateTarget = program; }
    // The restarted client: the record "-restartrecord" names is read once
    // and removed, the previous client awaited, and the form resumed; false
    // without such an option.
    bool resumeFromRestartRecord();
    // The form as the record left it, then the connect.
    void performAutoUpdateRestart(const UpdateRestartRecord& record);

    // Menus and their actions (MyDocumentMenus.cpp); GUI thread.
    struct DocumentMenus {
        QMenu* file = nullptr;
        QAction* newSession = nullptr;
        QAction* attendSession = nullptr;
        QAction* closeSession = nullptr;
        QMenu* session = nullptr;
        QAction* recordSession = nullptr;
        QAction* protocolLog = nullptr;
        QAction* showLog = nullptr;
        QAction* elevation = nullptr;
        QAction* userManagerLogin = nullptr;
        QAction* remoteManagerLogin = nullptr;
    };
    const DocumentMenus& menus() const { return m_menus; }
    // The tags the menus' items carry as their data: the key-event helper's
    // item (hidden unless the settings use the helper) and the restart item
    // (always hidden).
    static constexpr int RestartTag = 340;
    static constexpr int KeyEventHelperTag = 344;
    // Depth first over items and their submenus, separators skipped.
    static QAction* findItemWithTag(int tag, const QList<QAction*>& items);
    // Whether an item is enabled now; the recording item's check mark
    // follows the server's recording.
    bool validateMenuItem(QAction* item);
    void toggleRecordSession();
    // The current session's transfer log, else the last session's.
    void clickedOnShowProtocolLog();
    // The log tab's text, else the current session's transfer log.
    void clickedOnShowLog();
    // The login window was closed: it goes out of sight with its question
    // unanswered, and the remote manager will not start.
    void loginWindowClosed();
    void remoteManagerWillClose();
    bool remoteManagerStarting() const { return m_remoteManagerStarting; }
    // GUI thread: the server refused a login. An open login dialog shows
    // the text; otherwise the question is asked again (with a new password
    // for reasons 7 and 8).
    void loginFailed(const std::string& text, bool passwordChange);
    // Whether the session's logged-in user may use the remote manager:
    // always when nobody is logged in, else as the user's role says.
    static bool checkRemoteManagerPermissionFor(const std::shared_ptr<FOCSession>& session);

public Q_SLOTS:
    // The window's automatic start-up actions: a join the command line or
    // the program's name asks for, after the user's confirmation.
    void checkForAutoStartAction();

protected:
    // Closing the window closes the session; the only document's close ends
    // the application. While the planner is active it goes to the start page
    // instead and the window stays.
    void closeEvent(QCloseEvent* event) override;
    // Minimising closes the notification panels.
    void changeEvent(QEvent* event) override;
    // The window manager's new frame of a window kept at the border places
    // it anew (openbox adds a handle once the window becomes resizable).
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
    // A window on its way to the border that the window manager put
    // elsewhere is asked there again; once there, it is not held there.
    void moveEvent(QMoveEvent* event) override;

private:
    void endSession();
    // Page 1 in its connecting state, or back idle.
    void showConnectingForm(bool connecting);
    void setFormFieldsEnabled(bool enabled);
    void startSessionTimer();
    void stopSessionTimer();
    void quitSoon(std::chrono::milliseconds delay, const std::string& line);
    void showTimeOutAlert();
    // The texts of a language key; empty when it has none.
    static std::string text(const std::string& key);
    // The start and form pages' texts, buttons and first layout.
    void awakePages();
    // The start page, or the join page alone, for the sessions the settings allow.
    void applySessionTypes();
    // The status timer and the bridge's connecting window of a new session.
    void initSessionWindows(const std::shared_ptr<FOCSession>& session);
    void buildMediaPanes(std::shared_ptr<FxCameraSource> cameraSource);
    // A participant's name in this document's session; empty when unknown.
    std::string participantName(int clientId) const;

    ClientCommandLine m_commandLine;
    FRef<FOCSettings> m_settings;
    MyDocumentWidgets m_widgets;
    bool m_endingWithApplication = false;
    bool m_closed = false;
    LoginController* m_loginController = nullptr;
    ProxyController* m_proxyController = nullptr;
    RebootConsentDialog* m_rebootConsent = nullptr;
    PinController* m_pinController = nullptr;
    ChangePwdController* m_changePwdController = nullptr;
    SessionErrorController* m_sessionErrorController = nullptr;
    std::shared_ptr<CriticalDialogSync> m_criticalDialogSync;
    // The last login's "userName", "password" and, after a password change,
    // "newPassword", and "error" for the next question; in memory only.
    FOCDictionary m_lastLoginData;
    std::shared_ptr<DocumentSessionUIController> m_sessionUI;
    std::shared_ptr<AbstractSessionController> m_sessionController;
    std::shared_ptr<PermissionDialogController> m_permissionDialog;
    ApplicationFilterController* m_appFilter = nullptr;
    ElevationController* m_elevationController = nullptr;
    DesktopSharingViewQuartz* m_desktopSharingView = nullptr;
    std::shared_ptr<DesktopSharingController> m_desktopSharingController;
    bool m_remoteViewerShown = false;
    // Participants on a web connection (type 6) in the session.
    int m_webClientsJoined = 0;
    QSystemTrayIcon* m_recordingTray = nullptr;
    std::shared_ptr<MonitorController> m_monitorController;
    AudioOutputController* m_audioController = nullptr;
    VideoCaptureController* m_camera = nullptr;
    VideoContentItem* m_videoContent = nullptr;
    std::unique_ptr<MediaSessionWiring> m_media;

    DocumentTiming m_timing;
    std::function<void()> m_quitHandler;
    QTimer* m_statusTimer = nullptr;
    bool m_sessionShouldJoin = false;
    bool m_sessionShouldRejoin = false;
    int m_sessionCreateType = 3;
    bool m_conferencePlannerActive = false;
    bool m_remoteManagerStarting = false;
    bool m_joiningReservedSession = false;
    bool m_startedToJoin = false;
    bool m_quitScheduled = false;
    bool m_removeSessionInProgress = false;
    int m_viewingMode = 0;
    // The viewer's state: original size or fitted, remote control.
    bool m_originalSizeView = false;
    bool m_remoteActive = false;
    void wireViewerToolbar();
    // The active and passive lists' titles, bold while new participants join
    // their group.
    void updateListTitleFonts();
    // The viewer's items as the state and the session's zoom permission say.
    void updateViewerToolbar();
    std::string m_joinV2Text;
    bool m_autoJoinDone = false;
    bool m_preLoginMode = false;
    // The sleep monitor's observer while a session runs.
    void observeSystemSleep(bool observe);
    std::shared_ptr<SystemSleepObserver> m_sleepObserver;
    bool m_didRejectSystemSleepRequest = false;
    std::optional<std::chrono::steady_clock::time_point> m_rejectSystemSleepTime;
    std::string m_strSessionLog;
    // Holds the time-out while a reserved session is awaited.
    std::unique_ptr<CriticalDialogSync::Bypass> m_reservedWait;
    void buildDocumentMenus();
    std::shared_ptr<FOCSessionAutoUpdateDelegate> autoUpdateDelegate();
    std::shared_ptr<FOCSessionAutoUpdateDelegate> m_autoUpdateDelegate;
    bool m_autoUpdating = false;
    std::string m_updateTarget;
    void sendRebootRequestToService();
    bool m_rebootPending = false;
    // Before any login (running as root): each change of the login records
    // looks for the newest graphical login, whose user the process becomes.
    void startLoginSessionWatcher();
    void stopLoginSessionWatcher();
    void checkForNewGUILoginSession();
    std::unique_ptr<KRFileSysWatcher> m_loginSessionWatcher;
    // The window stays on every desktop (the window manager's sticky state).
    void joinAllSpaces();
    // The side bar alone at the display area's right edge, as tall as the
    // area with the window's decorations as they are now. inOneRequest: a
    // framed window is moved and sized by one request.
    void placeAtBorder(bool inOneRequest = false);
    // The frame is asked to a position and the window manager's answer
    // compared with it: a window framed between the two requests lands off by
    // the frame's margins, and the request is moved by that much (a few
    // times at most, so a window manager that places the window its own way
    // is not fought).
    void requestBorderFrameAt(const QPoint& corner);
    void correctBorderPlacement();
    // On its way to the border, with corrections left.
    bool placingAtBorder() const;
    bool m_atBorder = false;
    QPoint m_borderTarget;
    // The decorations the target and size were worked out with.
    QMargins m_borderMargins;
    QPoint m_borderRequest;
    QPoint m_borderBefore;
    int m_borderCorrections = 0;
    bool m_borderReached = false;
    QTimer* m_borderSettle = nullptr;
    // An invitation's join: the File menu's first two items go.
    void hideFileItemsForInvitation();
    // The invitation file beside the language file in use: its text becomes
    // the join's when the file is readable and its date was not acted on
    // (false: no join).
    bool takeJoinFile();
    static std::string joinFilePath();
    DocumentMenus m_menus;
};

}  // namespace FSpace::Client
