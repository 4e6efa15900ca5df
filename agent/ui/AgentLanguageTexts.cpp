/*
 * Picks one strings file at construction and answers lookups from the dictionary read out of it.
 * Languages are tried in order of preference, and the first file that can be read supplies all
 * texts: a key it lacks is not sought in the next language.
 */
#include "AgentLanguageTexts.h"

#include <fstream>
#include <iterator>

#include "CNSLog.h"
#include "FSysRoot.h"

namespace FSpace {

namespace {

bool readBounded(const std::string& path, std::string& data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // One byte more than the limit is requested, so a file of exactly the limit passes and a
    // longer one shows itself without being read whole.
    data.resize(FFLocalizedText::MaxStringsFileSize + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    if (data.size() > FFLocalizedText::MaxStringsFileSize) {
        CNSLog("Agent texts too large, not read: %s", path.c_str());
        data.clear();
        return false;
    }
    return true;
}

}  // namespace

std::string AgentLanguageTexts::defaultFolder()
{
    return FSysRoot::path("/usr/share/kalmo/KmoStatusAgent").c_str();
}

AgentLanguageTexts::AgentLanguageTexts(const std::string& folder) : m_folder(folder)
{
    FFLocalizedText::PreferredLanguages languages = FFLocalizedText::preferredLanguages();
    languages.push_back("en");
    for (const std::string& language : languages) {
        // The language becomes part of a path, so a name that could lead out of the folder is
        // skipped.
        if (language.empty() || language.find('/') != std::string::npos || language.find("..") != std::string::npos) {
            continue;
        }
        std::string data;
        if (readBounded(m_folder + "/" + language + ".lproj/Localizable.strings", data)) {
            m_texts = FFLocalizedText::readStringsData(data.data(), data.size());
            return;
        }
    }
    CNSLog("No agent texts in %s", m_folder.c_str());
}

std::string AgentLanguageTexts::text(const std::string& key) const
{
    const auto found = m_texts.find(key);
    return found == m_texts.end() ? key : found->second;
}

const AgentLanguageTexts& AgentLanguageTexts::shared()
{
    // Built once, so a language preference changed later has no effect on it.
    static const AgentLanguageTexts texts;
    return texts;
}

}  // namespace FSpace
