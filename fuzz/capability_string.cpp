// A peer's capability string, read into a capability set. Besides staying
// within the input: the set must hold what a plain reading of the same text
// gives (each name once, at its first place, with its last value), and its
// written form must read back as itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FComSessionHandshakeData.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

std::wstring written(const FComSessionHandshakeData& data)
{
    FGStr<wchar_t> text;
    check(data.getCapabilityString(text));
    return text.c_str() ? std::wstring(text.c_str()) : std::wstring();
}

// The same reading, done the obvious way.
std::vector<std::pair<std::wstring, bool>> plainReading(const std::wstring& text)
{
    std::vector<std::pair<std::wstring, bool>> out;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        const std::wstring piece = text.substr(start, end - start);
        const size_t equals = piece.find(L'=');
        if (equals != std::wstring::npos && piece.find(L'=', equals + 1) == std::wstring::npos) {
            const std::wstring name = piece.substr(0, equals);
            std::wstring value = piece.substr(equals + 1);
            if (!value.empty() && value[0] == L'"') {
                value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::wstring();
            }
            const bool truth = FComSessionHandshakeData::getBoolValue(value.c_str());
            bool found = false;
            for (auto& entry : out) {
                if (entry.first == name) {
                    entry.second = truth;
                    found = true;
                }
            }
            if (!found) {
                out.emplace_back(name, truth);
            }
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Bytes widen one to one, as texts from the wire do; a zero ends the text.
    std::wstring text;
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        text.push_back(static_cast<wchar_t>(data[i]));
    }
    FComSessionHandshakeData data1;
    check(data1.setCapabilityString(text.c_str()));

    const auto expected = plainReading(text);
    std::wstring form;
    for (const auto& [name, truth] : expected) {
        form += name + L"=" + (truth ? L"true;" : L"false;");
        check(data1.testCapability(name.c_str(), !truth) == truth);
    }
    const std::wstring out = written(data1);
    check(out == form);

    FComSessionHandshakeData reread;
    check(reread.setCapabilityString(out.c_str()));
    check(written(reread) == out);
    return 0;
}
