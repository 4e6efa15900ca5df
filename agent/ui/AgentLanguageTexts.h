#pragma once

// The agent's own texts: "<folder>/<language>.lproj/Localizable.strings"
// for the first preferred language that has one, else English. A missing
// text shows its key.

#include <string>

#include "FFLocalizedText.h"

namespace FSpace {

class AgentLanguageTexts {
public:
    // "<root>/usr/share/kalmo/KmoStatusAgent", where the icons are too.
    static std::string defaultFolder();

    explicit AgentLanguageTexts(const std::string& folder = defaultFolder());

    std::string text(const std::string& key) const;
    const std::string& folder() const { return m_folder; }

    // The process-wide texts of the default folder, read on first use.
    static const AgentLanguageTexts& shared();

private:
    const std::string m_folder;
    FFLocalizedText::Dictionary m_texts;
};

}  // namespace FSpace
