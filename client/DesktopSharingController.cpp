/*
 * Carries desktop-sharing events from the threads that raise them to the objects that show them.
 * Stream changes are applied at once under m_lock and reach the view through its stream link,
 * while viewer, elevation, display and cursor events are queued with onMainLoop. The id of the
 * viewed participant is an atomic, set before the viewer is asked to open and reset by the event
 * that closes it. An arrow is made on a participant's first permitted event and moved by later
 * ones.
 */
#include "DesktopSharingController.h"

#include "CNSLog.h"
#include "DesktopSharingViewQuartz.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FxMonitorController.h"
#include "MyDocument.h"
#include "PlatMainLoop.h"
#include "PointingArrow.h"
#include "UserController.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace FSpace::Client {

std::shared_ptr<DesktopSharingController> DesktopSharingController::create()
{
    // The facade's threads may hold the last reference: the QObject goes on
    // the GUI thread, or with the loop when there is none any more.
    return std::shared_ptr<DesktopSharingController>(new DesktopSharingController, [](DesktopSharingController* c) {
        // The short circuit leads to exactly one delete: on the main thread nothing is posted,
        // elsewhere c is deleted here only if post refuses the job.
        if (Platform::PlatMainLoop::isMainThread() || !Platform::PlatMainLoop::post([c] { delete c; }))
            delete c;
    });
}

DesktopSharingController::DesktopSharingController() { setObjectName(QStringLiteral("the_desktop_sharing_controller")); }

DesktopSharingController::~DesktopSharingController() = default;

void DesktopSharingController::onMainLoop(std::function<void(DesktopSharingController&)> job)
{
    std::weak_ptr<DesktopSharingController> weak = weak_from_this();
    if (!Platform::PlatMainLoop::post([weak, job = std::move(job)] {
            // The locked pointer keeps the controller alive until job returns; if the controller
            // has already gone, the job is dropped.
            if (const auto self = weak.lock())
                job(*self);
        }))
        CNSLog("DesktopSharingController: no main loop, a sharing event is lost");
}

DesktopSharingController::RemoteStream DesktopSharingController::remoteStream() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_remoteStream;
}

void DesktopSharingController::setRemoteStream(const RemoteStream& stream)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Only the stored value changes here; a view picks it up when setDesktopSharingView attaches
    // it.
    m_remoteStream = stream;
}

void DesktopSharingController::setDesktopSharingView(DesktopSharingViewQuartz* view)
{
    m_view = view;
    std::lock_guard<std::mutex> guard(m_lock);
    // The link is stored and given the current stream under the lock that remoteStreamAdded also
    // takes, so the view gets the stream whichever of the two comes first.
    m_viewLink = view ? view->streamLink() : nullptr;
    if (m_viewLink)
        m_viewLink->setRemoteStream(m_remoteStream);
}

void DesktopSharingController::desktopSharingObject_remoteStreamAdded(FOCDesktopSharing&, const RemoteStream& stream)
{
    // The view takes the stream on this thread, so that the stream's first
    // picture size already reaches its canvas.
    std::lock_guard<std::mutex> guard(m_lock);
    m_remoteStream = stream;
    if (m_viewLink)
        m_viewLink->setRemoteStream(stream);
}

void DesktopSharingController::desktopSharingObject_remoteStreamRemoved(FOCDesktopSharing&, const RemoteStream& stream)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A late removal must not clear a newer stream: if B was added before the removal of A
    // arrives, A does not equal the current stream and B stays shown.
    if (!stream || !FOCEngineRemoteStream::Equal{}(stream, m_remoteStream))
        return;
    m_remoteStream = nullptr;
    if (m_viewLink)
        m_viewLink->setRemoteStream(nullptr);
}

void DesktopSharingController::desktopSharingObject_viewerRequiredForClient(FOCDesktopSharing&,
                                                                            const std::shared_ptr<FOCClient>& client)
{
    OCNSDbgLog("viewerRequiredForClient: %s", client ? client->name().c_str() : "UNKNOWN");
    // Stored on the calling thread before the job is queued, so an obsolete event that follows
    // already finds the id. -1 means that no client is known.
    m_sharingClientID = client ? client->clientId() : -1;
    onMainLoop([client](DesktopSharingController& self) {
        if (self.userController) {
            self.userController->reloadClientList();
            self.userController->selectDesktopSharingClient(client);
        }
        if (self.the_document)
            self.the_document->showRemoteViewer();
    });
}

