// Reading the module-configuration record from its XML form, and copying it.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "FEncStruct.h"
#include "KmoCustomization.h"

using namespace FSpace;

namespace {

// Reads the whole fixture in binary mode, so its bytes reach the parser without line-end
// conversion. A file that cannot be opened is reported by EXPECT, which does not stop the test:
// the caller then gets an empty string.
std::string fixture(const std::string& name)
{
    std::ifstream file(KMO_SOURCE_DIR "/engine/customization/tests/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Passes on the parser's own verdict. The string from fixture() is a temporary that lives until
// the end of the full expression, so the pointer from c_str() stays valid for the whole call.
bool load(Customization& record, const std::string& fixtureName)
{
    return FEncXmlTools<char>::deserializeStructure(record, fixture(fixtureName).c_str());
}

// Names of the members whose text form differs between the two records.
std::vector<std::string> differences(const Customization& a, const Customization& b)
{
    std::vector<std::string> names;
    // Both arguments are the same record type, so index i names the same member in each. Going by
    // text form lets one loop serve bools, numbers and strings without a switch on the type.
    for (uint32_t i = 0; i < a.MemberCount(); ++i) {
        const FGStr<wchar_t> left = a.Member(i).toWString();
        const FGStr<wchar_t> right = b.Member(i).toWString();
        const bool array = FTypeIsArray(a.Member(i).Type());
        // For an array the item counts are compared too, so telcoEntries with three items against
        // none is reported whatever its text form looks like.
        if (std::wstring(left.c_str()) != right.c_str() ||
            (array && FValueArrayBase::ArrayItemCount(a.Member(i)) != FValueArrayBase::ArrayItemCount(b.Member(i)))) {
            names.emplace_back(a.Member(i).Name().c_str());
        }
    }
    return names;
}

TEST(CustomizationRecord, FilesChangeExactlyTheirMembers)
{
    struct Case {
        const char* fixture;
        std::vector<std::string> changed;
    };
    // The names in each list stand in member order: differences() collects them by rising index
    // and the vectors are compared element by element.
    const Case cases[] = {
        {"empty_root.xml", {}},
        {"single_member.xml", {"flagRemoteAllowZoomClient"}},
        // The planner option under its profile-rule name and the elements
        // one level down match nothing.
        {"nested_unknown.xml", {"iDefaultVideoQuality"}},
        {"planner_and_colours.xml",
         {"flagNoSessionPlanner", "strServerList", "iP2PPort", "clrDesktopSharingWindowFrames"}},
        {"telco_three.xml", {"telcoEntries"}},
    };
    const Customization defaults;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A new record for each fixture keeps the values of one file from showing up as
        // differences of the next.
        Customization record;
        ASSERT_TRUE(load(record, c.fixture));
        EXPECT_EQ(differences(defaults, record), c.changed);
    }
}

TEST(CustomizationRecord, ValuesReadFromTheFile)
{
    Customization record;
    ASSERT_TRUE(load(record, "single_member.xml"));
    EXPECT_TRUE(record.flagRemoteAllowZoomClient.Value());
    // This file does not set the support member: the test above lists flagRemoteAllowZoomClient as
    // its only change, so the true read here is the default.
    EXPECT_TRUE(record.flagSupportAllowZoomClient.Value());

    Customization other;
    ASSERT_TRUE(load(other, "planner_and_colours.xml"));
    EXPECT_TRUE(other.flagNoSessionPlanner.Value());
    // Colours pass unchanged: 0x00FF0000 is blue with red in the low byte.
    EXPECT_EQ(other.clrDesktopSharingWindowFrames.Value(), 0x00FF0000);
    EXPECT_EQ(other.iP2PPort.Value(), 6006);
    EXPECT_STREQ(other.strServerList.Value().c_str(), L"relay1.example.test;relay2.example.test");
}

TEST(CustomizationRecord, DuplicateMemberFailsTheRead)
{
    // Only the result of the read is checked; what the record holds after a failed read is left
    // open.
    Customization record;
    EXPECT_FALSE(load(record, "duplicate_button_mask.xml"));
}

TEST(CustomizationRecord, TelephoneEntriesInOrderAndCopiesOwnTheirs)
{
    // The source lives on the heap so that it can be destroyed before the copies are read. Entries
    // shared with it instead of copied would then be read after their release.
    auto source = std::make_unique<Customization>();
    ASSERT_TRUE(load(*source, "telco_three.xml"));
    ASSERT_EQ(source->telcoEntries.ArrayItemCount(), 3u);
    Customization copy(*source);
    Customization assigned;
    assigned = *source;
    source.reset();

    // The same checks run on both ways of copying, the copy constructor and assignment to an
    // existing record.
    for (const Customization* record : {&copy, &assigned}) {
        ASSERT_EQ(record->telcoEntries.ArrayItemCount(), 3u);
        const TelCoEntry& first = record->telcoEntries[0];
        EXPECT_STREQ(first.LangCode.Value().c_str(), L"de");
        EXPECT_STREQ(first.Number.Value().c_str(), L"+49 30 555 0100");
        EXPECT_STREQ(first.Costs.Value().c_str(), L"0.09 EUR/min");
        EXPECT_TRUE(first.IsDefault.Value());
        EXPECT_STREQ(first.Country.Value().c_str(), L"Germany");
        EXPECT_STREQ(first.Language.Value().c_str(), L"German");
        EXPECT_STREQ(record->telcoEntries[1].LangCode.Value().c_str(), L"en");
        EXPECT_FALSE(record->telcoEntries[1].IsDefault.Value());
        EXPECT_STREQ(record->telcoEntries[2].LangCode.Value().c_str(), L"fr");
        // An ampersand has to be escaped in XML text, so this also checks that the reader turns it
        // back into the plain character.
        EXPECT_STREQ(record->telcoEntries[2].Costs.Value().c_str(), L"local rate & tax");
        EXPECT_FALSE(record->telcoEntries[2].IsDefault.Value());
        // The names of the record and of its array member have to survive copying as well as the
        // values.
        EXPECT_STREQ(record->Name().c_str(), "Customization");
        EXPECT_STREQ(record->telcoEntries.Name().c_str(), "telcoEntries");
    }
}

TEST(CustomizationRecord, CopiesAreIndependent)
{
    Customization source;
    source.strProfile = FGStr<wchar_t>(L"support");
    source.iButtonMask = 4;
    Customization copy(source);
    // After the copy the source changes in a string, a number and a bool, so storage shared for
    // one of these kinds would show in the copy.
    source.strProfile = FGStr<wchar_t>(L"conference");
    source.iButtonMask = 1;
    source.flagTransporterLogVerbose = true;
    EXPECT_STREQ(copy.strProfile.Value().c_str(), L"support");
    EXPECT_EQ(copy.iButtonMask.Value(), 4);
    EXPECT_FALSE(copy.flagTransporterLogVerbose.Value());
    // Access by index has to work on a copied record too, with the members in their usual order.
    EXPECT_STREQ(copy.Member(0).Name().c_str(), "flagSupportAutoControlAll");
}

}  // namespace
