// Every message record against the hand-transcribed table in
// records_table.txt: record name, member names and order, type ids, value
// sizes and initial values.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RecordTable.h"
#include "all_records.h"

using namespace FSpace;

namespace {

using Row = Testing::RecordTableRow;
using Table = std::map<std::string, std::vector<Row>>;

// The text file is parsed on the first call and kept for the rest of the run, so the references
// handed out stay valid across tests.
const Table& table()
{
    static const Table parsed = [] {
        Table rows;
        for (auto& [name, entry] : Testing::readRecordTable(KMO_SOURCE_DIR "/protocols/link/tests/records_table.txt")) {
            rows[name] = std::move(entry.rows);
        }
        return rows;
    }();
    return parsed;
}

// Covers scalar types only. Records and arrays return from checkMember before asking for a size,
// and any other id is reported as a failure and yields 0.
uint32_t expectedSize(uint32_t type)
{
    switch (type) {
    case 2: return 1;
    case 16: return 2;
    case 128: return 4;
    case 8192: return 8;
    case 2097152: return 8;
    case 16777216: return sizeof(FTime);
    case 33554432: return 16;
    default: ADD_FAILURE() << "no scalar size for type " << type; return 0;
    }
}

// Declared ahead because checkMember and checkRecord call each other: a nested record is walked
// like a top-level one.
void checkRecord(const TFStructuralBase<char>& record, const std::string& className, const std::string& path);

// Compares one member with its row. A failed ASSERT leaves only this function, so checkRecord
// still goes on to the next member.
void checkMember(const TFValueBase<FTypeId>& member, const Row& row, const std::string& path)
{
    SCOPED_TRACE(path + "." + row.name);
    EXPECT_STREQ(member.Name().c_str(), row.name.c_str());
    // This has to stop the check on a mismatch, because the cases below read the payload as the
    // type the row names.
    ASSERT_EQ(static_cast<uint32_t>(member.Type()), row.type);
    switch (row.type) {
    case 2:
        // Without this check a misspelt initial value in the table would silently count as false.
        ASSERT_TRUE(row.initial == "true" || row.initial == "false") << row.initial;
        EXPECT_EQ(member.As<bool>(), row.initial == "true");
        break;
    case 16: EXPECT_EQ(member.As<unsigned short>(), std::stoi(row.initial)); break;
    case 128: EXPECT_EQ(member.As<int>(), std::stoi(row.initial)); break;
    case 8192: EXPECT_EQ(member.As<double>(), std::stod(row.initial)); break;
    case 2097152:
        // The table writes an empty text as two quote characters. The member itself must then hold
        // a null pointer, not a pointer to an empty buffer.
        ASSERT_EQ(row.initial, "\"\"");
        EXPECT_EQ(member.As<FGStr<wchar_t>>().str(), nullptr);
        break;
    case 16777216: {
        ASSERT_EQ(row.initial, "zero");
        const FTime& time = member.As<FTime>();
        EXPECT_TRUE(time.isCleared());
        EXPECT_EQ(time.Year() + time.Month() + time.Day() + time.Hour() + time.Minute() + time.Second() +
                      time.MilliSeconds(),
                  0);
        break;
    }
    case 33554432:
        ASSERT_EQ(row.initial, "null");
        EXPECT_TRUE(member.As<FGUID>() == FGUID());
        break;
    case 67108864: {
        const TFStructuralBase<char>* nested = member.Record();
        ASSERT_NE(nested, nullptr);
        // For a nested record the initial column holds the class name of the record instead of a
        // value.
        EXPECT_STREQ(nested->Layout().className, row.initial.c_str());
        // A nested record bears the member's name, not its class name.
        EXPECT_STREQ(nested->Name().c_str(), row.name.c_str());
        EXPECT_EQ(member.Size(), nested->RecordSize());
        // The path grows with each level, for example to SessionDisconnect.base, so a failure deep
        // down names its place.
        checkRecord(*nested, row.initial, path + "." + row.name);
        return;
    }
    // This id is the record id 67108864 plus 2147483648, that is, the record id with the top bit
    // set.
    case 2214592512u: {
        EXPECT_EQ(FValueArrayBase::ArrayItemCount(member), 0u);
        // Cloning an array value gives a single default item, which makes the item class visible
        // although the array is empty. The item's own members are not walked here.
        std::unique_ptr<TFValueBase<FTypeId>> prototype(member.clone());
        ASSERT_NE(prototype->Record(), nullptr);
        EXPECT_EQ(static_cast<uint32_t>(prototype->Type()), 67108864u);
        EXPECT_STREQ(prototype->Record()->Layout().className, row.initial.c_str());
        EXPECT_STREQ(prototype->Record()->Name().c_str(), row.initial.c_str());
        // The size an array member reports is that of one item, whatever the number of items.
        EXPECT_EQ(member.Size(), prototype->Record()->RecordSize());
        return;
    }
    default: FAIL() << "unknown type id in the table: " << row.type;
    }
    EXPECT_EQ(member.Size(), expectedSize(row.type));
}

void checkRecord(const TFStructuralBase<char>& record, const std::string& className, const std::string& path)
{
    const auto found = table().find(className);
    ASSERT_NE(found, table().end()) << "not in the table: " << className;
    const std::vector<Row>& rows = found->second;
    // Both counts must match before the loop, since it indexes the rows and the layout's members
    // with the record's own index.
    ASSERT_EQ(record.MemberCount(), rows.size()) << path;
    ASSERT_EQ(record.Layout().memberCount, rows.size()) << path;
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        // The member table and the member itself agree with the transcription.
        EXPECT_STREQ(record.Layout().members[i].name, rows[i].name.c_str()) << path;
        EXPECT_EQ(static_cast<uint32_t>(record.Layout().members[i].type), rows[i].type) << path;
        checkMember(record.Member(i), rows[i], path);
    }
}

TEST(RecordsTable, EveryRecordMatchesItsTranscription)
{
    std::set<std::string> declared;
    kmo_records::forEachRecord([&]<class R>() {
        const R record;
        const std::string name = R::fClassName;
        SCOPED_TRACE(name);
        // The insert reports false for a name already in the set, so two classes with the same
        // record name are caught here.
        EXPECT_TRUE(declared.insert(name).second) << "declared twice";
        EXPECT_STREQ(record.Name().c_str(), name.c_str());
        EXPECT_EQ(record.RecordSize(), sizeof(R));
        checkRecord(record, name, name);
    });
    // Nothing in the table is left without a declaration.
    for (const auto& entry : table()) {
        // The walk above proves that each class has a table entry. This is the opposite direction,
        // from the table back to the classes.
        EXPECT_EQ(declared.count(entry.first), 1u) << "no record class for " << entry.first;
    }
    EXPECT_EQ(declared.size(), table().size());
}

TEST(RecordsTable, LayoutsCreateDefaultRecordsOfTheirClass)
{
    const FRecordLayout* const* layouts = kmo_records::allLayouts();
    for (size_t i = 0; i < kmo_records::AllRecords::count; ++i) {
        SCOPED_TRACE(layouts[i]->className);
        // The caller owns the created record and hands it back through Release. A failed ASSERT
        // inside checkRecord returns only from that function, so the release is still reached.
        TFStructuralBase<char>* record = layouts[i]->create();
        checkRecord(*record, layouts[i]->className, layouts[i]->className);
        TFStructuralBase<char>::Release(record);
    }
}

}  // namespace
