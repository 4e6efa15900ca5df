#pragma once

// The installer's texts: "<folder>/<language>.lproj/Localizable.strings"
// of the first language that has one, else English; a missing text shows
// its key.

#include <string>
#include <vector>

#include "FFLocalizedText.h"

namespace FSpace {

class InstallerTexts {
public:
    InstallerTexts(const std::string& folder, std::vector<std::string> languages);
    // The user's preferred languages, then English.
    static InstallerTexts forUser(const std::string& folder);
    // The bundle's "Contents/Resources", else "<root>/usr/share/kalmo/KmoSetupApp".
    static std::string folderFor(const std::string* bundle);

    std::string text(const std::string& key) const;
    bool has(const std::string& key) const { return m_texts.count(key) != 0; }

private:
    FFLocalizedText::Dictionary m_texts;
};

}  // namespace FSpace
