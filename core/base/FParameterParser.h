#pragma once

// The comma-separated parameter list of a server command: items by position,
// optionally in double quotes, "#" standing for a comma in unquoted items.

#include "FTypeContainer.h"
#include "FTypeString.h"

namespace FSpace {

// Takes the text apart once, in its constructor; afterwards read-only and
// safe to read from several threads.
class FParameterParser {
public:
    explicit FParameterParser(const FGStr<wchar_t>& text);
    virtual ~FParameterParser() = default;

    long getNumberOfParameters() const noexcept { return m_items.getCount(); }
    // An empty text for an index out of range.
    FGStr<wchar_t> getString(const long& index) const;
    // Optional "-", then the leading digits, wrapping in 32 bits; 0 for no
    // digits or an index out of range.
    int getInt32(const long& index) const;

    // Decimal reading shared with the command dispatcher: optional "-" then
    // the leading digits of the first length units, accumulated unsigned and
    // negated afterwards so the wrap never overflows a signed number.
    static int readInt32(const wchar_t* text, long length) noexcept;

protected:
    void parse(const FGStr<wchar_t>& text);
    void addSubstringToParameters(FGStr<wchar_t> item, bool quoted);

private:
    bool inRange(long index) const noexcept;

    FList<FGStr<wchar_t>> m_items;
};

}  // namespace FSpace
