#include "SideBarInfoController.h"

#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "FFLocalizedText.h"
#include "SideBarGroupTabs.h"

namespace FSpace::Client {

SideBarInfoController::SideBarInfoController(QObject* parent) : ResizeableScrollViewSubViewsController(parent) {}

void SideBarInfoController::awakeFromNib()
{
    ResizeableScrollViewSubViewsController::awakeFromNib();
    appendGroupTabs(sideBarGroupSpec(SideBarGroupId::Information));
    m_telephoneConferenceInfo = QString::fromStdString(FFLocalizedText::shared()->stringForKey("BAR_CONFERENCE_LBL_INFO"));
    updateViewWithAnimation(false);
    scrollToDocumentBottom();
}

ExpandableTabElement* SideBarInfoController::outlet(std::string_view name) const
{
    if (name == "sessionTabData")
        return sessionTabData;
    if (name == "logTabData")
        return logTabData;
    if (name == "infoTabData")
        return infoTabData;
    if (name == "telephoneTabData")
        return telephoneTabData;
    if (name == "telcoTabData")
        return telcoTabData;
    return nullptr;
}

}  // namespace FSpace::Client
