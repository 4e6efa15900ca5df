#pragma once

// The one table of user-visible texts: every language section of
// "language.xml", the chosen language completed from English, and the system
// texts of "Localizable.strings".
//
// Threads: the shared instance is made once under a lock (checked before and
// after taking it); afterwards its tables never change, so every lookup may
// run on any thread without a lock. A test makes instances of its own with
// the constructor.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace FSpace {

class FFLocalizedText {
public:
    using Dictionary = std::map<std::string, std::string>;
    // One language section: looked up on every text the client shows.
    using Section = std::unordered_map<std::string, std::string>;
    using PreferredLanguages = std::vector<std::string>;
    // Reads one environment variable; null when it is not set.
    using Environment = std::function<const char*(const char*)>;

    // Largest "Localizable.strings" file read.
    static constexpr size_t MaxStringsFileSize = 16u << 20;

    // Loads path (the bundle's copy when empty is never passed: an empty
    // path gives an instance without texts) for the preferred languages of
    // preferredLanguages().
    explicit FFLocalizedText(const std::string& path);
    // The same from the bytes of a language file; nothing is read from disk
    // except the system texts.
    static std::unique_ptr<FFLocalizedText> fromData(const void* data, size_t length);

    // --- Class operations ----------------------------------------------------
    // The process-wide instance, made on first use from the file given to
    // useLanguageFile, else from the bundle's copy.
    static FFLocalizedText* shared();
    // Has an effect only before the first shared().
    static void useLanguageFile(const std::string& path);
    // The file shared() was made from; none before the first shared().
    static std::optional<std::string> sharedLanguageFile();
    // The bundle's copy: <root prefix>/usr/share/kalmo/language.xml.
    static std::string bundleLanguageFile();
    // The keys loaded for every language, however partially.
    static const std::vector<std::string>& requiredKeys();

    // The user's preferred languages, read once from the environment (see
    // preferredLanguagesFrom); a test replaces the source, which also forgets
    // what was read.
    static PreferredLanguages preferredLanguages();
    static void setPreferredLanguagesSource(std::function<PreferredLanguages()> source);
    // LANGUAGE split at ":", else the first set of LC_ALL, LC_MESSAGES and
    // LANG; each entry without ".codeset" and "@modifier", "_" made "-",
    // "C" and "POSIX" skipped, "zh-CN" and "zh-SG" made "zh-Hans".
    static PreferredLanguages preferredLanguagesFrom(const Environment& environment);

    // The pairs of a "Localizable.strings" text: "key" = "value"; with the
    // escapes backslash-quote, backslash-backslash and backslash-n, and C and
    // C++ comments. Reading stops, keeping what it
    // has, at the first malformed entry (logged).
    static Dictionary readStringsData(const char* data, size_t length);

    // --- Lookups ---------------------------------------------------------------
    // The chosen language's text; "" (logged) when missing. The reference
    // stays valid as long as the instance.
    const std::string& stringForKey(const std::string& key) const;
    // The same with room for 100 more characters.
    std::string mutableStringForKey(const std::string& key) const;
    // The chosen language's text, else English, else ""; never logged.
    std::string stringForKeyOrDefault(const std::string& key) const;
    std::optional<std::string> systemStringForKey(const std::string& key) const;
    // replacements: (value, placeholder) pairs, applied in order, each
    // replacing every occurrence of its placeholder.
    std::string stringForKey_withReplacements(
        const std::string& key, const std::vector<std::pair<std::string, std::string>>& replacements) const;
    // placeholder -> value.
    std::string stringForKey_withReplacementsDictionary(const std::string& key, const Dictionary& replacements) const;
    // Language identifier -> text, for every identifier whose section is
    // loaded and holds the key.
    Dictionary allStringsForKey(const std::string& key) const;

    // The language identifier of a locale; "" when none fits.
    static std::string languageCodeForCountry_language(const std::string& country, const std::string& language);
    // The table's code of a language identifier; none for an unknown one.
    static std::optional<std::string> winLanguageKeyToLanguageCode(const std::string& identifier);
    // The identifier table, in its order.
    static const std::vector<std::pair<std::string, std::string>>& languageKeys();

    // The file the texts were loaded from; empty for fromData.
    const std::string& path() const { return m_path; }
    const std::string& defaultLang() const { return m_defaultLang; }
    // The chosen language's code; empty when no text table was chosen.
    const std::string& currentLanguage() const { return m_currentLanguage; }
    const Section& theTextMap() const;
    const Dictionary& theSystemTextMap() const { return m_systemTextMap; }
    const std::map<std::string, Section>& languageMap() const { return m_languageMap; }

    FFLocalizedText(const FFLocalizedText&) = delete;
    FFLocalizedText& operator=(const FFLocalizedText&) = delete;

private:
    struct Parser;
    FFLocalizedText();

    void load(const std::function<bool(Parser&)>& parse, const std::string& name);
    bool parseLanguageFile(Parser& parser, const std::string& path);
    bool parserCanSkipLanguage(const std::optional<std::string>& code);
    void determineApplicationLanguage();
    void loadSystemTextResourcesFor(const std::string& code);
    void onLanguage(const char* identifier);
    void onKeyPair(const char* key, const char* value);

    std::string m_path;
    bool m_skipLang = false;
    bool m_haveLang = false;
    bool m_haveDefaultLang = false;
    std::string m_defaultLang = "en";
    std::string m_currentLanguage;
    PreferredLanguages m_preferred;
    Dictionary m_systemTextMap;
    std::map<std::string, Section> m_languageMap;
    // The chosen section, a node of m_languageMap; null without a text table.
    const Section* m_textMap = nullptr;
    // The section being filled while parsing; the discard map for a section
    // of an unknown identifier.
    Section* m_currentParserMap = nullptr;
    Section m_unmapped;
};

}  // namespace FSpace
