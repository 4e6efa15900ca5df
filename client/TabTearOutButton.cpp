/*
 * Turns a mouse press into a tear-out request: the group receives the event and this button,
 * through which it can read the tab set by setTabData. Tab and group are held by QPointer, so a
 * destroyed one reads as null.
 */
#include "TabTearOutButton.h"

#include <QMouseEvent>
#include <QStyle>

#include "ExpandableTabElement.h"
#include "ResizeableScrollViewSubViewsController.h"

namespace FSpace::Client {

TabTearOutButton::TabTearOutButton(QWidget* parent) : QToolButton(parent)
{
    setAutoRaise(true);
    setIcon(style()->standardIcon(QStyle::SP_TitleBarNormalButton));
}

ExpandableTabElement* TabTearOutButton::tabData() const { return m_theTabData; }
void TabTearOutButton::setTabData(ExpandableTabElement* element) { m_theTabData = element; }
ResizeableScrollViewSubViewsController* TabTearOutButton::sidebarController() const { return m_sidebarController; }
void TabTearOutButton::setSidebarController(ResizeableScrollViewSubViewsController* controller)
{
    m_sidebarController = controller;
}

void TabTearOutButton::mousePressEvent(QMouseEvent* event)
{
    // The base handler is not called, so the button never goes down and no clicked() follows; the
    // tear-out starts on the press, not on the release.
    event->accept();
    if (m_sidebarController)
        m_sidebarController->clickedOnTearOutTab(event, this);
}

}  // namespace FSpace::Client
