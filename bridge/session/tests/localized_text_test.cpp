// The language file: choosing the user's language, completing it from
// English, partial sections, lookups and replacements, the identifier table,
// the locale texts, hostile files, the system texts and the version strings.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FFLocalizedText.h"
#include "FOCVersion.h"
#include "LanguageFileFixture.h"
#include "TransportTestKit.h"
#include "settings_test_kit.h"

using namespace FSpace;
using namespace kmo_settings_test;
using FTest::FCapturedSystemLog;

namespace {

// These cases build text instances from fixture files, generated data and files in a temporary
// root, then check the chosen language, the stored texts and the log lines. The preferred
// languages come from a process-wide source that is read while an instance is constructed, so each
// case installs its languages first. A log capture likewise has to stand before the construction
// whose lines it checks. Lookups afterwards work on what the constructor stored. The static
// helpers for identifiers, locales, strings data and versions are checked without an instance.
std::string fixturePath(const std::string& name)
{
    return KMO_SOURCE_DIR "/bridge/session/tests/fixtures/language/" + name;
}

// Sets the preferred languages for the instances a case makes.
class PreferredLanguages {
public:
    // The list is captured by value, so the installed source does not depend on the caller's
    // vector. Keep the object alive until the text instance is constructed.
    explicit PreferredLanguages(std::vector<std::string> languages)
    {
        FFLocalizedText::setPreferredLanguagesSource([languages] { return languages; });
    }
    // Clears the source instead of putting an earlier one back, so two of these must not overlap:
    // the end of the inner one would leave the outer one without effect.
    ~PreferredLanguages() { FFLocalizedText::setPreferredLanguagesSource(nullptr); }
};

// The file has no section for de-AT, so its prefix de selects the German one. The match on the
// first entry settles the choice, and fr plays no part.
TEST(LocalizedText, APreferredLanguageByItsPrefixIsCompletedFromEnglish)
{
    PreferredLanguages preferred({"de-AT", "fr"});
    FCapturedSystemLog log;
    const FFLocalizedText text(fixturePath("three_languages.xml"));

    EXPECT_EQ(text.currentLanguage(), "de");
    EXPECT_TRUE(log.book().contains("Language set to: de, preferred: de-AT"));
    EXPECT_EQ(text.stringForKey("GREETING"), "Hallo");
    // Missing in German: the English text.
    EXPECT_EQ(text.stringForKey("ONLY_ENGLISH"), "English only");
    EXPECT_EQ(text.stringForKey("BAR_TAB_TELCO_INFO"), "Einwahl");
    // Pairs without key or value, and pairs before the first section, are not stored.
    EXPECT_EQ(text.theTextMap().count("NO_VALUE"), 0u);
    EXPECT_EQ(text.theTextMap().count("BEFORE_ANY_SECTION"), 0u);
    EXPECT_EQ(text.stringForKey_withReplacements("GREETING", {}), "Hallo");
}

TEST(LocalizedText, TheChosenLanguageWithItsLogLine)
{
    struct Case {
        std::vector<std::string> preferred;
        const char* chosen;
        const char* logLine;
        const char* greeting;
    };
    // The log line tells the ways of choosing apart: an unsupported language, an exact match and
    // an empty list each have their own wording. sv has no section and ends at English, while
    // pt-BR matches with its region included.
    const Case cases[] = {
        {{"sv"}, "en", "Preferred language not supported: sv, using default language: en", "Hello"},
        {{"pt-BR"}, "pt-BR", "Language set to preferred language: pt-BR", "Ol\xC3\xA1"},
        {{"de", "pt-BR"}, "de", "Language set to preferred language: de", "Hallo"},
        {{}, "en", "No preferred languages in NSLocale. Using default lang: en", "Hello"},
    };
    for (const Case& c : cases) {
        PreferredLanguages preferred(c.preferred);
        FCapturedSystemLog log;
        const FFLocalizedText text(fixturePath("three_languages.xml"));
        EXPECT_EQ(text.currentLanguage(), c.chosen) << c.logLine;
        EXPECT_TRUE(log.book().contains(c.logLine)) << c.logLine;
        EXPECT_EQ(text.stringForKey("GREETING"), c.greeting) << c.logLine;
    }
}

TEST(LocalizedText, AnUnmappedSectionIsLoggedAndNotStored)
{
    PreferredLanguages preferred({"en"});
    FCapturedSystemLog log;
    const FFLocalizedText text(fixturePath("three_languages.xml"));

    // Identifier 9 has no language code, so the section has nowhere to be stored. The checks below
    // look for its key in the user's texts, in each language's section and among the identifiers
    // of the key for all languages.
    EXPECT_TRUE(log.book().contains("No mapping for windows language id: 9"));
    EXPECT_EQ(text.stringForKeyOrDefault("ONLY_NINE"), "");
    for (const auto& [code, section] : text.languageMap()) {
        EXPECT_EQ(section.count("ONLY_NINE"), 0u) << code;
    }
    EXPECT_EQ(text.allStringsForKey("BAR_TAB_TELCO_INFO").count("9"), 0u);
}

TEST(LocalizedText, AMissingKeyIsLoggedByTheLookupOnlyAndNotByTheDefaultLookup)
{
    PreferredLanguages preferred({"de"});
    const FFLocalizedText text(fixturePath("three_languages.xml"));
    {
        // Captured only after the instance exists; otherwise the line about the chosen language
        // would be in the book, and the check for an empty log below would fail.
        FCapturedSystemLog log;
        EXPECT_EQ(text.stringForKey("NOWHERE"), "");
        EXPECT_TRUE(log.book().contains("Language Value \"NOWHERE\" not found!"));
    }
    {
        FCapturedSystemLog log;
        EXPECT_EQ(text.stringForKeyOrDefault("NOWHERE"), "");
        // A key found only in English counts as found, so it too leaves the log empty.
        EXPECT_EQ(text.stringForKeyOrDefault("ONLY_ENGLISH"), "English only");
        EXPECT_TRUE(log.book().lines().empty());
    }
    EXPECT_EQ(text.mutableStringForKey("GREETING"), "Hallo");
    // The returned string has room to grow: for "Hallo", 5 characters plus 100 gives a capacity of
    // at least 105.
    EXPECT_GE(text.mutableStringForKey("GREETING").capacity(), std::string("Hallo").size() + 100);
}

// Each pair holds the value first and the placeholder second. The English text is "%1 of %2, then
// %1 again", so the pair 3 and %1 changes both places where %1 stands and leaves %2 alone.
TEST(LocalizedText, PlaceholdersAreReplacedEverywhereInTheOrderGiven)
{
    PreferredLanguages preferred({"en"});
    const FFLocalizedText text(fixturePath("three_languages.xml"));

    EXPECT_EQ(text.stringForKey_withReplacements("REPLACE", {{"3", "%1"}}), "3 of %2, then 3 again");
    EXPECT_EQ(text.stringForKey_withReplacements("REPLACE", {{"3", "%1"}, {"7", "%2"}}), "3 of 7, then 3 again");
    // An earlier pair's value is seen by a later placeholder.
    EXPECT_EQ(text.stringForKey_withReplacements("REPLACE", {{"%2", "%1"}, {"x", "%2"}}), "x of x, then x again");
    // A placeholder that does not occur in the text is no error; the text comes back unchanged.
    EXPECT_EQ(text.stringForKey_withReplacements("GREETING", {{"3", "%1"}}), "Hello");
    EXPECT_EQ(text.stringForKey_withReplacements("REPLACE", {{"v", ""}}), "%1 of %2, then %1 again");
    // The dictionary form is the other way round: the placeholder is the key and the value is what
    // replaces it.
    EXPECT_EQ(text.stringForKey_withReplacementsDictionary("REPLACE", {{"%1", "a"}, {"%2", "b"}}),
              "a of b, then a again");
}

TEST(LocalizedText, TheKeyForAllLanguagesComesFromEverySectionOtherKeysFromFullSectionsOnly)
{
    PreferredLanguages preferred({"de-AT"});
    const FFLocalizedText text(fixturePath("three_languages.xml"));

    // Results are keyed by the section identifiers of the language file, not by language codes: 7
    // stands for de and 22-01 for pt-BR.
    const FFLocalizedText::Dictionary telco = {{"", "Dial-in"}, {"7", "Einwahl"}, {"22-01", "Discagem"}};
    EXPECT_EQ(text.allStringsForKey("BAR_TAB_TELCO_INFO"), telco);
    // pt-BR is neither the user's nor the default language: loaded partially.
    const FFLocalizedText::Dictionary greeting = {{"", "Hello"}, {"7", "Hallo"}};
    EXPECT_EQ(text.allStringsForKey("GREETING"), greeting);
}

TEST(LocalizedText, SectionsAfterTheUsersAndTheDefaultLanguageAreLoadedPartially)
{
    // The first preferred language met exactly and English met: later
    // sections, even preferred ones, keep only the key for all languages.
    PreferredLanguages preferred({"en", "de"});
    // English is both the user's and the default language here, so it is the only full section.
    // German is second in the list and still gives no greeting, but its text for the telco key is
    // kept, hence the count of three below.
    const FFLocalizedText text(fixturePath("three_languages.xml"));
    const FFLocalizedText::Dictionary greeting = {{"", "Hello"}};
    EXPECT_EQ(text.allStringsForKey("GREETING"), greeting);
    EXPECT_EQ(text.allStringsForKey("BAR_TAB_TELCO_INFO").size(), 3u);
}

TEST(LocalizedText, TheIdentifierTableAndTheLocaleLookup)
{
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", "en"},   {"22-01", "pt-BR"}, {"22-02", "pt"}, {"10", "es"},      {"3", "ca"},  {"7", "de"},
        {"19", "nl"}, {"25", "ru"},       {"5", "cs"},     {"4", "zh-Hans"}, {"17", "ja"}, {"24", "ro"},
        {"21", "pl"}, {"8", "el"},        {"12", "fr"},    {"31", "tr"},      {"16", "it"}, {"27", "sk"},
    };
    // The size is compared as well as the rows, so a language added to the table fails here until
    // it is listed above.
    ASSERT_EQ(FFLocalizedText::languageKeys().size(), table.size());
    for (const auto& [identifier, code] : table) {
        EXPECT_EQ(FFLocalizedText::winLanguageKeyToLanguageCode(identifier), code) << identifier;
    }
    // An unknown identifier gives no value at all instead of falling back to some language.
    EXPECT_FALSE(FFLocalizedText::winLanguageKeyToLanguageCode("9"));

