#pragma once

// The telco tab's content: an optional information text, the pop-up of the
// dial-in entries (preselected from the user's locale) and the number and
// costs of the chosen entry. Builds its views in code; GUI thread only.

#include <string>
#include <vector>

#include "ExpandableContentItem.h"
#include "TelcoInfo.h"

class QComboBox;
class QFrame;
class QLabel;

namespace FSpace::Client {

class TelcoContentItem : public ExpandableContentItem {
    Q_OBJECT
public:
    // Builds the views.
    explicit TelcoContentItem(QWidget* parent = nullptr);

    // Builds the views unless they exist.
    void awakeFromNib();
    void createSubviews();

    // New entries and information text ("" hides the text): the tab's height
    // follows, the pop-up lists every entry titled with its language code and
    // the locale's entry is selected.
    void updateTelcoEntries(const std::vector<TelcoInfo>& entries, const std::string& info);
    // Shows the number and costs of the selected entry; a selection that
    // names no entry changes nothing.
    void telcoEntrySelected();

    const std::vector<TelcoInfo>& telcoEntries() const { return m_telcoEntries; }
    double fixContentH() const { return m_fixContentH; }

    // Outlets.
    QFrame* contentBox = nullptr;
    QLabel* infoLabel = nullptr;
    QLabel* localeLabel = nullptr;
    QLabel* numberLabel = nullptr;
    QLabel* costLabel = nullptr;
    QLabel* numberValue = nullptr;
    QLabel* costValue = nullptr;
    QComboBox* localeOptions = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* createTextField(bool wordWrap);
    QLabel* createLabel(const char* textKey);
    // Places every view for the item's current size.
    void resizeSubviews();

    double m_fixContentH = 0;
    std::vector<TelcoInfo> m_telcoEntries;
};

}  // namespace FSpace::Client
