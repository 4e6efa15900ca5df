// Session errors for the user: the error window (description, hint,
// version, OK and Details) and the details window (a read-only text with the
// last errors or a log, Save and Copy).
//
// A modal error ends the client through the application's quit path when
// its loop ends, unless its reason is 2 or 3: the client runs as a remote
// client and has nothing to offer after such an error. An error that is
// withdrawn, or replaced by another, while its loop runs ends that loop
// without quitting; a replacing error runs a loop of its own, and its
// reason decides.
//
// Threads: displaySessionError runs on any thread and returns at once; all
// window work runs on the GUI thread. The modal methods run nested event
// loops on the GUI thread.
#pragma once
#include "FOCSessionDelegate.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QDialog;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace FSpace::Client {

class SessionErrorController : public QObject {
    Q_OBJECT
public:
    using Session = std::shared_ptr<FOCSession>;

    // The request a shown error is built from.
    struct ErrorRequest {
        std::string error;       // localized description
        std::string hint;        // localized hint
        std::string lasterrors;  // details text
        int errorReason = 0;
        bool showModal = false;
        std::optional<std::string> appVersion;
    };

    explicit SessionErrorController(QWidget* parent = nullptr);
    ~SessionErrorController() override;

    // The application's quit path; QCoreApplication::quit unless replaced.
    void setQuitHandler(std::function<void()> quit);

    // Shows (showerror) or withdraws a session error; any thread. The
    // description and hint are language keys; errorAction is not used here.
    void displaySessionError(const std::string& descriptionKey, const std::string& hintKey,
                             const std::string& lasterrors, int errorReason, int errorAction, bool showModal,
                             bool showerror, const Session& session);
    // Shows a log in the details window and returns once it closed; GUI
    // thread.
    void displaySessionTransferLog(const std::string& log);
    // Hides and stops whatever runs.
    void stopModal();

    // Actions.
    void clickedOnOkay();
    void clickedOnDetails();
    void clickedOnSendToPasteboard();
    void clickedOnSave();

    // Writes an error log as UTF-8; false (logged) when it cannot.
    static bool writeErrorLog(const QString& path, const QString& content);
    // "Kalmo-Log.<time>.txt" in the user log folder.
    static QString proposedErrorLogPath();

    bool isRunning() const { return m_isRunning; }
    Session session() const { return m_session; }

    // Outlets; objectName is the outlet's name.
    QDialog* dialogWindow = nullptr;
    QLabel* dialogTitleText = nullptr;
    QLabel* dialogHintText = nullptr;
    QLabel* dialogVersionText = nullptr;
    QPushButton* okaybutton = nullptr;
    QPushButton* detailsButton = nullptr;
    QDialog* detailsDialogWindow = nullptr;
    QLabel* detailsDialogTitleText = nullptr;
    QPlainTextEdit* errorMessage = nullptr;
    QPushButton* detailsOkaybutton = nullptr;
    QPushButton* detailsSaveButton = nullptr;
    QPushButton* detailsClipboardButton = nullptr;

private:
    // How the running error loop ended.
    enum class LoopEnd { User, Withdrawn, Replaced };

    void present(ErrorRequest request, bool showerror, Session session);
    void showModalErrorDialog(ErrorRequest request);
    // Runs the error window; the error that replaced it in its loop, if
    // any, comes back to run next.
    std::optional<ErrorRequest> modalDialog(const ErrorRequest& request);
    void modalDetailsDialog(const ErrorRequest& request);
    void hideDialogAndReleaseSession();
    void errorWindowClosed();

    std::function<void()> m_quit;
    // The windows may go first with a parent window.
    QPointer<QDialog> m_errorWindow;
    QPointer<QDialog> m_detailsWindow;
    bool m_isRunning = false;
    bool m_showDetails = false;
    bool m_terminateApp = false;
    bool m_errorLoopRunning = false;
    bool m_detailsRunning = false;
    LoopEnd m_loopEnd = LoopEnd::User;
    std::optional<ErrorRequest> m_replacement;
    ErrorRequest m_shown;
    std::string m_error;
    std::string m_hint;
    std::string m_lasterrors;
    Session m_session;
};

}  // namespace FSpace::Client
