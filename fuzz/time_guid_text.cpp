// Time, GUID and server-time texts arrive from peers and servers; the readers
// must take any bytes without crashing and leave only well-formed values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FComDateTime.h"
#include "FTypeGuid.h"
#include "FTypeTime.h"
#include "stringconversion.h"

using namespace FSpace;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inRange(const FTime& t) {
    return t.Year() >= 1600 && t.Year() <= 3000 && t.Month() >= 1 && t.Month() <= 12 && t.Day() >= 1 &&
           t.Day() <= 31 && t.Hour() <= 23 && t.Minute() <= 59 && t.Second() <= 59 && t.MilliSeconds() <= 999;
}

void timeText(const FTime& parsed) {
    // Parsing either leaves the cleared time or gives a valid one that reads back the same.
    check(parsed.isCleared() || inRange(parsed));
    const FMStr<char> text = parsed.toCString();
    check(text.length() == 19);
    if (!parsed.isCleared()) {
        const FTime back(text.c_str());
        check(static_cast<unsigned long long>(back) == static_cast<unsigned long long>(parsed));
        check(back - parsed == 0);
    }
}

void guidText(const FGUID& g) {
    const FGStr<char> text = g.toCString();
    check(text.length() == 38);
    const FGUID back{FStrToken<char>(text.str())};
    check(back == g);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string narrow(reinterpret_cast<const char*>(data), size);
    // Every byte as one wide unit, as platform text is held in the core.
    std::wstring widened(narrow.begin(), narrow.end());
    for (wchar_t& c : widened) c = static_cast<wchar_t>(static_cast<unsigned char>(c));
    // The raw bytes as 4-byte units too, so units above 255 reach the wide readers.
    std::vector<wchar_t> units(size / sizeof(wchar_t) + 1, 0);
    std::memcpy(units.data(), data, size / sizeof(wchar_t) * sizeof(wchar_t));

    timeText(FTime(narrow.c_str()));
    timeText(FTime(widened.c_str()));
    timeText(FTime(units.data()));

    guidText(FGUID(FStrToken<char>(narrow.data(), static_cast<long>(narrow.size()))));
    guidText(FGUID(FStrToken<wchar_t>(widened.data(), static_cast<long>(widened.size()))));
    guidText(FGUID(FStrToken<wchar_t>(units.data(), static_cast<long>(size / sizeof(wchar_t)))));

    for (const wchar_t* text : {widened.c_str(), static_cast<const wchar_t*>(units.data())}) {
        FTime out;
        if (FTimeGUIController::ServerTimeToDisplayTimeUTC(text, out))
            check(inRange(out));
        else
            check(out.isCleared());
    }

    // Platform text: valid UTF-8 survives the round trip up to its first NUL.
    const FGStr<wchar_t> core = FWStringFromNSString(narrow);
    if (!core.isEmpty()) {
        const auto back = NSStringFromFWString(core);
        check(back.has_value() && *back == narrow.substr(0, narrow.find('\0')));
    }
    return 0;
}
