// MyDocument: a peer's reboot request, handed to the background service.
#include "MyDocument.h"

#include "AutoStartRules.h"
#include "CNSLog.h"
#include "RebootConsentDialog.h"
#include "RemoteServiceConnector.h"

#include <QPointer>
#include <QTimer>

namespace FSpace::Client {

void MyDocument::handleRebootRequest(int clientId, bool senderIsMaster)
{
    if (m_rebootPending)
        return;
    // The question runs a loop of its own, in which the document may go.
    const QPointer<MyDocument> self(this);
    const bool yes = m_rebootConsent->ask({clientId, senderIsMaster});
    if (!self)
        return;
    if (!yes) {
        CNSLog("Reboot request from client %d: not restarted", clientId);
        return;
    }
    m_rebootPending = true;
    QTimer::singleShot(m_timing.rebootWait, this, [this] { sendRebootRequestToService(); });
}

void MyDocument::sendRebootRequestToService()
{
    // The line goes to the service alone: the shared store is read by every
    // user and written by group kalmo, and the line picks the session the
    // next client joins.
    const std::string line = rebootCommandLine(m_commandLine);
    const std::shared_ptr<RemoteServiceConnector> connector = RemoteServiceConnector::create();
    const uint32_t result = connector->sendSystemRebootRequest(line);
    connector->close();
    if (result != 0) {
        CNSLog("Failed to send system reboot request to remote service: %d", static_cast<int>(result));
        m_rebootPending = false;
        return;
    }
    QTimer::singleShot(m_timing.quitAfterReboot, this, [this] {
        removeSession();
        quitSoon(std::chrono::milliseconds(0),
                 "Terminating app after reboot request was successfully sent to remote service");
    });
}

}  // namespace FSpace::Client
