/*
 * Finds link ranges in one pass from left to right. At each word boundary chatLinks tries the
 * schemes, extends a match over link bytes, then gives back punctuation at its end.
 * isChatLinkScheme tests the same scheme list, so both functions agree on what a link may start
 * with.
 */
#include "ChatLinks.h"

#include <algorithm>
#include <array>

namespace FSpace::Client {

namespace {

constexpr std::array<std::string_view, 3> kSchemes{"https://", "http://", "mailto:"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Only text is lowered, so prefix must already be in lower case, as the entries of kSchemes are.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i])
            return false;
    return true;
}

// A scheme inside a word ("xhttp://") starts no link.
bool isWordByte(unsigned char c)
{
    // Setting bit 0x20 folds capitals onto small letters. Bytes from 0x80 belong to multi-byte
    // UTF-8 characters and count as word parts.
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c >= 0x80;
}

// Printable ASCII that may stand in a link; markup and quote characters end it.
bool isLinkByte(unsigned char c)
{
    return c > 0x20 && c < 0x7f && c != '<' && c != '>' && c != '"' && c != '\\' && c != '`' && c != '{' &&
           c != '}' && c != '|' && c != '^';
}

// Punctuation that ends a sentence rather than the link.
bool isTrailingPunctuation(char c)
{
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' || c == ']' ||
           c == '\'' || c == '*';
}

}  // namespace

bool isChatLinkScheme(std::string_view url)
{
    for (std::string_view scheme : kSchemes)
        if (startsWithNoCase(url, scheme))
            return true;
    return false;
}

std::vector<ChatLink> chatLinks(std::string_view text)
{
    std::vector<ChatLink> links;
    size_t i = 0;
    while (i < text.size()) {
        const bool boundary = i == 0 || !isWordByte(static_cast<unsigned char>(text[i - 1]));
        size_t schemeLength = 0;
        if (boundary)
            for (std::string_view scheme : kSchemes)
                if (startsWithNoCase(text.substr(i), scheme)) {
                    schemeLength = scheme.size();
                    break;
                }
        if (schemeLength == 0) {
            ++i;
            continue;
        }
        size_t end = i + schemeLength;
        while (end < text.size() && isLinkByte(static_cast<unsigned char>(text[end])))
            ++end;
        while (end > i + schemeLength && isTrailingPunctuation(text[end - 1]))
            --end;
        // A scheme alone is no link.
        if (end > i + schemeLength)
            links.push_back({i, end - i});
        // end is never below i + schemeLength, so the scan advances even past a bare scheme.
        i = std::max(end, i + schemeLength);
    }
    return links;
}

}  // namespace FSpace::Client
