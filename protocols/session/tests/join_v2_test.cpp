// Join-V2 texts: the worked examples, the check value, the field rules and
// the texts that must leave the record alone.

#include "FComAccessControl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

using namespace FSpace;
using Reservation = FComJoinEvaluator::sReservation;

namespace {

// The text followed by its check value: 63 plus the byte sum, modulo 256,
// as two upper-case digits. The text must not need escaping.
std::wstring withCheck(const std::string& text)
{
    unsigned sum = 63;
    for (unsigned char c : text) {
        sum += c;
    }
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum % 256);
    return std::wstring(text.begin(), text.end()) + std::wstring(digits, digits + 2);
}

std::wstring str(const FGStr<wchar_t>& text)
{
    return text.c_str();
}

struct Case {
    const char* name;
    std::wstring text;
    bool result;
    int kind;
    std::wstring id;
    std::wstring second;
    bool moderator;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class JoinV2Read : public ::testing::TestWithParam<Case> {};

TEST_P(JoinV2Read, GivesTheRecord)
{
    const Case& c = GetParam();
    Reservation record;
    record.bModerator = true;  // must be reset by every text that gets past the first check
    record.strReservationId = L"stale";
    record.strSecondField = L"stale";
    EXPECT_EQ(FComJoinEvaluator::getJoinV2DataFromString(c.text.c_str(), record), c.result);
    EXPECT_EQ(record.iKind, c.kind);
    EXPECT_EQ(str(record.strReservationId), c.id);
    EXPECT_EQ(str(record.strSecondField), c.second);
    EXPECT_EQ(record.bModerator, c.moderator);
}

const Case kCases[] = {
    // The worked examples.
    {"SessionNumber", L"12345678E3", true, 1, L"12345678", L"", false},
    {"EscapedBlankAndModerator", L"12345678_a-20b_m122", true, 1, L"12345678", L"a b", true},
    {"Reservation", L"r4711_abA0", true, 2, L"r4711", L"ab", false},
    {"Participant", L"X0A1B2C", true, 3, L"X0A1B2C", L"", false},
    // Check values.
    {"WrongCheckValue", L"12345678E4", false, 1, L"", L"", false},
    {"LowerCaseCheckValue", L"12345678e3", true, 1, L"12345678", L"", false},
    {"OnlyACheckValue", L"00", false, 1, L"", L"", false},
    {"UpperCaseReservationFailingCheck", L"R4711_abA1", false, 2, L"", L"", false},
    {"LowerCaseParticipantTakenWhole", L"x-zz_not checked", true, 3, L"x-zz_not checked", L"", false},
    // The moderator mark is exactly M1 or m1 in field 3.
    {"UpperM1", withCheck("42_s_M1"), true, 1, L"42", L"s", true},
    {"M12", withCheck("42_s_m12"), true, 1, L"42", L"s", false},
    {"MAlone", withCheck("42_s_m"), true, 1, L"42", L"s", false},
    {"M2", withCheck("42_s_m2"), true, 1, L"42", L"s", false},
    {"FifthFieldChangesNothing", withCheck("42_s_m1_four_five"), true, 1, L"42", L"s", true},
    {"EmptySecondFieldBeforeM1", withCheck("42__m1"), true, 1, L"42", L"", true},
    {"EmptyFirstField", withCheck("_s_m1"), false, 1, L"", L"", false},
    // U+0131 counts as its low byte, the digit 1: read as "1231".
    {"WideCharacterCountsLowByte", std::wstring(L"123\u0131") + withCheck("1231").substr(4), true, 1, L"1231", L"", false},
};

INSTANTIATE_TEST_SUITE_P(Texts, JoinV2Read, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JoinV2, NullAndEmptyTextsLeaveTheRecordUntouched)
{
    for (const wchar_t* text : {static_cast<const wchar_t*>(nullptr), L"", L"\u0100rest"}) {
        Reservation record;
        record.bModerator = true;
        record.iKind = 2;
        record.strReservationId = L"r1";
        record.strSecondField = L"s";
        EXPECT_FALSE(FComJoinEvaluator::getJoinV2DataFromString(text, record));
        EXPECT_TRUE(record.bModerator);
        EXPECT_EQ(record.iKind, 2);
        EXPECT_EQ(str(record.strReservationId), L"r1");
        EXPECT_EQ(str(record.strSecondField), L"s");
    }
}

}  // namespace
