/*
 * Groups the widgets of one tab and links the panel back to the group. It watches them through
 * QPointer, so a getter returns null once its widget is destroyed.
 */
#include "ExpandableTabElement.h"

#include "ExpandableTabItem.h"
#include "TornOutTabPanel.h"

namespace FSpace::Client {

ExpandableTabElement::ExpandableTabElement(ExpandableTabItem* tabView, QWidget* contentView,
                                           QAbstractButton* expandButton, TornOutTabPanel* contentHUDPanel,
                                           QObject* parent)
    : QObject(parent), m_tabView(tabView), m_contentView(contentView), m_expandButton(expandButton),
      m_panel(contentHUDPanel)
{
    // A tab may come without a panel; there is then nothing to link back.
    if (m_panel)
        m_panel->setTabData(this);
}

ExpandableTabItem* ExpandableTabElement::TabView() const { return m_tabView; }

TornOutTabPanel* ExpandableTabElement::contentHUDPanel() const { return m_panel; }

}  // namespace FSpace::Client