void DesktopSharingController::desktopSharingObject_viewerObsoleteForClient(FOCDesktopSharing&,
                                                                            const std::shared_ptr<FOCClient>& client)
{
    // The exchange resets the id only if it still holds the value loaded here. With 7 viewed, an
    // event for 9 returns, the first for 7 stores -1 and closes the viewer, and a second for 7
    // finds -1 and returns. If another client's id is stored in between, the exchange fails and
    // the viewer stays open.
    int viewed = m_sharingClientID.load();
    // Only the participant being viewed closes the viewer.
    if (!client || client->clientId() != viewed ||
        !m_sharingClientID.compare_exchange_strong(viewed, -1))
        return;
    OCNSDbgLog("viewerObsoleteForClient: %s", client->name().c_str());
    onMainLoop([](DesktopSharingController& self) {
        if (self.userController) {
            self.userController->reloadClientList();
            self.userController->selectDesktopSharingClient(nullptr);
        }
        if (self.the_document)
            self.the_document->hideRemoteViewer();
    });
}

void DesktopSharingController::desktopSharingObject_elevationRequestFailedWithError(FOCDesktopSharing&, int error)
{
    const FOCDictionary request{{"previousError", int64_t(error)}};
    onMainLoop([request](DesktopSharingController& self) {
        if (self.the_document)
            self.the_document->showRightsElevationDialogWith(request);
    });
}

void DesktopSharingController::displayReconfiguratonForDesktopSharingObject(FOCDesktopSharing&)
{
    // The display settles first: the monitors are read a second later.
    onMainLoop([](DesktopSharingController& self) {
        // The timer is a child of the controller and goes with it; self is also the connection's
        // receiver, so the lambda cannot run once the controller is destroyed.
        auto* delay = new QTimer(&self);
        delay->setObjectName(QStringLiteral("displayReconfigurationTimer"));
        delay->setSingleShot(true);
        delay->setInterval(DisplayReconfigurationDelay);
        QObject::connect(delay, &QTimer::timeout, &self, [&self, delay] {
            delay->deleteLater();
            if (const auto monitors = self.monitor_controller.lock())
                monitors->updateMonitorAreaSize();
        });
        delay->start();
    });
}

QList<QTimer*> DesktopSharingController::displayReconfigurationTimers() const
{
    QList<QTimer*> pending;
    // A timer that has fired stays a child until deleteLater takes effect, so only active ones
    // count as pending.
    for (QTimer* timer : findChildren<QTimer*>(QStringLiteral("displayReconfigurationTimer"), Qt::FindDirectChildrenOnly))
        if (timer->isActive())
            pending.append(timer);
    return pending;
}

void DesktopSharingController::desktopSharingObject_showCursorAt_forClient_trigger(
    FOCDesktopSharing&, int x, int y, const std::shared_ptr<FOCClient>& client, int trigger)
{
    ShowCursor event{{double(x), double(y)}, client, trigger};
    onMainLoop([event](DesktopSharingController& self) { self.showCursorAt(event); });
}

void DesktopSharingController::showCursorAt(const ShowCursor& event)
{
    // The permission is asked for on each event, so withdrawing it stops the moves of an existing
    // arrow as well as the making of a new one.
    if (!event.client || !m_session ||
        !m_session->getPermissionWithKey_forClient("ShowcursorAllowed", event.client->clientId()))
        return;
    const int clientId = event.client->clientId();
    std::lock_guard<std::mutex> guard(m_arrowsLock);
    const auto found = m_pointingArrows.find(clientId);
    if (found != m_pointingArrows.end()) {
        found->second->updatePosition(event.point, event.trigger);
        return;
    }
    std::unique_ptr<PointingArrow> arrow = PointingArrow::objectWithClient(event.client, event.point, event.trigger);
    // An arrow whose window could not be made is not kept: the next event tries again.
    if (arrow->buildWidgets())
        m_pointingArrows.emplace(clientId, std::move(arrow));
}

PointingArrow* DesktopSharingController::pointingArrow(int clientId) const
{
    std::lock_guard<std::mutex> guard(m_arrowsLock);
    const auto found = m_pointingArrows.find(clientId);
    // The map keeps ownership and no entry is erased, so the raw pointer is good for as long as
    // the controller lives.
    return found == m_pointingArrows.end() ? nullptr : found->second.get();
}

}  // namespace FSpace::Client
