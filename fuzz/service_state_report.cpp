// The state reports' differences over arbitrary reports: each report's
// text, applied by the loopback server's table, must give back the memory
// of reported values, and the memory must hold the report's values and no
// other key under its prefix. Keys hold no "=", CR or LF (no key the
// service makes does); values hold anything but a zero.
//
// An input is a run of reports: a prefix (pieces and letters), a count,
// then per value a key and a value, each a length byte and its bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "KmoStateReport.h"
#include "LoopbackStateTable.h"
#include "input_reader.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

const char* const PrefixPieces[] = {"session", "Session[", "MEM-status-total", "mem-", "rdp-enabled", "RDP", "-", "+"};

std::wstring keyText(Reader& in)
{
    const size_t length = in.byte() % 24;
    std::wstring key;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = in.byte();
        if (c == 0 || c == '=' || c == '\r' || c == '\n') {
            key.push_back(L'A' + c % 26);
        } else {
            key.push_back(static_cast<wchar_t>(c));
        }
    }
    return key;
}

std::wstring valueText(Reader& in)
{
    const size_t length = in.byte() % 32;
    std::wstring value;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = in.byte();
        value.push_back(c == 0 ? L'\\' : static_cast<wchar_t>(c));
    }
    return value;
}

bool underPrefix(const std::wstring& key, const std::wstring& prefix)
{
    if (key.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
        if (lower(key[i]) != lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    KmoStateValues memory;
    LoopbackStateTable table;
    for (int report = 0; report < 64 && in.left() > 0; ++report) {
        const std::string narrow = joinedText(in, PrefixPieces, 4, 64, 'a');
        const std::wstring prefix(narrow.begin(), narrow.end());
        KmoStateValues values;
        std::map<std::wstring, std::wstring> given;
        const int count = in.byte() % 12;
        for (int i = 0; i < count; ++i) {
            const std::wstring key = keyText(in);
            const std::wstring value = valueText(in);
            values.add(FGStr<wchar_t>(key.c_str()), FGStr<wchar_t>(value.c_str()));
            given[key] = value;
        }
        const FMStr<wchar_t> text = takeStateReport(memory, prefix.c_str(), values);
        fuzzCheck(table.apply(text.c_str()));

        std::map<std::wstring, std::wstring> remembered;
        for (const auto& pair : memory) {
            remembered[pair.key.c_str()] = pair.value.c_str();
        }
        fuzzCheck(remembered.size() == static_cast<size_t>(memory.getCount()));
        fuzzCheck(table.values() == remembered);
        for (const auto& [key, value] : given) {
            const auto found = remembered.find(key);
            fuzzCheck(found != remembered.end() && found->second == value);
        }
        for (const auto& [key, value] : remembered) {
            fuzzCheck(!underPrefix(key, prefix) || given.count(key) == 1);
        }
    }
    return 0;
}
