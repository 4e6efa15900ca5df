/*
 * Converts text between UTF-8 and the wide FGStr, and times between FTime and whole seconds since
 * 1970. Text is checked with isValidUtf8 in both directions: before widening, and again after
 * narrowing. The NS and CF functions for one direction forward to a shared implementation, so a
 * change there reaches all of them.
 */
#include "stringconversion.h"

#include <cstdint>

using FSpace::FGStr;
using FSpace::FTime;

// The search resumes in text after each match, so an inserted value is never searched itself:
// "aaa" with marker "aa" and value "a" gives "aa".
std::string replaceEvery(std::string_view text, std::string_view marker, std::string_view value) {
    // An empty marker would match without moving from forward, and the loop would not end.
    if (marker.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
        out.append(text, from, at - from);
        out.append(value);
        from = at + marker.size();
    }
    out.append(text, from, std::string_view::npos);
    return out;
}

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p++;
        if (c < 0x80) continue;
        int more;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            // The tighter limits refuse overlong forms (E0, F0), surrogates (ED) and code points
            // above U+10FFFF (F4). ED A0 80 would be U+D800 and fails because A0 is above 9F.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (end - p < more) return false;
        if (*p < lo || *p > hi) return false;
        for (int i = 1; i < more; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += more;
    }
    return true;
}

namespace {

// Rounds down, for a positive b: -1 / 86400 is 0 in C++, and the correction makes it -1.
long long floorDivide(long long a, long long b) {
    const long long q = a / b;
    return a % b != 0 && a < 0 ? q - 1 : q;
}

}  // namespace

FGStr<wchar_t> FWStringFromNSString(std::string_view text) {
    if (!isValidUtf8(text)) return FGStr<wchar_t>();
    // The platform hands its UTF-8 form NUL-terminated, so a NUL ends the text.
    const std::string bytes(text.substr(0, text.find('\0')));
    FGStr<wchar_t> result;
    result.appendValueOf(bytes.c_str());
    return result;
}

FGStr<wchar_t> FWStringWithCFString(std::string_view text) { return FWStringFromNSString(text); }

std::optional<std::string> CFCreateStringFromFWString(const FGStr<wchar_t>& text) {
    const FGStr<char> narrow(text.c_str());
    std::string bytes(narrow.c_str());
    if (!isValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string> NSStringFromFWString(const FGStr<wchar_t>& text) {
    return CFCreateStringFromFWString(text);
}

std::optional<std::string> NSStringFromFWStr(const wchar_t* text) {
    return NSStringFromFWString(FGStr<wchar_t>(text));
}

FTime FTimeWithNSDate(std::chrono::sys_seconds date) {
    const long long secs = date.time_since_epoch().count();
    const long long days = floorDivide(secs, 86400);
    // The remainder takes the sign of secs, so it is shifted to match the rounded-down day. For
    // secs = -1 the day is -1 and inDay is 86399, which is 23:59:59 on 31 December 1969.
    long long inDay = secs % 86400;
    if (inDay < 0) inDay += 86400;
    const FSpace::FCivilDate civil = FSpace::FCivilFromDays(days);
    // Checked before narrowing, so a far year cannot wrap into the valid range.
    const bool yearFits = civil.year >= 1600 && civil.year <= 3000;
    // A year outside the range is passed as 0, with the other fields unchanged.
    return FTime(yearFits ? static_cast<unsigned short>(civil.year) : 0, static_cast<unsigned char>(civil.month),
                 static_cast<unsigned char>(civil.day), static_cast<unsigned char>(inDay / 3600),
                 static_cast<unsigned char>(inDay / 60 % 60), static_cast<unsigned char>(inDay % 60), 0);
}

std::chrono::sys_seconds NSDateWithFTime(const FTime& time) {
    static const FTime epoch(1970, 1, 1, 0, 0, 0, 0);
    return std::chrono::sys_seconds(std::chrono::seconds(time - epoch));
}
