/*
 * Runs a modal credential dialog on the GUI thread and passes its answer to a caller that may be
 * waiting on another thread. entry() wraps the request in a gate call that leads to modalDialog,
 * which presets the fields and runs the sheet's nested loop through runCredentialSheet. While that
 * loop runs, the button and cancel slots record the user's choice in m_dialogReturnedOk, which is
 * read once the loop has ended. close() shuts the gate and ends a running loop, both when the
 * application quits and when the controller dies.
 */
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

QString dictionaryText(const FOCDictionary& dictionary, const std::string& key)
{
    const auto found = dictionary.find(key);
    if (found == dictionary.end())
        return {};
    // get_if gives null for a value of another type, so a wrongly typed entry reads as empty text
    // instead of throwing.
    const auto* text = std::get_if<std::string>(&found->second);
    return text ? QString::fromStdString(*text) : QString();
}

// returnedOk must stay a reference: the slots change it while runModal is still on the stack, and
// a copy would hold the value from before the dialog opened.
std::optional<FOCDictionary> runCredentialSheet(ModalSheet& sheet, QLineEdit& userName, QLineEdit& password,
                                                const bool& returnedOk, bool& running, QString& takenName,
                                                QString& takenPassword)
{
    password.clear();
    running = true;
    if (userName.text().isEmpty())
        userName.setFocus();
    else
        password.setFocus();
    sheet.runModal();
    // Cleared before the fields are read, so from here on loginFailed and stopModal do nothing.
    running = false;
    takenName = userName.text();
    takenPassword = password.text();
    password.clear();
    std::optional<FOCDictionary> answer;
    if (returnedOk)
        answer = FOCDictionary{{"userName", takenName.toStdString()}, {"password", takenPassword.toStdString()}};
    // The answer already holds its own copy as std::string, so clearing the caller's string does
    // not affect it. takenName is left filled.
    takenPassword.clear();
    return answer;
}

LoginController::LoginController(QWidget* window)
    : QObject(window), mainWindow(window), m_gate(std::make_shared<Gate>("Login dialog")), m_self(this)
{
    setObjectName("LoginController");
    authorizationPasswordDialog = new ModalSheet(mainWindow, "authorizationPasswordDialog");
    auto* layout = new QVBoxLayout(authorizationPasswordDialog);
    dialogHintText = new QLabel(authorizationPasswordDialog);
    dialogHintText->setObjectName("dialogHintText");
    dialogHintText->setWordWrap(true);
    layout->addWidget(dialogHintText);
    auto* form = new QFormLayout;
    dialogUserName = new QLabel(authorizationPasswordDialog);
    dialogUserName->setObjectName("dialogUserName");
    authorizationUserName = new QLineEdit(authorizationPasswordDialog);
    authorizationUserName->setObjectName("authorizationUserName");
    form->addRow(dialogUserName, authorizationUserName);
    dialogPassword = new QLabel(authorizationPasswordDialog);
    dialogPassword->setObjectName("dialogPassword");
    authorizationPassword = new QLineEdit(authorizationPasswordDialog);
    authorizationPassword->setObjectName("authorizationPassword");
    authorizationPassword->setEchoMode(QLineEdit::Password);
    form->addRow(dialogPassword, authorizationPassword);
    layout->addLayout(form);
    // The server's error text, shown as it came.
    dialogErrorLabel = new QLabel(authorizationPasswordDialog);
    dialogErrorLabel->setObjectName("dialogErrorLabel");
    // A label guesses by default whether its text is rich text. As plain text, an error such as
    // "<b>x</b>" appears with its tags instead of being laid out.
    dialogErrorLabel->setTextFormat(Qt::PlainText);
    dialogErrorLabel->setWordWrap(true);
    layout->addWidget(dialogErrorLabel);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancelButton = new QPushButton(authorizationPasswordDialog);
    cancelButton->setObjectName("cancelButton");
    // Push buttons in a dialog are auto-default, so a focused Cancel would take over the Return
    // key. Switching that off keeps Return on the login button.
    cancelButton->setAutoDefault(false);
    login_button = new QPushButton(authorizationPasswordDialog);
    login_button->setObjectName("login_button");
    login_button->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addWidget(login_button);
    layout->addLayout(buttons);

    connect(login_button, &QPushButton::clicked, this, &LoginController::clickedOnLogin);
    connect(cancelButton, &QPushButton::clicked, this, &LoginController::clickedOnCancel);
    // ModalSheet emits this before it ends its loop, so the choice is already "no" when
    // runCredentialSheet reads it.
    connect(authorizationPasswordDialog, &ModalSheet::cancelled, this, [this] { m_dialogReturnedOk = false; });
    connect(authorizationUserName, &QLineEdit::textChanged, this, &LoginController::controlTextDidChange);
    // A quitting application must not leave a session thread waiting for an answer, so the gate is
    // closed here too and not only in the destructor.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &LoginController::close);
    awakeFromNib();
}

