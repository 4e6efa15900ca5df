// A configuration file in which every member differs from its default,
// written by an independent writer (Python's standard library) from the
// transcribed member table, read back through the loader.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FOCSettings.h"
#include "TransportTestKit.h"
#include "settings_test_kit.h"

using namespace FSpace;
using namespace kmo_settings_test;

namespace {

// The XML text and the values expected from it, shared by both tests. An expected line reads "name
// kind value" for a direct member, or "telco index name kind value" for a member of one
// telcoEntries record.
struct FullFile {
    std::string xml;
    std::vector<std::string> expected;
};

// Runs the Python writer on the first call only; the static object then serves each later caller
// in the process. A failing command is reported with EXPECT_EQ because gtest's ASSERT macros
// cannot be used in a function that returns a value, so the callers have to check the text
// themselves.
const FullFile& fullFile()
{
    static const FullFile file = [] {
        FullFile made;
        TemporaryRoot scratch;
        const std::string xml = scratch.root() + "/full.xml";
        const std::string expected = scratch.root() + "/full.txt";
        const std::string command = std::string("python3 " KMO_SOURCE_DIR
                                                "/engine/customization/tests/write_full_config.py " KMO_SOURCE_DIR
                                                "/engine/customization/tests/customization_table.txt ") +
                                    xml + " " + expected;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        // The contents are copied into strings because scratch ends with this lambda, while the
        // returned object lives on.
        made.xml = readFile(xml);
        std::istringstream lines(readFile(expected));
        for (std::string line; std::getline(lines, line);) {
            // A blank line would give an empty member name, and the lookup in the test would then
            // fail.
            if (!line.empty()) {
                made.expected.push_back(line);
            }
        }
        return made;
    }();
    return file;
}

// The wide text a reader makes of UTF-8 bytes given in hex: one unit a byte.
std::wstring fromHex(const std::string& hex)
{
    std::wstring text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        // The hex text "c3a4" becomes the two units 0x00C3 and 0x00A4, not one letter. That
        // matches the loader, which widens bytes one at a time. A single digit left at the end is
        // ignored by the loop condition.
        text.push_back(static_cast<wchar_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return text;
}

// Compares one member with its text form: "b" is a bool written as 1 when true, "i" a decimal
// integer, "s" a string in hex, "n" the item count of an array. Mismatches do not end the test, so
// one run lists all members that differ.
void expectValue(const TFValueBase<FTypeId>& member, const std::string& kind, const std::string& value)
{
    if (kind == "b") {
        EXPECT_EQ(member.As<bool>(), value == "1");
    } else if (kind == "i" && member.Type() == FTypeUShort) {
        // This branch has to stand before the general "i" branch, which would otherwise take the
        // member and read it as an int.
        EXPECT_EQ(member.As<unsigned short>(), std::stoi(value));
    } else if (kind == "i") {
        EXPECT_EQ(member.As<int>(), std::stoi(value));
    } else if (kind == "s") {
        EXPECT_EQ(std::wstring(member.As<FGStr<wchar_t>>().c_str()), fromHex(value));
    } else if (kind == "n") {
        // Only the number of items is compared here; the contents of telcoEntries come on "telco"
        // lines of their own.
        EXPECT_EQ(FValueArrayBase::ArrayItemCount(member), static_cast<unsigned>(std::stoi(value)));
    } else {
        ADD_FAILURE() << "unknown kind " << kind;
    }
}

// Searches the members in order for an exact name. The pointer refers into the record, so it is
// good only as long as the record lives; nullptr means that no member has the name.
const TFValueBase<FTypeId>* memberNamed(const TFStructuralBase<char>& record, const std::string& name)
{
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        if (name == record.Member(i).Name().c_str()) {
            return &record.Member(i);
        }
    }
    return nullptr;
}

TEST(SettingsFullFile, EveryMemberTakesTheWrittenValue)
{
    const FullFile& file = fullFile();
    ASSERT_FALSE(file.xml.empty());
    const FRef<FOCSettings> settings = FOCSettings::fromData(file.xml.data(), file.xml.size());
    ASSERT_FALSE(settings.isNull());
    // This is a reference into the settings object, which must stay alive for the rest of the
    // test.
    const Customization& record = settings->getSettingsClass();
    std::map<std::string, int> seen;
    for (const std::string& line : file.expected) {
        SCOPED_TRACE(line);
        std::istringstream words(line);
        std::string name, kind, value;
        words >> name;
        if (name == "telco") {
            unsigned index = 0;
            // The word "telco" in name is replaced by the real member name. For example, "telco 1
            // LangCode s 6465" checks that LangCode of the second entry is "de".
            words >> index >> name >> kind >> value;
            // The assertion leaves the test before an index beyond the array can be used.
            ASSERT_LT(index, record.telcoEntries.ArrayItemCount());
            const TFValueBase<FTypeId>* member = memberNamed(record.telcoEntries[index], name);
            ASSERT_NE(member, nullptr);
            expectValue(*member, kind, value);
            // Members of an entry are not counted in seen, so the total below covers the direct
            // members of the record alone.
            continue;
        }
        words >> kind >> value;
        const TFValueBase<FTypeId>* member = memberNamed(record, name);
        ASSERT_NE(member, nullptr);
        expectValue(*member, kind, value);
        ++seen[name];
    }
    // Every member was written once and is off its default.
    EXPECT_EQ(seen.size(), 606u);
    const Customization defaults;
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        // Looking up a name that had no line inserts it with a count of 0, which fails here and
        // names the member. Because of that insertion, the size of seen has to be checked before
        // this loop.
        EXPECT_EQ(seen[record.Member(i).Name().c_str()], 1) << record.Member(i).Name().c_str();
        if (!FTypeIsArray(record.Member(i).Type())) {
            EXPECT_NE(std::wstring(record.Member(i).toWString().c_str()), defaults.Member(i).toWString().c_str())
                << record.Member(i).Name().c_str();
        }
    }
}

// Doubles one member at a time in the otherwise valid file: "<a>1</a><b>2</b>" becomes
// "<a>1</a><a>1</a><b>2</b>". One repetition must make the whole load fail, whichever member it
// is.
TEST(SettingsFullFile, ARepeatedMemberFailsTheWholeFile)
{
    const FullFile& file = fullFile();
    const Customization names;
    for (uint32_t i = 0; i < names.MemberCount(); ++i) {
        const std::string name = names.Member(i).Name().c_str();
        SCOPED_TRACE(name);
        // The brackets are part of the search text, so a member whose name begins with another
        // member's name is not taken for it.
        const size_t open = file.xml.find("<" + name + ">");
        const std::string close = "</" + name + ">";
        const size_t end = file.xml.find(close, open);
        ASSERT_NE(open, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        const size_t after = end + close.size();
        const std::string repeated = file.xml.substr(0, after) + file.xml.substr(open, after - open) + file.xml.substr(after);
        // A new capture for each member means that each failed load has to log its own message.
        FTest::FCapturedSystemLog log;
        EXPECT_TRUE(FOCSettings::fromData(repeated.data(), repeated.size()).isNull());
        EXPECT_TRUE(log.book().contains("Failed to parse settings file"));
    }
}

}  // namespace
