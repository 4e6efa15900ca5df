// Asks for a new password when the server's login reply demands a change.
// Each keystroke in the new-password fields is checked locally by the
// verifier; the new password leaves only with the answer.
//
// Threads: showChangePasswordDialogWithPreviousData_verifier from any thread
// (a session worker waits, holding no lock); the verifier and everything
// else on the GUI thread. The controller outlives the calls into it; ending
// it (or the application) answers every waiting caller with none.
#pragma once
#include "BlockingMainCall.h"
#include "FOCTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace FSpace::Client {

class ModalSheet;

class PasswordStrengthVerifier {
public:
    virtual ~PasswordStrengthVerifier() = default;
    // True when `password` meets the rules; on false it may set `errorMsg`.
    virtual bool verifyPasswordStrength_errorMsg(const std::string& password, std::string* errorMsg) = 0;
};

class ChangePwdController : public QObject {
    Q_OBJECT
public:
    using Gate = BlockingMainCall<FOCDictionary>;

    explicit ChangePwdController(QWidget* mainWindow);
    ~ChangePwdController() override;

    // `previous` may hold "userName", "password" and "error". Returns
    // {"userName", "password", "newPassword"} once confirmed, else none. The
    // verifier must outlive the call; it is asked on the GUI thread only.
    std::optional<FOCDictionary> showChangePasswordDialogWithPreviousData_verifier(const FOCDictionary& previous,
                                                                                   PasswordStrengthVerifier* verifier);
    void stopModal();
    void close();
    bool isRunning() const { return m_isRunning; }

    // Outlets.
    QWidget* mainWindow = nullptr;
    ModalSheet* passwordDialog = nullptr;
    QLineEdit* userNameField = nullptr;
    QLineEdit* passwordField = nullptr;
    QLineEdit* newPasswordField1 = nullptr;
    QLineEdit* newPasswordField2 = nullptr;
    QPushButton* changeButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QLabel* hintLabel = nullptr;
    QLabel* errorLabel = nullptr;
    QLabel* userNameLabel = nullptr;
    QLabel* passwordLabel = nullptr;
    QLabel* newPasswordLabel1 = nullptr;
    QLabel* newPasswordLabel2 = nullptr;

public Q_SLOTS:
    void clickedOnChangePassword();
    void clickedOnCancel();
    void cancelDialog();

private:
    void awakeFromNib();
    void modalDialog(const FOCDictionary& previous, const Gate::Reply& reply);
    void controlTextDidChange(QLineEdit* field);
    void updateChangeButton();

    bool m_dialogCancelled = false;
    bool m_confirmed = false;   // the change was confirmed in this run
    bool m_isRunning = false;
    QString m_userName, m_password, m_newPassword1, m_newPassword2;
    PasswordStrengthVerifier* m_verifier = nullptr;
    std::shared_ptr<Gate> m_gate;
    // Made once on the GUI thread: the session's threads only copy it, as
    // they must not make Qt's weak references to a GUI object themselves.
    const QPointer<ChangePwdController> m_self;
};

}  // namespace FSpace::Client
