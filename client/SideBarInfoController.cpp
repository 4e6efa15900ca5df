/*
 * Lays out the information group and keeps the dial-in text for the session pane. awakeFromNib
 * starts that text with the localized default; updateTelcoInfo may replace it later, and passes
 * new entries and text to the telco tab.
 */
#include "SideBarInfoController.h"

#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "FFLocalizedText.h"
#include "LocaleCodes.h"
#include "SessionInfoLayout.h"
#include "SideBarGroupTabs.h"
#include "TelcoContentItem.h"
#include "TelcoContentRules.h"

namespace FSpace::Client {

SideBarInfoController::SideBarInfoController(QObject* parent) : ResizeableScrollViewSubViewsController(parent) {}

void SideBarInfoController::awakeFromNib()
{
    ResizeableScrollViewSubViewsController::awakeFromNib();
    appendGroupTabs(sideBarGroupSpec(SideBarGroupId::Information));
    // Overwrites a dial-in text set earlier, so a caller's own text has to come after this call.
    m_telephoneConferenceInfo = QString::fromStdString(FFLocalizedText::shared()->stringForKey("BAR_CONFERENCE_LBL_INFO"));
    updateViewWithAnimation(false);
    scrollToDocumentBottom();
}

void SideBarInfoController::updateTelcoInfo(const TelcoInfoUpdate& update)
{
    const LocaleCodes locale = localeCodes();
    const std::string code = FFLocalizedText::languageCodeForCountry_language(locale.country, locale.language);
    const std::string info = replaceSessionId(telcoInfoText(update.infoTexts, code), update.sessionId);
    auto* telco = telcoTabData ? qobject_cast<TelcoContentItem*>(telcoTabData->ContentView()) : nullptr;
    // Without a telco content the entries are skipped, but the dial-in text below is still taken.
    if (telco) {
        // Read before the update, which can change it; an equal height afterwards saves the layout
        // pass.
        const double before = telco->contentHeight();
        telco->updateTelcoEntries(update.telcoEntries, info);
        // The tab takes its new height at once.
        if (telco->contentHeight() != before)
            updateView();
    }
    // Stored as it came, with "[sessionid]" still in it, unlike the telco text above.
    if (!update.sessionInfoText.empty())
        m_telephoneConferenceInfo = QString::fromStdString(update.sessionInfoText);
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
