/*
 * Runs the password change dialog and returns the entered user name, old password and new
 * password, or nothing when it was cancelled. A request passes through m_gate to modalDialog,
 * which resets the fields and flags and then blocks in the sheet's loop. The button handlers only
 * record the outcome in members and stop that loop; modalDialog reads them afterwards and replies.
 * The verifier is held just for one run, and typing uses it to drive the error text, which in turn
 * decides whether the change button is enabled.
 */
#include "ChangePwdController.h"

#include "LoginController.h"
#include "ModalSheet.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace FSpace::Client {

ChangePwdController::ChangePwdController(QWidget* window)
    : QObject(window), mainWindow(window), m_gate(std::make_shared<Gate>("Password change dialog")), m_self(this)
{
    setObjectName("ChangePwdController");
    passwordDialog = new ModalSheet(mainWindow, "passwordDialog");
    auto* layout = new QVBoxLayout(passwordDialog);
    hintLabel = new QLabel(passwordDialog);
    hintLabel->setObjectName("hintLabel");
    hintLabel->setWordWrap(true);
    layout->addWidget(hintLabel);
    auto* form = new QFormLayout;
    // Takes the label and field members by reference, so each call creates the widgets and stores
    // them in the controller.
    const auto row = [&](QLabel*& label, const char* labelName, QLineEdit*& field, const char* fieldName,
                         bool secret) {
        label = new QLabel(passwordDialog);
        label->setObjectName(labelName);
        field = new QLineEdit(passwordDialog);
        field->setObjectName(fieldName);
        if (secret)
            field->setEchoMode(QLineEdit::Password);
        form->addRow(label, field);
    };
    row(userNameLabel, "userNameLabel", userNameField, "userNameField", false);
    row(passwordLabel, "passwordLabel", passwordField, "passwordField", true);
    row(newPasswordLabel1, "newPasswordLabel1", newPasswordField1, "newPasswordField1", true);
    row(newPasswordLabel2, "newPasswordLabel2", newPasswordField2, "newPasswordField2", true);
    layout->addLayout(form);
    // The server's and the verifier's texts, shown as they came.
    errorLabel = new QLabel(passwordDialog);
    errorLabel->setObjectName("errorLabel");
    errorLabel->setTextFormat(Qt::PlainText);
    errorLabel->setWordWrap(true);
    layout->addWidget(errorLabel);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancelButton = new QPushButton(passwordDialog);
    cancelButton->setObjectName("cancelButton");
    // Keeps Cancel from becoming the default button when it gets the focus, so Return stays with
    // the change button.
    cancelButton->setAutoDefault(false);
    changeButton = new QPushButton(passwordDialog);
    changeButton->setObjectName("changeButton");
    changeButton->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addWidget(changeButton);
    layout->addLayout(buttons);

    connect(changeButton, &QPushButton::clicked, this, &ChangePwdController::clickedOnChangePassword);
    connect(cancelButton, &QPushButton::clicked, this, &ChangePwdController::clickedOnCancel);
    // Only sets the flag; modalDialog looks at it once the loop has ended.
    connect(passwordDialog, &ModalSheet::cancelled, this, [this] { m_dialogCancelled = true; });
    // textEdited fires for the user's typing but not for setText() or clear(), so filling and
    // wiping the fields in modalDialog never reaches the verifier.
    for (QLineEdit* field : {userNameField, passwordField, newPasswordField1, newPasswordField2})
        connect(field, &QLineEdit::textEdited, this, [this, field] { controlTextDidChange(field); });
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ChangePwdController::close);
    awakeFromNib();
}

ChangePwdController::~ChangePwdController()
{
    close();
}

void ChangePwdController::awakeFromNib()
{
    hintLabel->setText(localizedText("UM_CHANGEPW_INFO"));
    // Only an initial text: modalDialog replaces it with the caller's "error" entry before each
    // run.
    errorLabel->setText(localizedText("UM_CHANGEPW_ERROR_PWNOTEQUAL"));
    userNameLabel->setText(localizedText("LOGIN_LBL_USER"));
    passwordLabel->setText(localizedText("UM_CHANGEPW_OLDPW"));
    newPasswordLabel1->setText(localizedText("UM_CHANGEPW_NEWPW"));
    newPasswordLabel2->setText(localizedText("UM_CHANGEPW_NEWCPW"));
    cancelButton->setText(localizedText("UM_CANCEL"));
    changeButton->setText(localizedText("UM_CHANGEPW_ACTION"));
}

std::optional<FOCDictionary> ChangePwdController::showChangePasswordDialogWithPreviousData_verifier(
    const FOCDictionary& previous, PasswordStrengthVerifier* verifier)
{
    // The closure carries a QPointer, so if the controller is gone when it runs, it still replies,
    // with no answer. The previous values are copied into it, but the verifier is a bare pointer
    // that the caller must keep alive while the dialog runs.
    QPointer<ChangePwdController> self = m_self;
    return m_gate->call([self, previous, verifier](const Gate::Reply& reply) {
        if (!self) {
            reply(std::nullopt);
            return;
        }
        self->m_verifier = verifier;
        self->modalDialog(previous, reply);
    });
}

