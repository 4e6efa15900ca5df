// Session log entries on their way to the pane: the flag filter, the text
// key, the one-pass text and the cut of long lines.

#include "SessionLogText.h"
#include "stringconversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace FSpace::Client;

namespace {

// With flags, an entry passes if it shares a bit with the filter: 0xa80 and 0x600 share 0x200.
// Flags of 0 can share none, so they are a case of their own, passing for 0xffff and for 0 but not
// for a partial filter such as 0x600.
TEST(SessionLogFilter, EntriesThroughTheFlagFilter)
{
    struct Case {
        uint32_t filter;
        uint32_t flags;
        bool passes;
    };
    const Case cases[] = {
        // Everything: entries without flags too, but not bits above the mask.
        {0xffff, 0, true},
        {0xffff, 0x10000, false},
        {0xffff, 0x200, true},
        {0xffff, 0x10200, true},
        // Nothing selected: only entries without flags.
        {0, 0, true},
        {0, 0x200, false},
        {0, 0x10000, false},
        // A participant's filter: only entries from or to the local client.
        {0x600, 0, false},
        {0x600, 0x800, false},
        {0x600, 0x80, false},
        {0x600, 0x200, true},
        {0x600, 0x400, true},
        {0x600, 0xa80, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logEntryPasses(c.filter, c.flags), c.passes) << std::hex << c.filter << " " << c.flags;
}

// The suffix is added without a look at the key, so an empty key gives the bare suffix.
TEST(SessionLogText, TheKeyOfTheTextIsTheMessageKeyAndShort)
{
    EXPECT_EQ(logTextKey(""), "_SHORT");
    EXPECT_EQ(logTextKey("LOG_DESKTOP_SHARING_STARTED"), "LOG_DESKTOP_SHARING_STARTED_SHORT");
}

// The template is read once from left to right and inserted text is not looked at again. Replacing
// %1 and then %2 in turn would make "b b" out of "%1 %2" with "%2" and "b", instead of "%2 b". A
// placeholder without a parameter stays as it is, and a doubled percent sign is no escape: in
// "%%1" the first sign is kept and %1 is filled.
TEST(SessionLogText, PlaceholdersAreFilledOnce)
{
    struct Case {
        const char* name;
        std::string pattern;
        std::vector<std::string> parameters;
        std::string text;
    };
    const Case cases[] = {
        {"two parameters", "%1 and %2, %3 %4 %5", {"a", "b"}, "a and b, %3 %4 %5"},
        {"a sixth is never used", "%1%2%3%4%5%6", {"1", "2", "3", "4", "5", "6"}, "12345%6"},
        {"every occurrence", "%1-%1-%2", {"x", "y"}, "x-x-y"},
        {"names", "%s gave %t the %1", {"key"}, "Ann gave Bob the key"},
        {"no parameters", "%1 %s", {}, "%1 Ann"},
        {"a parameter holding a placeholder", "%1 %2", {"%2", "b"}, "%2 b"},
        {"a parameter holding a name placeholder", "<%1>", {"%s%t"}, "<%s%t>"},
        {"a name holding a placeholder", "%s:%1", {"p"}, "Ann:p"},
        {"percent signs of the template", "100% %%1 %x %", {"v"}, "100% %v %x %"},
        {"the empty parameter", "[%1]", {""}, "[]"},
        {"an empty template", "", {"a"}, ""},
        {"no placeholders", "plain <b>text</b>", {"a"}, "plain <b>text</b>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatLogText(c.pattern, c.parameters, "Ann", "Bob"), c.text) << c.name;
    // Each name holds the other's placeholder, so replacing them in turn would show up here
    // whichever came first.
    EXPECT_EQ(formatLogText("%s|%t", {}, "%t", "%s%1"), "%t|%s%1");
}

// Each parameter is 2000 bytes, so the text has 5 * 2000 + 6 = 10006. Replacing in turn would
// already reach about two million bytes at %2, as the inserted %1 brings a thousand more of them.
TEST(SessionLogText, ParametersFullOfPlaceholdersGrowTheTextLinearly)
{
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "%2";
    const std::vector<std::string> parameters(5, many);
    const std::string text = formatLogText("%1%2%3%4%5 by %s", parameters, "%1", "");
    EXPECT_EQ(text, many + many + many + many + many + " by %1");
    EXPECT_EQ(text.size(), 5 * many.size() + 6);
}

std::string repeated(const std::string& piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The limit includes the ellipsis, which takes three bytes in UTF-8. A line of exactly
// MaxLogLineBytes stays whole; one byte more costs it four of its own bytes.
TEST(SessionLogLine, LongLinesAreCutOnACharacterBoundaryWithAnEllipsis)
{
    const std::string ellipsis = "\xE2\x80\xA6";
    EXPECT_EQ(cutLogLine(""), "");
    const std::string fits(MaxLogLineBytes, 'a');
    EXPECT_EQ(cutLogLine(fits), fits);
    EXPECT_EQ(cutLogLine(fits + "b"), std::string(MaxLogLineBytes - 3, 'a') + ellipsis);

    // Characters of two, three and four bytes, at every offset against the cut.
    for (const std::string character : {"\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (size_t lead = 0; lead < 4; ++lead) {
            // Leads of 0 to 3 let the cut fall on every byte of a character of up to four. The
            // shortest line is 6000 bytes, so the limit must stay below that for the cut to happen
            // at all.
            const std::string line = std::string(lead, 'x') + repeated(character, 3000);
            const std::string cut = cutLogLine(line);
            SCOPED_TRACE(std::to_string(character.size()) + " bytes after " + std::to_string(lead));
            ASSERT_LE(cut.size(), MaxLogLineBytes);
            // Not too much may go either: at most the one character that the cut would have split.
            EXPECT_GT(cut.size(), MaxLogLineBytes - character.size() - ellipsis.size());
            ASSERT_EQ(cut.substr(cut.size() - 3), ellipsis);
            const std::string kept = cut.substr(0, cut.size() - 3);
            EXPECT_EQ(line.compare(0, kept.size(), kept), 0);
            EXPECT_TRUE(isValidUtf8(kept));
        }
    }
    // Bytes that are no text are cut, not searched back through.
    const std::string noText(2 * MaxLogLineBytes, '\x80');
    EXPECT_EQ(cutLogLine(noText).size(), MaxLogLineBytes - 3);
}

}  // namespace
