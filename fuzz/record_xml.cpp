// Records are read from XML that arrives from the network and from files.
// Besides not crashing, a record read from any text must write out and read
// back to the same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FEncStruct.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct Entry : F_RECORD(Entry) {
    F_MEMBER(int, iId);
    F_MEMBER(FGStr<wchar_t>, sName);
    F_MEMBER(FArrayOf<int>, ranks);
    F_RECORD_END;
};

struct Inner : F_RECORD(Inner) {
    F_MEMBER(unsigned char, iByte);
    F_MEMBER(short, iShort);
    F_MEMBER(FGStr<char>, sText);
    F_RECORD_END;
};

// Members whose text form reads back exactly.
struct Stable : F_RECORD(Stable) {
    F_MEMBER(bool, bFlag);
    F_MEMBER(signed char, iSmall);
    F_MEMBER(unsigned short, iPort);
    F_MEMBER(unsigned int, iCount);
    F_MEMBER(int, iSession);
    F_MEMBER(unsigned long long, iHuge);
    F_MEMBER(long long, iBig);
    F_MEMBER(FGStr<char>, sNarrow);
    F_MEMBER(FGStr<wchar_t>, sWide);
    F_MEMBER(FGUID, gId);
    F_MEMBER(Inner, inner);
    F_MEMBER(FArrayOf<Entry>, entries);
    F_MEMBER(FArrayOf<int>, numbers);
    F_MEMBER(FArrayOf<FGStr<wchar_t>>, names);
    F_MEMBER(FArrayOf<bool>, flags);
    F_RECORD_END;
};

// Everything else the reader knows, and what it refuses.
struct Loose : F_RECORD(Loose) {
    F_MEMBER(float, fRatio);
    F_MEMBER(double, dRatio);
    F_MEMBER(FTime, tWhen);
    F_MEMBER(char, cLetter);
    F_MEMBER(wchar_t, cWide);
    F_MEMBER(const char*, pText, "fixed");
    F_MEMBER(TFBinary<unsigned char>, bData);
    F_MEMBER(FArrayOf<double>, ratios);
    F_MEMBER(FArrayOf<FTime>, times);
    F_MEMBER(FArrayOf<FGUID>, ids);
    F_MEMBER(FArrayOf<TFBinary<unsigned char>>, blobs);
    F_RECORD_END;
};

template <class T>
std::basic_string<T> write(const TFStructuralBase<char>& record, bool omitEmpty)
{
    FMStr<T> out;
    FEncXmlTools<T>::serializeStructure(record, out, omitEmpty);
    return std::basic_string<T>(out.c_str(), static_cast<size_t>(out.length()));
}

template <class T>
void roundTrip(const T* text)
{
    Stable record;
    FEncXmlTools<T>::deserializeStructure(record, text);
    // Without the omit flag the text reads back to itself at once. With it,
    // an array whose items are all zero keeps an empty element the first
    // time, so the text settles after one more pass.
    for (const bool omitEmpty : {false, true}) {
        std::basic_string<T> text = write<T>(record, omitEmpty);
        for (int pass = 0; pass < (omitEmpty ? 2 : 1); ++pass) {
            Stable again;
            check(FEncXmlTools<T>::deserializeStructure(again, text.c_str()));
            const std::basic_string<T> next = write<T>(again, omitEmpty);
            check(next == text || (omitEmpty && pass == 0));
            text = next;
        }
    }

    Loose loose;
    try {
        FEncXmlTools<T>::deserializeStructure(loose, text);
    } catch (const FException&) {
        // "Index out of range": an empty element for a character member.
    }
    check(loose.pText.Value() == std::string("fixed"));
    FMStr<T> out;
    try {
        FEncXmlTools<T>::serializeStructure(loose, out, true);
        check(false);
    } catch (const FInvalidOperationException&) {
        // Character members cannot be written.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string narrow(reinterpret_cast<const char*>(data), size);
    roundTrip<char>(narrow.c_str());

    std::wstring wide;
    wide.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        wide.push_back(static_cast<wchar_t>(data[i]));
    }
    roundTrip<wchar_t>(wide.c_str());
    return 0;
}
