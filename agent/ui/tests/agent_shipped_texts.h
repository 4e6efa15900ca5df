#pragma once

// The agent's shipped texts for its view suites (apart from the Qt suite kit,
// which the installer's window suites share without the agent's library).

#include <string>

#include "AgentLanguageTexts.h"
#include "FFLocalizedText.h"

namespace FSpace::Testing {

// The agent's shipped English texts, as the installed program reads them:
// a view built on them shows what a user sees, and a missing text shows
// its key.
inline const AgentLanguageTexts& shippedTexts()
{
    static const AgentLanguageTexts* texts = [] {
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
        auto* made = new AgentLanguageTexts(KMO_SOURCE_DIR "/agent/resources");
        FFLocalizedText::setPreferredLanguagesSource(nullptr);
        return made;
    }();
    return *texts;
}
inline std::string shippedText(const std::string& key)
{
    return shippedTexts().text(key);
}

}  // namespace FSpace::Testing
