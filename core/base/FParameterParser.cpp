/*
 * Splits a comma-separated parameter text into items once, in the constructor, and then serves
 * them by index as text or number. parse finds where an item starts and ends, and
 * addSubstringToParameters replaces its escapes and stores it. For example, a,"b,c",d#e becomes
 * three items: a, then b,c and then d,e.
 */
#include "FParameterParser.h"

#include "FType.h"

namespace FSpace {

FParameterParser::FParameterParser(const FGStr<wchar_t>& text)
{
    // The list frees the items made so far when parsing throws.
    parse(text);
}

// getString and getInt32 turn false into an empty text or 0, so m_items is not indexed outside 0
// to count - 1.
bool FParameterParser::inRange(long index) const noexcept
{
    if (index < 0 || index >= m_items.getCount()) {
        f_dbg_breakpoint();
        return false;
    }
    return true;
}

FGStr<wchar_t> FParameterParser::getString(const long& index) const
{
    return inRange(index) ? m_items[index] : FGStr<wchar_t>();
}

int FParameterParser::getInt32(const long& index) const
{
    if (!inRange(index)) {
        return 0;
    }
    const FGStr<wchar_t>& item = m_items[index];
    return readInt32(item.c_str(), item.length());
}

int FParameterParser::readInt32(const wchar_t* text, long length) noexcept
{
    long i = 0;
    const bool negative = length > 0 && text[0] == L'-';
    if (negative) {
        ++i;
    }
    // Unsigned arithmetic wraps instead of overflowing: "4294967297" gives 1. Reading stops at the
    // first character that is no digit, so "-12x" gives -12 and an empty text 0.
    uint32_t value = 0;
    for (; i < length && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10u + static_cast<uint32_t>(text[i] - L'0');
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<int>(value);
}

void FParameterParser::parse(const FGStr<wchar_t>& text)
{
    // The length is taken once and every read stays below it: a per-character
    // charAt would measure the text again each time, quadratic in a long
    // parameter text from the server.
    const wchar_t* chars = text.c_str();
    const long n = text.length();
    bool inItem = false;
    bool quoted = false;
    bool escape = false;
    long start = 0;
    long i = 0;
    while (i < n) {
        const wchar_t c = chars[i];
        const bool last = i == n - 1;
        if (!inItem) {
            // A comma where an item would start stands for an empty item; as the last character it
            // has another empty one after it, so "a,," gives a and two empty items.
            if (c == L',') {
                m_items.add(FGStr<wchar_t>());
                if (last) {
                    m_items.add(FGStr<wchar_t>());
                }
                ++i;
                continue;
            }
            if (!last) {
                inItem = true;
                escape = false;
                quoted = c == L'"';
                start = quoted ? i + 1 : i;
                ++i;
                continue;
            }
            // A one-character item at the end has no further character to close it, so it is
            // stored here, with its own replacement of #.
            const wchar_t one[2] = {c == L'#' ? L',' : c, 0};
            m_items.add(FGStr<wchar_t>(one));
            break;
        }
        if (escape) {
            escape = false;
            ++i;
            continue;
        }
        // The backslash stays in the item and merely keeps the next character from ending it.
        if (c == L'\\') {
            escape = true;
            ++i;
            continue;
        }
        if (quoted) {
            if (c == L'"') {
                addSubstringToParameters(FGStr<wchar_t>(FStrToken<wchar_t>(chars + start, i - start)), true);
                inItem = false;
                // The character after the closing quote is taken as the separator.
                i += 2;
                continue;
            }
            ++i;
            continue;
        }
        if (c == L',' || last) {
            const long end = c == L',' ? i : i + 1;
            addSubstringToParameters(FGStr<wchar_t>(FStrToken<wchar_t>(chars + start, end - start)), false);
            inItem = false;
        }
        ++i;
    }
}

void FParameterParser::addSubstringToParameters(FGStr<wchar_t> item, bool quoted)
{
    const long length = item.length();
    if (!quoted) {
        item.attach(FGStr<wchar_t>::replace(item.c_str(), length, L"#", 1, L",", 1, 0));
    } else {
        item.attach(FGStr<wchar_t>::replace(item.c_str(), length, L"\\\"", 2, L"\"", 1, 0));
        // The length is read again because the first replacement may have shortened the item.
        // Inside quotes, \\\" becomes \\" and then \".
        item.attach(FGStr<wchar_t>::replace(item.c_str(), item.length(), L"\\\\", 2, L"\\", 1, 0));
    }
    m_items.add(std::move(item));
}

}  // namespace FSpace