    struct Case {
        const char* country;
        const char* language;
        const char* identifier;
    };
    // The country matters for pt, where BR gives 22-01 and PT gives 22-02. For de it does not: AT
    // and DE both give 7. The lookup also ignores case, as de with DE shows.
    const Case cases[] = {
        {"BR", "pt", "22-01"}, {"PT", "pt", "22-02"}, {"AT", "de", "7"}, {"DE", "de", "7"},
        {"de", "DE", "7"},     {"CN", "zh", ""},      {"SE", "sv", ""},  {"US", "EN", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FFLocalizedText::languageCodeForCountry_language(c.country, c.language), c.identifier)
            << c.country << "/" << c.language;
    }
}

TEST(LocalizedText, PreferredLanguagesFromTheLocaleEnvironment)
{
    struct Case {
        std::map<std::string, std::string> environment;
        std::vector<std::string> languages;
    };
    // LANGUAGE is a colon-separated list and wins over LANG; LC_ALL wins over LC_MESSAGES, and
    // that over LANG. An underscore becomes a hyphen, and the encoding and modifier are cut off,
    // so pt_BR.UTF-8@euro gives pt-BR. zh_CN and zh_SG both become zh-Hans. C and POSIX name no
    // language and are dropped from the list.
    const Case cases[] = {
        {{{"LANGUAGE", "de_AT:de"}, {"LANG", "fr_FR.UTF-8"}}, {"de-AT", "de"}},
        {{{"LANG", "de_AT.UTF-8"}}, {"de-AT"}},
        {{{"LC_MESSAGES", "pt_BR.UTF-8@euro"}, {"LANG", "de_DE"}}, {"pt-BR"}},
        {{{"LC_ALL", "sv_SE"}, {"LC_MESSAGES", "de_DE"}}, {"sv-SE"}},
        {{{"LANGUAGE", ""}, {"LANG", "zh_CN.UTF-8"}}, {"zh-Hans"}},
        {{{"LANGUAGE", "zh_SG:C:POSIX::en"}}, {"zh-Hans", "en"}},
        {{{"LANG", "C"}}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // The variables are read through this function, so the cases neither depend on the real
        // environment nor change it. A null pointer stands for an unset variable. The returned
        // pointers stay valid because the case's map outlives the call.
        const auto languages = FFLocalizedText::preferredLanguagesFrom([&c](const char* name) -> const char* {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
        // The empty map is tested first because dereferencing begin() of an empty map is
        // undefined.
        EXPECT_EQ(languages, c.languages) << (c.environment.empty() ? "" : c.environment.begin()->second);
    }
}

TEST(LocalizedText, HostileAndBrokenFiles)
{
    PreferredLanguages preferred({"en"});
    {
        // The file breaks off in the middle. Pairs completed before the parser's error stay
        // usable, and the pair it was in is not stored.
        FCapturedSystemLog log;
        const FFLocalizedText text(fixturePath("cut_off.xml"));
        EXPECT_TRUE(log.book().contains("FFLocalizedText: XML parser will stop. Error:"));
        EXPECT_EQ(text.stringForKey("FIRST"), "one");
        EXPECT_EQ(text.stringForKey("SECOND"), "two");
        EXPECT_EQ(text.stringForKeyOrDefault("THIRD"), "");
    }
    {
        const FFLocalizedText text(fixturePath("entities.xml"));
        // Predefined entities and character references arrive decoded, the latter as UTF-8 bytes.
        EXPECT_EQ(text.stringForKey("AMP"), "Tom & Jerry");
        EXPECT_EQ(text.stringForKey("UMLAUT"), "M\xC3\xA4rz \xE2\x98\xBA");
        EXPECT_EQ(text.stringForKey("QUOTE"), "\"<a>'");
    }
    {
        const FFLocalizedText text(fixturePath("external_entity.xml"));
        EXPECT_EQ(text.stringForKey("LOCAL"), "local text");
        // The one stored pair is LOCAL, so the external entity added no entry to the map.
        EXPECT_EQ(text.theTextMap().size(), 1u);
    }
    {
        // Nested entity expansion ends in a parser error instead of a huge text. As with the
        // cut-off file, the pair read earlier survives.
        FCapturedSystemLog log;
        const FFLocalizedText text(fixturePath("entity_bomb.xml"));
        EXPECT_TRUE(log.book().contains("FFLocalizedText: XML parser will stop. Error:"));
        EXPECT_EQ(text.stringForKey("BEFORE_BOMB"), "kept");
        EXPECT_EQ(text.stringForKeyOrDefault("BOMB"), "");
    }
    {
        FCapturedSystemLog log;
        const FFLocalizedText text(fixturePath("no_such_file.xml"));
        // A missing file is logged with its path and leaves an instance without texts, whose
        // lookups still work.
        EXPECT_TRUE(log.book().contains("Language file does not exist: '" + fixturePath("no_such_file.xml") + "'"));
        EXPECT_TRUE(text.theTextMap().empty());
        EXPECT_EQ(text.stringForKey("GREETING"), "");
    }
    {
        FCapturedSystemLog log;
        // Braces are needed here: with parentheses around std::string() the line would declare a
        // function and construct nothing.
        const FFLocalizedText text{std::string()};
        EXPECT_TRUE(log.book().contains("Cannot load language resource file: "));
        EXPECT_TRUE(text.languageMap().empty());
    }
}

TEST(LocalizedText, AnUnreadableFileIsLoggedWithItsAttributes)
{
    // A socket exists but opens for nobody, root included.
    TemporaryRoot root;
    const std::string path = root.configFolder() + "/language.xml";
    // Binding the socket creates the file at the path. It needs no listener, since only opening
    // the path is tried.
    FUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_GE(fd.get(), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is strict because the terminating zero, copied along below, needs one byte of
    // sun_path as well.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    PreferredLanguages preferred({"en"});
    FCapturedSystemLog log;
    const FFLocalizedText text(path);
    // Closing the descriptor leaves the socket's file in place; it goes away with the temporary
    // root.
    fd.reset();
    EXPECT_TRUE(log.book().contains("Language file is not readable: '" + path + "'\nAttributes:{mode = "));
    EXPECT_TRUE(text.theTextMap().empty());

    // A FIFO without a writer is refused the same way, not waited on.
    const std::string fifo = root.configFolder() + "/fifo.xml";
    // A plain blocking open for reading would wait for a writer, so a loader that did this would
    // hang the test here instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    FCapturedSystemLog fifoLog;
    const FFLocalizedText none(fifo);
    EXPECT_TRUE(fifoLog.book().contains("Language file is not readable: '" + fifo + "'"));
}

TEST(LocalizedText, AGeneratedFileOfEighteenLanguages)
{
    PreferredLanguages preferred({"de-AT"});
    const std::string file = kmo_testing::makeLanguageFile();
    // Built from memory with an explicit size, without a file path.
    const std::unique_ptr<FFLocalizedText> text = FFLocalizedText::fromData(file.data(), file.size());

    EXPECT_EQ(text->currentLanguage(), "de");
    EXPECT_EQ(text->stringForKey(kmo_testing::languageFileKey(1249)), kmo_testing::languageFileText("7", 1249));
    // The key for all languages is kept from each of the 18 sections, while an ordinary key is
    // kept from two: German as the user's language and English as the default.
    EXPECT_EQ(text->allStringsForKey("BAR_TAB_TELCO_INFO").size(), 18u);
    EXPECT_EQ(text->allStringsForKey(kmo_testing::languageFileKey(0)).size(), 2u);
    EXPECT_EQ(text->stringForKey_withReplacements(kmo_testing::languageFileKey(5), {{"X", "%1"}}),
              "[7] text 5 with X");
}

// --- System texts -----------------------------------------------------------

TEST(LocalizedText, SystemTextsComeFromTheChosenLanguagesStringsFileElseEnglish)
{
    // Both strings files lie under this root's resources folder, and the blocks below change them
    // step by step, so their order matters.
    TemporaryRoot root;
    writeFile(root.resourcesFolder() + "/de.lproj/Localizable.strings",
              "/* comment */\n\"OK\" = \"Gut\";\n// line comment\n\"QUOTED\" = \"a \\\"b\\\" \\\\ c\\nd\";\n");
    writeFile(root.resourcesFolder() + "/en.lproj/Localizable.strings", "\"OK\" = \"Fine\";\n");
    {
        PreferredLanguages preferred({"de"});
        const FFLocalizedText text(fixturePath("three_languages.xml"));
        EXPECT_EQ(text.systemStringForKey("OK"), "Gut");
        // The escapes are resolved while reading: a backslash before a quote gives the quote, a
        // doubled one gives a single backslash, and \n becomes a line break. The comments in the
        // file are skipped.
        EXPECT_EQ(text.systemStringForKey("QUOTED"), "a \"b\" \\ c\nd");
        EXPECT_FALSE(text.systemStringForKey("MISSING"));
    }
    {
        PreferredLanguages preferred({"pt-BR"});
        const FFLocalizedText text(fixturePath("three_languages.xml"));
        // There is no strings file for pt-BR, so the English one is read instead.
        EXPECT_EQ(text.systemStringForKey("OK"), "Fine");
    }
    {
        // Past the bound: refused before it is read.
        std::filesystem::resize_file(root.resourcesFolder() + "/de.lproj/Localizable.strings",
                                     FFLocalizedText::MaxStringsFileSize + 1);
        PreferredLanguages preferred({"de"});
        FCapturedSystemLog log;
        const FFLocalizedText text(fixturePath("three_languages.xml"));
        EXPECT_TRUE(log.book().contains("FFLocalizedText: system text file too large: '"));
        // A file that exists but is too large is not replaced by the English one, although that
        // still holds OK; the system texts stay empty.
        EXPECT_FALSE(text.systemStringForKey("OK"));
    }
    // With the whole folder gone there is no English file to fall back on either.
    std::filesystem::remove_all(root.resourcesFolder());
    {
        PreferredLanguages preferred({"de"});
        const FFLocalizedText text(fixturePath("three_languages.xml"));
        EXPECT_TRUE(text.theSystemTextMap().empty());
        EXPECT_FALSE(text.systemStringForKey("OK"));
    }
}

TEST(LocalizedText, AStringsTextStopsAtItsFirstMalformedEntryKeepingTheEarlierOnes)
{
    struct Case {
        std::string text;
        FFLocalizedText::Dictionary pairs;
    };
    // The closing semicolon is part of an entry: without it B is dropped while A stays. An
    // unquoted key, an open comment, an open string and a backslash as the last character end the
    // reading in the same way. A repeated key keeps its last value, so A ends as 2.
    const Case cases[] = {
        {"\"A\" = \"1\"; \"B\" = \"2\";", {{"A", "1"}, {"B", "2"}}},
        {"\"A\" = \"1\"; \"B\" = \"2\"", {{"A", "1"}}},
        {"\"A\" = \"1\"; B = \"2\";", {{"A", "1"}}},
        {"\"A\" = \"1\"; /* open", {{"A", "1"}}},
        {"\"A\" = \"1\"; \"B\" = \"unterminated", {{"A", "1"}}},
        {"\"A\" = \"1\"; \"B\" = \"ends in \\", {{"A", "1"}}},
        {"\"A\" = \"1\"; \"A\" = \"2\";", {{"A", "2"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FFLocalizedText::readStringsData(c.text.data(), c.text.size()), c.pairs) << c.text;
    }
}

// --- Version strings ----------------------------------------------------------

TEST(LocalizedText, VersionStrings)
{
    // This replaces process-wide values. The full form joins the first and third fields as "3.1
    // (123)", with two spaces between them.
    FOCVersion::replaceInformation({"3.1", "3.1.0042", "123"});
    EXPECT_EQ(FOCVersion::fullVersionInfo(), "3.1  (123)");
    EXPECT_EQ(FOCVersion::versionInfo(), "3.1.0042");
    EXPECT_EQ(FOCVersion::sourceRevision(), "123");
    FOCVersion::replaceInformation({"3.1", "", ""});
    EXPECT_FALSE(FOCVersion::versionInfo());
    EXPECT_FALSE(FOCVersion::sourceRevision());
    // Puts the built-in values back for later tests in the process. The checks above are EXPECTs,
    // so a failing one does not leave the function before this call.
    FOCVersion::restoreInformation();
    EXPECT_TRUE(FOCVersion::versionInfo());
}

}  // namespace
