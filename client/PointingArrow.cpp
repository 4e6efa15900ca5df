/*
 * Keeps one participant's floating arrow window in step with the position and trigger handed in.
 * Construction only stores those values; buildWidgets makes the window, label and arrow view,
 * which awakeFromNib and a changed, nonzero trigger in updatePosition then use without a check.
 * Both paths fit the window to the name before showAt places it.
 */
#include "PointingArrow.h"

#include "ArrowView.h"
#include "FFColor.h"
#include "FOCClient.h"
#include "FloatingWindow.h"
#include "PeerText.h"

#include <QApplication>
#include <QLabel>

#include <algorithm>
#include <cmath>

namespace FSpace::Client {

std::unique_ptr<PointingArrow> PointingArrow::objectWithClient(const std::shared_ptr<FOCClient>& client,
                                                               RvPoint position, int trigger)
{
    return std::make_unique<PointingArrow>(client, position, trigger);
}

PointingArrow::PointingArrow(const std::shared_ptr<FOCClient>& client, RvPoint position, int trigger)
    : m_client(client)
    , m_position(position)
    , m_buttonState(trigger)
{
    setObjectName(QStringLiteral("PointingArrow"));
}

// Goes through the QPointer, so a window already destroyed reads as null and the delete does
// nothing. The name label is the window's child and goes with it.
PointingArrow::~PointingArrow() { delete m_window.data(); }

FloatingWindow* PointingArrow::the_window() const { return m_window; }

bool PointingArrow::buildWidgets()
{
    // Windows need the application; without it there is nothing to show.
    if (!m_client || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    m_window = new FloatingWindow;
    m_arrowView = new ArrowView(m_window);
    m_arrowView->move(0, 0);
    m_name = new QLabel(m_window);
    m_name->setObjectName(QStringLiteral("the_name"));
    m_window->the_name = m_name;
    m_window->resize(ArrowView::Width, ArrowView::Height);
    m_window->awakeFromNib();
    awakeFromNib();
    return true;
}

void PointingArrow::awakeFromNib()
{
    resizeWindowToFitClientName();
    m_arrowView->setShapeColor(FFColor::colorForClient(*m_client));
    if (m_buttonState != 0) {
        m_arrowView->updateCursor(m_buttonState);
        showAt(arrowWindowTopLeft(m_position, m_buttonState, true));
    }
}

void PointingArrow::updatePosition(RvPoint position, int trigger)
{
    m_position = position;
    if (trigger == m_buttonState)
        return;
    // Stored before the test for 0, so a release rearms the arrow: triggers 1, 0, 1 show it twice,
    // while 1, 1 shows it once and only keeps the newer position.
    m_buttonState = trigger;
    if (trigger == 0)
        return;
    resizeWindowToFitClientName();
    m_arrowView->updateCursor(trigger);
    showAt(arrowWindowTopLeft(position, trigger, false));
}

void PointingArrow::resizeWindowToFitClientName()
{
    PeerText::setLabel(*m_name, PeerText::fromPeer(m_client->name()));
    m_name->adjustSize();
    const int height = m_window->height();
    // Centres the label vertically: a window 40 high and a label 16 high give y = 12.
    m_name->move(int(kArrowViewWidth), (height - m_name->height()) / 2);
    m_window->resize(int(arrowWindowContentWidth(m_name->width())), height);
}

void PointingArrow::showAt(RvPoint topLeft)
{
    // Far-off points from a peer stay within what a window position holds.
    const auto coordinate = [](double v) {
        // Converting a double outside int's range is undefined, hence the clamp: 5e9 becomes
        // 1000000. NaN and infinity become 0.
        return std::isfinite(v) ? int(std::clamp(v, -1.0e6, 1.0e6)) : 0;
    };
    m_window->showWindowAt(QPoint(coordinate(topLeft.x), coordinate(topLeft.y)));
}

}  // namespace FSpace::Client
