// The borderless window of a pointing arrow: above other windows, on every
// desktop, never taking the focus. A showing fades it in and starts the
// fade-out timer; the fade-out ends by hiding it, and the next showing maps
// it again. GUI thread.
#pragma once
#include <QPoint>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>

class QLabel;
class QPropertyAnimation;

namespace FSpace::Client {

class FloatingWindow : public QWidget {
    Q_OBJECT
public:
    // The stacking level the sharing filter reads from "_KMO_WINDOW_LEVEL".
    static constexpr unsigned long WindowLevel = 1010;
    static constexpr double ShownAlpha = 0.9;
    static constexpr double NameAlpha = 0.92;
    static constexpr std::chrono::milliseconds FadeOutDelay{5000};

    explicit FloatingWindow(QWidget* parent = nullptr);

    // The look and the window-manager hints; once, before the first showing.
    void awakeFromNib();
    // Fades in with the top-left corner at p (moved animated when already
    // visible), replaces the pending fade-out and raises the window.
    void showWindowAt(QPoint p);
    // The timer's action: only while the timer is pending, fades out.
    void fadeOut();

    // The alpha the window fades to (the animation's end).
    double targetAlpha() const { return m_targetAlpha; }
    // The pending fade-out; null when none.
    QTimer* theTimer() const { return m_timer; }

    // Outlet.
    QLabel* the_name = nullptr;

private:
    void animateAlpha(double alpha);
    void setWindowManagerHints();

    QPointer<QTimer> m_timer;
    QPropertyAnimation* m_alpha = nullptr;
    QPropertyAnimation* m_move = nullptr;
    double m_targetAlpha = 0;
};

}  // namespace FSpace::Client
