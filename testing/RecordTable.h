#pragma once

// Reader of the hand-transcribed record tables that the record tests check
// declarations against. Lines: "record <Name>", "block <Name>" (where a block
// of members starts) and "<member> <type id> <initial value>"; "#" starts a
// comment line. Faults in the file fail the test that reads it.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace FSpace::Testing {

struct RecordTableRow {
    std::string name;
    uint32_t type = 0;
    std::string initial;
};

struct RecordTableEntry {
    std::vector<RecordTableRow> rows;
    // Block name and the index of its first member.
    std::vector<std::pair<std::string, size_t>> blocks;
};

using RecordTable = std::map<std::string, RecordTableEntry>;

inline RecordTable readRecordTable(const std::string& path)
{
    RecordTable records;
    std::ifstream file(path);
    EXPECT_TRUE(file.good()) << path;
    std::string line;
    RecordTableEntry* current = nullptr;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "record") {
            std::string name;
            words >> name;
            EXPECT_EQ(records.count(name), 0u) << "listed twice: " << name;
            current = &records[name];
            continue;
        }
        EXPECT_NE(current, nullptr) << line;
        if (!current) {
            continue;
        }
        if (first == "block") {
            std::string name;
            words >> name;
            current->blocks.emplace_back(name, current->rows.size());
            continue;
        }
        RecordTableRow row;
        row.name = first;
        words >> row.type >> row.initial;
        EXPECT_FALSE(words.fail()) << line;
        current->rows.push_back(row);
    }
    return records;
}

}  // namespace FSpace::Testing
