/*
 * Checks the pure rules behind a dial-in number display and the locale lookup that can feed it. An
 * entry is picked from a country code and a language code, the two values that the lookup reads
 * from environment variables. The text rule then supplies an optional info text, and that text's
 * height goes into the content height and the layout. The layout takes measured sizes in and
 * returns rectangles, so no window or font is needed. Absent text is a nullopt, which differs from
 * a text of height 0.
 */
#include "LocaleCodes.h"
#include "TelcoContentRules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace FSpace::Client;

namespace {

// The first default entry of the country is the base choice, and a later entry of that country in
// the user's language replaces it. With no default, the last entry of the country is chosen even
// when an earlier one matches the language. Without an entry of the country the result is index 0,
// and an empty list gives -1.
TEST(ChooseTelcoEntry, TheLocalePreselectsAnEntryOfItsCountry)
{
    struct Case {
        const char* what;
        std::vector<TelcoChoiceEntry> entries;
        int chosen;
    };
    // The user is in Austria and reads German.
    const Case cases[] = {
        {"no entry of the country: the first", {{"DE", "de", true}, {"FR", "fr", false}}, 0},
        {"the second of the country is the default", {{"AT", "en", false}, {"AT", "en", true}, {"DE", "de", true}}, 1},
        {"a third of the country speaks the language",
         {{"AT", "en", false}, {"AT", "en", true}, {"AT", "de", false}, {"DE", "de", false}},
         2},
        {"no default: the last of the country",
         {{"AT", "de", false}, {"DE", "de", true}, {"AT", "en", false}, {"FR", "fr", false}},
         2},
        {"the first default wins over a later one", {{"AT", "en", true}, {"AT", "fr", true}}, 0},
        {"a language match before the default does not count", {{"AT", "de", false}, {"AT", "en", true}}, 1},
        {"the last language match after the default wins",
         {{"AT", "en", true}, {"AT", "de", false}, {"AT", "de", false}},
         2},
        {"codes are compared without case", {{"FR", "fr", false}, {"at", "DE", false}}, 1},
        {"a single entry of another country", {{"CH", "de", true}}, 0},
        {"no entries", {}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseTelcoEntry(c.entries, "AT", "de"), c.chosen) << c.what;
}

TEST(TelcoInfoText, TheLanguagesTextElseTheDefaultElseNone)
{
    const std::map<std::string, std::string> texts = {{"", "Dial in"}, {"7", "Einwahl"}, {"12", ""}};
    EXPECT_EQ(telcoInfoText(texts, "7"), "Einwahl");
    // An empty text counts as missing.
    EXPECT_EQ(telcoInfoText(texts, "12"), "Dial in");
    // An identifier without an entry falls back to the default text just as an empty text does.
    EXPECT_EQ(telcoInfoText(texts, "22-01"), "Dial in");
    EXPECT_EQ(telcoInfoText(texts, ""), "Dial in");
    // With neither the asked text nor a default, the result is empty and not some other language's
    // text.
    EXPECT_EQ(telcoInfoText({{"7", "Einwahl"}}, "9"), "");
    EXPECT_EQ(telcoInfoText({}, "7"), "");
}

TEST(TelcoContentHeight, FourPopupRowsAndTheTextWithItsMargin)
{
    // Four rows of 22 plus a fixed 12 make 100; with 19.5 the same sum is 78 + 12 = 90.
    EXPECT_EQ(telcoFixContentHeight(22), 100);
    EXPECT_EQ(telcoFixContentHeight(19.5), 90);
    // The text adds its height and a margin of 6. The margin is still added for a height of 0 and
    // disappears only with nullopt.
    EXPECT_EQ(telcoContentHeight(100, 30), 136);
    EXPECT_EQ(telcoContentHeight(100, 0), 106);
    EXPECT_EQ(telcoContentHeight(100, std::nullopt), 100);
}

TEST(TelcoLayout, RowsFromTheBottomAndTheValueColumnAfterTheWidestCaption)
{
    TelcoLayoutInput in;
    in.width = 240;
    in.height = 150;
    in.localeCaption = {50, 14};
    in.numberCaption = {45, 15};
    in.costCaption = {40, 16};
    in.popupHeight = 22;
    in.numberValueHeight = 13;
    in.costValueHeight = 12;

    TelcoLayout without;
    without.contentBox = {-1, 0, 242, 151};
    // Value column at 50 + 10, width 240 - 60 - 10 - 2.
    without.costCaption = {4, 3, 40, 16};
    without.costValue = {60, 3, 168, 12};
    // Below the pop-up: 150 - 22 = 128.
    without.numberCaption = {4, 58, 45, 15};
    // The number row lies halfway between the cost row and the pop-up: (3 + 113) / 2 = 58.
    without.numberValue = {60, 58, 168, 13};
    without.localeCaption = {4, 115, 50, 14};
    // The pop-up starts 15 under the 128 worked out above, and is 2 narrower than the value
    // column.
    without.popup = {60, 113, 166, 22};
    EXPECT_EQ(telcoLayout(in), without);

    in.info = FSpace::Client::SbSize{228, 30};
    TelcoLayout with = without;
    with.info = FSpace::Client::SbRect{4, 107, 228, 30};
    // The rows end 9 below the text: 150 - 30 - 9 - 22 = 89.
    with.numberCaption.y = with.numberValue.y = 38.5;
    with.localeCaption.y = 76;
    // Again 15 under the row end: 89 - 15 = 74. The halfway rule then gives (3 + 74) / 2 = 38.5
    // for the number row, so halves are kept.
    with.popup.y = 74;
    EXPECT_EQ(telcoLayout(in), with);

    // A wider number caption moves the value column.
    in.numberCaption = {70, 15};
    const TelcoLayout wide = telcoLayout(in);
    // The column now starts at 70 + 10 = 80, which leaves 240 - 80 - 10 - 2 = 148.
    EXPECT_EQ(wide.costValue, (FSpace::Client::SbRect{80, 3, 148, 12}));
    EXPECT_EQ(wide.popup, (FSpace::Client::SbRect{80, 74, 146, 22}));
}

// The first variable with a value decides alone: LC_ALL=C yields empty codes although LANG names a
// locale. Encoding and modifier suffixes are cut off.
TEST(LocaleCodes, TheFirstSetOfLcAllLcMessagesAndLang)
{
    struct Case {
        std::map<std::string, std::string> env;
        LocaleCodes codes;
    };
    const Case cases[] = {
        {{{"LC_ALL", "de_AT.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, {"de", "AT"}},
        {{{"LC_MESSAGES", "fr_CA.ISO-8859-1"}, {"LANG", "en_US"}}, {"fr", "CA"}},
        {{{"LANG", "pt_BR.UTF-8@latin"}}, {"pt", "BR"}},
        {{{"LANG", "sr_RS@latin"}}, {"sr", "RS"}},
        // An empty value counts as unset.
        {{{"LC_ALL", ""}, {"LANG", "it_IT"}}, {"it", "IT"}},
        {{{"LANG", "de"}}, {"de", ""}},
        {{{"LC_ALL", "C"}, {"LANG", "de_DE"}}, {"", ""}},
        {{{"LC_ALL", "C.UTF-8"}}, {"", ""}},
        {{{"LANG", "POSIX"}}, {"", ""}},
        {{}, {"", ""}},
    };
    for (const Case& c : cases) {
        // Stands in for getenv, with nullptr for an unset variable. The returned pointer refers
        // into the case's map, which outlives the call.
        const LocaleCodes codes = localeCodes([&c](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(codes, c.codes) << c.codes.language << "_" << c.codes.country;
    }
}

}  // namespace
