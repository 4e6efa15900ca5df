/*
 * Puts the communication group's tabs into the side bar and answers questions about them.
 * awakeFromNib works from the group's tab table, so the widgets must have set the outlets
 * beforehand; outlet turns a name into the stored element.
 */
#include "SideBarCommunicationController.h"

#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "SideBarGroupTabs.h"

namespace FSpace::Client {

SideBarCommunicationController::SideBarCommunicationController(QObject* parent) : ResizeableScrollViewSubViewsController(parent) {}

void SideBarCommunicationController::awakeFromNib()
{
    ResizeableScrollViewSubViewsController::awakeFromNib();
    appendGroupTabs(sideBarGroupSpec(SideBarGroupId::Communication));
    updateViewWithAnimation(false);
    scrollToDocumentBottom();
}

// The whiteboard has no name here, so asking for it gives null, just as an unknown name does.
ExpandableTabElement* SideBarCommunicationController::outlet(std::string_view name) const
{
    if (name == "chatTabData")
        return chatTabData;
    if (name == "filesTabData")
        return filesTabData;
    if (name == "myVideoTabData")
        return myVideoTabData;
    if (name == "audioTabData")
        return audioTabData;
    if (name == "videoTabData")
        return videoTabData;
    return nullptr;
}

bool SideBarCommunicationController::isMyVideoHidden() const
{
    if (!myVideoTabData || !myVideoTabData->TabView())
        return false;
    // A missing content or one of another class casts to null and counts as not torn out.
    auto* content = qobject_cast<ExpandableContentItem*>(myVideoTabData->ContentView());
    return sideBarTabHiddenInPlace(myVideoTabData->TabView()->hideContent(), content && content->isInHUDPanel());
}

}  // namespace FSpace::Client
