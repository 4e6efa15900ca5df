/*
 * Puts the application and monitor tabs into the side bar: awakeFromNib lays the group out from
 * its tab table once the widgets have set the outlets, and outlet finds an element by name, with
 * null for an unknown one.
 */
#include "SideBarSharingController.h"

#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "SideBarGroupTabs.h"

namespace FSpace::Client {

SideBarSharingController::SideBarSharingController(QObject* parent) : ResizeableScrollViewSubViewsController(parent) {}

void SideBarSharingController::awakeFromNib()
{
    ResizeableScrollViewSubViewsController::awakeFromNib();
    appendGroupTabs(sideBarGroupSpec(SideBarGroupId::Sharing));
    updateViewWithAnimation(false);
    scrollToDocumentBottom();
}

ExpandableTabElement* SideBarSharingController::outlet(std::string_view name) const
{
    if (name == "applicationTabData")
        return applicationTabData;
    if (name == "monitorTabData")
        return monitorTabData;
    return nullptr;
}

}  // namespace FSpace::Client
