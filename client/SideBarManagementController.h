#pragma once

// The management group: the participants.

#include <QString>

#include "ResizeableScrollViewSubViewsController.h"

namespace FSpace::Client {

class SideBarManagementController : public ResizeableScrollViewSubViewsController {
    Q_OBJECT
public:
    explicit SideBarManagementController(QObject* parent = nullptr);

    // Appends the tabs in layout order, labels them, lays them out without
    // animation and scrolls to the document's bottom rectangle.
    void awakeFromNib() override;

    // Each switch takes the tab out of the side bar (true) or back (false).
    void setUsersHidden(bool hidden) { setTabHidden(userTabData, hidden); }

    // Outlets, set by the widgets.
    ExpandableTabElement* userTabData = nullptr;

protected:
    ExpandableTabElement* outlet(std::string_view name) const override;
};

}  // namespace FSpace::Client
