// The notification panel: a frameless window that no window manager
// places or focuses (override-redirect, on top, never active), sliding
// down from the top of a screen, staying five seconds and sliding away.
// A notice while one is shown replaces it in place and restarts the time.
// GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <mutex>

class QPropertyAnimation;
class QTimer;

namespace FSpace::Client {

class FFNotificationView;

class FFNotificationPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds ShowTime{5000};

    explicit FFNotificationPanel(const QString& title);

    // Posts doNotification to the main loop and returns.
    void showNotification(const QString& message, QWidget* window);
    // Shows the message: in place while a notice is on screen, else sliding
    // in on window's screen (the primary screen without one).
    void doNotification(const QString& message, QWidget* window);
    // Slides out and hides.
    void closeNotificationPanel();

    FFNotificationView* view() const { return m_view; }
    QTimer* closeTimer() const { return m_closeTimer; }
    // Milliseconds of each slide; 0 moves at once (tests).
    static void setAnimationDuration(int milliseconds);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void startCloseTimer();
    void stopCloseTimer();
    void animateTo(const QRect& frame, bool hideAfter);

    FFNotificationView* m_view = nullptr;
    QTimer* m_closeTimer = nullptr;
    QPointer<QPropertyAnimation> m_animation;
    // Keeps a show and a close from interleaving.
    std::recursive_mutex m_lock;
};

}  // namespace FSpace::Client
