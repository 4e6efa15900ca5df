// MyDocument: what the window does on its own at launch.
#include "MyDocument.h"

#include "AutoStartRules.h"
#include "CNSLog.h"
#include "FFLocalizedText.h"
#include "JoinFile.h"
#include "PeerText.h"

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
    alert.setInformativeText(PeerText::markup(
        PeerText::fromPeer(confirmationText(text("RE_CONFIRMATION_TEXT"), m_commandLine.sessionClientName))));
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

std::string MyDocument::joinFilePath()
{
    const std::string& language = FFLocalizedText::shared()->path();
    const size_t slash = language.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : language.substr(0, slash)) + "/joinv2.txt";
}

bool MyDocument::takeJoinFile()
{
    const std::string path = joinFilePath();
    std::string error;
    bool absent = false;
    const std::optional<JoinFile> file = readJoinFile(path, &error, &absent);
    if (!file) {
        CNSLog(absent ? "Document: no session to join" : "Document: invitation file not used: %s", error.c_str());
        return false;
    }
    std::string folderError;
    const std::optional<std::string> folder = kalmoAppSupportPath(&folderError);
    if (!folder)
        CNSLog("Document: no folder for the automatic-join record: %s", folderError.c_str());
    std::string note;
    const bool allowed = canPerformAutoJoinForJoinFileDate(file->date, folder, &note);
    if (!note.empty())
        CNSLog("Document: automatic-join record: %s", note.c_str());
    if (!allowed) {
        CNSLog("Document: the invitation file of %s was acted on before", plistDateText(file->date).c_str());
        return false;
    }
    m_joinV2Text = file->text;
    hideFileItemsForInvitation();
    if (file->text.empty()) {
        CNSLog("Document: the invitation file is empty");
        return false;
    }
    CNSLog("JoinV2 Text from %s: %s", path.c_str(), file->text.c_str());
    m_startedToJoin = true;
    return true;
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
    if (m_commandLine.sessionId) {
        m_startedToJoin = true;
    } else if (!invitation.empty()) {
        m_startedToJoin = true;
        m_joinV2Text = invitation;
        CNSLog("JoinV2 Text from Program name: %s", invitation.c_str());
        hideFileItemsForInvitation();
    } else if (!takeJoinFile()) {
        return;
    }
    // Only a join that will reach a server asks the user first; an invalid
    // number fails at once. A refusal (or a refusing expiry) joins nothing:
    // the supporter is not let in for the moments before the client ends.
    const bool joinable = !m_joinV2Text.empty() || isJoinableSessionNumber(*m_commandLine.sessionId);
    if (joinable && !verifyRemoteAccessConfirmation())
        return;
    // The command line's number and name stay: a reboot hands them to the
    // service for the client it starts afterwards.
    navigateToJoinConferenceView();
    clickedOnConnectSession();
}

}  // namespace FSpace::Client
