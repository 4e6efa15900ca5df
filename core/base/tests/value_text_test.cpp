/*
 * Checks how typed values turn into narrow and wide text and how they are built back from wide
 * text. Two tables carry most cases: kTextCases pairs a factory with both expected texts, and
 * kFromText pairs an input text with the expected type, size and wide text of the result. Separate
 * tests cover records, arrays, binary content, long fractions and a round trip, where one table
 * row would not be enough.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FTypeValue.h"
#include "value_records.h"

using namespace FSpace;

namespace {

using Value = TFValueBase<FTypeId>;
using ValuePtr = std::unique_ptr<Value>;

// Building a std::string from c_str() copies up to the first zero character, so a text made of one
// zero character compares equal to an empty one.
std::string narrowText(const Value& value) { return value.toCString().c_str(); }
std::wstring wideText(const Value& value) { return value.toWString().c_str(); }

template <class T, FTypeId id>
FValue<T, id> make(const T& content)
{
    FValue<T, id> value;
    value = content;
    return value;
}

// Both texts are stated because they can differ: the narrow form of U+263A is the low byte 0x3A, a
// colon, and that of U+0100 is a zero byte, which ends the text at once.
struct TextCase {
    const char* label;
    // A factory and not a value, so each value is created while its case runs and a failure falls
    // under that case's trace.
    std::function<ValuePtr()> make;
    std::string narrow;
    std::wstring wide;
};

// T picks the type id through FTypeIdOf, so a row needs an explicit T where the literal alone
// would deduce another type, as with 200 for unsigned char. The content is captured by copy; for C
// strings that copies only the pointer, so the characters must outlive the table, as literals do.
template <class T>
std::function<ValuePtr()> typed(T content)
{
    return [content] {
        auto* value = new FValue<T, FTypeIdOf<T>::value>();
        *value = content;
        return ValuePtr(value);
    };
}

std::function<ValuePtr()> bytes(std::vector<unsigned char> data)
{
    // For an empty vector data() may be null, so assign must cope with that pointer when the count
    // is 0.
    return [data] {
        ValuePtr value(Value::createType(FTypeBinary));
        value->As<TFBinary<unsigned char>>().assign(data.data(), static_cast<long>(data.size()));
        return value;
    };
}

std::function<ValuePtr()> created(FTypeId type)
{
    // No text is passed here. FTypeNone yields a value this way, while the same type with a text
    // gives null, as a later test shows.
    return [type] { return ValuePtr(Value::createType(type)); };
}

// Some rows fix a format detail. The pointer 0x1234 is shown byte by byte as it lies in memory,
// lowest first, hence 3412 and six zero bytes. In the GUID 43677 is 0xAA9D but appears as 9daa,
// with its bytes swapped, while 1596 appears plainly as 063c. The time drops its 789 milliseconds.
// The char 0xE9 widens to 0xE9 without sign extension. The lowest long long is written as a
// subtraction because 9223372036854775808 does not fit the type.
const TextCase kTextCases[] = {
    {"bool true", typed(true), "1", L"1"},
    {"bool false", typed(false), "0", L"0"},
    {"unsigned char", typed<unsigned char>(200), "200", L"200"},
    {"signed char", typed<signed char>(-128), "-128", L"-128"},
    {"unsigned short", typed<unsigned short>(65535), "65535", L"65535"},
    {"short", typed<short>(-32768), "-32768", L"-32768"},
    {"unsigned int", typed(4294967295u), "4294967295", L"4294967295"},
    {"int", typed(-42), "-42", L"-42"},
    {"int zero", typed(0), "0", L"0"},
    {"unsigned long long", typed(18446744073709551615ull), "18446744073709551615", L"18446744073709551615"},
    {"long long", typed(-9223372036854775807LL - 1), "-9223372036854775808", L"-9223372036854775808"},
    {"float", typed(0.5f), "0.5", L"0.5"},
    {"double", typed(-2.5), "-2.5", L"-2.5"},
    {"char", typed('a'), "a", L"a"},
    {"char 0", typed('\0'), "", L""},
    {"char above 127", typed(static_cast<char>(0xE9)), "\xE9", L"\xE9"},
    {"wchar_t U+263A", typed(L'\x263A'), ":", L"\x263A"},
    {"wchar_t U+0100", typed(L'\x100'), "", L"\x100"},
    {"C string", typed<const char*>("ab\xE9"), "ab\xE9", L"ab\xE9"},
    {"null C string", typed<const char*>(nullptr), "", L""},
    {"wide C string", typed<const wchar_t*>(L"x\x263Ay"), "x:y", L"x\x263Ay"},
    {"string", typed(FGStr<char>("text")), "text", L"text"},
    {"wide string", typed(FGStr<wchar_t>(L"\x263A!")), ":!", L"\x263A!"},
    {"binary", bytes({0x00, 0xAB}), "00ab", L"00ab"},
    {"binary empty", bytes({}), "", L""},
    {"time", typed(FTime(2024, 2, 3, 4, 5, 6, 789)), "2024-02-03T04:05:06", L"2024-02-03T04:05:06"},
    {"GUID", typed(FGUID(0xa438add2, 1596, 19775, 43677, 175, 183, 240, 89, 92, 211)),
     "{a438add2-063c-4d3f-9daa-afb7f0595cd3}", L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}"},
    {"pointer", typed(reinterpret_cast<void*>(0x1234)), "3412000000000000", L"3412000000000000"},
    {"object", created(FTypeObject), "", L""},
    {"empty value", created(FTypeNone), "", L""},
    {"array", [] { return ValuePtr(new FValueArrayBase(FTypeInt)); }, "", L""},
    {"bitfield", typed(FBITFIELD()), "", L""},
};

TEST(ValueText, NarrowAndWideTextOfEveryType)
{
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.label);
        // Both texts are taken from one value, so a narrow conversion that changed the content
        // would show up in the wide text.
        const ValuePtr value = c.make();
        EXPECT_EQ(narrowText(*value), c.narrow);
        EXPECT_EQ(wideText(*value), c.wide);
    }
}

TEST(ValueText, ArrayWithItemsHasNoText)
{
    FValueArray<int, FTypeInt> numbers("numbers");
    // With an item present, the empty text cannot be put down to an empty array.
    numbers.ArrayAdd(1);
    EXPECT_EQ(narrowText(numbers), "");
    EXPECT_EQ(wideText(numbers), L"");
}

TEST(ValueText, RecordFormIsWideOnly)
{
    FValue<Structs::SessionConnectedBase, FTypeStructure> value;
    value->iSession = 5;
    value->iSessionKey = 6;
    value->iClientId = 7;
    // The wide form is the record's name, then each member as name[value]; in braces.
    EXPECT_EQ(wideText(value), L"SessionConnectedBase{iSession[5];iSessionKey[6];iClientId[7];}");
    EXPECT_EQ(narrowText(value), "");
}

TEST(ValueText, RecordFormNestsRecordsAndLeavesArraysEmpty)
{
    FValue<Structs::Session, FTypeStructure> value;
    // Only these two members are set; the 42 and Weekly expected below come with the new record. A
    // nested record is headed by its member name, connected, and not by its type name. ranks holds
    // a 9 and still prints as empty brackets.
    value->connected->iClientId = 3;
    value->ranks.ArrayAdd(9);
    EXPECT_EQ(wideText(value), L"Session{iSessionId[42];sTopic[Weekly];"
                               L"connected[connected{iSession[0];iSessionKey[0];iClientId[3];}];"
                               L"clients[];ranks[];}");
}

TEST(ValueText, MemberWithoutNameAndNothingEscaped)
{
    FValue<Structs::Client, FTypeStructure> value;
    value->iClientId.setName("");
    // The content holds the format's own delimiters and they come out unchanged, so record text
    // cannot be split reliably at brackets or semicolons.
    value->sName = L"a[b];c{}";
    EXPECT_EQ(wideText(value), L"Client{[0];sName[a[b];c{}];bPresenter[0];}");
}

struct FromTextCase {
    const char* label;
    FTypeId type;
    const wchar_t* text;
    // Differs from type where a borrowed C string is asked for: the result is then an owning
    // string type.
    FTypeId resultType;
    uint32_t size;
    std::wstring wide;  // the result's own wide text
};

// Integers keep only the low bits of their width: 300 - 256 is 44, -129 + 256 is 127, and 65536
// and 2 to the power of 64 become 0. Parsing stops at the first character that does not fit, so a
// text with no usable start gives 0. For bool any non-empty text counts as true, even "0" and
// "false". Narrow characters take the low byte, so 0x141 becomes 0x41, the letter A. The time row
// keeps 30 February, so the day is not checked against the month. The wchar row expects a
// four-byte wchar_t.
const FromTextCase kFromText[] = {
    {"int negative", FTypeInt, L"-42", FTypeInt, 4, L"-42"},
    {"unsigned takes no sign", FTypeUInt, L"-42", FTypeUInt, 4, L"0"},
    {"int stops at a letter", FTypeInt, L"12ab", FTypeInt, 4, L"12"},
    {"no leading digit", FTypeInt, L"x12", FTypeInt, 4, L"0"},
    {"minus elsewhere ends", FTypeInt, L"4-2", FTypeInt, 4, L"4"},
    {"unsigned char wraps", FTypeUChar, L"300", FTypeUChar, 1, L"44"},
    {"signed char wraps", FTypeSChar, L"-129", FTypeSChar, 1, L"127"},
    {"unsigned short", FTypeUShort, L"65536", FTypeUShort, 2, L"0"},
    {"short", FTypeShort, L"-32768", FTypeShort, 2, L"-32768"},
    {"unsigned 64", FTypeUInt64, L"18446744073709551616", FTypeUInt64, 8, L"0"},
    {"signed 64", FTypeInt64, L"-9223372036854775808", FTypeInt64, 8, L"-9223372036854775808"},
    {"bool false text", FTypeBool, L"false", FTypeBool, 1, L"1"},
    {"bool zero text", FTypeBool, L"0", FTypeBool, 1, L"1"},
    {"bool empty", FTypeBool, L"", FTypeBool, 1, L"0"},
    {"bool null", FTypeBool, nullptr, FTypeBool, 1, L"0"},
    {"double negative", FTypeDouble, L"-1.25", FTypeDouble, 8, L"-1.25"},
    {"double leading point", FTypeDouble, L".5", FTypeDouble, 8, L"0.5"},
    {"double trailing point", FTypeDouble, L"3.", FTypeDouble, 8, L"3"},
    {"float", FTypeFloat, L"0.5", FTypeFloat, 4, L"0.5"},
    {"char low byte", FTypeChar, L"\x141z", FTypeChar, 1, L"A"},
    {"char empty", FTypeChar, L"", FTypeChar, 1, L""},
    {"wchar", FTypeWChar, L"\x263Az", FTypeWChar, 4, L"\x263A"},
    {"C string becomes string", FTypeCString, L"ab", FTypeString, 8, L"ab"},
    {"string low bytes", FTypeString, L"a\x1E9", FTypeString, 8, L"a\xE9"},
    {"wide C string becomes wide string", FTypeWCString, L"x\x263A", FTypeWString, 8, L"x\x263A"},
    {"empty wide string", FTypeWString, L"", FTypeWString, 8, L""},
    {"time", FTypeTime, L"2024-02-30T10:20:30.456Z", FTypeTime, 10, L"2024-02-30T10:20:30"},
    {"GUID", FTypeGUID, L"{84C6EC26-9E3F-4ef5-A37F-69F6A92A645A}", FTypeGUID, 16,
     L"{84c6ec26-9e3f-4ef5-a37f-69f6a92a645a}"},
    {"object ignores text", FTypeObject, L"anything", FTypeObject, 16, L""},
    {"pointer ignores text", FTypePointer, L"1234", FTypePointer, 8, L"0000000000000000"},
};

TEST(ValueFromText, EachType)
{
    for (const FromTextCase& c : kFromText) {
        SCOPED_TRACE(c.label);
        const ValuePtr value(Value::createType(c.type, c.text));
        // An assertion and not an expectation, because the lines below dereference the value.
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->Type(), c.resultType);
        EXPECT_EQ(value->Size(), c.size);
        EXPECT_TRUE(value->Name().isEmpty());
        EXPECT_EQ(wideText(*value), c.wide);
    }
}

TEST(ValueFromText, TypesWithoutTextGiveNull)
{
    // The list mixes known types that cannot be read from text, an array flag combined with a
    // readable type, and a number cast to the enum; each has to give null and not a default value.
    for (FTypeId type : {FTypeStructure, FTypeBitfield, FTypeBlock, FTypeNone, FTypeInt | FTypeArray,
                         static_cast<FTypeId>(0x400)}) {
        SCOPED_TRACE(static_cast<uint32_t>(type));
        EXPECT_EQ(Value::createType(type, L"1"), nullptr);
    }
}

TEST(ValueFromText, BinaryOwnsLowBytesAndATerminator)
{
    const ValuePtr value(Value::createType(FTypeBinary, L"ab"));
    const auto& data = value->As<TFBinary<unsigned char>>();
    // Two characters give three bytes, the last being the terminator. The assertion guards the
    // indexing below.
    ASSERT_EQ(data.Size(), 3);
    EXPECT_EQ(data.Data()[0], 0x61);
    EXPECT_EQ(data.Data()[1], 0x62);
    EXPECT_EQ(data.Data()[2], 0x00);
    EXPECT_TRUE(data.OwnsData());
    // This is the size the value reports for itself, not the three bytes of content.
    EXPECT_EQ(value->Size(), 24u);
}

TEST(ValueFromText, FractionDigitsEachWeighTheirPlace)
{
    const ValuePtr value(Value::createType(FTypeDouble, L"0.123456789012"));
    EXPECT_NEAR(value->As<double>(), 0.123456789012, 1e-15);
    // Read as one integer these digits would be about 1.1e20, more than 64 bits hold, so the
    // result is right only if the digits are not gathered that way.
    const ValuePtr many(Value::createType(FTypeDouble, L"1.10000000000000008881"));
    EXPECT_DOUBLE_EQ(many->As<double>(), 1.1);
    // A long run of digits cannot overflow anything.
    const std::wstring longText = L"7." + std::wstring(5000, L'9');
    // 7 followed by 5000 nines rounds to 8. A divisor of 10 to the power of 5000 would be infinite
    // in a double.
    const ValuePtr longer(Value::createType(FTypeDouble, longText.c_str()));
    EXPECT_NEAR(longer->As<double>(), 8.0, 1e-9);
}

TEST(ValueFromText, RoundTripOfTextOfEachNumber)
{
    const FValue<long long, FTypeInt64> big = make<long long, FTypeInt64>(-1234567890123LL);
    // The number's own wide text is the input here, so writing and reading have to agree on sign
    // and digits beyond 32 bits.
    const ValuePtr back(Value::createType(FTypeInt64, big.toWString().c_str()));
    EXPECT_EQ(back->As<long long>(), -1234567890123LL);
}

}  // namespace
