#pragma once

// What one session peer tells the others about itself: named boolean
// capabilities, its platform, its operating system and a redirector text.
// The capability set travels as text: name "=" value ";" for every entry.
//
// No lock of its own: the owner (the session, or a participant) serialises
// access to it.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FTypeString.h"

namespace FSpace {

class FComSessionHandshakeData {
public:
    FComSessionHandshakeData() = default;

    // A copy of the text; null or empty stores null.
    void Platform(const wchar_t* text);
    void OSDesc(const wchar_t* text);
    // The stored texts, null when unset.
    const wchar_t* Platform() const noexcept { return m_platform.str(); }
    const wchar_t* OSDesc() const noexcept { return m_osDescription.str(); }
    // Nothing sets it, so it is sent empty.
    const wchar_t* Redirector() const noexcept { return m_redirector.str(); }

    // Replaces out with name=value; for every capability in insertion order.
    bool getCapabilityString(FGStr<wchar_t>& out) const;
    // Reads name=value pairs separated by ";" in text order; pieces that are
    // not exactly one name and one value are skipped, capabilities the text
    // does not name are kept. Nothing is trimmed or unescaped; a value that
    // begins with a double quote loses its first and last character.
    bool setCapabilityString(const wchar_t* text);
    // Stores "true" or "false"; an existing name keeps its position.
    void setCapability(const wchar_t* name, bool value);
    // The stored value's truth, or fallback when the name is absent.
    bool testCapability(const wchar_t* name, bool fallback) const;

    // True only for "true" in any letter case; null, empty and anything
    // else (a leading blank, "1", "yes") are false.
    static bool getBoolValue(const wchar_t* text) noexcept;

private:
    FGStr<wchar_t> m_platform;
    FGStr<wchar_t> m_osDescription;
    FGStr<wchar_t> m_redirector;
    // Name and value in insertion order, and each name's position in it: a
    // peer's text may name tens of thousands of capabilities, and a search
    // from the first for each of them would cost the square of their number.
    std::vector<std::pair<FGStr<wchar_t>, FGStr<wchar_t>>> m_capabilities;
    // Looked up by view, so a test builds no string (a participant snapshot
    // tests one for every update).
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::wstring_view name) const noexcept { return std::hash<std::wstring_view>{}(name); }
    };
    std::unordered_map<std::wstring, size_t, NameHash, std::equal_to<>> m_positions;
};

}  // namespace FSpace
