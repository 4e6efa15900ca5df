/*
 * Asks the user for a proxy's user name and password in a modal sheet and returns the answer to
 * the caller. A request enters through the callable made by entry(), passes the gate and reaches
 * modalProxyDialog on the GUI thread, which fills the sheet, runs it and replies with the result.
 * The button handlers record the outcome in m_proxyDialogReturnedOk before they stop the sheet's
 * loop. close() ends both the gate and a running sheet.
 */
#include "ProxyController.h"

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

ProxyController::ProxyController(QWidget* window)
    : QObject(window), mainWindow(window), m_gate(std::make_shared<Gate>("Proxy dialog")), m_self(this)
{
    setObjectName("ProxyController");
    proxyPasswordDialog = new ModalSheet(mainWindow, "proxyPasswordDialog");
    auto* layout = new QVBoxLayout(proxyPasswordDialog);
    dialogTitleText = new QLabel(localizedText("VIEWER_AUTHDLG_TITLE"), proxyPasswordDialog);
    dialogTitleText->setObjectName("dialogTitleText");
    layout->addWidget(dialogTitleText);
    proxyInfoText = new QLabel(localizedText("VIEWER_AUTHDLG_TEXT"), proxyPasswordDialog);
    proxyInfoText->setObjectName("proxyInfoText");
    proxyInfoText->setWordWrap(true);
    layout->addWidget(proxyInfoText);
    // The proxy's address comes from the settings or the environment.
    proxyAdressText = new QLabel(proxyPasswordDialog);
    proxyAdressText->setObjectName("proxyAdressText");
    // Markup characters in the address are shown literally instead of being rendered by the label.
    proxyAdressText->setTextFormat(Qt::PlainText);
    layout->addWidget(proxyAdressText);
    auto* form = new QFormLayout;
    proxyUserNameLabel = new QLabel(localizedText("TRAY_CONFIG_LBL_USER"), proxyPasswordDialog);
    proxyUserNameLabel->setObjectName("proxyUserNameLabel");
    proxyUserName = new QLineEdit(proxyPasswordDialog);
    proxyUserName->setObjectName("proxyUserName");
    form->addRow(proxyUserNameLabel, proxyUserName);
    proxyPasswordLabel = new QLabel(localizedText("TRAY_CONFIG_LBL_PASSWORD"), proxyPasswordDialog);
    proxyPasswordLabel->setObjectName("proxyPasswordLabel");
    proxyPassword = new QLineEdit(proxyPasswordDialog);
    proxyPassword->setObjectName("proxyPassword");
    proxyPassword->setEchoMode(QLineEdit::Password);
    form->addRow(proxyPasswordLabel, proxyPassword);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancelButton = new QPushButton(localizedText("TRAY_CONFIG_BTN_CANCEL"), proxyPasswordDialog);
    cancelButton->setObjectName("cancelButton");
    // Keeps login_button as the default button even when the focus moves to Cancel.
    cancelButton->setAutoDefault(false);
    login_button = new QPushButton(localizedText("TRAY_CONFIG_BTN_OK"), proxyPasswordDialog);
    login_button->setObjectName("login_button");
    login_button->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addWidget(login_button);
    layout->addLayout(buttons);

    connect(login_button, &QPushButton::clicked, this, &ProxyController::clickedOnProxyLogin);
    connect(cancelButton, &QPushButton::clicked, this, &ProxyController::clickedOnProxyCancel);
    // The sheet can also report a cancel itself, without cancelButton; the flag must then be false
    // as well.
    connect(proxyPasswordDialog, &ModalSheet::cancelled, this, [this] { m_proxyDialogReturnedOk = false; });
    connect(proxyUserName, &QLineEdit::textChanged, this, &ProxyController::controlTextDidChange);
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ProxyController::close);
}

ProxyController::~ProxyController()
{
    // May follow an earlier close() from aboutToQuit, so closing has to bear being repeated.
    close();
}

std::optional<FOCDictionary> ProxyController::getUserCredentialsForProxy_userName(const std::string& proxy,
                                                                                   const std::string& userName)
{
    return entry()(proxy, userName);
}

// The callable shares ownership of the gate but holds the controller only through a QPointer, so
// it can be kept and called after the controller is gone.
ProxyController::Entry ProxyController::entry()
{
    QPointer<ProxyController> self = m_self;
    std::shared_ptr<Gate> gate = m_gate;
    return [self, gate](const std::string& proxy, const std::string& userName) {
        const FOCDictionary request{{"userName", userName}, {"proxy", proxy}};
        return gate->call([self, request](const Gate::Reply& reply) {
            // Read on the GUI thread only, where the controller dies.
            if (!self) {
                // The call still gets its reply, an empty one, when the controller died before the
                // request reached the GUI thread.
                reply(std::nullopt);
                return;
            }
            self->modalProxyDialog(request, reply);
        });
    };
}

void ProxyController::modalProxyDialog(const FOCDictionary& request, const Gate::Reply& reply)
{
    proxyAdressText->setText(dictionaryText(request, "proxy"));
    proxyUserName->setText(dictionaryText(request, "userName"));
    // Cleared for each request, so an OK from the previous dialog can't count for this one.
    m_proxyDialogReturnedOk = false;
    // Called directly because setText emits textChanged only on a real change: an empty name set
    // into a still empty field emits nothing, and the login button would stay enabled.
    controlTextDidChange();
    reply(runCredentialSheet(*proxyPasswordDialog, *proxyUserName, *proxyPassword, m_proxyDialogReturnedOk,
                             m_isRunning, m_userName, m_password));
}

void ProxyController::controlTextDidChange()
{
    login_button->setEnabled(!proxyUserName->text().isEmpty());
}

void ProxyController::clickedOnProxyLogin()
{
    // Repeats the button's enabling rule for direct calls. An empty password is let through.
    if (proxyUserName->text().isEmpty())
        return;
    m_proxyDialogReturnedOk = true;
    proxyPasswordDialog->stopLoop();
}

void ProxyController::clickedOnProxyCancel()
{
    m_proxyDialogReturnedOk = false;
    proxyPasswordDialog->stopLoop();
}

void ProxyController::stopModal()
{
    // m_isRunning is handed to runCredentialSheet; with no sheet running there is no loop to stop.
    if (m_isRunning)
        proxyPasswordDialog->stopLoop();
}

void ProxyController::close()
{
    // The gate goes first, so it is already closed when the sheet's loop unwinds and
    // modalProxyDialog sends its reply.
    m_gate->close();
    stopModal();
}

}  // namespace FSpace::Client
