#pragma once

// The tear-out control on a tab header: pressing it hands the tab to its
// group to be torn out, and does nothing else.

#include <QPointer>
#include <QToolButton>

namespace FSpace::Client {

class ExpandableTabElement;
class ResizeableScrollViewSubViewsController;

class TabTearOutButton : public QToolButton {
    Q_OBJECT
public:
    explicit TabTearOutButton(QWidget* parent = nullptr);

    ExpandableTabElement* tabData() const;
    void setTabData(ExpandableTabElement* element);
    ResizeableScrollViewSubViewsController* sidebarController() const;
    void setSidebarController(ResizeableScrollViewSubViewsController* controller);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QPointer<ExpandableTabElement> m_theTabData;
    QPointer<ResizeableScrollViewSubViewsController> m_sidebarController;
};

}  // namespace FSpace::Client
