// Bytes from the background service: the element cutter must find the same
// elements however the bytes are split into reads, stay within its bound,
// and every element it hands on must be taken apart without harm, its
// "SubProcessSessions" list included.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KRSCtrl.h"
#include "KRSMessage.h"
#include "KmoHostServiceCtrl.h"

using namespace FSpace;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

std::vector<std::string> cut(const uint8_t* data, size_t size, size_t step)
{
    KRSElementCutter cutter;
    std::vector<std::string> out;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        cutter.append(data + at, static_cast<long>(n),
                      [&](const char* element, long length) { out.emplace_back(element, static_cast<size_t>(length)); });
        check(cutter.pending() < KRSElementCutter::MaxPending);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const size_t step = 1 + data[0] % 64;
    ++data;
    --size;
    const std::vector<std::string> whole = cut(data, size, size == 0 ? 1 : size);
    const std::vector<std::string> pieces = cut(data, size, step);
    // The same elements whatever the reads, as long as nothing was dropped.
    if (size < static_cast<size_t>(KRSElementCutter::MaxPending)) {
        check(whole == pieces);
    }
    for (const std::string& text : whole) {
        check(!text.empty() && text.front() == '<' && text.back() == '>');
        KRSElement element;
        KRSElement lastWins;
        const bool loaded = element.load(text.data(), static_cast<long>(text.size()));
        // The service's reading differs only in which value a repeated name keeps.
        check(lastWins.load(text.data(), static_cast<long>(text.size()), KRSElement::Repeated::Last) == loaded);
        if (!loaded) {
            continue;
        }
        check(lastWins.name == element.name && lastWins.attributes.size() == element.attributes.size());
        (void)element.number(KRSCtrl::Attr_RequestData);
        _KRServiceInfo info;
        FGStr<wchar_t> sessions;
        sessions.appendValueOf(element.attribute(KRSCtrl::Attr_SubProcessSessions).c_str());
        KmoHostServiceCtrl::parseSubProcessSessions(info, sessions, 777);
        check(info.subProcessRunning || info.subProcessUser.isEmpty());
    }
    return 0;
}
