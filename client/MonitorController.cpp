/*
 * Fills the monitor tab with a selection view built by a registered creator and keeps the tab, the
 * side bar and that view at matching sizes. createMonitorSheetFor copies the creator, lets it
 * build the widget inside the tab and hands the result to the base class;
 * setMonitorSheetContentSize later resizes that view. The creator has to be registered before the
 * sheet is made, or the tab gets no view.
 */
#include "MonitorController.h"

#include <QStringList>
#include <QWidget>

#include <mutex>
#include <utility>

#include "CNSLog.h"
#include "ExpandableContentItem.h"
#include "SideBarSharingController.h"

namespace FSpace::Client {

namespace {

std::mutex creatorLock;
MonitorController::SelectionViewCreator& creator()
{
    // Made at first use, so a creator can be registered during the static initialisation of
    // another source file. The reference is to be used only under creatorLock.
    static MonitorController::SelectionViewCreator registered;
    return registered;
}

}  // namespace

void MonitorController::setSelectionViewCreator(SelectionViewCreator made)
{
    std::lock_guard<std::mutex> guard(creatorLock);
    creator() = std::move(made);
}

std::shared_ptr<MonitorController> MonitorController::create()
{
    // The controller has to live in a shared_ptr, because createMonitorSheetFor calls
    // shared_from_this.
    return std::shared_ptr<MonitorController>(new MonitorController());
}

MonitorController::MonitorController()
{
    setObjectName(QStringLiteral("the_monitor_controller"));
}

MonitorController::~MonitorController() = default;

void MonitorController::createMonitorSheetFor(const FxMonitorController* controller)
{
    // A call meant for another controller is ignored.
    if (controller != this)
        return;
    const std::shared_ptr<MonitorController> self = std::static_pointer_cast<MonitorController>(shared_from_this());
    setSharingViewController(self);

    SelectionViewCreator make;
    {
        std::lock_guard<std::mutex> guard(creatorLock);
        // Copied under the lock and called outside it: a creator that itself registers another one
        // would otherwise lock the mutex twice.
        make = creator();
    }
    ExpandableContentItem* area = the_monitor_area_view;
    // The view goes into the tab content's first child, as a laid-out tab
    // keeps its own area there; a bare content takes it directly.
    QWidget* host = area;
    if (area) {
        const QList<QWidget*> children = area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        if (!children.isEmpty())
            host = children.front();
    }

    QWidget* widget = make && host ? make(host) : nullptr;
    // The creator returns a plain QWidget, so the cast checks that it is also a selection view.
    // One that is not is deleted, and the tab goes on without a view.
    auto* view = dynamic_cast<FxMonitorSelectionView*>(widget);
    if (widget && !view) {
        CNSLog("Monitor tab: the selection view made is no monitor selection view");
        delete widget;
        widget = nullptr;
    }

    QStringList names;
    if (area) {
        for (QWidget* child : area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            names << (child->objectName().isEmpty() ? QString::fromLatin1(child->metaObject()->className())
                                                    : child->objectName());
    }
    CNSLog("the_monitor_area_view subviews: (%s)", names.join(QStringLiteral(", ")).toUtf8().constData());

    m_selectionWidget = widget;
    // The empty deleter leaves ownership with the widget's Qt parent; a normal shared_ptr would
    // delete the view a second time.
    m_selectionView = view ? std::shared_ptr<FxMonitorSelectionView>(view, [](FxMonitorSelectionView*) {}) : nullptr;
    if (widget) {
        // The first child of a widget that is torn down goes with it: the
        // base must not reach the view after that.
        connect(widget, &QObject::destroyed, this, [this] { m_selectionView.reset(); });
        widget->show();
    }
    // Also called with null when no view was made.
    setMonitorSelectionView(m_selectionView);
}

void MonitorController::setMonitorSheetContentSize(const FOCSize& size)
{
    if (ExpandableContentItem* area = the_monitor_area_view) {
        area->setContentHeight(size.height);
        area->setHudContentSize(QSizeF(size.width, size.height));
    }
    if (SideBarSharingController* group = the_sharing_controller) {
        // The side bar is updated after the tab has its new height. For a size of 300x180 the
        // content height is 180, the HUD content 300x180, and the view's frame starts at 0, 0 with
        // that size.
        group->updateView();
        group->updateHUDPanels();
    }
    if (const std::shared_ptr<FxMonitorSelectionView> view = getMonitorSelectionView())
        view->setFrame(FOCRect{0, 0, size.width, size.height});
}

void MonitorController::updateControls()
{
    // The base class updates its controls first, then the side bar is brought up to date.
    FxMonitorController::updateControls();
    if (SideBarSharingController* group = the_sharing_controller)
        group->updateView();
}

}  // namespace FSpace::Client
