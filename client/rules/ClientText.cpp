/*
 * Turns raw values into what a window can show: rectangles in the other vertical direction,
 * strings as rich text, byte counts as short labels. The helpers keep no state; the link builder
 * runs its text and URL through the escaper, so callers pass both unescaped.
 */
#include "ClientText.h"

#include <cstdio>

namespace FSpace::Client {

SbRect flipRectYAxis(double height, const SbRect& rect)
{
    SbRect flipped = rect;
    // With height 100, a rect at y 10 and 20 high moves to 70; a second flip gives 10 again, so
    // one function serves both directions.
    flipped.y = height - (rect.y + rect.height);
    return flipped;
}

std::string htmlEscaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string hyperlinkFromString(const std::optional<std::string>& text,
                                const std::optional<std::string>& url)
{
    if (!text)
        return "";
    if (!url)
        return htmlEscaped(*text);
    // The URL is escaped as well, since a bare double quote in it would end the href attribute.
    return "<a href=\"" + htmlEscaped(*url)
        + "\" style=\"color:#0000ff; text-decoration:underline;\">" + htmlEscaped(*text) + "</a>";
}

std::string stringWithFileSize(int32_t bytes)
{
    struct Unit {
        int64_t size;
        const char* name;
    };
    static constexpr Unit units[] = {{1024, "KB"}, {1048576, "MB"}, {1073741824, "GB"}};
    char text[32];
    if (bytes <= 1023) {
        std::snprintf(text, sizeof text, "%d B", bytes);
        return text;
    }
    // The tenths are formed in 64 bits: (n mod 1 GiB) x 10 leaves 32.
    const int64_t n = bytes;
    const Unit* unit = &units[2];
    if (n <= 1048575)
        unit = &units[0];
    else if (n <= 1073741823)
        unit = &units[1];
    // 1536 bytes give 1536 / 1024 = 1 and 512 * 10 / 1024 = 5, hence "1.5 KB".
    std::snprintf(text, sizeof text, "%lld.%lld %s", static_cast<long long>(n / unit->size),
                  static_cast<long long>((n % unit->size) * 10 / unit->size), unit->name);
    return text;
}

}  // namespace FSpace::Client
