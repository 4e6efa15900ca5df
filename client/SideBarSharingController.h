#pragma once

// The sharing group: shared applications and the monitor selection.

#include <QString>

#include "ResizeableScrollViewSubViewsController.h"

namespace FSpace::Client {

class SideBarSharingController : public ResizeableScrollViewSubViewsController {
    Q_OBJECT
public:
    explicit SideBarSharingController(QObject* parent = nullptr);

    // Appends the tabs in layout order, labels them, lays them out without
    // animation and scrolls to the document's bottom rectangle.
    void awakeFromNib() override;

    // Each switch takes the tab out of the side bar (true) or back (false).
    void setApplicationsHidden(bool hidden) { setTabHidden(applicationTabData, hidden); }
    void setMonitorHidden(bool hidden) { setTabHidden(monitorTabData, hidden); }

    // Outlets, set by the widgets.
    ExpandableTabElement* applicationTabData = nullptr;
    ExpandableTabElement* monitorTabData = nullptr;

protected:
    ExpandableTabElement* outlet(std::string_view name) const override;
};

}  // namespace FSpace::Client
