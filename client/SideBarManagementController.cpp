/*
 * Puts the participants' tab into the side bar: awakeFromNib lays the group out from its tab
 * table, and outlet gives the one element by name, or null for another name or before the widgets
 * have set it.
 */
#include "SideBarManagementController.h"

#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "SideBarGroupTabs.h"

namespace FSpace::Client {

SideBarManagementController::SideBarManagementController(QObject* parent) : ResizeableScrollViewSubViewsController(parent) {}

void SideBarManagementController::awakeFromNib()
{
    ResizeableScrollViewSubViewsController::awakeFromNib();
    appendGroupTabs(sideBarGroupSpec(SideBarGroupId::Management));
    updateViewWithAnimation(false);
    scrollToDocumentBottom();
}

ExpandableTabElement* SideBarManagementController::outlet(std::string_view name) const
{
    if (name == "userTabData")
        return userTabData;
    return nullptr;
}

}  // namespace FSpace::Client
