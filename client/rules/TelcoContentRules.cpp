/*
 * Chooses a dial-in entry and an information text for the user's locale and computes the heights
 * and frames of the telephone-conference tab. Both choices go from the closest match to a general
 * fallback. The layout works down from the top edge: the information text, if present, lowers the
 * line from which the pop-up and number rows are placed, while the cost row stays at the bottom.
 */
#include "TelcoContentRules.h"

#include <algorithm>

namespace FSpace::Client {

namespace {

bool equalNoCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

int chooseTelcoEntry(std::span<const TelcoChoiceEntry> entries, std::string_view country, std::string_view language)
{
    int selected = -1;
    int fallback = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TelcoChoiceEntry& entry = entries[i];
        if (!equalNoCase(entry.country, country))
            continue;
        // Language is compared only once a default of the country has been found, so entries ahead
        // of that default are not tested for it, and the last match wins. With de, en (default)
        // and fr in the user's country and French as language, index 1 is taken first and then 2.
        if (selected == -1) {
            if (entry.isDefault)
                selected = int(i);
            fallback = int(i);
        } else if (equalNoCase(entry.langId, language)) {
            selected = int(i);
        }
    }
    if (selected == -1)
        selected = fallback;
    if (selected == -1 && !entries.empty())
        selected = 0;
    return selected;
}

std::string telcoInfoText(const std::map<std::string, std::string>& texts, const std::string& languageCode)
{
    const auto own = texts.find(languageCode);
    if (own != texts.end() && !own->second.empty())
        return own->second;
    const auto fallback = texts.find(std::string());
    return fallback != texts.end() ? fallback->second : std::string();
}

double telcoFixContentHeight(double popupHeight) { return (popupHeight + 3.0) * 4.0; }

double telcoContentHeight(double fixContentHeight, std::optional<double> textHeight)
{
    return textHeight ? fixContentHeight + *textHeight + 6 : fixContentHeight;
}

TelcoLayout telcoLayout(const TelcoLayoutInput& in)
{
    const double w = in.width;
    const double h = in.height;
    TelcoLayout out;
    out.contentBox = {-1, 0, w + 2, h + 1};

    // Captions of at most 80 give x = 90; a tab width of 300 then leaves 188 for the values and
    // 186 for the pop-up.
    const double widest = std::max({in.localeCaption.width, in.numberCaption.width, in.costCaption.width});
    const double x = widest + 4 + 6;
    double valueWidth = w - x - 6 - 4;

    double top = h;
    if (in.info) {
        out.info = SbRect{4, h - in.info->height - 13, in.info->width, in.info->height};
        // In a height of 200 a text 40 high spans 147 to 187 and top becomes 151. A pop-up 25 high
        // then spans 111 to 136, and the number row lies at 57.
        top = h - in.info->height - 9;
    }

    valueWidth -= 2;
    out.costCaption = {4, 3, in.costCaption.width, in.costCaption.height};
    out.costValue = {x, 3, valueWidth, in.costValueHeight};

    const double belowPopup = top - in.popupHeight;
    const double numberY = belowPopup * 0.5 - 6;
    out.numberCaption = {4, numberY, in.numberCaption.width, in.numberCaption.height};
    out.numberValue = {x, numberY, valueWidth, in.numberValueHeight};

    const double locationY = belowPopup - 3 - 4 - 2 - 4;
    out.localeCaption = {4, locationY, in.localeCaption.width, in.localeCaption.height};
    out.popup = {x, locationY - 2, valueWidth - 2, in.popupHeight};
    return out;
}

}  // namespace FSpace::Client
