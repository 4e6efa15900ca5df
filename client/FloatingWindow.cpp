#include "FloatingWindow.h"

#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QTimer>

// After Qt: Xlib defines names Qt uses.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace FSpace::Client {
namespace {

constexpr int kAnimationMs = 200;

}  // namespace

FloatingWindow::FloatingWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
{
    setObjectName(QStringLiteral("the_window"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    m_alpha = new QPropertyAnimation(this, "windowOpacity", this);
    m_alpha->setDuration(kAnimationMs);
    m_move = new QPropertyAnimation(this, "pos", this);
    m_move->setDuration(kAnimationMs);
    // An X server without a compositing manager ignores a window's opacity:
    // only unmapping takes a faded arrow off the screen and out of what the
    // screen's sharing sends.
    connect(m_alpha, &QPropertyAnimation::finished, this, [this] {
        if (m_targetAlpha == 0)
            hide();
    });
}

void FloatingWindow::awakeFromNib()
{
    setAutoFillBackground(false);
    setWindowOpacity(0);
    m_targetAlpha = 0;
    if (the_name) {
        auto* effect = new QGraphicsOpacityEffect(the_name);
        effect->setOpacity(NameAlpha);
        the_name->setGraphicsEffect(effect);
    }
    setWindowManagerHints();
}

void FloatingWindow::setWindowManagerHints()
{
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display())
        return;
    Display* display = x11->display();
    const auto window = static_cast<Window>(winId());
    // The sharing filter keeps windows at this level shared even when the
    // client's own windows are filtered out.
    const unsigned long level = WindowLevel;
    XChangeProperty(display, window, XInternAtom(display, "_KMO_WINDOW_LEVEL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&level), 1);
    // On every desktop; read by the window manager when the window maps.
    const Atom sticky = XInternAtom(display, "_NET_WM_STATE_STICKY", False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&sticky), 1);
    XFlush(display);
}

void FloatingWindow::animateAlpha(double alpha)
{
    m_targetAlpha = alpha;
    m_alpha->stop();
    m_alpha->setStartValue(windowOpacity());
    m_alpha->setEndValue(alpha);
    m_alpha->start();
}

void FloatingWindow::showWindowAt(QPoint p)
{
    animateAlpha(ShownAlpha);
    if (isVisible() && pos() != p) {
        m_move->stop();
        m_move->setStartValue(pos());
        m_move->setEndValue(p);
        m_move->start();
    } else {
        m_move->stop();
        move(p);
    }
    if (m_timer)
        delete m_timer.data();
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("theTimer"));
    m_timer->setSingleShot(true);
    m_timer->setInterval(FadeOutDelay);
    connect(m_timer, &QTimer::timeout, this, &FloatingWindow::fadeOut);
    m_timer->start();
    show();
    raise();
}

void FloatingWindow::fadeOut()
{
    if (!m_timer)
        return;
    m_timer->deleteLater();
    m_timer = nullptr;
    animateAlpha(0);
}

}  // namespace FSpace::Client