void ChangePwdController::modalDialog(const FOCDictionary& previous, const Gate::Reply& reply)
{
    const QString name = dictionaryText(previous, "userName");
    const QString current = dictionaryText(previous, "password");
    userNameField->setText(name);
    passwordField->setText(current);
    newPasswordField1->clear();
    newPasswordField2->clear();
    // An error from the previous attempt is shown at once. While it stands, updateChangeButton
    // keeps the change button disabled.
    errorLabel->setText(dictionaryText(previous, "error"));
    m_dialogCancelled = false;
    m_confirmed = false;
    m_isRunning = true;
    cancelButton->setEnabled(true);
    changeButton->setEnabled(false);
    // Focus goes to the first field that still needs input: with a name but no password given,
    // that is the old password.
    if (!name.isEmpty() && !current.isEmpty())
        newPasswordField1->setFocus();
    else if (!name.isEmpty())
        passwordField->setFocus();
    else
        userNameField->setFocus();
    // Blocks until stopLoop() is called; the handlers that fill the members and flags run inside
    // this call.
    passwordDialog->runModal();
    m_isRunning = false;
    m_verifier = nullptr;
    // The typed passwords do not stay in the widgets between runs. This is why
    // clickedOnChangePassword copies them to members before it stops the loop.
    for (QLineEdit* field : {passwordField, newPasswordField1, newPasswordField2})
        field->clear();
    // Only this run's confirm answers: a loop stopped from outside would
    // otherwise hand over what an earlier run left in the members.
    std::optional<FOCDictionary> answer;
    if (!m_dialogCancelled && m_confirmed)
        answer = FOCDictionary{{"userName", m_userName.toStdString()},
                               {"password", m_password.toStdString()},
                               {"newPassword", m_newPassword1.toStdString()}};
    // The answer has its own copies by now, so the members can be emptied.
    m_userName.clear();
    m_password.clear();
    m_newPassword1.clear();
    m_newPassword2.clear();
    // Reached on confirm and cancel alike, after the state is reset; a cancelled run passes an
    // empty optional.
    reply(std::move(answer));
}

void ChangePwdController::controlTextDidChange(QLineEdit* field)
{
    // Editing either new password field checks the first one's text. Acceptance clears whatever
    // error is shown, including a mismatch message, while a rejection is only written when the
    // first field was edited. So typing the repetition never puts up a strength message.
    if (m_verifier && (field == newPasswordField1 || field == newPasswordField2)) {
        std::string message;
        const bool accepted = m_verifier->verifyPasswordStrength_errorMsg(newPasswordField1->text().toStdString(),
                                                                          &message);
        if (accepted)
            errorLabel->clear();
        else if (field == newPasswordField1)
            errorLabel->setText(message.empty() ? localizedText("UM_IMPORT_ERROR_COMPLEXPW")
                                                : QString::fromStdString(message));
    }
    updateChangeButton();
}

void ChangePwdController::updateChangeButton()
{
    // Whether the two new passwords are equal is not tested here but on the click, so the button
    // can be enabled while they differ.
    changeButton->setEnabled(errorLabel->text().isEmpty() && !passwordField->text().isEmpty() &&
                             !newPasswordField1->text().isEmpty() && !newPasswordField2->text().isEmpty());
}

void ChangePwdController::clickedOnChangePassword()
{
    if (newPasswordField1->text().isEmpty())
        return;
    // A mismatch leaves the loop running: the dialog stays open with the error shown and the
    // button disabled by it.
    if (newPasswordField1->text() != newPasswordField2->text()) {
        errorLabel->setText(localizedText("UM_CHANGEPW_ERROR_PWNOTEQUAL"));
        updateChangeButton();
        return;
    }
    m_userName = userNameField->text();
    m_password = passwordField->text();
    m_newPassword1 = newPasswordField1->text();
    m_newPassword2 = newPasswordField2->text();
    m_verifier = nullptr;
    m_dialogCancelled = false;
    // Set before the loop stops, because modalDialog gives an answer only with this flag set and
    // m_dialogCancelled clear.
    m_confirmed = true;
    passwordDialog->stopLoop();
}

void ChangePwdController::clickedOnCancel()
{
    cancelDialog();
}

void ChangePwdController::cancelDialog()
{
    m_dialogCancelled = true;
    passwordDialog->stopLoop();
}

void ChangePwdController::stopModal()
{
    // close() also comes here from the destructor and at application quit, when there may be no
    // loop to stop.
    if (m_isRunning)
        passwordDialog->stopLoop();
}

void ChangePwdController::close()
{
    // An ending dialog answers none, not what was typed so far.
    m_dialogCancelled = true;
    // The cancel flag and the gate are dealt with before the loop is stopped, so a run that is
    // still open finds itself cancelled when it resumes.
    m_gate->close();
    stopModal();
}

}  // namespace FSpace::Client
