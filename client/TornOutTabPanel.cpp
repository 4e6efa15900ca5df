/*
 * Hosts a torn-out tab's content in a tool window and tells the group when the user closes it or
 * has finished resizing it. The group works in bottom-up screen coordinates, so frames are flipped
 * about the primary screen's lower edge on their way in and out. Qt reports no end of a resize:
 * each resize event not caused by setFrameBottomUp restarts a single-shot timer, and the group
 * hears of the end once LiveResizeTracker agrees that the size has been quiet long enough.
 */
#include "TornOutTabPanel.h"

#include "ClientText.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "ExpandableTabElement.h"
#include "ResizeableScrollViewSubViewsController.h"

namespace FSpace::Client {

TornOutTabPanel::TornOutTabPanel(QWidget* mainWindow) : QWidget(mainWindow, Qt::Tool)
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // Started once and never restarted, so the times given to the tracker only grow.
    m_clock.start();
    m_quietTimer.setSingleShot(true);
    connect(&m_quietTimer, &QTimer::timeout, this, &TornOutTabPanel::liveResizeQuiet);
}

ExpandableTabElement* TornOutTabPanel::tabData() const { return m_theTabData; }
void TornOutTabPanel::setTabData(ExpandableTabElement* element) { m_theTabData = element; }
ResizeableScrollViewSubViewsController* TornOutTabPanel::delegate() const { return m_delegate; }
void TornOutTabPanel::setDelegate(ResizeableScrollViewSubViewsController* delegate) { m_delegate = delegate; }

QMargins TornOutTabPanel::frameMargins() const
{
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    // QRect's right and bottom lie one pixel inside the edge, but the differences cancel that: an
    // outer left of 100 and an inner left of 104 give a margin of 4.
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                    outer.bottom() - inner.bottom());
}

QSizeF TornOutTabPanel::frameRectForContentRect(QSizeF content) const
{
    const QMargins m = frameMargins();
    return QSizeF(content.width() + m.left() + m.right(), content.height() + m.top() + m.bottom());
}

double TornOutTabPanel::screenFlipHeight()
{
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary)
        return 0;
    const QRect g = primary->geometry();
    // The lower edge in Qt's coordinates: a screen at y 0 with height 1080 gives 1080.
    return g.y() + g.height();
}

SbRect TornOutTabPanel::frameBottomUp() const
{
    const QRect f = frameGeometry();
    return flipRectYAxis(screenFlipHeight(), {double(f.x()), double(f.y()), double(f.width()), double(f.height())});
}

void TornOutTabPanel::setFrameBottomUp(const SbRect& frame)
{
    const QMargins m = frameMargins();
    const int top = qRound(flipRectYAxis(screenFlipHeight(), frame).y);
    // The frame includes the window manager's border while resize() takes the client area: a frame
    // 300 wide with margins of 4 on both sides asks for 292. The client area never goes below 1 by
    // 1.
    const QSize inner(std::max(1, qRound(frame.width) - m.left() - m.right()),
                      std::max(1, qRound(frame.height) - m.top() - m.bottom()));
    // Must be set before resize(), as resizeEvent compares against it to tell this placement from
    // a user's drag.
    m_requestedSize = inner;
    // move() places the frame's corner of a top-level window.
    move(qRound(frame.x), top);
    resize(inner);
}

SbRect TornOutTabPanel::visibleFrameBottomUp() const
{
    QScreen* s = screen();
    if (!s)
        s = QGuiApplication::primaryScreen();
    if (!s)
        return {};
    const QRect v = s->availableGeometry();
    return flipRectYAxis(screenFlipHeight(), {double(v.x()), double(v.y()), double(v.width()), double(v.height())});
}

void TornOutTabPanel::holdContent(QWidget* content)
{
    // Content already in the layout is not added twice; addWidget also makes the panel its parent.
    if (content->parentWidget() != this || m_layout->indexOf(content) < 0)
        m_layout->addWidget(content);
    content->show();
}

void TornOutTabPanel::releaseContent(QWidget* content)
{
    // Only the layout lets go: the content remains a child of the panel until it is given another
    // parent.
    if (content)
        m_layout->removeWidget(content);
}

void TornOutTabPanel::closeEvent(QCloseEvent* event)
{
    // Stopped first, so that no end of a resize is reported for a panel that is closing.
    m_quietTimer.stop();
    if (m_delegate)
        m_delegate->windowWillClose(this);
    QWidget::closeEvent(event);
}

void TornOutTabPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Our own placements arrive here too; only the user's drags count.
    if (!isVisible() || event->size() == m_requestedSize)
        return;
    // Each further event records a new time and restarts the timer, so a continuous drag keeps
    // postponing the report.
    m_liveResize.userResized(m_clock.elapsed());
    m_quietTimer.start(int(LiveResizeTracker::QuietMs));
}

void TornOutTabPanel::liveResizeQuiet()
{
    const int64_t now = m_clock.elapsed();
    // The timer may fire before the tracker counts the resize as over; another quiet period is
    // then waited for.
    if (!m_liveResize.endDue(now)) {
        m_quietTimer.start(int(LiveResizeTracker::QuietMs));
        return;
    }
    if (m_delegate)
        m_delegate->windowDidEndLiveResize(this);
}

}  // namespace FSpace::Client
