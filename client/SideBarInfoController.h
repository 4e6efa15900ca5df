#pragma once

// The information group: session, log, connection information and the
// telephone-conference texts. It also keeps the dial-in text the session pane
// shows.

#include <QString>

#include <string>
#include <vector>

#include "FOCTypes.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "TelcoInfo.h"

namespace FSpace::Client {

// A session's telephone-conference data, as the main window hands it on.
struct TelcoInfoUpdate {
    FOCLangTexts infoTexts;  // language code -> information text; "" the default
    std::vector<TelcoInfo> telcoEntries;
    std::string sessionId;        // the session number as decimal text
    std::string sessionInfoText;  // a new dial-in text for the session pane; "" keeps the old
};

class SideBarInfoController : public ResizeableScrollViewSubViewsController {
    Q_OBJECT
public:
    explicit SideBarInfoController(QObject* parent = nullptr);

    // Appends the tabs in layout order, labels them, lays them out without
    // animation and scrolls to the document's bottom rectangle.
    void awakeFromNib() override;

    // Each switch takes the tab out of the side bar (true) or back (false).
    void setSessionHidden(bool hidden) { setTabHidden(sessionTabData, hidden); }
    void setLogHidden(bool hidden) { setTabHidden(logTabData, hidden); }
    void setInfoHidden(bool hidden) { setTabHidden(infoTabData, hidden); }
    void setTelephoneHidden(bool hidden) { setTabHidden(telephoneTabData, hidden); }
    void setTelcoHidden(bool hidden) { setTabHidden(telcoTabData, hidden); }

    // The dial-in text; "[sessionid]" stands for the session number.
    const QString& telephoneConferenceInfo() const { return m_telephoneConferenceInfo; }
    void setTelephoneConferenceInfo(const QString& text) { m_telephoneConferenceInfo = text; }
    const QString& phoneConferenceInfo() const { return m_telephoneConferenceInfo; }

    // GUI thread. The telco tab takes the entries and the information text of
    // the user's language (its "[sessionid]" filled); a non-empty
    // sessionInfoText becomes the dial-in text.
    void updateTelcoInfo(const TelcoInfoUpdate& update);

    // Outlets, set by the widgets.
    ExpandableTabElement* sessionTabData = nullptr;
    ExpandableTabElement* logTabData = nullptr;
    ExpandableTabElement* infoTabData = nullptr;
    ExpandableTabElement* telephoneTabData = nullptr;
    ExpandableTabElement* telcoTabData = nullptr;

protected:
    ExpandableTabElement* outlet(std::string_view name) const override;

private:
    QString m_telephoneConferenceInfo;
};

}  // namespace FSpace::Client
