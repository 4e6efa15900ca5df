// The state reports' memory and their differences: only what changed since
// the last report of a group goes to the server.

#include "KmoHostService.h"
#include "KmoStateReport.h"

#include <cwchar>
#include <vector>

#include "FAppSuiteConfig.h"

namespace FSpace {

namespace {

// Maps just A to Z and leaves other characters alone, so the result does not depend on the locale.
wchar_t stateLowerAscii(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Whether key begins with the (already lowered) prefix, A to Z without case.
bool keyUnderPrefix(const FGStr<wchar_t>& key, const std::vector<wchar_t>& lowered)
{
    // An empty prefix has length 0 and matches every key; a key shorter than the prefix matches
    // none.
    const long n = static_cast<long>(lowered.size());
    if (key.length() < n) {
        return false;
    }
    const wchar_t* text = key.c_str();
    for (long i = 0; i < n; ++i) {
        if (stateLowerAscii(text[i]) != lowered[static_cast<size_t>(i)]) {
            return false;
        }
    }
    return true;
}

bool sameStateText(const FGStr<wchar_t>& a, const FGStr<wchar_t>& b)
{
    // Values are compared exactly, case included, unlike the prefix test on keys.
    return std::wcscmp(a.c_str(), b.c_str()) == 0;
}

void appendStateLine(FMStr<wchar_t>& text, wchar_t mark, const FGStr<wchar_t>& key)
{
    // The line break goes before each line but the first, so the text has none at its end and
    // stays empty when nothing has changed.
    if (!text.isEmpty()) {
        text.append(L"\r\n", 2);
    }
    text.append(&mark, 1);
    text.append(key.c_str(), key.length());
}

}  // namespace

// Keeps a value on one line, since line breaks separate the entries of a report. A value of a,
// line feed, b becomes a, backslash, n, b; a backslash is doubled so that the two cases can be
// told apart.
FMStr<wchar_t> cppStrEncode(const wchar_t* text)
{
    const long n = FStrLength(text);
    // Each character becomes two at most, so this room, with one more for the end, is enough.
    FMStr<wchar_t> out(2 * n + 1);
    for (long i = 0; i < n; ++i) {
        switch (text[i]) {
        case L'\\':
            out.append(L"\\\\", 2);
            break;
        case L'\r':
            out.append(L"\\r", 2);
            break;
        case L'\n':
            out.append(L"\\n", 2);
            break;
        default:
            out.append(text + i, 1);
            break;
        }
    }
    return out;
}

// Brings the memory up to the new values and returns the difference. If "Session[2].ID" has gone
// and "Session[1].Type" is now "Kalmo", the result is "-Session[2].ID", a line break and
// "+Session[1].Type=Kalmo". Keys in memory outside the prefix are not removed.
FMStr<wchar_t> takeStateReport(KmoStateValues& memory, const wchar_t* prefix, const KmoStateValues& values)
{
    std::vector<wchar_t> lowered;
    for (long i = 0, n = FStrLength(prefix); i < n; ++i) {
        lowered.push_back(stateLowerAscii(prefix[i]));
    }
    FMStr<wchar_t> text;
    // Removals first, in the memory's order.
    for (long i = 0; i < memory.getCount();) {
        const FGStr<wchar_t>& key = memory[i].key;
        long found = -1;
        if (keyUnderPrefix(key, lowered) && !values.contains(key, found)) {
            // The key is a reference into the memory, so its line must be written before the entry
            // is removed. The index stays where it is, because the next entry moves into the gap.
            appendStateLine(text, L'-', key);
            memory.il_removeAt(i);
            continue;
        }
        ++i;
    }
    for (const auto& value : values) {
        long at = -1;
        if (memory.contains(value.key, at)) {
            if (sameStateText(memory[at].value, value.value)) {
                continue;
            }
            memory[at].value = value.value;
        } else {
            memory.add(value.key, value.value);
        }
        appendStateLine(text, L'+', value.key);
        text.append(L"=", 1);
        // The memory holds the plain value and only the sent text is escaped, so later comparisons
        // work on plain values.
        const FMStr<wchar_t> escaped = cppStrEncode(value.value.c_str());
        text.append(escaped.c_str(), escaped.length());
    }
    return text;
}

void KmoHostService::partialUpdateServiceStates(const wchar_t* prefix, const KmoStateValues& values)
{
    FMStr<wchar_t> text;
    {
        // The difference is taken and the memory updated in one locked step, and sending happens
        // after the lock is released. If the server refuses the report, onUpdateServiceState
        // empties the memory.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        text = takeStateReport(m_mapReportedStates, prefix, values);
    }
    if (!text.isEmpty()) {
        sendCurrentState(text.c_str());
    }
}

void KmoHostService::sendCurrentState(const wchar_t* stateData)
{
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        // Partial states go out only once a good reply has set this flag; until then the call
        // returns without sending.
        if (!m_bStateReportActive) {
            return;
        }
    }
    // Read afresh for each report, so every partial state carries the error text that is current
    // at that moment.
    FGStr<wchar_t> updateError;
    m_platform.preferences().getData(L"AutoupdateError", updateError);
    updateServiceState(serviceGuid(), true, stateData, updateError.c_str());
}

}  // namespace FSpace
