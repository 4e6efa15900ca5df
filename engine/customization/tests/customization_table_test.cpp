// The module-configuration record and its companion records against the
// hand-transcribed table in customization_table.txt: record names, member
// names and order, type ids and defaults, and the places where the blocks
// of the configuration record start.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KmoCustomization.h"
#include "RecordTable.h"
#include "SessionXmlInfo.h"

using namespace FSpace;

namespace {

constexpr uint32_t kArrayOfRecords = 0x84000000u;

using Row = Testing::RecordTableRow;
using TableRecord = Testing::RecordTableEntry;

// The table is parsed on the first call and kept in a static, so later callers share one map that
// lives until the program ends.
const std::map<std::string, TableRecord>& table()
{
    static const Testing::RecordTable parsed =
        Testing::readRecordTable(KMO_SOURCE_DIR "/engine/customization/tests/customization_table.txt");
    return parsed;
}

// Compares one live member with its table row. The ASSERT on the type comes before the typed
// reads, because As<> has to be used with the type the member really has. A failed ASSERT leaves
// this function only, so checkRecord still goes on to the next member.
void checkMember(const TFValueBase<FTypeId>& member, const Row& row)
{
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(member.Name().c_str(), row.name.c_str());
    ASSERT_EQ(static_cast<uint32_t>(member.Type()), row.type);
    switch (row.type) {
    case FTypeBool:
        // The comparison below would take a misspelt word in the table for false, so other
        // spellings are refused first.
        ASSERT_TRUE(row.initial == "true" || row.initial == "false") << row.initial;
        EXPECT_EQ(member.As<bool>(), row.initial == "true");
        EXPECT_EQ(member.Size(), 1u);
        break;
    case FTypeUShort:
        EXPECT_EQ(member.As<unsigned short>(), std::stoi(row.initial));
        EXPECT_EQ(member.Size(), 2u);
        break;
    case FTypeInt:
        EXPECT_EQ(member.As<int>(), std::stoi(row.initial));
        EXPECT_EQ(member.Size(), 4u);
        break;
    case FTypeWString:
        ASSERT_EQ(row.initial, "\"\"");
        // A string member starts with no buffer at all: str() is null, which is stricter than
        // comparing with an empty text.
        EXPECT_EQ(member.As<FGStr<wchar_t>>().str(), nullptr);
        break;
    case kArrayOfRecords: {
        // An array starts empty, so its items cannot tell their class; the row's last column holds
        // that class name instead of a default value.
        EXPECT_EQ(FValueArrayBase::ArrayItemCount(member), 0u);
        // The array's prototype item names the record class of its items.
        std::unique_ptr<TFValueBase<FTypeId>> prototype(member.clone());
        // The two checks below go through Record(), so a null has to end the function here.
        ASSERT_NE(prototype->Record(), nullptr);
        EXPECT_STREQ(prototype->Record()->Layout().className, row.initial.c_str());
        EXPECT_STREQ(prototype->Record()->Name().c_str(), row.initial.c_str());
        break;
    }
    default: FAIL() << "unexpected type id in the table: " << row.type;
    }
}

// Checks three descriptions of one record against each other: the table, the static layout and the
// live members. All three have to agree on count, order, names and types.
void checkRecord(const TFStructuralBase<char>& record, const std::string& className)
{
    SCOPED_TRACE(className);
    const auto found = table().find(className);
    ASSERT_NE(found, table().end()) << "not in the table: " << className;
    const std::vector<Row>& rows = found->second.rows;
    EXPECT_STREQ(record.Name().c_str(), className.c_str());
    // Both counts are settled before the loop, since it uses one index for the live members, the
    // layout and the table rows.
    ASSERT_EQ(record.MemberCount(), rows.size());
    ASSERT_EQ(record.Layout().memberCount, rows.size());
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        EXPECT_STREQ(record.Layout().members[i].name, rows[i].name.c_str()) << "member " << i;
        EXPECT_EQ(static_cast<uint32_t>(record.Layout().members[i].type), rows[i].type) << rows[i].name;
        checkMember(record.Member(i), rows[i]);
    }
}

TEST(CustomizationTable, EveryRecordMatchesItsTranscription)
{
    const Customization customization;
    checkRecord(customization, "Customization");
    const TelCoEntry telco;
    checkRecord(telco, "TelCoEntry");
    const LangEntry lang;
    checkRecord(lang, "LangEntry");
    const SessionXmlInfo info;
    checkRecord(info, "SessionXmlInfo");
    // Four records are compared above, so a fifth one in the table that nobody checks would fail
    // here.
    EXPECT_EQ(table().size(), 4u);
}

