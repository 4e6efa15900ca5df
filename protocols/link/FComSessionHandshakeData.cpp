/*
 * Keeps a peer's capabilities and converts them to and from their text form. Entries live in a
 * vector in insertion order, and a map gives each name's index in it; lookups go through the map
 * into the vector, so both must change together. Parsed pairs pass through setCapability(), which
 * makes the last of several equal names win, in the place of the first.
 */
#include "FComSessionHandshakeData.h"

namespace FSpace {

void FComSessionHandshakeData::Platform(const wchar_t* text) { m_platform = text; }

void FComSessionHandshakeData::OSDesc(const wchar_t* text) { m_osDescription = text; }

bool FComSessionHandshakeData::getCapabilityString(FGStr<wchar_t>& out) const
{
    FMStr<wchar_t> text;
    for (const auto& [name, value] : m_capabilities) {
        text.appendValueOf(name.c_str());
        text.append(L"=", 1);
        text.appendValueOf(value.c_str());
        text.append(L";", 1);
    }
    out = FStrToken<wchar_t>(text.c_str(), text.length());
    return true;
}

bool FComSessionHandshakeData::setCapabilityString(const wchar_t* text)
{
    if (!text || !*text) {
        return true;
    }
    // One pass over the text: peers send these strings, so no piece lists
    // are built whose cost grows with the square of the length.
    const wchar_t* piece = text;
    for (;;) {
        const wchar_t* end = piece;
        const wchar_t* equals = nullptr;
        long equalsCount = 0;
        for (; *end && *end != L';'; ++end) {
            if (*end == L'=') {
                equals = equals ? equals : end;
                ++equalsCount;
            }
        }
        // From a=true;b;c=1=2;d="TRUE" only a and d are stored, both as true: b has no equals sign
        // and c has two.
        if (equalsCount == 1) {
            const FGStr<wchar_t> name(FStrToken<wchar_t>(piece, equals - piece));
            const wchar_t* value = equals + 1;
            long valueLength = end - value;
            if (valueLength > 0 && *value == L'"') {
                // The first and the last character go, whatever the last one is.
                ++value;
                // A quoted "true" goes from six characters to four. A lone quote becomes empty,
                // which counts as false.
                valueLength = valueLength >= 2 ? valueLength - 2 : 0;
            }
            const FGStr<wchar_t> stripped(FStrToken<wchar_t>(value, valueLength));
            setCapability(name.c_str(), getBoolValue(stripped.c_str()));
        }
        if (!*end) {
            break;
        }
        piece = end + 1;
    }
    return true;
}

void FComSessionHandshakeData::setCapability(const wchar_t* name, bool value)
{
    FGStr<wchar_t> text(value ? L"true" : L"false");
    // A null name and an empty one are the same name.
    const auto [at, added] = m_positions.try_emplace(std::wstring(name ? name : L""), m_capabilities.size());
    if (!added) {
        m_capabilities[at->second].second = std::move(text);
        return;
    }
    // The map already holds the new index. If the append fails, the entry must go, or it would
    // point past the end of the vector.
    try {
        m_capabilities.emplace_back(FGStr<wchar_t>(name), std::move(text));
    } catch (...) {
        m_positions.erase(at);
        throw;
    }
}

bool FComSessionHandshakeData::testCapability(const wchar_t* name, bool fallback) const
{
    const auto at = m_positions.find(std::wstring_view(name ? name : L""));
    if (at == m_positions.end()) {
        return fallback;
    }
    return getBoolValue(m_capabilities[at->second].second.c_str());
}

bool FComSessionHandshakeData::getBoolValue(const wchar_t* text) noexcept
{
    if (!text) {
        return false;
    }
    static const wchar_t word[] = L"true";
    // A shorter text stops at its terminator, which matches no letter, so nothing behind it is
    // read.
    for (int i = 0; i < 4; ++i) {
        wchar_t c = text[i];
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return text[4] == 0;
}

}  // namespace FSpace