LoginController::~LoginController()
{
    close();
}

void LoginController::awakeFromNib()
{
    dialogHintText->setText(localizedText("UM_LOGIN_INFO"));
    dialogUserName->setText(localizedText("VIEWERCLIENT_LBL_NAME"));
    dialogPassword->setText(localizedText("BAR_SESSION_LBL_PASSWORD"));
    login_button->setText(localizedText("UM_LOGIN_ACTION"));
    cancelButton->setText(localizedText("UM_CANCEL"));
}

std::optional<FOCDictionary> LoginController::getLoginAuthorizationForUserName(const FOCDictionary& request)
{
    return entry()(request);
}

// The callable captures copies of the weak reference and the shared gate, not this, which is what
// lets it outlive the controller. The request is copied into the inner lambda as well.
LoginController::Entry LoginController::entry()
{
    QPointer<LoginController> self = m_self;
    std::shared_ptr<Gate> gate = m_gate;
    return [self, gate](const FOCDictionary& request) {
        return gate->call([self, request](const Gate::Reply& reply) {
            // Read on the GUI thread only, where the controller dies.
            if (!self) {
                // The caller waits for a reply, so a dead controller still has to give one.
                reply(std::nullopt);
                return;
            }
            self->modalDialog(request, reply);
        });
    };
}

void LoginController::modalDialog(const FOCDictionary& request, const Gate::Reply& reply)
{
    authorizationUserName->setText(dictionaryText(request, "userName"));
    dialogErrorLabel->setText(dictionaryText(request, "error"));
    // Resets the choice of the previous run; otherwise ending this dialog from outside could
    // return credentials the user never confirmed.
    m_dialogReturnedOk = false;
    // setText emits textChanged only when the text differs. With an empty field preset to empty
    // again no signal comes, so the button state is set directly.
    controlTextDidChange();
    // runCredentialSheet returns only when the nested loop has ended, so the reply goes out after
    // the dialog is over.
    reply(runCredentialSheet(*authorizationPasswordDialog, *authorizationUserName, *authorizationPassword,
                             m_dialogReturnedOk, m_isRunning, m_userName, m_password));
}

void LoginController::controlTextDidChange()
{
    login_button->setEnabled(!authorizationUserName->text().isEmpty());
}

void LoginController::clickedOnLogin()
{
    // The button is disabled for an empty name, but this is a public slot and can be called
    // without the button.
    if (authorizationUserName->text().isEmpty())
        return;
    m_dialogReturnedOk = true;
    authorizationPasswordDialog->stopLoop();
}

void LoginController::clickedOnCancel()
{
    m_dialogReturnedOk = false;
    authorizationPasswordDialog->stopLoop();
}

void LoginController::loginFailed(const QString& text)
{
    if (!m_isRunning)
        return;
    // The loop goes on and the typed password stays in its field; only the error text and the
    // focus change.
    dialogErrorLabel->setText(text);
    authorizationPassword->setFocus();
}

void LoginController::stopModal()
{
    if (m_isRunning)
        authorizationPasswordDialog->stopLoop();
}

void LoginController::close()
{
    // The gate is closed before the loop is ended. The destructor also comes here after
    // aboutToQuit has, so this can run twice for one controller.
    m_gate->close();
    stopModal();
}

}  // namespace FSpace::Client