TEST(CustomizationTable, BlocksAndKinds)
{
    const Customization customization;
    EXPECT_EQ(customization.MemberCount(), 606u);
    const TableRecord& transcribed = table().at("Customization");
    // Each number is the index of a block's first member, and a block ends where the next begins.
    // Support, Presentation and Conference hold 104 members each, Userdefined 409 - 312 = 97,
    // Remote 507 - 409 = 98, and Global the remaining 99 of 606.
    const std::vector<std::pair<std::string, size_t>> blocks = {
        {"Support", 0}, {"Presentation", 104}, {"Conference", 208}, {"Userdefined", 312}, {"Remote", 409},
        {"Global", 507}};
    EXPECT_EQ(transcribed.blocks, blocks);
    EXPECT_EQ(customization.MemberCount() - 507u, 99u);
    // Each profile block holds only its own profile's members (bar the
    // conference planner, which carries no profile word).
    for (size_t b = 0; b + 1 < blocks.size(); ++b) {
        for (size_t i = blocks[b].second; i < blocks[b + 1].second; ++i) {
            const std::string name = customization.Member(static_cast<uint32_t>(i)).Name().c_str();
            if (name != "flagNoSessionPlanner") {
                EXPECT_TRUE(name.find(blocks[b].first) != std::string::npos) << name << " in " << blocks[b].first;
            }
        }
    }
    // Counts the members by type id, so a member whose type changes shows up even when the total
    // stays the same.
    std::map<uint32_t, int> kinds;
    for (uint32_t i = 0; i < customization.MemberCount(); ++i) {
        ++kinds[customization.Member(i).Type()];
    }
    // The counts add up to the whole record: 557 + 29 + 1 + 18 + 1 = 606. A new member has to be
    // added here, in the total and in the table.
    const std::map<uint32_t, int> expected = {
        {FTypeBool, 557}, {FTypeInt, 29}, {FTypeUShort, 1}, {FTypeWString, 18}, {kArrayOfRecords, 1}};
    EXPECT_EQ(kinds, expected);
}

TEST(CustomizationTable, MemberOrderAroundTheMovedRows)
{
    const Customization customization;
    // Answers the name of the member that follows the given one. The loop ends before the last
    // member, which has no follower, so that name gives the "(not found)" text, as an unknown one
    // does.
    const auto after = [&](const std::string& name) -> std::string {
        for (uint32_t i = 0; i + 1 < customization.MemberCount(); ++i) {
            if (name == customization.Member(i).Name().c_str()) {
                return customization.Member(i + 1).Name().c_str();
            }
        }
        return "(not found)";
    };
    const std::pair<const char*, const char*> cases[] = {
        {"flagSupportFnSendInvitationClient", "flagSupportFnSysinfoMaster"},
        {"flagPresentationFnSendInvitationClient", "flagPresentationFiletransferNoConfirmationFromClient"},
        {"flagRemoteBarUsersMaster", "flagRemoteBarTelcoClient"},
        {"flagSupportBarConferenceMaster", "flagSupportBarTelcoClient"},
        {"flagSupportFnChooseControllerClient", "flagSupportFiletransferNoConfirmationFromClient"},
    };
    for (const auto& [name, next] : cases) {
        EXPECT_EQ(after(name), next) << "after " << name;
    }
}

TEST(CompanionRecords, LangEntryCopyAndClone)
{
    LangEntry filled;
    filled.strLangKey = FGStr<wchar_t>(L"de");
    filled.strValue = FGStr<wchar_t>(L"Einwahl");
    const LangEntry copy(filled);
    EXPECT_STREQ(copy.strLangKey.Value().c_str(), L"de");
    EXPECT_STREQ(copy.strValue.Value().c_str(), L"Einwahl");
    EXPECT_STREQ(copy.Name().c_str(), "LangEntry");

    // clone() makes a fresh value of the type; the entry is not copied.
    FValue<LangEntry, FTypeStructure> held;
    // The held value is filled first; otherwise the empty strings of the clone would prove
    // nothing.
    held.Value() = filled;
    EXPECT_STREQ(held.Value().strValue.Value().c_str(), L"Einwahl");
    std::unique_ptr<FValue<LangEntry, FTypeStructure>> fresh(held.clone());
    EXPECT_EQ(fresh->Value().strLangKey.Value().str(), nullptr);
    EXPECT_EQ(fresh->Value().strValue.Value().str(), nullptr);
}

TEST(CompanionRecords, ScalarsStartCleared)
{
    SessionXmlInfo info;
    EXPECT_FALSE(info.bTelcoTabVisible.Value());
    EXPECT_FALSE(info.bOldConfTabVisible.Value());
    // The port starts at 5005 so that the clone's 0 shows that the initial value given to the
    // constructor is not carried over.
    FValue<unsigned short, FTypeUShort> port("iP2PPort", 5005);
    std::unique_ptr<FValue<unsigned short, FTypeUShort>> fresh(port.clone());
    EXPECT_EQ(fresh->Value(), 0);
}

TEST(CompanionRecords, ArraysOwnTheirEntries)
{
    // Three filled entries go with their array (LeakSanitizer watches).
    auto array = std::make_unique<FValueArray<TelCoEntry, FTypeStructure>>("telcoEntries");
    for (int i = 0; i < 3; ++i) {
        // The entry dies at the end of each pass, so the read of item 2 after the loop works only
        // if the array keeps its own copy.
        TelCoEntry entry;
        entry.Number = FGStr<wchar_t>(L"+49 30 1234");
        entry.Country = FGStr<wchar_t>(L"Germany");
        array->ArrayAdd(entry);
    }
    EXPECT_EQ(array->ArrayItemCount(), 3u);
    EXPECT_STREQ((*array)[2].Country.Value().c_str(), L"Germany");
    // The clone of an array is read as a single entry, and that entry is blank although the array
    // holds three filled ones.
    std::unique_ptr<TFValueBase<FTypeId>> prototype(array->clone());
    EXPECT_EQ(prototype->As<TelCoEntry>().Number.Value().str(), nullptr);
    // The array goes before the prototype, which is released at the end of the test, so neither
    // may depend on the other's memory.
    array.reset();
}

}  // namespace
