/*
 * Funnels notices from many threads into one panel on the main loop. Both deliver calls overwrite
 * a single pending slot under a lock and post a job only if none is waiting; showPending empties
 * the slot and passes its content to show, which makes the panel when needed. The panel pointer
 * has no lock and belongs to the main thread alone.
 */
#include "FFNotificationCenter.h"

#include "FDocumentController.h"
#include "FFLocalizedText.h"
#include "FFNotificationPanel.h"
#include "PeerText.h"
#include "PlatMainLoop.h"


#include <mutex>
#include <utility>

namespace FSpace::Client {

namespace {

// Main thread only.
QPointer<FFNotificationPanel> s_panel;

// The newest notice not yet shown, and whether a job to show it is queued.
// A burst of notices from a peer queues one job, not one per notice: each
// would only replace the one before.
struct Pending {
    QString text;
    QPointer<QWidget> window;
    // When set, the window field is ignored and the target is looked up only when the job runs.
    bool forLastDocument = false;
    bool queued = false;
};
std::mutex s_pendingLock;
Pending s_pending;

QWidget* lastDocumentWindow()
{
    const QList<QObject*> documents = FDocumentController::sharedDocumentController().documents();
    // Goes from the newest document backwards and skips those that are not widgets.
    for (auto it = documents.rbegin(); it != documents.rend(); ++it)
        if (auto* widget = qobject_cast<QWidget*>(*it))
            return widget->window();
    return nullptr;
}

}  // namespace

namespace {

void showPending()
{
    Pending next;
    {
        std::lock_guard<std::mutex> guard(s_pendingLock);
        next = std::move(s_pending);
        // The reset also clears the queued mark, so a notice arriving from now on posts a job of
        // its own. The panel is shown after the lock is released, so delivering threads do not
        // wait for it.
        s_pending = Pending();
    }
    FFNotificationCenter::show(next.text, next.forLastDocument ? lastDocumentWindow() : next.window.data());
}

void deliver(const std::string& text, QPointer<QWidget> window, bool forLastDocument)
{
    QString message = QString::fromStdString(text);
    std::lock_guard<std::mutex> guard(s_pendingLock);
    s_pending.text = std::move(message);
    s_pending.window = std::move(window);
    s_pending.forLastDocument = forLastDocument;
    if (s_pending.queued)
        return;
    // The mark takes the result of the post, so if posting fails the next notice tries again
    // instead of waiting for a job that will not come.
    s_pending.queued = Platform::PlatMainLoop::post(showPending);
}

}  // namespace

void FFNotificationCenter::deliverNotification_forWindow(const std::string& text, QPointer<QWidget> window)
{
    deliver(text, std::move(window), false);
}

void FFNotificationCenter::deliverNotificationForLastDocument(const std::string& text)
{
    deliver(text, nullptr, true);
}

void FFNotificationCenter::closeNotificationPanels()
{
    if (s_panel)
        s_panel->close();
    // A widget with WA_DeleteOnClose is deleted later, from the event loop; clearing the pointer
    // now keeps a notice in between from reusing the closing panel.
    s_panel = nullptr;
}

FFNotificationPanel* FFNotificationCenter::panel()
{
    return s_panel;
}

void FFNotificationCenter::show(const QString& text, QWidget* window)
{
    if (!s_panel) {
        s_panel = new FFNotificationPanel(QString::fromStdString(FFLocalizedText::shared()->stringForKey("APPTITLE")));
        s_panel->setAttribute(Qt::WA_DeleteOnClose);
    }
    s_panel->doNotification(text, window);
}

}  // namespace FSpace::Client
