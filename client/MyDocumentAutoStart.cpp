// MyDocument: what the window does on its own at launch.
#include "MyDocument.h"

#include "AutoStartRules.h"
#include "CNSLog.h"
#include "FFLocalizedText.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace FSpace::Client {

std::string MyDocument::confirmationText(const std::string& text, const std::optional<std::string>& name)
{
    std::string out = text;
    const std::string placeholder = name ? "%1" : "(%1)";
    for (size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at)) {
        out.replace(at, placeholder.size(), name ? *name : std::string());
        at += name ? name->size() : 0;
    }
    return out;
}

bool MyDocument::verifyRemoteAccessConfirmation()
{
    if (m_preLoginMode) {
        CNSDbgLog("Remote access always allowed in pre-login mode.");
        return true;
    }
    if (m_settings->remoteClientConfirmationTimeout() == 0) {
        CNSDbgLog("No Remote access confirmation requested.");
        return true;
    }
    return showRemoteAccessConfirmationDialog();
}

bool MyDocument::showRemoteAccessConfirmationDialog()
{
    const bool expiryConfirms = m_settings->remoteClientConfirmationOK();
    QMessageBox alert(QMessageBox::Information, QString(), QString::fromStdString(text("RE_CONFIRMATION_TITLE")),
                      QMessageBox::NoButton, this);
    alert.setObjectName("confirmationAlert");
    alert.setInformativeText(
        QString::fromStdString(confirmationText(text("RE_CONFIRMATION_TEXT"), m_commandLine.sessionClientName)));
    QPushButton* confirm = alert.addButton(QString::fromStdString(text("RE_CONFIRMATION_BTN_CONFIRM")),
                                           QMessageBox::AcceptRole);
    QPushButton* reject = alert.addButton(QString::fromStdString(text("RE_CONFIRMATION_BTN_REJECT")),
                                          QMessageBox::RejectRole);
    confirm->setObjectName("confirmButton");
    reject->setObjectName("rejectButton");
    // The countdown runs on the button its expiry presses.
    QPushButton* expiring = expiryConfirms ? confirm : reject;
    const QString expiringText = expiring->text();
    int remaining = int(m_settings->remoteClientConfirmationTimeout());
    const auto showRemaining = [&] { expiring->setText(QStringLiteral("%1 (%2)").arg(expiringText).arg(remaining)); };
    showRemaining();
    QTimer countdown;
    countdown.setInterval(m_timing.confirmationTick);
    QObject::connect(&countdown, &QTimer::timeout, &alert, [&] {
        if (--remaining > 0) {
            showRemaining();
            return;
        }
        countdown.stop();
        expiring->click();
    });
    countdown.start();
    // The question runs a loop of its own, in which the document may go.
    const QPointer<MyDocument> self(this);
    alert.exec();
    countdown.stop();
    const bool confirmed = alert.clickedButton() == confirm;
    if (!self)
        return false;
    if (confirmed)
        return true;
    // No session controller exists yet: no window manager hears of it.
    CNSLog("Document: remote access was not confirmed");
    quitSoon(m_timing.quitAfterRefusedAccess,
             "Terminating app after remote access was cancelled by  user or after timeout");
    return false;
}

void MyDocument::checkForAutoStartAction()
{
    CNSLog("Document: automatic start-up actions");
    if (m_autoJoinDone || m_sessionController)
        return;
    m_autoJoinDone = true;
    // A client restarted by its update resumes; nothing else runs.
    if (resumeFromRestartRecord())
        return;
    const QStringList arguments = QCoreApplication::arguments();
    const std::string invitation =
        arguments.isEmpty() ? std::string() : joinV2TextFromProgramPath(arguments.first().toStdString());
    if (!m_commandLine.sessionId && invitation.empty()) {
        CNSLog("Document: no session to join");
        return;
    }
    m_startedToJoin = true;
    if (!m_commandLine.sessionId) {
        m_joinV2Text = invitation;
        CNSLog("JoinV2 Text from Program name: %s", invitation.c_str());
        hideFileItemsForInvitation();
    }
    // Only a join that will reach a server asks the user first; an invalid
    // number fails at once.
    const bool joinable = !m_joinV2Text.empty() || isJoinableSessionNumber(*m_commandLine.sessionId);
    if (joinable && !verifyRemoteAccessConfirmation())
        return;
    navigateToJoinConferenceView();
    clickedOnConnectSession();
}

}  // namespace FSpace::Client
