#pragma once

// One side-bar tab: its header, its content, the header's expand button and
// the panel the tab is torn out into.

#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace FSpace::Client {

class ExpandableTabItem;
class TornOutTabPanel;

class ExpandableTabElement : public QObject {
    Q_OBJECT
public:
    ExpandableTabElement(ExpandableTabItem* tabView, QWidget* contentView, QAbstractButton* expandButton,
                         TornOutTabPanel* contentHUDPanel, QObject* parent = nullptr);

    bool showInHUDPanel = false;             // the tab is torn out
    bool previouslyHiddenInSidebar = false;  // not laid out at the previous pass

    ExpandableTabItem* TabView() const;
    QWidget* ContentView() const { return m_contentView; }
    QAbstractButton* ExpandButton() const { return m_expandButton; }
    TornOutTabPanel* contentHUDPanel() const;

private:
    QPointer<ExpandableTabItem> m_tabView;
    QPointer<QWidget> m_contentView;
    QPointer<QAbstractButton> m_expandButton;
    QPointer<TornOutTabPanel> m_panel;
};

}  // namespace FSpace::Client
