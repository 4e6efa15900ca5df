// The server-list text: content test, reader and writer.

#include <cstring>

#include "FComSessionFinder.h"

namespace FSpace {

namespace {

// Leading decimal digits, accumulated modulo 2^32 and read as signed.
int32_t leadingListNumber(const FGStr<wchar_t>& piece)
{
    // Unsigned arithmetic makes the wrap well defined: 4294967297 gives 1. Reading stops at the
    // first character that is not a digit, so "12a" gives 12, and an empty piece gives 0.
    uint32_t value = 0;
    for (const wchar_t* p = piece.c_str(); *p >= L'0' && *p <= L'9'; ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - L'0');
    }
    return static_cast<int32_t>(value);
}

}  // namespace

bool checkUpdateServerContent(const char* text)
{
    if (text == nullptr || *text == 0) {
        return false;
    }
    bool tested = false;
    const char* line = text;
    for (;;) {
        const char* end = std::strchr(line, '\n');
        // The length leaves out the LF but not a CR before it, so a line holding nothing but a CR
        // has length 1 and is rejected below for want of a colon.
        const long length = end != nullptr ? static_cast<long>(end - line) : static_cast<long>(std::strlen(line));
        if (length > 0) {
            tested = true;
            long colon = -1;
            long hyphen = -1;
            for (long i = 0; i < length; ++i) {
                if (colon < 0 && line[i] == ':') {
                    colon = i;
                }
                if (hyphen < 0 && line[i] == '-') {
                    hyphen = i;
                }
            }
            if (colon < 0) {
                return false;
            }
            // In "1-9:a" the hyphen is at 1 and the colon at 3, which passes; in "1-:a" the colon
            // is at 2, so no upper bound fits between them. A missing hyphen is still -1 and fails
            // here too.
            if (hyphen <= 0 || hyphen + 2 > colon) {
                return false;
            }
            if (colon == length - 1) {
                return false;
            }
        }
        if (end == nullptr) {
            break;
        }
        line = end + 1;
    }
    // Still false when the text consists of line feeds alone, since no line was examined.
    return tested;
}

FList<FComSessionFinder::ServerRange> FComSessionFinder::decodeServerList(const wchar_t* text)
{
    FList<ServerRange> ranges;
    if (text == nullptr || *text == 0) {
        return ranges;
    }
    const FGStr<wchar_t> whole(text);
    const FGStr<wchar_t>::Parts lines = whole.split(FStrToken<wchar_t>(L"\r\n"), -1);
    for (const FGStr<wchar_t>& line : lines) {
        // The range is everything before the first colon, the hosts all after it.
        const FGStr<wchar_t>::Parts halves = line.split(FStrToken<wchar_t>(L":"), 2);
        // Unlike the content test, which rejects the whole text for one bad line, the reader skips
        // that line and keeps the others.
        if (halves.getCount() < 2) {
            continue;
        }
        const FGStr<wchar_t>::Parts bounds = halves[0].split(FStrToken<wchar_t>(L"-"), -1);
        if (bounds.getCount() != 2) {
            continue;
        }
        ServerRange range;
        // The order of the bounds is not checked: 9-1 is kept as it stands, and no positive
        // session number falls into it.
        range.from = leadingListNumber(bounds[0]);
        range.to = leadingListNumber(bounds[1]);
        // Splitting the line at its first colon only has left port colons intact:
        // "1-100:alpha:8080;beta" gives the hosts "alpha:8080" and "beta".
        const FGStr<wchar_t>::Parts hosts = halves[1].split(FStrToken<wchar_t>(L";"), -1);
        for (const FGStr<wchar_t>& host : hosts) {
            range.hosts.add(host);
        }
        ranges.add(range);
    }
    return ranges;
}

FGStr<wchar_t> FComSessionFinder::encodeServerList(const FList<ServerRange>& ranges)
{
    FMStr<wchar_t> text;
    for (const ServerRange& range : ranges) {
        // A range without hosts is left out, so it does not come back when the text is decoded.
        if (range.hosts.isEmpty()) {
            continue;
        }
        text.appendValueOf(static_cast<int>(range.from), 0, false);
        text.append(L"-", 1);
        text.appendValueOf(static_cast<int>(range.to), 0, false);
        text.append(L":", 1);
        for (long i = 0; i < range.hosts.getCount(); ++i) {
            if (i > 0) {
                text.append(L";", 1);
            }
            text.append(range.hosts[i].c_str(), range.hosts[i].length());
        }
        // The last line gets its line end too; the range 1 to 100 with alpha and beta becomes
        // "1-100:alpha;beta" and a CRLF.
        text.append(L"\r\n", 2);
    }
    return FGStr<wchar_t>(FStrToken<wchar_t>(text));
}

}  // namespace FSpace
