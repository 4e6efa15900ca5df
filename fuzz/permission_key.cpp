// The permission-key parser over arbitrary wide text and client ids: it
// never fails, and a parsed key, written and parsed again, comes back whole
// except for the shapes a written key cannot keep.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FComSessionPermissionManager.h"
#include "wide_text_fuzz.h"

using namespace FSpace;
using Key = FComSessionPermissionManager::PermissionKey;

namespace {

// The lengths must match before wmemcmp runs, so it never reads past the shorter text.
bool same(const FMStr<wchar_t>& a, const FMStr<wchar_t>& b)
{
    return a.length() == b.length() &&
           std::wmemcmp(a.c_str(), b.c_str(), static_cast<size_t>(a.length())) == 0;
}

bool isWord(const FMStr<wchar_t>& text, const wchar_t* word)
{
    return same(text, FMStr<wchar_t>().appendValueOf(word));
}

bool holdsHash(const FMStr<wchar_t>& text)
{
    return std::wmemchr(text.c_str(), L'#', static_cast<size_t>(text.length())) != nullptr;
}

// Parses the text once, checks the key, then parses the name its state key gives and compares the
// two results. A broken expectation aborts, while a shape that cannot survive the round trip
// returns early, after the checks on the first parse have run.
void check(const std::wstring& text, int target, int accessor)
{
    const Key first(text.c_str(), target, accessor);
    if (first.m_iTarget != target || first.m_iAccessor != accessor || (first.m_bTemplate && first.m_bDefault) ||
        holdsHash(first.m_strObject)) {
        std::abort();
    }
    const FComSessionStateKey state = first.StateKey();
    if (state.First() != accessor || state.Second() != target) {
        std::abort();
    }
    const bool flagged = first.m_bTemplate || first.m_bDefault;
    // Without a flag, an object spelled TEMPLATE or DEFAULT is not expected to come back the same,
    // so the comparison is skipped.
    if (!flagged && (isWord(first.m_strObject, L"TEMPLATE") || isWord(first.m_strObject, L"DEFAULT"))) {
        return;
    }
    // The same holds for an empty object whose permission contains a "#".
    if (!flagged && first.m_strObject.isEmpty() && holdsHash(first.m_strPermission)) {
        return;
    }
    // The state key holds the accessor first and the target second, so they are swapped back into
    // the constructor's order here.
    const Key second(state.Name().c_str(), state.Second(), state.First());
    if (!same(second.m_strObject, first.m_strObject) || !same(second.m_strPermission, first.m_strPermission) ||
        second.m_bTemplate != first.m_bTemplate || second.m_bDefault != first.m_bDefault ||
        second.m_iTarget != target || second.m_iAccessor != accessor) {
        std::abort();
    }
    // Its GUID is read only once a "#" follows the object.
    if (text.find(L'#') != std::wstring::npos && !(second.m_guidObject == first.m_guidObject)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two 4-byte ids come first, so an input of exactly 8 bytes leaves no bytes for the text.
    if (size < 8) {
        return 0;
    }
    int32_t target = 0;
    int32_t accessor = 0;
    std::memcpy(&target, data, 4);
    std::memcpy(&accessor, data + 4, 4);
    checkWideReadings(data + 8, size - 8, [&](const std::wstring& text) { check(text, target, accessor); });
    return 0;
}
