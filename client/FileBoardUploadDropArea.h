// The file board's drop target. A drag is taken only when its source allows
// a move; dropped local files go to the controller, whose answer is the
// drop's; anything else brings the "only files" alert and is refused. The
// wheel scrolls the side bar the area sits in. GUI thread only.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QStringList>

class QMimeData;

namespace FSpace::Client {

class FileBoardController;

class FileBoardUploadDropArea : public QFrame {
    Q_OBJECT
public:
    explicit FileBoardUploadDropArea(QWidget* parent = nullptr);

    // Outlet.
    QPointer<FileBoardController> theFileboardController;

    // The dropped local files' paths; none when the data holds none.
    static QStringList fileNames(const QMimeData* data);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

}  // namespace FSpace::Client
