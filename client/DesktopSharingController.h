// The main window's delegate of desktop sharing: it hands the current
// remote stream to the desktop-sharing view, opens and closes the remote
// viewer when a participant starts or stops sharing with this client,
// reopens the rights-elevation dialog after a failed elevation, re-reads the
// monitors a second after the display configuration changed, and shows the
// participants' pointing arrows.
//
// Threads: the FOCDesktopSharingDelegate methods come from the facade's
// event threads; they change the stream under m_lock and hand everything
// else to the GUI thread, holding the controller weakly. Every other member
// is for the GUI thread. Made with create(): the last reference may go on
// any thread, the object is deleted on the GUI thread.
#pragma once
#include "FOCDesktopSharing.h"
#include "DesktopSharingViewQuartz.h"
#include "RemoteViewRules.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

class QTimer;

namespace FSpace {
class FOCSession;
class FxMonitorController;
}  // namespace FSpace

namespace FSpace::Client {

class MyDocument;
class PointingArrow;
class UserController;

class DesktopSharingController : public QObject,
                                 public FOCDesktopSharingDelegate,
                                 public std::enable_shared_from_this<DesktopSharingController> {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds DisplayReconfigurationDelay{1000};

    static std::shared_ptr<DesktopSharingController> create();
    ~DesktopSharingController() override;

    void set_session(const std::shared_ptr<FOCSession>& session) { m_session = session; }
    std::shared_ptr<FOCSession> session() const { return m_session; }
    RemoteStream remoteStream() const;
    void setRemoteStream(const RemoteStream& stream);
    int sharingClientID() const { return m_sharingClientID.load(); }

    // GUI thread: the view that shows the current stream.
    void setDesktopSharingView(DesktopSharingViewQuartz* view);
    DesktopSharingViewQuartz* desktopSharingView() const { return m_view; }

    // Outlets.
    QPointer<MyDocument> the_document;
    QPointer<UserController> userController;
    std::weak_ptr<FxMonitorController> monitor_controller;

    // FOCDesktopSharingDelegate.
    void desktopSharingObject_remoteStreamAdded(FOCDesktopSharing& sharing, const RemoteStream& stream) override;
    void desktopSharingObject_remoteStreamRemoved(FOCDesktopSharing& sharing, const RemoteStream& stream) override;
    void desktopSharingObject_viewerRequiredForClient(FOCDesktopSharing& sharing,
                                                      const std::shared_ptr<FOCClient>& client) override;
    void desktopSharingObject_viewerObsoleteForClient(FOCDesktopSharing& sharing,
                                                      const std::shared_ptr<FOCClient>& client) override;
    void desktopSharingObject_showCursorAt_forClient_trigger(FOCDesktopSharing& sharing, int x, int y,
                                                             const std::shared_ptr<FOCClient>& client,
                                                             int trigger) override;
    void displayReconfiguratonForDesktopSharingObject(FOCDesktopSharing& sharing) override;
    void desktopSharingObject_elevationRequestFailedWithError(FOCDesktopSharing& sharing, int error) override;

    // GUI thread: shows or moves the sender's arrow when the session lets
    // the sender show its cursor.
    struct ShowCursor {
        RvPoint point;
        std::shared_ptr<FOCClient> client;
        int trigger = 0;
    };
    void showCursorAt(const ShowCursor& event);

    // The arrow shown for a client id; null when none was made.
    PointingArrow* pointingArrow(int clientId) const;
    // The pending display-reconfiguration delays (one per event).
    QList<QTimer*> displayReconfigurationTimers() const;

private:
    DesktopSharingController();
    // Runs job on the GUI thread while the controller lives.
    void onMainLoop(std::function<void(DesktopSharingController&)> job);

    std::shared_ptr<FOCSession> m_session;  // GUI thread

    QPointer<DesktopSharingViewQuartz> m_view;  // GUI thread
    mutable std::mutex m_lock;  // guards the two below
    RemoteStream m_remoteStream;
    // The view's stream side, reachable from the facade's threads.
    std::shared_ptr<DesktopSharingViewQuartz::StreamLink> m_viewLink;

    mutable std::mutex m_arrowsLock;  // guards m_pointingArrows
    // Kept for the controller's life, one per participant.
    std::map<int, std::unique_ptr<PointingArrow>> m_pointingArrows;

    std::atomic<int> m_sharingClientID{-1};
};

}  // namespace FSpace::Client
