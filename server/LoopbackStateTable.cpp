/*
 * Applies a service's state texts to a key and value map. apply() cuts the text into lines and
 * hands each to applyLine(), which removes or sets one key, passing values through unescape();
 * refused lines are counted while the rest still take effect.
 */
#include "LoopbackStateTable.h"

namespace FSpace::Server {

std::wstring LoopbackStateTable::unescape(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // Both characters of a pair are consumed at once, so an escaped backslash followed by n
        // gives a backslash and an n, not a line feed. A lone backslash at the end is kept.
        if (c == L'\\' && i + 1 < text.size()) {
            const wchar_t next = text[i + 1];
            if (next == L'\\' || next == L'r' || next == L'n') {
                out.push_back(next == L'\\' ? L'\\' : next == L'r' ? L'\r' : L'\n');
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

bool LoopbackStateTable::applyLine(const std::wstring& line)
{
    if (line.empty()) {
        return false;
    }
    if (line[0] == L'-') {
        // Removing a key that is not there also counts as applied.
        m_values.erase(line.substr(1));
        return true;
    }
    const size_t equals = line.find(L'=');
    if (line[0] != L'+' || equals == std::wstring::npos) {
        return false;
    }
    std::wstring key = line.substr(1, equals - 1);
    const auto found = m_values.find(key);
    // A full table still accepts new values for keys it already holds.
    if (found == m_values.end() && m_values.size() >= MaxKeys) {
        return false;
    }
    std::wstring value = unescape(line.substr(equals + 1));
    if (found != m_values.end()) {
        found->second = std::move(value);
    } else {
        m_values.emplace(std::move(key), std::move(value));
    }
    return true;
}

bool LoopbackStateTable::apply(const std::wstring& text)
{
    // Without this an empty text would count as one refused empty line, as happens after a
    // trailing CR LF.
    if (text.empty()) {
        return true;
    }
    bool good = true;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find(L"\r\n", at);
        const std::wstring line = text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
        if (!applyLine(line)) {
            ++m_refused;
            good = false;
        }
        if (end == std::wstring::npos) {
            return good;
        }
        at = end + 2;
    }
}

}  // namespace FSpace::Server
