/*
 * Takes drags onto the file board and turns a drop into a question to the controller. Drag enter
 * and move only test whether the source allows a move; the content is looked at in dropEvent.
 * There uploadFiles decides the answer for local files, and a drop without them just queues an
 * alert. Wheel events are passed to the scroll area around this one.
 */
#include "FileBoardUploadDropArea.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWheelEvent>

#include "FFLocalizedText.h"
#include "FileBoardController.h"

namespace FSpace::Client {

namespace {

// A drag is taken as a move only, and only when its source allows that.
template <class Event>
void offerMove(Event* event)
{
    // A source offering copy and move gets move; one offering only copy is ignored, so its drop
    // never arrives.
    if (event->possibleActions() & Qt::MoveAction) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace

FileBoardUploadDropArea::FileBoardUploadDropArea(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("fileBoardUploadDropArea"));
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    setAcceptDrops(true);
}

QStringList FileBoardUploadDropArea::fileNames(const QMimeData* data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    // Other addresses are skipped without notice: two local files and a web address give two
    // paths.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    return paths;
}

void FileBoardUploadDropArea::dragEnterEvent(QDragEnterEvent* event) { offerMove(event); }

void FileBoardUploadDropArea::dragMoveEvent(QDragMoveEvent* event) { offerMove(event); }

void FileBoardUploadDropArea::dropEvent(QDropEvent* event)
{
    const QStringList paths = fileNames(event->mimeData());
    bool taken = false;
    if (!paths.isEmpty()) {
        // With no controller, or after it was destroyed, the drop counts as not taken.
        taken = theFileboardController && theFileboardController->uploadFiles(paths);
    } else if (theFileboardController) {
        const std::string text = FFLocalizedText::shared()->stringForKey("FILEBOARD_ERROR_NO_FILENAMES_PASTED");
        theFileboardController->showAlertLater(
            text.empty() ? QStringLiteral("Only files can be uploaded") : QString::fromStdString(text), {});
    }
    if (taken) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        // The action must be reset as well: a source that read a move here could delete its files.
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
    }
}

void FileBoardUploadDropArea::wheelEvent(QWheelEvent* event)
{
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (auto* scroll = qobject_cast<QAbstractScrollArea*>(up)) {
            QCoreApplication::sendEvent(scroll->viewport(), event);
            // Accepted whatever the viewport answered, so the event does not also travel up
            // through the parents.
            event->accept();
            return;
        }
    }
    event->ignore();
}

}  // namespace FSpace::Client
