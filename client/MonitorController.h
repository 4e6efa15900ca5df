// The monitor tab's controller: the monitor selection view goes into the
// side bar's monitor tab, and every size the view asks for resizes that tab
// and the sharing group around it.
//
// Threads: GUI thread only (the base's timer runs there too). Made with
// create(): the base's timer and the view hold it weakly.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "FOCDesktopSharingViewController.h"
#include "FxMonitorController.h"

class QWidget;

namespace FSpace::Client {

class ExpandableContentItem;
class SideBarSharingController;

class MonitorController : public QObject, public FxMonitorController, public FOCDesktopSharingViewController {
    Q_OBJECT
public:
    // Makes the selection view inside parent: a widget that also implements
    // FxMonitorSelectionView. Registered by the selection view's own code;
    // without one the tab stays empty.
    using SelectionViewCreator = std::function<QWidget*(QWidget* parent)>;
    static void setSelectionViewCreator(SelectionViewCreator creator);

    static std::shared_ptr<MonitorController> create();
    ~MonitorController() override;

    // The document hands the controller itself; anything else does nothing.
    void createMonitorSheetFor(const FxMonitorController* controller);
    // FOCDesktopSharingViewController: the tab takes the size the view wants.
    void setMonitorSheetContentSize(const FOCSize& size) override;
    // The base's update, then the sharing group lays out again.
    void updateControls() override;

    // The view createMonitorSheetFor made; null before, or when none was made.
    QWidget* selectionWidget() const { return m_selectionWidget; }

    // Outlets.
    QPointer<ExpandableContentItem> the_monitor_area_view;
    QPointer<SideBarSharingController> the_sharing_controller;

private:
    MonitorController();

    QPointer<QWidget> m_selectionWidget;
    // The base holds the view weakly; the widget itself belongs to its Qt
    // parent, so this owner deletes nothing and lets go when the widget goes.
    std::shared_ptr<FxMonitorSelectionView> m_selectionView;
};

}  // namespace FSpace::Client
