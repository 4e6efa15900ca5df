/*
 * Slides a small frameless window in with a message and out again when its time is up.
 * doNotification sizes the panel to the text, places it and restarts the single-shot timer; the
 * timer or a mouse press calls closeNotificationPanel, which slides the panel out and hides it.
 * Hiding does not destroy the panel, so it can show the next message. Both directions go through
 * animateTo, which replaces a slide still in progress.
 */
#include "FFNotificationPanel.h"

#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <atomic>

#include "FFNotificationView.h"
#include "NotificationPanelLayout.h"
#include "PlatMainLoop.h"
#include "SbRectQt.h"

namespace FSpace::Client {

namespace {

std::atomic<int> s_animationMilliseconds{400};

QScreen* screenOf(QWidget* window)
{
    QScreen* screen = window ? window->screen() : nullptr;
    // Without a window, or if it reports no screen, the primary screen is used, which can itself
    // be null; callers check for that.
    return screen ? screen : QGuiApplication::primaryScreen();
}

}  // namespace

void FFNotificationPanel::setAnimationDuration(int milliseconds)
{
    // Negative values become 0, which makes animateTo jump straight to the end position.
    s_animationMilliseconds = milliseconds < 0 ? 0 : milliseconds;
}

// A top-level window that stays on top and is shown without taking the focus, so a notice does not
// interrupt typing.
FFNotificationPanel::FFNotificationPanel(const QString& title)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                           Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
{
    setObjectName(QStringLiteral("FFNotificationPanel"));
    setWindowTitle(title);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setGeometry(0, 0, int(NotificationWidth), int(NotificationHeight));
    m_view = new FFNotificationView(title, this);
    m_view->setGeometry(0, 0, int(NotificationWidth), int(NotificationHeight));
    m_closeTimer = new QTimer(this);
    m_closeTimer->setObjectName(QStringLiteral("closeTimer"));
    m_closeTimer->setSingleShot(true);
    m_closeTimer->setInterval(ShowTime);
    connect(m_closeTimer, &QTimer::timeout, this, &FFNotificationPanel::closeNotificationPanel);
}

void FFNotificationPanel::showNotification(const QString& message, QWidget* window)
{
    // Both are held weakly: if the panel is gone when the job runs nothing happens, and if the
    // window is gone the primary screen is used.
    QPointer<FFNotificationPanel> self(this);
    QPointer<QWidget> target(window);
    Platform::PlatMainLoop::post([self, message, target] {
        if (self)
            self->doNotification(message, target);
    });
}

void FFNotificationPanel::animateTo(const QRect& frame, bool hideAfter)
{
    // A slide stopped before its end does not emit finished, so an interrupted slide-out does not
    // hide the panel under a new message.
    if (m_animation)
        m_animation->stop();
    const int duration = s_animationMilliseconds.load();
    if (duration == 0) {
        setGeometry(frame);
        m_view->setGeometry(0, 0, frame.width(), std::max(frame.height(), 0));
        if (hideAfter)
            hide();
        return;
    }
    auto* slide = new QPropertyAnimation(this, "geometry", this);
    slide->setDuration(duration);
    // No start value is set, so the slide begins at the panel's current geometry; callers must
    // place the panel first if it is to come from elsewhere.
    slide->setEndValue(frame);
    if (hideAfter)
        connect(slide, &QPropertyAnimation::finished, this, &QWidget::hide);
    m_animation = slide;
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void FFNotificationPanel::doNotification(const QString& message, QWidget* window)
{
    QScreen* screen = screenOf(window);
    const SbRect visible = screen ? toSbRect(screen->availableGeometry()) : SbRect{};
    m_view->setMessage(message);
    const double h = m_view->viewHeightForMessage(message);
    const QRect target = toQRect(notificationFrame(visible, h));
    m_view->setGeometry(0, 0, target.width(), target.height());
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // An active timer on a visible panel means it is already up, so it takes the new size at once
    // without sliding in again. During a slide-out the timer is stopped, so the other branch
    // starts a fresh slide-in.
    if (m_closeTimer->isActive() && isVisible()) {
        if (m_animation)
            m_animation->stop();
        setGeometry(target);
        update();
    } else {
        setGeometry(toQRect(notificationSlideInStart(visible, toSbRect(target))));
        show();
        raise();
        animateTo(target, false);
    }
    // Each message gets the full show time, even if the one before had nearly run out.
    startCloseTimer();
}

void FFNotificationPanel::startCloseTimer()
{
    stopCloseTimer();
    m_closeTimer->start(ShowTime);
}

void FFNotificationPanel::stopCloseTimer() { m_closeTimer->stop(); }

void FFNotificationPanel::closeNotificationPanel()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    stopCloseTimer();
    QScreen* own = screen() ? screen() : QGuiApplication::primaryScreen();
    // The way out is measured on the whole screen, while the way in uses only the available area.
    const SbRect frame = own ? toSbRect(own->geometry()) : SbRect{};
    animateTo(toQRect(notificationSlideOutEnd(frame, toSbRect(geometry()))), true);
}

void FFNotificationPanel::mousePressEvent(QMouseEvent*) { closeNotificationPanel(); }

}  // namespace FSpace::Client
