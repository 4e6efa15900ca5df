// The main document window of the client.
#pragma once
#include "ClientCommandLine.h"
#include "FOCSettings.h"
#include "MyDocumentNib.h"

#include <QMainWindow>

#include <memory>

#include <string>

namespace FSpace {
class AbstractSessionController;
}

namespace FSpace::Client {

class CriticalDialogSync;
class DocumentSessionUIController;
class LoginController;
class PermissionDialogController;
class PinController;
class ProxyController;
class RebootConsentDialog;
class SessionErrorController;
struct TelcoInfoUpdate;

class MyDocument : public QMainWindow {
    Q_OBJECT
public:
    explicit MyDocument(ClientCommandLine commandLine = {}, QWidget* parent = nullptr);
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

    // Shows the session layout (side bar on its information page) for the
    // session with this number, and logs it once it is visible.
    void showSessionLayout(int sessionNumber);

    // Logs a session error and shows it in the status bar.
    void sessionError(const std::string& text);
    // The session this document joined; null before the join and after it ended.
    std::shared_ptr<AbstractSessionController> sessionController() const { return m_sessionController; }
    // The dialog answering the session's access requests.
    const std::shared_ptr<PermissionDialogController>& permissionDialog() const { return m_permissionDialog; }
    // The name a join uses without "-sessionclientname": the login name.
    static std::string loginName();

    // The side-bar tab element a window outlet names ("chat_tab_data"); null
    // when there is none.
    QObject* tabElementForOutlet(const std::string& outlet) const;

    // Shows or hides the side-bar tab of a session window type, on the main
    // loop; types without a tab change nothing.
    void changeTabWindow_visible(int32_t windowType, bool visible);
    // The same at once, on the GUI thread.
    void applyTabWindow_visible(int32_t windowType, bool visible);

    // GUI thread: the session's telephone-conference data to the information group.
    void updateTelcoInfo(const TelcoInfoUpdate& update);

public Q_SLOTS:
    // The window's automatic start-up actions.
    void checkForAutoStartAction();

protected:
    // Closing the window closes the session; the only document's close ends
    // the application.
    void closeEvent(QCloseEvent* event) override;

private:
    void endSession();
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
    SessionErrorController* m_sessionErrorController = nullptr;
    std::shared_ptr<CriticalDialogSync> m_criticalDialogSync;
    std::shared_ptr<DocumentSessionUIController> m_sessionUI;
    std::shared_ptr<AbstractSessionController> m_sessionController;
    std::shared_ptr<PermissionDialogController> m_permissionDialog;
};

}  // namespace FSpace::Client
