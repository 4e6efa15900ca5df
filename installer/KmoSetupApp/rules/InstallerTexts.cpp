/*
 * Reads one strings table at construction, from the first language folder whose file can be read,
 * and answers later lookups from it alone, so texts of two languages never mix.
 */
#include "InstallerTexts.h"

#include "CNSLog.h"
#include "FSysRoot.h"
#include "FXSysInfo.h"

namespace FSpace {

InstallerTexts::InstallerTexts(const std::string& folder, std::vector<std::string> languages)
{
    languages.push_back("en");
    for (const std::string& language : languages) {
        // The name becomes part of a path, so a slash or ".." could lead out of folder; such a
        // name is skipped and the next one tried.
        if (language.empty() || language.find('/') != std::string::npos || language.find("..") != std::string::npos) {
            continue;
        }
        const std::string path = folder + "/" + language + ".lproj/Localizable.strings";
        std::string data;
        if (FXSysInfo::readSystemFile(path.c_str(), FFLocalizedText::MaxStringsFileSize, data)) {
            m_texts = FFLocalizedText::readStringsData(data.data(), data.size());
            return;
        }
    }
    // Reached only when no file could be read: m_texts stays empty and text() returns its keys.
    CNSLog("No installer texts in %s", folder.c_str());
}

InstallerTexts InstallerTexts::forUser(const std::string& folder)
{
    return InstallerTexts(folder, FFLocalizedText::preferredLanguages());
}

std::string InstallerTexts::folderFor(const std::string* bundle)
{
    return bundle != nullptr ? *bundle + "/Contents/Resources" : FSysRoot::path("/usr/share/kalmo/KmoSetupApp").c_str();
}

std::string InstallerTexts::text(const std::string& key) const
{
    const auto found = m_texts.find(key);
    return found == m_texts.end() ? key : found->second;
}

}  // namespace FSpace
