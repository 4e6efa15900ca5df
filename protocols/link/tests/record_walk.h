/*
 * Walks records through their generic member interface, so one set of helpers serves any record
 * type. fillRecord and fillValue call each other to go down into nested records and arrays,
 * deriving each value from a running number; the two differenceOf overloads go down the same way
 * and stop at the first mismatch. A round trip fills a record, turns it into text with wireXml,
 * reads that into a second record with readXml and expects differenceOf to return an empty string.
 */
#pragma once

// Generic helpers of the record tests: fill every member of any record with
// a value that differs from its default, compare two records member by
// member, and write or read the wire form (wide XML narrowed to 8 bits).

#include <memory>
#include <stdexcept>
#include <string>

#include "FEncStruct.h"
#include "FTypeValue.h"

namespace kmo_records {

using Value = FSpace::TFValueBase<FSpace::FTypeId>;
using Record = FSpace::TFStructuralBase<char>;

// Texts that need escaping, inner blanks and bytes of a UTF-8 sequence
// (one wide unit each, as wire text is held).
inline FSpace::FGStr<wchar_t> sampleText(int k)
{
    // The units C3 and A9 are the two UTF-8 bytes of one accented letter. As each fits into 8
    // bits, wireXml narrows them without loss.
    std::wstring text = L"A<b>&\"c' \u00C3\u00A9 #" + std::to_wstring(k);
    return FSpace::FGStr<wchar_t>(text.c_str());
}

// Declared ahead because fillValue and fillRecord call each other.
inline void fillRecord(Record& record, int seed);

inline void fillValue(Value& value, int k)
{
    using namespace FSpace;
    switch (value.Type()) {
    // Flipped and not set from k, since only the opposite value is sure to differ from the
    // default. Filling the same record twice would therefore restore it.
    case FTypeBool: value.As<bool>() = !value.As<bool>(); break;
    // Stays between 60000 and 64999 for k from 0 up: within 16 unsigned bits, but too large for a
    // signed short.
    case FTypeUShort: value.As<unsigned short>() = static_cast<unsigned short>(60000 + k % 5000); break;
    // Odd k gives negative values: k = 1 gives -1000010 and k = 2 gives 2000013. The remainder
    // keeps the size below 999003005, so an int cannot overflow here, but values repeat after 1000
    // steps.
    case FTypeInt: value.As<int>() = (k % 2 ? -1 : 1) * (1000003 * (k % 1000) + 7); break;
    case FTypeDouble: value.As<double>() = -1234.5 - k; break;
    case FTypeWString: value = sampleText(k); break;
    case FTypeTime:
        // The remainders keep each part valid, with days up to 28 so that they exist in every
        // month. For k = 32 this is 5 September 2022, 08:32:44.
        value.As<FTime>() = FTime(static_cast<unsigned short>(1990 + k % 60), static_cast<unsigned char>(1 + k % 12),
                                  static_cast<unsigned char>(1 + k % 28), static_cast<unsigned char>(k % 24),
                                  static_cast<unsigned char>(k % 60), static_cast<unsigned char>((k * 7) % 60), 0);
        break;
    case FTypeGUID:
        value.As<FGUID>() = FGUID(0x10000000u + static_cast<unsigned>(k), static_cast<unsigned short>(k), 0xbeef,
                                  0x1234, 1, 2, 3, 4, 5, static_cast<unsigned char>(k));
        break;
    case FTypeStructure: fillRecord(*value.Record(), k); break;
    default:
        // The type is a combination of two flags, so it is tested here and not as a case label.
        // Two items with different seeds, 15 and 16 for k = 5, let a lost or swapped item show up.
        if (value.Type() == (FTypeStructure | FTypeArray)) {
            for (int j = 0; j < 2; ++j) {
                // The item is cloned from the array value itself and named after its record.
                // release() gives up ownership only once the item is complete.
                std::unique_ptr<Value> item(value.clone());
                fillRecord(*item->Record(), k * 3 + j);
                item->setName(item->Record()->Name());
                FValueArrayBase::ArrayAdd(value, item.release());
            }
            break;
        }
        // Fails loudly, so a member of a new type cannot stay at its default unnoticed.
        throw std::logic_error("record member of an unexpected type");
    }
}

inline void fillRecord(Record& record, int seed)
{
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        // Seed 1 gives its members 32, 33 and so on, seed 2 starts at 63. Neighbouring seeds
        // therefore overlap only in records of more than 31 members.
        fillValue(record.Member(i), seed * 31 + static_cast<int>(i) + 1);
    }
}

