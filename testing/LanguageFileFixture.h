#pragma once

// A generated language file of many languages: one section for each of the
// identifiers given (all 18 of the client's table by default), each with
// `keys` pairs "KEY_<n>" = "<identifier> text <n> with %1", and the key
// loaded for every language in each section.

#include <string>
#include <vector>

namespace kmo_testing {

inline const std::vector<std::string>& allLanguageIdentifiers()
{
    static const std::vector<std::string> identifiers = {"",   "22-01", "22-02", "10", "3",  "7",  "19", "25", "5",
                                                         "4",  "17",    "24",    "21", "8",  "12", "31", "16", "27"};
    return identifiers;
}

inline std::string languageFileKey(int n)
{
    return "KEY_" + std::to_string(n);
}

inline std::string languageFileText(const std::string& identifier, int n)
{
    return "[" + identifier + "] text " + std::to_string(n) + " with %1";
}

inline std::string makeLanguageFile(int keys = 1250, const std::vector<std::string>& identifiers = allLanguageIdentifiers())
{
    std::string file = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LanguageFile>\n";
    for (const std::string& identifier : identifiers) {
        file += "  <Language langKey=\"" + identifier + "\"/>\n";
        file += "  <KeyPair key=\"BAR_TAB_TELCO_INFO\" value=\"telco " + identifier + "\"/>\n";
        for (int n = 0; n < keys; ++n) {
            file += "  <KeyPair key=\"" + languageFileKey(n) + "\" value=\"" + languageFileText(identifier, n) + "\"/>\n";
        }
    }
    file += "</LanguageFile>\n";
    return file;
}

}  // namespace kmo_testing
