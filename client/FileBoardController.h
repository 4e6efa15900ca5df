// The file board tab: a drop area and an upload button. This client
// transfers no files: a drop of files is refused and an alert says so, so
// the drag source never deletes what was never sent. It keeps the session's
// upload limit and watches the session's participant and permission notices
// without acting on them.
//
// Threads: the GUI thread; the notices may be posted on any thread and
// reach updateNotification on the main loop.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QPushButton;
class QWidget;

namespace FSpace {
class FOCScopedObserver;
class FOCSession;
}  // namespace FSpace

namespace FSpace::Client {

class ExpandableContentItem;
class ExpandableTabElement;
class FileBoardUploadDropArea;
class SideBarCommunicationController;

class FileBoardController : public QObject {
    Q_OBJECT
public:
    static constexpr long DefaultMaxUploadFileSizeMB = 100;

    explicit FileBoardController(QObject* parent = nullptr);
    ~FileBoardController() override;

    // The controller "theFileBoardController" under owner, with the drop
    // area and the upload button built into the files tab's content; null
    // without a content.
    static FileBoardController* inFilesTab(ExpandableTabElement* filesTab, SideBarCommunicationController* group,
                                           QObject* owner);

    // A session other than the current one: its upload limit, and its two
    // notices observed instead of the old session's.
    void set_session(std::shared_ptr<FOCSession> session);
    // Refuses: nothing can be sent. Logs the refusal and queues the alert
    // "FILEBOARD_LBL_NOTAVAILABLE"; answers false.
    bool uploadFiles(const QStringList& paths);
    // The upload button: there is nothing to pick files for.
    void clickedOnUpload() {}
    // The notices change nothing this pane shows.
    void updateNotification() {}
    // A modal warning with the default button; returns once it is closed.
    void showAlertBoxWithMessage_details(const QString& message, const QString& details);
    // The same once the current event (a drop) has been answered.
    void showAlertLater(const QString& message, const QString& details);

    long maxUploadFileSizeMB() const { return m_maxUploadFileSizeMB; }
    const QStringList& the_files() const { return m_files; }
    const std::shared_ptr<FOCSession>& session() const { return m_session; }

    // Outlets.
    ExpandableContentItem* filesTabArea = nullptr;
    SideBarCommunicationController* communicationController = nullptr;
    QWidget* filesTopArea = nullptr;
    QWidget* filesBottomArea = nullptr;
    FileBoardUploadDropArea* uploadDropArea = nullptr;
    QPushButton* uploadButton = nullptr;

private:
    std::shared_ptr<FOCSession> m_session;
    QStringList m_files;
    long m_maxUploadFileSizeMB = DefaultMaxUploadFileSizeMB;
    std::unique_ptr<FOCScopedObserver> m_clientUpdated;
    std::unique_ptr<FOCScopedObserver> m_permissionsChanged;
};

}  // namespace FSpace::Client
