// Asks for the user name and password a session server's login wants.
//
// Threads: getLoginAuthorizationForUserName from any thread (a session
// worker waits for the answer, holding no lock); everything else on the GUI
// thread. The controller outlives the calls into it; ending it (or the
// application) answers every waiting caller with none.
#pragma once
#include "BlockingMainCall.h"
#include "FOCTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace FSpace::Client {

class ModalSheet;

class LoginController : public QObject {
    Q_OBJECT
public:
    using Gate = BlockingMainCall<FOCDictionary>;

    explicit LoginController(QWidget* mainWindow);
    ~LoginController() override;

    // `request` may hold "userName" (preset) and "error" (the previous
    // failure). Returns {"userName", "password"} once the user confirmed,
    // else none. Blocks a caller off the GUI thread until the dialog ends.
    std::optional<FOCDictionary> getLoginAuthorizationForUserName(const FOCDictionary& request);
    // The same question as a callable for session threads: it holds the gate,
    // not the controller, so it may outlive the controller (then answering none).
    using Entry = std::function<std::optional<FOCDictionary>(const FOCDictionary&)>;
    Entry entry();
    // Ends a running dialog without changing its answer.
    void stopModal();
    // The controller or the application is ending.
    void close();
    bool isRunning() const { return m_isRunning; }
    // GUI thread: the server refused the login the running dialog gave; the
    // dialog stays open and shows why. Nothing without a running dialog.
    void loginFailed(const QString& text);

    // Outlets.
    QWidget* mainWindow = nullptr;
    ModalSheet* authorizationPasswordDialog = nullptr;
    QLineEdit* authorizationUserName = nullptr;
    QLineEdit* authorizationPassword = nullptr;
    QPushButton* login_button = nullptr;
    QPushButton* cancelButton = nullptr;
    QLabel* dialogErrorLabel = nullptr;
    QLabel* dialogHintText = nullptr;
    QLabel* dialogUserName = nullptr;
    QLabel* dialogPassword = nullptr;

public Q_SLOTS:
    void clickedOnLogin();
    void clickedOnCancel();

private:
    void awakeFromNib();
    void modalDialog(const FOCDictionary& request, const Gate::Reply& reply);
    void controlTextDidChange();

    bool m_dialogReturnedOk = false;
    bool m_isRunning = false;
    QString m_userName;
    QString m_password;
    std::shared_ptr<Gate> m_gate;
    // Made once on the GUI thread: the session's threads only copy it, as
    // they must not make Qt's weak references to a GUI object themselves.
    const QPointer<LoginController> m_self;
};

// A text of a request dictionary; empty when absent or not a text.
QString dictionaryText(const FOCDictionary& dictionary, const std::string& key);

// Runs a user-name and password sheet whose name field is already set: the
// cursor starts in the password field when a name is given. `running` holds
// while the loop runs. The answer is {"userName", "password"} when `returnedOk`
// was set, else none; the password leaves the field and `takenPassword` once
// the answer is built.
std::optional<FOCDictionary> runCredentialSheet(ModalSheet& sheet, QLineEdit& userName, QLineEdit& password,
                                                const bool& returnedOk, bool& running, QString& takenName,
                                                QString& takenPassword);

}  // namespace FSpace::Client