// Empty when equal, else the path of the first difference.
inline std::string differenceOf(const Record& a, const Record& b, const std::string& path = "");

inline std::string differenceOf(const Value& a, const Value& b, const std::string& path)
{
    using namespace FSpace;
    // Values add a dot and records a slash, so a path reads like /Outer.part/Inner.count. Array
    // items carry no index.
    const std::string here = path + "." + a.Name().c_str();
    // Checked first because the switch reads both values as the type of a.
    if (a.Type() != b.Type() || !(a.Name() == b.Name())) {
        return here + " (type or name)";
    }
    bool same = true;
    switch (a.Type()) {
    case FTypeBool: same = a.As<bool>() == b.As<bool>(); break;
    case FTypeUShort: same = a.As<unsigned short>() == b.As<unsigned short>(); break;
    case FTypeInt: same = a.As<int>() == b.As<int>(); break;
    // Exact comparison: the text form has to bring back the very same number.
    case FTypeDouble: same = a.As<double>() == b.As<double>(); break;
    case FTypeWString: same = a.As<FGStr<wchar_t>>() == b.As<FGStr<wchar_t>>(); break;
    case FTypeTime:
        same = static_cast<unsigned long long>(a.As<FTime>()) == static_cast<unsigned long long>(b.As<FTime>());
        break;
    case FTypeGUID: same = a.As<FGUID>() == b.As<FGUID>(); break;
    case FTypeStructure: return differenceOf(*a.Record(), *b.Record(), here);
    default: {
        const unsigned int count = FValueArrayBase::ArrayItemCount(a);
        // Equal counts are needed before the loop, which uses one index for both arrays.
        if (count != FValueArrayBase::ArrayItemCount(b)) {
            return here + " (item count)";
        }
        for (unsigned int i = 0; i < count; ++i) {
            const std::string item =
                differenceOf(*FValueArrayBase::ArrayItem(a, i), *FValueArrayBase::ArrayItem(b, i), here);
            if (!item.empty()) {
                return item;
            }
        }
    }
    }
    return same ? std::string() : here;
}

inline std::string differenceOf(const Record& a, const Record& b, const std::string& path)
{
    const std::string here = path + "/" + a.Name().c_str();
    if (!(a.Name() == b.Name()) || a.MemberCount() != b.MemberCount()) {
        return here + " (record name or member count)";
    }
    for (uint32_t i = 0; i < a.MemberCount(); ++i) {
        const std::string member = differenceOf(a.Member(i), b.Member(i), here);
        if (!member.empty()) {
            return member;
        }
    }
    return {};
}

// The header as it goes on the wire: wide XML, empty values left out,
// every unit narrowed to its low byte.
inline std::string wireXml(const Record& record, bool omitEmpty = true)
{
    FSpace::FMStr<wchar_t> wide;
    FSpace::FEncXmlTools<wchar_t>::serializeStructure(record, wide, omitEmpty);
    std::string narrow;
    for (long i = 0; i < wide.length(); ++i) {
        narrow.push_back(static_cast<char>(static_cast<unsigned char>(wide.c_str()[i])));
    }
    return narrow;
}

inline bool readXml(Record& record, const std::string& text)
{
    // Passed as a C string, so reading ends at the first zero byte in the text.
    return FSpace::FEncXmlTools<char>::deserializeStructure(record, text.c_str());
}

}  // namespace kmo_records
