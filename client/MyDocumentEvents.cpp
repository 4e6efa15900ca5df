// MyDocument: what the session's events change beyond the panes.
#include "MyDocument.h"

#include "CNSLog.h"
#include "FFDrawnImages.h"

#include <QLabel>
#include <QStatusBar>
#include <QSystemTrayIcon>

namespace FSpace::Client {

namespace {

QPixmap recordingPicture()
{
    return FFDrawnImages::imageNamed(QStringLiteral("Menubar_Icon_Recording_1"), QStringLiteral("png"));
}

}  // namespace

// Safe to call repeatedly with the same value. A second true reuses the label and the tray icon,
// and a second false hides a hidden label and deletes a null pointer.
void MyDocument::changedServerRecordState(bool recording)
{
    // The label is only hidden, so the next recording shows the same one again. The tray icon is
    // deleted, and its pointer must be nulled because the code below creates a new icon only when
    // it is null.
    if (!recording) {
        if (m_widgets.recordingLabel)
            m_widgets.recordingLabel->hide();
        delete m_recordingTray;
        m_recordingTray = nullptr;
        return;
    }
    if (!m_widgets.recordingLabel) {
        m_widgets.recordingLabel = new QLabel(this);
        m_widgets.recordingLabel->setObjectName("recordingLabel");
        m_widgets.recordingLabel->setPixmap(recordingPicture());
        statusBar()->addPermanentWidget(m_widgets.recordingLabel);
    }
    m_widgets.recordingLabel->show();
    // Many desktops run no tray: the label alone shows it there.
    if (!m_recordingTray && QSystemTrayIcon::isSystemTrayAvailable()) {
        m_recordingTray = new QSystemTrayIcon(QIcon(recordingPicture()), this);
        m_recordingTray->setObjectName("serverSideRecordingStatus");
        m_recordingTray->show();
    }
    CNSLog("Document: the server records the session");
}

bool MyDocument::recordingShown() const
{
    // isHidden looks at the label's own state, so the answer stays true while the window itself is
    // not on screen.
    return m_widgets.recordingLabel && !m_widgets.recordingLabel->isHidden();
}

}  // namespace FSpace::Client
