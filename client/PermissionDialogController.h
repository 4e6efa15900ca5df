// The dialog that answers other participants' requests for rights on this
// computer: to see the desktop and to control it. Requests arrive on the
// session's worker thread, are listed as ticked rows in a floating window
// and answered together when the user confirms, shares everything or
// cancels.
//
// The local user's consent goes to the session's desktop sharing before any
// request is accepted: the sharing facade refuses every grant the user has
// not allowed. Accepting is always for this request only: the peer asks
// again next time.
//
// Threads: the two delegate methods run on any thread and only touch the
// list under its lock and post the window's update to the main loop;
// everything else runs on the GUI thread. Answers are sent outside the lock.
// The controller is made and ended on the GUI thread (create() gives it a
// deleter that defers the end there).
#pragma once
#include "FOCSessionDelegate.h"
#include "FOCSettings.h"
#include "SideBarLayout.h"

#include <QAbstractTableModel>
#include <QObject>
#include <QPointer>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QTableView;
class QWidget;

namespace FSpace {
class FOCDesktopSharing;
}

namespace FSpace::Client {

class ApplicationFilterController;

class PermissionDialogController : public QObject,
                                   public FOCSessionAccessDelegate,
                                   public std::enable_shared_from_this<PermissionDialogController> {
    Q_OBJECT
public:
    static constexpr const char* DesktopRequestName = "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP";
    static constexpr const char* ControlRequestName = "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#ACCESS";
    // Peers choose how many requests arrive: later ones are refused at once.
    static constexpr size_t MaxRequests = 256;
    // The window's width animation when the chooser closes.
    static constexpr int AnimationMilliseconds = 200;

    // One listed request: the row's text and its tick.
    struct Entry {
        Request accessRequest;
        std::string accessName;
        bool state = true;
    };

    // On the GUI thread. The window is a tool window of `parent` (none: a
    // top-level window).
    static std::shared_ptr<PermissionDialogController> create(QWidget* parent = nullptr);
    ~PermissionDialogController() override;

    // The stop key's label for the row texts, from the session's settings.
    void updateWithSettings(const FRef<FOCSettings>& settings);
    std::optional<std::string> customizedStopKeyLabel() const;

    // The desktop sharing that receives the user's consent; none leaves
    // consent as it is (logged).
    void setDesktopSharing(const std::weak_ptr<FOCDesktopSharing>& sharing);

    // FOCSessionAccessDelegate, any thread.
    void sessionObject_accessRequest(const Session& session, const Request& request) override;
    void sessionObject_revokeRequest(const Session& session, const Request& request) override;

    // GUI thread.
    void updateDialogUI(bool animate);
    void shareClicked();
    void shareAllClicked();
    void chooseApplicationsClicked();
    void cancelClicked();
    // Refuses every pending request and hides the window.
    void close();

    // The table's data source: the entry's value under a column's
    // identifier ("state" or "accessName").
    int numberOfRows() const;
    std::optional<Entry> entryAt(int row) const;
    void setTicked(int row, bool ticked);

    Session currentSession() const;
    void setCurrentSession(const Session& session);
    bool showApplicationFilter() const { return m_showApplicationFilter; }

    // Outlets; objectName is the outlet's name.
    QDialog* permissionControl = nullptr;
    QTableView* permissionTable = nullptr;
    QWidget* appsAreaView = nullptr;
    QWidget* requestAreaView = nullptr;
    QLabel* textLabel = nullptr;
    QPushButton* shareButton = nullptr;
    QPushButton* shareAllButton = nullptr;
    QPushButton* applicationButton = nullptr;
    QPushButton* cancelButton = nullptr;
    // The application filter whose chooser appsAreaView shows; none leaves
    // the filter as it is.
    QPointer<ApplicationFilterController> appFilter;

private:
    explicit PermissionDialogController(QWidget* parent);
    class Model;
    enum class Answer { Share, ShareAll, Refuse };
    void answerAll(Answer answer);
    void giveConsent(bool desktopTicked, bool controlTicked);
    void setWindowFrame(const SbRect& frame, bool animate);
    void postUpdate(bool animate);
    void reloadTable();
    SbRect mainDisplay() const;
    // Where the window is heading: its frame, or the end of a running move.
    SbRect targetFrame() const;

    mutable std::mutex m_lock;
    std::vector<Entry> m_requestedPermissions;  // under m_lock
    Session m_currentSession;                   // under m_lock
    std::optional<std::string> m_customizedStopKeyLabel;  // under m_lock
    std::weak_ptr<FOCDesktopSharing> m_desktopSharing;    // GUI thread
    bool m_showApplicationFilter = false;
    Model* m_model = nullptr;
    QPointer<QPropertyAnimation> m_animation;
    // The window may go first with a parent window.
    QPointer<QDialog> m_window;
};

}  // namespace FSpace::Client
