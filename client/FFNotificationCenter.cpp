#include "FFNotificationCenter.h"

#include "FDocumentController.h"
#include "FFLocalizedText.h"
#include "PeerText.h"
#include "PlatMainLoop.h"

#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <mutex>
#include <utility>

namespace FSpace::Client {

namespace {

// Main thread only.
QPointer<QWidget> s_panel;

// The newest notice not yet shown, and whether a job to show it is queued.
// A burst of notices from a peer queues one job, not one per notice: each
// would only replace the one before.
struct Pending {
    QString text;
    QPointer<QWidget> window;
    bool forLastDocument = false;
    bool queued = false;
};
std::mutex s_pendingLock;
Pending s_pending;

QWidget* makePanel()
{
    auto* panel = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                           Qt::WindowDoesNotAcceptFocus);
    panel->setObjectName("FFNotificationPanel");
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    const QString title = QString::fromStdString(FFLocalizedText::shared()->stringForKey("APPTITLE"));
    panel->setWindowTitle(title);
    panel->setFixedWidth(FFNotificationCenter::PanelWidth);

    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(8, 8, 8, 8);
    auto* titleLabel = new QLabel(title, panel);
    titleLabel->setObjectName("title");
    titleLabel->setTextFormat(Qt::PlainText);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    auto* message = new QLabel(panel);
    message->setObjectName("message");
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    column->addWidget(titleLabel);
    column->addWidget(message);

    auto* timer = new QTimer(panel);
    timer->setObjectName("closeTimer");
    timer->setSingleShot(true);
    timer->setInterval(FFNotificationCenter::ShowTime);
    QObject::connect(timer, &QTimer::timeout, panel, &QWidget::hide);
    return panel;
}

QWidget* lastDocumentWindow()
{
    const QList<QObject*> documents = FDocumentController::sharedDocumentController().documents();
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
    s_panel = nullptr;
}

QWidget* FFNotificationCenter::panel()
{
    return s_panel;
}

void FFNotificationCenter::show(const QString& text, QWidget* window)
{
    if (!s_panel)
        s_panel = makePanel();
    QWidget* panel = s_panel;
    // Log lines name participants.
    PeerText::setLabel(*panel->findChild<QLabel*>("message"), text);
    panel->adjustSize();
    QScreen* screen = window ? window->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    panel->move(area.x() + (area.width() - panel->width()) / 2, area.y() + TopMargin);
    panel->show();
    panel->raise();
    panel->findChild<QTimer*>("closeTimer")->start();
}

}  // namespace FSpace::Client
