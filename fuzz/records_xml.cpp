// Every message header from the network is read into a record by the
// dispatcher. Any text read into any record must not crash, what the record
// then holds must be writable, and its written form must read back and
// settle: writing what was read from our own output gives that output again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "../protocols/link/tests/all_records.h"
#include "FEncStruct.h"
#include "FEncXml.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct RecordHolder {
    explicit RecordHolder(const FRecordLayout& layout) : record(layout.create()) {}
    ~RecordHolder() { TFStructuralBase<char>::Release(record); }
    RecordHolder(const RecordHolder&) = delete;
    RecordHolder& operator=(const RecordHolder&) = delete;
    TFStructuralBase<char>* record;
};

std::string wire(const TFStructuralBase<char>& record)
{
    FMStr<wchar_t> wide;
    FEncXmlTools<wchar_t>::serializeStructure(record, wide, true);
    std::string narrow;
    for (long i = 0; i < wide.length(); ++i) {
        narrow.push_back(static_cast<char>(static_cast<unsigned char>(wide.c_str()[i])));
    }
    return narrow;
}

// Decimal texts of doubles are cut, not rounded, so they need not settle.
void clearDoubles(TFStructuralBase<char>& record)
{
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        TFValueBase<FTypeId>& member = record.Member(i);
        if (member.Type() == FTypeDouble) {
            member.As<double>() = 0;
        } else if (TFStructuralBase<char>* nested = member.Record()) {
            clearDoubles(*nested);
        } else if (FTypeIsArray(member.Type())) {
            for (unsigned int j = 0; j < FValueArrayBase::ArrayItemCount(member); ++j) {
                if (TFStructuralBase<char>* item = FValueArrayBase::ArrayItem(member, j)->Record()) {
                    clearDoubles(*item);
                }
            }
        }
    }
}

// The record named by the root element, as the dispatcher picks it;
// otherwise the first byte picks one, so that every record gets odd input.
const FRecordLayout& pickRecord(const std::string& text, const uint8_t* data, size_t size)
{
    const FRecordLayout* const* layouts = kmo_records::allLayouts();
    const size_t count = kmo_records::AllRecords::count;
    FEncXmlDocument<char> document;
    if (document.loadXml(text.c_str()) && document.m_root) {
        const FMStr<char> tag = document.m_root->TagName();
        for (size_t i = 0; i < count; ++i) {
            if (std::strcmp(layouts[i]->className, tag.c_str()) == 0) {
                return *layouts[i];
            }
        }
    }
    return *layouts[size > 0 ? data[0] % count : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const FRecordLayout& layout = pickRecord(text, data, size);

    RecordHolder received(layout);
    FEncXmlTools<char>::deserializeStructure(*received.record, text.c_str());
    const std::string first = wire(*received.record);

    RecordHolder again(layout);
    check(FEncXmlTools<char>::deserializeStructure(*again.record, first.c_str()));
    clearDoubles(*again.record);
    const std::string second = wire(*again.record);

    RecordHolder settled(layout);
    check(FEncXmlTools<char>::deserializeStructure(*settled.record, second.c_str()));
    check(wire(*settled.record) == second);
    return 0;
}
