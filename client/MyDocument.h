// The main document window of the client.
#pragma once
#include "ChangePwdController.h"
#include "ClientCommandLine.h"
#include "ElevationController.h"
#include "FOCSettings.h"
#include "MyDocumentNib.h"

#include <QMainWindow>

#include <memory>
#include <optional>

#include <string>

namespace FSpace {
class AbstractSessionController;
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
    // Another configuration for the joins that follow; ignored when empty.
    void useSettings(const FRef<FOCSettings>& settings);

    // "moduleconfig.xml" from programFolder with "-useconfigxml", else from
    // the client's folder of the system configuration; the built-in defaults
    // when that gives nothing (the loader logs why).
    static FRef<FOCSettings> loadSettings(const ClientCommandLine& commandLine, const std::string& programFolder);
    // The folder holding the running program; empty when unknown.
    static std::string programFolder();
    const MyDocumentNib& nib() const { return m_nib; }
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

    // Shows the session layout (side bar on its information page) for the
    // session with this number, and logs it once it is visible.
    void showSessionLayout(int sessionNumber);

    // The window's side of a session the controller made (its interface
    // callbacks, the log, the access dialog and the panes), then starts it.
    // A document hosts one session: later calls change nothing.
    void initWithSession(const std::shared_ptr<AbstractSessionController>& controller,
                         const std::shared_ptr<FOCSession>& session);

    // Logs a session error and shows it in the status bar.
    void sessionError(const std::string& text);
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
    // GUI thread: a participant joined; the first one on a slow connection
    // (type 6) sets the camera's quality rules.
    void clientJoined(const FOCClient& client);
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

public Q_SLOTS:
    // The window's automatic start-up actions.
    void checkForAutoStartAction();

protected:
    // Closing the window closes the session; the only document's close ends
    // the application.
    void closeEvent(QCloseEvent* event) override;

private:
    void endSession();
    void buildMediaPanes(std::shared_ptr<FxCameraSource> cameraSource);
    // A participant's name in this document's session; empty when unknown.
    std::string participantName(int clientId) const;

    ClientCommandLine m_commandLine;
    FRef<FOCSettings> m_settings;
    MyDocumentNib m_nib;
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
    bool m_slowParticipantSeen = false;
    std::shared_ptr<MonitorController> m_monitorController;
    AudioOutputController* m_audioController = nullptr;
    VideoCaptureController* m_camera = nullptr;
    VideoContentItem* m_videoContent = nullptr;
    std::unique_ptr<MediaSessionWiring> m_media;
};

}  // namespace FSpace::Client
