#include "ClientText.h"

namespace FSpace::Client {

SbRect flipRectYAxis(double height, const SbRect& rect)
{
    SbRect flipped = rect;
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
    return "<a href=\"" + htmlEscaped(*url)
        + "\" style=\"color:#0000ff; text-decoration:underline;\">" + htmlEscaped(*text) + "</a>";
}

}  // namespace FSpace::Client
