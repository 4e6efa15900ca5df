// The telephone-conference tab's rules: which dial-in entry the user's
// locale preselects, which information text it shows, and where its rows go.
// Frames run bottom-up inside the tab's content (y = 0 at the bottom); the
// widget layer flips them with flipRectYAxis over the content's height.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "SideBarLayout.h"

namespace FSpace::Client {

// What the choice reads of one dial-in entry.
struct TelcoChoiceEntry {
    std::string_view country;
    std::string_view langId;
    bool isDefault = false;
};

// The index to select, codes compared without regard to ASCII case: the first
// default entry of the user's country, unless a later entry of that country
// matches the user's language; without a default of the country, its last
// entry; without any entry of the country, the first. -1 for no entries.
int chooseTelcoEntry(std::span<const TelcoChoiceEntry> entries, std::string_view country,
                     std::string_view language);

// The text under the language code when there is a non-empty one, else the
// text under the empty code, else "".
std::string telcoInfoText(const std::map<std::string, std::string>& texts, const std::string& languageCode);

// The height below the information text: four rows of the pop-up's height
// and a margin.
double telcoFixContentHeight(double popupHeight);
// The tab's height with an information text of textHeight (none: no text).
double telcoContentHeight(double fixContentHeight, std::optional<double> textHeight);

struct TelcoLayoutInput {
    double width = 0;   // the tab's
    double height = 0;
    // Captions keep their own sizes.
    SbSize localeCaption;
    SbSize numberCaption;
    SbSize costCaption;
    // The pop-up's own height.
    double popupHeight = 0;
    // The information text's size; none when it is hidden.
    std::optional<SbSize> info;
    double numberValueHeight = 0;
    double costValueHeight = 0;
};

struct TelcoLayout {
    SbRect contentBox;
    std::optional<SbRect> info;
    SbRect localeCaption;
    SbRect popup;
    SbRect numberCaption;
    SbRect numberValue;
    SbRect costCaption;
    SbRect costValue;
    bool operator==(const TelcoLayout&) const = default;
};

// The box one point past the tab on three sides; the captions in a column at
// x 4 and the values in a column after the widest caption; the cost row at
// the bottom, the location row with the pop-up under the text, the number row
// half-way between.
TelcoLayout telcoLayout(const TelcoLayoutInput& in);

}  // namespace FSpace::Client
