/*
 * Builds the file board's pane inside the files tab, ties it to a session and answers drops with a
 * refusal. inFilesTab creates the widgets and links the drop area back to the controller, which is
 * how a drop reaches uploadFiles. set_session swaps the two notice observers along with the
 * session. Their callbacks hop to the main loop before touching the controller, and alerts raised
 * by a drop are queued there too, so that no modal box opens inside the drop handler.
 */
#include "FileBoardController.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "CNSLog.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "FFLocalizedText.h"
#include "FOCNotificationCenter.h"
#include "FOCSession.h"
#include "FileBoardUploadDropArea.h"
#include "PlatMainLoop.h"

namespace FSpace::Client {

namespace {

constexpr const char* ClientUpdatedNotification = "KCCSessionClientUpdated";

// An empty result counts as a missing text and gives way to the fallback.
QString textOr(const char* key, const char* fallback)
{
    const std::string text = FFLocalizedText::shared()->stringForKey(key);
    return text.empty() ? QString::fromUtf8(fallback) : QString::fromStdString(text);
}

}  // namespace

FileBoardController::FileBoardController(QObject* parent) : QObject(parent)
{
    setObjectName(QStringLiteral("theFileBoardController"));
}

FileBoardController::~FileBoardController()
{
    m_clientUpdated.reset();
    m_permissionsChanged.reset();
}

FileBoardController* FileBoardController::inFilesTab(ExpandableTabElement* filesTab,
                                                     SideBarCommunicationController* group, QObject* owner)
{
    // A null tab and a content of another type both end here, before anything has been created.
    auto* content = filesTab ? qobject_cast<ExpandableContentItem*>(filesTab->ContentView()) : nullptr;
    if (!content)
        return nullptr;
    auto* controller = new FileBoardController(owner);
    controller->filesTabArea = content;
    controller->communicationController = group;

    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(3);
    // The side bar sizes the tab; collapsed, it is 0 high.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    controller->filesTopArea = new QWidget(content);
    controller->filesTopArea->setObjectName(QStringLiteral("filesTopArea"));
    auto* top = new QVBoxLayout(controller->filesTopArea);
    top->setContentsMargins(0, 0, 0, 0);
    controller->uploadDropArea = new FileBoardUploadDropArea(controller->filesTopArea);
    // Without this link the drop area has no one to ask and refuses every drop.
    controller->uploadDropArea->theFileboardController = controller;
    top->addWidget(controller->uploadDropArea);

    controller->filesBottomArea = new QWidget(content);
    controller->filesBottomArea->setObjectName(QStringLiteral("filesBottomArea"));
    auto* bottom = new QHBoxLayout(controller->filesBottomArea);
    bottom->setContentsMargins(0, 0, 0, 0);
    // Titled from "FILEBOARD_BTN_UPLOAD" by the interface texts.
    controller->uploadButton = new QPushButton(controller->filesBottomArea);
    controller->uploadButton->setObjectName(QStringLiteral("files_area_upload_button"));
    bottom->addStretch();
    bottom->addWidget(controller->uploadButton);
    connect(controller->uploadButton, &QPushButton::clicked, controller, &FileBoardController::clickedOnUpload);

    // The stretch of 1 gives the drop area all spare height; the button row keeps its own.
    layout->addWidget(controller->filesTopArea, 1);
    layout->addWidget(controller->filesBottomArea);
    return controller;
}

void FileBoardController::set_session(std::shared_ptr<FOCSession> session)
{
    // Setting the same session again keeps the observers and the limit as they are.
    if (session == m_session)
        return;
    // The old observers go before the old session is let go. They know it only by its address,
    // which a later session could be given once the old one is freed.
    m_clientUpdated.reset();
    m_permissionsChanged.reset();
    m_session = std::move(session);
    // With no session nothing is observed, and the upload limit keeps its last value.
    if (!m_session)
        return;
    m_maxUploadFileSizeMB = m_session->maxUploadFileSizeMB();
    // Notices come on the posting thread and name their session; only this
    // session's reach the pane, on the main loop.
    const void* watched = m_session.get();
    // The lambda holds the session's bare address, just to compare it, so the observer does not
    // keep the session alive. The pane is held by a QPointer and tested inside the posted call,
    // because it may be destroyed between the post and its turn on the main loop.
    auto observer = [watched, pane = QPointer<FileBoardController>(this)](const std::string&,
                                                                        const FOCNotificationCenter::Object& object) {
        if (object.get() != watched)
            return;
        Platform::PlatMainLoop::post([pane] {
            if (pane)
                pane->updateNotification();
        });
    };
    m_clientUpdated = std::make_unique<FOCScopedObserver>(ClientUpdatedNotification, observer);
    m_permissionsChanged = std::make_unique<FOCScopedObserver>(FOCSession::PermissionsChangedNotification, observer);
}

bool FileBoardController::uploadFiles(const QStringList& paths)
{
    // The false returned below becomes the drop's refusal, so the source is not told that its
    // files were moved. The alert is only queued here, and appears after that answer.
    CNSLog("File board: %d dropped files refused, file transfer is not available", int(paths.size()));
    showAlertLater(textOr("FILEBOARD_LBL_NOTAVAILABLE", "File transfer is not available in this client."), {});
    return false;
}

void FileBoardController::showAlertBoxWithMessage_details(const QString& message, const QString& details)
{
    QWidget* parent = filesTabArea ? filesTabArea->window() : nullptr;
    QMessageBox alert(QMessageBox::Warning, QString(), message, QMessageBox::Ok, parent);
    alert.setObjectName(QStringLiteral("fileBoardAlert"));
    // Plain text keeps any markup in the message from being interpreted, for example when it
    // contains a tag.
    alert.setTextFormat(Qt::PlainText);
    if (!details.isEmpty())
        alert.setInformativeText(details);
    alert.setDefaultButton(QMessageBox::Ok);
    // exec runs its own event loop until the box is closed, so other events, including new
    // notices, are handled meanwhile.
    alert.exec();
}

// The strings are captured by value, as the caller's may be gone when the call runs. With this as
// the context object, Qt discards the queued call if the controller is destroyed first.
void FileBoardController::showAlertLater(const QString& message, const QString& details)
{
    // The drag source waits for the drop's answer: the alert comes after it.
    QMetaObject::invokeMethod(
        this, [this, message, details] { showAlertBoxWithMessage_details(message, details); }, Qt::QueuedConnection);
}

}  // namespace FSpace::Client
